#pragma once

#include <opencv2/core.hpp>
#include <vector>

// Direction of the light that lit one chrome-sphere image, from the centroid
// of its saturated pixels inside the sphere bounding box. Frame: component 0
// along the image rows (down), 1 along the columns (right), 2 towards the
// camera.
cv::Vec3f getLightDirectionFromSphere(const cv::Mat& calibrationImage,
                                      cv::Rect sphereBoundingBox);

// N x 3 CV_32F matrix, row i the unit direction of light i, printed one line
// per light. Empty when a light cannot be found (reported on standard error).
cv::Mat getLightDirections(std::vector<cv::Mat> calibrationImages,
                           cv::Rect sphereBoundingBox);
