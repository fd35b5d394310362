#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

// Grey from colour as the PNG decoder itself makes it for cv::imread with
// cv::IMREAD_GRAYSCALE, so that a photograph needs decoding only once.
//
// The decoder's reduction is not cv::cvtColor's (which rounds, with other
// weights): it weighs red, green and blue by 9797, 19234 and 9737 / 32768
// and truncates, and keeps a pixel whose three values are equal as it is.
// Whether a file goes through exactly this depends on its format and colour
// chunks, so a caller derives grey only for files whose pngColourSignature
// is that of a file it has checked by decoding both ways.

// 8-bit one-channel grey of an 8-bit blue-green-red image; empty for any
// other type.
cv::Mat decoderGreyFromColour(const cv::Mat& bgr);

// The same for `count` pixels of one row: blue-green-red triples in, grey
// bytes out.
void decoderGreyRow(const uint8_t* bgr, uint8_t* grey, int count);

// Grey of a 16-bit blue-green-red image (CV_16UC3), the photographs the
// decoder is not asked to reduce: the same weights, rounded rather than
// truncated (truncation would throw away the depth the file was made for),
// and a pixel whose three values are equal kept as it is. CV_16UC1; empty
// for any other type.
cv::Mat greyFromDeepColour(const cv::Mat& bgr);

// The same for `count` pixels of one row.
void deepGreyRow(const uint16_t* bgr, uint16_t* grey, int count);

// The grey a model photograph's colour image stands for: decoderGreyFromColour
// of an 8-bit one, greyFromDeepColour of a 16-bit one; empty otherwise.
cv::Mat greyOfColour(const cv::Mat& bgr);

// True for an image of 16-bit samples, which never takes the 8-bit path.
inline bool isDeepImage(const cv::Mat& image) {
  return !image.empty() && image.depth() == CV_16U;
}

// What decides how the decoder turns a PNG file into grey: the header
// fields other than the size (bit depth, colour type, interlace, ...) and the
// bytes of every chunk before the image data that bears on colour (gAMA,
// sRGB, cHRM, iCCP, sBIT, tRNS, PLTE). Empty when the file is not a PNG of
// 8-bit truecolour without alpha, or cannot be read.
std::string pngColourSignature(const std::string& path);
