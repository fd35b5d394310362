// Frames per second of the viewer's frame under the GL at hand (Xvfb with a
// software rasteriser in CI): a light change (shadow map and shaded pass) and
// a camera move (shaded pass only), each with the full mesh and with the
// decimated one the viewer draws while the camera moves. The full mesh is the
// baseline; the ratios of the same run are printed after the table.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/lumevo-viewer-bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "renderer.hpp"

namespace {

// Map sizes: the demo's half-size photographs and a 12-megapixel set.
struct MapSize {
  int cols, rows;
  int windowWidth, windowHeight;  // as the viewer sizes the window
};
const MapSize kSizes[] = {{512, 340, 723, 480}, {4000, 3000, 1280, 960}};

// A field of domes, so that the shadow pass has something to cast.
void domes(int rows, int cols, cv::Mat& heights, cv::Mat& normals) {
  heights = cv::Mat::zeros(rows, cols, CV_32FC1);
  normals = cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0, 0, 1));
  const float cell = rows / 4.0f;
  const float radius = 0.4f * cell;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const float dx = std::fmod(x + 0.5f, cell) - cell / 2;
      const float dy = std::fmod(y + 0.5f, cell) - cell / 2;
      const float r2 = dx * dx + dy * dy;
      if (r2 >= radius * radius) continue;
      const float h = std::sqrt(radius * radius - r2);
      heights.at<float>(y, x) = h;
      normals.at<cv::Vec3f>(y, x) = cv::Vec3f(dy, dx, h) / radius;
    }
  }
}

// One renderer at a time (one window); kept while benchmarks of its size run.
OpenGL* rendererFor(int index) {
  static std::unique_ptr<OpenGL> renderer;
  static int built = -1;
  if (built != index) {
    std::streambuf* out = std::cout.rdbuf(nullptr);
    renderer.reset();
    const MapSize& s = kSizes[index];
    cv::Mat heights, normals;
    domes(s.rows, s.cols, heights, normals);
    cv::Mat texture(s.rows, s.cols, CV_8UC3, cv::Scalar(180, 180, 180));
    cv::Mat lights =
        (cv::Mat_<float>(2, 3) << 0.3f, -0.3f, 0.906f, -0.3f, 0.3f, 0.906f);
    renderer = std::make_unique<OpenGL>(
        heights, normals, texture, lights, s.windowWidth, s.windowHeight);
    renderer->prepareDecimatedMesh(2000000);
    std::cout.rdbuf(out);
    built = index;
  }
  return renderer->isUsable() ? renderer.get() : nullptr;
}

// state.range(0): size index; range(1): 1 decimated; range(2): 1 light
// change (both passes), 0 camera move (shaded pass).
void BM_ViewerFrame(benchmark::State& state) {
  OpenGL* gl = rendererFor(static_cast<int>(state.range(0)));
  if (gl == nullptr) {
    state.SkipWithError("no GL window (run under xvfb-run)");
    return;
  }
  gl->view.drawDecimated = state.range(1) == 1;
  const bool light = state.range(2) == 1;
  std::streambuf* out = std::cout.rdbuf(nullptr);
  int frame = 0;
  gl->renderShadowMap();
  for (auto _ : state) {
    ++frame;
    if (light) {
      gl->view.lightIndex = frame % 2;
    } else {
      gl->view.cameraPitch = 0.3f * std::sin(0.1f * frame);
    }
    gl->updateMatrices();
    if (light) gl->renderShadowMap();
    gl->renderPolygons(0.5, 2.0);
    glFinish();
  }
  std::cout.rdbuf(out);
  gl->view.drawDecimated = false;
  const MapSize& s = kSizes[state.range(0)];
  state.counters["fps"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  const double step = state.range(1) == 1 ? gl->decimationStep() : 1.0;
  state.counters["triangles"] =
      2.0 * std::ceil(s.rows / step) * std::ceil(s.cols / step);
  std::ostringstream label;
  label << s.cols << "x" << s.rows << (light ? " light" : " camera")
        << (state.range(1)
                ? " decimated k=" + std::to_string(gl->decimationStep())
                : " full");
  state.SetLabel(label.str());
}

BENCHMARK(BM_ViewerFrame)
    // Size by size, so that each map is built once.
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->ArgNames({"size", "decimated", "light"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The table, then decimated over full frames per second, per size and kind.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\nDecimated over full mesh, frames per second of the same run:\n";
    for (const auto& [name, time] : times_) {
      const size_t at = name.find("decimated:1");
      if (at == std::string::npos) continue;
      std::string full = name;
      full.replace(at, 11, "decimated:0");
      const auto base = times_.find(full);
      if (base == times_.end() || time <= 0) continue;
      out << "  " << name << ": " << base->second / time << "x\n";
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
