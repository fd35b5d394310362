#pragma once

#include <string>

#include "pipeline_records.hpp"
#include "test_support.hpp"

class StageReadAhead;
class ThreadPool;

namespace lumevo_test {

// The loading and photometric stages run as the program runs them, each on
// a reporter of its own whose lines are `output` as the console would show
// them, for the tests of the stages and of what passes between them. A line
// that reaches the console instead, past the reporter the stage was handed,
// fails the test.

// What loadSets gave for the sets `object` and `chrome` below `root`.
struct LoadRun {
  LoadedSets sets;
  bool loaded = false;
  std::string why;
  Output output;
};

// As the program loads (each chrome photograph measured and dropped, grey
// held once), or, with `keepCalibrationImages`, keeping the photographs as
// loadImages does. `threads` sizes the run's pool (0: one per core).
LoadRun loadRun(const std::string& root,
                const std::string& object,
                const std::string& chrome = "chrome",
                int s = 1,
                bool keepCalibrationImages = false,
                int threads = 0);

// What runPhotometricStage gave.
struct StageRun {
  StageResult result;
  bool ran = false;
  std::string why;
  Output output;
};

// The stage on `sets` with `settings`, on a pool of `threads` (0: one per
// core), taking files from `readAhead` when one is given.
StageRun stageRun(const LoadedSets& sets,
                  const PhotometricSettings& settings = PhotometricSettings(),
                  int threads = 0,
                  StageReadAhead* readAhead = nullptr);

}  // namespace lumevo_test
