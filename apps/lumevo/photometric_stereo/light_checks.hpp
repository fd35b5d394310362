#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "reporter.hpp"

// Whether the lights and images handed to the per-pixel solve can determine
// a normal at all. The least-squares solve itself never fails: with lights
// in fewer than three independent directions (one or two lights, the same
// photograph many times, a chrome sphere that is white all over) it returns
// normals confined to the span of the lights, which look plausible and are
// wrong.

// Condition numbers (largest over smallest singular value of the N x 3 light
// matrix) from which the lights count as fewer than three independent
// directions, and from which they are reported as poorly conditioned. Lights
// spread over a cone of 30 degrees or more stay well below the warning;
// single-precision directions of one light repeated reach 10^6 and more.
constexpr double kSingularLightCondition = 1e4;
constexpr double kPoorLightCondition = 100.0;

// Condition number of the light-direction matrix (N x 3, CV_32F); infinity
// when it has fewer than three rows or a zero singular value.
double lightCondition(const cv::Mat& lightDirections);

// False, after one "Error:" line on `reporter`, when the lights cannot
// determine a normal; true otherwise, after one "Warning:" line when they
// are poorly conditioned.
bool lightsDetermineNormals(const cv::Mat& lightDirections,
                            Reporter& reporter = consoleReporter());

// False, after one "Error:" line on `reporter`, when the number of model
// images differs from the number of lights: then some image was missing or
// unreadable, and nothing computed from the set may be kept.
bool modelImagesMatchLights(const std::vector<cv::Mat>& images,
                            const cv::Mat& lightDirections,
                            Reporter& reporter = consoleReporter());
