/*
 * Starts up to two file reads as pool tasks in the constructor and keeps their futures until the
 * stage asks for them or the object is destroyed. The texture future is handed over without
 * waiting, so the caller decides when to block. The cache future is waited for here, and its
 * result is copied out only if path and size match. A future that is not valid means there is
 * nothing to take.
 */
#include "stage_prefetch.hpp"

#include <cstdint>

#include "png_header.hpp"
#include "thread_pool.hpp"

namespace {

// The model images' size the stage will see: that of the first photograph,
// reduced as cv::resize reduces it by 1 / s. False when its header cannot
// be read (a missing file, a FIFO, not a PNG) or declares no usable size.
bool foreseenSize(const std::string& modelPrefix,
                  int s,
                  int& width,
                  int& height) {
  PngHeader header;
  if (!readPngHeader(modelPrefix + "0.png", header)) return false;
  const uint32_t w = header.width, h = header.height;
  // The upper bound keeps the casts to int below in range.
  if (w == 0 || h == 0 || w > (1u << 30) || h > (1u << 30)) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  if (s > 1) {
    const double factor = 1.0 / s;
    // Halves round to even: a width of 10 at s = 4 gives 2.5, hence 2.
    width = cvRound(width * factor);
    height = cvRound(height * factor);
  }
  return true;
}

}  // namespace

StageReadAhead::StageReadAhead(ThreadPool& pool,
                               const std::string& modelPrefix,
                               int s,
                               bool texture)
    : modelPrefix_(modelPrefix), s_(s) {
  if (texture) {
    texture_ = pool.submit(
        [modelPrefix, s] { return readTextureFiles(modelPrefix, s); });
  }
  // Returning here leaves cache_ invalid, so takeNormalCache answers false.
  if (!foreseenSize(modelPrefix, s, cacheCols_, cacheRows_)) return;
  cachePath_ = modelPrefix + "normalMap" + std::to_string(s) + ".yml";
  cache_ =
      pool.submit([path = cachePath_, rows = cacheRows_, cols = cacheCols_] {
        CacheRead read;
        read.status = readNormalCache(path,
                                      rows,
                                      cols,
                                      read.normalMap,
                                      read.why,
                                      read.record,
                                      read.hasRecord);
        return read;
      });
}

// wait() rather than get(), which would rethrow a task's exception inside the destructor.
StageReadAhead::~StageReadAhead() {
  if (texture_.valid()) texture_.wait();
  if (cache_.valid()) cache_.wait();
}

bool StageReadAhead::takeTextureFiles(const std::string& modelPrefix,
                                      int s,
                                      std::future<TextureFiles>& files) {
  if (!texture_.valid() || modelPrefix != modelPrefix_ || s != s_) return false;
  // The move leaves texture_ invalid, so a second call fails and the destructor skips it.
  files = std::move(texture_);
  return true;
}

bool StageReadAhead::takeNormalCache(const std::string& path,
                                     int rows,
                                     int cols,
                                     CacheStatus& status,
                                     cv::Mat& normalMap,
                                     std::string& why,
                                     NormalCacheRecord& record,
                                     bool& hasRecord) {
  if (!cache_.valid() || path != cachePath_) return false;
  // get() uses up the future before the size is compared, so a read of the wrong size is dropped
  // for good.
  CacheRead read = cache_.get();
  if (rows != cacheRows_ || cols != cacheCols_) return false;
  status = read.status;
  normalMap = read.normalMap;
  why = read.why;
  record = read.record;
  hasRecord = read.hasRecord;
  return true;
}
