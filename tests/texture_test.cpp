/*
 * Runs the texture code on small synthetic photographs and compares pixels, written files and
 * reported lines with values worked out in the tests. Medians are checked directly on matrices and
 * then through createTexture, which also looks for a stored PNG and writes one. A ReportRecorder
 * attached to a Reporter collects what was said, and shownOn splits that by console stream for the
 * assertions. Order matters inside a test: a texture written by one call is found by the next call
 * with the same prefix and scale.
 */
#include "texture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "reporter.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

// What the console would show of the recorded lines on one of its streams:
// progress and information on standard output, the rest on standard error.
std::string shownOn(const ReportRecorder& recorder, bool standardError) {
  std::string text;
  for (const ReportEvent& event : recorder.events()) {
    const bool toError =
        event.kind == ReportKind::kWarning || event.kind == ReportKind::kError;
    if (toError == standardError) text += event.text;
  }
  return text;
}

cv::Mat pixel(int b, int g, int r) {
  return cv::Mat(1, 1, CV_8UC3, cv::Scalar(b, g, r));
}

TEST(getMedianImage, OddAndEvenCounts) {
  struct Case {
    std::vector<int> blue;
    int median;
  };
  // Odd counts take the middle value: 10, 30, 200 gives 30. Even counts average the two middle
  // values and drop the half: 30 and 101 give 131 / 2 = 65. For 255 and 254 the sum is 509, so
  // adding them in a byte would give a wrong average.
  for (const Case& c : {Case{{10, 200, 30}, 30},
                        Case{{10, 200, 30, 100}, 65},
                        Case{{10, 200, 30, 101}, 65},
                        Case{{7}, 7},
                        Case{{255, 254}, 254},
                        Case{{0, 255}, 127}}) {
    std::vector<cv::Mat> images;
    for (int b : c.blue) images.push_back(pixel(b, 255 - b, 9));
    Reporter quiet;
    ReportRecorder silence(quiet);
    const cv::Mat median = getMedianImage(images, 1, 1, quiet);
    ASSERT_EQ(median.type(), CV_8UC3);
    EXPECT_EQ(median.at<cv::Vec3b>(0, 0)[0], c.median)
        << c.blue.size() << " images";
    // The channels are independent: green is 255 - blue, mirrored.
    std::vector<int> green;
    // The expected green is worked out afresh because dropping the half breaks the mirror: for 10,
    // 200, 30 and 101 blue is 65, while green averages 154 and 225 to 189, not 255 - 65 = 190.
    for (int b : c.blue) green.push_back(255 - b);
    std::sort(green.begin(), green.end());
    const size_t n = green.size();
    const int expected =
        n % 2 ? green[n / 2] : (green[n / 2 - 1] + green[n / 2]) / 2;
    EXPECT_EQ(median.at<cv::Vec3b>(0, 0)[1], expected);
  }
}

// The selection network against sorting, for every count up to 33 images.
TEST(getMedianImage, MatchesSortingForManyCounts) {
  cv::RNG rng(3);
  for (int n = 1; n <= 33; ++n) {
    std::vector<cv::Mat> images;
    for (int k = 0; k < n; ++k) {
      cv::Mat image(5, 700, CV_8UC3);  // rows longer than one working chunk
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
      images.push_back(image);
    }
    Reporter quiet;
    ReportRecorder silence(quiet);
    // The images are 5 x 700 but only the first 4 rows and 690 columns are asked for, so the
    // median must step by each image's own row length instead of the requested width.
    const cv::Mat median = getMedianImage(images, 4, 690, quiet);
    ASSERT_EQ(median.size(), cv::Size(690, 4));
    // Mismatches are counted, not asserted one by one: 4 rows of 2070 bytes could otherwise give
    // 8280 failures for a single image count.
    int wrong = 0;
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 690 * 3; ++x) {
        std::vector<int> v;
        for (const cv::Mat& image : images)
          v.push_back(image.ptr<uint8_t>(y)[x]);
        std::sort(v.begin(), v.end());
        const int expected = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        wrong += median.ptr<uint8_t>(y)[x] != expected;
      }
    }
    EXPECT_EQ(wrong, 0) << n << " images";
  }
}

TEST(getMedianImage, ProgressRisesOncePerRow) {
  for (int rows : {1, 50, 250}) {
    std::vector<cv::Mat> images(3,
                                cv::Mat(rows, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
    std::string expected;
    int counter = 0;
    for (int r = 0; r < rows; ++r) {
      // The counter rises by at most one per row, so it can lag behind the real percentage. With 1
      // row nothing is printed; with 50 rows the percentage goes 2, 4, 6 while the lines say 1%,
      // 2%, 3% and end at 49%; with 250 rows the first line comes at row 3 and the last is 99%.
      if (r * 100 / rows > counter)
        expected += std::to_string(++counter) + "%\n";
    }
    Reporter reporter;
    ReportRecorder recorder(reporter);
    getMedianImage(images, rows, 2, reporter);
    // Every line is a progress counter.
    EXPECT_EQ(recorder.text(), expected) << rows;
    EXPECT_EQ(recorder.text(ReportKind::kProgress), expected) << rows;
  }
}

TEST(getMedianImage, InputsThatDoNotFitGiveEmpty) {
  const cv::Mat colour(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  struct Case {
    const char* name;
    std::vector<cv::Mat> images;
  };
  // In the last two cases the first image fits and the second does not, so a check of the first
  // image alone would miss them: one is a row short, the other has one channel instead of three.
  for (const Case& c : {Case{"none", {}},
                        Case{"small", {colour, cv::Mat(3, 4, CV_8UC3)}},
                        Case{"grey", {colour, cv::Mat(4, 4, CV_8UC1)}}}) {
    Reporter reporter;
    ReportRecorder recorder(reporter);
    const cv::Mat median = getMedianImage(c.images, 4, 4, reporter);
    EXPECT_TRUE(median.empty()) << c.name;
    EXPECT_TRUE(recorder.said(ReportKind::kError, "Error: ")) << c.name;
  }
}

// GoogleTest builds a new fixture for each test, so each has its own temporary directory and no
// texture file is carried from one test to another.
class CreateTexture : public ::testing::Test {
 protected:
  void SetUp() override {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  }
  std::string prefix() const { return dir_.path() + "obj."; }
  // Calls the overload without a PendingWrites. The tests open the PNG as soon as this returns, so
  // that overload must have finished its write by then. out_ and err_ are replaced on each call
  // and describe the latest one only.
  cv::Mat create(int s,
                 const std::vector<cv::Mat>& images,
                 int width,
                 int height) {
    Reporter reporter;
    ReportRecorder recorder(reporter);
    const cv::Mat texture =
        createTexture(prefix(), s, images, width, height, reporter);
    out_ = shownOn(recorder, false);
    err_ = shownOn(recorder, true);
    return texture;
  }
  lumevo_test::TempDir dir_;
  std::string out_, err_;
};

TEST_F(CreateTexture, ComputesWritesThenReadsTheFile) {
  const std::vector<cv::Mat> images = {
      cv::Mat(6, 8, CV_8UC3, cv::Scalar(10, 20, 30)),
      cv::Mat(6, 8, CV_8UC3, cv::Scalar(200, 20, 30)),
      cv::Mat(6, 8, CV_8UC3, cv::Scalar(30, 20, 30))};
  const cv::Mat texture = create(1, images, 8, 6);
  // Six rows give the percentages 0, 16, 33, 50, 66 and 83, and the counter takes one step for
  // each of the last five, hence 1% to 5%.
  EXPECT_EQ(
      out_,
      "The texture could not be found. A texture will be created by "
      "calculating the "
      "median image.\n1%\n2%\n3%\n4%\n5%\nMedian image has been calculated.\n");
  EXPECT_EQ(texture.at<cv::Vec3b>(2, 3), cv::Vec3b(30, 20, 30));
  EXPECT_EQ(
      cv::norm(cv::imread(prefix() + "texture1.png"), texture, cv::NORM_INF),
      0.0);

  // The file is read as it is, without a median.
  const cv::Mat read = create(1, images, 8, 6);
  // Comparing the whole text also shows that no progress line was printed, so no median was run.
  EXPECT_EQ(out_,
            "The texture has been loaded from " + prefix() + "texture1.png\n");
  EXPECT_EQ(cv::norm(read, texture, cv::NORM_INF), 0.0);
  // A texture file of another size was made from other photographs: it is
  // reported and computed again, and the file replaced.
  cv::imwrite(prefix() + "texture1.png",
              cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3)));
  const cv::Mat again = create(1, images, 8, 6);
  EXPECT_NE(err_.find("Warning: The texture " + prefix() +
                      "texture1.png is 5 x 3, not 8 x 6"),
            std::string::npos)
      << err_;
  EXPECT_EQ(cv::norm(again, texture, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::imread(prefix() + "texture1.png").size(), cv::Size(8, 6));
  // The file of s = 1 is not the one of s = 2.
  EXPECT_EQ(create(2, images, 8, 6).size(), cv::Size(8, 6));
  // The file for s = 1 still exists here, so a new median shows that it was not picked up for s =
  // 2.
  EXPECT_NE(out_.find("Median image"), std::string::npos);
}

TEST_F(CreateTexture, LightFileJoinsTheMedianAtTheModelScale) {
  // At s = 3 the 24 x 18 light photograph shrinks to 8 x 6 like the models.
  cv::imwrite(prefix() + "lights.png",
              cv::Mat(18, 24, CV_8UC3, cv::Scalar(100, 0, 0)));
  const std::vector<cv::Mat> images = {
      cv::Mat(6, 8, CV_8UC3, cv::Scalar(10, 0, 0)),
      cv::Mat(6, 8, CV_8UC3, cv::Scalar(200, 0, 0)),
      cv::Mat(6, 8, CV_8UC3, cv::Scalar(30, 0, 0))};
  const cv::Mat texture = create(3, images, 8, 6);
  EXPECT_NE(out_.find("The fully illuminated object has been loaded from " +
                      prefix() + "lights.png\n"),
            std::string::npos);
  // Blue is 10, 200 and 30 in the models and 100 in the light photograph; the two middle values,
  // 30 and 100, average to 65. Without the light file the median would be 30. The light photograph
  // is uniform, so shrinking it leaves the 100 unchanged.
  EXPECT_EQ(texture.at<cv::Vec3b>(5, 7)[0], 65);
  EXPECT_EQ(err_, "");
}

// The write runs on a thread of its own after createTexture has returned;
// its failure is still said through the caller's reporter, as one warning.
TEST_F(CreateTexture, AFailedBackgroundWriteWarnsThroughTheGivenReporter) {
  const std::string absent = dir_.path() + "absent/obj.";
  const std::vector<cv::Mat> images(
      3, cv::Mat(6, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  Reporter reporter;
  ReportRecorder recorder(reporter);
  PendingWrites writes;
  const cv::Mat texture =
      createTexture(absent, 1, images, 8, 6, writes, reporter);
  // The warning comes from the writing thread, so the recorder may only be read after the wait.
  writes.wait();
  EXPECT_EQ(texture.size(), cv::Size(8, 6));
  EXPECT_EQ(recorder.text(ReportKind::kWarning),
            "Warning: The texture " + absent +
                "texture1.png could not be written; the next run computes it "
                "again.\n");
  EXPECT_EQ(recorder.text(ReportKind::kError), "");
}

// The texture file is deflated on the writes' pool; its bytes must stay those
// OpenCV's encoder gives the same pixels, at both depths, with and without a
// pool. The photographs are large enough to be deflated in blocks, and vary
// enough that the blocks hold real matches.
TEST_F(CreateTexture, TheWrittenFileHoldsOpenCvsBytesAtEitherDepth) {
  struct Case {
    const char* name;
    int depth;
    int threads;  // 0: no pool
  };
  for (const Case& c : {Case{"8-bit on a pool", CV_8U, 4},
                        Case{"16-bit on a pool", CV_16U, 4},
                        Case{"8-bit without a pool", CV_8U, 0}}) {
    const int width = 700, height = 640;
    std::vector<cv::Mat> images;
    cv::RNG rng(7);
    for (int i = 0; i < 3; ++i) {
      cv::Mat image(height, width, CV_MAKETYPE(c.depth, 3));
      const double top = c.depth == CV_8U ? 255.0 : 65535.0;
      for (int r = 0; r < height; ++r) {
        for (int x = 0; x < width; ++x) {
          for (int k = 0; k < 3; ++k) {
            // Channel k shifts the wave along the rows and image i shifts it along the columns, so
            // the median takes its pixels from different images. The wave stays between 0.05 and
            // 0.45 of the range and the noise adds at most 1/64, so no value is clipped.
            const double smooth = top * (0.25 + 0.2 * std::sin(r / 37.0 + k) *
                                                    std::cos(x / 53.0 + i));
            const double value = smooth + rng.uniform(0.0, top / 64.0);
            if (c.depth == CV_8U) {
              image.at<cv::Vec3b>(r, x)[k] = cv::saturate_cast<uchar>(value);
            } else {
              image.at<cv::Vec3w>(r, x)[k] = cv::saturate_cast<ushort>(value);
            }
          }
        }
      }
      images.push_back(image);
    }
    // CV_8U is 0 and CV_16U is 2, so the prefixes are 0-4., 2-4. and 0-0.; with distinct names no
    // case loads the texture another case wrote.
    const std::string prefix = dir_.path() + std::to_string(c.depth) + "-" +
                               std::to_string(c.threads) + ".";
    ThreadPool pool(std::max(c.threads, 1));
    Reporter reporter;
    ReportRecorder recorder(reporter);
    {
      // Nothing waits explicitly: the file is read right after this block, which relies on the
      // PendingWrites destructors finishing the queued write.
      PendingWrites onPool(pool);
      PendingWrites alone;
      createTexture(prefix,
                    1,
                    images,
                    width,
                    height,
                    c.threads > 0 ? onPool : alone,
                    reporter);
    }
    EXPECT_EQ(recorder.text(ReportKind::kWarning), "") << c.name;
    std::vector<unsigned char> written, expected;
    ASSERT_TRUE(
        readFileBytes(prefix + "texture1.png", std::size_t(1) << 26, written))
        << c.name;
    // Unchanged mode keeps 16-bit samples; the default mode would reduce them to 8 bits and hide a
    // depth error.
    const cv::Mat pixels = cv::imdecode(written, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(pixels.type(), CV_MAKETYPE(c.depth, 3)) << c.name;
    ASSERT_EQ(pixels.size(), cv::Size(width, height)) << c.name;
    ASSERT_TRUE(cv::imencode(".png", pixels, expected));
    EXPECT_TRUE(written == expected) << c.name;
  }
}

TEST_F(CreateTexture, NothingToComputeFromIsAnError) {
  const cv::Mat texture = create(1, {}, 8, 6);
  EXPECT_TRUE(texture.empty());
  EXPECT_NE(err_.find("Error: "), std::string::npos);
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1);
  EXPECT_EQ(out_.find("Median image has been calculated."), std::string::npos);
}

TEST(scaleImageIntensity, StretchesToTheByteRange) {
  const cv::Mat values = (cv::Mat_<float>(1, 3) << -2, 0, 2);
  const cv::Mat scaled = scaleImageIntensity(values);
  ASSERT_EQ(scaled.type(), CV_8U);
  EXPECT_EQ(scaled.at<uint8_t>(0, 0), 0);
  EXPECT_EQ(scaled.at<uint8_t>(0, 1), 128);  // 127.5 rounds to even
  EXPECT_EQ(scaled.at<uint8_t>(0, 2), 255);
  // The minimum equals the maximum here, so there is no range to divide by; the result has to be
  // black at the input's size.
  const cv::Mat constant =
      scaleImageIntensity(cv::Mat(2, 3, CV_32F, cv::Scalar(4.5)));
  ASSERT_EQ(constant.size(), cv::Size(3, 2));
  EXPECT_EQ(cv::countNonZero(constant), 0);
}

TEST(displayHeightMap, ShowsAndSavesHighestAsDarkest) {
  LUMEVO_REQUIRE_DISPLAY();
  lumevo_test::TempDir dir;
  displayHeightMap((cv::Mat_<float>(1, 3) << -2, 0, 2), dir.path(), true);
  displayTexture(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)), dir.path(), true);
  displayNormalMap(
      cv::Mat(2, 2, CV_32FC3, cv::Scalar(0.f, 0.f, 1.f)), dir.path(), true);
  // One resizable window per preview, under its own title.
  for (const char* title : {"Texture", "Normal Map", "Global Heights"}) {
    EXPECT_EQ(cv::getWindowProperty(title, cv::WND_PROP_AUTOSIZE),
              cv::WINDOW_NORMAL)
        << title;
  }
  // Unchanged mode keeps the single channel. The default would give three channels, and column 1
  // read as a byte would be the green of pixel 0.
  const cv::Mat saved =
      cv::imread(dir.path() + "globalHeights.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(saved.size(), cv::Size(3, 1));
  // The saved bytes are the complements of what scaleImageIntensity gives for the same heights: 0,
  // 128 and 255 become 255, 127 and 0.
  EXPECT_EQ(saved.at<uint8_t>(0, 0), 255);
  EXPECT_EQ(saved.at<uint8_t>(0, 1), 127);
  EXPECT_EQ(saved.at<uint8_t>(0, 2), 0);
  EXPECT_EQ(cv::imread(dir.path() + "texture.png").at<cv::Vec3b>(1, 1),
            cv::Vec3b(1, 2, 3));
  // Channels 0 and 2 swapped, written as the window shows it: 0..1 as
  // 0..255 (a file of the raw values would be black).
  EXPECT_EQ(cv::imread(dir.path() + "normalMap.png").at<cv::Vec3b>(0, 0),
            cv::Vec3b(255, 0, 0));
  cv::destroyAllWindows();
}

}  // namespace
