#pragma once

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "light_directions.hpp"

class Reporter;
class ThreadPool;
class StageReadAhead;
class BandedModelSet;
struct StageResult;

// The records that pass between the stages of a run: the loader's request
// and what it loaded, the photometric stage's settings and what it gives.
// A stage takes its inputs by const reference and never changes their
// pixels; what it makes is new.

// What to load: the two sets, the scale and where to report and work.
struct LoadRequest {
  LoadRequest(Reporter& reporter, ThreadPool& pool)
      : reporter(reporter), pool(pool) {}

  std::string calibrationPrefix;
  std::string modelPrefix;
  int s = 1;
  // Keep the chrome photographs themselves (as loadImages hands them on);
  // otherwise only each one's highlight is kept, and a model image whose
  // grey is the decoder's grey of its colour image holds no grey, so that
  // every photograph is held once.
  bool keepCalibrationImages = false;
  // Where the photographs come from when not from the numbered layout, and
  // whether the calibration set is wanted at all.
  // The model photographs in light order, read instead of the numbered files
  // of modelPrefix (which then names only the caches); empty: numbered.
  std::vector<std::string> modelPaths;
  // Prefix of the numbered model photographs when the caches lie elsewhere;
  // empty: modelPrefix.
  std::string photographPrefix;
  // The object mask's file; empty: modelPrefix + "mask.png".
  std::string modelMaskPath;
  // False when the lights are known beforehand: the calibration set is then
  // not read at all, and the sets hold no highlight.
  bool readCalibrationSet = true;
  // Open the model photographs to be read a band of rows at a time by the
  // photometric stage instead of decoding them here (scale 1 only); the
  // lines reported are the same.
  bool bandedModelSet = false;
  Reporter& reporter;
  ThreadPool& pool;
};

// How a model image's grey is held.
enum class GreySource {
  // The grey image is held.
  kHeld,
  // None is held: the grey is greyOfColour of the colour image (the
  // decoder's grey of an 8-bit one), to be derived where it is needed.
  kFromColour,
};

// The two sets as loaded, in light order.
struct LoadedSets {
  // Where the model set lies and the scale it was reduced by, which name
  // the files the stage reads and writes beside it.
  std::string modelPrefix;
  int s = 1;
  // Of the calibration set: the sphere's box in full-resolution pixels, and
  // one highlight per chrome photograph (measured in the box).
  cv::Rect sphereBoundingBox;
  std::vector<SphereHighlight> highlights;
  // The sphere's sub-pixel centre and radii in that box, from the mask
  // (invalid without one), for the sub-pixel lights.
  SphereOutline sphereOutline;
  // The chrome photographs, kept only when asked for.
  std::vector<cv::Mat> calibrationImages;
  // Of the model set, reduced by 1/s: colour (blue-green-red) and grey
  // images, all 8-bit or all 16-bit (CV_16UC3 and CV_16UC1), as the files
  // are; greyModelImages[i] is empty exactly when greySources[i] is
  // kFromColour.
  std::vector<cv::Mat> colourModelImages;
  std::vector<cv::Mat> greyModelImages;
  std::vector<GreySource> greySources;
  // The size of the first colour model image, that of every later map.
  int width = 0;
  int height = 0;
  // The files of the model photographs in light order, and the object
  // mask's (empty: modelPrefix + "mask.png").
  std::vector<std::string> modelPaths;
  std::string maskPath;
  // Lights known beforehand, used instead of the highlights: N x 3 CV_32F,
  // rows as the light-direction matrix's; empty: found from the highlights.
  cv::Mat lightDirections;
  // The brightness (r, g, b) of each light that the photographs above have
  // been divided by (see equaliseLightIntensities): N x 3 CV_32F; empty:
  // the photographs as they were read.
  cv::Mat lightIntensities;
  // With LoadRequest::bandedModelSet: the model photographs held open, and
  // the colour and grey lists above empty.
  std::shared_ptr<BandedModelSet> bandedModelSet;
  // The count of model photographs, held or open.
  int modelCount() const;
};

// What the command line can change in the photometric-stereo stage; the
// defaults are the stage as it has always run, output for output.
enum class NormalEstimator { kLeastSquares, kRobust, kDiffuse };
enum class HeightIntegrator { kFft, kPoisson, kBilateral };
enum class TextureSource { kMedian, kAlbedo };

struct PhotometricSettings {
  // Solve and integrate only inside the object's mask (objectMask).
  bool useMask = false;
  NormalEstimator normals = NormalEstimator::kLeastSquares;
  HeightIntegrator integrator = HeightIntegrator::kFft;
  TextureSource texture = TextureSource::kMedian;
  // Compute the albedo even when the texture is the median.
  bool albedo = false;
  // Light directions from the sub-pixel highlight centroid against the
  // sphere's outline, instead of the truncated centroid.
  bool preciseLights = false;
  // Mend the normals near occluding contours before integrating them
  // (occluding_boundary.hpp); the normal map itself stays as estimated.
  bool occludingBoundary = false;

  bool isDefault() const {
    return !useMask && normals == NormalEstimator::kLeastSquares &&
           integrator == HeightIntegrator::kFft && !preciseLights &&
           !occludingBoundary;
  }
};

// The photometric stage's settings and the run's means: where it reports,
// the pool it works and writes on, and the reads ahead it may take its
// files from (none: it reads them itself).
struct StageSettings {
  StageSettings(const PhotometricSettings& photometric,
                Reporter& reporter,
                ThreadPool& pool,
                StageReadAhead* readAhead = nullptr)
      : photometric(photometric),
        reporter(reporter),
        pool(pool),
        readAhead(readAhead) {}

  PhotometricSettings photometric;
  Reporter& reporter;
  ThreadPool& pool;
  StageReadAhead* readAhead;
  // Called on the stage's thread, when set, once the result's normals, mask
  // and texture (and the albedo, when it is made before the heights; empty
  // otherwise) are final and the heights are about to be integrated, so
  // that writing them may overlap the integration. The maps are the ones
  // the result keeps, unchanged after the call.
  std::function<void(const StageResult& result, const cv::Mat& albedo)>
      beforeHeights;
  // Called on the stage's thread, when set, once the heights are
  // integrated (before the stage smooths them), not when they could not
  // be: work kept off the cores while the solver ran may start here.
  std::function<void()> afterHeights;
};

// What the photometric stage gives. A result it could not compute is empty.
struct StageResult {
  // N x 3 CV_32F, row i the unit direction of light i.
  cv::Mat lightDirections;
  // CV_8UC3 texture of the model images' size.
  cv::Mat texture;
  // CV_32FC3 normals and CV_32F smoothed heights; outside the mask the
  // normal is (0, 0, 1) and the height 0.
  cv::Mat normalMap;
  cv::Mat heightMap;
  // CV_8U, 255 on the object and 0 elsewhere; empty without useMask. Pixels
  // whose normal was not finite are outside.
  cv::Mat mask;
  // CV_32FC3 (blue, green, red) surface colour without shading, 0..1 of full
  // white, 0 outside the mask; empty unless asked for (albedo or the albedo
  // texture).
  cv::Mat albedo;
  // The brightness of each light the photographs were divided by (N x 3
  // CV_32F, r g b), as the sets held it; empty when they were not.
  cv::Mat lightIntensities;
  // CV_8U map of the steps where the heights break (surface_breaks.hpp);
  // empty unless the integrator finds breaks (the bilateral one).
  cv::Mat discontinuities;
  // Pixels whose normal was not finite and were taken as background.
  int nonFinitePixels = 0;
  // The size of every map above.
  int width = 0;
  int height = 0;
};
