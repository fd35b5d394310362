#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// The JSON documents of a run: its lights and its material.
namespace exports {

// lights.json: light i's direction in the light-matrix frame and in world
// axes, with the absolute paths of the calibration photograph it came from
// (lightImages[i]) and of the model photograph it lit (modelImages[i]),
// where those lists reach i. `lights` is N x 3 CV_32F. With `intensities`
// (N x 3 CV_32F, r g b), each light also gets the brightness its photograph
// was divided by, as "intensity".
std::string lightsJson(const cv::Mat& lights,
                       const std::vector<std::string>& lightImages,
                       const std::vector<std::string>& modelImages,
                       const cv::Mat& intensities = cv::Mat());

// material.json: the two parameters of the renderer's shading.
std::string materialJson(double specularIntensity, double specularPower);

}  // namespace exports
