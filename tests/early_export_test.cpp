#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "export.hpp"
#include "file_io.hpp"
#include "image_sets.hpp"
#include "photometric_stage.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::TempDir;

// Maps large enough that the PNGs are deflated in blocks on the pool (and
// the EXR files hold several bands), with an object mask, an albedo of its
// own and a texture file of the texture's pixels beside them.
struct Scene {
  cv::Mat heights, normals, texture, lights, mask, albedo;
  std::string textureFile;
};

Scene drawnScene(const std::string& root, bool masked) {
  const int rows = 530, cols = 620;
  Scene s;
  s.heights.create(rows, cols, CV_32F);
  s.normals.create(rows, cols, CV_32FC3);
  s.texture.create(rows, cols, CV_8UC3);
  s.albedo.create(rows, cols, CV_32FC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      s.heights.at<float>(r, c) = 20.0f * std::sin(0.01f * r) + 0.03f * c;
      s.normals.at<cv::Vec3f>(r, c) = cv::normalize(cv::Vec3f(
          0.4f * std::sin(0.05f * c), 0.3f * std::cos(0.04f * r), 1.0f));
      s.texture.at<cv::Vec3b>(r, c) =
          cv::Vec3b(static_cast<uchar>(r / 3), static_cast<uchar>(c / 3), 90);
      s.albedo.at<cv::Vec3f>(r, c) =
          cv::Vec3f(0.5f + 0.4f * std::sin(0.02f * c), 0.3f, 0.001f * r);
    }
  }
  s.lights =
      (cv::Mat_<float>(3, 3) << 0, 0, 1, 0.5f, 0, 0.866025f, 0, 0.6f, 0.8f);
  if (masked) {
    s.mask = cv::Mat(rows, cols, CV_8U, cv::Scalar(0));
    cv::circle(s.mask, cv::Point(300, 260), 240, cv::Scalar(255), cv::FILLED);
  }
  s.textureFile = root + "texture1.png";
  cv::imwrite(s.textureFile, s.texture);
  return s;
}

RunResults resultsOf(const Scene& s) {
  RunResults results;
  results.heightMap = s.heights;
  results.normalMap = s.normals;
  results.texture = s.texture;
  results.textureFile = s.textureFile;
  results.lightDirections = s.lights;
  results.objectMask = s.mask;
  results.albedo = s.albedo;
  return results;
}

std::map<std::string, std::vector<unsigned char>> filesIn(
    const std::string& directory) {
  std::map<std::string, std::vector<unsigned char>> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::vector<unsigned char> bytes;
    readFileBytes(entry.path().string(), std::size_t(1) << 30, bytes);
    files[entry.path().filename().string()] = bytes;
  }
  return files;
}

// The lines of an export, its directory written as DIR.
std::string linesOf(const ReportRecorder& recorder, const std::string& dir) {
  std::string text = recorder.text();
  for (std::size_t at = text.find(dir); at != std::string::npos;
       at = text.find(dir, at))
    text.replace(at, dir.size(), "DIR");
  return text;
}

struct EarlyCase {
  const char* name;
  bool masked;
  // What the early start is handed, against what the export is.
  bool sameNormals;
  bool withAlbedo;
  // The files that deflate begun too, as once the heights are integrated.
  bool deflatedEarly = true;
};

class EarlyExportFiles : public ::testing::TestWithParam<EarlyCase> {};

// Begun early or not, with maps that are the export's or not, the export
// directory ends with the files and lines of a plain export, byte for byte,
// and nothing else (no hidden file left).
TEST_P(EarlyExportFiles, AreThoseOfAPlainExport) {
  const EarlyCase& c = GetParam();
  const TempDir dir;
  const Scene scene = drawnScene(dir.path(), c.masked);
  const RunResults results = resultsOf(scene);
  ThreadPool pool(5);
  Reporter reporter;
  const std::string plainDir = dir.path() + "plain";
  const std::string earlyDir = dir.path() + "early";
  std::string plainLines, earlyLines;
  {
    const ReportRecorder recorder(reporter);
    ASSERT_TRUE(exportResults(plainDir, results, pool, reporter));
    plainLines = linesOf(recorder, plainDir);
  }
  {
    const ReportRecorder recorder(reporter);
    EarlyExport early(earlyDir, pool);
    // Maps of the same values in other buffers are not the export's.
    const cv::Mat normals =
        c.sameNormals ? scene.normals : scene.normals.clone();
    early.start(normals,
                scene.mask,
                c.withAlbedo ? scene.albedo : cv::Mat(),
                scene.texture,
                scene.textureFile);
    if (c.deflatedEarly) early.beginDeflated();
    ASSERT_TRUE(exportResults(earlyDir, results, pool, early, reporter));
    earlyLines = linesOf(recorder, earlyDir);
  }
  EXPECT_EQ(earlyLines, plainLines);
  const auto plain = filesIn(plainDir);
  const auto early = filesIn(earlyDir);
  ASSERT_EQ(plain.size(), early.size());
  for (const auto& [name, bytes] : plain) {
    ASSERT_TRUE(early.count(name)) << name;
    EXPECT_TRUE(early.at(name) == bytes) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Maps,
    EarlyExportFiles,
    ::testing::Values(EarlyCase{"Everything", true, true, true},
                      EarlyCase{
                          "OnlyBeforeTheHeights", true, true, true, false},
                      EarlyCase{"WholeFrame", false, true, true},
                      EarlyCase{"AlbedoLater", true, true, false},
                      EarlyCase{"OtherNormals", true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that stops before its export (the heights could not be made) keeps
// none of the early files, and no directory the early start made; one that
// was there keeps what it held.
TEST(EarlyExport, ARunThatNeverExportsLeavesNothing) {
  const TempDir dir;
  const Scene scene = drawnScene(dir.path(), true);
  ThreadPool pool(4);
  const std::string made = dir.path() + "made/below";
  const std::string there = dir.path() + "there";
  fs::create_directories(there);
  cv::imwrite(there + "/normals.png", scene.texture);
  const auto before = filesIn(there);
  for (const std::string& target : {made, there}) {
    EarlyExport early(target, pool);
    early.start(scene.normals,
                scene.mask,
                scene.albedo,
                scene.texture,
                scene.textureFile);
    early.beginDeflated();
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(filesIn(there) == before);
}

// The stage hands its maps over once, before the heights, as the very
// buffers its result keeps and with the values it keeps; the albedo too
// where the banded pass makes it before the heights.
TEST(runPhotometricStage, HandsItsFinalMapsOverBeforeTheHeights) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 48;
  options.chromeSize = 128;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  PhotometricSettings settings;
  settings.useMask = true;
  settings.normals = NormalEstimator::kDiffuse;
  settings.integrator = HeightIntegrator::kPoisson;
  settings.albedo = true;
  for (const bool banded : {true, false}) {
    SCOPED_TRACE(banded ? "banded" : "whole");
    ThreadPool pool(3);
    Reporter reporter;
    const ReportRecorder quiet(reporter);
    LoadRequest request(reporter, pool);
    request.calibrationPrefix = dir.path() + "2017-12-04/chrome/chrome.";
    request.modelPrefix = dir.path() + "2017-12-04/dome/dome.";
    request.bandedModelSet = banded;
    LoadedSets sets;
    ASSERT_TRUE(loadSets(request, sets, &error)) << error;
    StageSettings stage(settings, reporter, pool);
    int calls = 0;
    StageResult handed;
    cv::Mat normalValues, handedAlbedo;
    stage.beforeHeights = [&](const StageResult& soFar, const cv::Mat& albedo) {
      ++calls;
      handed = soFar;
      normalValues = soFar.normalMap.clone();
      handedAlbedo = albedo;
    };
    // The second call comes after the first, once the heights are there.
    int afterCalls = 0;
    stage.afterHeights = [&] {
      EXPECT_EQ(calls, 1);
      ++afterCalls;
    };
    StageResult result;
    ASSERT_TRUE(runPhotometricStage(sets, stage, result, &error)) << error;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(afterCalls, 1);
    EXPECT_TRUE(handed.heightMap.empty());
    EXPECT_EQ(handed.normalMap.data, result.normalMap.data);
    EXPECT_EQ(handed.mask.data, result.mask.data);
    EXPECT_EQ(handed.texture.data, result.texture.data);
    EXPECT_EQ(cv::norm(normalValues, result.normalMap, cv::NORM_INF), 0.0);
    if (banded) {
      EXPECT_EQ(handedAlbedo.data, result.albedo.data);
    } else {
      EXPECT_TRUE(handedAlbedo.empty());
    }
  }
}

}  // namespace
