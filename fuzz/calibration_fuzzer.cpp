// Feeds arbitrary bytes to the calibration-file reader and the check of the
// pair; whatever it hands back must be safe to check and to print.

#include <cstdint>
#include <opencv2/core/utils/logger.hpp>
#include <sstream>

#include "apps/lumevo/calibration/calibration.hpp"
#include "apps/lumevo/calibration/calibration_checks.hpp"
#include "fuzz/fuzz_stream.hpp"
#include "fuzz/yaml_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const std::string path = writeInputFile(data, size, ".png");
  if (path.empty()) return 0;
  const cv::Mat camera = readCalibrationMatrix(path, "cameraMatrix");
  const cv::Mat coefficients =
      readCalibrationMatrix(path, "distortionCoefficients");
  std::string why;
  if (isCachedCalibration(camera, coefficients, why)) {
    FUZZ_EXPECT(camera.rows == 3 && camera.cols == 3);
    FUZZ_EXPECT(coefficients.total() == 5);
    FUZZ_EXPECT(cv::checkRange(camera) && cv::checkRange(coefficients));
  }
  std::ostringstream printed;
  if (!camera.empty() && camera.dims <= 2) printed << camera;
  std::remove(path.c_str());
  return 0;
}
