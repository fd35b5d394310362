// Memory and decoding time of the photographs read a band of rows at a time,
// against the same run holding them whole, at camera size:
//
//   lumevo-bench --benchmark_filter=Streaming
//
// StreamingPeak/LIGHTS/MODE: one whole lumevo process (--no-window
// --no-calibration, no caches) on the synthesised set, its peak resident
// memory from the kernel (the child's maximum RSS). MODE 0 is the default
// run (banded), 1 the same run with --whole-photographs, 2 --best (banded),
// 3 --best --whole-photographs, 4 --fit-specular --specular-maps (banded:
// the photographs are read again band by band for them), 5 the same with
// --whole-photographs, 6 --lights FILE --light-intensities FILE (banded,
// each band divided by its light's brightness), 7 the same with
// --whole-photographs. Counters:
// peak_MiB, B/px (the whole process's peak over the pixels) beside the goal
// 60 + 0.5 x lights, and, once two light counts of a mode ran, the fit
// fixed_B/px + B/px/light x lights of that mode.
// StreamingDecode/LIGHTS/ROUNDS: the model set decoded as the loader decodes
// it whole (grey derived, held once), and band by band as the stage reads
// it (each file up to two bands ahead), back to back in each round;
// banded/whole is the median of the rounds' ratios.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <vector>

#include "banded_decode_rounds.hpp"
#include "banded_set.hpp"
#include "end_to_end_pipeline.hpp"
#include "large_buffers.hpp"
#include "set_decoder.hpp"
#include "thread_pool.hpp"

namespace {

using lumevo_bench::EndToEndSet;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

EndToEndSet setOf(int lights) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  giveLargeBuffersBack();
  return lumevo_bench::endToEndSet(kWidth, kHeight, lights);
}

// lumevo beside this program's folder: bench/../apps/lumevo/lumevo.
std::string lumevoProgram() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return std::string();
  self[length] = '\0';
  std::string folder(self);
  folder = folder.substr(0, folder.rfind('/'));
  folder = folder.substr(0, folder.rfind('/') + 1);
  return folder + "apps/lumevo/lumevo";
}

// The peak resident bytes of one run of lumevo with `arguments`, its
// output discarded; 0 when it did not run or did not end with 0.
double peakOfRun(const std::vector<std::string>& arguments) {
  const std::string program = lumevoProgram();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 0;
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return 0;
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// A file of light directions and one of brightnesses for the set's lights,
// beside its photographs: directions on a spiral 15 to 40 degrees off the
// camera's axis, brightnesses that differ by up to a quarter.
void writeLightFiles(const EndToEndSet& set,
                     const std::string& lights,
                     const std::string& intensities) {
  std::ofstream directions(lights), brightness(intensities);
  for (int i = 0; i < set.lights; ++i) {
    const double tilt =
        (15.0 + 25.0 * i / std::max(1, set.lights - 1)) * CV_PI / 180.0;
    const double turn = i * 2.399963;
    directions << std::sin(tilt) * std::cos(turn) << " "
               << std::sin(tilt) * std::sin(turn) << " " << std::cos(tilt)
               << "\n";
    brightness << 1.0 + 0.25 * std::sin(i * 1.3) << " "
               << 1.0 + 0.2 * std::cos(i * 0.7) << " "
               << 1.0 - 0.15 * std::sin(i * 0.4) << "\n";
  }
}

// B/px by light count, per mode.
std::map<int, std::map<int, double>> peaks;

void BM_StreamingPeak(benchmark::State& state) {
  const int lights = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const EndToEndSet set = setOf(lights);
  std::vector<std::string> arguments = {
      "--no-window", "--no-calibration", "--quiet", "--data-root", set.root};
  if (mode % 2 == 1) arguments.push_back("--whole-photographs");
  if (mode == 2 || mode == 3) arguments.push_back("--best");
  if (mode == 4 || mode == 5) {
    arguments.push_back("--fit-specular");
    arguments.push_back("--specular-maps");
  }
  const std::string lightsFile = set.modelPrefix() + "bench-lights.txt";
  const std::string intensitiesFile =
      set.modelPrefix() + "bench-intensities.txt";
  if (mode == 6 || mode == 7) {
    writeLightFiles(set, lightsFile, intensitiesFile);
    arguments.insert(arguments.end(),
                     {"--lights",
                      lightsFile,
                      "--light-intensities",
                      intensitiesFile});
  }
  // The fit's cache, which a later run would read.
  const std::string specularCache = set.modelPrefix() + "specular1.yml";
  arguments.push_back(set.object);
  arguments.push_back(set.chrome);
  double peak = 0;
  for (auto _ : state) {
    lumevo_bench::removeCaches(set);
    std::remove(specularCache.c_str());
    const auto start = std::chrono::steady_clock::now();
    peak = peakOfRun(arguments);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count());
  }
  lumevo_bench::removeCaches(set);
  std::remove(specularCache.c_str());
  if (peak <= 0) {
    state.SkipWithError("lumevo did not run to its end");
    return;
  }
  const double perPixel = peak / set.pixels();
  peaks[mode][lights] = perPixel;
  state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
  state.counters["B/px"] = perPixel;
  state.counters["goal_B/px"] = 60.0 + 0.5 * lights;
  const std::map<int, double>& byLights = peaks[mode];
  if (byLights.size() >= 2) {
    const auto low = byLights.begin();
    const auto high = std::prev(byLights.end());
    const double perLight =
        (high->second - low->second) / (high->first - low->first);
    state.counters["B/px/light"] = perLight;
    state.counters["fixed_B/px"] = low->second - perLight * low->first;
  }
}

// Lights, mode (0 default, 1 default on whole photographs, 2 --best, 3
// --best on whole photographs, 4 and 5 the specular fit and maps, 6 and 7
// the light files; odd modes on whole photographs).
BENCHMARK(BM_StreamingPeak)
    ->ArgsProduct({{12, 48, 96}, {0, 1, 2, 3, 4, 5, 6, 7}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StreamingDecode(benchmark::State& state) {
  const EndToEndSet set = setOf(static_cast<int>(state.range(0)));
  const int rounds = static_cast<int>(state.range(1));
  std::vector<std::string> paths;
  for (int i = 0; i < set.lights; ++i)
    paths.push_back(set.modelPrefix() + std::to_string(i) + ".png");
  lumevo_bench::timeBandedAgainstWhole(state, paths, set.lights, rounds);
}

// Lights, rounds.
BENCHMARK(BM_StreamingDecode)
    ->Args({12, 7})
    ->Args({96, 3})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
