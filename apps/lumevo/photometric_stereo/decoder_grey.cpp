/*
 * Turns blue-green-red images into one-channel grey with integer weights, and builds a string by
 * which PNG files can be compared for how their colour is to be reduced. The image functions check
 * the type, allocate the result and pass each row to a row function; greyOfColour picks the 8-bit
 * or 16-bit path by type. The signature is computed from the file's chunks alone, apart from the
 * pixel work.
 */
#include "decoder_grey.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "png_header.hpp"

void decoderGreyRow(const uint8_t* bgr, uint8_t* grey, int count) {
  // The decoder's weights for 0.299 and 0.587, as integers of 1/32768,
  // truncated from 29900 and 58700 / 100000; blue takes the rest.
  constexpr uint32_t kRed = 9797, kGreen = 19234, kBlue = 32768 - 9797 - 19234;
  // The weights sum to 32768, so the shift by 15 cannot exceed 255. Truncation shows in pure green
  // 255: 19234 * 255 / 32768 is 149.68 and gives 149.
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
  // Going through row pointers also handles a matrix whose rows are not contiguous, such as a
  // region of a larger image.
  for (int y = 0; y < bgr.rows; ++y)
    decoderGreyRow(bgr.ptr<uint8_t>(y), grey.ptr<uint8_t>(y), bgr.cols);
  return grey;
}

void deepGreyRow(const uint16_t* bgr, uint16_t* grey, int count) {
  constexpr uint32_t kRed = 9797, kGreen = 19234, kBlue = 32768 - 9797 - 19234;
  // Adding 16384, half the divisor, rounds to nearest: green 1 alone gives 35618 >> 15 = 1. The
  // largest sum, 65535 * 32768 + 16384, still fits 32 bits.
  for (int x = 0; x < count; ++x, bgr += 3) {
    const uint32_t b = bgr[0], g = bgr[1], r = bgr[2];
    grey[x] = (r == g && r == b)
                  ? static_cast<uint16_t>(r)
                  : static_cast<uint16_t>(
                        (kRed * r + kGreen * g + kBlue * b + 16384) >> 15);
  }
}

cv::Mat greyFromDeepColour(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.type() != CV_16UC3) return cv::Mat();
  cv::Mat grey(bgr.rows, bgr.cols, CV_16UC1);
  for (int y = 0; y < bgr.rows; ++y)
    deepGreyRow(bgr.ptr<uint16_t>(y), grey.ptr<uint16_t>(y), bgr.cols);
  return grey;
}

cv::Mat greyOfColour(const cv::Mat& bgr) {
  // An empty image or another type falls to the 8-bit function, which returns an empty matrix.
  return bgr.type() == CV_16UC3 ? greyFromDeepColour(bgr)
                                : decoderGreyFromColour(bgr);
}

// Rejected files all give the same empty string, so a caller must rule that out before taking
// equal signatures as a match.
std::string pngColourSignature(const std::string& path) {
  PngHeader header;
  std::vector<PngChunk> chunks;
  if (!readPngChunksBeforeImage(path, header, chunks)) return std::string();
  // Width and height may differ between files; the rest must be 8-bit
  // truecolour (colour type 2).
  const PngChunk& head = chunks.front();
  if (head.data[8] != 8 || head.data[9] != 2) return std::string();
  // Bytes 0 to 7 of the header are width and height; dropping them lets files of different sizes
  // match.
  std::string signature = "IHDR" + head.data.substr(8);
  for (const PngChunk& chunk : chunks) {
    const std::string& type = chunk.type;
    if (type == "gAMA" || type == "sRGB" || type == "cHRM" || type == "iCCP" ||
        type == "sBIT" || type == "tRNS" || type == "PLTE") {
      // The length before the data keeps chunk boundaries unambiguous. Chunks are added in file
      // order, so the same chunks in another order give another signature.
      signature += type + std::to_string(chunk.data.size()) + ":" + chunk.data;
    }
  }
  return signature;
}
