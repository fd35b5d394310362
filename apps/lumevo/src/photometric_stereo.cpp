/*
 * Both functions have empty bodies: they return at once and leave every matrix, vector and integer
 * passed by reference unchanged.
 */
#include "photometric_stereo.hpp"

void photometricStereo(const std::string&, int, cv::Mat&, cv::Mat&, cv::Mat&, cv::Mat&,
                       std::vector<cv::Mat>&, std::vector<cv::Mat>&, std::vector<cv::Mat>,
                       cv::Rect, int&, int&) {}

void loadSurfaceNormals(cv::Mat, int, int, int, const std::string&, cv::Mat&, cv::Mat&,
                        std::vector<cv::Mat>) {}
