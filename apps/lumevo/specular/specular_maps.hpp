#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "thread_pool.hpp"

class ColourBands;

// A specular intensity and power per pixel, each pixel's own photographs
// weighed against the global fit.
//
// Per pixel, for a ladder of powers around the global one (a factor sqrt 2
// apart, four steps up and down), the albedo of each channel and the
// intensity are solved in closed form from the pixel's lit, unsaturated
// observations under the shading model, with the intensity drawn towards
// the global value; the power whose cost (the residuals in units of the
// noise, plus the two pulls towards the global values) is least wins, refined
// between its neighbours by a parabola in log power. A pixel whose lights
// all fall outside its lobe has residuals that do not change with the lobe,
// so the pulls win and it keeps the global values; so do pixels outside the
// mask, without a normal or with fewer than three usable lights.
struct SpecularMapSettings {
  double globalIntensity = 0.5;
  double globalPower = 2.0;
  // Noise of one observation, 0..1 units (the global fit's RMS residual).
  double noise = 2.0 / 255;
  // Spread of the pulls: the intensity in 0..1 units (at least this
  // fraction of the global value), the power as a factor.
  double intensitySpread = 0.5;
  double powerFactor = 2.0;
  double shadowThreshold = 0.03;
};

// normalMap CV_32FC3 (light-matrix frame), lightDirections N x 3 CV_32F,
// colourImages N CV_8UC3 or N CV_16UC3 of the map's size, mask empty or CV_8UC1. Returns
// CV_32FC2 (intensity, power) of the map's size; empty when the inputs do
// not fit.
cv::Mat estimateSpecularMaps(const cv::Mat& normalMap,
                             const cv::Mat& lightDirections,
                             const std::vector<cv::Mat>& colourImages,
                             const cv::Mat& mask,
                             const SpecularMapSettings& settings,
                             ThreadPool& pool);
// The same with the photographs read band by band (colour_bands.hpp): the
// same map. Empty also when a photograph cannot be read again, which
// `failure` then names.
cv::Mat estimateSpecularMaps(const cv::Mat& normalMap,
                             const cv::Mat& lightDirections,
                             const ColourBands& colourImages,
                             const cv::Mat& mask,
                             const SpecularMapSettings& settings,
                             ThreadPool& pool,
                             std::string* failure = nullptr);
