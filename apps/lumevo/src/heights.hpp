#pragma once

#include <opencv2/core.hpp>

// Integrates the gradient maps into a zero-mean height map (CV_32F, pixel
// units) in the Fourier domain, treating the image as periodic.
cv::Mat globalHeights(cv::Mat p, cv::Mat q);
