// Shape kernels beside the kernels they replace, at 4000 x 3000 with 12
// lights, in the same run: the robust normals over the least-squares solve,
// and the Poisson integration (whole frame, and inside the dome's mask) over
// the FFT integration, and the bilateral integration inside the mask over the
// FFT integration. lumevo-bench prints each ratio after its table.
#include <benchmark/benchmark.h>

#include <iostream>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <vector>

#include "bilateral_heights.hpp"
#include "heights.hpp"
#include "normals.hpp"
#include "poisson_heights.hpp"
#include "psm_synth.hpp"
#include "robust_normals.hpp"

namespace {

constexpr int kLights = 12;
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// The dome with a specular lobe, so that the robust solve meets highlights
// to reject; built once, on first use.
struct ShapeScene {
  std::vector<cv::Mat> grey;
  cv::Mat lights, pseudoInverse, p, q, mask;
};

const ShapeScene& shapeScene() {
  static const ShapeScene built = [] {
    ShapeScene s;
    const std::vector<cv::Vec3f> lights =
        lumevo_synth::makeLightDirections(kLights, 1);
    lumevo_synth::SceneEffects effects;
    effects.specularIntensity = 0.3;
    effects.specularPower = 20.0;
    lumevo_synth::ObjectSet set =
        lumevo_synth::renderBumpyDome(lights, kWidth, kHeight, 1, effects);
    for (cv::Mat& image : set.images) {
      cv::Mat g;
      cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
      s.grey.push_back(g);
      image.release();
    }
    s.lights.create(kLights, 3, CV_32F);
    for (int i = 0; i < kLights; ++i)
      for (int c = 0; c < 3; ++c) s.lights.at<float>(i, c) = lights[i][c];
    cv::invert(s.lights, s.pseudoInverse, cv::DECOMP_SVD);
    s.p.create(kHeight, kWidth, CV_32F);
    s.q.create(kHeight, kWidth, CV_32F);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const cv::Vec3f n = set.normals.at<cv::Vec3f>(y, x);
        s.p.at<float>(y, x) = n[0] / n[2];
        s.q.at<float>(y, x) = n[1] / n[2];
      }
    }
    s.mask = set.mask;
    return s;
  }();
  return built;
}

class Quiet {
 public:
  Quiet() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~Quiet() { std::cout.rdbuf(saved_); }

 private:
  std::ostringstream sink_;
  std::streambuf* saved_;
};

void BM_RobustNormals(benchmark::State& state) {
  const ShapeScene& s = shapeScene();
  cv::Mat normals = cv::Mat::zeros(kHeight, kWidth, CV_32FC3);
  cv::Mat p = cv::Mat::zeros(kHeight, kWidth, CV_32F), q = p.clone();
  Quiet quiet;
  for (auto _ : state) {
    getRobustSurfaceNormals(normals, p, q, s.lights, s.grey);
    benchmark::ClobberMemory();
  }
}

// The least-squares kernel on the same images.
void BM_RobustNormalsBaseline(benchmark::State& state) {
  const ShapeScene& s = shapeScene();
  cv::Mat normals = cv::Mat::zeros(kHeight, kWidth, CV_32FC3);
  cv::Mat p = cv::Mat::zeros(kHeight, kWidth, CV_32F), q = p.clone();
  Quiet quiet;
  for (auto _ : state) {
    getSurfaceNormals(normals, p, q, s.pseudoInverse, s.grey);
    benchmark::ClobberMemory();
  }
}

void BM_PoissonFrame(benchmark::State& state) {
  const ShapeScene& s = shapeScene();
  for (auto _ : state) {
    cv::Mat h = poissonHeights(s.p, s.q);
    benchmark::DoNotOptimize(h.data);
  }
}

void BM_PoissonMasked(benchmark::State& state) {
  const ShapeScene& s = shapeScene();
  for (auto _ : state) {
    cv::Mat h = poissonHeights(s.p, s.q, s.mask);
    benchmark::DoNotOptimize(h.data);
  }
}

// The FFT integration of the same gradients, once for each Poisson variant
// so that every ratio has its own baseline.
void fftHeights(benchmark::State& state) {
  const ShapeScene& s = shapeScene();
  for (auto _ : state) {
    cv::Mat h = globalHeights(s.p, s.q);
    benchmark::DoNotOptimize(h.data);
  }
}
void BM_PoissonFrameBaseline(benchmark::State& state) { fftHeights(state); }
void BM_PoissonMaskedBaseline(benchmark::State& state) { fftHeights(state); }

// The bilateral integration inside the dome's mask, every round of its
// reweighting and the break map included.
void BM_BilateralMasked(benchmark::State& state) {
  const ShapeScene& s = shapeScene();
  for (auto _ : state) {
    cv::Mat breaks;
    cv::Mat h = bilateralHeights(s.p, s.q, s.mask, &breaks);
    benchmark::DoNotOptimize(h.data);
  }
}
void BM_BilateralMaskedBaseline(benchmark::State& state) { fftHeights(state); }

#define SHAPE_PAIR(name)                                         \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK(name##Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()

SHAPE_PAIR(BM_RobustNormals);
SHAPE_PAIR(BM_PoissonFrame);
SHAPE_PAIR(BM_PoissonMasked);
SHAPE_PAIR(BM_BilateralMasked);

}  // namespace
