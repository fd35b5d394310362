/*
 * Settles where a run's photographs, mask, lights and caches come from, and applies given or
 * measured lights to the loaded images. resolveRunSources fills a RunSources from the options;
 * checkRunWithinPixelBudget and fillLoadRequest then derive from it what to check and what to
 * load. applyLightSources comes after loading, because it needs the number of photographs and the
 * images themselves. Failures found here are reported as an "Error:" line and returned as false.
 */
#include "run_sources.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <system_error>

#include "data_root.hpp"
#include "file_io.hpp"
#include "image_folder.hpp"
#include "image_sets.hpp"
#include "input_checks.hpp"
#include "light_directions.hpp"
#include "light_intensities.hpp"
#include "set_decoder.hpp"
#include "thread_pool.hpp"

namespace {

namespace fs = std::filesystem;

// "" becomes "./", "out" becomes "out/" and "out/" stays. The empty case must be handled first,
// since back() on an empty string is undefined.
std::string withSlash(std::string directory) {
  if (directory.empty()) directory = ".";
  if (directory.back() != '/') directory += '/';
  return directory;
}

// A folder removed with everything in it when the last run that uses it
// ends.
struct TemporaryFolder {
  // Held through a shared pointer in RunSources, so copies of the sources share one folder. A copy
  // of this struct itself would remove the folder while the other still used it.
  std::string path;
  ~TemporaryFolder() {
    // The error code keeps remove_all from throwing out of a destructor, which would end the
    // program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Whether a file can be made in `directory` (created when missing): the
// one test that holds for permissions, read-only mounts and a file in the
// way alike. False with the reason.
bool writableFolder(const std::string& directory, std::string& why) {
  std::error_code code;
  fs::create_directories(directory, code);
  // The code is tested rather than the return value, because create_directories also returns false
  // when the folder already exists.
  if (code) {
    why = code.message();
    return false;
  }
  if (!fs::is_directory(directory, code)) {
    why = "not a directory";
    return false;
  }
  std::string probe = withSlash(directory) + ".lumevo-probe-XXXXXX";
  // mkstemp replaces the six X in place, so `probe` afterwards holds the real name that unlink
  // needs. On failure errno is read at once, before another call can change it.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// Returns false so that a caller can report and fail in one statement.
bool error(Reporter& reporter, const std::string& text) {
  reporter.error() << "Error: " << text << std::endl;
  return false;
}

// "matte" is a set of the data root, while "./matte" is a folder in the working directory.
bool isFolderName(const std::string& set) {
  return set.find('/') != std::string::npos || set == "." || set == "..";
}

// The photographs and the mask of the matte sphere set `set`: a folder
// (a name with '/', read as --images reads one), or a set of the data
// root. False after one "Error:" line naming the path it looked at.
bool loadSphereSet(const std::string& set,
                   const std::string& root,
                   ThreadPool& pool,
                   std::vector<cv::Mat>& images,
                   cv::Mat& mask,
                   std::string& maskPath,
                   Reporter& reporter) {
  std::vector<GreyAndColour> decoded;
  // Stays empty for a set of the data root, which has no list of names; the comparison of counts
  // below then does not apply.
  std::vector<std::string> expected;
  if (isFolderName(set)) {
    ImageFolder folder;
    std::string why;
    if (!readImageFolder(set, folder, &why)) return error(reporter, why);
    expected = folder.photographs;
    maskPath = folder.maskPath;
    decoded = decodeGreyAndColourFiles(pool, folder.photographs);
  } else {
    const std::string prefix = setPrefix(root, set);
    maskPath = prefix + "mask.png";
    decoded = decodeGreyAndColourSet(pool, prefix);
    if (decoded.empty()) {
      return error(reporter,
                   "The sphere set " + set + " has no photograph: " + prefix +
                       "0.png " +
                       (pathExists(prefix + "0.png") ? "cannot be read."
                                                     : "is missing."));
    }
  }
  // A short result is read as having stopped at the first photograph that failed: with five
  // expected and three decoded, expected[3], the fourth, is named.
  if (!expected.empty() && decoded.size() != expected.size()) {
    return error(reporter,
                 "The sphere photograph " + expected[decoded.size()] +
                     " cannot be read.");
  }
  for (const GreyAndColour& image : decoded) images.push_back(image.colour);
  std::string why;
  mask = readMaskImage(maskPath, &why);
  if (mask.empty()) {
    return error(reporter,
                 "The sphere mask " + maskPath + " cannot be read (" + why +
                     "); the sphere's brightness needs its outline.");
  }
  return true;
}

}  // namespace

std::string RunSources::firstPhotograph() const {
  return photographs.empty() ? photographPrefix + "0.png" : photographs[0];
}

// Later steps override earlier ones: the photographs choose a cache prefix and perhaps a mask,
// --cache-dir then moves the prefix, and --mask-file replaces the mask last.
bool resolveRunSources(const Options& options,
                       const std::string& objectName,
                       const std::string& calibrationName,
                       RunSources& sources,
                       Reporter& reporter) {
  sources = RunSources();
  sources.objectName = objectName;
  const std::string root = dataRootDirectory(options.dataRoot);
  sources.calibrationPrefix = setPrefix(root, calibrationName);
  if (!options.imageDirectory.empty()) {
    ImageFolder folder;
    std::string why;
    if (!readImageFolder(options.imageDirectory, folder, &why))
      return error(reporter, why);
    sources.photographs = folder.photographs;
    sources.maskPath = folder.maskPath;
    // A prefix, not a folder: the object's name and a dot start the name of each cache file, so
    // two objects can share the folder.
    sources.cachePrefix = folder.directory + objectName + ".";
  } else {
    sources.photographPrefix = setPrefix(root, objectName);
    sources.cachePrefix = sources.photographPrefix;
  }
  if (!options.cacheDirectory.empty()) {
    std::string why;
    std::string directory = options.cacheDirectory;
    if (!writableFolder(directory, why)) {
      reporter.warning() << "Warning: The cache folder " << directory
                         << " cannot be written (" << why
                         << "); this run keeps no cache." << std::endl;
      // The stages read and write their caches as always, in a folder of
      // this run's own that goes with it: nothing stale is read, nothing
      // is kept, and no write fails line after line.
      std::error_code code;
      std::string temporary =
          withSlash(fs::temp_directory_path(code).string()) +
          "lumevo-caches-XXXXXX";
      // mkdtemp is tried only when the system's temporary folder is known; with an empty path,
      // withSlash would have put the new folder in the working directory. The owner is created
      // after success, so it removes only a folder made here.
      if (!code && ::mkdtemp(temporary.data()) != nullptr) {
        auto folder = std::make_shared<TemporaryFolder>();
        folder->path = temporary;
        sources.temporaryCaches = folder;
        directory = temporary;
      }
    }
    sources.cachePrefix = withSlash(directory) + objectName + ".";
    // The set's own mask stays with its photographs.
    if (sources.maskPath.empty())
      sources.maskPath = sources.photographPrefix + "mask.png";
  }
  if (!options.maskFile.empty()) {
    // A mask named on the command line is meant: without it the run would
    // solve another region than the one asked for.
    if (!isRegularFile(options.maskFile)) {
      return error(reporter,
                   "The mask file " + options.maskFile + " is " +
                       (pathExists(options.maskFile) ? "not a regular file."
                                                     : "missing."));
    }
    sources.maskPath = options.maskFile;
  }

  std::string why;
  // Light files are read here, but their number of entries is compared only in applyLightSources,
  // once the photographs have been counted. The path is kept for the message of that comparison.
  if (!options.lightsFile.empty()) {
    sources.lightsPath = options.lightsFile;
    if (!readLightDirectionsFile(sources.lightsPath, sources.lights, &why))
      return error(reporter, why);
  }
  if (!options.lightIntensitiesFile.empty()) {
    sources.intensitiesPath = options.lightIntensitiesFile;
    if (!readLightIntensitiesFile(
            sources.intensitiesPath, sources.intensities, &why))
      return error(reporter, why);
  }
  return true;
}

void fillLoadRequest(const RunSources& sources, LoadRequest& request) {
  request.calibrationPrefix = sources.calibrationPrefix;
  request.modelPrefix = sources.cachePrefix;
  request.modelPaths = sources.photographs;
  // Set only when the photographs of a set and its caches lie apart, as with --cache-dir.
  // Otherwise modelPrefix serves for both, or modelPaths names the photographs.
  if (sources.photographs.empty() &&
      sources.photographPrefix != sources.cachePrefix)
    request.photographPrefix = sources.photographPrefix;
  request.modelMaskPath = sources.maskPath;
  request.readCalibrationSet = !sources.lightsKnown();
}

// Settles directions before brightness, because measuring on the matte sphere needs to know where
// each light stands.
bool applyLightSources(const Options& options,
                       const RunSources& sources,
                       ThreadPool& pool,
                       LoadedSets& sets,
                       Reporter& reporter) {
  const std::size_t photographs = static_cast<std::size_t>(sets.modelCount());
  std::string why;
  cv::Mat lights;
  if (sources.lightsKnown()) {
    if (!lightFileMatches(
            sources.lightsPath, sources.lights, photographs, "lights", &why))
      return error(reporter, why);
    lights = sources.lights.values;
  }
  cv::Mat intensities;
  // A file of intensities comes before a measurement; parseCommandLine refuses the two together.
  if (!sources.intensitiesPath.empty()) {
    if (!lightFileMatches(sources.intensitiesPath,
                          sources.intensities,
                          photographs,
                          "brightnesses",
                          &why))
      return error(reporter, why);
    intensities = sources.intensities.values;
  } else if (!options.intensitiesFrom.empty()) {
    if (lights.empty()) {
      // The chrome sphere's lights, found once here without a word: the
      // stage reports them in their place, and reports any that cannot be
      // found.
      Reporter quiet;
      ReportRecorder silence(quiet, false);
      lights = getLightDirectionsFromHighlights(
          sets.highlights, sets.sphereBoundingBox, quiet);
      if (lights.empty() || lights.rows != static_cast<int>(photographs))
        return true;  // the stage stops with the reason
    }
    std::vector<cv::Mat> sphere;
    cv::Mat mask;
    std::string maskPath;
    if (!loadSphereSet(options.intensitiesFrom,
                       dataRootDirectory(options.dataRoot),
                       pool,
                       sphere,
                       mask,
                       maskPath,
                       reporter)) {
      return false;
    }
    if (!estimateLightIntensities(sphere, mask, lights, intensities, &why)) {
      return error(reporter,
                   "The brightness of the lights cannot be measured on the "
                   "sphere set " +
                       options.intensitiesFrom + ": " + why);
    }
    reporter.info() << "The brightness of each light has been measured on "
                    << options.intensitiesFrom << " (mean 1 per channel).\n";
  }
  // Holds the directions from the file, or those just found on the chrome sphere for the
  // measurement. If neither applies, the loaded sets keep what they had.
  if (!lights.empty()) sets.lightDirections = lights;
  if (intensities.empty()) return true;
  reportLightIntensities(intensities, reporter);
  // The equalised sets are built apart and moved in only when complete, so a failure does not
  // leave some photographs divided and others not.
  LoadedSets equalised;
  if (!equaliseLightIntensities(sets, intensities, pool, equalised, &why))
    return error(reporter, why);
  sets = std::move(equalised);
  return true;
}

bool checkRunWithinPixelBudget(const RunSources& sources,
                               Reporter& reporter) {
  std::vector<std::string> prefixes;
  // With lights from a file the calibration set is not loaded (see fillLoadRequest), so its size
  // must not stop the run.
  if (!sources.lightsKnown()) prefixes.push_back(sources.calibrationPrefix);
  prefixes.push_back(sources.cachePrefix);
  // The same condition as in fillLoadRequest, which keeps a set from being checked twice when its
  // caches lie beside it.
  if (sources.photographs.empty() && !sources.photographPrefix.empty() &&
      sources.photographPrefix != sources.cachePrefix)
    prefixes.push_back(sources.photographPrefix);
  if (!checkSetsWithinPixelBudget(prefixes, reporter)) return false;
  // Files known by their full path, from --images or as a mask, are not covered by the prefixes
  // and are checked by name.
  std::vector<std::string> named = sources.photographs;
  if (!sources.maskPath.empty()) named.push_back(sources.maskPath);
  return checkImagesWithinPixelBudget(named, reporter);
}
