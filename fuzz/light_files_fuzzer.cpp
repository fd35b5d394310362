// Feeds arbitrary bytes to the light-file readers (the JSON reader of
// lights.json and the plain-text lines). What they accept must be one unit
// direction in front of the object, or one positive brightness, per line
// they name.

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "apps/lumevo/photometric_stereo/light_files.hpp"
#include "fuzz/fuzz_stream.hpp"
#include "fuzz/yaml_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = writeInputFile(data, size, ".txt");
  if (path.empty()) return 0;
  LightFile file;
  std::string error;
  if (readLightDirectionsFile(path, file, &error)) {
    FUZZ_EXPECT(file.values.type() == CV_32F && file.values.cols == 3);
    FUZZ_EXPECT(file.values.rows > 0 &&
                static_cast<size_t>(file.values.rows) == file.lines.size());
    for (int i = 0; i < file.values.rows; ++i) {
      const float* d = file.values.ptr<float>(i);
      const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      FUZZ_EXPECT(std::fabs(length - 1.0) < 1e-4);
      FUZZ_EXPECT(d[2] > 0.0f);
    }
  } else {
    FUZZ_EXPECT(!error.empty() && file.values.empty());
  }
  error.clear();
  if (readLightIntensitiesFile(path, file, &error)) {
    FUZZ_EXPECT(file.values.rows > 0 &&
                static_cast<size_t>(file.values.rows) == file.lines.size());
    for (int i = 0; i < file.values.rows; ++i) {
      for (int c = 0; c < 3; ++c) {
        const float v = file.values.at<float>(i, c);
        FUZZ_EXPECT(std::isfinite(v) && v > 0.0f);
      }
    }
  } else {
    FUZZ_EXPECT(!error.empty() && file.values.empty());
  }
  std::remove(path.c_str());
  return 0;
}
