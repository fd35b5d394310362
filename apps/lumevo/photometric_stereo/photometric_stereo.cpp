#include "photometric_stereo.hpp"

#include <iostream>
#include <opencv2/imgproc.hpp>

#include "heights.hpp"
#include "light_directions.hpp"
#include "normal_cache.hpp"
#include "normals.hpp"
#include "photometric_stage.hpp"
#include "texture.hpp"

namespace {

// The gradients of a normal map as the per-pixel solve derives them, so that
// a map read from the cache gives the very height map of a fresh solve.
void gradientsOf(const cv::Mat& normalMap, cv::Mat& p, cv::Mat& q) {
  for (int y = 0; y < normalMap.rows; ++y) {
    const cv::Vec3f* normal = normalMap.ptr<cv::Vec3f>(y);
    float* pRow = p.ptr<float>(y);
    float* qRow = q.ptr<float>(y);
    for (int x = 0; x < normalMap.cols; ++x) {
      const float n2 = normal[x][2] == 0.0f ? 1.0f : normal[x][2];
      pRow[x] = normal[x][0] / n2;
      qRow[x] = normal[x][1] / n2;
    }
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
                       int& height) {
  PhotometricResults results;
  photometricStereo(modelPrefix,
                    s,
                    heightMap,
                    normalMap,
                    texture,
                    lightDirections,
                    colourModelImages,
                    greyModelImages,
                    calibrationImages,
                    sphereBoundingBox,
                    width,
                    height,
                    PhotometricSettings(),
                    results);
}

void loadSurfaceNormals(cv::Mat lightDirections,
                        int width,
                        int height,
                        int s,
                        const std::string& modelPrefix,
                        cv::Mat& normalMap,
                        cv::Mat& heightMap,
                        std::vector<cv::Mat> greyModelImages) {
  if (lightDirections.empty() || lightDirections.cols != 3 ||
      lightDirections.type() != CV_32F || width <= 0 || height <= 0) {
    std::cerr << "Error: Surface normals need an N x 3 matrix of light "
                 "directions and "
                 "model images of a known size."
              << std::endl;
    return;
  }
  cv::Mat pseudoInverse;
  cv::invert(lightDirections, pseudoInverse, cv::DECOMP_SVD);
  cv::Mat p = cv::Mat::zeros(height, width, CV_32F);
  cv::Mat q = cv::Mat::zeros(height, width, CV_32F);

  const std::string cachePath =
      modelPrefix + "normalMap" + std::to_string(s) + ".yml";
  std::string why;
  const CacheStatus status =
      readNormalCache(cachePath, height, width, normalMap, why);
  if (status == CacheStatus::kStale) {
    std::cerr << "Warning: The normal-map cache " << cachePath << " " << why
              << "; it is ignored and will be replaced." << std::endl;
  }
  if (status == CacheStatus::kRead) {
    gradientsOf(normalMap, p, q);
  } else {
    normalMap = cv::Mat::zeros(height, width, CV_32FC3);
    if (!surfaceNormalInputsFit(
            normalMap, p, q, pseudoInverse, greyModelImages)) {
      normalMap.release();
      return;
    }
    getSurfaceNormals(normalMap, p, q, pseudoInverse, greyModelImages);
    std::cout << "Surface normals have been estimated.\n\n";
    writeNormalCache(cachePath, normalMap);
  }
  heightMap = globalHeights(p, q);
  if (!heightMap.empty()) std::cout << "Height map has been created.\n\n";
}
