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
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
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

// The lumevo program built beside this benchmark.
std::string lumevoProgram() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return std::string();
  self[length] = '\0';
  std::string program(self);
  return program.substr(0, program.rfind('/') + 1) + "../apps/lumevo/lumevo";
}

namespace fs = std::filesystem;

// The regular files below `root`.
std::set<std::string> filesBelow(const std::string& root) {
  std::set<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end;
       !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) files.insert(it->path().string());
  }
  return files;
}

// One lumevo process on the set, standard output and error discarded;
// seconds from its start to its end, or a negative number when it did not
// end with status 0. With `keep`, every file it left below the set that
// `keep` does not hold is removed, so the next run is a first run again.
double timeProcess(const EndToEndSet& set,
                   const std::vector<std::string>& arguments,
                   const std::set<std::string>* keep) {
  const std::string program = lumevoProgram();
  std::vector<std::string> words = {program, "--data-root", set.root};
  words.insert(words.end(), arguments.begin(), arguments.end());
  words.push_back(set.object);
  words.push_back(set.chrome);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(
      &child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const bool ended = spawned == 0 && ::waitpid(child, &status, 0) == child;
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  for (const std::string& file : filesBelow(set.root)) {
    if (keep != nullptr && keep->count(file) == 0) std::remove(file.c_str());
  }
  std::error_code ignored;
  for (const std::string& argument : arguments) {
    if (argument.rfind(set.root, 0) == 0) fs::remove_all(argument, ignored);
  }
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds
                                                                : -1.0;
}

// The program as a user starts it, each run a first run (no texture file,
// no normal-map cache; the camera calibration's files, written by a run
// before the rounds, are kept): per round the floor as in BM_EndToEnd, the
// default `lumevo --no-window` and `lumevo --best --export DIR --no-window`,
// back to back. Counters: the median times, `process/floor` (the default
// process, start-up, exit and calibration check included, over the floor)
// and `best/default`, medians of the rounds' ratios.
void BM_EndToEndProcess(benchmark::State& state) {
  const EndToEndSet set = setFor(state);
  const int rounds = static_cast<int>(state.range(1));
  cv::Mat texture, normals;
  lumevo_bench::removeCaches(set);
  bool ran = lumevo_bench::runPipeline(set, &texture, &normals);
  lumevo_bench::removeCaches(set);
  const std::set<std::string> inputs = filesBelow(set.root);
  // The calibration's files, which every later run reads.
  ran = ran && timeProcess(set, {"--no-window"}, nullptr) > 0;
  std::set<std::string> keep = filesBelow(set.root);
  for (const std::string& file : keep) {
    if (inputs.count(file) == 0 && file.find("/charuco/") == std::string::npos)
      std::remove(file.c_str());
  }
  keep = filesBelow(set.root);
  const std::string exportDirectory = set.root + "best-export";
  std::vector<double> floor, process, best, processRatio, bestRatio;
  for (auto _ : state) {
    for (int r = 0; ran && r < rounds; ++r) {
      floor.push_back(secondsOf([&] {
        lumevo_bench::decodeFloor(set);
        lumevo_bench::writeFloor(set, texture, normals);
      }));
      for (const std::string& file : filesBelow(set.root)) {
        if (keep.count(file) == 0) std::remove(file.c_str());
      }
      process.push_back(timeProcess(set, {"--no-window"}, &keep));
      best.push_back(timeProcess(
          set, {"--best", "--export", exportDirectory, "--no-window"}, &keep));
      ran = process.back() > 0 && best.back() > 0;
      processRatio.push_back(process.back() / floor.back());
      bestRatio.push_back(best.back() / process.back());
    }
    state.SetIterationTime(ran ? median(process) : 0);
  }
  if (!ran) {
    state.SkipWithError("lumevo did not run to its end");
    return;
  }
  state.counters["floor_ms"] = 1e3 * median(floor);
  state.counters["process_ms"] = 1e3 * median(process);
  state.counters["best_ms"] = 1e3 * median(best);
  state.counters["process/floor"] = median(processRatio);
  state.counters["best/default"] = median(bestRatio);
}

// Lights, rounds.
BENCHMARK(BM_EndToEndProcess)
    ->Args({12, 5})
    ->Args({48, 3})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
