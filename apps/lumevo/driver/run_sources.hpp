#pragma once

#include <memory>
#include <string>
#include <vector>

#include "light_files.hpp"
#include "options.hpp"
#include "pipeline_records.hpp"
#include "reporter.hpp"

class ThreadPool;

// Where a run's photographs, lights and caches come from, as the options
// name them: the data root layout or a folder of photographs, the chrome
// sphere or a file of lights, photographs as they are or divided by their
// lights' brightness, caches beside the photographs or in a folder of their
// own. Without any of these options it is the layout as it always was.
struct RunSources {
  // The object's name: the positional OBJECT, or the folder's name for
  // --images without one. It names the caches.
  std::string objectName;
  // Prefix of the caches, handed to the stages as the model prefix:
  // the set prefix, DIR/OBJECT. for --images, CACHE/OBJECT. for --cache-dir.
  std::string cachePrefix;
  // The photographs: named one by one (--images), or else the numbered
  // files of photographPrefix.
  std::vector<std::string> photographs;
  std::string photographPrefix;
  // The object mask (--mask-file, DIR/mask.png, or the set's own when the
  // caches are elsewhere); empty: cachePrefix + "mask.png".
  std::string maskPath;
  std::string calibrationPrefix;
  // Lights from files, parsed before anything is loaded; empty paths when
  // not given.
  std::string lightsPath;
  LightFile lights;
  std::string intensitiesPath;
  LightFile intensities;
  // Keeps a run's caches in a temporary folder, removed when the run ends,
  // when --cache-dir cannot be written.
  std::shared_ptr<void> temporaryCaches;

  // The first photograph, whose header gives the images' size beforehand.
  std::string firstPhotograph() const;
  bool lightsKnown() const { return !lightsPath.empty(); }
};

// Fills `sources` from the options and the positional names. False after
// one "Error:" line naming the path it looked at (a folder that is not
// there, a light file that cannot be read or parsed); one "Warning:" line
// and caches kept for this run only when --cache-dir cannot be written.
bool resolveRunSources(const Options& options,
                       const std::string& objectName,
                       const std::string& calibrationName,
                       RunSources& sources,
                       Reporter& reporter = consoleReporter());

// The loader's request for these sources.
void fillLoadRequest(const RunSources& sources, LoadRequest& request);

// After loading: the lights of --lights, the brightnesses of
// --light-intensities or --intensities-from, and the photographs divided by
// them. False, with one "Error:" line naming the file or set, when a file
// does not give one light per photograph or the sphere set cannot be
// measured; `sets` is then unchanged.
bool applyLightSources(const Options& options,
                       const RunSources& sources,
                       ThreadPool& pool,
                       LoadedSets& sets,
                       Reporter& reporter = consoleReporter());

// Every image the run is about to read (the photographs, the masks, the
// fully lit photograph and, without known lights, the chrome set) within
// the pixel budget, judged from the headers alone; one "Error:" line naming
// the first that is not.
bool checkRunWithinPixelBudget(const RunSources& sources,
                               Reporter& reporter = consoleReporter());
