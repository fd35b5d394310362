#include "photometric_fit.hpp"

#include <ceres/ceres.h>

#include <Eigen/Dense>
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
#include "colour_bands.hpp"
#include "shading_model.hpp"

namespace {

constexpr double kMaxPower = kMaxSpecularPower;
constexpr int kMinObservationsPerPixel = 3;
constexpr double kScaleFloor = 0.05;
constexpr double kScaleLobe = 0.002;
constexpr int kScaleRounds = 3;
constexpr size_t kMinScaleObservations = 50;
constexpr int kMaxIterations = 100;

bool samplingInputsFit(const cv::Mat& normalMap,
                       const cv::Mat& lights,
                       const ColourBands& images,
                       const cv::Mat& mask,
                       Reporter& reporter) {
  if (normalMap.empty() || normalMap.type() != CV_32FC3) {
    reporter.error()
        << "Error: the specular fit needs a three-channel float normal "
           "map."
        << std::endl;
    return false;
  }
  if (lights.type() != CV_32FC1 || lights.cols != 3 || images.count() == 0 ||
      lights.rows != images.count()) {
    reporter.error()
        << "Error: the specular fit needs one light per colour image ("
        << lights.rows << " lights, " << images.count() << " images)."
        << std::endl;
    return false;
  }
  for (int i = 0; i < images.count(); ++i) {
    if (images.type(i) != images.type(0) ||
        (images.type(i) != CV_8UC3 && images.type(i) != CV_16UC3) ||
        images.size(i) != normalMap.size()) {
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
  // Written for the sign of u, so that exp never overflows: at a power
  // pressed against 1 the other form's derivative is infinity over infinity.
  if (u < T(0)) {
    const T e = exp(u);
    return T(1) + T(kMaxPower - 1) * e / (T(1) + e);
  }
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

// The same observation with the pixel's normal among the unknowns, and the
// light's direction too: the pixel's block is (g0, g1, albedo blue, green,
// red), the normal being (g0, g1, 1) made unit (a surface the camera sees
// faces it, so the gradient form covers every normal the photographs can show
// and needs no constraint to stay unit); the light's block moves the
// direction found on the chrome sphere along two tangents of it. A light a
// fraction of a degree off bends every pixel's normal and shifts every lobe
// the same way, an error no number of pixels averages out.
struct JointResidual {
  JointResidual(const SpecularObservation& o,
                const cv::Vec3d& l,
                const cv::Vec3d& t1,
                const cv::Vec3d& t2)
      : light{l[0], l[1], l[2]},
        tangent1{t1[0], t1[1], t1[2]},
        tangent2{t2[0], t2[1], t2[2]},
        value{o.value[0], o.value[1], o.value[2]},
        weight{o.weight[0], o.weight[1], o.weight[2]} {}

  template <typename T>
  bool operator()(const T* const pixel,
                  const T* const rootIntensity,
                  const T* const powerUnknown,
                  const T* const rootScale,
                  const T* const lightOffset,
                  T* residual) const {
    using std::sqrt;
    const T length = sqrt(pixel[0] * pixel[0] + pixel[1] * pixel[1] + T(1));
    const T n[3] = {pixel[0] / length, pixel[1] / length, T(1) / length};
    T l[3];
    for (int c = 0; c < 3; ++c) {
      l[c] = T(light[c]) + lightOffset[0] * tangent1[c] +
             lightOffset[1] * tangent2[c];
    }
    const T lightLength = sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
    for (T& component : l) component /= lightLength;
    const T cosine = shading::lambertCosine(n, l);
    const T mirror = shading::mirrorCosineTowardsCamera(n, l, cosine);
    const T intensity = rootIntensity[0] * rootIntensity[0];
    const T power = powerOf(powerUnknown[0]);
    const T scale = rootScale[0] * rootScale[0];
    // Where the mirror direction all but misses the camera the lobe is 0 to
    // twelve places; its derivative through log(e . r) would be 0 times an
    // infinity there.
    const T lobe =
        mirror > T(1e-12) ? shading::specularLobe(cosine, mirror, power) : T(0);
    for (int k = 0; k < 3; ++k) {
      residual[k] =
          weight[k] * (scale * shading::shadeWithLobe(
                                   pixel[2 + k], cosine, lobe, intensity) -
                       value[k]);
    }
    return true;
  }

  const double light[3];
  const double tangent1[3];
  const double tangent2[3];
  const double value[3];
  const double weight[3];
};

// The same with the unknowns shared by every observation in one block (the
// root of the intensity and the power's unknown) and those of its light in
// another (the root of its scale and its two offsets): the solver eliminates
// the pixels' blocks one by one and spends its time on every pair of the
// other blocks that an observation touches, four blocks giving sixteen
// pairs, two giving four.
struct GroupedJointResidual {
  GroupedJointResidual(const SpecularObservation& o,
                       const cv::Vec3d& l,
                       const cv::Vec3d& t1,
                       const cv::Vec3d& t2)
      : joint(o, l, t1, t2) {}

  template <typename T>
  bool operator()(const T* const pixel,
                  const T* const lobe,
                  const T* const light,
                  T* residual) const {
    return joint(pixel, lobe, lobe + 1, light, light + 1, residual);
  }

  const JointResidual joint;
};

// Two unit tangents of a unit light: the first along the azimuth about the
// camera axis (which turning every light and normal about that axis moves,
// and nothing in the photographs can see), the second along the tilt.
void lightTangents(const cv::Vec3d& l, cv::Vec3d& azimuth, cv::Vec3d& tilt) {
  azimuth = cv::Vec3d(-l[1], l[0], 0.0);
  const double length = cv::norm(azimuth);
  azimuth = length > 1e-9 ? azimuth / length : cv::Vec3d(0, 1, 0);
  tilt = l.cross(azimuth);
}

// Gradients of a normal that lies close to the image plane are capped, so
// that the solver starts from a finite point; such pixels are rare and the
// solve moves them where their photographs say.
constexpr double kMaxStartGradient = 20.0;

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

// The brightness of each light against the start model: the median, over
// the observations the light makes, of the observed value over the diffuse
// one. A light source brighter or dimmer than the others scales every pixel
// it lights by the same factor, which no pixel's normal or albedo can take
// up; the model without scales then pulls the normals and the lobe towards
// whatever compromise fits the mismatch least badly, and creeps there over
// many iterations. Only observations the start's lobe leaves alone enter,
// the albedo of each pixel included: where the lobe counts, the start's
// coarse power would be read as the light's brightness. 0 for a light with
// too few such observations.
std::vector<double> startLightScales(const SpecularSamples& samples,
                                     const Start& start) {
  const size_t pixels = samples.pixels.size();
  auto diffuseOnly = [&](const SpecularObservation& o) {
    const double specular =
        start.intensity * shading::specularLobe(static_cast<double>(o.cosine),
                                                static_cast<double>(o.mirror),
                                                start.power);
    return o.cosine > 0 && specular < kScaleLobe;
  };
  // Each pixel's albedo takes in the brightness of every light that reaches
  // it, which draws the lights' ratios towards one; a few rounds with the
  // scales found so far divided out take that back.
  std::vector<double> scales(std::max(samples.lights, 0), 1.0);
  for (int round = 0; round < kScaleRounds; ++round) {
    std::vector<cv::Vec3d> numerator(pixels, cv::Vec3d(0, 0, 0));
    std::vector<cv::Vec3d> denominator(pixels, cv::Vec3d(0, 0, 0));
    for (const SpecularObservation& o : samples.observations) {
      if (!diffuseOnly(o) || !(scales[o.light] > 0)) continue;
      const double lit = o.cosine * scales[o.light];
      for (int k = 0; k < 3; ++k) {
        numerator[o.pixel][k] += o.weight[k] * lit * o.value[k];
        denominator[o.pixel][k] += o.weight[k] * lit * lit;
      }
    }
    std::vector<std::vector<float>> ratios(scales.size());
    for (const SpecularObservation& o : samples.observations) {
      if (!diffuseOnly(o)) continue;
      for (int k = 0; k < 3; ++k) {
        if (!(o.weight[k] > 0) || !(denominator[o.pixel][k] > 0)) continue;
        const double predicted =
            numerator[o.pixel][k] / denominator[o.pixel][k] * o.cosine;
        // Dark predictions are mostly quantisation and shadow edge.
        if (!(predicted > kScaleFloor)) continue;
        ratios[o.light].push_back(static_cast<float>(o.value[k] / predicted));
      }
    }
    for (size_t i = 0; i < ratios.size(); ++i) {
      std::vector<float>& r = ratios[i];
      if (r.size() < kMinScaleObservations) {
        scales[i] = 0.0;
        continue;
      }
      std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
      scales[i] = r[r.size() / 2];
    }
  }
  return scales;
}

// The largest relative departure of a light's brightness from the mean.
double scaleSpread(const std::vector<double>& scales) {
  double mean = 0.0;
  int count = 0;
  for (double s : scales) {
    if (s > 0) {
      mean += s;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  mean /= count;
  double spread = 0.0;
  for (double s : scales) {
    if (s > 0) spread = std::max(spread, std::abs(s / mean - 1.0));
  }
  return spread;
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
  mixInto(hash, settings.refineNormals);
  return hash;
}

SpecularSamples sampleSpecularObservations(
    const cv::Mat& normalMap,
    const cv::Mat& lightDirections,
    const std::vector<cv::Mat>& colourImages,
    const cv::Mat& mask,
    const SpecularFitSettings& settings,
    Reporter& reporter) {
  return sampleSpecularObservations(normalMap,
                                    lightDirections,
                                    ColourBands::held(colourImages),
                                    mask,
                                    settings,
                                    reporter);
}

SpecularSamples sampleSpecularObservations(const cv::Mat& normalMap,
                                           const cv::Mat& lightDirections,
                                           const ColourBands& colourImages,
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
  const bool deep = colourImages.type(0) == CV_16UC3;
  const double full = deep ? 65535.0 : 255.0;
  for (cv::Mat& image : packedImages) {
    image.create(1, std::max(count, 1), colourImages.type(0));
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
  }
  // The photographs' colour at the drawn pixels, taken band by band: the
  // drawn pixels in the order of their rows, walked as the bands come.
  std::vector<int> byRow(count);
  for (int p = 0; p < count; ++p) byRow[p] = p;
  std::stable_sort(byRow.begin(), byRow.end(), [&](int a, int b) {
    return drawn[a] / size.width < drawn[b] / size.width;
  });
  std::size_t next = 0;
  std::string failure;
  const bool read = colourImages.forEachBand(
      [&](int y0, int y1, const std::vector<cv::Mat>& band) {
        for (; next < byRow.size(); ++next) {
          const int p = byRow[next];
          const int row = drawn[p] / size.width, col = drawn[p] % size.width;
          if (row < y0) continue;
          if (row >= y1) break;
          for (int i = 0; i < n; ++i) {
            if (deep) {
              packedImages[i].at<cv::Vec3w>(0, p) =
                  band[i].ptr<cv::Vec3w>(row - y0)[col];
            } else {
              packedImages[i].at<cv::Vec3b>(0, p) =
                  band[i].ptr<cv::Vec3b>(row - y0)[col];
            }
          }
        }
      },
      &failure);
  if (!read) {
    reporter.error() << "Error: The model image " << failure
                     << "; the specular fit has no samples." << std::endl;
    return samples;
  }
  samples.lightVectors = lights;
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
      // With the normal among the unknowns a light is kept by what the
      // photograph shows, not by the normal it is to correct, so that every
      // estimator of the normals hands the fit the same observations.
      if (!(cosine > 0) && !settings.refineNormals) continue;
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
    samples.startNormal.push_back(cv::Vec3f(unitNormals[p]));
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

namespace {

// One residual block as the fit built it, for the per-pixel accounting of
// the uncertainty after the solve.
struct Term {
  ceres::CostFunction* cost = nullptr;
  int pixel = 0;
  // The global blocks after the pixel's own, and for each of their values
  // its column among the free globals (-1: held constant).
  std::vector<double*> globals;
  std::vector<std::vector<int>> columns;
};

// Covariance of the global unknowns (the root of the intensity, the power's
// unknown and the free light scales, in this order) with the sampled pixel
// as the independent unit:
//
//   H = sum_p S_p,  S_p the Schur complement of pixel p's own block in its
//       Gauss-Newton matrix (its information on the globals once its albedo
//       and normal are free to absorb what they can);
//   g_p = the pixel's reduced score on the globals;
//   cov = P / (P - 1) H^-1 (sum_p g_p g_p^T) H^-1.
//
// The residual-scaled inverse Hessian counts every channel of every light as
// an independent measurement; errors that one pixel's observations share (its
// normal's error, a texture edge, the lobe's own misfit) then give
// deviations far smaller than the estimate's spread from one sample of
// pixels to the next. The Huber loss enters as its weights at the solution.
// Empty when the globals are not determined (a singular H).
std::vector<double> pixelCovariance(const std::vector<Term>& terms,
                                    int pixels,
                                    int local,
                                    const std::vector<double*>& pixelBlocks,
                                    int globals,
                                    double lossScale) {
  using Matrix = Eigen::MatrixXd;
  using Vector = Eigen::VectorXd;
  const int m = globals;
  Matrix information = Matrix::Zero(m, m);
  Matrix meat = Matrix::Zero(m, m);
  Matrix a(local, local), b(local, m), c(m, m);
  Vector be(local), bg(m);
  size_t t = 0;
  int counted = 0;
  double residual[3];
  std::vector<std::vector<double>> jacobianValues;
  std::vector<double*> parameters, jacobians;
  Vector je(local), jg(m);
  for (int p = 0; p < pixels; ++p) {
    a.setZero();
    b.setZero();
    c.setZero();
    be.setZero();
    bg.setZero();
    bool any = false;
    for (; t < terms.size() && terms[t].pixel == p; ++t) {
      const Term& term = terms[t];
      const size_t blocks = 1 + term.globals.size();
      parameters.assign(1, pixelBlocks[p]);
      parameters.insert(
          parameters.end(), term.globals.begin(), term.globals.end());
      jacobianValues.resize(blocks);
      jacobianValues[0].assign(3 * local, 0.0);
      for (size_t g = 0; g < term.globals.size(); ++g)
        jacobianValues[g + 1].assign(3 * term.columns[g].size(), 0.0);
      jacobians.resize(blocks);
      for (size_t g = 0; g < blocks; ++g)
        jacobians[g] = jacobianValues[g].data();
      if (!term.cost->Evaluate(parameters.data(), residual, jacobians.data()))
        continue;
      const double squared = residual[0] * residual[0] +
                             residual[1] * residual[1] +
                             residual[2] * residual[2];
      const double weight = squared > lossScale * lossScale
                                ? std::sqrt(lossScale / std::sqrt(squared))
                                : 1.0;
      for (int k = 0; k < 3; ++k) {
        const double r = weight * residual[k];
        for (int e = 0; e < local; ++e)
          je[e] = weight * jacobianValues[0][k * local + e];
        jg.setZero();
        for (size_t g = 0; g < term.globals.size(); ++g) {
          const std::vector<int>& columns = term.columns[g];
          const int size = static_cast<int>(columns.size());
          for (int v = 0; v < size; ++v) {
            if (columns[v] >= 0)
              jg[columns[v]] += weight * jacobianValues[g + 1][k * size + v];
          }
        }
        a += je * je.transpose();
        b += je * jg.transpose();
        c += jg * jg.transpose();
        be += je * r;
        bg += jg * r;
      }
      any = true;
    }
    if (!any) continue;
    const Matrix aInverse = a.completeOrthogonalDecomposition().pseudoInverse();
    information += c - b.transpose() * aInverse * b;
    const Vector score = bg - b.transpose() * aInverse * be;
    meat += score * score.transpose();
    ++counted;
  }
  if (counted < 2) return {};
  Eigen::LDLT<Matrix> solver(information);
  if (solver.info() != Eigen::Success || !solver.isPositive()) return {};
  const Matrix inverse = solver.solve(Matrix::Identity(m, m));
  if (!inverse.allFinite() || inverse.diagonal().minCoeff() <= 0) return {};
  const Matrix covariance =
      inverse * meat * inverse * (counted / (counted - 1.0));
  std::vector<double> out(static_cast<size_t>(m) * m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) out[i * m + j] = covariance(i, j);
  return out;
}

}  // namespace

namespace {

// One solve of the samples; `pixelSquares` receives each pixel's sum of
// squared channel residuals and `pixelChannels` their count.
SpecularFit solveSamples(const SpecularSamples& samples,
                         const SpecularFitSettings& settings,
                         Reporter& reporter,
                         std::vector<double>& pixelSquares,
                         std::vector<int>& pixelChannels) {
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
  const bool refine = settings.refineNormals &&
                      samples.startNormal.size() == samples.pixels.size() &&
                      static_cast<int>(samples.lightVectors.size()) == n;
  fit.rmsBefore = specularResidualRms(
      samples, settings.startIntensity, settings.startPower);

  const Start start = searchStart(samples);
  // Each pixel's block: its albedo, after the gradients of its normal when
  // those are refined.
  const int local = refine ? 5 : 3;
  const int offset = refine ? 2 : 0;
  std::vector<double> pixelValues(samples.pixels.size() * local, 0.0);
  std::vector<double*> pixelBlocks(samples.pixels.size());
  {
    const std::vector<cv::Vec3f> a =
        albedoWithout(samples, start.intensity, start.power);
    for (size_t p = 0; p < a.size(); ++p) {
      double* block = &pixelValues[p * local];
      pixelBlocks[p] = block;
      if (refine) {
        const cv::Vec3f& normal = samples.startNormal[p];
        const double z = std::max(static_cast<double>(normal[2]), 1e-6);
        block[0] =
            std::clamp(normal[0] / z, -kMaxStartGradient, kMaxStartGradient);
        block[1] =
            std::clamp(normal[1] / z, -kMaxStartGradient, kMaxStartGradient);
      }
      for (int k = 0; k < 3; ++k) block[offset + k] = a[p][k];
    }
  }
  // A root of exactly 0 would have no derivative to leave 0 by.
  double rootIntensity = std::max(std::sqrt(start.intensity), 1e-3);
  double powerUnknown = powerUnknownOf(start.power);
  std::vector<double> rootScales(n, 1.0);

  // Scaling every light up and every albedo and the intensity down by the
  // same factor explains the photographs equally well: the first light's
  // scale stays 1 while solving, and the scales are brought to mean 1 after.
  std::vector<bool> lightSeen(n, false);
  for (const SpecularObservation& o : samples.observations)
    lightSeen[o.light] = true;
  int freeScales = 0;
  bool gaugeHeld = false;
  std::vector<int> freeIndex(n, -1);
  for (int i = 0; i < n; ++i) {
    if (!lightSeen[i]) continue;
    if (settings.fitLightScales && gaugeHeld) {
      freeIndex[i] = 2 + freeScales;
      ++freeScales;
    }
    gaugeHeld = true;
  }
  // Turning every light and normal about the camera axis changes nothing the
  // camera sees: the azimuth of the most tilted light stays where the sphere
  // put it.
  std::vector<double> lightOffsets(2 * n, 0.0);
  std::vector<cv::Vec3d> azimuths(n), tilts(n);
  std::vector<std::vector<int>> lightColumns(n, std::vector<int>{-1, -1});
  int globals = 2 + freeScales;
  int anchor = -1;
  if (refine) {
    for (int i = 0; i < n; ++i) {
      lightTangents(samples.lightVectors[i], azimuths[i], tilts[i]);
      if (lightSeen[i] && (anchor < 0 || samples.lightVectors[i][2] <
                                             samples.lightVectors[anchor][2])) {
        anchor = i;
      }
    }
    for (int i = 0; i < n; ++i) {
      if (!lightSeen[i]) continue;
      if (i != anchor) lightColumns[i][0] = globals++;
      lightColumns[i][1] = globals++;
    }
  }

  // The grouped blocks of the joint problem, copied back after the solve.
  double lobeBlock[2] = {rootIntensity, powerUnknown};
  std::vector<double> lightBlocks(3 * n, 0.0);
  for (int i = 0; i < n; ++i) {
    lightBlocks[3 * i] = rootScales[i];
    lightBlocks[3 * i + 1] = lightOffsets[2 * i];
    lightBlocks[3 * i + 2] = lightOffsets[2 * i + 1];
  }

  ceres::Problem problem;
  // One loss for every block; the problem deletes it once.
  ceres::LossFunction* loss = new ceres::HuberLoss(settings.lossScale);
  std::vector<Term> terms;
  terms.reserve(samples.observations.size());
  for (const SpecularObservation& o : samples.observations) {
    Term term;
    term.pixel = o.pixel;
    if (refine) {
      double* light = &lightBlocks[3 * o.light];
      term.globals = {lobeBlock, light};
      term.columns = {{0, 1},
                      {freeIndex[o.light],
                       lightColumns[o.light][0],
                       lightColumns[o.light][1]}};
      term.cost =
          new ceres::AutoDiffCostFunction<GroupedJointResidual, 3, 5, 2, 3>(
              new GroupedJointResidual(o,
                                       samples.lightVectors[o.light],
                                       azimuths[o.light],
                                       tilts[o.light]));
      problem.AddResidualBlock(
          term.cost, loss, pixelBlocks[o.pixel], lobeBlock, light);
    } else {
      term.globals = {&rootIntensity, &powerUnknown, &rootScales[o.light]};
      term.columns = {{0}, {1}, {freeIndex[o.light]}};
      term.cost =
          new ceres::AutoDiffCostFunction<ObservationResidual, 3, 3, 1, 1, 1>(
              new ObservationResidual(o));
      problem.AddResidualBlock(term.cost,
                               loss,
                               pixelBlocks[o.pixel],
                               &rootIntensity,
                               &powerUnknown,
                               &rootScales[o.light]);
    }
    terms.push_back(std::move(term));
  }
  for (int i = 0; i < n; ++i) {
    if (!lightSeen[i]) continue;
    if (refine) {
      std::vector<int> held;
      if (freeIndex[i] < 0) held.push_back(0);
      if (i == anchor) held.push_back(1);
      if (!held.empty()) {
        problem.SetManifold(&lightBlocks[3 * i],
                            new ceres::SubsetManifold(3, held));
      }
    } else if (freeIndex[i] < 0) {
      problem.SetParameterBlockConstant(&rootScales[i]);
    }
  }

  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_SCHUR;
  auto* ordering = new ceres::ParameterBlockOrdering;
  for (double* block : pixelBlocks) ordering->AddElementToGroup(block, 0);
  if (refine) {
    ordering->AddElementToGroup(lobeBlock, 1);
    for (int i = 0; i < n; ++i) {
      if (lightSeen[i]) ordering->AddElementToGroup(&lightBlocks[3 * i], 1);
    }
  } else {
    ordering->AddElementToGroup(&rootIntensity, 1);
    ordering->AddElementToGroup(&powerUnknown, 1);
    for (int i = 0; i < n; ++i) {
      if (lightSeen[i]) ordering->AddElementToGroup(&rootScales[i], 1);
    }
  }
  options.linear_solver_ordering.reset(ordering);
  // One thread: the Schur complement's sums are then taken in one order,
  // so that the same samples give the same fit to the last bit (the cache
  // and the tests rely on it). The problem is a few thousand pixels
  // whatever the photographs' size.
  options.num_threads = 1;
  options.max_num_iterations = kMaxIterations;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  fit.iterations = static_cast<int>(summary.iterations.size());
  fit.stoppedAtLimit = summary.termination_type == ceres::NO_CONVERGENCE;
  fit.lightScalesFitted = settings.fitLightScales;
  if (refine) {
    rootIntensity = lobeBlock[0];
    powerUnknown = lobeBlock[1];
    for (int i = 0; i < n; ++i) {
      rootScales[i] = lightBlocks[3 * i];
      lightOffsets[2 * i] = lightBlocks[3 * i + 1];
      lightOffsets[2 * i + 1] = lightBlocks[3 * i + 2];
    }
  }
  if (!summary.IsSolutionUsable()) {
    reporter.error() << "Error: the specular fit did not converge: "
                     << summary.message << std::endl;
    return fit;
  }

  const int m = globals;
  std::vector<double> covariance = pixelCovariance(
      terms, fit.pixels, local, pixelBlocks, m, settings.lossScale);
  if (covariance.empty()) {
    covariance.assign(static_cast<size_t>(m) * m,
                      std::numeric_limits<double>::quiet_NaN());
  }
  // The value of each free scale's root, by its column.
  std::vector<double> rootOfColumn(m, 0.0);
  for (int i = 0; i < n; ++i) {
    if (freeIndex[i] >= 0) rootOfColumn[freeIndex[i]] = rootScales[i];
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
  for (int b = 2; b < 2 + freeScales; ++b)
    gradient[b] = intensity * 2.0 * rootOfColumn[b] / seen;
  double intensityVariance = 0.0;
  for (int a = 0; a < m; ++a) {
    for (int b = 0; b < m; ++b) {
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
  for (int i = 0; i < n; ++i)
    fit.lightScales[i] = lightSeen[i] ? scales[i] / mean : 1.0;
  // The residuals do not change when the common factor moves between the
  // scales and the albedo, so they are read off the solved problem.
  {
    double sum = 0.0;
    double value[3];
    std::vector<const double*> parameters;
    for (const Term& term : terms) {
      parameters.assign(1, pixelBlocks[term.pixel]);
      parameters.insert(
          parameters.end(), term.globals.begin(), term.globals.end());
      if (!term.cost->Evaluate(parameters.data(), value, nullptr)) continue;
      for (double v : value) {
        sum += v * v;
        pixelSquares[term.pixel] += v * v;
      }
    }
    for (const SpecularObservation& o : samples.observations) {
      for (float w : o.weight) pixelChannels[o.pixel] += w > 0 ? 1 : 0;
    }
    const int channels = weightedChannels(samples);
    fit.rmsAfter = channels > 0 ? std::sqrt(sum / channels) : 0.0;
  }
  fit.solved = true;
  judgeSpecularFit(fit);
  return fit;
}

// The samples without the pixels not kept, renumbered.
SpecularSamples keepPixels(const SpecularSamples& samples,
                           const std::vector<bool>& keep) {
  SpecularSamples kept;
  kept.lights = samples.lights;
  kept.imageSize = samples.imageSize;
  kept.lightVectors = samples.lightVectors;
  std::vector<int> index(samples.pixels.size(), -1);
  for (size_t p = 0; p < samples.pixels.size(); ++p) {
    if (!keep[p]) continue;
    index[p] = static_cast<int>(kept.pixels.size());
    kept.pixels.push_back(samples.pixels[p]);
    kept.startAlbedo.push_back(samples.startAlbedo[p]);
    if (p < samples.startNormal.size())
      kept.startNormal.push_back(samples.startNormal[p]);
  }
  for (const SpecularObservation& o : samples.observations) {
    if (index[o.pixel] < 0) continue;
    kept.observations.push_back(o);
    kept.observations.back().pixel = index[o.pixel];
  }
  return kept;
}

// A pixel whose residual stays this many times the typical one after the
// solve is taken for one the model does not describe.
constexpr double kOutlierFactor = 4.0;
constexpr int kTrimRounds = 3;

}  // namespace

namespace {

SpecularFit solveAndTrim(const SpecularSamples& samples,
                         const SpecularFitSettings& settings,
                         Reporter& reporter) {
  std::vector<double> squares(samples.pixels.size(), 0.0);
  std::vector<int> channels(samples.pixels.size(), 0);
  SpecularFit fit =
      solveSamples(samples, settings, reporter, squares, channels);
  if (!fit.solved || !settings.refineNormals) return fit;
  // With its normal free a pixel can settle in the wrong basin (a lobe
  // explained by a bent normal, a texture edge, an inter-reflection); the
  // Huber loss bounds such a pixel's pull but does not remove it, and it
  // biases the lobe for every other pixel. Those whose residual stays far
  // above the typical one are left out and the fit is solved again, until
  // none is (a few rounds at most).
  SpecularSamples current = samples;
  for (int round = 0; round < kTrimRounds; ++round) {
    std::vector<double> rms;
    for (size_t p = 0; p < squares.size(); ++p) {
      if (channels[p] > 0) rms.push_back(std::sqrt(squares[p] / channels[p]));
    }
    if (rms.size() < 8) return fit;
    std::nth_element(rms.begin(), rms.begin() + rms.size() / 2, rms.end());
    const double typical = std::max(rms[rms.size() / 2], 0.5 / 255);
    std::vector<bool> keep(current.pixels.size(), true);
    int dropped = 0;
    for (size_t p = 0; p < squares.size(); ++p) {
      const double own =
          channels[p] > 0 ? std::sqrt(squares[p] / channels[p]) : 0.0;
      if (own > kOutlierFactor * typical) {
        keep[p] = false;
        ++dropped;
      }
    }
    if (dropped == 0 || dropped * 4 > static_cast<int>(current.pixels.size())) {
      return fit;
    }
    current = keepPixels(current, keep);
    squares.assign(current.pixels.size(), 0.0);
    channels.assign(current.pixels.size(), 0);
    SpecularFit refit =
        solveSamples(current, settings, reporter, squares, channels);
    if (!refit.solved) return fit;
    refit.rmsBefore = fit.rmsBefore;
    refit.iterations += fit.iterations;
    fit = refit;
  }
  return fit;
}

}  // namespace

SpecularFit fitSpecularToSamples(const SpecularSamples& samples,
                                 const SpecularFitSettings& settings,
                                 Reporter& reporter) {
  SpecularFit fit = solveAndTrim(samples, settings, reporter);
  // A fit cut off by the limit reports values the photographs have not
  // settled; saying nothing would pass them off as a converged fit.
  if (fit.solved && fit.stoppedAtLimit) {
    reporter.warning() << "Warning: The specular fit stopped at its limit of "
                       << kMaxIterations
                       << " iterations before its cost settled; its values "
                          "may be off."
                       << std::endl;
  }
  return fit;
}

double lightBrightnessSpread(const SpecularSamples& samples) {
  if (samples.pixels.empty() || samples.observations.empty() ||
      samples.lights < 2) {
    return 0.0;
  }
  return scaleSpread(startLightScales(samples, searchStart(samples)));
}

SpecularFitSettings settingsForSamples(const SpecularSamples& samples,
                                       const SpecularFitSettings& settings,
                                       Reporter& reporter) {
  SpecularFitSettings used = settings;
  if (settings.fitLightScales) return used;
  const double spread = lightBrightnessSpread(samples);
  if (!(spread > kUnequalLightSpread)) return used;
  used.fitLightScales = true;
  reporter.warning() << "Warning: The lights differ in brightness by up to "
                     << std::lround(100.0 * spread)
                     << " %; the specular fit solves one brightness per "
                        "light, as with --fit-light-scales."
                     << std::endl;
  return used;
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
  return fitSpecularToSamples(
      samples, settingsForSamples(samples, settings, reporter), reporter);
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
                      std::ostream& out,
                      double keptIntensity,
                      double keptPower) {
  out << "Specular Intensity: " << fit.intensity << " (standard deviation "
      << deviationText(fit.intensityDeviation) << ")\n";
  if (fit.solved && !fit.determined) {
    out << "Specular power not determined: " << fit.undetermined
        << "; the render keeps intensity " << keptIntensity << " and power "
        << keptPower << ".\n";
  } else {
    out << "Specular Power: " << fit.power << " (standard deviation "
        << deviationText(fit.powerDeviation) << ")\n";
  }
  if (lightScalesFitted) {
    out << "Light scales:";
    for (double scale : fit.lightScales) out << " " << scale;
    out << "\n";
  }
  if (fit.determined && fit.power > 0.99 * kMaxSpecularPower) {
    out << "The specular power is at its bound of " << kMaxSpecularPower
        << ": the photographs show no lobe that the normals resolve.\n";
  }
  out << "Specular fit: " << fit.pixels << " pixels, " << fit.observations
      << " observations, " << fit.iterations << " iterations.\n";
  out << "Specular RMS residual: " << fit.rmsBefore << " -> " << fit.rmsAfter
      << "\n";
}
