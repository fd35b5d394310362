#include "set_decoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "decoder_grey.hpp"
#include "file_io.hpp"
#include "png_header.hpp"
#include "thread_pool.hpp"

namespace {

std::string numberedPath(const std::string& prefix, int index) {
  return prefix + std::to_string(index) + ".png";
}

int numberedCount(const std::string& prefix) {
  int count = 0;
  while (isRegularFile(numberedPath(prefix, count))) ++count;
  return count;
}

// Runs task(k) for k in [0, count) on the pool, one task per piece, taken
// in order.
template <typename Task>
void runTasks(ThreadPool& pool, std::size_t count, const Task& task) {
  if (count == 0) return;
  const int n = static_cast<int>(count);
  pool.parallelFor(
      0,
      n,
      [&](int begin, int end) {
        for (int k = begin; k < end; ++k) task(static_cast<std::size_t>(k));
      },
      n);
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
    ThreadPool& pool,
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
  runTasks(
      pool, static_cast<std::size_t>(count) * modeCount, [&](std::size_t task) {
        const int index = static_cast<int>(task / modeCount);
        const std::size_t mode = task % modeCount;
        if (!end.before(index)) return;
        const int flags = modes[mode];
        cv::Mat image = (flags & cv::IMREAD_ANYDEPTH) != 0
                            ? readImageAtDepth(numberedPath(prefix, index),
                                               flags & ~cv::IMREAD_ANYDEPTH)
                            : readImage(numberedPath(prefix, index), flags);
        if (image.empty()) {
          end.markAt(index);
          return;
        }
        decoded[index][mode] = image;
        if (--pending[index] == 0 && end.before(index) && transform) {
          bool kept = false;
          try {
            kept = transform(index, decoded[index]);
          } catch (...) {
          }
          if (!kept) end.markAt(index);
        }
      });
  decoded.resize(static_cast<std::size_t>(end.get()));
  return decoded;
}

std::vector<GreyAndColour> decodeGreyAndColourSet(
    ThreadPool& pool,
    const std::string& prefix,
    const ImageTransform& transform,
    DerivableGrey derivable) {
  std::vector<std::string> paths;
  const int count = numberedCount(prefix);
  for (int index = 0; index < count; ++index)
    paths.push_back(numberedPath(prefix, index));
  return decodeGreyAndColourFiles(pool, paths, transform, derivable);
}

std::vector<GreyAndColour> decodeGreyAndColourFiles(
    ThreadPool& pool,
    const std::vector<std::string>& paths,
    const ImageTransform& transform,
    DerivableGrey derivable) {
  // A transform is applied to the grey after its derivation, so only an
  // untransformed grey can be left for the caller to derive.
  const bool mark = derivable == DerivableGrey::kMarked && !transform;
  const int count = static_cast<int>(paths.size());
  if (count == 0) return {};
  const std::string signature = pngColourSignature(paths[0]);
  // A 16-bit first file needs no grey from the decoder to check against:
  // the grey of every 16-bit file is derived from its colour.
  PngHeader firstHeader;
  const bool firstDeep = readPngHeader(paths[0], firstHeader) &&
                         firstHeader.hasFields && firstHeader.bitDepth == 16;

  std::vector<GreyAndColour> decoded(count);
  std::vector<char> derived(count, 0);
  // Files of 16-bit samples, whose grey is always derived (held, or marked).
  std::vector<char> deep(count, 0);
  cv::Mat firstGrey, firstDerived;
  // File 0 is decoded both ways (its grey checks the derivation): its bytes
  // are read once and decoded twice from memory. Where they cannot be read,
  // both decodings read the file and find out why.
  std::vector<unsigned char> firstBytes;
  if (!firstDeep) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(paths[0], ignored);
    if (ignored || !withinPixelBudget(paths[0]) ||
        !readFileBytes(
            paths[0], static_cast<std::size_t>(size) + 1, firstBytes))
      firstBytes.clear();
  }
  SetEnd end(count);
  // Task 0 decodes the grey of file 0, for the check; task k > 0 the colour
  // of file k - 1.
  runTasks(pool, static_cast<std::size_t>(count) + 1, [&](std::size_t task) {
    if (task == 0) {
      if (!firstDeep) {
        firstGrey = firstBytes.empty()
                        ? readImage(paths[0], cv::IMREAD_GRAYSCALE)
                        : decodeImageBytes(firstBytes, cv::IMREAD_GRAYSCALE);
      }
      return;
    }
    const int index = static_cast<int>(task - 1);
    if (!end.before(index)) return;
    const std::string& path = paths[index];
    // An 8-bit file decodes as it does without IMREAD_ANYDEPTH; a 16-bit one
    // keeps its depth instead of losing its low byte.
    cv::Mat colour = index == 0 && !firstBytes.empty()
                         ? decodeImageBytesAtDepth(firstBytes, cv::IMREAD_COLOR)
                         : readImageAtDepth(path, cv::IMREAD_COLOR);
    if (colour.empty()) {
      end.markAt(index);
      return;
    }
    if (isDeepImage(colour)) {
      deep[index] = 1;
      if (mark) {
        decoded[index].colour = colour;
        decoded[index].greySource = GreySource::kFromColour;
        return;
      }
      cv::Mat grey = greyFromDeepColour(colour);
      if (!transformed(transform, colour) || !transformed(transform, grey)) {
        end.markAt(index);
        return;
      }
      decoded[index].grey = grey;
      decoded[index].colour = colour;
      return;
    }
    const bool derive = !signature.empty() &&
                        (index == 0 || pngColourSignature(path) == signature);
    cv::Mat grey = derive && (index == 0 || !mark)
                       ? decoderGreyFromColour(colour)
                       : cv::Mat();
    if (index == 0) {
      // Both of file 0 are kept as decoded until the check.
      firstDerived = grey;
      decoded[0].colour = colour;
      return;
    }
    derived[index] = mark ? derive : !grey.empty();
    if (!transformed(transform, colour) ||
        (!grey.empty() && !transformed(transform, grey))) {
      end.markAt(index);
      return;
    }
    decoded[index].grey = grey;
    decoded[index].colour = colour;
  });

  firstBytes = std::vector<unsigned char>();
  if (deep[0] == 0 && (firstGrey.empty() || decoded[0].colour.empty()))
    end.markAt(0);
  if (deep[0] != 0 && decoded[0].colour.empty()) end.markAt(0);
  const bool derivationHolds =
      !firstDerived.empty() && !firstGrey.empty() &&
      cv::norm(firstDerived, firstGrey, cv::NORM_INF) == 0;
  firstDerived.release();
  if (deep[0] == 0) decoded[0].grey = firstGrey;
  firstGrey.release();
  const bool firstGreyMarked = deep[0] == 0 && mark && derivationHolds &&
                               !decoded[0].grey.empty() &&
                               !decoded[0].colour.empty();
  if (firstGreyMarked) {
    decoded[0].grey.release();
    decoded[0].greySource = GreySource::kFromColour;
  }
  if (deep[0] == 0 &&
      ((!firstGreyMarked && !transformed(transform, decoded[0].grey)) ||
       !transformed(transform, decoded[0].colour))) {
    end.markAt(0);
  }

  std::vector<int> greyToDecode;
  for (int index = 1; index < end.get(); ++index) {
    if (deep[index] != 0) continue;
    if (derived[index] && derivationHolds) {
      if (decoded[index].grey.empty())
        decoded[index].greySource = GreySource::kFromColour;
    } else {
      decoded[index].grey.release();
      greyToDecode.push_back(index);
    }
  }
  runTasks(pool, greyToDecode.size(), [&](std::size_t k) {
    const int index = greyToDecode[k];
    if (!end.before(index)) return;
    cv::Mat grey = readImage(paths[index], cv::IMREAD_GRAYSCALE);
    if (!transformed(transform, grey)) {
      end.markAt(index);
      return;
    }
    decoded[index].grey = grey;
  });
  decoded.resize(static_cast<std::size_t>(end.get()));
  return decoded;
}
