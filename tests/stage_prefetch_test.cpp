#include "stage_prefetch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data_root.hpp"
#include "photometric_stage.hpp"
#include "psm_synth.hpp"
#include "stage_runs.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

struct StageRunOutputs {
  cv::Mat heights, normals, texture, lights;
  std::string out, err;
};

// A held-once load and the default stage, as the driver runs them, with or
// without the files read ahead by an object that lives as long as the run.
StageRunOutputs runOnce(const std::string& root, bool prefetch) {
  const std::string modelPrefix = setPrefix(root, "dome");
  ThreadPool pool(0);
  std::unique_ptr<StageReadAhead> readAhead;
  if (prefetch)
    readAhead = std::make_unique<StageReadAhead>(pool, modelPrefix, 1, true);
  const lumevo_test::LoadRun in = lumevo_test::loadRun(root, "dome");
  const lumevo_test::StageRun stage =
      lumevo_test::stageRun(in.sets, PhotometricSettings(), 0, readAhead.get());
  StageRunOutputs r;
  r.out = in.output.out + stage.output.out;
  r.err = in.output.err + stage.output.err;
  r.heights = stage.result.heightMap;
  r.normals = stage.result.normalMap;
  r.texture = stage.result.texture;
  r.lights = stage.result.lightDirections;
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
TEST(StageReadAhead, RunsGiveWhatTheyGiveWithoutIt) {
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
// nothing read ahead is used twice, and what is not taken is waited for.
TEST(StageReadAhead, ReadAheadIsTakenOnceAndOnlyForItsSize) {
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
  ThreadPool pool(2);
  std::future<TextureFiles> files;
  {
    StageReadAhead readAhead(pool, prefix, 1, false);
    EXPECT_FALSE(readAhead.takeNormalCache(
        path, 31, 40, status, read, why, record, hasRecord));
    EXPECT_FALSE(readAhead.takeNormalCache(
        path, 30, 40, status, read, why, record, hasRecord));
    EXPECT_FALSE(readAhead.takeTextureFiles(prefix, 1, files));
  }
  {
    StageReadAhead readAhead(pool, prefix, 1, true);
    // Only for its own prefix, scale and cache.
    EXPECT_FALSE(readAhead.takeTextureFiles(prefix, 2, files));
    EXPECT_FALSE(readAhead.takeTextureFiles(prefix + "x", 1, files));
    EXPECT_FALSE(readAhead.takeNormalCache(prefix + "normalMap2.yml",
                                           30,
                                           40,
                                           status,
                                           read,
                                           why,
                                           record,
                                           hasRecord));
    ASSERT_TRUE(readAhead.takeNormalCache(
        path, 30, 40, status, read, why, record, hasRecord));
    EXPECT_EQ(status, CacheStatus::kRead) << why;
    EXPECT_EQ(cv::norm(read, map, cv::NORM_INF), 0.0);
    EXPECT_FALSE(readAhead.takeNormalCache(
        path, 30, 40, status, read, why, record, hasRecord));
    EXPECT_TRUE(readAhead.takeTextureFiles(prefix, 1, files));
    EXPECT_FALSE(readAhead.takeTextureFiles(prefix, 1, files));
    EXPECT_TRUE(files.get().texture.empty());
  }
  // A read ahead that nothing takes is waited for when its owner goes.
  { const StageReadAhead unused(pool, prefix, 1, true); }
}

// A FIFO in place of the first model photograph: the size is not foreseen,
// so no cache is read ahead, and nothing waits for a writer.
TEST(StageReadAhead, AFifoAtTheFirstPhotographReadsNoCache) {
  lumevo_test::TempDir dir;
  const std::string prefix = dir.path() + "set.";
  ASSERT_EQ(mkfifo((prefix + "0.png").c_str(), 0600), 0);
  ASSERT_TRUE(writeNormalCache(prefix + "normalMap1.yml",
                               cv::Mat(3, 4, CV_32FC3, cv::Scalar(0, 0, 1))));
  ThreadPool pool(2);
  StageReadAhead readAhead(pool, prefix, 1, false);
  CacheStatus status = CacheStatus::kMissing;
  cv::Mat read;
  std::string why;
  NormalCacheRecord record;
  bool hasRecord = false;
  EXPECT_FALSE(readAhead.takeNormalCache(
      prefix + "normalMap1.yml", 3, 4, status, read, why, record, hasRecord));
}

}  // namespace
