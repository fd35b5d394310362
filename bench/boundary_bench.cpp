// The occluding-boundary mending at 4000 x 3000 beside the FFT integration
// of the same gradients, in the same run: what --occluding-boundary adds to
// a true-scale integration, against the integration the default runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "heights.hpp"
#include "occluding_boundary.hpp"
#include "thread_pool.hpp"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// A sphere filling most of the frame, its rim turned frontal as the real
// grey sphere's photographs turn it, so that the whole band is mended.
struct BoundaryScene {
  cv::Mat normals, mask, p, q;
};

const BoundaryScene& boundaryScene() {
  static const BoundaryScene built = [] {
    BoundaryScene s;
    s.normals.create(kHeight, kWidth, CV_32FC3);
    s.mask = cv::Mat::zeros(kHeight, kWidth, CV_8U);
    s.p = cv::Mat::zeros(kHeight, kWidth, CV_32F);
    s.q = cv::Mat::zeros(kHeight, kWidth, CV_32F);
    const double radius = 0.45 * kHeight;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double dy = (y - 0.5 * kHeight) / radius;
        const double dx = (x - 0.5 * kWidth) / radius;
        const double r = std::sqrt(dx * dx + dy * dy);
        cv::Vec3f n(0, 0, 1);
        if (r < 1.0) {
          s.mask.at<uchar>(y, x) = 255;
          double polar = std::asin(r);
          if (r > 0.9) polar -= 0.17 * (r - 0.9) / 0.1;
          const double lean = std::sin(polar);
          if (r > 0)
            n = cv::Vec3f(static_cast<float>(lean * dy / r),
                          static_cast<float>(lean * dx / r),
                          static_cast<float>(std::cos(polar)));
          s.p.at<float>(y, x) = n[0] / n[2];
          s.q.at<float>(y, x) = n[1] / n[2];
        }
        s.normals.at<cv::Vec3f>(y, x) = n;
      }
    }
    return s;
  }();
  return built;
}

// One thread per core, as the program runs by default.
ThreadPool& pool() {
  static ThreadPool threads;
  return threads;
}

void BM_OccludingBoundary(benchmark::State& state) {
  const BoundaryScene& s = boundaryScene();
  for (auto _ : state) {
    cv::Mat mended = occludingBoundaryNormals(
        s.normals, s.mask, OcclusionSettings(), &pool());
    benchmark::DoNotOptimize(mended.data);
  }
}

void BM_OccludingBoundaryBaseline(benchmark::State& state) {
  const BoundaryScene& s = boundaryScene();
  for (auto _ : state) {
    cv::Mat h = globalHeights(s.p, s.q);
    benchmark::DoNotOptimize(h.data);
  }
}

BENCHMARK(BM_OccludingBoundary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OccludingBoundaryBaseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
