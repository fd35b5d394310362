// The diffuse normal estimator beside the least-squares solve of the same
// images, in the same run: at 4000 x 3000 with 12 lights on the glossy dome,
// and on a 612 x 512 scene with 96 lights (a microfacet lobe and cast
// shadows), whose time is also the figure itself.
//
//   lumevo-bench --benchmark_filter=Diffuse
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <vector>

#include "diffuse_normals.hpp"
#include "material_synth.hpp"
#include "normals.hpp"
#include "psm_synth.hpp"
#include "thread_pool.hpp"

namespace {

// Input for both sides of a comparison: the grey images are shared, the diffuse estimator reads
// the lights, and least squares reads their pseudo-inverse, computed ahead so that its cost stays
// out of the timing.
struct DiffuseScene {
  std::vector<cv::Mat> grey;
  cv::Mat lights, pseudoInverse;
};

cv::Mat lightRows(const std::vector<cv::Vec3f>& lights) {
  cv::Mat m(static_cast<int>(lights.size()), 3, CV_32F);
  for (int i = 0; i < m.rows; ++i)
    for (int c = 0; c < 3; ++c) m.at<float>(i, c) = lights[i][c];
  return m;
}

// Needs s.lights filled in first, since the inversion at the end reads it. The colour images are
// emptied one by one as they are converted, which limits the peak memory.
void finish(DiffuseScene& s, std::vector<cv::Mat>& colour) {
  for (cv::Mat& image : colour) {
    // Declared inside the loop so each image gets its own buffer; a reused Mat would leave the
    // entries of s.grey sharing one.
    cv::Mat g;
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    s.grey.push_back(g);
    image.release();
  }
  cv::invert(s.lights, s.pseudoInverse, cv::DECOMP_SVD);
}

// Index 0: the 12-megapixel glossy dome; 1: the 96-light scene.
const DiffuseScene& diffuseScene(int which) {
  // Each scene is built on first request and kept until exit, so a filtered run renders only what
  // it uses. The slots have no lock: call this from one thread.
  static std::unique_ptr<DiffuseScene> built[2];
  if (!built[which]) {
    auto s = std::make_unique<DiffuseScene>();
    if (which == 0) {
      const std::vector<cv::Vec3f> lights =
          lumevo_synth::makeLightDirections(12, 1);
      lumevo_synth::SceneEffects effects;
      effects.specularIntensity = 0.3;
      effects.specularPower = 20.0;
      lumevo_synth::ObjectSet set =
          lumevo_synth::renderBumpyDome(lights, 4000, 3000, 1, effects);
      s->lights = lightRows(lights);
      finish(*s, set.images);
    } else {
      const std::vector<cv::Vec3f> lights =
          lumevo_synth::makeLightDirections(96, 3, 10.0, 50.0);
      lumevo_synth::MaterialScene scene;
      scene.material = lumevo_synth::referenceMaterials()[2];
      lumevo_synth::MaterialSet set =
          lumevo_synth::renderMaterialScene(lights, 612, 512, scene);
      s->lights = lightRows(lights);
      finish(*s, set.images);
    }
    built[which] = std::move(s);
  }
  return *built[which];
}

// Sends std::cout to a buffer while it lives, keeping printed text out of the benchmark's table.
// sink_ must stay declared before saved_, whose initialiser already uses it.
class Quiet {
 public:
  Quiet() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~Quiet() { std::cout.rdbuf(saved_); }

 private:
  std::ostringstream sink_;
  std::streambuf* saved_;
};

// The scene, the output images and the pool are set up before the loop, so only the estimator is
// timed.
void diffuse(benchmark::State& state, int which) {
  const DiffuseScene& s = diffuseScene(which);
  const cv::Size size = s.grey.front().size();
  cv::Mat normals(size, CV_32FC3), p(size, CV_32F), q(size, CV_32F);
  // As many threads as the least-squares solve's OpenCV loops get
  // (--threads sets both).
  ThreadPool pool(cv::getNumThreads());
  Quiet quiet;
  for (auto _ : state) {
    getDiffuseSurfaceNormals(
        normals, p, q, s.lights, s.grey, cv::Mat(), nullptr, pool);
    // Makes the compiler treat the output images as read, so their writes cannot be dropped.
    benchmark::ClobberMemory();
  }
}

// Runs on the same images as diffuse(), with outputs of the same size and type, so the two times
// can be compared directly.
void leastSquares(benchmark::State& state, int which) {
  const DiffuseScene& s = diffuseScene(which);
  const cv::Size size = s.grey.front().size();
  cv::Mat normals(size, CV_32FC3), p(size, CV_32F), q(size, CV_32F);
  Quiet quiet;
  for (auto _ : state) {
    getSurfaceNormals(normals, p, q, s.pseudoInverse, s.grey);
    benchmark::ClobberMemory();
  }
}

void BM_DiffuseNormals(benchmark::State& state) { diffuse(state, 0); }
void BM_DiffuseNormalsBaseline(benchmark::State& state) {
  leastSquares(state, 0);
}
void BM_DiffuseNormals96Lights(benchmark::State& state) { diffuse(state, 1); }
void BM_DiffuseNormals96LightsBaseline(benchmark::State& state) {
  leastSquares(state, 1);
}

// Registers a benchmark and its partner, which must carry the same name plus "Baseline", next to
// each other. Real time is used because the calling thread's CPU time would miss work done on pool
// threads.
#define DIFFUSE_PAIR(name)                                       \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK(name##Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()

DIFFUSE_PAIR(BM_DiffuseNormals);
DIFFUSE_PAIR(BM_DiffuseNormals96Lights);

}  // namespace
