/*
 * Returns the fixed direction (0, 0, 1) and an empty matrix.
 */
#include "light_directions.hpp"

cv::Vec3f getLightDirectionFromSphere(const cv::Mat&, cv::Rect) {
  return cv::Vec3f(0, 0, 1);
}

cv::Mat getLightDirections(std::vector<cv::Mat>, cv::Rect) { return cv::Mat(); }
