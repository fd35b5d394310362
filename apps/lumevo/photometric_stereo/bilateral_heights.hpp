#pragma once

#include <cstddef>
#include <opencv2/core.hpp>

#include "reporter.hpp"

// Heights at their true scale that may break where the surface does:
// bilateral normal integration (after Cao et al., 2022). Every pixel fits
// its gradient to the step towards each of its four neighbours separately;
// of the two steps along an axis it trusts the one its gradient explains
// better, by a sigmoid of the difference of their squared residuals. Where
// one surface occludes another, the steps across the edge are explained by
// neither side and lose their weight, so the two sides come apart instead of
// dragging each other into a ramp, and the whole object does not tilt. Each
// step's weight also carries n_z^2 of its pixel, so that grazing normals at a
// silhouette, whose gradients are the least reliable, pull the least; a
// normal within about 6 degrees of the image plane gives no gradient at all,
// and every step keeps a small weight, so that a patch of such normals (a
// shadowed pupil) is filled from its surroundings instead of torn.
//
// The weights are found by iteratively reweighted least squares; each round
// is a weighted Poisson problem solved by multigrid-preconditioned conjugate
// gradients, warm-started from the round before.
//
// p and q are the gradients of the normal-map frame (p = n[0]/n[2] =
// -dh/drow, q = n[1]/n[2] = -dh/dcol), CV_32F of one size; `mask` is CV_8U
// of that size (non-zero = inside; empty = the whole frame). Returns CV_32F
// heights in pixel units towards the camera, each connected part of the mask
// on a zero ground as poissonHeights sets it, 0 outside. When `breaks` is
// given it receives the steps where the surface broke (surface_breaks.hpp;
// never a step with an end outside the mask). Empty, with one error line on
// `reporter`, when the inputs do not fit.
struct BilateralSettings {
  // Sharpness of the sigmoid, per squared residual in pixels of height.
  double sharpness = 2.0;
  // Rounds of reweighting at most, and the relative change of the weighted
  // energy below which they stop.
  int rounds = 20;
  double energyTolerance = 1e-3;
  // A step is marked broken when the mean of its two one-sided weights has
  // fallen below this (0.5 is neutral) and the heights across it miss the
  // mean of its two pixels' gradients by at least breakJump pixels. A larger
  // jump marks fewer steps in noisy shadowed patches, but also leaves much
  // of a real occluding edge unmarked, where the solve spreads the jump.
  double breakWeight = 0.5;
  double breakJump = 1.0;
  // Maps of more pixels than this start from the fit at half their size,
  // recursively, and take fewer rounds of their own.
  size_t coarseStart = 256 * 256;
};

cv::Mat bilateralHeights(
    const cv::Mat& p,
    const cv::Mat& q,
    const cv::Mat& mask = cv::Mat(),
    cv::Mat* breaks = nullptr,
    const BilateralSettings& settings = BilateralSettings(),
    Reporter& reporter = consoleReporter());

// The stage's 3 x 3 Gaussian smoothing of the heights inside `mask` (empty =
// the whole frame) that never averages across a break: a neighbour counts
// only when a path of one or two unbroken steps inside the mask reaches it.
// Pixels outside the mask are set to 0.
void smoothWithinBreaks(cv::Mat& heights,
                        const cv::Mat& mask,
                        const cv::Mat& breaks);
