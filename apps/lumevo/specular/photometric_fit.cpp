#include "photometric_fit.hpp"

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>

#include "albedo.hpp"
#include "shading_model.hpp"

namespace {

constexpr double kMaxPower = kMaxSpecularPower;
constexpr int kMinObservationsPerPixel = 3;

bool samplingInputsFit(const cv::Mat& normalMap,
                       const cv::Mat& lights,
                       const std::vector<cv::Mat>& images,
                       const cv::Mat& mask,
                       Reporter& reporter) {
  if (normalMap.empty() || normalMap.type() != CV_32FC3) {
    reporter.error()
        << "Error: the specular fit needs a three-channel float normal "
           "map."
        << std::endl;
    return false;
  }
  if (lights.type() != CV_32FC1 || lights.cols != 3 || images.empty() ||
      lights.rows != static_cast<int>(images.size())) {
    reporter.error()
        << "Error: the specular fit needs one light per colour image ("
        << lights.rows << " lights, " << images.size() << " images)."
        << std::endl;
    return false;
  }
  for (const cv::Mat& image : images) {
    if (image.type() != images.front().type() ||
        (image.type() != CV_8UC3 && image.type() != CV_16UC3) ||
        image.size() != normalMap.size()) {
      reporter.error()
          << "Error: the specular fit needs 8-bit colour images of the "
             "normal map's size."
          << std::endl;
      return false;
    }
  }
  if (!mask.empty() &&
      (mask.type() != CV_8UC1 || mask.size() != normalMap.size())) {
    reporter.error()
        << "Error: the specular fit's mask has the wrong size or type."
        << std::endl;
    return false;
  }
  return true;
}

// Row-major indices of the sampled pixels, ascending.
std::vector<int> drawPixels(const cv::Mat& mask,
                            cv::Size size,
                            int wanted,
                            unsigned seed) {
  const int total = size.area();
  const bool everywhere = mask.empty();
  const int inside = everywhere ? total : cv::countNonZero(mask);
  auto isInside = [&](int index) {
    return everywhere ||
           mask.ptr<uchar>(index / size.width)[index % size.width];
  };
  std::vector<int> chosen;
  if (inside <= 0 || wanted <= 0) return chosen;
  if (inside <= wanted) {
    for (int index = 0; index < total; ++index) {
      if (isInside(index)) chosen.push_back(index);
    }
    return chosen;
  }
  // Rejection sampling keeps the draw independent of the frame size; a mask
  // covering a sliver of the frame needs total / inside draws a pixel, which
  // stays far below one pass over the frame for any mask holding more pixels
  // than are wanted.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> any(0, total - 1);
  std::unordered_set<int> taken;
  taken.reserve(static_cast<size_t>(wanted) * 2);
  while (static_cast<int>(taken.size()) < wanted) {
    const int index = any(random);
    if (isInside(index)) taken.insert(index);
  }
  chosen.assign(taken.begin(), taken.end());
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

template <typename Value>
void mixInto(uint64_t& hash, const Value& value) {
  unsigned char bytes[sizeof(Value)];
  std::memcpy(bytes, &value, sizeof(Value));
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ull;  // 64-bit FNV-1a
  }
}

// The power as the solver sees it: u with power = 1 + (kMaxPower - 1) /
// (1 + exp(-u)), which keeps it within [1, kMaxPower] without bounds.
template <typename T>
T powerOf(const T& u) {
  using std::exp;
  return T(1) + T(kMaxPower - 1) / (T(1) + exp(-u));
}

double powerUnknownOf(double power) {
  const double f = std::clamp((power - 1) / (kMaxPower - 1), 1e-9, 1 - 1e-9);
  return std::log(f / (1 - f));
}

// Residual of one observation, its three channels, for the solver. The
// unknowns are intensity = a^2, the power through powerOf and scale = c^2,
// which keeps intensity >= 0, 1 <= power <= kMaxPower and scale >= 0
// without bounds (bounds make the solver search along projected steps, which
// costs more evaluations than the whole fit otherwise needs).
struct ObservationResidual {
  explicit ObservationResidual(const SpecularObservation& o)
      : cosine(o.cosine),
        mirror(o.mirror),
        value{o.value[0], o.value[1], o.value[2]},
        weight{o.weight[0], o.weight[1], o.weight[2]} {}

  template <typename T>
  bool operator()(const T* const albedo,
                  const T* const rootIntensity,
                  const T* const powerUnknown,
                  const T* const rootScale,
                  T* residual) const {
    const T intensity = rootIntensity[0] * rootIntensity[0];
    const T power = powerOf(powerUnknown[0]);
    const T scale = rootScale[0] * rootScale[0];
    const T lobe = shading::specularLobe(cosine, mirror, power);
    for (int k = 0; k < 3; ++k) {
      residual[k] =
          weight[k] *
          (scale * shading::shadeWithLobe(albedo[k], cosine, lobe, intensity) -
           value[k]);
    }
    return true;
  }

  const double cosine;
  const double mirror;
  const double value[3];
  const double weight[3];
};

// Closed-form steps of the starting point: for a power, the intensity that
// fits the samples best with the albedo held; for an intensity and power,
// the albedo of each pixel that fits best.
struct Start {
  double intensity = 0.0;
  double power = 1.0;
  double cost = std::numeric_limits<double>::infinity();
};

// The diffuse remainder of every observation, the part the lobe has to
// explain, and its squared sum.
struct Remainders {
  std::vector<cv::Vec3d> rest;
  double sumOfSquares = 0.0;
};

Remainders remaindersOf(const SpecularSamples& samples,
                        const std::vector<cv::Vec3f>& albedo) {
  Remainders r;
  r.rest.resize(samples.observations.size());
  for (size_t j = 0; j < samples.observations.size(); ++j) {
    const SpecularObservation& o = samples.observations[j];
    for (int k = 0; k < 3; ++k) {
      r.rest[j][k] = o.weight[k] * (o.value[k] - albedo[o.pixel][k] * o.cosine);
      r.sumOfSquares += r.rest[j][k] * r.rest[j][k];
    }
  }
  return r;
}

// One pass: sum (rest - I lobe)^2 = S - 2 I sum(lobe rest) + I^2 sum(lobe^2).
Start bestIntensityFor(const SpecularSamples& samples,
                       const Remainders& remainders,
                       double power) {
  double numerator = 0.0, denominator = 0.0;
  for (size_t j = 0; j < samples.observations.size(); ++j) {
    const SpecularObservation& o = samples.observations[j];
    const double lobe = shading::specularLobe(
        static_cast<double>(o.cosine), static_cast<double>(o.mirror), power);
    if (lobe == 0.0) continue;
    for (int k = 0; k < 3; ++k) {
      numerator += lobe * remainders.rest[j][k];
      denominator += o.weight[k] * lobe * lobe;
    }
  }
  Start start;
  start.power = power;
  start.intensity =
      denominator > 0 ? std::max(0.0, numerator / denominator) : 0;
  start.cost = remainders.sumOfSquares - 2.0 * start.intensity * numerator +
               start.intensity * start.intensity * denominator;
  return start;
}

std::vector<cv::Vec3f> albedoWithout(const SpecularSamples& samples,
                                     double intensity,
                                     double power) {
  std::vector<cv::Vec3d> numerator(samples.pixels.size(), cv::Vec3d(0, 0, 0));
  std::vector<cv::Vec3d> denominator(samples.pixels.size(), cv::Vec3d(0, 0, 0));
  for (const SpecularObservation& o : samples.observations) {
    const double specular =
        intensity * shading::specularLobe(static_cast<double>(o.cosine),
                                          static_cast<double>(o.mirror),
                                          power);
    for (int k = 0; k < 3; ++k) {
      numerator[o.pixel][k] += o.weight[k] * o.cosine * (o.value[k] - specular);
      denominator[o.pixel][k] += o.weight[k] * o.cosine * o.cosine;
    }
  }
  std::vector<cv::Vec3f> albedo(samples.pixels.size());
  for (size_t p = 0; p < albedo.size(); ++p) {
    for (int k = 0; k < 3; ++k) {
      albedo[p][k] =
          denominator[p][k] > 0
              ? static_cast<float>(numerator[p][k] / denominator[p][k])
              : samples.startAlbedo[p][k];
    }
  }
  return albedo;
}

// A coarse search over the power on a geometric grid, the albedo refined
// with the specular part taken out between rounds: the lobe is so non-linear
// in the power that a local solver started far off can settle on a wide,
// faint lobe.
Start searchStart(const SpecularSamples& samples) {
  std::vector<cv::Vec3f> albedo = samples.startAlbedo;
  Start best;
  for (int round = 0; round < 2; ++round) {
    best = Start();
    const Remainders remainders = remaindersOf(samples, albedo);
    std::vector<double> powers;
    for (double power = 1.0; power <= kMaxPower; power *= std::sqrt(2.0))
      powers.push_back(power);
    std::vector<Start> candidates(powers.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(powers.size())),
                      [&](const cv::Range& range) {
                        for (int i = range.start; i < range.end; ++i) {
                          candidates[i] =
                              bestIntensityFor(samples, remainders, powers[i]);
                        }
                      });
    for (const Start& candidate : candidates) {
      if (candidate.cost < best.cost) best = candidate;
    }
    albedo = albedoWithout(samples, best.intensity, best.power);
  }
  return best;
}

// Counts the channel residuals that enter the fit.
int weightedChannels(const SpecularSamples& samples) {
  int count = 0;
  for (const SpecularObservation& o : samples.observations) {
    for (float w : o.weight) count += w > 0 ? 1 : 0;
  }
  return count;
}

}  // namespace

uint64_t SpecularSamples::digest(const SpecularFitSettings& settings) const {
  uint64_t hash = 14695981039346656037ull;
  mixInto(hash, lights);
  mixInto(hash, imageSize.width);
  mixInto(hash, imageSize.height);
  for (const cv::Point& p : pixels) mixInto(hash, p);
  for (const cv::Vec3f& a : startAlbedo) mixInto(hash, a);
  for (const SpecularObservation& o : observations) {
    mixInto(hash, o.pixel);
    mixInto(hash, o.light);
    mixInto(hash, o.cosine);
    mixInto(hash, o.mirror);
    mixInto(hash, o.value);
    mixInto(hash, o.weight);
  }
  mixInto(hash, settings.fitLightScales);
  mixInto(hash, settings.samplePixels);
  mixInto(hash, settings.seed);
  mixInto(hash, settings.shadowThreshold);
  mixInto(hash, settings.lossScale);
  return hash;
}

SpecularSamples sampleSpecularObservations(
    const cv::Mat& normalMap,
    const cv::Mat& lightDirections,
    const std::vector<cv::Mat>& colourImages,
    const cv::Mat& mask,
    const SpecularFitSettings& settings,
    Reporter& reporter) {
  SpecularSamples samples;
  if (!samplingInputsFit(
          normalMap, lightDirections, colourImages, mask, reporter)) {
    return samples;
  }
  const int n = lightDirections.rows;
  const cv::Size size = normalMap.size();
  samples.lights = n;
  samples.imageSize = size;
  const std::vector<int> drawn =
      drawPixels(mask, size, settings.samplePixels, settings.seed);

  std::vector<cv::Vec3d> lights(n);
  for (int i = 0; i < n; ++i) {
    const float* l = lightDirections.ptr<float>(i);
    const cv::Vec3d d(l[0], l[1], l[2]);
    const double length = cv::norm(d);
    lights[i] = length > 0 ? d / length : cv::Vec3d(0, 0, 0);
  }

  // The drawn pixels packed into one row each, so that computeAlbedo solves
  // only them.
  const int count = static_cast<int>(drawn.size());
  cv::Mat packedNormals(1, std::max(count, 1), CV_32FC3, cv::Scalar(0, 0, 1));
  std::vector<cv::Mat> packedImages(n);
  // 16-bit photographs are sampled at their depth, their full scale 65535.
  const bool deep = colourImages.front().type() == CV_16UC3;
  const double full = deep ? 65535.0 : 255.0;
  for (cv::Mat& image : packedImages) {
    image.create(1, std::max(count, 1), colourImages.front().type());
    image.setTo(cv::Scalar(0, 0, 0));
  }
  std::vector<cv::Vec3d> unitNormals(count);
  std::vector<bool> usable(count, false);
  for (int p = 0; p < count; ++p) {
    const int row = drawn[p] / size.width, col = drawn[p] % size.width;
    const cv::Vec3f& stored = normalMap.ptr<cv::Vec3f>(row)[col];
    const cv::Vec3d normal(stored[0], stored[1], stored[2]);
    const double length = cv::norm(normal);
    if (std::isfinite(length) && length > 1e-6) {
      unitNormals[p] = normal / length;
      usable[p] = true;
      packedNormals.at<cv::Vec3f>(0, p) = cv::Vec3f(unitNormals[p]);
    }
    for (int i = 0; i < n; ++i) {
      if (deep) {
        packedImages[i].at<cv::Vec3w>(0, p) =
            colourImages[i].ptr<cv::Vec3w>(row)[col];
      } else {
        packedImages[i].at<cv::Vec3b>(0, p) =
            colourImages[i].ptr<cv::Vec3b>(row)[col];
      }
    }
  }
  cv::Mat packedLights(n, 3, CV_32F);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c)
      packedLights.at<float>(i, c) = static_cast<float>(lights[i][c]);
  }
  const cv::Mat albedo =
      computeAlbedo(packedNormals, packedLights, packedImages);
  if (albedo.empty()) return samples;

  const double threshold = settings.shadowThreshold * 3.0 * full;
  for (int p = 0; p < count; ++p) {
    if (!usable[p]) continue;
    const double nn[3] = {
        unitNormals[p][0], unitNormals[p][1], unitNormals[p][2]};
    std::vector<SpecularObservation> kept;
    for (int i = 0; i < n; ++i) {
      const double ll[3] = {lights[i][0], lights[i][1], lights[i][2]};
      const double cosine = shading::lambertCosine(nn, ll);
      if (!(cosine > 0)) continue;
      const cv::Vec3d v = deep ? cv::Vec3d(packedImages[i].at<cv::Vec3w>(0, p))
                               : cv::Vec3d(packedImages[i].at<cv::Vec3b>(0, p));
      if (v[0] + v[1] + v[2] < threshold) continue;
      SpecularObservation o;
      o.pixel = static_cast<int>(samples.pixels.size());
      o.light = i;
      o.cosine = static_cast<float>(cosine);
      o.mirror = static_cast<float>(
          shading::mirrorCosineTowardsCamera(nn, ll, cosine));
      bool any = false;
      for (int k = 0; k < 3; ++k) {
        o.value[k] = static_cast<float>(v[k]) / static_cast<float>(full);
        // A clipped channel says only that the truth was at least 1.
        o.weight[k] = v[k] < full ? 1.0f : 0.0f;
        any = any || v[k] < full;
      }
      if (any) kept.push_back(o);
    }
    if (static_cast<int>(kept.size()) < kMinObservationsPerPixel) continue;
    samples.pixels.emplace_back(drawn[p] % size.width, drawn[p] / size.width);
    samples.startAlbedo.push_back(albedo.at<cv::Vec3f>(0, p));
    samples.observations.insert(
        samples.observations.end(), kept.begin(), kept.end());
  }
  if (samples.pixels.empty()) {
    reporter.error()
        << "Error: no pixel has enough lit, unsaturated observations "
           "for the specular fit."
        << std::endl;
  }
  return samples;
}

double specularResidualRms(const SpecularSamples& samples,
                           double intensity,
                           double power,
                           const std::vector<double>& lightScales,
                           const std::vector<cv::Vec3f>& albedo) {
  const std::vector<cv::Vec3f>& a =
      albedo.empty() ? samples.startAlbedo : albedo;
  double sum = 0.0;
  int count = 0;
  for (const SpecularObservation& o : samples.observations) {
    const double scale = lightScales.empty() ? 1.0 : lightScales[o.light];
    for (int k = 0; k < 3; ++k) {
      if (!(o.weight[k] > 0)) continue;
      const double predicted =
          scale * shading::shade(static_cast<double>(a[o.pixel][k]),
                                 static_cast<double>(o.cosine),
                                 static_cast<double>(o.mirror),
                                 intensity,
                                 power);
      const double r = predicted - o.value[k];
      sum += r * r;
      ++count;
    }
  }
  return count > 0 ? std::sqrt(sum / count) : 0.0;
}

SpecularFit fitSpecularToSamples(const SpecularSamples& samples,
                                 const SpecularFitSettings& settings,
                                 Reporter& reporter) {
  SpecularFit fit;
  const int n = samples.lights;
  fit.lightScales.assign(std::max(n, 0), 1.0);
  fit.pixels = static_cast<int>(samples.pixels.size());
  fit.observations = static_cast<int>(samples.observations.size());
  if (samples.pixels.empty() || samples.observations.empty() || n <= 0) {
    reporter.error() << "Error: the specular fit has no observations to fit."
                     << std::endl;
    return fit;
  }
  fit.rmsBefore = specularResidualRms(
      samples, settings.startIntensity, settings.startPower);

  const Start start = searchStart(samples);
  std::vector<cv::Vec3d> albedo(samples.pixels.size());
  {
    const std::vector<cv::Vec3f> a =
        albedoWithout(samples, start.intensity, start.power);
    for (size_t p = 0; p < a.size(); ++p) albedo[p] = cv::Vec3d(a[p]);
  }
  // A root of exactly 0 would have no derivative to leave 0 by.
  double rootIntensity = std::max(std::sqrt(start.intensity), 1e-3);
  double powerUnknown = powerUnknownOf(start.power);
  std::vector<double> rootScales(n, 1.0);

  ceres::Problem problem;
  // One loss for every block; the problem deletes it once.
  ceres::LossFunction* loss = new ceres::HuberLoss(settings.lossScale);
  for (const SpecularObservation& o : samples.observations) {
    problem.AddResidualBlock(
        new ceres::AutoDiffCostFunction<ObservationResidual, 3, 3, 1, 1, 1>(
            new ObservationResidual(o)),
        loss,
        albedo[o.pixel].val,
        &rootIntensity,
        &powerUnknown,
        &rootScales[o.light]);
  }
  // Scaling every light up and every albedo and the intensity down by the
  // same factor explains the photographs equally well: the first light's
  // scale stays 1 while solving, and the scales are brought to mean 1 after.
  std::vector<bool> lightSeen(n, false);
  for (const SpecularObservation& o : samples.observations)
    lightSeen[o.light] = true;
  int freeScales = 0;
  bool gaugeHeld = false;
  for (int i = 0; i < n; ++i) {
    if (!lightSeen[i]) continue;
    if (!settings.fitLightScales || !gaugeHeld) {
      problem.SetParameterBlockConstant(&rootScales[i]);
      gaugeHeld = true;
    } else {
      ++freeScales;
    }
  }

  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_SCHUR;
  auto* ordering = new ceres::ParameterBlockOrdering;
  for (cv::Vec3d& a : albedo) ordering->AddElementToGroup(a.val, 0);
  ordering->AddElementToGroup(&rootIntensity, 1);
  ordering->AddElementToGroup(&powerUnknown, 1);
  for (int i = 0; i < n; ++i) {
    if (lightSeen[i]) ordering->AddElementToGroup(&rootScales[i], 1);
  }
  options.linear_solver_ordering.reset(ordering);
  options.num_threads = std::max(1, settings.threads);
  options.max_num_iterations = 100;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  fit.iterations = static_cast<int>(summary.iterations.size());
  if (!summary.IsSolutionUsable()) {
    reporter.error() << "Error: the specular fit did not converge: "
                     << summary.message << std::endl;
    return fit;
  }

  // Covariance of the roots of the intensity, the power and the free scales.
  std::vector<const double*> blocks = {&rootIntensity, &powerUnknown};
  for (int i = 0; i < n; ++i) {
    if (lightSeen[i] && !problem.IsParameterBlockConstant(&rootScales[i]))
      blocks.push_back(&rootScales[i]);
  }
  const size_t m = blocks.size();
  const int unknowns = 3 * fit.pixels + 2 + freeScales;
  const int residuals = weightedChannels(samples);
  // The covariance is that of unit residuals; the residuals' own variance
  // scales it.
  const double variance =
      residuals > unknowns ? 2.0 * summary.final_cost / (residuals - unknowns)
                           : std::numeric_limits<double>::quiet_NaN();
  std::vector<double> covariance(m * m,
                                 std::numeric_limits<double>::quiet_NaN());
  {
    ceres::Covariance::Options covarianceOptions;
    covarianceOptions.num_threads = options.num_threads;
    ceres::Covariance estimator(covarianceOptions);
    std::vector<std::pair<const double*, const double*>> pairs;
    for (size_t a = 0; a < m; ++a)
      for (size_t b = a; b < m; ++b) pairs.emplace_back(blocks[a], blocks[b]);
    const bool computed = estimator.Compute(pairs, &problem);
    if (computed) {
      for (size_t a = 0; a < m; ++a) {
        for (size_t b = a; b < m; ++b) {
          double value = 0.0;
          estimator.GetCovarianceBlock(blocks[a], blocks[b], &value);
          covariance[a * m + b] = covariance[b * m + a] = value * variance;
        }
      }
    }
  }

  // Back from the roots, with mean-one scales: intensity and albedo take the
  // common factor. The deviations follow to first order.
  std::vector<double> scales(n, 1.0);
  double mean = 0.0;
  int seen = 0;
  for (int i = 0; i < n; ++i) {
    scales[i] = rootScales[i] * rootScales[i];
    if (lightSeen[i]) {
      mean += scales[i];
      ++seen;
    }
  }
  mean = seen > 0 ? mean / seen : 1.0;
  const double intensity = rootIntensity * rootIntensity;
  std::vector<double> gradient(m, 0.0);
  gradient[0] = 2.0 * rootIntensity * mean;
  for (size_t b = 2; b < m; ++b)
    gradient[b] = intensity * 2.0 * *blocks[b] / seen;
  double intensityVariance = 0.0;
  for (size_t a = 0; a < m; ++a) {
    for (size_t b = 0; b < m; ++b) {
      intensityVariance += gradient[a] * covariance[a * m + b] * gradient[b];
    }
  }
  fit.intensity = intensity * mean;
  fit.power = powerOf(powerUnknown);
  fit.intensityDeviation = std::sqrt(intensityVariance);
  // d power / d u = (power - 1) (1 - (power - 1) / (kMaxPower - 1)).
  const double slope =
      (fit.power - 1) * (1 - (fit.power - 1) / (kMaxPower - 1));
  fit.powerDeviation = slope * std::sqrt(covariance[m + 1]);
  std::vector<cv::Vec3f> solved(albedo.size());
  for (size_t p = 0; p < albedo.size(); ++p)
    solved[p] = cv::Vec3f(albedo[p] * mean);
  for (int i = 0; i < n; ++i)
    fit.lightScales[i] = lightSeen[i] ? scales[i] / mean : 1.0;
  fit.rmsAfter = specularResidualRms(
      samples, fit.intensity, fit.power, fit.lightScales, solved);
  fit.solved = true;
  return fit;
}

SpecularFit fitSpecular(const cv::Mat& normalMap,
                        const cv::Mat& lightDirections,
                        const std::vector<cv::Mat>& colourImages,
                        const cv::Mat& mask,
                        const SpecularFitSettings& settings,
                        Reporter& reporter) {
  const SpecularSamples samples = sampleSpecularObservations(
      normalMap, lightDirections, colourImages, mask, settings, reporter);
  if (samples.pixels.empty()) {
    SpecularFit fit;
    fit.lightScales.assign(std::max(samples.lights, 0), 1.0);
    return fit;
  }
  return fitSpecularToSamples(samples, settings, reporter);
}

namespace {

// A deviation the covariance could not give (a degenerate fit) says so.
std::string deviationText(double deviation) {
  if (!std::isfinite(deviation)) return "unknown";
  std::ostringstream text;
  text << deviation;
  return text.str();
}

}  // namespace

void printSpecularFit(const SpecularFit& fit,
                      bool lightScalesFitted,
                      std::ostream& out) {
  out << "Specular Intensity: " << fit.intensity << " (standard deviation "
      << deviationText(fit.intensityDeviation) << ")\n";
  out << "Specular Power: " << fit.power << " (standard deviation "
      << deviationText(fit.powerDeviation) << ")\n";
  if (lightScalesFitted) {
    out << "Light scales:";
    for (double scale : fit.lightScales) out << " " << scale;
    out << "\n";
  }
  if (fit.power > 0.99 * kMaxSpecularPower) {
    out << "The specular power is at its bound of " << kMaxSpecularPower
        << ": the photographs show no lobe that the normals resolve.\n";
  }
  out << "Specular fit: " << fit.pixels << " pixels, " << fit.observations
      << " observations, " << fit.iterations << " iterations.\n";
  out << "Specular RMS residual: " << fit.rmsBefore << " -> " << fit.rmsAfter
      << "\n";
}
