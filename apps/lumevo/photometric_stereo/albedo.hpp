#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "reporter.hpp"

// Surface colour without its shading: for each pixel and colour channel, the
// least-squares albedo a of I_i = a * max(0, n . l_i) over the lights that
// reach the pixel, with the normal held fixed. That is
//   a = sum_i I_i s_i / sum_i s_i^2,  s_i = max(0, n . l_i),
// in the 0..1 intensity scale of the photographs (8-bit values / 255).
//
// normalMap: CV_32FC3 in the light-matrix frame; lightDirections: N x 3
// CV_32F; colourImages: N CV_8UC3 (or all CV_16UC3, values / 65535) images
// of the normal map's size (blue, green, red). `weights`, when not empty, is
// one CV_32F (or CV_8U) map per image of the same size: an observation's
// weight (0 leaves it out, as a robust estimator does for shadows and
// highlights). `mask`, when not empty, is CV_8U of the map's size: zero
// pixels get albedo 0.
//
// Returns CV_32FC3 (blue, green, red) of the normal map's size; a pixel that
// no light reaches gets 0. On inputs that do not fit, one error line on
// `reporter` and an empty matrix.
cv::Mat computeAlbedo(const cv::Mat& normalMap,
                      const cv::Mat& lightDirections,
                      const std::vector<cv::Mat>& colourImages,
                      const std::vector<cv::Mat>& weights = {},
                      const cv::Mat& mask = cv::Mat(),
                      Reporter& reporter = consoleReporter());
