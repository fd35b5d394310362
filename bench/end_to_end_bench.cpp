// End-to-end runs at camera size beside their floors, in one process:
//
//   lumevo-bench --benchmark_filter=EndToEnd
//
// EndToEndFirstRun: loadImages and photometricStereo with no texture file and
//   no normal-map cache (what lumevo --no-window does, less the camera
//   calibration, whose cache makes it negligible). Its baseline, the floor:
//   every input photograph decoded once with cv::imread on a thread pool,
//   then the outputs written once (the texture PNG with cv::imwrite, the
//   normal map as raw float bytes).
// EndToEndSecondRun: the same run with both caches valid. Its baseline: the
//   decoding part of the floor alone.
// The first run's peak resident memory is measured in a fresh process
// (lumevo-bench-peak, beside this program) per light count: counters
// B/px (peak over the resident size before the run, per pixel) and, once
// both light counts ran, the fit peak = fixed B/px + B/px/light x lights.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "end_to_end_pipeline.hpp"

namespace {

using lumevo_bench::EndToEndSet;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

EndToEndSet setFor(const benchmark::State& state) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  return lumevo_bench::endToEndSet(
      kWidth, kHeight, static_cast<int>(state.range(0)));
}

// Runs lumevo-bench-peak; false when it could not run or said nothing.
bool measurePeak(const std::string& mode,
                 int lights,
                 double& before,
                 double& peak) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return false;
  self[length] = '\0';
  std::string program(self);
  program = program.substr(0, program.rfind('/') + 1) + "lumevo-bench-peak";
  const std::string command =
      "'" + program + "' " + mode + " " + std::to_string(kWidth) + " " +
      std::to_string(kHeight) + " " + std::to_string(lights);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  const int got = std::fscanf(pipe, "%lf %lf", &before, &peak);
  return ::pclose(pipe) == 0 && got == 2;
}

// Peak bytes per pixel of the first run, by light count.
std::map<int, double> peaks;

void BM_EndToEndFirstRun(benchmark::State& state) {
  const EndToEndSet set = setFor(state);
  for (auto _ : state) {
    state.PauseTiming();
    lumevo_bench::removeCaches(set);
    state.ResumeTiming();
    if (!lumevo_bench::runPipeline(set)) {
      state.SkipWithError("the run gave no outputs");
      return;
    }
  }
  double before = 0, peak = 0;
  if (!measurePeak("first", set.lights, before, peak)) {
    state.SkipWithError("lumevo-bench-peak did not run");
    return;
  }
  const double perPixel = (peak - before) / set.pixels();
  peaks[set.lights] = perPixel;
  state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
  state.counters["B/px"] = perPixel;
  if (peaks.size() >= 2) {
    const auto low = peaks.begin();
    const auto high = std::prev(peaks.end());
    const double perLight =
        (high->second - low->second) / (high->first - low->first);
    state.counters["B/px/light"] = perLight;
    state.counters["fixed_B/px"] = low->second - perLight * low->first;
  }
}

void BM_EndToEndFirstRunBaseline(benchmark::State& state) {
  const EndToEndSet set = setFor(state);
  cv::Mat texture, normals;
  lumevo_bench::removeCaches(set);
  if (!lumevo_bench::runPipeline(set, &texture, &normals)) {
    state.SkipWithError("the run gave no outputs");
    return;
  }
  for (auto _ : state) {
    lumevo_bench::decodeFloor(set);
    lumevo_bench::writeFloor(set, texture, normals);
  }
}

void BM_EndToEndSecondRun(benchmark::State& state) {
  const EndToEndSet set = setFor(state);
  // A run that leaves both caches behind, untimed.
  lumevo_bench::removeCaches(set);
  if (!lumevo_bench::runPipeline(set)) {
    state.SkipWithError("the run gave no outputs");
    return;
  }
  for (auto _ : state) {
    if (!lumevo_bench::runPipeline(set)) {
      state.SkipWithError("the run gave no outputs");
      return;
    }
  }
  double before = 0, peak = 0;
  if (measurePeak("second", set.lights, before, peak)) {
    state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
    state.counters["B/px"] = (peak - before) / set.pixels();
  }
}

void BM_EndToEndSecondRunBaseline(benchmark::State& state) {
  const EndToEndSet set = setFor(state);
  for (auto _ : state) lumevo_bench::decodeFloor(set);
}

// Each run takes seconds: a few iterations, their mean, on wall-clock time.
#define LUMEVO_END_TO_END(name)       \
  BENCHMARK(name)                     \
      ->Arg(12)                       \
      ->Arg(48)                       \
      ->Iterations(3)                 \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()

LUMEVO_END_TO_END(BM_EndToEndFirstRunBaseline);
LUMEVO_END_TO_END(BM_EndToEndFirstRun);
LUMEVO_END_TO_END(BM_EndToEndSecondRunBaseline);
LUMEVO_END_TO_END(BM_EndToEndSecondRun);

}  // namespace
