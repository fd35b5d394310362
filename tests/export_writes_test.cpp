/*
 * Checks that file writes running on a thread pool are reported as if they had run one after
 * another. The first two tests drive ExportWrites directly: slots are reserved or added, jobs fill
 * them, and finish hands each slot's result to a callback. The parameterised test builds a
 * synthetic relief, alters it per case, exports it once serially and once on a pool, and compares
 * return values, output text and file bytes. Both runs use the same output path in turn, so each
 * result is read and moved away before the next run begins.
 */
#include "export_writes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "export.hpp"
#include "surface_breaks.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::TempDir;

// OpenCV reads this once, at its first EXR call.
const bool kExrEnabled = [] {
  // Runs during static initialisation, before any test body can make that call. The last argument
  // replaces a value already set in the environment.
  setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
  return true;
}();

// Owns copies of what one finish callback received, so the values can be compared once the
// callback has returned.
struct Line {
  std::string name;
  bool written;
  std::string why;
};

// The lines come in the order the slots were taken, whatever order the
// writes end in, and every kind of failure is one line of its own.
TEST(ExportWrites, ReportsInSlotOrderWithEveryFailure) {
  ThreadPool pool(4);
  std::vector<Line> lines;
  std::vector<int> ended;
  // The jobs run on pool threads and append to the same vector, so each append takes this lock.
  std::mutex endedMutex;
  auto end = [&](int which) {
    std::lock_guard<std::mutex> lock(endedMutex);
    ended.push_back(which);
  };
  bool everything = true;
  {
    // This inner scope destroys writes before ended is read below without the lock.
    ExportWrites writes(pool);
    const int slow = writes.reserve("slow");
    const int later = writes.reserve("later");
    const int settled = writes.reserve("settled");
    // The returned slot index is dropped, so this slot is never started nor settled, yet finish
    // must still give it a line.
    writes.reserve("forgotten");
    // The first slot's write ends last: it waits until the others have.
    writes.start(slow, [&](std::string*) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      end(0);
      return true;
    });
    // add takes the next slot and starts its job in one call, so this one follows the four
    // reserved slots. The return type is spelled out because a body that only throws would deduce
    // void.
    writes.add("throws", [&](std::string*) -> bool {
      end(4);
      throw std::runtime_error("the encoder gave up");
    });
    writes.add("fails", [&](std::string* why) {
      end(5);
      *why = "No space left on device";
      return false;
    });
    // Closes the slot with a reason and no job, which is why six lines are expected but only four
    // entries in ended.
    writes.settle(settled, "there is no 8-bit colour texture");
    writes.start(later, [&](std::string*) {
      end(1);
      return true;
    });
    everything = writes.finish(
        [&](const std::string& name, bool written, const std::string& why) {
          lines.push_back({name, written, why});
        });
  }
  EXPECT_FALSE(everything);
  // Must stop the test on a mismatch, since the loop below indexes expected by the size of lines.
  ASSERT_EQ(lines.size(), 6u);
  const Line expected[] = {
      {"slow", true, ""},
      {"later", true, ""},
      {"settled", false, "there is no 8-bit colour texture"},
      {"forgotten", false, ""},
      {"throws", false, "the encoder gave up"},
      {"fails", false, "No space left on device"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].name, expected[i].name) << i;
    EXPECT_EQ(lines[i].written, expected[i].written) << lines[i].name;
    // The reason is compared only for failed writes; its content after a success is left open.
    if (!expected[i].written) {
      EXPECT_EQ(lines[i].why, expected[i].why);
    }
  }
  // The slow write really did end after the others had.
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(ended.back(), 0);
}

TEST(ExportWrites, AllWrittenIsTrueAndAWriteLeftRunningIsJoined) {
  ThreadPool pool(3);
  {
    ExportWrites writes(pool);
    writes.add("a", [](std::string*) { return true; });
    writes.add("b", [](std::string*) { return true; });
    int lines = 0;
    EXPECT_TRUE(writes.finish(
        [&](const std::string&, bool written, const std::string&) {
          lines += written ? 1 : 0;
        }));
    EXPECT_EQ(lines, 2);
  }
  // Dropped without finish: the destructor waits for the write, which may
  // still refer to what its owner holds.
  std::atomic<bool> done{false};
  {
    // done is declared outside this scope so that it outlives the job that sets it. Were the job
    // not joined at the closing brace, its 50 ms sleep would leave done false at the check.
    ExportWrites writes(pool);
    writes.add("late", [&](std::string*) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
      return true;
    });
  }
  EXPECT_TRUE(done);
}

// A relief with a mask, breaks and everything the albedo is computed from,
// so that every file of the export is written.
RunResults reliefResults(int rows, int cols) {
  RunResults results;
  // create leaves pixels uninitialised, which suits the maps that the loop fills completely. The
  // discontinuities have to start at zero because only one column is set.
  results.heightMap.create(rows, cols, CV_32F);
  results.normalMap.create(rows, cols, CV_32FC3);
  results.texture.create(rows, cols, CV_8UC3);
  results.objectMask = cv::Mat::zeros(rows, cols, CV_8U);
  results.discontinuities = cv::Mat::zeros(rows, cols, CV_8U);
  // For 37 by 53 the radius is 16.65 around row 18.5 and column 26.5, so the dome covers rows 2 to
  // 35 and leaves background on every side.
  const float radius = 0.45f * std::min(rows, cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const float x = (c - cols / 2.0f) / radius;
      const float y = (r - rows / 2.0f) / radius;
      const float d = x * x + y * y;
      // Outside the dome 1 - d would be negative and its root NaN, so the background height is
      // zero.
      const float z = d < 1.0f ? std::sqrt(1.0f - d) : 0.0f;
      results.heightMap.at<float>(r, c) = radius * z;
      results.normalMap.at<cv::Vec3f>(r, c) =
          d < 1.0f ? cv::Vec3f(y, x, z) : cv::Vec3f(0, 0, 1);
      results.objectMask.at<uchar>(r, c) = d < 1.0f ? 255 : 0;
      // The casts wrap modulo 256: row 28 gives 252 and row 29 gives 261, stored as 5.
      results.texture.at<cv::Vec3b>(r, c) =
          cv::Vec3b(static_cast<uchar>(9 * r), static_cast<uchar>(5 * c), 77);
      if (c == cols / 2) {
        results.discontinuities.at<uchar>(r, c) = surface_breaks::kRight;
      }
    }
  }
  const float lights[3][3] = {
      {0.f, 0.f, 1.f}, {0.6f, 0.f, 0.8f}, {0.f, -0.6f, 0.8f}};
  // Row i is the light under which image i below is shaded, so the order of both must match.
  results.lightDirections.create(3, 3, CV_32F);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k)
      results.lightDirections.at<float>(i, k) = lights[i][k];
    // A Mat copy shares its pixels, so each light needs its own image; a single one reused would
    // make all three entries identical.
    cv::Mat image(rows, cols, CV_8UC3);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const cv::Vec3f n = results.normalMap.at<cv::Vec3f>(r, c);
        // Clamping makes surfaces turned away from the light black. A background normal (0, 0, 1)
        // under the second light gives 0.8, stored as (168, 120, 72).
        const float s = std::max(
            0.f, n.dot(cv::Vec3f(lights[i][0], lights[i][1], lights[i][2])));
        image.at<cv::Vec3b>(r, c) = cv::Vec3b(cv::saturate_cast<uchar>(210 * s),
                                              cv::saturate_cast<uchar>(150 * s),
                                              cv::saturate_cast<uchar>(90 * s));
      }
    }
    results.colourModelImages.push_back(image);
    results.modelImages.push_back("model." + std::to_string(i) + ".png");
  }
  return results;
}

std::map<std::string, std::string> filesIn(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    // Subdirectories are skipped, so a directory put in a file's way does not count as an exported
    // file.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

struct SideBySideCase {
  const char* name;
  std::function<void(RunResults&)> change;
  // A directory put in place of this file, so that its rename fails.
  const char* blocked;
  // Number of error lines expected; zero also means that the export must return true.
  int failures;
};

class exportResultsOnAPool : public ::testing::TestWithParam<SideBySideCase> {};

// Written side by side on a pool, an export is the serial one: the same
// files with the same bytes, and the same lines in the same order, failures
// included.
TEST_P(exportResultsOnAPool, IsTheSerialExport) {
  const SideBySideCase& c = GetParam();
  // Unequal sides let a mix-up of rows and columns show.
  RunResults results = reliefResults(37, 53);
  c.change(results);
  TempDir dir;
  std::map<std::string, std::string> files[2];
  lumevo_test::Output said[2];
  bool ok[2] = {false, false};
  for (int run = 0; run < 2; ++run) {
    const std::string out = dir.path() + (run == 0 ? "serial" : "pool");
    // The lines name the directory: both runs write into one of that name.
    const std::string at = dir.path() + "out";
    fs::create_directories(at);
    if (c.blocked[0] != '\0') fs::create_directories(at + "/" + c.blocked);
    ThreadPool pool(6);
    said[run] = lumevo_test::reportedBy([&](Reporter& reporter) {
      ok[run] = run == 0 ? exportResults(at, results, reporter)
                         : exportResults(at, results, pool, reporter);
    });
    files[run] = filesIn(at);
    // Frees the shared name for the second run, so it has to come after the files are read.
    fs::rename(at, out);
  }
  EXPECT_EQ(ok[0], c.failures == 0);
  EXPECT_EQ(ok[1], ok[0]);
  EXPECT_EQ(said[1].out, said[0].out);
  EXPECT_EQ(said[1].err, said[0].err);
  EXPECT_EQ(lumevo_test::lineCount(said[1].err), c.failures) << said[1].err;
  ASSERT_EQ(files[1].size(), files[0].size());
  for (const auto& [name, bytes] : files[0]) {
    // With equal sizes, finding every serial name proves the sets of names equal. It also keeps
    // the lookup below from inserting an empty entry.
    ASSERT_EQ(files[1].count(name), 1u) << name;
    // Comparing inside EXPECT_TRUE keeps whole binary files out of the failure message.
    EXPECT_TRUE(files[1][name] == bytes) << name << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exports,
    exportResultsOnAPool,
    ::testing::Values(
        SideBySideCase{"Everything", [](RunResults&) {}, "", 0},
        SideBySideCase{"WholeFrameGivenAlbedo",
                       [](RunResults& r) {
                         r.objectMask = cv::Mat();
                         r.discontinuities = cv::Mat();
                         // reliefResults leaves the albedo unset; this is the only case that
                         // supplies one.
                         r.albedo = cv::Mat(r.normalMap.size(),
                                            CV_32FC3,
                                            cv::Scalar(0.2, 0.5, 0.9));
                       },
                       "",
                       0},
        SideBySideCase{
            "PerPixelSpecular",
            [](RunResults& r) {
              r.specularMap =
                  cv::Mat(r.normalMap.size(), CV_32FC2, cv::Scalar(0.4, 12.0));
              // The submatrix shares pixels with the map, so this changes its top left 9 columns
              // by 5 rows and the map is not constant.
              r.specularMap(cv::Rect(0, 0, 9, 5)).setTo(cv::Scalar(0.1, 40.0));
            },
            "",
            0},
        SideBySideCase{"NoTextureNoAlbedoInputs",
                       [](RunResults& r) {
                         r.texture = cv::Mat();
                         // Leaves two images against three light directions and three image names.
                         r.colourModelImages.pop_back();
                       },
                       "",
                       3},
        // The meshes refuse such a map too.
        SideBySideCase{"BreaksOfAnotherSize",
                       [](RunResults& r) {
                         r.discontinuities = cv::Mat::zeros(3, 3, CV_8U);
                       },
                       "",
                       3},
        SideBySideCase{"MeshInTheWay", [](RunResults&) {}, "mesh.ply", 1}),
    [](const ::testing::TestParamInfo<SideBySideCase>& info) {
      // Becomes part of the test's name, so it must be unique and made of letters and digits.
      return std::string(info.param.name);
    });

}  // namespace
