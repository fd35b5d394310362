#include "photometric_stereo.hpp"

#include <future>
#include <iostream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <utility>

#include "heights.hpp"
#include "light_checks.hpp"
#include "light_directions.hpp"
#include "normal_cache.hpp"
#include "normals.hpp"
#include "photometric_stage.hpp"
#include "texture.hpp"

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
  PendingWrites writes;
  loadSurfaceNormals(lightDirections,
                     width,
                     height,
                     s,
                     modelPrefix,
                     normalMap,
                     heightMap,
                     std::move(greyModelImages),
                     writes);
}

void loadSurfaceNormals(cv::Mat lightDirections,
                        int width,
                        int height,
                        int s,
                        const std::string& modelPrefix,
                        cv::Mat& normalMap,
                        cv::Mat& heightMap,
                        std::vector<cv::Mat> greyModelImages,
                        PendingWrites& writes) {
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
  // Not zero-filled: the solve and gradientsFromNormals write every pixel of p and q
  // (and of a new normal map) before anything reads them.
  cv::Mat p(height, width, CV_32F);
  cv::Mat q(height, width, CV_32F);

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
    gradientsFromNormals(normalMap, p, q);
  } else {
    normalMap = cv::Mat(height, width, CV_32FC3);
    if (!surfaceNormalInputsFit(
            normalMap, p, q, pseudoInverse, greyModelImages)) {
      normalMap.release();
      return;
    }
    getSurfaceNormals(normalMap, p, q, pseudoInverse, greyModelImages);
    std::cout << "Surface normals have been estimated.\n\n";
    // The map's pixels are shared with the write, and nothing in the stage
    // changes them.
    const cv::Mat written = normalMap;
    writes.add([cachePath, written] {
      if (!writeNormalCache(cachePath, written)) {
        // One piece, so that it cannot interleave with another thread's line.
        std::cerr << ("Warning: The normal-map cache " + cachePath +
                      " could not be written; the next run solves again.\n")
                  << std::flush;
      }
    });
  }
  heightMap = globalHeights(p, q);
  if (!heightMap.empty()) std::cout << "Height map has been created.\n\n";
}
