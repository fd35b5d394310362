#pragma once

#include <opencv2/core.hpp>

// Discrete Fourier transforms at exactly the size of their input, in
// O(n log n) on every side length.
//
// cv::dft is fast only on lengths whose prime factors are 2, 3 and 5 and
// becomes quadratic on a prime side (an image cropped or scaled to such a
// side would take minutes). Padding to a fast size would change the result
// of a periodic integration, so other lengths go through Bluestein's chirp-z
// transform: the length-n DFT written as a convolution, evaluated with
// cv::dft at a fast length m >= 2n - 1.

// True when cv::dft handles a length of n fast (its optimal size is n).
bool isFastDftLength(int n);

// In-place 1-D DFTs of a CV_32FC2 matrix along one axis: axis 1 transforms
// every row (signals of length cols), axis 0 every column. Unscaled, with the
// sign convention of cv::dft (forward e^{-2 pi i jk/n}); equal to cv::dft with
// DFT_ROWS (on the matrix or its transpose) up to rounding. Runs on several
// threads; the result does not depend on their number.
void exactDftAxis(cv::Mat& data, int axis, bool inverse);

// Unscaled forward or inverse 2-D DFT of a CV_32FC2 matrix, in place; equal
// to cv::dft(data, data, inverse ? DFT_INVERSE : 0) up to rounding.
void exactDft2D(cv::Mat& data, bool inverse);
