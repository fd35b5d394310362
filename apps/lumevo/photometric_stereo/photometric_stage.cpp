#include "photometric_stage.hpp"

#include <cmath>
#include <functional>
#include <future>
#include <iostream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "albedo.hpp"
#include "heights.hpp"
#include "image_sets.hpp"
#include "light_checks.hpp"
#include "light_directions.hpp"
#include "normal_cache.hpp"
#include "normals.hpp"
#include "object_mask.hpp"
#include "pending_writes.hpp"
#include "poisson_heights.hpp"
#include "robust_normals.hpp"
#include "stage_prefetch.hpp"
#include "texture.hpp"

namespace {

// Outside the mask a pixel is background: facing the camera, flat.
void clearOutside(const cv::Mat& mask,
                  cv::Mat& normalMap,
                  cv::Mat& p,
                  cv::Mat& q) {
  if (mask.empty()) return;
  normalMap.setTo(cv::Scalar(0, 0, 1), mask == 0);
  p.setTo(0, mask == 0);
  q.setTo(0, mask == 0);
}

// Observation weights for the albedo of a robust normal map read from the
// cache, where the solve's own weights are not at hand: its first round,
// shadows and highlights out.
std::vector<cv::Mat> thresholdWeights(const std::vector<cv::Mat>& grey) {
  using namespace robust_normals;
  cv::Mat brightest = grey.front().clone();
  for (const cv::Mat& image : grey) cv::max(brightest, image, brightest);
  cv::Mat shadow;
  brightest.convertTo(shadow, CV_32F, kShadowFraction);
  cv::max(shadow, kShadowFloor, shadow);
  std::vector<cv::Mat> weights;
  for (const cv::Mat& image : grey) {
    cv::Mat value, above;
    image.convertTo(value, CV_32F);
    cv::compare(value, shadow, above, cv::CMP_GT);
    weights.push_back(above & (image < kHighlight));
  }
  return weights;
}

// The cache-or-solve step with the settings; fills normalMap, p, q and, for
// a robust solve, the observation weights. False when nothing could be
// solved.
bool obtainNormals(const cv::Mat& lightDirections,
                   int width,
                   int height,
                   int s,
                   const std::string& modelPrefix,
                   const PhotometricSettings& settings,
                   const cv::Mat& mask,
                   const std::vector<cv::Mat>& greyModelImages,
                   const std::vector<cv::Mat>& colourModelImages,
                   cv::Mat& normalMap,
                   cv::Mat& p,
                   cv::Mat& q,
                   std::vector<cv::Mat>& weights,
                   PendingWrites& writes) {
  if (lightDirections.empty() || lightDirections.cols != 3 ||
      lightDirections.type() != CV_32F || width <= 0 || height <= 0) {
    std::cerr << "Error: Surface normals need an N x 3 matrix of light "
                 "directions and "
                 "model images of a known size."
              << std::endl;
    return false;
  }
  cv::Mat pseudoInverse;
  cv::invert(lightDirections, pseudoInverse, cv::DECOMP_SVD);
  // The least-squares solve and gradientsFromNormals write every pixel of p and q (and
  // of a new normal map) before anything reads them, so only the robust
  // solve, which may leave pixels alone, gets zeros first.
  const bool robust = settings.normals == NormalEstimator::kRobust;
  p = robust ? cv::Mat::zeros(height, width, CV_32F)
             : cv::Mat(height, width, CV_32F);
  q = robust ? cv::Mat::zeros(height, width, CV_32F)
             : cv::Mat(height, width, CV_32F);

  NormalCacheRecord expected;
  expected.lightDirections = lightDirections;
  expected.estimator = estimatorName(settings.normals);
  expected.mask = !mask.empty();
  const std::string cachePath =
      modelPrefix + "normalMap" + std::to_string(s) + ".yml";
  std::string why;
  NormalCacheRecord found;
  bool hasRecord = false;
  CacheStatus status = CacheStatus::kMissing;
  if (!takePrefetchedNormalCache(
          cachePath, height, width, status, normalMap, why, found, hasRecord)) {
    status = readNormalCache(
        cachePath, height, width, normalMap, why, found, hasRecord);
  }
  if (status == CacheStatus::kRead) {
    // A cache from before records is trusted as it always was, but only by
    // a run that would have computed the same thing.
    if (hasRecord ? !sameRecord(expected, found, why) : !settings.isDefault()) {
      if (!hasRecord) why = "does not record what it was computed from";
      status = CacheStatus::kStale;
      normalMap.release();
    }
  }
  if (status == CacheStatus::kStale) {
    std::cerr << "Warning: The normal-map cache " << cachePath << " " << why
              << "; it is ignored and will be replaced." << std::endl;
  }
  if (status == CacheStatus::kRead) {
    gradientsFromNormals(normalMap, p, q);
    return true;
  }
  normalMap = robust ? cv::Mat::zeros(height, width, CV_32FC3)
                     : cv::Mat(height, width, CV_32FC3);
  if (!surfaceNormalInputsFit(
          normalMap, p, q, pseudoInverse, greyModelImages, colourModelImages)) {
    normalMap.release();
    return false;
  }
  if (settings.normals == NormalEstimator::kRobust) {
    if (!getRobustSurfaceNormals(normalMap,
                                 p,
                                 q,
                                 lightDirections,
                                 greyModelImages,
                                 mask,
                                 &weights)) {
      normalMap.release();
      return false;
    }
  } else {
    getSurfaceNormals(
        normalMap, p, q, pseudoInverse, greyModelImages, colourModelImages);
  }
  std::cout << "Surface normals have been estimated.\n\n";
  // Written while the stage goes on; the map's pixels are shared with the
  // write and nothing before the join changes them (the clean-up of
  // non-finite pixels and the mask work on the map afterwards, so the write
  // takes a copy when either can change it).
  const cv::Mat written =
      mask.empty() && cv::checkRange(normalMap) ? normalMap : normalMap.clone();
  writes.add([cachePath, written, expected] {
    if (!writeNormalCache(cachePath, written, expected)) {
      // One piece, so that it cannot interleave with another thread's line.
      std::cerr << ("Warning: The normal-map cache " + cachePath +
                    " could not be written; the next run solves again.\n")
                << std::flush;
    }
  });
  return true;
}

// The 3 x 3 smoothing of the stage, over the mask only: each pixel inside
// averages its neighbours inside with the same weights, so that the ground
// does not pull the object's rim down.
void smoothHeights(cv::Mat& heightMap, const cv::Mat& mask) {
  if (mask.empty()) {
    cv::GaussianBlur(
        heightMap, heightMap, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
    return;
  }
  cv::Mat inside;
  mask.convertTo(inside, CV_32F, 1.0 / 255.0);
  cv::Mat weighted = heightMap.mul(inside), weight;
  cv::GaussianBlur(
      weighted, weighted, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
  cv::GaussianBlur(inside, weight, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
  for (int y = 0; y < heightMap.rows; ++y) {
    float* h = heightMap.ptr<float>(y);
    const float* sum = weighted.ptr<float>(y);
    const float* w = weight.ptr<float>(y);
    const uchar* m = mask.ptr<uchar>(y);
    for (int x = 0; x < heightMap.cols; ++x)
      h[x] = m[x] != 0 && w[x] > 0 ? sum[x] / w[x] : 0.0f;
  }
}

}  // namespace

const char* estimatorName(NormalEstimator estimator) {
  return estimator == NormalEstimator::kRobust ? "robust" : "least-squares";
}

int clearNonFinite(cv::Mat& normalMap, cv::Mat& p, cv::Mat& q, cv::Mat& mask) {
  int count = 0;
  for (int y = 0; y < normalMap.rows; ++y) {
    cv::Vec3f* n = normalMap.ptr<cv::Vec3f>(y);
    float* pRow = p.ptr<float>(y);
    float* qRow = q.ptr<float>(y);
    for (int x = 0; x < normalMap.cols; ++x) {
      if (std::isfinite(n[x][0]) && std::isfinite(n[x][1]) &&
          std::isfinite(n[x][2]) && std::isfinite(pRow[x]) &&
          std::isfinite(qRow[x])) {
        continue;
      }
      ++count;
      n[x] = cv::Vec3f(0, 0, 1);
      pRow[x] = qRow[x] = 0.0f;
      if (!mask.empty()) mask.at<uchar>(y, x) = 0;
    }
  }
  return count;
}

namespace {

// The stage, whichever form the chrome photographs come in: findLights
// gives (and prints) the light directions.
void runStage(const std::string& modelPrefix,
              int s,
              cv::Mat& heightMap,
              cv::Mat& normalMap,
              cv::Mat& texture,
              cv::Mat& lightDirections,
              std::vector<cv::Mat>& colourModelImages,
              std::vector<cv::Mat>& greyModelImages,
              const std::function<cv::Mat()>& findLights,
              int& width,
              int& height,
              const PhotometricSettings& settings,
              PhotometricResults& results) {
  results = PhotometricResults();
  const bool albedoTexture = settings.texture == TextureSource::kAlbedo;
  // The texture's files decode while the light directions are found.
  std::shared_future<TextureFiles> textureFiles;
  if (!albedoTexture &&
      !takePrefetchedTextureFiles(modelPrefix, s, textureFiles)) {
    try {
      textureFiles =
          std::async(std::launch::async, readTextureFiles, modelPrefix, s)
              .share();
    } catch (const std::system_error&) {
      textureFiles =
          std::async(std::launch::deferred, readTextureFiles, modelPrefix, s)
              .share();
    }
  }
  lightDirections = findLights();
  // Without every light the solve would pair images with the wrong
  // directions; nothing after this point is worth computing.
  if (lightDirections.empty()) return;
  // Checked before anything is cached: a texture written from a set with a
  // missing image would be read again after the set is repaired.
  if (!lightsDetermineNormals(lightDirections) ||
      !modelImagesMatchLights(greyModelImages, lightDirections)) {
    lightDirections.release();
    return;
  }
  // The texture file and the normal-map cache are written while the stage
  // goes on, and are complete when it returns.
  PendingWrites writes;
  if (!albedoTexture) {
    texture = createTexture(modelPrefix,
                            s,
                            colourModelImages,
                            width,
                            height,
                            textureFiles.get(),
                            writes);
  }
  // Only the least-squares solve derives the grey of a held-once set row by
  // row; the mask, the robust solve and its weights take the whole set.
  if ((settings.useMask || settings.normals == NormalEstimator::kRobust) &&
      greyLeftToDerive(greyModelImages)) {
    deriveLeftGrey(greyModelImages, colourModelImages);
  }
  if (settings.useMask) {
    results.mask = objectMask(modelPrefix, s, greyModelImages, width, height);
    if (results.mask.empty()) {
      std::cerr << "Warning: No object mask could be read or built; the "
                   "whole frame is solved."
                << std::endl;
    }
  }

  cv::Mat p, q;
  std::vector<cv::Mat> weights;
  if (!obtainNormals(lightDirections,
                     width,
                     height,
                     s,
                     modelPrefix,
                     settings,
                     results.mask,
                     greyModelImages,
                     colourModelImages,
                     normalMap,
                     p,
                     q,
                     weights,
                     writes)) {
    return;
  }
  results.nonFinitePixels = clearNonFinite(normalMap, p, q, results.mask);
  if (results.nonFinitePixels > 0) {
    std::cerr << "Warning: " << results.nonFinitePixels
              << " pixels of the normal map are not finite; they are taken "
                 "as background."
              << std::endl;
  }
  clearOutside(results.mask, normalMap, p, q);

  if (settings.integrator == HeightIntegrator::kPoisson) {
    heightMap = poissonHeights(p, q, results.mask);
  } else {
    heightMap = globalHeights(p, q);
    // The periodic solve spreads the object's heights over the frame; the
    // ground is brought back to zero around it.
    if (!heightMap.empty() && !results.mask.empty()) {
      cv::Mat border;
      cv::erode(results.mask,
                border,
                cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3)),
                cv::Point(-1, -1),
                1,
                cv::BORDER_CONSTANT,
                cv::Scalar(0));
      border = results.mask & ~border;
      if (cv::countNonZero(border) > 0)
        heightMap -= cv::mean(heightMap, border)[0];
      heightMap.setTo(0, results.mask == 0);
    }
  }
  if (heightMap.empty()) return;
  std::cout << "Height map has been created.\n\n";
  smoothHeights(heightMap, results.mask);

  if (settings.albedo || albedoTexture) {
    if (settings.normals == NormalEstimator::kRobust && weights.empty())
      weights = thresholdWeights(greyModelImages);
    results.albedo = computeAlbedo(
        normalMap, lightDirections, colourModelImages, weights, results.mask);
    if (albedoTexture && !results.albedo.empty())
      results.albedo.convertTo(texture, CV_8UC3, 255.0);
  }
}

}  // namespace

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
                       PhotometricResults& results) {
  runStage(
      modelPrefix,
      s,
      heightMap,
      normalMap,
      texture,
      lightDirections,
      colourModelImages,
      greyModelImages,
      [&] { return getLightDirections(calibrationImages, sphereBoundingBox); },
      width,
      height,
      settings,
      results);
}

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
                       PhotometricResults& results) {
  runStage(
      modelPrefix,
      s,
      heightMap,
      normalMap,
      texture,
      lightDirections,
      colourModelImages,
      greyModelImages,
      [&] {
        return getLightDirectionsFromHighlights(sphereHighlights,
                                                sphereBoundingBox);
      },
      width,
      height,
      settings,
      results);
}
