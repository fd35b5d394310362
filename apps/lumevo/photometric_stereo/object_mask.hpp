#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "reporter.hpp"

class ThreadPool;

// The object's pixels: 255 inside, 0 outside, CV_8U of width x height.
//
// When the set ships prefix + "mask.png" it is read with loadModelMask (at
// 1/s, nearest neighbour) and every non-zero pixel is inside. A file that
// cannot be read or whose size does not match the model images is warned of
// on `reporter` and the mask is built from the images instead, as it is
// for a set without the file (maskFromImages). Empty when there is nothing
// to build it from.
cv::Mat objectMask(const std::string& modelPrefix,
                   int s,
                   const std::vector<cv::Mat>& greyModelImages,
                   int width,
                   int height,
                   Reporter& reporter = consoleReporter());

// objectMask with the mask read from `path` instead of the set's own.
cv::Mat objectMaskFromFile(const std::string& path,
                           int s,
                           const std::vector<cv::Mat>& greyModelImages,
                           int width,
                           int height,
                           Reporter& reporter = consoleReporter());

// The same with the built mask made by `build` (maskFromImages of the grey
// set), for a caller that holds the photographs a band at a time and fills
// the mask it returns band by band afterwards.
cv::Mat objectMaskFromFile(const std::string& path,
                           int s,
                           const std::function<cv::Mat()>& build,
                           int width,
                           int height,
                           Reporter& reporter = consoleReporter());

// Grey level (of 255) below which a pixel's brightest observation marks it
// as background: above the dark cloth and the sensor floor of the course
// photographs (their backgrounds stay below about 20) and below the darkest
// lit object surfaces.
constexpr int kBackgroundThreshold = 30;

// 255 where the brightest of the grey images (CV_8UC1, each at least the
// first's size; or all CV_16UC1, against 257 x `threshold`) reaches
// `threshold`, 0 elsewhere; the first image's size.
cv::Mat maskFromImages(const std::vector<cv::Mat>& greyModelImages,
                       int threshold = kBackgroundThreshold);

// maskFromImages into `mask` (CV_8U, allocated by the caller at the first
// image's size), its rows shared out on `pool`: the mask of a band of rows
// is built at the pace of the band's other work. Where the images cannot
// give a mask (maskFromImages would be empty), the mask is left all 0.
void maskFromImages(const std::vector<cv::Mat>& greyModelImages,
                    cv::Mat& mask,
                    ThreadPool& pool,
                    int threshold = kBackgroundThreshold);

// Intersection over union of the non-zero pixels of two masks of one size.
double maskIoU(const cv::Mat& a, const cv::Mat& b);
