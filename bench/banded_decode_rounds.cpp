/*
 * Times decoding a set of photographs whole against streaming it in bands, back to back in each
 * round. The times of all rounds collect in three parallel vectors, from which the medians and the
 * spread of the ratio are taken at the end. A failed decode only clears a shared flag, and the
 * counters are then replaced by an error.
 */
#include "banded_decode_rounds.hpp"

#include <algorithm>
#include <chrono>

#include "banded_set.hpp"
#include "set_decoder.hpp"
#include "thread_pool.hpp"

namespace lumevo_bench {

namespace {

// Sorts its own copy, so the caller's vector keeps its round order. Needs at least one value; 1,
// 2, 4, 10 give 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// What the step creates locally is also destroyed within the measured time.
template <typename Step>
double secondsOf(const Step& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// Needs rounds of at least 1, since the medians have no value for an empty vector.
void timeBandedAgainstWhole(benchmark::State& state,
                            const std::vector<std::string>& paths,
                            int lights,
                            int rounds) {
  ThreadPool pool;
  std::vector<double> whole, banded, ratio;
  bool complete = true;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      whole.push_back(secondsOf([&] {
        const std::vector<GreyAndColour> decoded = decodeGreyAndColourFiles(
            pool, paths, ImageTransform(), DerivableGrey::kMarked);
        complete = complete && static_cast<int>(decoded.size()) == lights;
        benchmark::DoNotOptimize(decoded.data());
      }));
      banded.push_back(secondsOf([&] {
        const auto opened = BandedModelSet::open(pool, paths);
        complete = complete && opened->count() == lights;
        const int height = opened->count() > 0 ? opened->size(0).height : 0;
        // A 32nd of the height, rounded up, but at least 16: a height of 4000 gives 125, and 400
        // gives 13, raised to 16.
        const int rows = std::max(16, (height + 31) / 32);
        // Once complete is false the streaming is skipped, which shortens the measured time, but
        // no counter is set from it.
        complete =
            complete && opened->streamBands(
                            pool,
                            rows,
                            2,
                            [](int,
                               int,
                               const std::vector<cv::Mat>& colour,
                               const std::vector<cv::Mat>&) {
                              benchmark::DoNotOptimize(colour.data());
                            },
                            nullptr) == BandedModelSet::BandOutcome::kRead;
      }));
      // Dividing within a round lets a slow drift of the machine's speed largely cancel out.
      ratio.push_back(banded.back() / whole.back());
    }
    state.SetIterationTime(median(banded));
  }
  if (!complete) {
    state.SkipWithError("a photograph could not be decoded");
    return;
  }
  state.counters["whole_ms"] = 1e3 * median(whole);
  state.counters["banded_ms"] = 1e3 * median(banded);
  state.counters["banded/whole"] = median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
}

}  // namespace lumevo_bench
