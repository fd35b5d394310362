// Feeds arbitrary bytes to the normal-map cache reader: its own decoder of
// the base64 layout, and the bounded hand-over to cv::FileStorage for any
// other document. A map it accepts must have the size it was asked for.

#include <cstdint>
#include <opencv2/core/utils/logger.hpp>

#include "apps/lumevo/photometric_stereo/normal_cache.hpp"
#include "fuzz/fuzz_stream.hpp"
#include "fuzz/yaml_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const std::string path = writeInputFile(data, size, ".yml");
  if (path.empty()) return 0;
  // The first byte picks the expected size, so that small maps of every
  // shape are reachable.
  const int rows = size > 0 ? 1 + data[0] % 4 : 1;
  const int cols = size > 0 ? 1 + (data[0] / 4) % 4 : 1;
  cv::Mat normalMap;
  std::string why;
  const CacheStatus status = readNormalCache(path, rows, cols, normalMap, why);
  if (status == CacheStatus::kRead) {
    FUZZ_EXPECT(normalMap.rows == rows && normalMap.cols == cols);
    FUZZ_EXPECT(normalMap.type() == CV_32FC3);
  } else {
    FUZZ_EXPECT(normalMap.empty());
  }
  std::remove(path.c_str());
  return 0;
}
