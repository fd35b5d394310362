#include "decoder_grey.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>

void decoderGreyRow(const uint8_t* bgr, uint8_t* grey, int count) {
  // The decoder's weights for 0.299 and 0.587, as integers of 1/32768,
  // truncated from 29900 and 58700 / 100000; blue takes the rest.
  constexpr uint32_t kRed = 9797, kGreen = 19234, kBlue = 32768 - 9797 - 19234;
  for (int x = 0; x < count; ++x, bgr += 3) {
    const uint32_t b = bgr[0], g = bgr[1], r = bgr[2];
    grey[x] =
        (r == g && r == b)
            ? static_cast<uint8_t>(r)
            : static_cast<uint8_t>((kRed * r + kGreen * g + kBlue * b) >> 15);
  }
}

cv::Mat decoderGreyFromColour(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.type() != CV_8UC3) return cv::Mat();
  cv::Mat grey(bgr.rows, bgr.cols, CV_8UC1);
  for (int y = 0; y < bgr.rows; ++y)
    decoderGreyRow(bgr.ptr<uint8_t>(y), grey.ptr<uint8_t>(y), bgr.cols);
  return grey;
}

namespace {

uint32_t bigEndian(const unsigned char* bytes) {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
         (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

}  // namespace

std::string pngColourSignature(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string();
  static const unsigned char kMagic[8] = {
      0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  unsigned char magic[8];
  if (!file.read(reinterpret_cast<char*>(magic), 8) ||
      std::memcmp(magic, kMagic, 8) != 0) {
    return std::string();
  }
  std::string signature;
  // Chunks before the image data are few and small; a file that claims more
  // is not one to derive grey for.
  constexpr uint32_t kMaxChunk = 1 << 20;
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char head[8];
    if (!file.read(reinterpret_cast<char*>(head), 8)) return std::string();
    const uint32_t length = bigEndian(head);
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IDAT") return signature;
    if (length > kMaxChunk) return std::string();
    std::string data(length, '\0');
    if (length > 0 && !file.read(&data[0], length)) return std::string();
    file.ignore(4);  // CRC
    if (type == "IHDR") {
      // Width and height may differ between files; the rest must be 8-bit
      // truecolour (colour type 2).
      if (chunks != 0 || length != 13 || data[8] != 8 || data[9] != 2)
        return std::string();
      signature += "IHDR" + data.substr(8);
    } else if (type == "gAMA" || type == "sRGB" || type == "cHRM" ||
               type == "iCCP" || type == "sBIT" || type == "tRNS" ||
               type == "PLTE") {
      signature += type + std::to_string(length) + ":" + data;
    } else if (chunks == 0) {
      return std::string();
    }
  }
  return std::string();
}
