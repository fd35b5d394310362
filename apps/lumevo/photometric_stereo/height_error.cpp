/*
 * Measures a height map in two independent ways. The first gathers the usable pixels once, then
 * fits the heights to the reference by least squares, with and without a leaning plane, and turns
 * both residuals into percentages of the reference's range. The second needs no reference: it
 * walks the steps between neighbouring pixels and reports how large the unmarked ones get. Neither
 * changes the maps it is given.
 */
#include "height_error.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "surface_breaks.hpp"

namespace {

// The mask is tested first, so values outside it are never looked at; a NaN or infinity in either
// map drops the pixel, since one such value would spoil every sum of the fit.
bool compared(const cv::Mat& heights,
              const cv::Mat& reference,
              const cv::Mat& mask,
              int y,
              int x) {
  return (mask.empty() || mask.at<uchar>(y, x) != 0) &&
         std::isfinite(heights.at<float>(y, x)) &&
         std::isfinite(reference.at<float>(y, x));
}

// Least squares of h against the columns of rows of `design`.
cv::Mat fit(const std::vector<cv::Vec4d>& design,
            const std::vector<double>& h) {
  // Accumulates the 4 x 4 normal equations, so the storage here does not grow with the pixel
  // count. SVD still gives an answer when columns depend on each other, as when all pixels share
  // one image column and x is a multiple of the constant.
  cv::Mat normal = cv::Mat::zeros(4, 4, CV_64F),
          right = cv::Mat::zeros(4, 1, CV_64F);
  for (size_t k = 0; k < h.size(); ++k) {
    for (int i = 0; i < 4; ++i) {
      right.at<double>(i) += design[k][i] * h[k];
      for (int j = 0; j < 4; ++j)
        normal.at<double>(i, j) += design[k][i] * design[k][j];
    }
  }
  cv::Mat solution;
  cv::solve(normal, right, solution, cv::DECOMP_SVD);
  return solution;
}

}  // namespace

HeightError heightError(const cv::Mat& heights,
                        const cv::Mat& reference,
                        const cv::Mat& mask) {
  HeightError e;
  if (heights.type() != CV_32F || reference.type() != CV_32F ||
      heights.size() != reference.size() ||
      (!mask.empty() &&
       (mask.type() != CV_8U || mask.size() != heights.size()))) {
    return e;
  }
  std::vector<cv::Vec4d> full, plain;
  std::vector<double> h;
  double low = INFINITY, high = -INFINITY;
  for (int y = 0; y < heights.rows; ++y) {
    for (int x = 0; x < heights.cols; ++x) {
      if (!compared(heights, reference, mask, y, x)) continue;
      const double t = reference.at<float>(y, x);
      full.emplace_back(t, x, y, 1.0);
      plain.emplace_back(t, 1.0, 0.0, 0.0);
      h.push_back(heights.at<float>(y, x));
      low = std::min(low, t);
      high = std::max(high, t);
    }
  }
  // The range divides both percentages below, so it must be positive; with no pixel at all, low
  // and high are still infinite and fail here too.
  if (h.size() < 4 || !(high > low)) return e;
  const cv::Mat a = fit(full, h);
  // Only the scale and the offset: the other two columns are zero.
  cv::Mat normal = cv::Mat::zeros(2, 2, CV_64F),
          right = cv::Mat::zeros(2, 1, CV_64F);
  for (size_t k = 0; k < h.size(); ++k) {
    const double t = plain[k][0];
    normal.at<double>(0, 0) += t * t;
    normal.at<double>(0, 1) += t;
    normal.at<double>(1, 1) += 1.0;
    right.at<double>(0) += t * h[k];
    right.at<double>(1) += h[k];
  }
  normal.at<double>(1, 0) = normal.at<double>(0, 1);
  cv::Mat b;
  cv::solve(normal, right, b, cv::DECOMP_SVD);
  double sumFull = 0.0, sumPlain = 0.0;
  for (size_t k = 0; k < h.size(); ++k) {
    const cv::Vec4d& d = full[k];
    const double rf = h[k] - (a.at<double>(0) * d[0] + a.at<double>(1) * d[1] +
                              a.at<double>(2) * d[2] + a.at<double>(3));
    const double rp = h[k] - (b.at<double>(0) * d[0] + b.at<double>(1));
    sumFull += rf * rf;
    sumPlain += rp * rp;
  }
  e.pixels = static_cast<int>(h.size());
  e.range = high - low;
  e.scale = a.at<double>(0);
  // The slopes are height per pixel along x and y: 0.3 and 0.4 combine to 0.5, a lean of about
  // 26.6 degrees.
  e.tiltDegrees =
      std::atan(std::hypot(a.at<double>(1), a.at<double>(2))) * 180.0 / CV_PI;
  e.rmsPercent = 100.0 * std::sqrt(sumPlain / h.size()) / e.range;
  e.rmsUntiltedPercent = 100.0 * std::sqrt(sumFull / h.size()) / e.range;
  return e;
}

double largestUnmarkedJump(const cv::Mat& heights,
                           const cv::Mat& mask,
                           const cv::Mat& breaks,
                           double limit,
                           int* overLimit) {
  double largest = 0.0;
  int over = 0;
  auto inside = [&](int y, int x) {
    return (mask.empty() || mask.at<uchar>(y, x) != 0) &&
           std::isfinite(heights.at<float>(y, x));
  };
  for (int y = 0; y < heights.rows; ++y) {
    for (int x = 0; x < heights.cols; ++x) {
      if (!inside(y, x)) continue;
      const uchar bits = breaks.empty() ? 0 : breaks.at<uchar>(y, x);
      const float h = heights.at<float>(y, x);
      // Each pixel looks only right and down, so a pair of neighbours is visited once, and its
      // break bit is read from the left or upper pixel.
      const bool right = x + 1 < heights.cols && inside(y, x + 1) &&
                         !(bits & surface_breaks::kRight);
      const bool down = y + 1 < heights.rows && inside(y + 1, x) &&
                        !(bits & surface_breaks::kDown);
      for (int k = 0; k < 2; ++k) {
        if (!(k == 0 ? right : down)) continue;
        const double jump = std::fabs((k == 0 ? heights.at<float>(y, x + 1)
                                              : heights.at<float>(y + 1, x)) -
                                      h);
        largest = std::max(largest, jump);
        // Strictly greater: a jump equal to the limit is not counted.
        over += jump > limit;
      }
    }
  }
  if (overLimit != nullptr) *overLimit = over;
  return largest;
}
