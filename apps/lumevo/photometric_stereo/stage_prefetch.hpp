#pragma once

#include <future>
#include <opencv2/core.hpp>
#include <string>

#include "normal_cache.hpp"
#include "texture.hpp"

// The files the photometric-stereo stage of a second run reads before it can
// go on, the texture files and the normal-map cache, read ahead on threads of
// their own while the photographs decode. The stage takes what was read
// ahead for its own prefix and scale, and reads the files itself when nothing
// was, or when the cache was read for another size than the model images'
// (the size is foreseen from the header of the first model photograph).
// Nothing is printed by the reads ahead; the stage prints what it always
// printed, in its place. Each read ahead is taken at most once.

// Starts the reads for prefix + "texture" + s + ".png" (with `texture`) and
// prefix + "normalMap" + s + ".yml".
void prefetchStageFiles(const std::string& modelPrefix, int s, bool texture);

// Waits for every read ahead that was not taken and drops it. A program
// that reads ahead calls it before main returns (StageFilesReadAhead does),
// so that no read is still running while the program ends.
void dropPrefetchedStageFiles();

// prefetchStageFiles for the life of a scope, which ends with
// dropPrefetchedStageFiles.
class StageFilesReadAhead {
 public:
  StageFilesReadAhead(const std::string& modelPrefix, int s, bool texture) {
    prefetchStageFiles(modelPrefix, s, texture);
  }
  ~StageFilesReadAhead() { dropPrefetchedStageFiles(); }
  StageFilesReadAhead(const StageFilesReadAhead&) = delete;
  StageFilesReadAhead& operator=(const StageFilesReadAhead&) = delete;
};

// The read ahead of the texture files for this prefix and scale; false
// when there is none (then `files` is unchanged).
bool takePrefetchedTextureFiles(const std::string& modelPrefix,
                                int s,
                                std::shared_future<TextureFiles>& files);

// readNormalCache with the record, from the read ahead when there is one for
// this path and size; false when there is none (then nothing is changed).
bool takePrefetchedNormalCache(const std::string& path,
                               int rows,
                               int cols,
                               CacheStatus& status,
                               cv::Mat& normalMap,
                               std::string& why,
                               NormalCacheRecord& record,
                               bool& hasRecord);
