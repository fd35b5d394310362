// Decoding time of a set of 16-bit TIFF photographs read a band of rows at a
// time, against the same set decoded whole as the loader decodes it, at
// camera size:
//
//   lumevo-bench --benchmark_filter=TiffStreaming
//
// TiffStreamingDecode/LIGHTS/ROUNDS: the synthesised set's photographs
// written once as capture rigs write them (16-bit RGB, LZW with the
// horizontal predictor, 32 rows a strip), then decoded whole
// (decodeGreyAndColourFiles) and band by band (BandedModelSet::streamBands,
// each file up to two bands ahead) back to back in each round;
// banded/whole is the median of the rounds' ratios.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "banded_decode_rounds.hpp"
#include "end_to_end_pipeline.hpp"
#include "large_buffers.hpp"

namespace {

using lumevo_bench::EndToEndSet;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

bool writeRigTiff(const std::string& path, const cv::Mat& bgr) {
  cv::Mat deep;
  bgr.convertTo(deep, CV_16UC3, 257.0);
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(deep.cols));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(deep.rows));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 32);
  std::vector<uint16_t> row(static_cast<std::size_t>(deep.cols) * 3);
  bool sound = true;
  for (int y = 0; y < deep.rows && sound; ++y) {
    const uint16_t* in = deep.ptr<uint16_t>(y);
    for (int x = 0; x < deep.cols; ++x) {
      row[3 * x] = in[3 * x + 2];
      row[3 * x + 1] = in[3 * x + 1];
      row[3 * x + 2] = in[3 * x];
    }
    sound =
        TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  TIFFClose(tiff);
  return sound;
}

// The TIFF copies of the set's model photographs, written the first time.
std::vector<std::string> tiffSet(const EndToEndSet& set) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(set.root) / "tiff16";
  const fs::path marker = folder / "complete";
  std::vector<std::string> paths;
  for (int i = 0; i < set.lights; ++i)
    paths.push_back((folder / ("dome." + std::to_string(i) + ".tif")).string());
  if (fs::exists(marker)) return paths;
  fs::create_directories(folder);
  for (int i = 0; i < set.lights; ++i) {
    const cv::Mat image = cv::imread(
        set.modelPrefix() + std::to_string(i) + ".png", cv::IMREAD_COLOR);
    if (image.empty() || !writeRigTiff(paths[i], image)) return {};
  }
  std::ofstream(marker) << "written by lumevo-bench\n";
  return paths;
}

void BM_TiffStreamingDecode(benchmark::State& state) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  giveLargeBuffersBack();
  const EndToEndSet set = lumevo_bench::endToEndSet(
      kWidth, kHeight, static_cast<int>(state.range(0)));
  const int rounds = static_cast<int>(state.range(1));
  const std::vector<std::string> paths = tiffSet(set);
  if (paths.empty()) {
    state.SkipWithError("the TIFF set could not be written");
    return;
  }
  lumevo_bench::timeBandedAgainstWhole(state, paths, set.lights, rounds);
}

// Lights, rounds.
BENCHMARK(BM_TiffStreamingDecode)
    ->Args({12, 5})
    ->Args({48, 3})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
