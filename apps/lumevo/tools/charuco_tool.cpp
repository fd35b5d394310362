// lumevo-charuco: print lumevo's ChArUco board, draw markers and check that a
// photograph's markers are found, before trusting a calibration to them.
#include <cstdlib>
#include <iomanip>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "calibration.hpp"
#include "file_io.hpp"
#include "markers.hpp"
#include "reporter.hpp"

namespace {

// Adjacent literals join into one string, so a line ends only where \n is written. The last line
// has none because both places that print the text add std::endl.
const char kUsage[] =
    "Usage: lumevo-charuco COMMAND [ARGUMENTS]\n"
    "\n"
    "  board WIDTH HEIGHT [--show]\n"
    "      Draws lumevo's 11 x 9 ChArUco board (DICT_4X4_50) into a WIDTH x "
    "HEIGHT\n"
    "      pixel image and writes it to ChArUco.png.\n"
    "  markers [--dictionary ID] [--show]\n"
    "      Draws markers 0 to 3 of the dictionary (default 0, DICT_4X4_50), "
    "200\n"
    "      pixels square, to ArUcoMarker0.png ... ArUcoMarker3.png.\n"
    "  detect IMAGE [--dictionary ID] [--rejected] [--pose] [--calibration "
    "DIR]\n"
    "         [--marker-length METRES] [--max-pixels N] [--show]\n"
    "      Detects the markers in IMAGE, prints how many were found and "
    "writes the\n"
    "      annotated image to DetectedArUcoMarkers.png. --rejected also draws "
    "the\n"
    "      rejected candidates; --pose draws each marker's axes with the "
    "camera\n"
    "      from the calibration cache in DIR (default: the data root's\n"
    "      2017-12-04/charuco/) and the printed marker side (default 0.02).\n"
    "      An IMAGE whose header declares more than N pixels (default\n"
    "      200000000) is refused before it is decoded.\n"
    "  calibration [--calibration DIR]\n"
    "      Prints the camera matrix and distortion coefficients cached in DIR\n"
    "      (same default).\n"
    "\n"
    "Files are written to the working directory. --show displays the result "
    "and\n"
    "waits for a key (it needs a display).";

// Generous for a printed board, small enough that a typing error cannot ask
// for gigabytes.
const long kMaximumPixels = 20000;

// Hands back the exit status 2 so that a caller can report and leave in one return statement.
// Status 1 is kept for commands that were well formed but could not be carried out.
int usageError(const std::string& why, Reporter& reporter) {
  reporter.error() << "lumevo-charuco: " << why << "\n" << kUsage << std::endl;
  return 2;
}

// Writes value only on success, so a default already stored there survives a refusal. The whole
// text must be used up: "12x" stops at the x and fails. A number too big for long is clamped by
// strtol and then fails the range test, as long as high is below the largest long; low and high
// must also fit an int for the cast to hold.
bool parseInt(const std::string& text, long low, long high, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

bool parsePositive(const std::string& text, float& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // Written as !(parsed > 0.0) because a comparison with NaN is false, so "nan" is refused too;
  // "inf" falls to the upper limit of 1000.
  if (*end != '\0' || !(parsed > 0.0) || parsed > 1000.0) return false;
  value = static_cast<float>(parsed);
  return true;
}

// Looks only at whether either variable exists; no connection to a display is opened.
bool haveDisplay() {
  return std::getenv("DISPLAY") != nullptr ||
         std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// One set of options serves all the commands, so an option that a command does not use is accepted
// and has no effect there. The initial values are what holds when an option is absent; an empty
// calibration stands for calibrationDirectory().
struct Options {
  std::vector<std::string> positional;
  bool show = false;
  bool rejected = false;
  bool pose = false;
  int dictionary = 0;
  float markerLength = 0.02f;
  std::string calibration;
  long long maxPixels = kDefaultPixelBudget;
};

// Returns an empty string, or why the arguments are wrong.
std::string parseOptions(int argc, char** argv, Options& options) {
  // Starts at 2 because argv[0] is the program and argv[1] the command, which main has already
  // taken.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Guards each read of argv[i + 1]; an option that takes a value then steps i past it, so the
    // value is not read again as an argument of its own.
    const bool hasValue = i + 1 < argc;
    if (arg == "--show") {
      options.show = true;
    } else if (arg == "--rejected") {
      options.rejected = true;
    } else if (arg == "--pose") {
      options.pose = true;
    } else if (arg == "--dictionary") {
      if (!hasValue || !parseInt(argv[i + 1], 0, 20, options.dictionary)) {
        return "--dictionary needs a predefined dictionary id from 0 to 20";
      }
      ++i;
    } else if (arg == "--marker-length") {
      if (!hasValue || !parsePositive(argv[i + 1], options.markerLength)) {
        return "--marker-length needs a positive length in metres";
      }
      ++i;
    } else if (arg == "--max-pixels") {
      char* end = nullptr;
      const long long parsed =
          hasValue ? std::strtoll(argv[i + 1], &end, 10) : 0;
      // The order of the tests matters: without a value end is still null, and !hasValue ends the
      // expression before it or argv[i + 1] is dereferenced. An empty value needs its own test,
      // since it also leaves end at the terminator.
      if (!hasValue || *argv[i + 1] == '\0' || *end != '\0' || parsed < 1 ||
          parsed > 1000000000000LL) {
        return "--max-pixels needs a pixel count from 1 to 1000000000000";
      }
      options.maxPixels = parsed;
      ++i;
    } else if (arg == "--calibration") {
      if (!hasValue) return "--calibration needs a directory";
      options.calibration = argv[++i];
      // Must come before back(), which is undefined on an empty string. The slash added next lets
      // file names be appended directly: "cache" becomes "cache/".
      if (options.calibration.empty()) return "--calibration needs a directory";
      if (options.calibration.back() != '/') options.calibration += '/';
    } else if (arg.rfind("--", 0) == 0) {
      // Reached only after the known names have failed to match. A single dash does not count as
      // an option, so "-5" becomes a positional argument and is left to the command to judge.
      return "unknown option " + arg;
    } else {
      options.positional.push_back(arg);
    }
  }
  return "";
}

int drawBoardCommand(const Options& options, Reporter& reporter) {
  if (options.positional.size() != 2) {
    return usageError("board needs WIDTH and HEIGHT", reporter);
  }
  int width = 0;
  int height = 0;
  if (!parseInt(options.positional[0], 1, kMaximumPixels, width) ||
      !parseInt(options.positional[1], 1, kMaximumPixels, height)) {
    return usageError("WIDTH and HEIGHT must be whole numbers from 1 to " +
                          std::to_string(kMaximumPixels),
                      reporter);
  }
  // The board is 11 squares across and 9 down. The drawing depends only on the ratio of the two
  // lengths, here a marker half as wide as its square.
  cv::Ptr<cv::aruco::CharucoBoard> board = cv::aruco::CharucoBoard::create(
      11,
      9,
      0.04f,
      0.02f,
      cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50));
  // Height is passed before width, the reverse of the command line: "board 1100 900" passes 900,
  // then 1100.
  const cv::Mat image =
      drawCharuco(board, height, width, true, options.show, reporter);
  if (image.empty()) return 1;
  reporter.info() << "Wrote ChArUco.png (" << image.cols << " x " << image.rows
                  << ")." << std::endl;
  if (options.show) cv::waitKey(0);
  return 0;
}

int drawMarkersCommand(const Options& options, Reporter& reporter) {
  if (!options.positional.empty()) {
    return usageError("markers takes no file or number", reporter);
  }
  std::vector<cv::Mat> markers;
  // With --show the markers are made one by one, and the first empty one ends the loop; otherwise
  // a single call fills the vector. Either way, the count of 4 below decides success.
  if (options.show) {
    for (int id = 0; id < 4; ++id) {
      cv::Mat marker =
          createArucoMarker(options.dictionary, id, 1, 200, true, reporter);
      if (marker.empty()) break;
      markers.push_back(marker);
    }
  } else {
    createArucoDictionary(markers, options.dictionary, reporter);
  }
  if (markers.size() != 4) return 1;
  reporter.info() << "Wrote ArUcoMarker0.png to ArUcoMarker3.png." << std::endl;
  return 0;
}

int detectCommand(const Options& options, Reporter& reporter) {
  if (options.positional.size() != 1) {
    return usageError("detect needs one IMAGE", reporter);
  }
  const std::string& path = options.positional[0];
  std::string why;
  const cv::Mat image = readImage(path, cv::IMREAD_COLOR, &why);
  if (image.empty()) {
    reporter.error() << "lumevo-charuco: " << path
                     << " could not be read as an image (" << why << ")."
                     << std::endl;
    return 1;
  }
  // These stay empty without --pose and are passed on to detectArucoMarkers like that.
  cv::Mat cameraMatrix;
  cv::Mat distortionCoefficients;
  if (options.pose) {
    const std::string directory = options.calibration.empty()
                                      ? calibrationDirectory()
                                      : options.calibration;
    readCalibrationCache(
        directory, cameraMatrix, distortionCoefficients, reporter);
    // This test, not the result of the read, decides whether the pose can be drawn. It runs before
    // detection, so a bad calibration ends the command before any marker is searched for.
    if (!isUsableCalibration(cameraMatrix, distortionCoefficients)) {
      reporter.error()
          << "lumevo-charuco: no usable calibration in " << directory
          << "cameraMatrix.png and distortionCoefficients.png (run "
             "lumevo on the ChArUco photographs first)."
          << std::endl;
      return 1;
    }
  }
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<std::vector<cv::Point2f>> rejected;
  std::vector<int> ids;
  // This first pass supplies the ids and candidates for the printed counts; the annotated picture
  // comes from the separate detectArucoMarkers call below, which is given the image and not these
  // corners.
  if (!findArucoMarkers(
          options.dictionary, image, corners, ids, rejected, reporter)) {
    return 1;
  }
  {
    // The line is built in pieces, with the ids added only when there are some; the enclosing
    // braces destroy it before the next report begins.
    ReportLine found = reporter.info();
    found << ids.size() << " ArUco markers detected";
    if (!ids.empty()) {
      found << ", ids";
      for (int id : ids) found << " " << id;
    }
    found << "; " << rejected.size() << " candidates rejected." << std::endl;
  }
  if (!detectArucoMarkers(options.dictionary,
                          options.rejected,
                          options.pose,
                          options.markerLength,
                          image,
                          cameraMatrix,
                          distortionCoefficients,
                          reporter)) {
    return 1;
  }
  reporter.info() << "Wrote DetectedArUcoMarkers.png." << std::endl;
  if (options.show) cv::waitKey(0);
  return 0;
}

int printCalibrationCommand(const Options& options, Reporter& reporter) {
  if (!options.positional.empty()) {
    return usageError("calibration takes no file or number", reporter);
  }
  const std::string directory = options.calibration.empty()
                                    ? calibrationDirectory()
                                    : options.calibration;
  cv::Mat cameraMatrix;
  cv::Mat distortionCoefficients;
  // Unlike detect, this relies on the read's result alone and prints the matrices without asking
  // whether they are usable.
  if (!readCalibrationCache(
          directory, cameraMatrix, distortionCoefficients, reporter)) {
    reporter.error() << "lumevo-charuco: no calibration is cached in "
                     << directory << std::endl;
    return 1;
  }
  reporter.info() << std::setprecision(10) << "Camera matrix:\n"
                  << cameraMatrix
                  << "\nDistortion coefficients (k1, k2, p1, p2, k3):\n"
                  << distortionCoefficients << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  Reporter& reporter = consoleReporter();
  if (argc < 2) return usageError("no command given", reporter);
  const std::string command = argv[1];
  // Help is handled before the options are parsed, so it works whatever follows it, and it ends
  // with status 0.
  if (command == "--help" || command == "-h" || command == "help") {
    reporter.info() << kUsage << std::endl;
    return 0;
  }
  Options options;
  const std::string wrong = parseOptions(argc, argv, options);
  if (!wrong.empty()) return usageError(wrong, reporter);
  // Has to precede the commands, because detect reads its image under this budget. The cast loses
  // nothing: parseOptions admits only 1 to 1000000000000.
  setPixelBudget(static_cast<uint64_t>(options.maxPixels));
  if (options.show && !haveDisplay()) {
    reporter.error()
        << "lumevo-charuco: --show needs a display, and none is set."
        << std::endl;
    return 1;
  }
  // Detection always shows its window; without a display the window system
  // would abort the process, so it is drawn off screen instead.
  if (!haveDisplay()) setenv("QT_QPA_PLATFORM", "offscreen", 0);

  if (command == "board") return drawBoardCommand(options, reporter);
  if (command == "markers") return drawMarkersCommand(options, reporter);
  if (command == "detect") return detectCommand(options, reporter);
  if (command == "calibration")
    return printCalibrationCommand(options, reporter);
  // Options are checked before the command name, so an unknown command with a bad option is
  // reported for the option.
  return usageError("unknown command " + command, reporter);
}
