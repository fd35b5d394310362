#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// The pieces of the end-to-end benchmark that its measuring child process
// (lumevo-bench-peak) shares with lumevo-bench.
namespace lumevo_bench {

struct EndToEndSet {
  std::string root;  // data root, ending with '/'
  int width = 0, height = 0, lights = 0;
  std::string object = "dome", chrome = "chrome";

  std::string modelPrefix() const;
  std::string calibrationPrefix() const;
  double pixels() const { return static_cast<double>(width) * height; }
};

// The synthesised set of that size below the benchmark's directory
// ($LUMEVO_BENCH_DIR, else the system's temporary directory), written by
// lumevo-synth's own writer the first time and reused while its marker file
// is there. The chrome photographs are height x height, the largest square
// of the frame.
EndToEndSet endToEndSet(int width, int height, int lights);

// Removes the texture file and the normal-map cache of a run at scale 1.
void removeCaches(const EndToEndSet& set);

// One run as lumevo makes it without a window, on a pool of its own: the
// stage files read ahead, loadSets, then runPhotometricStage, standard output
// discarded.
// Returns false when an output is missing.
bool runPipeline(const EndToEndSet& set,
                 cv::Mat* texture = nullptr,
                 cv::Mat* normals = nullptr);

// Every input photograph of the run decoded once with cv::imread, one task per
// file on a pool of as many threads as OpenCV uses (the run's pool has as
// many): the model photographs and the
// fully lit one in colour, the chrome photographs and the mask in grey.
void decodeFloor(const EndToEndSet& set);

// The run's outputs written once: the texture PNG with cv::imwrite and the
// normal map as raw float bytes, into the set's directory.
void writeFloor(const EndToEndSet& set,
                const cv::Mat& texture,
                const cv::Mat& normals);

// VmHWM and VmRSS of this process, in bytes (0 when unknown).
double peakResidentBytes();
double residentBytes();

}  // namespace lumevo_bench
