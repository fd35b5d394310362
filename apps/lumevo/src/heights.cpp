/*
 * Returns a zero-filled CV_32F map the size of p.
 */
#include "heights.hpp"

cv::Mat globalHeights(cv::Mat p, cv::Mat) { return cv::Mat::zeros(p.size(), CV_32F); }
