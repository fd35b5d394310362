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

const char kUsage[] =
    "Usage: lumevo-oblique OUT.png YAW PITCH [lumevo options] OBJECT "
    "[CALIBRATION]\n(YAW and PITCH in degrees, each between -89 and 89)";

// As lumevo ends a run that cannot go on: one "Error:" line on standard
// error, the usage text after it when the command line was at fault.
int fail(Reporter& reporter,
         const std::string& why,
         int status,
         bool withUsage = false) {
  reporter.error() << "Error: " << why
                   << (withUsage ? std::string("\n") + kUsage : std::string())
                   << std::endl;
  return status;
}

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
  if (argc < 5) {
    return fail(reporter,
                "lumevo-oblique needs OUT.png, YAW, PITCH and the object set.",
                2,
                true);
  }
  for (int i : {2, 3}) {
    if (!parseDegrees(argv[i], i == 2 ? yaw : pitch)) {
      return fail(reporter,
                  std::string(i == 2 ? "YAW" : "PITCH") +
                      " expects degrees between -89 and 89, got '" + argv[i] +
                      "'.",
                  2,
                  true);
    }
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
    return fail(reporter,
                error.empty() ? "OBJECT [CALIBRATION] expected after the "
                                "options."
                              : error,
                2,
                true);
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
  std::string why;
  if (!loadSets(load, sets, &why)) {
    return fail(reporter, why + " The run stops here.", 1);
  }
  StageResult results;
  if (!runPhotometricStage(
          sets,
          StageSettings(
              photometricSettings(commandLine.options), reporter, pool),
          results,
          &why)) {
    return fail(reporter, why + " The run stops here.", 1);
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
  if (!renderer.isUsable()) {
    return fail(
        reporter, "the renderer could not be set up. The run stops here.", 1);
  }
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
  if (!saveBackBuffer(
          out, renderer.view.windowWidth, renderer.view.windowHeight, &why)) {
    return fail(reporter,
                "the picture " + out + " could not be saved: " + why + ".",
                1);
  }
  reporter.info() << "Saved " << out << std::endl;
  return 0;
}
