#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "reporter.hpp"

// Per-pixel normals that leave shadowed and specular observations out
// instead of fitting them.
//
// For each pixel: observations at or above kHighlight (saturated) never
// count; those at or below the shadow threshold, max(kShadowFloor,
// kShadowFraction x the pixel's brightest), are left out of the first
// least-squares solve. Then, for kReweightings rounds, every unsaturated
// observation is weighted by Tukey's biweight of its residual r,
// (1 - (r / c)^2)^2 for |r| < c and 0 beyond, c = kRejection x
// sqrt((kResidualScale x albedo)^2 + kNoise^2) in grey levels, and left out
// where the current normal faces away from its light (an attached shadow, which
// the linear model cannot fit); the weighted system is solved again. A pixel
// for which a round would change no observation's weight by more than
// kSettled (from the 0 or 1 of the first solve, or from the previous round's)
// has converged: it keeps its solution and those weights. A pixel whose kept
// lights do not span three dimensions takes the least-squares normal of all its
// observations.
//
// normalMap (CV_32FC3), p and q (CV_32F) are allocated by the caller at the
// size of the first grey image and written at every pixel; p = n[0]/n[2],
// q = n[1]/n[2]. Outside `mask` (CV_8U, non-zero = inside; empty = the whole
// frame) the normal is (0, 0, 1) and p = q = 0. lightDirections is N x 3
// CV_32F, one row per grey image (CV_8UC1, or all CV_16UC1 read as v / 257
// grey levels, so that the thresholds below hold at that depth). When
// `weights` is given it receives one CV_8U map per light: the weight of each
// observation in the final solve, 0..255 for 0..1.
//
// Reports "\nEstimating Surface Normals.\n" and the same progress lines as
// the least-squares solve. Returns false, with one error line on `reporter`,
// when the inputs do not fit; the maps are then left as they were.
bool getRobustSurfaceNormals(cv::Mat& normalMap,
                             cv::Mat& p,
                             cv::Mat& q,
                             const cv::Mat& lightDirections,
                             const std::vector<cv::Mat>& greyModelImages,
                             const cv::Mat& mask = cv::Mat(),
                             std::vector<cv::Mat>* weights = nullptr,
                             Reporter& reporter = consoleReporter());

namespace robust_normals {
constexpr float kHighlight = 250.0f;
constexpr float kShadowFloor = 4.0f;
constexpr float kShadowFraction = 0.1f;
constexpr int kReweightings = 2;
constexpr float kResidualScale = 0.05f;
constexpr float kNoise = 1.0f;
constexpr float kRejection = 4.685f;  // the biweight's usual 95 % efficiency
constexpr float kSettled = 0.1f;
}  // namespace robust_normals

namespace robust_normals_detail {
// getRobustSurfaceNormals with the vector width chosen by the caller: the
// AVX2 code (`wide`, only where the processor has AVX2 and FMA) or the SSE2
// code, so that a test can hold the two against each other.
bool solve(cv::Mat& normalMap,
           cv::Mat& p,
           cv::Mat& q,
           const cv::Mat& lightDirections,
           const std::vector<cv::Mat>& greyModelImages,
           const cv::Mat& mask,
           std::vector<cv::Mat>* weights,
           bool wide,
           Reporter& reporter = consoleReporter());
}  // namespace robust_normals_detail
