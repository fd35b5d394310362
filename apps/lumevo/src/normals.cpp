#include "normals.hpp"

void getSurfaceNormals(cv::Mat&, cv::Mat&, cv::Mat&, cv::Mat, std::vector<cv::Mat>) {}
