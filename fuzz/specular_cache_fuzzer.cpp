// Feeds arbitrary bytes to the specular cache reader: the bounded scan,
// the hand-over to cv::FileStorage and the range checks of every value. The
// digest it is asked for is the one the seeds carry, so that the checks
// behind the digest are reached. A fit it accepts must be one the renderer
// can draw.

#include <cmath>
#include <cstdint>
#include <opencv2/core/utils/logger.hpp>

#include "apps/lumevo/specular/specular_cache.hpp"
#include "apps/lumevo/specular/specular_range.hpp"
#include "fuzz/fuzz_stream.hpp"
#include "fuzz/yaml_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const std::string path = writeInputFile(data, size, ".yml");
  if (path.empty()) return 0;
  // The first byte picks the light count, 1 to 8; the seeds have 3.
  const int lights = size > 0 ? 1 + data[0] % 8 : 3;
  SpecularFit fit;
  std::string why;
  const SpecularCacheStatus status =
      readSpecularCache(path, 0x0123456789abcdefull, lights, fit, why);
  if (status == SpecularCacheStatus::kRead) {
    FUZZ_EXPECT(fit.solved);
    FUZZ_EXPECT(specularIntensityInRange(fit.intensity));
    FUZZ_EXPECT(specularPowerInRange(fit.power));
    FUZZ_EXPECT(static_cast<int>(fit.lightScales.size()) == lights);
    for (const double scale : fit.lightScales) {
      FUZZ_EXPECT(std::isfinite(scale) && scale >= 0.0 && scale <= lights);
    }
  } else {
    FUZZ_EXPECT(!fit.solved);
  }
  std::remove(path.c_str());
  return 0;
}
