// lumevo-oblique: renders the relief of a run from an oblique camera into a
// PNG, to judge a shape by eye.
//
//   lumevo-oblique OUT.png YAW PITCH [lumevo options] OBJECT [CALIBRATION]
//
// YAW and PITCH are degrees of the camera's turn about the vertical axis and
// its tilt down towards the relief (0 0 is the head-on view of lumevo). The
// pipeline runs as lumevo runs it, with the same options, reading and
// writing the same caches below the data root.
#include <glog/logging.h>

#include <cmath>
#include <cstdlib>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <vector>

#include "data_root.hpp"
#include "image_sets.hpp"
#include "options.hpp"
#include "photometric_options.hpp"
#include "photometric_stage.hpp"
#include "renderer.hpp"
#include "reporter.hpp"
#include "screenshot.hpp"
#include "thread_pool.hpp"

namespace {

bool parseDegrees(const char* text, float& radians) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) ||
      std::abs(value) > 89.0) {
    return false;
  }
  radians = static_cast<float>(value * 3.14159265358979323846 / 180.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  Reporter& reporter = consoleReporter();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  float yaw = 0, pitch = 0;
  if (argc < 5 || !parseDegrees(argv[2], yaw) ||
      !parseDegrees(argv[3], pitch)) {
    reporter.error()
        << "Usage: lumevo-oblique OUT.png YAW PITCH [lumevo options] "
           "OBJECT [CALIBRATION]  (degrees, |angle| < 90)"
        << std::endl;
    return 2;
  }
  const std::string out = argv[1];
  std::vector<const char*> rest = {argv[0]};
  for (int i = 4; i < argc; ++i) rest.push_back(argv[i]);
  CommandLine commandLine;
  std::string error;
  if (parseCommandLine(
          static_cast<int>(rest.size()), rest.data(), commandLine, error) !=
          ParseOutcome::Run ||
      commandLine.positionals.empty() || commandLine.positionals.size() > 2) {
    reporter.error() << "Error: "
                     << (error.empty() ? "OBJECT [CALIBRATION] expected"
                                       : error)
                     << std::endl;
    return 2;
  }
  const std::string root = dataRootDirectory();
  const std::string object = commandLine.positionals[0];
  const std::string chrome = commandLine.positionals.size() > 1
                                 ? commandLine.positionals[1]
                                 : "chrome";
  ThreadPool pool(commandLine.options.threads);
  LoadRequest load(reporter, pool);
  load.calibrationPrefix = setPrefix(root, chrome);
  load.modelPrefix = setPrefix(root, object);
  LoadedSets sets;
  if (!loadSets(load, sets, nullptr)) {
    reporter.error() << "Error: the sets could not be read." << std::endl;
    return 1;
  }
  StageResult results;
  if (!runPhotometricStage(
          sets,
          StageSettings(photometricSettings(commandLine.options),
                        reporter,
                        pool),
          results,
          nullptr)) {
    reporter.error() << "Error: the photometric stage gave no relief."
                     << std::endl;
    return 1;
  }
  const cv::Mat& heights = results.heightMap;
  const cv::Mat& normals = results.normalMap;
  const cv::Mat& texture = results.texture;
  const cv::Mat& lights = results.lightDirections;
  const int width = results.width;
  const int height = results.height;
  // Twice the photographs' size, so that the relief is not lost in pixels.
  OpenGL renderer(heights,
                  normals,
                  texture,
                  lights,
                  2 * width,
                  2 * height,
                  LUMEVO_SHADER_DIR,
                  results.mask);
  if (!renderer.isUsable()) return 1;
  if (!results.discontinuities.empty())
    renderer.setBreaks(results.discontinuities);
  if (commandLine.options.light > 0)
    renderer.view.lightIndex = commandLine.options.light - 1;
  // Looking at the origin along the turned and tilted axis, from far enough
  // that the orthographic volume holds the whole mesh.
  renderer.view.cameraYaw = 3.1415927f + yaw;
  renderer.view.cameraPitch = -pitch;
  const float distance = 3.0f;
  renderer.view.cameraPosition =
      -distance * glm::vec3(std::cos(-pitch) * std::sin(3.1415927f + yaw),
                            std::sin(-pitch),
                            std::cos(-pitch) * std::cos(3.1415927f + yaw));
  // updateMatrices resets nothing of the camera; one frame is drawn.
  renderer.updateMatrices();
  renderer.renderShadowMap();
  renderer.renderPolygons(0.5, 2.0);
  std::string why;
  if (!saveBackBuffer(
          out, renderer.view.windowWidth, renderer.view.windowHeight, &why)) {
    reporter.error() << "Error: " << out << ": " << why << std::endl;
    return 1;
  }
  reporter.info() << "Saved " << out << std::endl;
  return 0;
}
