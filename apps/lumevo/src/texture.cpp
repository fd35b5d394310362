/*
 * The three image builders return an empty cv::Mat for every input, and the three display
 * functions return without drawing anything.
 */
#include "texture.hpp"

cv::Mat createTexture(const std::string&, int, std::vector<cv::Mat>, int, int) { return cv::Mat(); }
cv::Mat getMedianImage(const std::vector<cv::Mat>&, int, int) { return cv::Mat(); }
cv::Mat scaleImageIntensity(const cv::Mat&) { return cv::Mat(); }
void displayTexture(const cv::Mat&, const std::string&, bool) {}
void displayNormalMap(const cv::Mat&, const std::string&, bool) {}
void displayHeightMap(const cv::Mat&, const std::string&, bool) {}
