#include "set_decoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <system_error>
#include <thread>

#include "decoder_grey.hpp"
#include "file_io.hpp"

namespace {

std::string numberedPath(const std::string& prefix, int index) {
  return prefix + std::to_string(index) + ".png";
}

int numberedCount(const std::string& prefix) {
  int count = 0;
  while (isRegularFile(numberedPath(prefix, count))) ++count;
  return count;
}

// Runs task(k) for k in [0, count) on one thread per core (as OpenCV counts
// them: decoders are single-threaded), tasks taken in order, so that the
// early files, those printed first, are ready first.
template <typename Task>
void runTasks(std::size_t count, const Task& task) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < count; k = next++) task(k);
  };
  const std::size_t threads = std::min<std::size_t>(
      count, static_cast<std::size_t>(std::max(1, cv::getNumThreads())));
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    // Without another thread the tasks still run, on those there are.
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& thread : pool) thread.join();
}

// The first index known to fail; no index at or after it is kept.
class SetEnd {
 public:
  explicit SetEnd(int count) : end_(count) {}
  void markAt(int index) {
    int known = end_.load();
    while (index < known && !end_.compare_exchange_weak(known, index)) {
    }
  }
  bool before(int index) const { return index < end_.load(); }
  int get() const { return end_.load(); }

 private:
  std::atomic<int> end_;
};

// False (and the image emptied) when the transform fails or throws.
bool transformed(const ImageTransform& transform, cv::Mat& image) {
  if (!transform || image.empty()) return !image.empty();
  try {
    transform(image);
  } catch (...) {
    image.release();
  }
  return !image.empty();
}

}  // namespace

std::vector<DecodedImages> decodeNumberedSet(
    const std::string& prefix,
    const std::vector<int>& modes,
    const DecodedTransform& transform) {
  const int count = numberedCount(prefix);
  const std::size_t modeCount = modes.size();
  if (count == 0 || modeCount == 0) return {};

  std::vector<DecodedImages> decoded(count, DecodedImages(modeCount));
  // Per index, the modes still to decode; the last one to finish runs the
  // transform, so it runs once all the images of its index are there.
  std::vector<std::atomic<int>> pending(count);
  for (auto& left : pending) left = static_cast<int>(modeCount);
  SetEnd end(count);
  runTasks(static_cast<std::size_t>(count) * modeCount, [&](std::size_t task) {
    const int index = static_cast<int>(task / modeCount);
    const std::size_t mode = task % modeCount;
    if (!end.before(index)) return;
    cv::Mat image = readImage(numberedPath(prefix, index), modes[mode]);
    if (image.empty()) {
      end.markAt(index);
      return;
    }
    decoded[index][mode] = image;
    if (--pending[index] == 0 && end.before(index) && transform) {
      bool failed = false;
      try {
        transform(decoded[index]);
      } catch (...) {
        failed = true;
      }
      for (const cv::Mat& result : decoded[index]) failed |= result.empty();
      if (failed) end.markAt(index);
    }
  });
  decoded.resize(static_cast<std::size_t>(end.get()));
  return decoded;
}

std::vector<DecodedImages> decodeGreyAndColourSet(
    const std::string& prefix,
    const ImageTransform& transform,
    DerivableGrey derivable) {
  // A transform is applied to the grey after its derivation, so only an
  // untransformed grey can be left for the caller to derive.
  const bool leaveEmpty = derivable == DerivableGrey::kLeftEmpty && !transform;
  const int count = numberedCount(prefix);
  if (count == 0) return {};
  const std::string signature = pngColourSignature(numberedPath(prefix, 0));

  std::vector<DecodedImages> decoded(count, DecodedImages(2));
  std::vector<char> derived(count, 0);
  cv::Mat firstGrey, firstDerived;
  SetEnd end(count);
  // Task 0 decodes the grey of file 0, for the check; task k > 0 the colour
  // of file k - 1.
  runTasks(static_cast<std::size_t>(count) + 1, [&](std::size_t task) {
    if (task == 0) {
      firstGrey = readImage(numberedPath(prefix, 0), cv::IMREAD_GRAYSCALE);
      return;
    }
    const int index = static_cast<int>(task - 1);
    if (!end.before(index)) return;
    const std::string path = numberedPath(prefix, index);
    cv::Mat colour = readImage(path, cv::IMREAD_COLOR);
    if (colour.empty()) {
      end.markAt(index);
      return;
    }
    const bool derive = !signature.empty() &&
                        (index == 0 || pngColourSignature(path) == signature);
    cv::Mat grey = derive && (index == 0 || !leaveEmpty)
                       ? decoderGreyFromColour(colour)
                       : cv::Mat();
    if (index == 0) {
      // Both of file 0 are kept as decoded until the check.
      firstDerived = grey;
      decoded[0][1] = colour;
      return;
    }
    derived[index] = leaveEmpty ? derive : !grey.empty();
    if (!transformed(transform, colour) ||
        (!grey.empty() && !transformed(transform, grey))) {
      end.markAt(index);
      return;
    }
    decoded[index][0] = grey;
    decoded[index][1] = colour;
  });

  if (firstGrey.empty() || decoded[0][1].empty()) end.markAt(0);
  const bool derivationHolds =
      !firstDerived.empty() && !firstGrey.empty() &&
      cv::norm(firstDerived, firstGrey, cv::NORM_INF) == 0;
  firstDerived.release();
  decoded[0][0] = firstGrey;
  firstGrey.release();
  const bool firstGreyLeft = leaveEmpty && derivationHolds &&
                             !decoded[0][0].empty() && !decoded[0][1].empty();
  if (firstGreyLeft) decoded[0][0].release();
  if ((!firstGreyLeft && !transformed(transform, decoded[0][0])) ||
      !transformed(transform, decoded[0][1])) {
    end.markAt(0);
  }

  std::vector<int> greyToDecode;
  for (int index = 1; index < end.get(); ++index) {
    if (!derived[index] || !derivationHolds) greyToDecode.push_back(index);
  }
  runTasks(greyToDecode.size(), [&](std::size_t k) {
    const int index = greyToDecode[k];
    if (!end.before(index)) return;
    cv::Mat grey = readImage(numberedPath(prefix, index), cv::IMREAD_GRAYSCALE);
    if (!transformed(transform, grey)) {
      end.markAt(index);
      return;
    }
    decoded[index][0] = grey;
  });
  decoded.resize(static_cast<std::size_t>(end.get()));
  return decoded;
}
