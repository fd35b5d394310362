#pragma once

#include <opencv2/core.hpp>

#include "reporter.hpp"

// Integrates the gradient maps into a zero-mean height map (CV_32F, pixel
// units, raised towards the camera) in the Fourier domain, treating the image
// as periodic. p is the slope along the rows and q along the columns, both
// as the normal-map frame defines them (p = n[0]/n[2] = -dh/drow), CV_32F of
// one size. The transform is always of exactly that size; sides that cv::dft
// handles slowly go through the exact fast transform instead. Empty, with one
// error line on `reporter`, when p and q do not fit.
cv::Mat globalHeights(cv::Mat p,
                      cv::Mat q,
                      Reporter& reporter = consoleReporter());
