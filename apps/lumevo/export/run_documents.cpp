/*
 * Builds both JSON texts by hand in memory and returns them without touching a file; each row of
 * the lights matrix becomes one array entry, and optional keys are left out rather than written as
 * null.
 */
#include "run_documents.hpp"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "json_text.hpp"

namespace exports {

namespace {

// Relative photograph names are resolved against the working directory, so
// the file still names them when it is read from elsewhere.
std::string absolutePath(const std::string& path) {
  std::error_code ignored;
  // On failure this gives an empty path instead of throwing, and the name is then kept as given.
  const std::filesystem::path full = std::filesystem::absolute(path, ignored);
  return full.empty() ? path : full.lexically_normal().string();
}

}  // namespace

std::string lightsJson(const cv::Mat& lights,
                       const std::vector<std::string>& lightImages,
                       const std::vector<std::string>& modelImages,
                       const cv::Mat& intensities) {
  std::ostringstream out;
  out << "{\n  \"frame\": \"direction: component 0 along the image rows "
         "(down), 1 along the columns (right), 2 towards the camera; world: "
         "x right, y up, z towards the camera\",\n  \"lights\": [";
  for (int i = 0; i < lights.rows; ++i) {
    const float* d = lights.ptr<float>(i);
    // Image rows grow downwards but world y points up, hence the sign change: (0.5, 0.2, 0.8)
    // becomes (0.2, -0.5, 0.8).
    const float world[3] = {d[1], -d[0], d[2]};
    out << (i == 0 ? "\n" : ",\n") << "    {\"index\": " << i
        << ", \"direction\": " << jsonVector(d)
        << ", \"world\": " << jsonVector(world);
    if (i < static_cast<int>(lightImages.size())) {
      out << ", \"image\": " << jsonString(absolutePath(lightImages[i]));
    }
    if (i < static_cast<int>(modelImages.size())) {
      out << ", \"modelImage\": " << jsonString(absolutePath(modelImages[i]));
    }
    // The default empty matrix has no rows and fails the first test; type and width are checked
    // before the row is read as three floats.
    if (i < intensities.rows && intensities.type() == CV_32F &&
        intensities.cols == 3) {
      out << ", \"intensity\": " << jsonVector(intensities.ptr<float>(i));
    }
    out << "}";
  }
  out << "\n  ]\n}\n";
  return out.str();
}

std::string materialJson(double specularIntensity, double specularPower) {
  return "{\n  \"specularIntensity\": " + formatFloat(specularIntensity) +
         ",\n  \"specularPower\": " + formatFloat(specularPower) + "\n}\n";
}

}  // namespace exports
