// The specular fit at camera size (4000 x 3000, 12 lights) beside one
// evaluation of its model over the same sampled pixels, in the same run:
//
//   lumevo-bench --benchmark_filter=Specular
//
// The arguments are the light scales asked for (0: the default), the lights
// (0: equal brightness, 1: +-15 % as a real rig's differ) and the threads
// the fit may use. The fit is the one a run makes: on unequal lights the
// default switches the scales on by itself. The ratio of a fit's time to the
// baseline's is its cost in model evaluations; the counter
// "solver_iterations" is the solver's iteration count and "scales_fitted"
// whether the scales were solved.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <random>
#include <vector>

#include "photometric_fit.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "shading_model.hpp"

namespace {

constexpr int kLights = 12;
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr double kIntensity = 0.5;
constexpr double kPower = 32.0;

struct SpecularScene {
  cv::Mat normals, lights, mask;
  std::vector<cv::Mat> images;
};

// The synthesiser's dome, rendered again through the shared formula with a
// lobe of 0.5 / 32, lights of equal or unequal brightness, noise of one grey
// level and 8-bit quantisation.
SpecularScene renderScene(bool unequal) {
  {
    SpecularScene s;
    const std::vector<cv::Vec3f> lights =
        lumevo_synth::makeLightDirections(kLights, 1);
    const lumevo_synth::ObjectSet set =
        lumevo_synth::renderBumpyDome(lights, kWidth, kHeight, 1);
    s.normals = set.normals;
    s.mask = set.mask;
    s.lights.create(kLights, 3, CV_32F);
    for (int i = 0; i < kLights; ++i) {
      for (int c = 0; c < 3; ++c) s.lights.at<float>(i, c) = lights[i][c];
      const double l[3] = {lights[i][0], lights[i][1], lights[i][2]};
      const double scale = unequal ? 0.85 + 0.3 * (i % 4) / 3.0 : 1.0;
      cv::Mat image(kHeight, kWidth, CV_8UC3);
      cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& rows) {
        std::mt19937 random(static_cast<unsigned>(rows.start * 131 + i));
        std::normal_distribution<double> noise(0.0, 1.0 / 255);
        for (int r = rows.start; r < rows.end; ++r) {
          for (int c = 0; c < kWidth; ++c) {
            const cv::Vec3f& nf = set.normals.at<cv::Vec3f>(r, c);
            const double n[3] = {nf[0], nf[1], nf[2]};
            const double cosine = shading::lambertCosine(n, l);
            const double mirror =
                shading::mirrorCosineTowardsCamera(n, l, cosine);
            const cv::Vec3f& a = set.albedo.at<cv::Vec3f>(r, c);
            for (int k = 0; k < 3; ++k) {
              const double value =
                  scale * shading::shade(static_cast<double>(a[k]),
                                         cosine,
                                         mirror,
                                         kIntensity,
                                         kPower) +
                  noise(random);
              image.at<cv::Vec3b>(r, c)[k] =
                  cv::saturate_cast<uchar>(255.0 * value);
            }
          }
        }
      });
      s.images.push_back(image);
    }
    return s;
  }
}

// Built on first use: the two scenes together hold about 1.2 GB.
const SpecularScene& specularScene(bool unequal) {
  if (unequal) {
    static const SpecularScene scene = renderScene(true);
    return scene;
  }
  static const SpecularScene scene = renderScene(false);
  return scene;
}

SpecularFitSettings settingsFor(const benchmark::State& state) {
  SpecularFitSettings settings;
  settings.fitLightScales = state.range(0) != 0;
  return settings;
}

// OpenCV's thread count for the duration of one benchmark.
class Threads {
 public:
  explicit Threads(int threads) : before_(cv::getNumThreads()) {
    cv::setNumThreads(threads);
  }
  ~Threads() { cv::setNumThreads(before_); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

 private:
  int before_;
};

// Sampling the photographs, the start search, the solve and the covariance.
void BM_SpecularFit(benchmark::State& state) {
  const SpecularScene& s = specularScene(state.range(1) != 0);
  const SpecularFitSettings settings = settingsFor(state);
  const Threads threads(static_cast<int>(state.range(2)));
  SpecularFit fit;
  // The warning on unequal lights is expected; it is not part of the table.
  const ReportRecorder quiet;
  for (auto _ : state) {
    fit = fitSpecular(s.normals, s.lights, s.images, s.mask, settings);
    // Through a copy: the read-write form of DoNotOptimize may hand a double
    // back through a general register, which left the counter below
    // holding garbage.
    const double intensity = fit.intensity;
    benchmark::DoNotOptimize(intensity);
  }
  state.counters["solver_iterations"] = fit.iterations;
  state.counters["pixels"] = fit.pixels;
  state.counters["intensity"] = fit.intensity;
  state.counters["power"] = fit.power;
  state.counters["scales_fitted"] = fit.lightScalesFitted ? 1 : 0;
  state.counters["at_limit"] = fit.stoppedAtLimit ? 1 : 0;
}

// One evaluation of the model over the sampled observations, on one thread
// (the arguments only pair it with its fit in the ratios).
void BM_SpecularFitBaseline(benchmark::State& state) {
  const SpecularScene& s = specularScene(state.range(1) != 0);
  const SpecularFitSettings settings = settingsFor(state);
  const SpecularSamples samples = sampleSpecularObservations(
      s.normals, s.lights, s.images, s.mask, settings);
  for (auto _ : state) {
    benchmark::DoNotOptimize(specularResidualRms(samples, kIntensity, kPower));
  }
  state.counters["observations"] =
      static_cast<double>(samples.observations.size());
}

BENCHMARK(BM_SpecularFit)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ArgNames({"scales", "unequal", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 15}});
BENCHMARK(BM_SpecularFitBaseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ArgNames({"scales", "unequal", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 15}});

}  // namespace
