#include "stage_runs.hpp"

#include <opencv2/core/utils/logger.hpp>

#include "data_root.hpp"
#include "image_sets.hpp"
#include "photometric_stage.hpp"
#include "reporter.hpp"
#include "thread_pool.hpp"

namespace lumevo_test {

LoadRun loadRun(const std::string& root,
                const std::string& object,
                const std::string& chrome,
                int s,
                bool keepCalibrationImages,
                int threads) {
  // A numbered set ends at its first missing file, which OpenCV would warn
  // about on standard error.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  LoadRun run;
  ThreadPool pool(threads);
  LoadRequest request(consoleReporter(), pool);
  request.calibrationPrefix = setPrefix(root, chrome);
  request.modelPrefix = setPrefix(root, object);
  request.s = s;
  request.keepCalibrationImages = keepCalibrationImages;
  run.output = captureOutput(
      [&] { run.loaded = loadSets(request, run.sets, &run.why); });
  return run;
}

StageRun stageRun(const LoadedSets& sets,
                  const PhotometricSettings& settings,
                  int threads,
                  StageReadAhead* readAhead) {
  StageRun run;
  ThreadPool pool(threads);
  const StageSettings stage(settings, consoleReporter(), pool, readAhead);
  run.output = captureOutput([&] {
    run.ran = runPhotometricStage(sets, stage, run.result, &run.why);
  });
  return run;
}

}  // namespace lumevo_test
