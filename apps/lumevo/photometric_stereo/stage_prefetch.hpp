#pragma once

#include <future>
#include <opencv2/core.hpp>
#include <string>

#include "normal_cache.hpp"
#include "texture.hpp"

class ThreadPool;

// The files the photometric-stereo stage of a second run reads before it can
// go on, the texture files and the normal-map cache, read ahead as tasks of
// the run's pool while the photographs decode. main owns the object and
// hands it to the stage through its settings; the stage takes what was read
// ahead for its own prefix and scale, and reads the files itself when
// nothing was, or when the cache was read for another size than the model
// images' (the size is foreseen from the header of the first model
// photograph, read without blocking). Nothing is reported by the reads
// ahead; the stage reports what it always did, in its place. Each read ahead
// is taken at most once.
class StageReadAhead {
 public:
  // Starts the reads for prefix + "texture" + s + ".png" (with `texture`)
  // and prefix + "normalMap" + s + ".yml".
  StageReadAhead(ThreadPool& pool,
                 const std::string& modelPrefix,
                 int s,
                 bool texture);
  // Waits for every read that was not taken, so that none outlives it.
  ~StageReadAhead();
  StageReadAhead(const StageReadAhead&) = delete;
  StageReadAhead& operator=(const StageReadAhead&) = delete;

  // The read ahead of the texture files for this prefix and scale; false
  // when there is none (then `files` is unchanged).
  bool takeTextureFiles(const std::string& modelPrefix,
                        int s,
                        std::future<TextureFiles>& files);

  // readNormalCache with the record, from the read ahead when there is one
  // for this path and size; false when there is none (then nothing is
  // changed). Waits for the read.
  bool takeNormalCache(const std::string& path,
                       int rows,
                       int cols,
                       CacheStatus& status,
                       cv::Mat& normalMap,
                       std::string& why,
                       NormalCacheRecord& record,
                       bool& hasRecord);

 private:
  struct CacheRead {
    CacheStatus status = CacheStatus::kMissing;
    cv::Mat normalMap;
    std::string why;
    NormalCacheRecord record;
    bool hasRecord = false;
  };

  std::string modelPrefix_;
  int s_ = 1;
  std::future<TextureFiles> texture_;
  std::string cachePath_;
  int cacheRows_ = 0;
  int cacheCols_ = 0;
  std::future<CacheRead> cache_;
};
