/*
 * Makes and reuses a synthetic photograph set on disk, runs the photometric pipeline over it, and
 * supplies plain decode and write passes over the same files to compare with. An EndToEndSet
 * carries only the root, size and names, and the file paths are built from its two prefixes.
 * endToEndSet must come first, since the other functions expect its files on disk. Memory figures
 * come from the Linux process status file.
 */
#include "end_to_end_pipeline.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "data_root.hpp"
#include "image_sets.hpp"
#include "photometric_stage.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "stage_prefetch.hpp"
#include "thread_pool.hpp"

namespace lumevo_bench {

namespace fs = std::filesystem;

std::string EndToEndSet::modelPrefix() const { return setPrefix(root, object); }

std::string EndToEndSet::calibrationPrefix() const {
  return setPrefix(root, chrome);
}

// The size and light count are part of the directory name, so 4000, 3000 and 12 give
// lumevo-bench-e2e-4000x3000-12 and different sets never mix. An empty LUMEVO_BENCH_DIR counts as
// unset.
EndToEndSet endToEndSet(int width, int height, int lights) {
  const char* base = std::getenv("LUMEVO_BENCH_DIR");
  const fs::path directory =
      (base != nullptr && *base != '\0' ? fs::path(base)
                                        : fs::temp_directory_path()) /
      ("lumevo-bench-e2e-" + std::to_string(width) + "x" +
       std::to_string(height) + "-" + std::to_string(lights));
  EndToEndSet set;
  set.root = directory.string() + "/";
  set.width = width;
  set.height = height;
  set.lights = lights;
  const fs::path marker = directory / "complete";
  if (fs::exists(marker)) return set;
  std::error_code ignored;
  // Without the marker, whatever is there may be half written, so it is cleared before synthesis.
  fs::remove_all(directory, ignored);
  fs::create_directories(directory);
  lumevo_synth::PsmOptions options;
  options.width = width;
  options.height = height;
  options.chromeSize = height;
  options.lights = lights;
  std::string error;
  std::cerr << "Synthesising " << width << " x " << height << " with " << lights
            << " lights in " << set.root << std::endl;
  if (!lumevo_synth::writePsmDataSet(set.root, options, error)) {
    std::cerr << "lumevo-bench: " << error << std::endl;
    std::exit(1);
  }
  // Written last, so an interrupted synthesis leaves no marker and the next call starts over.
  std::ofstream(marker) << "written by lumevo-bench\n";
  return set;
}

void removeCaches(const EndToEndSet& set) {
  std::remove((set.modelPrefix() + "texture1.png").c_str());
  std::remove((set.modelPrefix() + "normalMap1.yml").c_str());
}

namespace {

// sink_ must stay declared before saved_: members are built in that order, and the initialiser of
// saved_ already uses the buffer of sink_.
class QuietStdout {
 public:
  QuietStdout() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~QuietStdout() { std::cout.rdbuf(saved_); }

 private:
  std::ostringstream sink_;
  std::streambuf* saved_;
};

// Runs task(i) for i in [0, count) on a pool of one thread per core as
// OpenCV counts them, tasks taken in order.
template <typename Task>
void onPool(int count, const Task& task) {
  ThreadPool pool(std::max(1, cv::getNumThreads()));
  pool.parallelFor(
      0,
      count,
      [&](int begin, int end) {
        for (int i = begin; i < end; ++i) task(i);
      },
      count);
}

// The colon makes the whole key match. For a line "VmRSS: 2048 kB", atof skips the blanks and
// stops at the unit, giving 2048 * 1024 = 2097152 bytes.
double statusField(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string wanted = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(wanted, 0) == 0) {
      return std::atof(line.c_str() + wanted.size()) * 1024.0;
    }
  }
  return 0;
}

}  // namespace

bool runPipeline(const EndToEndSet& set, cv::Mat* texture, cv::Mat* normals) {
  // Declared first and so destroyed last, which keeps output silenced while the pool and the
  // read-ahead shut down.
  QuietStdout quiet;
  // The run's pool, of as many threads as the floor's.
  ThreadPool pool(std::max(1, cv::getNumThreads()));
  Reporter& reporter = consoleReporter();
  StageReadAhead readAhead(pool, set.modelPrefix(), 1, true);
  LoadRequest request(reporter, pool);
  request.calibrationPrefix = set.calibrationPrefix();
  request.modelPrefix = set.modelPrefix();
  LoadedSets sets;
  StageResult result;
  // The stage runs only if loading succeeded; otherwise result keeps its initial state.
  const bool ran =
      loadSets(request, sets, nullptr) &&
      runPhotometricStage(
          sets,
          StageSettings(PhotometricSettings(), reporter, pool, &readAhead),
          result,
          nullptr);
  if (texture) *texture = result.texture;
  if (normals) *normals = result.normalMap;
  return ran;
}

void decodeFloor(const EndToEndSet& set) {
  std::vector<std::pair<std::string, int>> files;
  for (int i = 0; i < set.lights; ++i) {
    files.emplace_back(set.calibrationPrefix() + std::to_string(i) + ".png",
                       cv::IMREAD_GRAYSCALE);
    files.emplace_back(set.modelPrefix() + std::to_string(i) + ".png",
                       cv::IMREAD_COLOR);
  }
  files.emplace_back(set.calibrationPrefix() + "mask.png",
                     cv::IMREAD_GRAYSCALE);
  files.emplace_back(set.modelPrefix() + "lights.png", cv::IMREAD_COLOR);
  // Sized before the tasks start, so each writes its own slot without a lock. Twelve lights make 2
  // * 12 + 2 = 26 files.
  std::vector<cv::Mat> images(files.size());
  onPool(static_cast<int>(files.size()), [&](int i) {
    images[i] = cv::imread(files[i].first, files[i].second);
  });
}

void writeFloor(const EndToEndSet& set,
                const cv::Mat& texture,
                const cv::Mat& normals) {
  const std::string texturePath = set.modelPrefix() + "floor-texture.png";
  const std::string normalPath = set.modelPrefix() + "floor-normals.raw";
  cv::imwrite(texturePath, texture);
  std::FILE* file = std::fopen(normalPath.c_str(), "wb");
  if (file != nullptr) {
    // Written as one block, so normals must be continuous in memory.
    std::fwrite(normals.data, 1, normals.total() * normals.elemSize(), file);
    std::fclose(file);
  }
}

double peakResidentBytes() { return statusField("VmHWM"); }

double residentBytes() { return statusField("VmRSS"); }

}  // namespace lumevo_bench
