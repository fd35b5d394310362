// Reading a 16-bit set of 12 photographs of 4000 x 3000 through the model
// loader (each file decoded once at its depth, its grey derived) beside
// decoding the same files once each on all cores, in the same run.
// lumevo-bench prints the ratio after its table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "psm_synth.hpp"
#include "set_decoder.hpp"
#include "thread_pool.hpp"

namespace {

constexpr int kLights = 12;
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// The files, written once on first use below a temporary directory.
struct DeepSet {
  DeepSet() {
    char name[] = "/tmp/lumevo-deep-bench-XXXXXX";
    if (::mkdtemp(name) != nullptr) directory = name;
    prefix = directory + "/deep.";
  }
  ~DeepSet() {
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
  }
  std::string directory;
  std::string prefix;
};

const DeepSet& deepSet() {
  static const DeepSet* built = [] {
    static DeepSet kept;
    DeepSet* set = &kept;
    lumevo_synth::SceneEffects effects;
    effects.depth = 16;
    effects.specularIntensity = 0.3;
    effects.specularPower = 20.0;
    lumevo_synth::ObjectSet object = lumevo_synth::renderBumpyDome(
        lumevo_synth::makeLightDirections(kLights, 1),
        kWidth,
        kHeight,
        1,
        effects);
    for (int i = 0; i < kLights; ++i) {
      writeImageAtomically(set->prefix + std::to_string(i) + ".png",
                           object.images[i],
                           {cv::IMWRITE_PNG_COMPRESSION, 1});
      object.images[i].release();
    }
    return set;
  }();
  return *built;
}

ThreadPool& pool() {
  static ThreadPool threads;
  return threads;
}

void BM_DeepSetRead(benchmark::State& state) {
  const DeepSet& set = deepSet();
  for (auto _ : state) {
    std::vector<GreyAndColour> read = decodeGreyAndColourSet(
        pool(), set.prefix, ImageTransform(), DerivableGrey::kMarked);
    if (read.size() != kLights) state.SkipWithError("the set did not load");
    benchmark::DoNotOptimize(read.data());
  }
}

void BM_DeepSetReadBaseline(benchmark::State& state) {
  const DeepSet& set = deepSet();
  for (auto _ : state) {
    std::vector<cv::Mat> read(kLights);
    pool().parallelFor(
        0,
        kLights,
        [&](int begin, int end) {
          for (int i = begin; i < end; ++i) {
            read[i] = cv::imread(set.prefix + std::to_string(i) + ".png",
                                 cv::IMREAD_UNCHANGED);
          }
        },
        kLights);
    if (read.back().depth() != CV_16U) state.SkipWithError("not 16-bit");
    benchmark::DoNotOptimize(read.data());
  }
}

BENCHMARK(BM_DeepSetRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeepSetReadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
