#include "texture_bytes.hpp"

#include <cstdio>
#include <opencv2/imgcodecs.hpp>

#include "file_io.hpp"
#include "image_header.hpp"
#include "png_bytes.hpp"

namespace exports {

namespace {

// The bytes of `file` when it is a PNG of exactly the texture's pixels.
bool sameImageFile(const cv::Mat& texture,
                   const std::string& file,
                   std::vector<unsigned char>& bytes) {
  // A PNG of these pixels is never much larger than the pixels themselves;
  // a file that fills the allowance is not read whole, and so not taken.
  const std::size_t allowance =
      2 * texture.total() * texture.elemSize() + (std::size_t(1) << 16);
  if (!readFileBytes(file, allowance, bytes) || bytes.size() >= allowance)
    return false;
  // The header of the bytes in hand is judged, not the file's, which may
  // have changed since.
  DeclaredImage declared;
  std::FILE* memory = fmemopen(bytes.data(), bytes.size(), "rb");
  if (memory == nullptr) return false;
  const bool probed = probeImageHeader(memory, declared);
  std::fclose(memory);
  if (!probed || declared.format != "PNG" ||
      declared.width != static_cast<uint64_t>(texture.cols) ||
      declared.height != static_cast<uint64_t>(texture.rows)) {
    return false;
  }
  cv::Mat decoded;
  try {
    decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return false;
  }
  return decoded.type() == texture.type() && decoded.size() == texture.size() &&
         cv::norm(decoded, texture, cv::NORM_INF) == 0;
}

}  // namespace

bool texturePngBytes(const cv::Mat& texture,
                     const std::string& file,
                     std::vector<unsigned char>& png,
                     ThreadPool* pool) {
  png.clear();
  if (texture.type() != CV_8UC3 || texture.empty()) return false;
  // The file the stage wrote is, byte for byte, what a fresh encode gives;
  // comparing the bytes costs less than decoding the file.
  std::vector<unsigned char> fresh;
  encodePng(texture, pool, fresh);
  const std::size_t allowance =
      2 * texture.total() * texture.elemSize() + (std::size_t(1) << 16);
  if (!file.empty() && !fresh.empty() && readFileBytes(file, allowance, png) &&
      png == fresh) {
    return true;
  }
  png.clear();
  // A file of the same pixels from another encoder keeps its bytes.
  if (!file.empty() && sameImageFile(texture, file, png)) return true;
  png.swap(fresh);
  return !png.empty();
}

}  // namespace exports
