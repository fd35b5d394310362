#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "reporter.hpp"

class ThreadPool;

// Per-pixel normals of the diffuse part of the reflectance: the brighter
// side of a glossy surface (its lobe, broad or sharp, and saturated
// highlights) and the darker side (cast and attached shadows) are both
// outliers of the Lambertian model, but not alike. A lobe only ever adds
// light and is seen in many observations at once, a shadow removes nearly
// all of it in a few; so observations above the Lambertian prediction are
// rejected at a small fraction of the albedo, those below only at a large
// one.
//
// For each pixel: saturated observations (kHighlight of the full scale or
// more) never count; a first solve leaves out the shadows, at most
// max(kShadowFloor, kShadowFraction x the pixel's brightest), and a second
// also the brightest kBrightShare of the rest (at least three stay); the
// second is the start where its lights are not too narrow a cone (the
// determinant of their normal matrix at least kStartConditioning times its
// trace cubed), the first elsewhere. Each of kRounds reweightings then
// weights every unsaturated observation by Tukey's biweight of its residual
// r = I - g . l, with scale kAbove x s above the prediction and kBelow x s
// below it, s = sqrt((kResidualScale x albedo)^2 + kNoise^2) grey levels
// (8-bit scale), or, where smaller, kAdaptive times the root mean square
// residual about the start of the observations the second solve keeps
// (less three degrees of freedom), but at least kNoise; 0 where g faces
// away from the light. The weighted system is solved again; a pixel whose
// weights a round moves by at most 0.02 has settled and keeps its solution. A
// round whose system is (nearly) singular, or whose normal tilts more than 85
// degrees from the camera, keeps the previous solution; a pixel whose first
// solve cannot be made takes the least-squares normal of all its observations.
//
// Images: CV_8UC1 or CV_16UC1 (all alike), read on the full scale of their
// depth; one per row of lightDirections (N x 3 CV_32F, N >= 3). normalMap
// (CV_32FC3), p and q (CV_32F) are allocated by the caller at the images'
// size and written at every pixel; p = n[0]/n[2], q = n[1]/n[2]. Outside
// `mask` (CV_8U, non-zero = inside; empty = the whole frame) the normal is
// (0, 0, 1) and p = q = 0. When `weights` is given it receives one CV_8U map
// per light, the final weight of each observation, 0..255 for 0..1 (the
// albedo's weights). Rows are solved on `pool`; a pixel's result does not
// depend on its neighbours or on the number of threads.
//
// Reports "\nEstimating Surface Normals.\n" and the least-squares solve's
// progress lines. False, with one error line, when the inputs do not fit;
// the maps are then left as they were.
bool getDiffuseSurfaceNormals(cv::Mat& normalMap,
                              cv::Mat& p,
                              cv::Mat& q,
                              const cv::Mat& lightDirections,
                              const std::vector<cv::Mat>& greyModelImages,
                              const cv::Mat& mask,
                              std::vector<cv::Mat>* weights,
                              ThreadPool& pool,
                              Reporter& reporter = consoleReporter());

namespace diffuse_normals {
constexpr float kHighlight = 250.0f / 255.0f;  // of the full scale
constexpr float kShadowFloor = 4.0f;           // grey levels, 8-bit scale
constexpr float kShadowFraction = 0.1f;
constexpr float kBrightShare = 0.5f;
constexpr int kRounds = 2;
constexpr float kResidualScale = 0.04f;
constexpr float kNoise = 1.0f;
constexpr float kAbove = 2.5f;
constexpr float kBelow = 3.0f;
constexpr float kStartConditioning = 2e-3f;
constexpr float kAdaptive = 3.0f;
}  // namespace diffuse_normals

namespace diffuse_normals_detail {
// The constants above as one record, so that a study of the method can vary
// them; the defaults are the method.
struct Parameters {
  float shadowFloor = diffuse_normals::kShadowFloor;
  float shadowFraction = diffuse_normals::kShadowFraction;
  float brightShare = diffuse_normals::kBrightShare;
  int rounds = diffuse_normals::kRounds;
  float residualScale = diffuse_normals::kResidualScale;
  float noise = diffuse_normals::kNoise;
  float above = diffuse_normals::kAbove;
  float below = diffuse_normals::kBelow;
  float startConditioning = diffuse_normals::kStartConditioning;
  float adaptive = diffuse_normals::kAdaptive;  // 0: the fixed scale alone
};
bool solve(cv::Mat& normalMap,
           cv::Mat& p,
           cv::Mat& q,
           const cv::Mat& lightDirections,
           const std::vector<cv::Mat>& greyModelImages,
           const cv::Mat& mask,
           std::vector<cv::Mat>* weights,
           ThreadPool& pool,
           const Parameters& parameters,
           Reporter& reporter = consoleReporter());
}  // namespace diffuse_normals_detail
