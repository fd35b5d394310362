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

// What decides how the decoder turns a PNG file into grey: the header
// fields other than the size (bit depth, colour type, interlace, ...) and the
// bytes of every chunk before the image data that bears on colour (gAMA,
// sRGB, cHRM, iCCP, sBIT, tRNS, PLTE). Empty when the file is not a PNG of
// 8-bit truecolour without alpha, or cannot be read.
std::string pngColourSignature(const std::string& path);
