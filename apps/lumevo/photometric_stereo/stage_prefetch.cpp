#include "stage_prefetch.hpp"

#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace {

struct CacheRead {
  int rows = 0, cols = 0;
  CacheStatus status = CacheStatus::kMissing;
  cv::Mat normalMap;
  std::string why;
  NormalCacheRecord record;
  bool hasRecord = false;
};

struct Prefetched {
  std::map<std::string, std::shared_future<TextureFiles>> textures;
  std::map<std::string, std::shared_future<CacheRead>> caches;
  std::mutex mutex;
};

Prefetched& prefetched() {
  static Prefetched p;
  return p;
}

template <typename Function>
auto startRead(Function function) -> std::shared_future<decltype(function())> {
  try {
    return std::async(std::launch::async, std::move(function)).share();
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(function)).share();
  }
}

// Width and height from the header of a PNG file; false for anything else.
bool pngSize(const std::string& path, int& width, int& height) {
  std::ifstream file(path, std::ios::binary);
  unsigned char head[24];
  if (!file.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  static const unsigned char kMagic[8] = {
      0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (int i = 0; i < 8; ++i) {
    if (head[i] != kMagic[i]) return false;
  }
  if (head[12] != 'I' || head[13] != 'H' || head[14] != 'D' || head[15] != 'R')
    return false;
  auto bigEndian = [&](int at) {
    return (uint32_t(head[at]) << 24) | (uint32_t(head[at + 1]) << 16) |
           (uint32_t(head[at + 2]) << 8) | uint32_t(head[at + 3]);
  };
  const uint32_t w = bigEndian(16), h = bigEndian(20);
  if (w == 0 || h == 0 || w > (1u << 30) || h > (1u << 30)) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

std::string textureKey(const std::string& modelPrefix, int s) {
  return modelPrefix + "\n" + std::to_string(s);
}

}  // namespace

void prefetchStageFiles(const std::string& modelPrefix, int s, bool texture) {
  Prefetched& p = prefetched();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (texture) {
    p.textures[textureKey(modelPrefix, s)] = startRead(
        [modelPrefix, s] { return readTextureFiles(modelPrefix, s); });
  }
  int width = 0, height = 0;
  if (!pngSize(modelPrefix + "0.png", width, height)) return;
  if (s > 1) {
    // The size cv::resize gives for a factor of 1 / s.
    const double factor = 1.0 / s;
    width = cvRound(width * factor);
    height = cvRound(height * factor);
  }
  const std::string path =
      modelPrefix + "normalMap" + std::to_string(s) + ".yml";
  p.caches[path] = startRead([path, width, height] {
    CacheRead read;
    read.rows = height;
    read.cols = width;
    read.status = readNormalCache(path,
                                  height,
                                  width,
                                  read.normalMap,
                                  read.why,
                                  read.record,
                                  read.hasRecord);
    return read;
  });
}

void dropPrefetchedStageFiles() {
  Prefetched& p = prefetched();
  std::map<std::string, std::shared_future<TextureFiles>> textures;
  std::map<std::string, std::shared_future<CacheRead>> caches;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    textures.swap(p.textures);
    caches.swap(p.caches);
  }
  for (auto& entry : textures) entry.second.wait();
  for (auto& entry : caches) entry.second.wait();
}

bool takePrefetchedTextureFiles(const std::string& modelPrefix,
                                int s,
                                std::shared_future<TextureFiles>& files) {
  Prefetched& p = prefetched();
  std::lock_guard<std::mutex> lock(p.mutex);
  const auto found = p.textures.find(textureKey(modelPrefix, s));
  if (found == p.textures.end()) return false;
  files = found->second;
  p.textures.erase(found);
  return true;
}

bool takePrefetchedNormalCache(const std::string& path,
                               int rows,
                               int cols,
                               CacheStatus& status,
                               cv::Mat& normalMap,
                               std::string& why,
                               NormalCacheRecord& record,
                               bool& hasRecord) {
  std::shared_future<CacheRead> read;
  {
    Prefetched& p = prefetched();
    std::lock_guard<std::mutex> lock(p.mutex);
    const auto found = p.caches.find(path);
    if (found == p.caches.end()) return false;
    read = found->second;
    p.caches.erase(found);
  }
  const CacheRead& got = read.get();
  if (got.rows != rows || got.cols != cols) return false;
  status = got.status;
  normalMap = got.normalMap;
  why = got.why;
  record = got.record;
  hasRecord = got.hasRecord;
  return true;
}
