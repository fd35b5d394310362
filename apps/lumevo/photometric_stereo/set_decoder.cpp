#include "set_decoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <thread>

#include "file_io.hpp"

namespace {

std::string numberedPath(const std::string& prefix, int index) {
  return prefix + std::to_string(index) + ".png";
}

}  // namespace

std::vector<DecodedImages> decodeNumberedSet(
    const std::string& prefix,
    const std::vector<int>& modes,
    const DecodedTransform& transform) {
  int count = 0;
  while (isRegularFile(numberedPath(prefix, count))) ++count;
  const std::size_t modeCount = modes.size();
  if (count == 0 || modeCount == 0) return {};

  std::vector<DecodedImages> decoded(count, DecodedImages(modeCount));
  // Per index, the modes still to decode; the last one to finish runs the
  // transform, so it runs once all the images of its index are there.
  std::vector<std::atomic<int>> pending(count);
  for (auto& left : pending) left = static_cast<int>(modeCount);
  // The first index known to fail: later tasks need not run.
  std::atomic<int> end{count};
  std::atomic<std::size_t> next{0};
  const std::size_t tasks = static_cast<std::size_t>(count) * modeCount;

  auto markEnd = [&end](int index) {
    int known = end.load();
    while (index < known && !end.compare_exchange_weak(known, index)) {
    }
  };
  auto work = [&] {
    for (;;) {
      const std::size_t task = next++;
      if (task >= tasks) return;
      const int index = static_cast<int>(task / modeCount);
      const std::size_t mode = task % modeCount;
      if (index >= end) continue;
      cv::Mat image = readImage(numberedPath(prefix, index), modes[mode]);
      if (image.empty()) {
        markEnd(index);
        continue;
      }
      decoded[index][mode] = image;
      if (--pending[index] == 0 && index < end && transform) {
        bool failed = false;
        try {
          transform(decoded[index]);
        } catch (...) {
          failed = true;
        }
        for (const cv::Mat& result : decoded[index]) failed |= result.empty();
        if (failed) markEnd(index);
      }
    }
  };
  // Decoders are single-threaded, so one thread per core (as OpenCV counts
  // them) keeps every core busy; tasks are taken in index order, so the
  // early files, those printed first, are ready first.
  const std::size_t threads = std::min<std::size_t>(
      tasks, static_cast<std::size_t>(std::max(1, cv::getNumThreads())));
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();

  decoded.resize(static_cast<std::size_t>(end.load()));
  return decoded;
}
