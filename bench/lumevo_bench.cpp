// lumevo-bench: each kernel beside a baseline measured in the same run, on
// synthesised 12-light sets; the ratios are printed after the table.
//
//   lumevo-bench --benchmark_min_time=1 [--threads=1]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "heights.hpp"
#include "normal_cache.hpp"
#include "normals.hpp"
#include "psm_synth.hpp"
#include "texture.hpp"

namespace {

// The scene and the loops below both index by these constants, so they must change together. At
// this size one CV_32FC3 normal map is 12 million pixels x 12 bytes = 144 MB.
constexpr int kLights = 12;
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// The bumpy dome at camera size, rendered once for every benchmark.
struct Scene {
  // grey[i] is colour[i] in one channel, and both follow the order of the light directions, so
  // image i belongs to column i of pseudoInverse.
  std::vector<cv::Mat> colour, grey;
  cv::Mat pseudoInverse;
  cv::Mat normals;
};

// Built on the first call and kept for the run. The benchmarks call it ahead of their timed loops,
// so the rendering falls outside the measured time.
const Scene& scene() {
  static const Scene built = [] {
    Scene s;
    const std::vector<cv::Vec3f> lights =
        lumevo_synth::makeLightDirections(kLights, 1);
    lumevo_synth::ObjectSet set =
        lumevo_synth::renderBumpyDome(lights, kWidth, kHeight, 1);
    s.colour = set.images;
    for (const cv::Mat& image : s.colour) {
      // Declared inside the loop so that cvtColor allocates a new buffer each time. A reused Mat
      // of fitting size would keep its buffer, and the stored headers would then share one image.
      cv::Mat g;
      cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
      s.grey.push_back(g);
    }
    cv::Mat lightMatrix(kLights, 3, CV_32F);
    for (int i = 0; i < kLights; ++i) {
      for (int c = 0; c < 3; ++c) lightMatrix.at<float>(i, c) = lights[i][c];
    }
    // The 12 x 3 matrix has no plain inverse; SVD gives the 3 x 12 least-squares pseudo-inverse
    // instead.
    cv::invert(lightMatrix, s.pseudoInverse, cv::DECOMP_SVD);
    s.normals = set.normals;
    return s;
  }();
  return built;
}

// Progress lines of the kernels would interleave with the table.
class QuietStdout {
 public:
  QuietStdout() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~QuietStdout() { std::cout.rdbuf(saved_); }

 private:
  // Must stay declared before saved_: the initialiser of saved_ already redirects std::cout into
  // this stream's buffer. The destructor body puts the old buffer back before sink_ is destroyed.
  std::ostringstream sink_;
  std::streambuf* saved_;
};

std::string scratchPath(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

void BM_Normals(benchmark::State& state) {
  const Scene& s = scene();
  cv::Mat normals = cv::Mat::zeros(kHeight, kWidth, CV_32FC3);
  // clone is needed because assigning a cv::Mat shares its pixels, and p and q are separate
  // outputs.
  cv::Mat p = cv::Mat::zeros(kHeight, kWidth, CV_32F), q = p.clone();
  QuietStdout quiet;
  for (auto _ : state) {
    getSurfaceNormals(normals, p, q, s.pseudoInverse, s.grey);
    // Makes the compiler treat the written matrices as observed, so the stores cannot be dropped
    // as dead.
    benchmark::ClobberMemory();
  }
}

// Reads every intensity once and writes the same 20 bytes per pixel, a row
// at a time so that the compiler can vectorise it.
void BM_NormalsBaseline(benchmark::State& state) {
  const Scene& s = scene();
  cv::Mat normals = cv::Mat::zeros(kHeight, kWidth, CV_32FC3);
  cv::Mat p = cv::Mat::zeros(kHeight, kWidth, CV_32F), q = p.clone();
  // One row of accumulators, reused for each row. Twelve 8-bit values sum to at most 12 x 255 =
  // 3060, which a float holds exactly.
  std::vector<float> sum(kWidth);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (int k = 0; k < kLights; ++k) {
        const uint8_t* row = s.grey[k].ptr<uint8_t>(y);
        for (int x = 0; x < kWidth; ++x) sum[x] += row[x];
      }
      float* n = normals.ptr<float>(y);
      float* pr = p.ptr<float>(y);
      float* qr = q.ptr<float>(y);
      for (int x = 0; x < kWidth; ++x) {
        n[3 * x] = n[3 * x + 1] = n[3 * x + 2] = sum[x];
        pr[x] = sum[x];
        qr[x] = sum[x];
      }
    }
    benchmark::ClobberMemory();
  }
}

void BM_Median(benchmark::State& state) {
  const Scene& s = scene();
  QuietStdout quiet;
  for (auto _ : state) {
    // The result is allocated inside the timed loop, as the output of the baseline is, so both
    // sides pay for it.
    cv::Mat median = getMedianImage(s.colour, kHeight, kWidth);
    benchmark::DoNotOptimize(median.data);
  }
}

// Reads every byte of the images once and writes one byte per channel: the
// per-byte maximum, row by row.
void BM_MedianBaseline(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state) {
    cv::Mat out(kHeight, kWidth, CV_8UC3);
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* o = out.ptr<uint8_t>(y);
      // The first image seeds the maximum, which is why the loop after it starts at image 1.
      std::copy_n(s.colour[0].ptr<uint8_t>(y), kWidth * 3, o);
      for (int k = 1; k < kLights; ++k) {
        const uint8_t* row = s.colour[k].ptr<uint8_t>(y);
        for (int x = 0; x < kWidth * 3; ++x) o[x] = std::max(o[x], row[x]);
      }
    }
    benchmark::DoNotOptimize(out.data);
  }
}

// Smooth synthetic slopes, bounded by 0.3 and 0.2. Their cross derivatives differ, so no surface
// fits both exactly and the integration has to reconcile them.
void gradients(int rows, int cols, cv::Mat& p, cv::Mat& q) {
  p.create(rows, cols, CV_32F);
  q.create(rows, cols, CV_32F);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      p.at<float>(y, x) =
          static_cast<float>(0.3 * std::sin(0.01 * x + 0.02 * y));
      q.at<float>(y, x) =
          static_cast<float>(0.2 * std::cos(0.015 * x - 0.01 * y));
    }
  }
}

// range(0) is the width and range(1) the height, so they swap places when passed as rows and
// columns.
void BM_Heights(benchmark::State& state) {
  cv::Mat p, q;
  gradients(
      static_cast<int>(state.range(1)), static_cast<int>(state.range(0)), p, q);
  for (auto _ : state) {
    cv::Mat h = globalHeights(p, q);
    benchmark::DoNotOptimize(h.data);
  }
}

// Two forward and one inverse cv::dft at the size cv::getOptimalDFTSize picks.
void BM_HeightsBaseline(benchmark::State& state) {
  const int rows = cv::getOptimalDFTSize(static_cast<int>(state.range(1)));
  const int cols = cv::getOptimalDFTSize(static_cast<int>(state.range(0)));
  cv::Mat p, q;
  gradients(rows, cols, p, q);
  for (auto _ : state) {
    cv::Mat P, Q, h;
    // Q is computed for its cost alone. The inverse takes P unchanged, so h is p again up to
    // rounding and only the transforms and their allocations are timed.
    cv::dft(p, P, cv::DFT_COMPLEX_OUTPUT);
    cv::dft(q, Q, cv::DFT_COMPLEX_OUTPUT);
    cv::dft(P, h, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
    benchmark::DoNotOptimize(h.data);
  }
}

void BM_CacheWrite(benchmark::State& state) {
  const std::string path = scratchPath("lumevo-bench-cache.yml");
  const cv::Mat& normals = scene().normals;
  for (auto _ : state) writeNormalCache(path, normals);
  std::remove(path.c_str());
}

void BM_CacheWriteBaseline(benchmark::State& state) {
  const std::string path = scratchPath("lumevo-bench-raw.bin");
  const cv::Mat& normals = scene().normals;
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // Writes the pixels as one block of total() x elemSize() bytes, which relies on the matrix
    // being continuous.
    std::fwrite(normals.data, 1, normals.total() * normals.elemSize(), file);
    std::fclose(file);
  }
  std::remove(path.c_str());
}

void BM_CacheRead(benchmark::State& state) {
  const std::string path = scratchPath("lumevo-bench-cache.yml");
  // Writes its own file before timing, so this benchmark also works when a filter leaves
  // BM_CacheWrite out.
  writeNormalCache(path, scene().normals);
  for (auto _ : state) {
    cv::Mat read;
    std::string why;
    readNormalCache(path, kHeight, kWidth, read, why);
    benchmark::DoNotOptimize(read.data);
  }
  std::remove(path.c_str());
}

void BM_CacheReadBaseline(benchmark::State& state) {
  const std::string path = scratchPath("lumevo-bench-raw.bin");
  const cv::Mat& normals = scene().normals;
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(normals.data, 1, normals.total() * normals.elemSize(), file);
    std::fclose(file);
  }
  for (auto _ : state) {
    cv::Mat read(kHeight, kWidth, CV_32FC3);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    const size_t got =
        std::fread(read.data, 1, read.total() * read.elemSize(), file);
    std::fclose(file);
    benchmark::DoNotOptimize(got);
  }
  std::remove(path.c_str());
}

// Token pasting forms the name RatioReporter looks up, and the trailing calls apply to both
// halves, so their argument suffixes match. Wall time is used because work done on other threads
// would not show in the main thread's CPU time.
#define LUMEVO_PAIR(name, ...)                                               \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime() __VA_ARGS__; \
  BENCHMARK(name##Baseline)                                                  \
      ->Unit(benchmark::kMillisecond)                                        \
      ->UseRealTime() __VA_ARGS__

LUMEVO_PAIR(BM_Normals);
LUMEVO_PAIR(BM_Median);
// 4000 and 3000 are already products of 2, 3 and 5. One pixel more in each direction makes the
// baseline round up, to 4050 x 3072.
LUMEVO_PAIR(
    BM_Heights, ->Args({kWidth, kHeight})->Args({kWidth + 1, kHeight + 1}));
LUMEVO_PAIR(BM_CacheWrite);
LUMEVO_PAIR(BM_CacheRead);

// The console table, then one line per kernel: its time over its baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregates such as the mean of repetitions are left out. Repetitions share one name, so
      // the last one's time stays.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\nRatio to the baseline of the same run:\n";
    for (const auto& [name, time] : times_) {
      // The suffix goes between function name and arguments: BM_Heights/4000/3000/real_time looks
      // for BM_HeightsBaseline/4000/3000/real_time. Without a slash, substr(0, npos) keeps the
      // whole name.
      const size_t slash = name.find('/');
      const std::string base = name.substr(0, slash),
                        args = slash == std::string::npos ? ""
                                                          : name.substr(slash);
      // Baselines get no line of their own. The length test comes first because base.size() - 8
      // would wrap around for a shorter name.
      if (base.size() > 8 && base.compare(base.size() - 8, 8, "Baseline") == 0)
        continue;
      const auto baseline = times_.find(base + "Baseline" + args);
      // A filter may have run the kernel without its baseline; then there is nothing to divide by.
      if (baseline == times_.end()) continue;
      out << "  " << name << ": " << time / baseline->second << "\n";
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // --threads=N limits the kernels' cv::parallel_for_ (the baselines and
  // cv::dft run on one thread either way).
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // Taken out of the argument list because the benchmark library would report it as unrecognised
    // and end the run. The offset 10 is the length of "--threads=".
    if (arg.rfind("--threads=", 0) == 0) {
      cv::setNumThreads(std::atoi(arg.c_str() + 10));
    } else {
      args.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(args.size());
  // argv now points into args, which therefore has to stay alive and unchanged while the library
  // reads it.
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
