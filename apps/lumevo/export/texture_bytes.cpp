#include "texture_bytes.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>

#include "file_io.hpp"
#include "image_header.hpp"
#include "opencv_codecs.hpp"
#include "png_bytes.hpp"
#include "png_rows.hpp"

namespace exports {

namespace {

uint32_t bigEndian(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// True for a PNG of 8-bit RGB samples without a transparency chunk, whose
// pixels as decoded unchanged are its colour pixels at their depth: what the
// band reader gives. Any other kind (alpha, a palette, grey, 16 bits, a
// transparent colour) may decode unchanged to other channels, and is left to
// the codecs.
bool plainColourPng(const std::vector<unsigned char>& bytes) {
  // Signature, then the header chunk: length, type, width, height, depth,
  // colour type.
  if (bytes.size() < 8 + 25 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
    return false;
  if (bytes[24] != 8 || bytes[25] != 2) return false;
  std::size_t at = 8;
  while (bytes.size() - at >= 12) {
    const uint32_t length = bigEndian(bytes.data() + at);
    const unsigned char* type = bytes.data() + at + 4;
    if (std::memcmp(type, "tRNS", 4) == 0) return false;
    if (std::memcmp(type, "IDAT", 4) == 0) return true;
    if (bytes.size() - at - 12 < length) return false;
    at += 12 + static_cast<std::size_t>(length);
  }
  return false;
}

// The bytes decoded as cv::imdecode(bytes, cv::IMREAD_UNCHANGED) gives them:
// by the band reader where it gives the same pixels, so that the codecs are
// not loaded for the texture file the stage wrote, else by the codecs.
cv::Mat decodeUnchanged(const std::vector<unsigned char>& bytes) {
  if (plainColourPng(bytes)) {
    // The reader borrows the bytes only while it is open, here.
    const std::shared_ptr<const std::vector<unsigned char>> borrowed(
        &bytes, [](const std::vector<unsigned char>*) {});
    PngRowReader reader;
    if (reader.open(borrowed, PngRowMode::kColourAtDepth) ==
        PngRowStatus::kOpen) {
      cv::Mat decoded(reader.height(), reader.width(), reader.type());
      if (reader.readRows(decoded) && !reader.warned()) return decoded;
    }
  }
  return lazy_cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
}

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
    decoded = decodeUnchanged(bytes);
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
