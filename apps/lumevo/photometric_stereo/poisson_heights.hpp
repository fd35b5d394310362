#pragma once

#include <opencv2/core.hpp>

#include "reporter.hpp"

// Heights at their true scale: the least-squares integration of the gradient
// maps with natural (Neumann) boundaries, no periodic wrap and no damping.
//
// p and q are the gradients of the normal-map frame (p = n[0]/n[2] =
// -dh/drow, q = n[1]/n[2] = -dh/dcol), CV_32F of one size. Between two
// 4-neighbouring pixels the height difference is fitted to the mean of their
// two gradients along that step, over every pair of neighbours that both lie
// in `mask` (CV_8U, non-zero = inside; empty = the whole frame).
//
// Without a mask the frame is solved exactly through the cosine transform and
// the result has zero mean. With a mask, the masked pixels are solved by
// conjugate gradients with a multigrid preconditioner; each connected part
// of the mask is then offset so that its border pixels (those with a
// neighbour outside the mask or on the frame's edge) have zero mean height,
// the object rising from a zero ground, and every pixel outside is 0.
//
// Returns CV_32F of p's size, in pixel units towards the camera; empty, with
// one error line on `reporter`, when the inputs do not fit.
cv::Mat poissonHeights(const cv::Mat& p,
                       const cv::Mat& q,
                       const cv::Mat& mask = cv::Mat(),
                       Reporter& reporter = consoleReporter());

// As above, taking over the caller's hold on p and q: with a mask they are
// let go once the right-hand side is built, before the solve, instead of
// being held through it (96 MB at 12 megapixels). A caller that keeps
// other references to them keeps the maps.
cv::Mat poissonHeights(cv::Mat&& p,
                       cv::Mat&& q,
                       const cv::Mat& mask,
                       Reporter& reporter);

namespace poisson_detail {
// The whole-frame solve through the transform route chosen for the size
// (`mirrored` forces the route for any size, so that a test can hold the two
// against each other).
cv::Mat frameHeights(const cv::Mat& p, const cv::Mat& q, bool mirrored);
// The masked solver on any mask, the full frame included; `iterations`
// receives the conjugate-gradient steps taken.
cv::Mat maskedHeights(const cv::Mat& p,
                      const cv::Mat& q,
                      const cv::Mat& mask,
                      int* iterations = nullptr);
}  // namespace poisson_detail
