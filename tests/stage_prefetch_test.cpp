#include "stage_prefetch.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <vector>

#include "data_root.hpp"
#include "image_sets.hpp"
#include "light_directions.hpp"
#include "photometric_stage.hpp"
#include "psm_synth.hpp"
#include "test_support.hpp"

namespace {

struct StageRunOutputs {
  cv::Mat heights, normals, texture, lights;
  std::string out, err;
};

// A held-once load and the default stage, as the driver runs them, with or
// without the files read ahead.
StageRunOutputs runOnce(const std::string& root, bool prefetch) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const std::string modelPrefix = setPrefix(root, "dome");
  StageRunOutputs r;
  r.err = lumevo_test::captureStderr([&] {
    r.out = lumevo_test::captureStdout([&] {
      if (prefetch) prefetchStageFiles(modelPrefix, 1, true);
      std::vector<cv::Mat> colour, grey;
      std::vector<SphereHighlight> highlights;
      cv::Rect box;
      int width = 0, height = 0;
      loadImagesHeldOnce(width,
                         height,
                         1,
                         colour,
                         setPrefix(root, "chrome"),
                         highlights,
                         modelPrefix,
                         grey,
                         box);
      PhotometricResults results;
      photometricStereo(modelPrefix,
                        1,
                        r.heights,
                        r.normals,
                        r.texture,
                        r.lights,
                        colour,
                        grey,
                        highlights,
                        box,
                        width,
                        height,
                        PhotometricSettings(),
                        results);
    });
  });
  return r;
}

void expectSameRun(const StageRunOutputs& got,
                   const StageRunOutputs& expected) {
  EXPECT_EQ(got.out, expected.out);
  EXPECT_EQ(got.err, expected.err);
  for (const auto& pair : {std::make_pair(got.heights, expected.heights),
                           std::make_pair(got.normals, expected.normals),
                           std::make_pair(got.texture, expected.texture),
                           std::make_pair(got.lights, expected.lights)}) {
    ASSERT_EQ(pair.first.size(), pair.second.size());
    ASSERT_EQ(pair.first.type(), pair.second.type());
    ASSERT_FALSE(pair.first.empty());
    EXPECT_EQ(cv::norm(pair.first, pair.second, cv::NORM_INF), 0.0);
  }
}

// Reading the texture and the cache ahead changes nothing a run prints or
// gives: without the files (first run), with them (second run), and with a
// cache that cannot be used, whose warning stays in its place.
TEST(prefetchStageFiles, RunsGiveWhatTheyGiveWithoutIt) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 96;
  options.height = 72;
  options.chromeSize = 256;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const std::string prefix = setPrefix(dir.path(), "dome");
  const std::string cache = prefix + "normalMap1.yml";
  const std::string texture = prefix + "texture1.png";
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"first run",
       [&] {
         std::remove(cache.c_str());
         std::remove(texture.c_str());
       }},
      {"second run", [] {}},
      {"cache cut short",
       [&] {
         runOnce(dir.path(), false);
         std::ofstream(cache, std::ios::binary | std::ios::trunc)
             << "%YAML:1.0\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const StageRunOutputs expected = runOnce(dir.path(), false);
    c.prepare();
    expectSameRun(runOnce(dir.path(), true), expected);
  }
}

// A cache read ahead for another size than the stage asks for is not used,
// nothing read ahead is used twice, and what is not taken is dropped.
TEST(prefetchStageFiles, ReadAheadIsTakenOnceAndOnlyForItsSize) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 40;
  options.height = 30;
  options.chromeSize = 64;
  options.lights = 4;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const std::string prefix = setPrefix(dir.path(), "dome");
  const std::string path = prefix + "normalMap1.yml";
  cv::Mat map(30, 40, CV_32FC3, cv::Scalar(0, 0, 1));
  ASSERT_TRUE(writeNormalCache(path, map));

  CacheStatus status = CacheStatus::kMissing;
  cv::Mat read;
  std::string why;
  NormalCacheRecord record;
  bool hasRecord = false;
  prefetchStageFiles(prefix, 1, false);
  EXPECT_FALSE(takePrefetchedNormalCache(
      path, 31, 40, status, read, why, record, hasRecord));
  EXPECT_FALSE(takePrefetchedNormalCache(
      path, 30, 40, status, read, why, record, hasRecord));
  std::shared_future<TextureFiles> files;
  EXPECT_FALSE(takePrefetchedTextureFiles(prefix, 1, files));

  prefetchStageFiles(prefix, 1, true);
  ASSERT_TRUE(takePrefetchedNormalCache(
      path, 30, 40, status, read, why, record, hasRecord));
  EXPECT_EQ(status, CacheStatus::kRead) << why;
  EXPECT_EQ(cv::norm(read, map, cv::NORM_INF), 0.0);
  EXPECT_FALSE(takePrefetchedNormalCache(
      path, 30, 40, status, read, why, record, hasRecord));
  EXPECT_TRUE(takePrefetchedTextureFiles(prefix, 1, files));
  EXPECT_FALSE(takePrefetchedTextureFiles(prefix, 1, files));
  EXPECT_TRUE(files.get().texture.empty());

  // What a scope read ahead and did not take is dropped when it ends.
  { const StageFilesReadAhead readAhead(prefix, 1, true); }
  EXPECT_FALSE(takePrefetchedNormalCache(
      path, 30, 40, status, read, why, record, hasRecord));
  EXPECT_FALSE(takePrefetchedTextureFiles(prefix, 1, files));
}

}  // namespace
