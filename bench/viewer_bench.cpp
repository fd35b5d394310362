// Frames per second of the viewer's frame under the GL at hand (Xvfb with a
// software rasteriser in CI): a light change (shadow map and shaded pass) and
// a camera move (shaded pass only), each with the full mesh and with the
// decimated one the viewer draws while the camera moves. The full mesh is the
// baseline; the ratios of the same run are printed after the table.
//
// Then the wait for the window after the photometric stage of a synthesised
// 4000 x 3000 set of 12 lights (written once below $LUMEVO_BENCH_DIR or the
// temporary directory): the seconds from the stage's end to the first frame
// and to the first frame of the full mesh, each over the stage's own seconds
// in the same iteration, for the renderer that builds its mesh at once and
// for the one built on the run's pool with a coarse first frame; and the
// peak resident memory of a `lumevo --screenshot` run (the window's frames)
// over that of a `--no-window` run of the same set, one after the other.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/lumevo-viewer-bench
//   (--benchmark_filter=Window for the last two alone)
#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end_pipeline.hpp"
#include "image_sets.hpp"
#include "photometric_stage.hpp"
#include "renderer.hpp"
#include "run_viewer.hpp"
#include "stage_prefetch.hpp"
#include "thread_pool.hpp"
#include "viewer.hpp"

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

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// state.range(0): 0 the mesh built at once, 1 on the pool, coarse first.
void BM_WindowAfterStage(benchmark::State& state) {
  const bool banded = state.range(0) == 1;
  const lumevo_bench::EndToEndSet set =
      lumevo_bench::endToEndSet(4000, 3000, 12);
  const std::string shot = set.root + "window-bench.png";
  double stageSeconds = 0, firstSeconds = 0, fullSeconds = 0;
  bool drawn = true;
  for (auto _ : state) {
    std::streambuf* out = std::cout.rdbuf(nullptr);
    {
      ThreadPool pool(0);
      Reporter& reporter = consoleReporter();
      const Clock::time_point start = Clock::now();
      StageReadAhead readAhead(pool, set.modelPrefix(), 1, true);
      LoadRequest request(reporter, pool);
      request.calibrationPrefix = set.calibrationPrefix();
      request.modelPrefix = set.modelPrefix();
      LoadedSets sets;
      StageResult stage;
      if (!loadSets(request, sets, nullptr) ||
          !runPhotometricStage(
              sets,
              StageSettings(PhotometricSettings(), reporter, pool, &readAhead),
              stage,
              nullptr)) {
        std::cout.rdbuf(out);
        state.SkipWithError("the stage gave no maps");
        return;
      }
      const Clock::time_point stageEnd = Clock::now();
      const cv::Size size = viewerWindowFor(stage.width, stage.height);
      OpenGL gl(stage.heightMap,
                stage.normalMap,
                stage.texture,
                stage.lightDirections,
                size.width,
                size.height,
                LUMEVO_SHADER_DIR,
                stage.mask,
                reporter,
                banded ? &pool : nullptr);
      if (!gl.isUsable()) {
        std::cout.rdbuf(out);
        state.SkipWithError("no GL window (run under xvfb-run)");
        return;
      }
      ViewerSettings settings;
      settings.coarseFirstFrame = banded;
      Viewer viewer(gl, settings);
      std::vector<std::pair<Clock::time_point, bool>> frames;
      viewer.setFrameObserver([&](const Viewer& v) {
        // Drawn, not only handed to the rasteriser.
        glFinish();
        frames.emplace_back(Clock::now(), v.lastFrameDecimated());
      });
      drawn = viewer.capture(shot, 0.5, 2.0) && !frames.empty() &&
              !frames.back().second;
      if (drawn) {
        stageSeconds += secondsBetween(start, stageEnd);
        firstSeconds += secondsBetween(stageEnd, frames.front().first);
        for (const auto& frame : frames) {
          if (frame.second) continue;
          fullSeconds += secondsBetween(stageEnd, frame.first);
          break;
        }
      }
    }
    std::cout.rdbuf(out);
    if (!drawn) break;
  }
  std::remove(shot.c_str());
  if (!drawn) {
    state.SkipWithError("the full mesh was not drawn");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stage_s"] = stageSeconds / n;
  state.counters["first_frame_s"] = firstSeconds / n;
  state.counters["full_mesh_s"] = fullSeconds / n;
  state.counters["first_over_stage"] = firstSeconds / stageSeconds;
  state.counters["full_over_stage"] = fullSeconds / stageSeconds;
  state.SetLabel(banded ? "on the pool, coarse first" : "built at once");
}

BENCHMARK(BM_WindowAfterStage)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("banded")
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Peak resident bytes of one lumevo run in a child process, standard output
// and error discarded; 0 when it did not end with status 0.
double childPeak(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    if (quiet != nullptr) {
      dup2(fileno(quiet), 1);
      dup2(fileno(quiet), 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (child < 0) return 0;
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) return 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void BM_WindowPeak(benchmark::State& state) {
  const lumevo_bench::EndToEndSet set =
      lumevo_bench::endToEndSet(4000, 3000, 12);
  const std::string shot = set.root + "window-peak.png";
  const std::vector<std::string> common = {LUMEVO_PROGRAM,
                                           "--data-root",
                                           set.root,
                                           "--no-calibration",
                                           "--shaders",
                                           LUMEVO_SHADER_DIR,
                                           set.object};
  std::vector<std::string> headless = common, windowed = common;
  headless.insert(headless.end() - 1, "--no-window");
  windowed.insert(windowed.end() - 1, {"--screenshot", shot});
  // The caches of the set are written by the first run, not measured.
  childPeak(headless);
  double headlessPeak = 0, windowedPeak = 0;
  for (auto _ : state) {
    headlessPeak += childPeak(headless);
    windowedPeak += childPeak(windowed);
  }
  std::remove(shot.c_str());
  if (headlessPeak <= 0 || windowedPeak <= 0) {
    state.SkipWithError("a lumevo run failed (run under xvfb-run)");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["no_window_GB"] = headlessPeak / n / 1e9;
  state.counters["window_GB"] = windowedPeak / n / 1e9;
  state.counters["extra_GB"] = (windowedPeak - headlessPeak) / n / 1e9;
  state.counters["window_over_no_window"] = windowedPeak / headlessPeak;
}

BENCHMARK(BM_WindowPeak)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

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
