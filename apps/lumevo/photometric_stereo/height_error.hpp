#pragma once

#include <opencv2/core.hpp>

// How far a height map is from a reference, in the terms that matter for a
// shape: its scale, how much it leans, and what is left once both are fitted.
struct HeightError {
  // Least-squares fit over the compared pixels of
  //   heights = scale * reference + a * column + b * row + offset.
  double scale = 0.0;
  // atan(|(a, b)|) of that fit in degrees: how far the whole map leans
  // against the reference (both in pixel units).
  double tiltDegrees = 0.0;
  // RMS of heights - (scale * reference + offset), fitted without the
  // plane, and of the residual of the full fit, each as a percentage of the
  // reference's range (max - min) over the compared pixels.
  double rmsPercent = 0.0;
  double rmsUntiltedPercent = 0.0;
  double range = 0.0;
  int pixels = 0;
};

// Compares CV_32F maps of one size at the pixels where `mask` (CV_8U, empty
// = everywhere) is non-zero and both are finite. Fewer than four such pixels
// (or a flat reference) give pixels = 0 and zeros elsewhere.
HeightError heightError(const cv::Mat& heights,
                        const cv::Mat& reference,
                        const cv::Mat& mask = cv::Mat());

// The largest |height difference| between 4-neighbours inside `mask` (empty
// = everywhere) over the steps that `breaks` (surface_breaks.hpp; empty =
// none) does not mark, and how many such steps exceed `limit`.
double largestUnmarkedJump(const cv::Mat& heights,
                           const cv::Mat& mask,
                           const cv::Mat& breaks,
                           double limit,
                           int* overLimit = nullptr);
