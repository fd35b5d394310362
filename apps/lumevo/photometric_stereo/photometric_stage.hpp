#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "light_directions.hpp"

// What the command line can change in the photometric-stereo stage; the
// defaults are the stage as it has always run, output for output.
enum class NormalEstimator { kLeastSquares, kRobust };
enum class HeightIntegrator { kFft, kPoisson };
enum class TextureSource { kMedian, kAlbedo };

struct PhotometricSettings {
  // Solve and integrate only inside the object's mask (objectMask).
  bool useMask = false;
  NormalEstimator normals = NormalEstimator::kLeastSquares;
  HeightIntegrator integrator = HeightIntegrator::kFft;
  TextureSource texture = TextureSource::kMedian;
  // Compute the albedo even when the texture is the median.
  bool albedo = false;

  bool isDefault() const {
    return !useMask && normals == NormalEstimator::kLeastSquares &&
           integrator == HeightIntegrator::kFft;
  }
};

// The stage's outputs beyond the four maps of the driver.
struct PhotometricResults {
  // CV_8U, 255 on the object and 0 elsewhere, of the model images' size;
  // empty without useMask. Pixels whose normal was not finite are outside.
  cv::Mat mask;
  // CV_32FC3 (blue, green, red) surface colour without shading, 0..1 of
  // full white, 0 outside the mask; empty unless asked for (albedo or the
  // albedo texture).
  cv::Mat albedo;
  // Pixels whose normal was not finite and were taken as background.
  int nonFinitePixels = 0;
};

// The stage of photometric_stereo.hpp with settings: lights, texture, the
// normal map (from its cache when the cache records this run's lights,
// estimator and mask use, otherwise solved and cached with that record),
// the height map (FFT or Poisson integration, smoothed) and the extra
// results. Outside the mask the normal is (0, 0, 1), the gradients and the
// heights 0. With the default settings it gives exactly what the
// settings-free stage gives.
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
                       const PhotometricSettings& settings,
                       PhotometricResults& results);

// The same for a set loaded by loadImagesHeldOnce: the lights from the
// highlights measured in the chrome photographs.
void photometricStereo(const std::string& modelPrefix,
                       int s,
                       cv::Mat& heightMap,
                       cv::Mat& normalMap,
                       cv::Mat& texture,
                       cv::Mat& lightDirections,
                       std::vector<cv::Mat>& colourModelImages,
                       std::vector<cv::Mat>& greyModelImages,
                       const std::vector<SphereHighlight>& sphereHighlights,
                       cv::Rect sphereBoundingBox,
                       int& width,
                       int& height,
                       const PhotometricSettings& settings,
                       PhotometricResults& results);

// Name of an estimator as the cache records it and the command line spells
// it: "least-squares" or "robust".
const char* estimatorName(NormalEstimator estimator);

// Replaces every pixel whose normal or gradients are not finite by the
// background: normal (0, 0, 1), p = q = 0, and 0 in `mask` when it is not
// empty. Returns how many there were.
int clearNonFinite(cv::Mat& normalMap, cv::Mat& p, cv::Mat& q, cv::Mat& mask);
