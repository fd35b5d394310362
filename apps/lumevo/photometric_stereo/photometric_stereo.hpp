#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "reporter.hpp"

// The photometric stage (runPhotometricStage of photometric_stage.hpp) with
// the default settings, for callers that hold the whole sets: light
// directions, texture, normal map (cached beside the model images as
// prefix + "normalMap" + s + ".yml") and the smoothed height map, on a pool
// of its own. An output that cannot be computed is left empty; the caller
// tests it. The images are not changed.
void photometricStereo(const std::string& modelPrefix,
                       int s,
                       cv::Mat& heightMap,
                       cv::Mat& normalMap,
                       cv::Mat& texture,
                       cv::Mat& lightDirections,
                       std::vector<cv::Mat>& colourModelImages,
                       std::vector<cv::Mat>& greyModelImages,
                       std::vector<cv::Mat> calibrationImages,
                       cv::Rect sphereBoundingBox,
                       int& width,
                       int& height,
                       Reporter& reporter = consoleReporter());

// The stage's normals-and-heights step (solveSurface) with the default
// settings: reads the normal map from its cache or solves and caches it,
// then integrates the (unsmoothed) height map.
void loadSurfaceNormals(cv::Mat lightDirections,
                        int width,
                        int height,
                        int s,
                        const std::string& modelPrefix,
                        cv::Mat& normalMap,
                        cv::Mat& heightMap,
                        std::vector<cv::Mat> greyModelImages,
                        Reporter& reporter = consoleReporter());
