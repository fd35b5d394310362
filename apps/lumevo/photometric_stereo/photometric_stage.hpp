#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "pipeline_records.hpp"

class PendingWrites;

// The photometric-stereo stage: lights (from the highlights measured in the
// chrome photographs), texture, the normal map (from its cache when the
// cache records this run's lights, estimator and mask use, otherwise solved
// and cached with that record), the height map (FFT or Poisson integration,
// smoothed) and, as the settings ask, the object's mask and the albedo.
// Outside the mask the normal is (0, 0, 1), the gradients and the heights 0.
// The texture file and the cache are written on the settings' pool while the
// stage goes on, and are complete when it returns. The sets are not changed.
//
// False, with `why`, when a result later steps need could not be computed:
// the lights and images cannot determine the normals (then nothing else was
// computed), or no texture, or no normal map. What was computed is in
// `result` either way; what went wrong has been reported.
// True when the stage with these settings runs on a model set held open
// (LoadedSets::bandedModelSet) band by band (every estimator, integrator,
// texture and mask does); with other settings such a set would be decoded
// whole first.
bool bandedStageRuns(const PhotometricSettings& photometric);

bool runPhotometricStage(const LoadedSets& sets,
                         const StageSettings& settings,
                         StageResult& result,
                         std::string* why);

// The normals-and-heights step of the stage from given lights: the normal
// map from its cache or solved (and its cache written through `writes`), the
// non-finite pixels and those outside `mask` taken as background, and the
// unsmoothed height map. `greyModelImages` holds an empty image where the
// grey is derived from the colour image of its index (colourModelImages);
// only the least-squares estimator takes such a set, the others need every
// grey image. `weights` receives the robust solve's observation weights.
// `photographPaths` names the model photographs for the cache's digest of
// them; empty: the numbered files of `modelPrefix`.
// False when no normal map could be obtained; heightMap is empty when the
// integration failed.
bool solveSurface(const cv::Mat& lightDirections,
                  int width,
                  int height,
                  int s,
                  const std::string& modelPrefix,
                  const std::vector<cv::Mat>& greyModelImages,
                  const std::vector<cv::Mat>& colourModelImages,
                  const StageSettings& settings,
                  PendingWrites& writes,
                  StageResult& result,
                  std::vector<cv::Mat>& weights,
                  const std::vector<std::string>& photographPaths = {});

// Name of an estimator as the cache records it and the command line spells
// it: "least-squares", "robust" or "diffuse".
const char* estimatorName(NormalEstimator estimator);
// Which results of the estimator the cache records beside its name: 0 (none
// recorded) for the estimators whose results never changed; the diffuse
// estimator's maps since its residual scale adapts to how closely the
// photographs fit are revision 2, those from before carry none.
int estimatorRevision(NormalEstimator estimator);

// Replaces every pixel whose normal or gradients are not finite by the
// background: normal (0, 0, 1), p = q = 0, and 0 in `mask` when it is not
// empty. Returns how many there were.
int clearNonFinite(cv::Mat& normalMap, cv::Mat& p, cv::Mat& q, cv::Mat& mask);

// The stage's steps on photographs and maps held in memory, for callers
// without a set on disk: nothing is read from or written to a cache.

// The normal map of the settings' estimator from given lights (N x 3 CV_32F,
// light-matrix frame) and model images as solveSurface takes them, after the
// stage's checks that they determine the normals; result.mask (empty, or
// CV_8U of the images' size, 255 inside) is the object. Fills
// result.normalMap, nonFinitePixels (those pixels leave result.mask), width
// and height; non-finite pixels and those outside the mask are background.
// False, after one error line, when the lights or images do not fit.
bool estimateNormalMap(const cv::Mat& lightDirections,
                       const std::vector<cv::Mat>& greyModelImages,
                       const std::vector<cv::Mat>& colourModelImages,
                       const StageSettings& settings,
                       StageResult& result,
                       std::vector<cv::Mat>& weights);

// The stage's height map of a normal map (CV_32FC3, light-matrix frame),
// integrated by the settings' integrator over result.mask (empty, or CV_8U
// of the map's size, 255 inside) and smoothed as the stage smooths it. The
// gradients are those a fresh solve derives (gradientsFromNormals), so a
// solved map gives the stage's very heights. A non-finite normal counts as
// background. False, after one error line, when nothing could be
// integrated.
bool heightsFromNormalMap(const cv::Mat& normalMap,
                          const StageSettings& settings,
                          StageResult& result);
