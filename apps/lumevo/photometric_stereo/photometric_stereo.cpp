/*
 * Adapts callers that pass separate images and output references to the stage's records. Both
 * functions use default settings and a thread pool that lives only for the call, then assign
 * matrices out of a local result; these share its pixels by reference count, so the maps outlive
 * it. One runs the whole stage from chrome photographs, the other only the solve from given
 * lights.
 */
#include "photometric_stereo.hpp"

#include "light_directions.hpp"
#include "pending_writes.hpp"
#include "photometric_stage.hpp"
#include "thread_pool.hpp"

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
                       Reporter& reporter) {
  LoadedSets sets;
  sets.modelPrefix = modelPrefix;
  sets.s = s;
  sets.sphereBoundingBox = sphereBoundingBox;
  // The lights are found from what getLightDirections reads of each
  // photograph, with the same lines.
  for (const cv::Mat& image : calibrationImages)
    sets.highlights.push_back(measureSphereHighlight(image, sphereBoundingBox));
  // Copying these vectors copies matrix headers, not pixels, so the photographs are not
  // duplicated.
  sets.colourModelImages = colourModelImages;
  sets.greyModelImages = greyModelImages;
  // Twelve grey images give twelve kHeld entries: each grey is taken as supplied, none derived
  // from colour.
  sets.greySources.assign(greyModelImages.size(), GreySource::kHeld);
  sets.width = width;
  sets.height = height;
  ThreadPool pool;
  StageResult result;
  // The returned flag is dropped and no reason is requested; callers recognise a failure by an
  // empty output.
  runPhotometricStage(sets,
                      StageSettings(PhotometricSettings(), reporter, pool),
                      result,
                      nullptr);
  heightMap = result.heightMap;
  normalMap = result.normalMap;
  texture = result.texture;
  lightDirections = result.lightDirections;
}

void loadSurfaceNormals(cv::Mat lightDirections,
                        int width,
                        int height,
                        int s,
                        const std::string& modelPrefix,
                        cv::Mat& normalMap,
                        cv::Mat& heightMap,
                        std::vector<cv::Mat> greyModelImages,
                        Reporter& reporter) {
  ThreadPool pool;
  const StageSettings settings(PhotometricSettings(), reporter, pool);
  StageResult result;
  std::vector<cv::Mat> weights;
  {
    // Declared after the pool and scoped to this block, so it is destroyed before the outputs are
    // assigned and before the pool goes.
    PendingWrites writes(pool);
    // With no colour images passed, every grey image must be present.
    solveSurface(lightDirections,
                 width,
                 height,
                 s,
                 modelPrefix,
                 greyModelImages,
                 {},
                 settings,
                 writes,
                 result,
                 weights);
  }
  normalMap = result.normalMap;
  heightMap = result.heightMap;
}
