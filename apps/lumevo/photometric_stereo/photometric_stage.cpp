#include "photometric_stage.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "albedo.hpp"
#include "banded_set.hpp"
#include "bilateral_heights.hpp"
#include "decoder_grey.hpp"
#include "diffuse_normals.hpp"
#include "heights.hpp"
#include "light_checks.hpp"
#include "light_directions.hpp"
#include "normal_cache.hpp"
#include "normals.hpp"
#include "object_mask.hpp"
#include "occluding_boundary.hpp"
#include "pending_writes.hpp"
#include "poisson_heights.hpp"
#include "robust_normals.hpp"
#include "stage_prefetch.hpp"
#include "texture.hpp"
#include "thread_pool.hpp"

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

// clearOutside with the rows shared out on `pool`.
void clearOutsideOnPool(const cv::Mat& mask,
                        cv::Mat& normalMap,
                        cv::Mat& p,
                        cv::Mat& q,
                        ThreadPool& pool) {
  if (mask.empty()) return;
  pool.parallelFor(0, mask.rows, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const uint8_t* inside = mask.ptr<uint8_t>(y);
      cv::Vec3f* n = normalMap.ptr<cv::Vec3f>(y);
      float* pRow = p.ptr<float>(y);
      float* qRow = q.ptr<float>(y);
      for (int x = 0; x < mask.cols; ++x) {
        if (inside[x] != 0) continue;
        n[x] = cv::Vec3f(0, 0, 1);
        pRow[x] = qRow[x] = 0.0f;
      }
    }
  });
}

// Whether every normal and gradient of the maps is finite.
bool allFinite(const cv::Mat& normalMap, const cv::Mat& p, const cv::Mat& q) {
  // An exponent of all ones is an infinity or not a number; or-ed over the
  // row so that the loop vectorises.
  const auto bad = [](const float* v, int count) {
    uint32_t any = 0;
    for (int i = 0; i < count; ++i) {
      uint32_t bits;
      std::memcpy(&bits, v + i, sizeof bits);
      any |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return any != 0;
  };
  for (int y = 0; y < normalMap.rows; ++y) {
    if (bad(normalMap.ptr<float>(y), 3 * normalMap.cols) ||
        bad(p.ptr<float>(y), p.cols) || bad(q.ptr<float>(y), q.cols))
      return false;
  }
  return true;
}

// Observation weights for the albedo of a robust normal map read from the
// cache, where the solve's own weights are not at hand: its first round,
// shadows and highlights out.
std::vector<cv::Mat> thresholdWeights(const std::vector<cv::Mat>& held) {
  using namespace robust_normals;
  // 16-bit grey in grey levels of 255, as the robust solve reads it.
  std::vector<cv::Mat> grey = held;
  if (!grey.empty() && grey.front().depth() == CV_16U) {
    for (cv::Mat& image : grey) image.convertTo(image, CV_32F, 1.0 / 257.0);
  }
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

// What the normal-map cache of a run holds for it: the record a map for
// this run must carry, and the map when the cache carries it (status kRead);
// kStale with `why` when there is a cache that cannot be used. Nothing is
// reported.
struct NormalLookup {
  NormalCacheRecord expected;
  std::string cachePath;
  bool cached = false;
  CacheStatus status = CacheStatus::kMissing;
  std::string why;
  cv::Mat normalMap;
};

NormalLookup lookupNormals(const cv::Mat& lightDirections,
                           int width,
                           int height,
                           int s,
                           const std::string& modelPrefix,
                           const StageSettings& stage,
                           bool masked,
                           const cv::Mat& lightIntensities,
                           int photographBits,
                           int photographCount,
                           const std::vector<std::string>& photographPaths) {
  NormalLookup lookup;
  NormalCacheRecord& expected = lookup.expected;
  expected.lightDirections = lightDirections;
  expected.estimator = estimatorName(stage.photometric.normals);
  expected.estimatorRevision = estimatorRevision(stage.photometric.normals);
  expected.mask = masked;
  expected.photographBits = photographBits;
  expected.lightIntensities = lightIntensities;
  // Maps handed in from memory have no set beside them to cache into, nor
  // files to take a digest of.
  lookup.cached = !modelPrefix.empty();
  if (lookup.cached) {
    expected.photographs =
        photographPaths.empty()
            ? modelPhotographsDigest(modelPrefix, photographCount)
            : photographsDigest(photographPaths);
  }
  lookup.cachePath = modelPrefix + "normalMap" + std::to_string(s) + ".yml";
  NormalCacheRecord found;
  bool hasRecord = false;
  CacheStatus& status = lookup.status;
  if (lookup.cached && (stage.readAhead == nullptr ||
                        !stage.readAhead->takeNormalCache(lookup.cachePath,
                                                          height,
                                                          width,
                                                          status,
                                                          lookup.normalMap,
                                                          lookup.why,
                                                          found,
                                                          hasRecord))) {
    status = readNormalCache(lookup.cachePath,
                             height,
                             width,
                             lookup.normalMap,
                             lookup.why,
                             found,
                             hasRecord);
  }
  if (status == CacheStatus::kRead) {
    // A cache from before records cannot tell which photographs it came
    // from, so it is computed again once.
    if (!hasRecord || !sameRecord(expected, found, lookup.why)) {
      if (!hasRecord) lookup.why = "does not record what it was computed from";
      status = CacheStatus::kStale;
      lookup.normalMap.release();
    }
  }
  return lookup;
}

void reportStaleCache(const NormalLookup& lookup, Reporter& reporter) {
  if (lookup.status != CacheStatus::kStale) return;
  reporter.warning() << "Warning: The normal-map cache " << lookup.cachePath
                     << " " << lookup.why
                     << "; it is ignored and will be replaced." << std::endl;
}

// cv::checkRange of a float map with its default bounds (no NaN, no
// infinity), on every thread.
bool allFinite(const cv::Mat& map) {
  std::atomic<bool> finite(true);
  const int values = map.cols * map.channels();
  cv::parallel_for_(cv::Range(0, map.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end && finite.load(); ++y) {
      const float* row = map.ptr<float>(y);
      for (int x = 0; x < values; ++x) {
        if (!std::isfinite(row[x])) {
          finite = false;
          return;
        }
      }
    }
  });
  return finite.load();
}

// A copy of `image`, its rows copied on `pool` (on the calling thread
// without one): a map of a few hundred megabytes is copied at the speed of
// the memory rather than of one core.
cv::Mat copyOnPool(const cv::Mat& image, ThreadPool* pool) {
  if (pool == nullptr) return image.clone();
  cv::Mat copy(image.size(), image.type());
  pool->parallelFor(0, image.rows, [&](int begin, int end) {
    image.rowRange(begin, end).copyTo(copy.rowRange(begin, end));
  });
  return copy;
}

// A map of zeros whose pages are first written on `pool`, each thread a run
// of whole rows of its own: the first touch of a few hundred megabytes from
// one thread, or from every thread of a kernel on neighbouring rows at once
// (where they queue for the same page table), costs more than the stage's
// work on them.
cv::Mat zerosOnPool(int rows, int cols, int type, ThreadPool& pool) {
  cv::Mat zeros(rows, cols, type);
  pool.parallelFor(0, rows, [&](int begin, int end) {
    zeros.rowRange(begin, end).setTo(0);
  });
  return zeros;
}

// Written while the stage goes on; the map's pixels are shared with the
// write and nothing before the join changes them (the clean-up of
// non-finite pixels and the mask work on the map afterwards, so the write
// takes a copy when either can change it).
void writeNormalCacheLater(const NormalLookup& lookup,
                           const cv::Mat& normalMap,
                           bool masked,
                           PendingWrites& writes,
                           Reporter& reporter) {
  if (!lookup.cached) return;
  const cv::Mat written = !masked && allFinite(normalMap)
                              ? normalMap
                              : copyOnPool(normalMap, writes.pool());
  writes.add([cachePath = lookup.cachePath,
              written,
              expected = lookup.expected,
              &reporter] {
    if (!writeNormalCache(cachePath, written, expected)) {
      reporter.warning() << "Warning: The normal-map cache " << cachePath
                         << " could not be written; the next run solves "
                            "again.\n";
    }
  });
}

// writeNormalCacheLater for a cache whose lines were written as the map's
// bands were solved: the rest of it, the record and the rename.
void finishNormalCacheLater(const NormalLookup& lookup,
                            const std::shared_ptr<NormalCacheWriter>& writer,
                            const cv::Mat& normalMap,
                            bool masked,
                            PendingWrites& writes,
                            Reporter& reporter) {
  if (!lookup.cached || !writer) return;
  // A map that the clean-up or the mask changes next is sealed now (its
  // last lines and its checksum, a few tens of milliseconds) instead of
  // copied: the copy of a camera map would be held beside the integrator.
  cv::Mat written;
  if (!masked && allFinite(normalMap)) {
    written = normalMap;
  } else {
    writer->seal(normalMap);
  }
  writes.add([cachePath = lookup.cachePath,
              writer,
              written,
              expected = lookup.expected,
              &reporter] {
    const bool finished = written.empty() ? writer->finish(expected)
                                          : writer->finish(written, expected);
    if (!finished) {
      reporter.warning() << "Warning: The normal-map cache " << cachePath
                         << " could not be written; the next run solves "
                            "again.\n";
    }
  });
}

// The cache-or-solve step with the settings; fills normalMap, p, q and, for
// a robust solve, the observation weights. False when nothing could be
// solved.
bool obtainNormals(const cv::Mat& lightDirections,
                   int width,
                   int height,
                   int s,
                   const std::string& modelPrefix,
                   const StageSettings& stage,
                   const cv::Mat& mask,
                   const cv::Mat& lightIntensities,
                   const std::vector<cv::Mat>& greyModelImages,
                   const std::vector<cv::Mat>& colourModelImages,
                   cv::Mat& normalMap,
                   cv::Mat& p,
                   cv::Mat& q,
                   std::vector<cv::Mat>& weights,
                   PendingWrites& writes,
                   const std::vector<std::string>& photographPaths) {
  const PhotometricSettings& settings = stage.photometric;
  Reporter& reporter = stage.reporter;
  if (lightDirections.empty() || lightDirections.cols != 3 ||
      lightDirections.type() != CV_32F || width <= 0 || height <= 0) {
    reporter.error() << "Error: Surface normals need an N x 3 matrix of light "
                        "directions and "
                        "model images of a known size."
                     << std::endl;
    return false;
  }
  cv::Mat pseudoInverse;
  cv::invert(lightDirections, pseudoInverse, cv::DECOMP_SVD);
  // The least-squares solve and gradientsFromNormals write every pixel of p and
  // q (and of a new normal map) before anything reads them, so only the robust
  // solve, which may leave pixels alone, gets zeros first.
  const bool robust = settings.normals != NormalEstimator::kLeastSquares;
  p = robust ? cv::Mat::zeros(height, width, CV_32F)
             : cv::Mat(height, width, CV_32F);
  q = robust ? cv::Mat::zeros(height, width, CV_32F)
             : cv::Mat(height, width, CV_32F);
  // Of the colour images where there are any: an empty grey image stands
  // for its colour image's grey.
  const std::vector<cv::Mat>& photographs =
      colourModelImages.empty() ? greyModelImages : colourModelImages;
  const NormalLookup lookup = lookupNormals(
      lightDirections,
      width,
      height,
      s,
      modelPrefix,
      stage,
      !mask.empty(),
      lightIntensities,
      !photographs.empty() && photographs.front().depth() == CV_16U ? 16 : 8,
      static_cast<int>(greyModelImages.size()),
      photographPaths);
  const CacheStatus status = lookup.status;
  reportStaleCache(lookup, reporter);
  if (status == CacheStatus::kRead) normalMap = lookup.normalMap;
  if (status == CacheStatus::kRead) {
    gradientsFromNormals(normalMap, p, q);
    return true;
  }
  normalMap = robust ? cv::Mat::zeros(height, width, CV_32FC3)
                     : cv::Mat(height, width, CV_32FC3);
  if (!surfaceNormalInputsFit(normalMap,
                              p,
                              q,
                              pseudoInverse,
                              greyModelImages,
                              colourModelImages,
                              reporter)) {
    normalMap.release();
    return false;
  }
  if (settings.normals == NormalEstimator::kDiffuse) {
    if (!getDiffuseSurfaceNormals(normalMap,
                                  p,
                                  q,
                                  lightDirections,
                                  greyModelImages,
                                  mask,
                                  &weights,
                                  stage.pool,
                                  reporter)) {
      normalMap.release();
      return false;
    }
  } else if (settings.normals == NormalEstimator::kRobust) {
    if (!getRobustSurfaceNormals(normalMap,
                                 p,
                                 q,
                                 lightDirections,
                                 greyModelImages,
                                 mask,
                                 &weights,
                                 reporter)) {
      normalMap.release();
      return false;
    }
  } else {
    getSurfaceNormals(normalMap,
                      p,
                      q,
                      pseudoInverse,
                      greyModelImages,
                      colourModelImages,
                      reporter);
  }
  reporter.info() << "Surface normals have been estimated.\n\n";
  writeNormalCacheLater(lookup, normalMap, !mask.empty(), writes, reporter);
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

// The stage's smoothing of an integrated height map.
void smoothStageHeights(StageResult& result,
                        const PhotometricSettings& photometric) {
  // Smoothing across a break would turn it back into a ramp.
  if (photometric.integrator == HeightIntegrator::kBilateral)
    smoothWithinBreaks(result.heightMap, result.mask, result.discontinuities);
  else
    smoothHeights(result.heightMap, result.mask);
}

// The chosen integrator on p and q, as integrateSurface below. p and q may
// be let go on the way.
void integrateGradients(cv::Mat& p,
                        cv::Mat& q,
                        const StageSettings& settings,
                        StageResult& result) {
  Reporter& reporter = settings.reporter;
  cv::Mat& heightMap = result.heightMap;
  const cv::Mat& mask = result.mask;
  if (settings.photometric.integrator == HeightIntegrator::kPoisson) {
    // Handed over, the gradients are freed before the solve.
    heightMap = poissonHeights(std::move(p), std::move(q), mask, reporter);
  } else if (settings.photometric.integrator == HeightIntegrator::kBilateral) {
    heightMap = bilateralHeights(
        p, q, mask, &result.discontinuities, BilateralSettings(), reporter);
  } else {
    heightMap = globalHeights(p, q, reporter);
    // The periodic solve spreads the object's heights over the frame; the
    // ground is brought back to zero around it.
    if (!heightMap.empty() && !mask.empty()) {
      cv::Mat border;
      cv::erode(mask,
                border,
                cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3)),
                cv::Point(-1, -1),
                1,
                cv::BORDER_CONSTANT,
                cv::Scalar(0));
      border = mask & ~border;
      if (cv::countNonZero(border) > 0)
        heightMap -= cv::mean(heightMap, border)[0];
      heightMap.setTo(0, mask == 0);
    }
  }
}

// The settings' integration of the gradients into result.heightMap (empty
// when it failed), over result.mask; not yet smoothed. p and q may be let go
// on the way.
void integrateSurface(cv::Mat& p,
                      cv::Mat& q,
                      const StageSettings& settings,
                      StageResult& result) {
  const cv::Mat& mask = result.mask;
  if (!settings.photometric.occludingBoundary || mask.empty()) {
    integrateGradients(p, q, settings, result);
    return;
  }
  // The normals as the gradients have them, so that every caller's pixels
  // (cleared, taken as background) are mended alike.
  cv::Mat normals(p.size(), CV_32FC3);
  parallelForOn(&settings.pool, p.rows, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const float* pRow = p.ptr<float>(y);
      const float* qRow = q.ptr<float>(y);
      cv::Vec3f* out = normals.ptr<cv::Vec3f>(y);
      for (int x = 0; x < p.cols; ++x) {
        const cv::Vec3f n(pRow[x], qRow[x], 1.0f);
        out[x] = n / static_cast<float>(cv::norm(n));
      }
    }
  });
  const cv::Mat mended = occludingBoundaryNormals(
      normals, mask, OcclusionSettings(), &settings.pool);
  cv::Mat mendedP(p.size(), CV_32F), mendedQ(p.size(), CV_32F);
  gradientsFromNormals(mended, mendedP, mendedQ);
  // Only the mask's pixels are integrated; outside, the gradients stay as
  // the caller cleared them.
  const cv::Mat outside = mask == 0;
  p.copyTo(mendedP, outside);
  q.copyTo(mendedQ, outside);
  integrateGradients(mendedP, mendedQ, settings, result);
}

}  // namespace

const char* estimatorName(NormalEstimator estimator) {
  switch (estimator) {
    case NormalEstimator::kRobust:
      return "robust";
    case NormalEstimator::kDiffuse:
      return "diffuse";
    case NormalEstimator::kLeastSquares:
      break;
  }
  return "least-squares";
}

int estimatorRevision(NormalEstimator estimator) {
  // Since revision 2 the diffuse estimator's residual scale shrinks where
  // the photographs fit the model closely: its maps from before are other
  // normals under the same name.
  return estimator == NormalEstimator::kDiffuse ? 2 : 0;
}

int clearNonFinite(cv::Mat& normalMap, cv::Mat& p, cv::Mat& q, cv::Mat& mask) {
  // Rows on every thread: a camera map is 12 million pixels, on the path
  // between the solve and the integration of every run.
  std::atomic<int> total(0);
  cv::parallel_for_(cv::Range(0, normalMap.rows), [&](const cv::Range& rows) {
    int count = 0;
    for (int y = rows.start; y < rows.end; ++y) {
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
    total += count;
  });
  return total.load();
}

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
                  const std::vector<std::string>& photographPaths) {
  cv::Mat p, q;
  if (!obtainNormals(lightDirections,
                     width,
                     height,
                     s,
                     modelPrefix,
                     settings,
                     result.mask,
                     result.lightIntensities,
                     greyModelImages,
                     colourModelImages,
                     result.normalMap,
                     p,
                     q,
                     weights,
                     writes,
                     photographPaths)) {
    return false;
  }
  Reporter& reporter = settings.reporter;
  result.nonFinitePixels = clearNonFinite(result.normalMap, p, q, result.mask);
  if (result.nonFinitePixels > 0) {
    reporter.warning() << "Warning: " << result.nonFinitePixels
                       << " pixels of the normal map are not finite; they are "
                          "taken as background."
                       << std::endl;
  }
  clearOutside(result.mask, result.normalMap, p, q);
  if (settings.beforeHeights) settings.beforeHeights(result, cv::Mat());

  integrateSurface(p, q, settings, result);
  if (settings.afterHeights && !result.heightMap.empty())
    settings.afterHeights();
  const cv::Mat& heightMap = result.heightMap;
  if (!heightMap.empty()) reporter.info() << "Height map has been created.\n\n";
  return true;
}

namespace {

// The grey images of the sets with each one held by its colour image
// derived, for the steps that take the whole grey set; the sets keep what
// they hold.
std::vector<cv::Mat> wholeGreySet(const LoadedSets& sets, ThreadPool& pool) {
  std::vector<cv::Mat> grey = sets.greyModelImages;
  const int count = static_cast<int>(std::min(
      {grey.size(), sets.colourModelImages.size(), sets.greySources.size()}));
  pool.parallelFor(0, count, [&](int begin, int end) {
    for (int k = begin; k < end; ++k) {
      if (sets.greySources[k] == GreySource::kFromColour)
        grey[k] = greyOfColour(sets.colourModelImages[k]);
    }
  });
  return grey;
}

// Lights known beforehand, reported as the lights found on the sphere are.
cv::Mat givenLightDirections(const cv::Mat& lights, Reporter& reporter) {
  if (lights.type() != CV_32F || lights.cols != 3) return cv::Mat();
  for (int i = 0; i < lights.rows; ++i) {
    const float* v = lights.ptr<float>(i);
    reporter.info() << "Light " << (i + 1) << " position: x = " << v[0]
                    << ", y = " << v[1] << ", z = " << v[2] << "\n";
  }
  reporter.info() << "\n";
  return lights.clone();
}

bool failure(std::string* why, const char* reason) {
  if (why) *why = reason;
  return false;
}

}  // namespace

namespace {

// The percent lines of a loop over `count` rows (the median) or columns (the
// least-squares solve), as the whole-image loops print them; the banded pass
// runs those loops silently band by band and prints their lines once.
void reportPercentLines(int count, Reporter& reporter) {
  int counter = 0;
  for (int k = 0; k < count; ++k) {
    if (static_cast<int64_t>(k) * 100 / count > counter) {
      ++counter;
      reporter.progress() << counter << "%\n";
    }
  }
}

// Rows per band, as the photographs' reads ahead cut them.
int bandRows(int height) { return BandedModelSet::bandRows(height); }

// The per-pixel work of the stage over the photographs held open, one band
// of rows after the other: the median (with `extra`, the fully lit
// photograph, when `median` is given), the built object mask (when
// `builtMask`), the normals of the settings' estimator (when `normals` is
// given) and the albedo of the normals (when `albedo` is given), with the
// observation weights of the band. Whatever a band needs is computed before
// the next band is read.
struct BandedPass {
  BandedPass(BandedModelSet& set, ThreadPool& pool) : set(set), pool(pool) {}

  BandedModelSet& set;
  ThreadPool& pool;
  NormalEstimator estimator = NormalEstimator::kLeastSquares;
  cv::Mat pseudoInverse;
  cv::Mat lights;
  cv::Mat* median = nullptr;
  std::vector<cv::Mat> extra;
  // The object mask (empty: none); with builtMask its rows are made here
  // from the band's grey, before the band's normals need them.
  cv::Mat mask;
  bool builtMask = false;
  cv::Mat* normals = nullptr;
  cv::Mat* p = nullptr;
  cv::Mat* q = nullptr;
  // The normals the albedo is of, when not solved here (from the cache).
  cv::Mat knownNormals;
  cv::Mat* albedo = nullptr;
  // The normal-map cache, written band by band as the normals are solved
  // (null: none).
  NormalCacheWriter* cache = nullptr;
  std::string failure;

  bool run() {
    const int height = set.size(0).height;
    if (median != nullptr)
      median->create(height, set.size(0).width, set.type(0));
    const int rows = bandRows(height);
    // The kernels are called on the bands as they are on whole images; the
    // lines they print are those of a band, and are dropped.
    Reporter silent;
    ReportRecorder dropped(silent, false);
    // Each file decodes up to two bands ahead of the one worked on (more
    // where the set's reads ahead began before the stage), so that neither
    // the decoding nor the kernels wait for the other.
    for (bool derive = true;;) {
      const BandedModelSet::BandOutcome outcome = set.streamBands(
          pool,
          rows,
          2,
          [&](int y0,
              int y1,
              const std::vector<cv::Mat>& colour,
              const std::vector<cv::Mat>& grey) {
            band(y0, y1, colour, grey, silent);
            if (cache != nullptr && normals != nullptr)
              cache->rowsDone(*normals, y1);
          },
          &failure);
      if (outcome == BandedModelSet::BandOutcome::kFailed) {
        failure +=
            " could not be decoded past row " + std::to_string(set.rowsRead());
        return false;
      }
      if (outcome == BandedModelSet::BandOutcome::kRead) return true;
      // The decoder's grey of photograph 0 is not its derived grey: every
      // grey is decoded instead, as the whole-image loader then does.
      if (!derive || !set.rewind(false, &failure)) return false;
      if (cache != nullptr) cache->restart();
      derive = false;
    }
  }

  // Rows y0 .. y1 of the band that starts at row `top`: their median and,
  // with `leastSquares`, their normals. What the kernels say is dropped.
  void rowPiece(int y0,
                int y1,
                int top,
                const std::vector<cv::Mat>& colour,
                const std::vector<cv::Mat>& grey,
                bool leastSquares) {
    Reporter silent;
    silent.setLevel(ReportLevel::kQuiet);
    ReportRecorder dropped(silent, false);
    const int width = set.size(0).width;
    if (median != nullptr) {
      std::vector<cv::Mat> images;
      for (const cv::Mat& image : colour)
        images.push_back(image.rowRange(y0 - top, y1 - top));
      for (const cv::Mat& image : extra)
        images.push_back(image.rowRange(y0, y1));
      getMedianImage(images, y1 - y0, width, silent)
          .copyTo(median->rowRange(y0, y1));
    }
    if (!leastSquares) return;
    std::vector<cv::Mat> rows;
    for (const cv::Mat& image : grey)
      rows.push_back(image.rowRange(y0 - top, y1 - top));
    cv::Mat normalRows = normals->rowRange(y0, y1);
    cv::Mat pRows = p->rowRange(y0, y1);
    cv::Mat qRows = q->rowRange(y0, y1);
    getSurfaceNormals(normalRows,
                      pRows,
                      qRows,
                      pseudoInverse,
                      rows,
                      std::vector<cv::Mat>(),
                      silent);
  }

  void band(int y0,
            int y1,
            const std::vector<cv::Mat>& colour,
            const std::vector<cv::Mat>& grey,
            Reporter& silent) {
    const bool leastSquares =
        normals != nullptr && estimator == NormalEstimator::kLeastSquares;
    // The median and the least-squares solve of the band, rows in pieces on
    // the pool: left to themselves the kernels step through a band of a few
    // dozen rows one row at a time, for the progress lines they print, and
    // the band's work would hold up every file's decoding on one thread.
    // Each pixel is independent, so the pieces give the band's result.
    if (median != nullptr || leastSquares) {
      pool.parallelFor(0, y1 - y0, [&](int from, int to) {
        rowPiece(y0 + from, y0 + to, y0, colour, grey, leastSquares);
      });
    }
    const cv::Mat maskBand = mask.empty() ? cv::Mat() : mask.rowRange(y0, y1);
    if (builtMask && !maskBand.empty()) {
      cv::Mat built = maskBand;
      maskFromImages(grey, built, pool);
    }
    cv::Mat normalBand, pBand, qBand;
    std::vector<cv::Mat> weights;
    if (normals != nullptr) {
      normalBand = normals->rowRange(y0, y1);
      pBand = p->rowRange(y0, y1);
      qBand = q->rowRange(y0, y1);
      switch (estimator) {
        case NormalEstimator::kDiffuse:
          getDiffuseSurfaceNormals(normalBand,
                                   pBand,
                                   qBand,
                                   lights,
                                   grey,
                                   maskBand,
                                   albedo != nullptr ? &weights : nullptr,
                                   pool,
                                   silent);
          break;
        case NormalEstimator::kRobust:
          getRobustSurfaceNormals(normalBand,
                                  pBand,
                                  qBand,
                                  lights,
                                  grey,
                                  maskBand,
                                  albedo != nullptr ? &weights : nullptr,
                                  silent);
          break;
        case NormalEstimator::kLeastSquares:
          // Solved with the median, piece by piece.
          break;
      }
    } else if (!knownNormals.empty()) {
      normalBand = knownNormals.rowRange(y0, y1);
      pBand.create(normalBand.size(), CV_32F);
      qBand.create(normalBand.size(), CV_32F);
      gradientsFromNormals(normalBand, pBand, qBand);
      if (estimator != NormalEstimator::kLeastSquares && albedo != nullptr)
        weights = thresholdWeights(grey);
    }
    if (albedo == nullptr || normalBand.empty()) return;
    // The band's albedo in pieces of rows on the pool, each pixel's albedo
    // being of that pixel alone: the check for non-finite normals and the
    // copy into the map were serial steps of every band.
    pool.parallelFor(0, y1 - y0, [&](int from, int to) {
      albedoRows(from,
                 to,
                 normalBand,
                 pBand,
                 qBand,
                 maskBand,
                 colour,
                 weights,
                 albedo->rowRange(y0, y1));
    });
  }

  // Rows from .. to of a band's albedo: `out` is the band's rows of the map.
  void albedoRows(int from,
                  int to,
                  const cv::Mat& normalBand,
                  const cv::Mat& pBand,
                  const cv::Mat& qBand,
                  const cv::Mat& maskBand,
                  const std::vector<cv::Mat>& colour,
                  const std::vector<cv::Mat>& weights,
                  cv::Mat out) {
    Reporter silent;
    silent.setLevel(ReportLevel::kQuiet);
    ReportRecorder dropped(silent, false);
    const cv::Mat normalRows = normalBand.rowRange(from, to);
    const cv::Mat pRows = pBand.rowRange(from, to);
    const cv::Mat qRows = qBand.rowRange(from, to);
    const cv::Mat maskRows =
        maskBand.empty() ? cv::Mat() : maskBand.rowRange(from, to);
    std::vector<cv::Mat> colourRows, weightRows;
    for (const cv::Mat& image : colour)
      colourRows.push_back(image.rowRange(from, to));
    for (const cv::Mat& weight : weights)
      weightRows.push_back(weight.rowRange(from, to));
    cv::Mat target = out.rowRange(from, to);
    // The albedo is of the normals once the non-finite ones and those
    // outside the mask are taken as background, which the stage does to the
    // whole maps afterwards. The albedo outside the mask is 0 whatever the
    // normals there, so only rows with a pixel that is not finite need
    // cleaned copies.
    if (allFinite(normalRows, pRows, qRows)) {
      computeAlbedo(
          normalRows, lights, colourRows, weightRows, maskRows, silent)
          .copyTo(target);
      return;
    }
    cv::Mat cleaned = normalRows.clone(), pClean = pRows.clone(),
            qClean = qRows.clone(), maskClean = maskRows.clone();
    clearNonFinite(cleaned, pClean, qClean, maskClean);
    clearOutside(maskClean, cleaned, pClean, qClean);
    computeAlbedo(cleaned, lights, colourRows, weightRows, maskClean, silent)
        .copyTo(target);
  }
};

// The stage over a model set held open: the stage as runPhotometricStage
// runs it, the same lines and results, with the photographs read band by
// band and only the maps held whole. The lines of the steps that run
// within the pass (the mask's choice, the solve) are said afterwards in
// their places.
// The start both stages share: the texture's files read while the light
// directions are found and judged against the photographs (`images`, whose
// count is what is checked). False, with the reason, when the lights cannot
// determine the normals.
bool startStage(const LoadedSets& sets,
                const StageSettings& settings,
                const std::vector<cv::Mat>& images,
                StageResult& result,
                std::future<TextureFiles>& textureFiles,
                std::string* why) {
  result = StageResult();
  result.width = sets.width;
  result.height = sets.height;
  const PhotometricSettings& photometric = settings.photometric;
  Reporter& reporter = settings.reporter;
  const std::string& modelPrefix = sets.modelPrefix;
  const int s = sets.s;
  // The texture's files decode while the light directions are found.
  if (photometric.texture != TextureSource::kAlbedo &&
      (settings.readAhead == nullptr ||
       !settings.readAhead->takeTextureFiles(modelPrefix, s, textureFiles))) {
    textureFiles = settings.pool.submit(
        [modelPrefix, s] { return readTextureFiles(modelPrefix, s); });
  }
  result.lightDirections =
      sets.lightDirections.empty()
          ? getLightDirectionsFromHighlights(sets.highlights,
                                             sets.sphereBoundingBox,
                                             reporter,
                                             photometric.preciseLights,
                                             sets.sphereOutline)
          : givenLightDirections(sets.lightDirections, reporter);
  result.lightIntensities = sets.lightIntensities;
  // Said before the lights are judged: a scattered highlight is often why
  // they cannot determine a normal.
  if (sets.lightDirections.empty()) {
    std::vector<HighlightShape> shapes;
    for (const SphereHighlight& highlight : sets.highlights)
      shapes.push_back(highlight.shape);
    highlightsCompact(shapes, sets.sphereBoundingBox.width / 2.0, reporter);
  }
  // Without every light the solve would pair images with the wrong
  // directions; nothing after this point is worth computing. Checked before
  // anything is cached: a texture written from a set with a missing image
  // would be read again after the set is repaired.
  if (result.lightDirections.empty() ||
      !lightsDetermineNormals(result.lightDirections, reporter) ||
      !modelImagesMatchLights(images, result.lightDirections, reporter)) {
    result.lightDirections.release();
    if (textureFiles.valid()) textureFiles.wait();
    return failure(why, "the lights and images cannot determine the normals.");
  }
  return true;
}

bool runBandedStage(const LoadedSets& sets,
                    const StageSettings& settings,
                    StageResult& result,
                    std::string* why) {
  BandedModelSet& set = *sets.bandedModelSet;
  std::future<TextureFiles> textureFiles;
  if (!startStage(sets,
                  settings,
                  std::vector<cv::Mat>(set.count()),
                  result,
                  textureFiles,
                  why))
    return false;
  const PhotometricSettings& photometric = settings.photometric;
  Reporter& reporter = settings.reporter;
  const std::string& modelPrefix = sets.modelPrefix;
  const int s = sets.s;
  const bool albedoTexture = photometric.texture == TextureSource::kAlbedo;
  const cv::Mat& lights = result.lightDirections;
  const int width = sets.width;
  const int height = sets.height;
  const bool robust = photometric.normals != NormalEstimator::kLeastSquares;
  const bool wantAlbedo = photometric.albedo || albedoTexture;
  PendingWrites writes(settings.pool);
  BandedPass pass(set, settings.pool);
  pass.estimator = photometric.normals;
  // The mask is chosen (a file, or built from the grey photographs) before
  // the pass that fills a built one; its lines come after the texture's.
  Reporter maskReporter;
  std::vector<ReportEvent> maskLines;
  if (photometric.useMask) {
    ReportRecorder recorded(maskReporter, false);
    const auto build = [&] {
      pass.builtMask = true;
      return cv::Mat(height, width, CV_8U);
    };
    const std::string maskPath =
        sets.maskPath.empty() ? modelPrefix + "mask.png" : sets.maskPath;
    result.mask =
        objectMaskFromFile(maskPath, s, build, width, height, maskReporter);
    maskLines = recorded.events();
  }
  pass.mask = result.mask;
  const NormalLookup lookup =
      lookupNormals(lights,
                    width,
                    height,
                    s,
                    modelPrefix,
                    settings,
                    !result.mask.empty(),
                    result.lightIntensities,
                    CV_MAT_DEPTH(set.type(0)) == CV_16U ? 16 : 8,
                    set.count(),
                    sets.modelPaths);
  const bool solve = lookup.status != CacheStatus::kRead;
  std::shared_ptr<NormalCacheWriter> cacheWriter;
  ThreadPool& pool = settings.pool;
  cv::Mat p = robust ? zerosOnPool(height, width, CV_32F, pool)
                     : cv::Mat(height, width, CV_32F);
  cv::Mat q = robust ? zerosOnPool(height, width, CV_32F, pool)
                     : cv::Mat(height, width, CV_32F);
  cv::Mat albedo;
  cv::invert(lights, pass.pseudoInverse, cv::DECOMP_SVD);
  pass.lights = lights;
  if (solve) {
    result.normalMap = robust ? zerosOnPool(height, width, CV_32FC3, pool)
                              : cv::Mat(height, width, CV_32FC3);
    pass.normals = &result.normalMap;
    if (lookup.cached) {
      cacheWriter =
          std::make_shared<NormalCacheWriter>(lookup.cachePath, height, width);
      pass.cache = cacheWriter.get();
    }
    pass.p = &p;
    pass.q = &q;
  } else {
    result.normalMap = lookup.normalMap;
    pass.knownNormals = lookup.normalMap;
  }
  if (wantAlbedo) {
    albedo.create(height, width, CV_32FC3);
    pass.albedo = &albedo;
  }
  bool passRun = false;
  bool passFailed = false;
  cv::Mat median;
  MedianSource source;
  source.depth = CV_MAT_DEPTH(set.type(0));
  source.count = set.count();
  source.median = [&](const std::vector<cv::Mat>& extra, Reporter& said) {
    pass.median = &median;
    pass.extra = extra;
    passRun = true;
    passFailed = !pass.run();
    pass.median = nullptr;
    pass.extra.clear();
    if (passFailed) return cv::Mat();
    reportPercentLines(height, said);
    return median;
  };
  if (!albedoTexture) {
    result.texture = createTexture(modelPrefix,
                                   s,
                                   source,
                                   width,
                                   height,
                                   textureFiles.get(),
                                   writes,
                                   reporter);
  }
  if (!passRun && !passFailed && (solve || wantAlbedo || pass.builtMask)) {
    passRun = true;
    passFailed = !pass.run();
  }
  if (passFailed) {
    reporter.error() << "Error: The model image " << pass.failure << "."
                     << std::endl;
    writes.wait();
    result.texture.release();
    result.normalMap.release();
    result.mask.release();
    return failure(why, "a model image could not be decoded.");
  }
  for (const ReportEvent& line : maskLines)
    reporter.report(line.kind, line.text);
  if (photometric.useMask) {
    if (result.mask.empty()) {
      reporter.warning() << "Warning: No object mask could be read or built; "
                            "the whole frame is solved."
                         << std::endl;
    } else if (cv::countNonZero(result.mask) == 0) {
      writes.wait();
      result.normalMap.release();
      if (why) {
        *why = "the object mask (" + modelPrefix +
               "mask.png, or the one built from the photographs) selects no "
               "pixel.";
      }
      return false;
    }
  }
  reportStaleCache(lookup, reporter);
  if (solve) {
    reporter.info() << "\nEstimating Surface Normals.\n";
    reportPercentLines(width, reporter);
    reporter.info() << "Surface normals have been estimated.\n\n";
    finishNormalCacheLater(lookup,
                           cacheWriter,
                           result.normalMap,
                           !result.mask.empty(),
                           writes,
                           reporter);
  } else {
    gradientsFromNormals(result.normalMap, p, q);
  }
  result.nonFinitePixels = clearNonFinite(result.normalMap, p, q, result.mask);
  if (result.nonFinitePixels > 0) {
    reporter.warning() << "Warning: " << result.nonFinitePixels
                       << " pixels of the normal map are not finite; they are "
                          "taken as background."
                       << std::endl;
  }
  clearOutsideOnPool(result.mask, result.normalMap, p, q, settings.pool);
  if (settings.beforeHeights) settings.beforeHeights(result, albedo);
  integrateSurface(p, q, settings, result);
  if (settings.afterHeights && !result.heightMap.empty())
    settings.afterHeights();
  if (!result.heightMap.empty()) {
    reporter.info() << "Height map has been created.\n\n";
    smoothStageHeights(result, photometric);
    if (wantAlbedo) {
      result.albedo = albedo;
      if (albedoTexture && !result.albedo.empty())
        result.albedo.convertTo(result.texture, CV_8UC3, 255.0);
    }
  }
  writes.wait();
  if (result.texture.empty())
    return failure(why, "no texture could be read or computed.");
  if (result.normalMap.empty() || result.heightMap.empty())
    return failure(why, "no normal map could be computed.");
  return true;
}

// The photographs of a set held open, decoded whole into the lists of the
// sets (every grey held), for the steps that take whole photographs.
bool holdBandedSet(LoadedSets& sets, ThreadPool& pool, Reporter& reporter) {
  BandedModelSet& set = *sets.bandedModelSet;
  std::string failure;
  std::vector<cv::Mat> colour, grey;
  BandedModelSet::BandOutcome outcome =
      set.readBand(pool, set.size(0).height, colour, grey, &failure);
  if (outcome == BandedModelSet::BandOutcome::kGreyNotDerivable) {
    outcome =
        set.rewind(false, &failure)
            ? set.readBand(pool, set.size(0).height, colour, grey, &failure)
            : BandedModelSet::BandOutcome::kFailed;
  }
  if (outcome != BandedModelSet::BandOutcome::kRead) {
    reporter.error() << "Error: The model image " << failure
                     << " could not be decoded." << std::endl;
    return false;
  }
  sets.bandedModelSet.reset();
  sets.colourModelImages = colour;
  sets.greyModelImages = grey;
  sets.greySources.assign(colour.size(), GreySource::kHeld);
  return true;
}

}  // namespace

bool bandedStageRuns(const PhotometricSettings&) { return true; }

bool runPhotometricStage(const LoadedSets& sets,
                         const StageSettings& settings,
                         StageResult& result,
                         std::string* why) {
  if (sets.bandedModelSet) {
    if (bandedStageRuns(settings.photometric))
      return runBandedStage(sets, settings, result, why);
    // Settings whose steps take whole photographs: the set is decoded whole.
    LoadedSets held = sets;
    if (!holdBandedSet(held, settings.pool, settings.reporter)) {
      result = StageResult();
      return failure(why, "a model image could not be decoded.");
    }
    return runPhotometricStage(held, settings, result, why);
  }
  std::future<TextureFiles> textureFiles;
  if (!startStage(
          sets, settings, sets.greyModelImages, result, textureFiles, why))
    return false;
  const PhotometricSettings& photometric = settings.photometric;
  Reporter& reporter = settings.reporter;
  const std::string& modelPrefix = sets.modelPrefix;
  const int s = sets.s;
  const bool albedoTexture = photometric.texture == TextureSource::kAlbedo;
  const cv::Mat& lights = result.lightDirections;
  const int width = sets.width;
  const int height = sets.height;
  // The texture file and the normal-map cache are written while the stage
  // goes on, and are complete when it returns.
  PendingWrites writes(settings.pool);
  if (!albedoTexture) {
    result.texture = createTexture(modelPrefix,
                                   s,
                                   sets.colourModelImages,
                                   width,
                                   height,
                                   textureFiles.get(),
                                   writes,
                                   reporter);
  }
  // Only the least-squares solve derives the grey of a held-once set row by
  // row; the mask, the robust solve and its weights take the whole set.
  const bool robust = photometric.normals != NormalEstimator::kLeastSquares;
  const std::vector<cv::Mat> grey = photometric.useMask || robust
                                        ? wholeGreySet(sets, settings.pool)
                                        : sets.greyModelImages;
  if (photometric.useMask) {
    result.mask =
        sets.maskPath.empty()
            ? objectMask(modelPrefix, s, grey, width, height, reporter)
            : objectMaskFromFile(
                  sets.maskPath, s, grey, width, height, reporter);
    if (result.mask.empty()) {
      reporter.warning() << "Warning: No object mask could be read or built; "
                            "the whole frame is solved."
                         << std::endl;
    } else if (cv::countNonZero(result.mask) == 0) {
      // Every later step would run on nothing and end in a mesh of no
      // triangles, reported as a success.
      writes.wait();
      if (why) {
        *why = "the object mask (" + modelPrefix +
               "mask.png, or the one built from the photographs) selects no "
               "pixel.";
      }
      return false;
    }
  }

  std::vector<cv::Mat> weights;
  if (solveSurface(lights,
                   width,
                   height,
                   s,
                   modelPrefix,
                   grey,
                   sets.colourModelImages,
                   settings,
                   writes,
                   result,
                   weights,
                   sets.modelPaths) &&
      !result.heightMap.empty()) {
    smoothStageHeights(result, photometric);
    if (photometric.albedo || albedoTexture) {
      if (robust && weights.empty()) weights = thresholdWeights(grey);
      result.albedo = computeAlbedo(result.normalMap,
                                    lights,
                                    sets.colourModelImages,
                                    weights,
                                    result.mask,
                                    reporter);
      if (albedoTexture && !result.albedo.empty())
        result.albedo.convertTo(result.texture, CV_8UC3, 255.0);
    }
  }
  writes.wait();
  if (result.texture.empty())
    return failure(why, "no texture could be read or computed.");
  if (result.normalMap.empty() || result.heightMap.empty())
    return failure(why, "no normal map could be computed.");
  return true;
}

bool estimateNormalMap(const cv::Mat& lightDirections,
                       const std::vector<cv::Mat>& greyModelImages,
                       const std::vector<cv::Mat>& colourModelImages,
                       const StageSettings& settings,
                       StageResult& result,
                       std::vector<cv::Mat>& weights) {
  Reporter& reporter = settings.reporter;
  if (!lightsDetermineNormals(lightDirections, reporter) ||
      !modelImagesMatchLights(greyModelImages, lightDirections, reporter)) {
    return false;
  }
  const cv::Mat& first = greyModelImages.front().empty()
                             ? colourModelImages.front()
                             : greyModelImages.front();
  result.width = first.cols;
  result.height = first.rows;
  result.lightDirections = lightDirections;
  // Nothing is cached, so nothing is written.
  PendingWrites writes;
  cv::Mat p, q;
  if (!obtainNormals(lightDirections,
                     result.width,
                     result.height,
                     1,
                     std::string(),
                     settings,
                     result.mask,
                     result.lightIntensities,
                     greyModelImages,
                     colourModelImages,
                     result.normalMap,
                     p,
                     q,
                     weights,
                     writes,
                     {})) {
    return false;
  }
  result.nonFinitePixels = clearNonFinite(result.normalMap, p, q, result.mask);
  if (result.nonFinitePixels > 0) {
    reporter.warning() << "Warning: " << result.nonFinitePixels
                       << " pixels of the normal map are not finite; they are "
                          "taken as background."
                       << std::endl;
  }
  clearOutside(result.mask, result.normalMap, p, q);
  return true;
}

bool heightsFromNormalMap(const cv::Mat& normalMap,
                          const StageSettings& settings,
                          StageResult& result) {
  Reporter& reporter = settings.reporter;
  if (normalMap.empty() || normalMap.type() != CV_32FC3 ||
      (!result.mask.empty() && (result.mask.size() != normalMap.size() ||
                                result.mask.type() != CV_8UC1))) {
    reporter.error() << "Error: Heights need a CV_32FC3 normal map and a "
                        "CV_8U mask of its size."
                     << std::endl;
    return false;
  }
  result.width = normalMap.cols;
  result.height = normalMap.rows;
  cv::Mat p(normalMap.size(), CV_32F), q(normalMap.size(), CV_32F);
  gradientsFromNormals(normalMap, p, q);
  // A map that is not clean yet is cleaned on a copy; the caller's stays.
  if (!cv::checkRange(p) || !cv::checkRange(q) || !cv::checkRange(normalMap)) {
    cv::Mat cleaned = normalMap.clone();
    result.nonFinitePixels = clearNonFinite(cleaned, p, q, result.mask);
  }
  if (!result.mask.empty()) {
    p.setTo(0, result.mask == 0);
    q.setTo(0, result.mask == 0);
  }
  integrateSurface(p, q, settings, result);
  if (result.heightMap.empty()) return false;
  smoothStageHeights(result, settings.photometric);
  return true;
}
