#include <glog/logging.h>

#include <cstdlib>
#include <iostream>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "calibration.hpp"
#include "data_root.hpp"
#include "export.hpp"
#include "image_sets.hpp"
#include "input_checks.hpp"
#include "large_buffers.hpp"
#include "opencv_on_pool.hpp"
#include "options.hpp"
#include "photometric_options.hpp"
#include "photometric_stereo.hpp"
#include "renderer.hpp"
#include "run_specular.hpp"
#include "run_viewer.hpp"
#include "screenshot_run.hpp"
#include "shader_directory.hpp"
#include "stage_prefetch.hpp"
#include "thread_pool.hpp"

namespace {

const char kUsage[] =
    "Enter the name of the object followed by the calibration set to use.\n\n"
    "The images can be scaled down by providing a number.\n"
    "For instance, entering 2 will scale the x and y axes by 1/2.";

// Stream extraction as the command line is documented: leading blanks are
// skipped, reading stops at the first character that cannot continue the
// number, and a failed parse gives 0.
int parseScale(const char* text) {
  std::istringstream stream(text);
  int value = 0;
  stream >> value;
  if (stream.fail()) value = 0;
  return value;
}

// Later stages need what these report as missing; going on would only print
// more errors or address images that do not exist.
int stop(const std::string& why) {
  std::cerr << "Error: " << why << " The run stops here." << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // A numbered set ends at its first missing file; OpenCV would warn about
  // that expected miss on standard error, burying the program's own lines.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  giveLargeBuffersBack();

  CommandLine commandLine;
  std::string optionError;
  switch (parseCommandLine(argc, argv, commandLine, optionError)) {
    case ParseOutcome::Help:
      std::cout << kUsage << "\n\nOptions:\n";
      printOptionHelp(std::cout);
      return 0;
    case ParseOutcome::Error:
      std::cerr << "Error: " << optionError << "\n" << kUsage << std::endl;
      return -1;
    case ParseOutcome::Run:
      break;
  }
  // The run's one pool of threads; OpenCV's own loops run on it too.
  ThreadPool pool(commandLine.options.threads);
  const OpenCvOnPool openCvOnPool(pool);
  const std::vector<std::string>& positionals = commandLine.positionals;
  const std::size_t count = positionals.size();

  std::string objectName;
  std::string calibrationName = "chrome";
  int s = 1;
  if (count > 0) objectName = positionals[0];
  if (count > 1) calibrationName = positionals[1];
  if (count > 2) {
    s = parseScale(positionals[2].c_str());
    if (s < 2) {
      s = 1;
    } else {
      std::cout << "The images will be scaled to 1/" << s
                << " of their original resolution in each axis." << std::endl;
    }
  }
  if (count < 1 || count > 3) {
    std::cerr << kUsage << std::endl;
    return -1;
  }
  if (!checkSetName(objectName) || !checkSetName(calibrationName)) return -1;
  const Options& options = commandLine.options;
  // Checked before the long stages, so a run that could never take its
  // picture ends at once.
  if (!options.screenshotFile.empty() && !displayAvailable()) {
    std::cerr << "Error: --screenshot needs a display; run it under xvfb-run "
                 "where there is none."
              << std::endl;
    return 1;
  }
  if (!options.exportDirectory.empty()) {
    // OpenCV reads this once, at its first EXR call; the EXR codec stays off
    // in runs that do not export.
    setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
  }

  const std::string root = dataRootDirectory();
  const std::string modelPrefix = setPrefix(root, objectName);
  const std::string calibrationPrefix = setPrefix(root, calibrationName);
  if (!checkScaleAgainstImages(modelPrefix, s)) return -1;
  std::cout << std::endl;

  std::vector<cv::Mat> colourModelImages;
  std::vector<cv::Mat> greyModelImages;
  std::vector<SphereHighlight> sphereHighlights;
  cv::Rect sphereBoundingBox;
  int width = 0;
  int height = 0;
  cv::Mat heightMap;
  cv::Mat normalMap;
  cv::Mat texture;
  cv::Mat lightDirections;
  cv::Ptr<cv::aruco::CharucoBoard> board;
  cv::Mat cameraMatrix;
  cv::Mat distortionCoefficients;
  double specularIntensity = 0.5;
  double specularPower = 2.0;

  // The texture and the normal-map cache a second run reads are read while
  // the photographs decode.
  const StageFilesReadAhead readAhead(
      modelPrefix,
      s,
      photometricSettings(commandLine.options).texture ==
          TextureSource::kMedian);
  loadImagesHeldOnce(width,
                     height,
                     s,
                     colourModelImages,
                     calibrationPrefix,
                     sphereHighlights,
                     modelPrefix,
                     greyModelImages,
                     sphereBoundingBox);
  if (sphereHighlights.empty()) {
    return stop("the light directions need at least one calibration image.");
  }
  if (sphereBoundingBox.area() == 0) {
    return stop("the calibration mask does not locate the chrome sphere.");
  }
  if (greyModelImages.empty()) {
    return stop("photometric stereo needs at least one model image.");
  }

  charucoCalibration(board, cameraMatrix, distortionCoefficients);

  PhotometricResults photometric;
  photometricStereo(modelPrefix,
                    s,
                    heightMap,
                    normalMap,
                    texture,
                    lightDirections,
                    colourModelImages,
                    greyModelImages,
                    sphereHighlights,
                    sphereBoundingBox,
                    width,
                    height,
                    photometricSettings(commandLine.options),
                    photometric);
  if (lightDirections.empty()) {
    return stop("the lights and images cannot determine the normals.");
  }
  if (texture.empty()) {
    return stop("no texture could be read or computed.");
  }
  if (normalMap.empty() || heightMap.empty()) {
    return stop("no normal map could be computed.");
  }

  if (!checkLightOption(commandLine.options, lightDirections)) return -1;
  // Without --mask the fit samples the whole frame and leaves the dark
  // background out as shadow.
  chooseSpecularValues(commandLine.options,
                       modelPrefix,
                       s,
                       normalMap,
                       lightDirections,
                       colourModelImages,
                       photometric.mask,
                       specularIntensity,
                       specularPower);
  if (!options.exportDirectory.empty()) {
    RunResults results;
    results.heightMap = heightMap;
    results.normalMap = normalMap;
    results.texture = texture;
    results.lightDirections = lightDirections;
    results.colourModelImages = colourModelImages;
    for (int i = 0; i < lightDirections.rows; ++i) {
      results.lightImages.push_back(calibrationPrefix + std::to_string(i) +
                                    ".png");
      results.modelImages.push_back(modelPrefix + std::to_string(i) + ".png");
    }
    results.objectMask = photometric.mask;
    results.albedo = photometric.albedo;
    results.specularIntensity = specularIntensity;
    results.specularPower = specularPower;
    if (!exportResults(options.exportDirectory, results)) {
      return stop("not every export could be written.");
    }
  }
  if (options.noWindow) return 0;

  {
    const std::string& shaders = commandLine.options.shaderDirectory;
    const cv::Size windowSize = viewerWindowFor(width, height);
    OpenGL renderer(
        heightMap,
        normalMap,
        texture,
        lightDirections,
        windowSize.width,
        windowSize.height,
        shaders.empty() ? shaderDirectoryFor(executableDirectory()) : shaders,
        photometric.mask);
    if (!renderer.isUsable()) {
      return stop("the renderer could not be set up.");
    }
    if (!options.screenshotFile.empty()) {
      std::string why;
      if (!captureViewer(renderer,
                         options,
                         objectName,
                         colourModelImages,
                         specularIntensity,
                         specularPower,
                         &why)) {
        return stop("the screenshot " + options.screenshotFile +
                    " could not be saved: " + why + ".");
      }
      std::cout << "Screenshot saved to " << options.screenshotFile << "\n";
    } else {
      runViewer(renderer,
                options,
                objectName,
                colourModelImages,
                specularIntensity,
                specularPower);
    }
  }
  return 0;
}
