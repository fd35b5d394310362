#pragma once

#include <opencv2/core.hpp>
#include <vector>

// Per-pixel photometric-stereo solve. Writes every pixel of normalMap
// (CV_32FC3) and of the gradients p = n[0]/n[2] and q = n[1]/n[2] (CV_32F),
// all allocated by the caller at the size of the first grey image.
// pseudoInverse is 3 x N CV_32F, one column per grey image.
void getSurfaceNormals(cv::Mat& normalMap,
                       cv::Mat& p,
                       cv::Mat& q,
                       cv::Mat pseudoInverse,
                       std::vector<cv::Mat> greyModelImages);
