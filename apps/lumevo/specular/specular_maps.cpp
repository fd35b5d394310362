/*
 * Solves a small least-squares problem at each pixel to get its own intensity and power, starting
 * from the global pair. The overload taking a vector wraps the images and calls the banded one,
 * which checks the inputs, turns the settings into pull weights and a ladder of powers, and fills
 * the result with the global values. The photographs then arrive band by band, and pool tasks
 * overwrite only pixels with enough observations. Tasks write separate rows of the shared map and
 * keep their own scratch observations, so they need no lock.
 */
#include "specular_maps.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "colour_bands.hpp"
#include "photometric_fit.hpp"
#include "shading_model.hpp"

namespace {

constexpr int kSteps = 4;  // rungs on each side of the global power
constexpr int kRungs = 2 * kSteps + 1;
constexpr int kMaxLights = 256;

// One usable light at one pixel. Values are scaled to 0..1, and a weight is 0 for a channel at
// full scale, so one clipped channel does not cost the other two.
struct Observation {
  double cosine;
  double logMirror;  // log(e . r), or -inf where the lobe is 0
  double value[3];
  double weight[3];
};

}  // namespace

cv::Mat estimateSpecularMaps(const cv::Mat& normalMap,
                             const cv::Mat& lightDirections,
                             const std::vector<cv::Mat>& colourImages,
                             const cv::Mat& mask,
                             const SpecularMapSettings& settings,
                             ThreadPool& pool) {
  // No failure string is passed on, so a caller of this overload sees only the empty matrix.
  return estimateSpecularMaps(normalMap,
                              lightDirections,
                              ColourBands::held(colourImages),
                              mask,
                              settings,
                              pool);
}

cv::Mat estimateSpecularMaps(const cv::Mat& normalMap,
                             const cv::Mat& lightDirections,
                             const ColourBands& colourImages,
                             const cv::Mat& mask,
                             const SpecularMapSettings& settings,
                             ThreadPool& pool,
                             std::string* failure) {
  const int n = lightDirections.rows;
  if (normalMap.type() != CV_32FC3 || normalMap.empty() ||
      lightDirections.type() != CV_32FC1 || lightDirections.cols != 3 ||
      n != colourImages.count() || n <= 0 || n > kMaxLights) {
    return cv::Mat();
  }
  // 8-bit or 16-bit photographs, all of one depth.
  const int type = colourImages.count() == 0 ? -1 : colourImages.type(0);
  if (type != CV_8UC3 && type != CV_16UC3) return cv::Mat();
  // The pixel loop picks one element type for all images and indexes them by the normal map's
  // columns, so a differing depth or size has to be refused here.
  for (int i = 0; i < colourImages.count(); ++i) {
    if (colourImages.type(i) != type ||
        colourImages.size(i) != normalMap.size())
      return cv::Mat();
  }
  const bool deep = type == CV_16UC3;
  const double full = deep ? 65535.0 : 255.0;
  if (!mask.empty() &&
      (mask.type() != CV_8UC1 || mask.size() != normalMap.size())) {
    return cv::Mat();
  }
  std::vector<cv::Vec3d> lights(n);
  for (int i = 0; i < n; ++i) {
    const cv::Vec3d l(lightDirections.at<float>(i, 0),
                      lightDirections.at<float>(i, 1),
                      lightDirections.at<float>(i, 2));
    const double length = cv::norm(l);
    // A zero row stays a zero vector instead of being divided by its length.
    lights[i] = length > 0 ? l / length : cv::Vec3d(0, 0, 0);
  }
  const double globalIntensity = std::max(settings.globalIntensity, 0.0);
  const double globalPower =
      std::clamp(settings.globalPower, 1.0, kMaxSpecularPower);
  const double noise2 = std::pow(std::max(settings.noise, 1e-4), 2);
  // With the default settings the spread is 0.5 * 0.5 = 0.25 and the pull weight 16. The floor of
  // 0.02 keeps that weight finite when the global intensity is 0.
  const double spread =
      std::max(settings.intensitySpread * globalIntensity, 0.02);
  const double pullIntensity = 1.0 / (spread * spread);
  // The floor of 1.01 keeps the logarithm above 0. With a factor of 2, a power twice or half the
  // global one costs exactly 1.
  const double logFactor = std::log(std::max(settings.powerFactor, 1.01));
  const double pullPower = 1.0 / (logFactor * logFactor);
  std::array<double, kRungs> powers{}, logPowers{};
  for (int k = 0; k < kRungs; ++k) {
    // For a global power of 2 the raw ladder runs 0.5, 0.71, 1, 1.41, 2 and on to 8; the first two
    // are raised to 1, so neighbouring rungs can be equal.
    powers[k] = std::clamp(globalPower * std::pow(std::sqrt(2.0), k - kSteps),
                           1.0,
                           kMaxSpecularPower);
    logPowers[k] = std::log(powers[k]);
  }
  const double logGlobal = std::log(globalPower);
  // Compared with the sum of three channels, hence the 3: at the default 0.03 and 8 bits it is
  // 22.95, so a sum of 22 is dropped and 23 is kept.
  const double threshold = settings.shadowThreshold * 3.0 * full;

  // Pixels skipped further down are never written, so this fill is what gives them the global
  // values.
  cv::Mat map(normalMap.size(),
              CV_32FC2,
              cv::Scalar(static_cast<float>(globalIntensity),
                         static_cast<float>(globalPower)));
  // Every pixel's values are its own: the rows of a band are worked on as
  // the band comes, on the pool.
  const auto band = [&](int y0, int y1, const std::vector<cv::Mat>& colour) {
    pool.parallelFor(y0, y1, [&](int begin, int end) {
      // Allocated once per task and reused for each pixel; only the first count entries are valid.
      std::vector<Observation> kept(n);
      for (int r = begin; r < end; ++r) {
        const cv::Vec3f* normals = normalMap.ptr<cv::Vec3f>(r);
        const uchar* inside = mask.empty() ? nullptr : mask.ptr<uchar>(r);
        cv::Vec2f* out = map.ptr<cv::Vec2f>(r);
        for (int c = 0; c < normalMap.cols; ++c) {
          if (inside != nullptr && inside[c] == 0) continue;
          cv::Vec3d normal(normals[c]);
          const double length = cv::norm(normal);
          // Also skips normals holding NaN or infinity, which would otherwise spread through every
          // sum.
          if (!std::isfinite(length) || length < 1e-6) continue;
          normal /= length;
          int count = 0;
          for (int i = 0; i < n; ++i) {
            const double cosine =
                shading::lambertCosine(normal.val, lights[i].val);
            if (!(cosine > 0)) continue;
            // The band's images start at row y0, while the normals, mask and map are indexed by
            // the full-image row.
            const cv::Vec3d v =
                deep ? cv::Vec3d(colour[i].ptr<cv::Vec3w>(r - y0)[c])
                     : cv::Vec3d(colour[i].ptr<cv::Vec3b>(r - y0)[c]);
            if (v[0] + v[1] + v[2] < threshold) continue;
            Observation& o = kept[count];
            o.cosine = cosine;
            const double mirror = shading::mirrorCosineTowardsCamera(
                normal.val, lights[i].val, cosine);
            o.logMirror = mirror > 0 ? std::log(mirror) : -INFINITY;
            bool any = false;
            for (int k = 0; k < 3; ++k) {
              o.value[k] = v[k] / full;
              o.weight[k] = v[k] < full ? 1.0 : 0.0;
              any = any || v[k] < full;
            }
            // With all three channels saturated the count stays put, and the next light overwrites
            // this slot.
            if (any) ++count;
          }
          if (count < 3) continue;
          // Per rung: the albedo of each channel eliminated in closed form,
          // leaving a quadratic in the intensity.
          std::array<double, kRungs> costs{}, intensities{};
          for (int rung = 0; rung < kRungs; ++rung) {
            // The sums start with the pull pullIntensity * (x - globalIntensity)^2 expanded, so a
            // is above 0 before any data is added.
            double a = pullIntensity, b = pullIntensity * globalIntensity;
            double constant = pullIntensity * globalIntensity * globalIntensity;
            for (int k = 0; k < 3; ++k) {
              double cc = 0, cv = 0, cl = 0, ll = 0, lv = 0, vv = 0;
              for (int j = 0; j < count; ++j) {
                const Observation& o = kept[j];
                const double w = o.weight[k];
                if (w == 0) continue;
                // The mirror cosine raised to the rung's power, computed from the stored
                // logarithm.
                const double lobe = std::isfinite(o.logMirror)
                                        ? std::exp(powers[rung] * o.logMirror)
                                        : 0.0;
                cc += o.cosine * o.cosine;
                cv += o.cosine * o.value[k];
                cl += o.cosine * lobe;
                ll += lobe * lobe;
                lv += lobe * o.value[k];
                vv += o.value[k] * o.value[k];
              }
              // A channel saturated under every kept light has no sums and is left out, which also
              // avoids dividing by 0.
              if (!(cc > 0)) continue;
              // The model is value = albedo * cosine + intensity * lobe. The best albedo for a
              // given intensity is (cv - intensity * cl) / cc; putting it back leaves these three
              // coefficients of a * x^2 - 2 * b * x + constant.
              a += (ll - cl * cl / cc) / noise2;
              b += (lv - cv * cl / cc) / noise2;
              constant += (vv - cv * cv / cc) / noise2;
            }
            // The quadratic is least at b / a; when that is negative, 0 is the best allowed
            // intensity.
            const double intensity = std::max(0.0, b / a);
            intensities[rung] = intensity;
            const double dp = logPowers[rung] - logGlobal;
            costs[rung] = a * intensity * intensity - 2 * b * intensity +
                          constant + pullPower * dp * dp;
          }
          int best = 0;
          for (int rung = 1; rung < kRungs; ++rung) {
            // The strict comparison keeps the lower rung on a tie.
            if (costs[rung] < costs[best]) best = rung;
          }
          double logPower = logPowers[best];
          double intensity = intensities[best];
          if (best > 0 && best < kRungs - 1) {
            // The parabola through the best rung and its neighbours.
            const double left = costs[best - 1], middle = costs[best],
                         right = costs[best + 1];
            const double curvature = left - 2 * middle + right;
            if (curvature > 0) {
              // Costs 5, 3, 4 give curvature 3 and shift 0.17 of a rung towards the cheaper right
              // side, which raises the power by about 6 percent.
              const double shift = 0.5 * (left - right) / curvature;
              const double step = logPowers[best + 1] - logPowers[best];
              logPower += std::clamp(shift, -0.5, 0.5) * step;
              const double t = std::clamp(shift, -0.5, 0.5);
              // The intensity is interpolated between the rungs' solutions by the same fraction,
              // not solved again at the refined power.
              intensity =
                  t < 0 ? intensity + t * (intensity - intensities[best - 1])
                        : intensity + t * (intensities[best + 1] - intensity);
            }
          }
          out[c] = cv::Vec2f(static_cast<float>(std::max(intensity, 0.0)),
                             static_cast<float>(std::clamp(
                                 std::exp(logPower), 1.0, kMaxSpecularPower)));
        }
      }
    });
  };
  std::string why;
  // A failed read may leave some bands unprocessed, so the partly filled map is dropped. The
  // failure string is written only here, not when the inputs are refused.
  if (!colourImages.forEachBand(band, &why)) {
    if (failure) *failure = why;
    return cv::Mat();
  }
  return map;
}
