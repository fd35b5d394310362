#pragma once

#include <opencv2/core.hpp>
#include <string>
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

// Whether the chrome photographs can give the lights at all. The direction
// of a light comes from the centroid of the highlight inside the sphere's
// box; both silently go wrong when the mask's region is not the sphere (a
// mask white all over puts the "sphere" over the whole frame) or when the
// highlight is not one small spot (a posterised photograph turns a broad
// bright part of the sphere into "saturated" pixels).

// The region of `mask` whose outer contour has the bounding box `box` (the
// sphere's, getBoundingBox) is a plausible sphere when it does not touch the
// mask's edge, its box is nearly square (sides within 10 %) and it fills the
// inscribed circle's area to within 10 %. Otherwise one "Warning:" line
// naming `maskPath` says why; returns whether it is plausible.
bool sphereRegionPlausible(const std::string& maskPath,
                           const cv::Mat& mask,
                           cv::Rect box,
                           Reporter& reporter = consoleReporter());

// The shape of the pixels a highlight was taken from (the saturated ones,
// or else the brightest), measured in the sphere's box.
struct HighlightShape {
  int pixels = 0;
  // Pixels of the largest 8-connected piece.
  int largestPiece = 0;
  int pieces = 0;
  // Root mean square distance of the largest piece's pixels from their
  // centroid.
  double spread = 0.0;
};

// The shape of the non-zero pixels of `selected` (8-bit).
HighlightShape measureHighlightShape(const cv::Mat& selected);

// A highlight is a compact spot when nearly all of it (90 %) is one piece
// and that piece spreads over at most a tenth of the sphere's radius; a
// real chrome sphere's highlight spreads over about 3 %.
bool isCompactHighlight(const HighlightShape& shape, double sphereRadius);

// One "Warning:" line naming the lights (1-based) whose highlights are not
// compact spots, when there are any; returns whether all are.
bool highlightsCompact(const std::vector<HighlightShape>& shapes,
                       double sphereRadius,
                       Reporter& reporter = consoleReporter());
