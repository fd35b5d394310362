#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// What a camera calibration must satisfy before it is cached. A set of
// photographs that cannot determine the camera (one view, one view many
// times, another board) still makes the library return numbers, with a
// focal length of tens of thousands of pixels or a reprojection error of
// tens of pixels; such a result is reported, not kept.

// Largest ChArUco reprojection error, in pixels, of a calibration worth
// keeping. A printed board seen sharply gives well under one pixel; a
// board of another geometry than the system's gives tens.
constexpr double kMaximumReprojectionError = 2.0;
// Focal lengths as multiples of the larger image side: 0.25 is a field of
// view of about 127 degrees, 10 one of about 6 degrees.
constexpr double kMinimumFocalPerSide = 0.25;
constexpr double kMaximumFocalPerSide = 10.0;
// fy / fx: pixels of real sensors are square to well within this.
constexpr double kMinimumAspect = 0.8;
constexpr double kMaximumAspect = 1.25;
// Distinct views the ChArUco stage needs at least.
constexpr int kMinimumDistinctViews = 4;
// Two views whose common corners all lie within this many pixels of each
// other show the board in the same place: the same photograph again.
constexpr double kSameViewPixels = 1.0;

// True when the focal lengths and the reprojection error of a calibration of
// photographs of `imageSize` lie within the bounds above; otherwise false
// and `why` says which bound fails, with the values.
bool isPlausibleCalibration(const cv::Mat& cameraMatrix,
                            cv::Size imageSize,
                            double reprojectionError,
                            std::string& why);

// True when the two matrices read from the cache are a calibration as this
// program writes it: a 3 x 3 double camera matrix [fx 0 cx; 0 fy cy; 0 0 1]
// with positive, finite entries whose focal lengths are plausible for an
// image of 2 cx x 2 cy pixels, and a row of five finite doubles.
bool isCachedCalibration(const cv::Mat& cameraMatrix,
                         const cv::Mat& distortionCoefficients,
                         std::string& why);

// True when two ChArUco views hold the same corner ids at positions within
// kSameViewPixels of each other.
bool isSameView(const std::vector<cv::Point2f>& cornersA,
                const std::vector<int>& idsA,
                const std::vector<cv::Point2f>& cornersB,
                const std::vector<int>& idsB);
