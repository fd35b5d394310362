#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "pending_writes.hpp"

// Light directions, texture, normal map (cached beside the model images as
// prefix + "normalMap" + s + ".yml") and the smoothed height map. An output
// that cannot be computed is left empty; the caller tests it.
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
                       int& height);

// Reads the normal map from its cache or solves and caches it, then
// integrates the height map.
void loadSurfaceNormals(cv::Mat lightDirections,
                        int width,
                        int height,
                        int s,
                        const std::string& modelPrefix,
                        cv::Mat& normalMap,
                        cv::Mat& heightMap,
                        std::vector<cv::Mat> greyModelImages);

// The same, with a new cache written through `writes` (atomically, on a
// background thread) while the heights are integrated.
void loadSurfaceNormals(cv::Mat lightDirections,
                        int width,
                        int height,
                        int s,
                        const std::string& modelPrefix,
                        cv::Mat& normalMap,
                        cv::Mat& heightMap,
                        std::vector<cv::Mat> greyModelImages,
                        PendingWrites& writes);
