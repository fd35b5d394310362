#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <string>

class ThreadPool;

namespace exports {

// 32-bit float OpenEXR files byte for byte as cv::imwrite writes them with
// IMWRITE_EXR_TYPE_FLOAT (ZIP compression in blocks of 16 rows, channels B,
// G, R of a three-channel image or Y of a one-channel one), written by
// OpenEXR straight into the file instead of through OpenCV, which encodes
// into a file of its own and reads it back into memory before the bytes can
// be written where they belong. The blocks are compressed on OpenEXR's
// threads (setExrThreads).

// Rows [y0, y1) of the picture, `channels` floats a pixel (blue first),
// into `band`, one row after another without gaps.
using ExrRows = std::function<void(int y0, int y1, float* band)>;

// Writes a rows x cols picture of 1 or 3 channels made by `fill` a band of
// rows at a time (so that no whole copy of it is held), each band's rows on
// `pool` when one is given; atomically, false with `why` when it cannot.
bool writeFloatExr(const std::string& path,
                   int rows,
                   int cols,
                   int channels,
                   const ExrRows& fill,
                   ThreadPool* pool,
                   std::string* why);

// The same for a CV_32FC1 or CV_32FC3 image, read where it lies.
bool writeFloatExr(const std::string& path,
                   const cv::Mat& image,
                   std::string* why);

}  // namespace exports
