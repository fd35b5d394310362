#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "calibration.hpp"
#include "data_root.hpp"
#include "export.hpp"
#include "file_io.hpp"
#include "image_folder.hpp"
#include "image_sets.hpp"
#include "input_checks.hpp"
#include "large_buffers.hpp"
#include "opencv_on_pool.hpp"
#include "options.hpp"
#include "photometric_options.hpp"
#include "photometric_stage.hpp"
#include "renderer.hpp"
#include "reporter.hpp"
#include "run_sources.hpp"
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

// What the command line names: the two sets and the scale.
struct RunRequest {
  std::string objectName;
  std::string calibrationName = "chrome";
  int s = 1;
  std::string modelPrefix;
  std::string calibrationPrefix;
  // Where the photographs, lights and caches come from.
  RunSources sources;
};

// The specular shading the renderer and the exports use.
struct Shading {
  double specularIntensity = 0.5;
  double specularPower = 2.0;
  // --specular-maps: CV_32FC2 intensity and power per pixel, or empty.
  cv::Mat specularMap;
};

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
int stop(Reporter& reporter, const std::string& why) {
  reporter.error() << "Error: " << why << " The run stops here." << std::endl;
  return 1;
}

// The positionals and the checks that need no image. False with the exit
// status when the run ends here.
bool readRunRequest(const CommandLine& commandLine,
                    RunRequest& request,
                    int& status,
                    Reporter& reporter) {
  const std::vector<std::string>& positionals = commandLine.positionals;
  const std::size_t count = positionals.size();
  // A folder of photographs names the object itself when no OBJECT is given.
  const bool folder = !commandLine.options.imageDirectory.empty();
  if (folder)
    request.objectName = folderName(commandLine.options.imageDirectory);
  if (count > 0) request.objectName = positionals[0];
  if (count > 1) request.calibrationName = positionals[1];
  if (count > 2) {
    request.s = parseScale(positionals[2].c_str());
    if (request.s < 2) {
      request.s = 1;
    } else {
      reporter.info() << "The images will be scaled to 1/" << request.s
                      << " of their original resolution in each axis."
                      << std::endl;
    }
  }
  status = -1;
  if (count < (folder ? 0 : 1) || count > 3) {
    reporter.error() << kUsage << std::endl;
    return false;
  }
  if (!checkSetName(request.objectName, reporter) ||
      !checkSetName(request.calibrationName, reporter)) {
    return false;
  }
  const Options& options = commandLine.options;
  // Checked before the long stages, so a run that could never take its
  // picture ends at once.
  if (!options.screenshotFile.empty() && !displayAvailable()) {
    reporter.error() << "Error: --screenshot needs a display; run it under "
                        "xvfb-run where there is none."
                     << std::endl;
    status = 1;
    return false;
  }
  if (!options.exportDirectory.empty()) {
    if (!checkExportDirectory(options.exportDirectory, reporter)) {
      status = 1;
      return false;
    }
    // OpenCV reads this once, at its first EXR call; the EXR codec stays off
    // in runs that do not export.
    setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
  }
  if (!resolveRunSources(options,
                         request.objectName,
                         request.calibrationName,
                         request.sources,
                         reporter)) {
    status = 1;
    return false;
  }
  request.modelPrefix = request.sources.cachePrefix;
  request.calibrationPrefix = request.sources.calibrationPrefix;
  if (!checkScaleAgainstImage(
          request.sources.firstPhotograph(), request.s, reporter))
    return false;
  status = 1;
  return checkRunWithinPixelBudget(request.sources, reporter);
}

// The median texture's file, which the stage wrote or read: its bytes are
// the export's when it holds the same pixels.
std::string exportTextureFile(const Options& options,
                              const RunRequest& request) {
  if (photometricSettings(options).texture != TextureSource::kMedian)
    return std::string();
  return request.modelPrefix + "texture" + std::to_string(request.s) + ".png";
}

// The exports of --export, from the maps as the stage made them.
bool exportRun(const Options& options,
               const RunRequest& request,
               const LoadedSets& sets,
               const StageResult& stage,
               const Shading& shading,
               ThreadPool& pool,
               EarlyExport& early,
               Reporter& reporter) {
  RunResults results;
  results.heightMap = stage.heightMap;
  results.normalMap = stage.normalMap;
  results.texture = stage.texture;
  results.textureFile = exportTextureFile(options, request);
  results.lightDirections = stage.lightDirections;
  results.colourModelImages = sets.colourModelImages;
  for (int i = 0; i < stage.lightDirections.rows; ++i) {
    if (!request.sources.lightsKnown()) {
      results.lightImages.push_back(request.calibrationPrefix +
                                    std::to_string(i) + ".png");
    }
    if (i < static_cast<int>(sets.modelPaths.size()))
      results.modelImages.push_back(sets.modelPaths[i]);
  }
  results.lightIntensities = stage.lightIntensities;
  results.objectMask = stage.mask;
  results.discontinuities = stage.discontinuities;
  results.albedo = stage.albedo;
  results.specularIntensity = shading.specularIntensity;
  results.specularPower = shading.specularPower;
  results.specularMap = shading.specularMap;
  results.meshError = options.meshError;
  return exportResults(
      options.exportDirectory, results, pool, early, reporter);
}

// The window: a screenshot of its first view, or the interactive viewer.
int view(const Options& options,
         const RunRequest& request,
         const LoadedSets& sets,
         const StageResult& stage,
         const Shading& shading,
         ThreadPool& pool,
         Reporter& reporter) {
  const std::string& shaders = options.shaderDirectory;
  // The window opens at the size the viewer gives it, so that no buffer of
  // the map's size is held until the first frame.
  const cv::Size window = viewerWindowFor(stage.width, stage.height);
  OpenGL renderer(
      stage.heightMap,
      stage.normalMap,
      stage.texture,
      stage.lightDirections,
      window.width,
      window.height,
      shaders.empty() ? shaderDirectoryFor(executableDirectory()) : shaders,
      stage.mask,
      reporter,
      &pool);
  if (!renderer.isUsable()) {
    return stop(reporter, "the renderer could not be set up.");
  }
  if (!stage.discontinuities.empty()) renderer.setBreaks(stage.discontinuities);
  if (!shading.specularMap.empty()) {
    renderer.setSpecularMap(shading.specularMap);
  }
  if (options.screenshotFile.empty()) {
    runViewer(renderer,
              options,
              request.objectName,
              sets.colourModelImages,
              shading.specularIntensity,
              shading.specularPower,
              reporter);
    return 0;
  }
  std::string why;
  if (!captureViewer(renderer,
                     options,
                     request.objectName,
                     sets.colourModelImages,
                     shading.specularIntensity,
                     shading.specularPower,
                     &why,
                     reporter)) {
    return stop(reporter,
                "the screenshot " + options.screenshotFile +
                    " could not be saved: " + why + ".");
  }
  reporter.info() << "Screenshot saved to " << options.screenshotFile << "\n";
  return 0;
}

// The end of a run whose every task is joined and every file written: the
// streams are flushed and the process leaves without freeing what it holds.
// Handing gigabytes of photographs and maps back one buffer at a time, each
// unmapped while the pool's threads are still alive, costs a few tenths of a
// second that the system spends anyway, and faster, on a process that ends.
[[noreturn]] void leave(int status) {
  // The reporter flushes every line it writes; the C streams beneath it,
  // and any other, are flushed here.
  std::fflush(nullptr);
  google::FlushLogFiles(google::GLOG_INFO);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // A numbered set ends at its first missing file; OpenCV would warn about
  // that expected miss on standard error, burying the program's own lines.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  giveLargeBuffersBack();
  Reporter& reporter = consoleReporter();

  // Options.
  CommandLine commandLine;
  std::string optionError;
  switch (parseCommandLine(argc, argv, commandLine, optionError)) {
    case ParseOutcome::Help: {
      std::ostringstream help;
      printHelp(help, kUsage, dataRootDirectory(commandLine.options.dataRoot));
      reporter.info() << help.str();
      return 0;
    }
    case ParseOutcome::Version:
      reporter.info() << versionLine() << "\n";
      return 0;
    case ParseOutcome::Error:
      reporter.error() << "Error: " << optionError << "\n"
                       << kUsage << std::endl;
      return -1;
    case ParseOutcome::Run:
      break;
  }
  const Options& options = commandLine.options;
  if (options.quiet) reporter.setLevel(ReportLevel::kQuiet);
  setPixelBudget(static_cast<uint64_t>(options.maxPixels));
  // Every reader of the data root, the camera calibration's too, takes it
  // from where LUMEVO_DATA_ROOT puts it.
  if (!options.dataRoot.empty())
    setenv("LUMEVO_DATA_ROOT", options.dataRoot.c_str(), 1);
  // The run's one pool of threads; OpenCV's own loops run on it too.
  ThreadPool pool(options.threads);
  const OpenCvOnPool openCvOnPool(pool);
  RunRequest request;
  int status = 0;
  if (!readRunRequest(commandLine, request, status, reporter)) return status;
  reporter.info() << std::endl;
  const PhotometricSettings photometric = photometricSettings(options);
  // The texture and the normal-map cache a second run reads are read while
  // the photographs decode.
  auto readAhead = std::make_unique<StageReadAhead>(
      pool,
      request.modelPrefix,
      request.s,
      photometric.texture == TextureSource::kMedian);

  // Load.
  LoadRequest load(reporter, pool);
  fillLoadRequest(request.sources, load);
  load.s = request.s;
  // Photographs read a band of rows at a time where nothing after the stage
  // needs them whole: no window (its difference view shows them).
  // Brightnesses divide them band by band; the specular fit and maps read
  // them again, band by band, after the stage.
  load.bandedModelSet = !options.wholePhotographs && options.noWindow &&
                        bandedStageRuns(photometric);
  LoadedSets sets;
  std::string why;
  if (!loadSets(load, sets, &why)) return stop(reporter, why);
  if (!applyLightSources(options, request.sources, pool, sets, reporter))
    return 1;
  // One light per photograph: a --light beyond them is refused before the
  // stage computes or caches anything.
  if (!checkLightOption(options,
                        sets.lightDirections.empty()
                            ? static_cast<int>(sets.highlights.size())
                            : sets.lightDirections.rows,
                        reporter)) {
    return -1;
  }

  // Calibrate: nothing later in the run uses the camera; the files are made
  // for the tools that do.
  if (!options.noCalibration) {
    cv::Ptr<cv::aruco::CharucoBoard> board;
    cv::Mat cameraMatrix;
    cv::Mat distortionCoefficients;
    charucoCalibration(board, cameraMatrix, distortionCoefficients, reporter);
  }

  // Photometric stereo. The exports of the normals, the albedo and the
  // texture begin while the heights are integrated.
  EarlyExport early(options.exportDirectory, pool);
  StageSettings stageSettings(photometric, reporter, pool, readAhead.get());
  if (!options.exportDirectory.empty()) {
    const std::string textureFile = exportTextureFile(options, request);
    stageSettings.beforeHeights = [&early, textureFile](
                                      const StageResult& soFar,
                                      const cv::Mat& albedo) {
      early.start(
          soFar.normalMap, soFar.mask, albedo, soFar.texture, textureFile);
    };
    stageSettings.afterHeights = [&early] { early.beginDeflated(); };
  }
  StageResult stage;
  if (!runPhotometricStage(sets, stageSettings, stage, &why)) {
    return stop(reporter, why);
  }

  // Specular: without --mask the fit samples the whole frame and leaves the
  // dark background out as shadow.
  // Photographs held open are read again band by band for the samples of
  // the fit and for the maps: the files decode once more, and no
  // photograph is held whole.
  Shading shading;
  double residualRms = 0.0;
  const ColourBands photographs =
      sets.bandedModelSet ? ColourBands::banded(sets.bandedModelSet, pool)
                          : ColourBands::held(sets.colourModelImages);
  chooseSpecularValues(options,
                       request.modelPrefix,
                       request.s,
                       stage.normalMap,
                       stage.lightDirections,
                       photographs,
                       stage.mask,
                       shading.specularIntensity,
                       shading.specularPower,
                       reporter,
                       &residualRms);
  shading.specularMap = chooseSpecularMaps(options,
                                           stage.normalMap,
                                           stage.lightDirections,
                                           photographs,
                                           stage.mask,
                                           shading.specularIntensity,
                                           shading.specularPower,
                                           residualRms,
                                           pool,
                                           reporter);

  // Export.
  if (!options.exportDirectory.empty() &&
      !exportRun(
          options, request, sets, stage, shading, pool, early, reporter)) {
    return stop(reporter, "not every export could be written.");
  }

  // A read ahead the stage did not take is joined here, the last task of
  // the run that could still be running.
  readAhead.reset();

  // View.
  if (options.noWindow) leave(0);
  leave(view(options, request, sets, stage, shading, pool, reporter));
}
