// End-to-end runs at camera size beside their floors, in one process:
//
//   lumevo-bench --benchmark_filter=EndToEnd
//
// first: the stage files read ahead, loadSets and runPhotometricStage with
//   no texture file and no normal-map cache (what lumevo --no-window does,
//   less the camera
//   calibration, whose cache makes it negligible), against the floor: every
//   input photograph decoded once with cv::imread on a thread pool, then the
//   outputs written once (the texture PNG with cv::imwrite, the normal map as
//   raw float bytes).
// second: the same run with both caches valid, against the decoding part of
//   the floor alone.
// Counters: the median times and the medians of the per-round ratios
// (first/floor, second/decode); the first run's peak resident memory,
// measured in a fresh process (lumevo-bench-peak, beside this program) per
// light count: B/px (peak over the resident size before the run, per
// pixel) and, once both light counts ran, the fit peak = fixed_B/px +
// B/px/light x lights.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "end_to_end_pipeline.hpp"
#include "large_buffers.hpp"

namespace {

using lumevo_bench::EndToEndSet;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

EndToEndSet setFor(const benchmark::State& state) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  // As lumevo's own main does; the floor runs under it too.
  giveLargeBuffersBack();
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

using Clock = std::chrono::steady_clock;

template <typename Step>
double secondsOf(const Step& step) {
  const Clock::time_point start = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Each round times, back to back, the floor, the first run, the decoding
// floor and the second run, so that a change of the machine's load between
// rounds (it is shared) touches a run and its floor alike; the ratios are
// the medians of the rounds' ratios. The benchmark's own time is the first
// run's.
void BM_EndToEnd(benchmark::State& state) {
  const EndToEndSet set = setFor(state);
  const int rounds = static_cast<int>(state.range(1));
  cv::Mat texture, normals;
  lumevo_bench::removeCaches(set);
  bool ran = lumevo_bench::runPipeline(set, &texture, &normals);
  std::vector<double> floor, first, decode, second, firstRatio, secondRatio;
  for (auto _ : state) {
    for (int r = 0; ran && r < rounds; ++r) {
      floor.push_back(secondsOf([&] {
        lumevo_bench::decodeFloor(set);
        lumevo_bench::writeFloor(set, texture, normals);
      }));
      lumevo_bench::removeCaches(set);
      first.push_back(
          secondsOf([&] { ran = ran && lumevo_bench::runPipeline(set); }));
      decode.push_back(secondsOf([&] { lumevo_bench::decodeFloor(set); }));
      second.push_back(
          secondsOf([&] { ran = ran && lumevo_bench::runPipeline(set); }));
      firstRatio.push_back(first.back() / floor.back());
      secondRatio.push_back(second.back() / decode.back());
    }
    state.SetIterationTime(ran ? median(first) : 0);
  }
  if (!ran) {
    state.SkipWithError("the run gave no outputs");
    return;
  }
  state.counters["floor_ms"] = 1e3 * median(floor);
  state.counters["first_ms"] = 1e3 * median(first);
  state.counters["first/floor"] = median(firstRatio);
  state.counters["decode_ms"] = 1e3 * median(decode);
  state.counters["second_ms"] = 1e3 * median(second);
  state.counters["second/decode"] = median(secondRatio);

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

// Lights, rounds.
BENCHMARK(BM_EndToEnd)
    ->Args({12, 5})
    ->Args({48, 5})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
