#include "stage_runs.hpp"

#include <opencv2/core/utils/logger.hpp>

#include "data_root.hpp"
#include "image_sets.hpp"
#include "photometric_stage.hpp"
#include "reporter.hpp"
#include "thread_pool.hpp"

namespace lumevo_test {

namespace {

// What reached the console, less the complaints libpng writes straight to
// standard error about a file it cannot read: the program's own lines go
// through its reporter.
std::string pastTheReporter(const Output& console) {
  std::string past = console.out;
  std::size_t from = 0;
  while (from < console.err.size()) {
    std::size_t to = console.err.find('\n', from);
    to = to == std::string::npos ? console.err.size() : to + 1;
    const std::string line = console.err.substr(from, to - from);
    if (line.rfind("libpng ", 0) != 0) past += line;
    from = to;
  }
  return past;
}

}  // namespace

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
  const Output console = captureOutput([&] {
    run.output = reportedBy([&](Reporter& reporter) {
      LoadRequest request(reporter, pool);
      request.calibrationPrefix = setPrefix(root, chrome);
      request.modelPrefix = setPrefix(root, object);
      request.s = s;
      request.keepCalibrationImages = keepCalibrationImages;
      run.loaded = loadSets(request, run.sets, &run.why);
    });
  });
  EXPECT_EQ(pastTheReporter(console), "")
      << "loading said this past the reporter it was handed";
  return run;
}

StageRun stageRun(const LoadedSets& sets,
                  const PhotometricSettings& settings,
                  int threads,
                  StageReadAhead* readAhead) {
  StageRun run;
  ThreadPool pool(threads);
  const Output console = captureOutput([&] {
    run.output = reportedBy([&](Reporter& reporter) {
      const StageSettings stage(settings, reporter, pool, readAhead);
      run.ran = runPhotometricStage(sets, stage, run.result, &run.why);
    });
  });
  EXPECT_EQ(pastTheReporter(console), "")
      << "the stage said this past the reporter it was handed";
  return run;
}

}  // namespace lumevo_test
