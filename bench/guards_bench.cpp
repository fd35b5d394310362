// lumevo-guards-bench: what the guards on hostile inputs cost, each beside
// the unguarded operation measured in the same run:
//   BM_CacheScan       the nesting and line scan of a plain-text normal-map
//                      cache, against BM_CacheScanBaseline, cv::FileStorage
//                      parsing the same file (which the scan precedes);
//   BM_ImageWrite      writeImageAtomically (encode in memory, write, rename)
//                      of a 12-megapixel texture, against
//                      BM_ImageWriteBaseline, cv::imwrite of it in place.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "file_io.hpp"
#include "yaml_bounds.hpp"

namespace {

const std::string& scratch() {
  static const std::string directory = [] {
    char name[] = "/tmp/lumevo-guards-bench-XXXXXX";
    return std::string(mkdtemp(name)) + "/";
  }();
  return directory;
}

// A plain-text cache of a 1000 x 1000 map (about 50 MB).
const std::string& plainCache() {
  static const std::string path = [] {
    const std::string file = scratch() + "normals.yml";
    cv::Mat normals(1000, 1000, CV_32FC3);
    cv::randu(normals, -1.0, 1.0);
    cv::FileStorage storage(file, cv::FileStorage::WRITE);
    storage << "normals" << normals;
    return file;
  }();
  return path;
}

const cv::Mat& texture() {
  static const cv::Mat image = [] {
    cv::Mat pixels(3000, 4000, CV_8UC3);
    cv::randu(pixels, 0, 256);
    cv::GaussianBlur(pixels, pixels, cv::Size(9, 9), 0);
    return pixels;
  }();
  return image;
}

void BM_CacheScan(benchmark::State& state) {
  const std::string& path = plainCache();
  for (auto _ : state) {
    std::string why;
    benchmark::DoNotOptimize(yamlWithinBounds(path, size_t{1} << 30, why));
  }
}

void BM_CacheScanBaseline(benchmark::State& state) {
  const std::string& path = plainCache();
  for (auto _ : state) {
    cv::FileStorage storage(path, cv::FileStorage::READ);
    benchmark::DoNotOptimize(storage["normals"].isMap());
  }
}

void BM_ImageWrite(benchmark::State& state) {
  const std::string path = scratch() + "atomic.png";
  for (auto _ : state) {
    benchmark::DoNotOptimize(writeImageAtomically(path, texture()));
  }
}

void BM_ImageWriteBaseline(benchmark::State& state) {
  const std::string path = scratch() + "plain.png";
  for (auto _ : state) {
    benchmark::DoNotOptimize(cv::imwrite(path, texture()));
  }
}

BENCHMARK(BM_CacheScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheScanBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageWriteBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console table, then each guarded operation's time over its baseline's.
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
    out << "\nRatio to the baseline of the same run:\n";
    for (const auto& [name, time] : times_) {
      const size_t slash = name.find('/');
      const std::string base = name.substr(0, slash),
                        args = slash == std::string::npos ? ""
                                                          : name.substr(slash);
      const auto baseline = times_.find(base + "Baseline" + args);
      if (baseline == times_.end()) continue;
      out << "  " << name << ": " << time / baseline->second << "\n";
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::remove((scratch() + "normals.yml").c_str());
  std::remove((scratch() + "atomic.png").c_str());
  std::remove((scratch() + "plain.png").c_str());
  ::rmdir(scratch().c_str());
  return 0;
}
