/*
 * Judges whether a camera calibration can be trusted, and whether two views of the board are the
 * same. A fresh estimate and a pair read from the cache go through separate entry checks, because
 * only the fresh one comes with an image size and a reprojection error. Both end in the same focal
 * length test, so one set of bounds governs what is stored and what is taken back. Nothing is kept
 * between calls, and a calibration check writes its reason only when it fails.
 */
#include "calibration_checks.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

bool focalLengthsPlausible(double fx,
                           double fy,
                           double side,
                           std::string& why) {
  std::ostringstream text;
  // The bounds scale with the image: a side of 4000 pixels admits 1000 to 40000. Negating the
  // whole condition makes a NaN fail too.
  if (!(fx >= kMinimumFocalPerSide * side &&
        fx <= kMaximumFocalPerSide * side &&
        fy >= kMinimumFocalPerSide * side &&
        fy <= kMaximumFocalPerSide * side)) {
    text << "the focal lengths fx = " << fx << " and fy = " << fy
         << " lie outside " << kMinimumFocalPerSide << " to "
         << kMaximumFocalPerSide << " times the image side of " << side
         << " pixels";
    why = text.str();
    return false;
  }
  const double aspect = fy / fx;
  // With fx = 3000 and fy = 3900 the ratio is 1.3, above 1.25, so the pair is refused though each
  // length may be in range.
  if (!(aspect >= kMinimumAspect && aspect <= kMaximumAspect)) {
    text << "the focal lengths fx = " << fx << " and fy = " << fy
         << " differ by more than square pixels allow (fy / fx = " << aspect
         << ")";
    why = text.str();
    return false;
  }
  return true;
}

}  // namespace

bool isPlausibleCalibration(const cv::Mat& cameraMatrix,
                            cv::Size imageSize,
                            double reprojectionError,
                            std::string& why) {
  if (cameraMatrix.rows != 3 || cameraMatrix.cols != 3 ||
      cameraMatrix.type() != CV_64FC1 || !cv::checkRange(cameraMatrix)) {
    why = "the camera matrix is not a finite 3 x 3 matrix of doubles";
    return false;
  }
  // Written as a negation so that a NaN error is refused as well.
  if (!(reprojectionError <= kMaximumReprojectionError)) {
    std::ostringstream text;
    text << "the reprojection error of " << reprojectionError
         << " pixels is above " << kMaximumReprojectionError;
    why = text.str();
    return false;
  }
  const double side = std::max(imageSize.width, imageSize.height);
  return focalLengthsPlausible(
      cameraMatrix.at<double>(0, 0), cameraMatrix.at<double>(1, 1), side, why);
}

bool isCachedCalibration(const cv::Mat& cameraMatrix,
                         const cv::Mat& distortionCoefficients,
                         std::string& why) {
  // Shape and type come first because the element reads below assume doubles. The reasons here
  // continue the caller's sentence, which begins with the cache directory.
  if (cameraMatrix.rows != 3 || cameraMatrix.cols != 3 ||
      cameraMatrix.type() != CV_64FC1) {
    why = "holds no 3 x 3 camera matrix of doubles";
    return false;
  }
  if (distortionCoefficients.rows != 1 || distortionCoefficients.cols != 5 ||
      distortionCoefficients.type() != CV_64FC1) {
    why = "holds no row of five distortion coefficients";
    return false;
  }
  if (!cv::checkRange(cameraMatrix) ||
      !cv::checkRange(distortionCoefficients)) {
    why = "holds values that are not finite";
    return false;
  }
  const cv::Mat_<double> k = cameraMatrix;
  if (k(0, 1) != 0 || k(1, 0) != 0 || k(2, 0) != 0 || k(2, 1) != 0 ||
      k(2, 2) != 1 || !(k(0, 2) > 0) || !(k(1, 2) > 0)) {
    why = "holds no camera matrix of the form [fx 0 cx; 0 fy cy; 0 0 1]";
    return false;
  }
  // The principal point stays at the image centre in every calibration this
  // program makes, so it gives back the size of the photographs.
  const double side = 2.0 * std::max(k(0, 2), k(1, 2));
  std::string implausible;
  if (!focalLengthsPlausible(k(0, 0), k(1, 1), side, implausible)) {
    why = "is implausible: " + implausible;
    return false;
  }
  return true;
}

bool isSameView(const std::vector<cv::Point2f>& cornersA,
                const std::vector<int>& idsA,
                const std::vector<cv::Point2f>& cornersB,
                const std::vector<int>& idsB) {
  // The ids must match in order, since corners are compared index by index.
  if (idsA != idsB || cornersA.size() != idsA.size() ||
      cornersB.size() != idsB.size()) {
    return false;
  }
  for (size_t i = 0; i < cornersA.size(); ++i) {
    const cv::Point2f d = cornersA[i] - cornersB[i];
    // One corner further off settles it: a shift of (1, 1) is about 1.41 pixels.
    if (std::hypot(d.x, d.y) > kSameViewPixels) return false;
  }
  return true;
}
