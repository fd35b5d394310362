#include "calibration.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "calibration_checks.hpp"
#include "data_root.hpp"
#include "file_digest.hpp"
#include "file_io.hpp"
#include "yaml_bounds.hpp"

namespace {

// The same for both calibration stages: the principal point stays at the
// image centre where each stage's own initial estimate puts it, and the
// tangential terms stay zero.
const int kCalibrationFlags =
    cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_PRINCIPAL_POINT;

// A chessboard corner is interpolated only next to two detected markers.
const int kMinimumMarkersPerCorner = 2;

// Fewer points than this per view leave the view's homography undetermined;
// the library would reject the whole calibration for one such view.
const size_t kMinimumCornersPerView = 4;
// The ChArUco stage runs on this many usable views at least.
const size_t kMinimumViews = kMinimumDistinctViews;

cv::TermCriteria calibrationCriteria() {
  return cv::TermCriteria(
      cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, DBL_EPSILON);
}

// OpenCV's messages end with a line break and may hold more; a stage reports
// in one line.
std::string oneLine(const char* text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// A degenerate set of views (a single marker per photograph, say) makes the
// library return NaN instead of failing; that is no calibration to keep.
bool isFinite(const cv::Mat& matrix) {
  return !matrix.empty() && cv::checkRange(matrix);
}

// The key of the record beside the matrix.
constexpr char kPhotographsKey[] = "photographs";

// A cache file holds one small matrix; anything larger is not one of ours.
const std::size_t kMaximumCalibrationFileBytes = 1 << 20;

}  // namespace

bool isUsableCalibration(const cv::Mat& cameraMatrix,
                         const cv::Mat& distortionCoefficients) {
  const bool matrixOk =
      cameraMatrix.rows == 3 && cameraMatrix.cols == 3 &&
      (cameraMatrix.type() == CV_64FC1 || cameraMatrix.type() == CV_32FC1);
  const size_t n = distortionCoefficients.total();
  const bool coefficientsOk =
      distortionCoefficients.empty() ||
      ((distortionCoefficients.rows == 1 || distortionCoefficients.cols == 1) &&
       (distortionCoefficients.type() == CV_64FC1 ||
        distortionCoefficients.type() == CV_32FC1) &&
       (n == 4 || n == 5 || n == 8 || n == 12 || n == 14));
  return matrixOk && coefficientsOk;
}

std::string calibrationDirectory() {
  return dataRootDirectory() + "2017-12-04/charuco/";
}

cv::Mat readCalibrationMatrix(const std::string& path,
                              const std::string& key,
                              Reporter& reporter,
                              std::string* photographs) {
  if (photographs) photographs->clear();
  // A first run has no cache: that is not worth a message.
  if (!pathExists(path)) return cv::Mat();
  // The parser reads the bytes that were scanned, not the path again.
  std::string why;
  std::string text;
  if (!readYamlWithinBounds(path, kMaximumCalibrationFileBytes, text, why)) {
    reporter.error() << "Error: The calibration file " << path << " " << why
                     << "." << std::endl;
    return cv::Mat();
  }
  cv::Mat matrix;
  try {
    cv::FileStorage storage(text,
                            cv::FileStorage::READ | cv::FileStorage::MEMORY |
                                cv::FileStorage::FORMAT_YAML);
    if (!storage.isOpened()) {
      reporter.error() << "Error: The calibration file " << path
                       << " could not be opened." << std::endl;
      return cv::Mat();
    }
    const cv::FileNode node = storage[key];
    if (node.empty() || !node.isMap()) {
      reporter.error() << "Error: The calibration file " << path
                       << " holds no \"" << key << "\" matrix." << std::endl;
      return cv::Mat();
    }
    if (!matrixNodeWithinBounds(node, why)) {
      reporter.error() << "Error: The calibration file " << path << " " << why
                       << "." << std::endl;
      return cv::Mat();
    }
    node >> matrix;
    const cv::FileNode record = storage[kPhotographsKey];
    if (photographs && record.isString()) {
      *photographs = static_cast<std::string>(record);
    }
  } catch (const std::exception& e) {
    reporter.error() << "Error: The calibration file " << path
                     << " could not be read: " << oneLine(e.what())
                     << std::endl;
    return cv::Mat();
  }
  return matrix;
}

bool writeCalibrationMatrix(const std::string& path,
                            const std::string& key,
                            const cv::Mat& matrix,
                            Reporter& reporter,
                            const std::string& photographs) {
  // OpenCV would add a log line of its own for a missing directory.
  const std::filesystem::path parent =
      std::filesystem::path(path).parent_path();
  std::error_code ignored;
  if (!parent.empty() && !std::filesystem::is_directory(parent, ignored)) {
    reporter.error() << "Error: The calibration file " << path
                     << " could not be written." << std::endl;
    return false;
  }
  try {
    // The name ends in ".png", so the format has to be forced. The elements
    // are stored as their bytes (base64), so that every value, -0.0 included,
    // comes back bit for bit. The document is built in memory and renamed
    // into place, so a failed write leaves the old file whole.
    cv::FileStorage storage(".yml",
                            cv::FileStorage::WRITE | cv::FileStorage::MEMORY |
                                cv::FileStorage::FORMAT_YAML |
                                cv::FileStorage::BASE64);
    if (storage.isOpened()) {
      storage << key << matrix;
      if (!photographs.empty()) storage << kPhotographsKey << photographs;
      const std::string text = storage.releaseAndGetString();
      if (writeBytesAtomically(path, text.data(), text.size())) return true;
    }
  } catch (const std::exception&) {
  }
  reporter.error() << "Error: The calibration file " << path
                   << " could not be written." << std::endl;
  return false;
}

std::string calibrationPhotographsDigest(const std::string& directory) {
  std::vector<std::string> paths;
  for (int n = 0;; ++n) {
    const std::string path =
        directory + "charuco." + std::to_string(n) + ".png";
    if (!isRegularFile(path)) break;
    paths.push_back(path);
  }
  return digestText(filesDigest(paths));
}

bool readCalibrationCache(const std::string& directory,
                          cv::Mat& cameraMatrix,
                          cv::Mat& distortionCoefficients,
                          Reporter& reporter,
                          std::string* photographs) {
  std::string cameraRecord, coefficientsRecord;
  cameraMatrix = readCalibrationMatrix(
      directory + "cameraMatrix.png", "cameraMatrix", reporter, &cameraRecord);
  distortionCoefficients =
      readCalibrationMatrix(directory + "distortionCoefficients.png",
                            "distortionCoefficients",
                            reporter,
                            &coefficientsRecord);
  if (photographs) {
    *photographs =
        cameraRecord == coefficientsRecord ? cameraRecord : std::string();
  }
  // The two files are one cache: half of it, or a damaged half, is a miss,
  // and the calibration that follows replaces both.
  if (cameraMatrix.empty() && distortionCoefficients.empty()) return false;
  std::string why;
  if (!isCachedCalibration(cameraMatrix, distortionCoefficients, why)) {
    reporter.warning() << "Warning: The calibration cache in " << directory
                       << " " << why << "; it is not used." << std::endl;
    cameraMatrix = cv::Mat();
    distortionCoefficients = cv::Mat();
    return false;
  }
  return true;
}

void charucoCalibration(cv::Ptr<cv::aruco::CharucoBoard>& board,
                        cv::Mat& cameraMatrix,
                        cv::Mat& distortionCoefficients,
                        Reporter& reporter) {
  const std::string directory = calibrationDirectory();
  const std::string photographs = calibrationPhotographsDigest(directory);
  std::string recorded;
  if (readCalibrationCache(directory,
                           cameraMatrix,
                           distortionCoefficients,
                           reporter,
                           &recorded)) {
    if (recorded == photographs) return;
    // A pair copied from another camera is as plausible as ours; only the
    // record tells them apart.
    reporter.warning() << "Warning: The calibration cache in " << directory
                       << (recorded.empty()
                               ? " does not record the photographs it was "
                                 "computed from"
                               : " was computed from other photographs")
                       << "; the camera is calibrated again." << std::endl;
    cameraMatrix = cv::Mat();
    distortionCoefficients = cv::Mat();
  }
  // Nothing later in the run uses the calibration, so a library failure here
  // is reported and the run goes on without one.
  bool worthKeeping = false;
  try {
    std::vector<cv::Mat> images;
    loadCharucoImages(images, directory, "charuco", reporter);
    cv::Ptr<cv::aruco::Dictionary> dictionary =
        cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50);
    board = cv::aruco::CharucoBoard::create(11, 9, 0.04f, 0.02f, dictionary);
    worthKeeping = calibrateCamera(11,
                                   9,
                                   0.04f,
                                   0.02f,
                                   cv::aruco::DICT_4X4_50,
                                   images,
                                   cameraMatrix,
                                   distortionCoefficients,
                                   reporter);
  } catch (const std::exception& e) {
    reporter.error() << "Error: The camera calibration failed and is skipped: "
                     << oneLine(e.what()) << std::endl;
    cameraMatrix = cv::Mat();
    distortionCoefficients = cv::Mat();
  }
  // An estimate from too few views or an implausible one is not cached: the
  // empty pair makes the next run calibrate again.
  if (!worthKeeping) {
    cameraMatrix = cv::Mat();
    distortionCoefficients = cv::Mat();
  }
  // Without the folder there are no photographs and nowhere to cache into;
  // the lines above have said so, and two more about the cache would only
  // repeat it.
  std::error_code ignored;
  if (!std::filesystem::is_directory(directory, ignored)) return;
  writeCalibrationMatrix(directory + "cameraMatrix.png",
                         "cameraMatrix",
                         cameraMatrix,
                         reporter,
                         photographs);
  writeCalibrationMatrix(directory + "distortionCoefficients.png",
                         "distortionCoefficients",
                         distortionCoefficients,
                         reporter,
                         photographs);
}

void loadCharucoImages(std::vector<cv::Mat>& images,
                       std::string directory,
                       std::string prefix,
                       Reporter& reporter) {
  int n = 0;
  for (;; ++n) {
    const std::string path =
        directory + prefix + "." + std::to_string(n) + ".png";
    std::string why;
    cv::Mat image = readImage(path, cv::IMREAD_COLOR, &why);
    if (image.empty()) {
      // A missing file ends the set as expected; one that is there but
      // cannot be decoded ends it too, but not silently.
      if (pathExists(path)) {
        reporter.warning() << "Warning: The ChArUco photograph " << path
                           << " could not be read (" << why
                           << "); the set ends there." << std::endl;
      }
      break;
    }
    images.push_back(image);
  }
  reporter.info() << n << " ChArUco images have been loaded."
                  << "\n\n";
  if (n == 0) {
    reporter.error() << "Error: No images could be loaded." << std::endl;
  }
}

bool calibrateCamera(int squaresX,
                     int squaresY,
                     float squareLength,
                     float markerLength,
                     int dictionaryId,
                     std::vector<cv::Mat> images,
                     cv::Mat& cameraMatrix,
                     cv::Mat& distortionCoefficients,
                     Reporter& reporter) {
  // What the outputs fall back to when a stage gives no finite estimate:
  // the caller's matrices, then the marker-based estimate. calibrateCamera*
  // may write into the caller's buffers, hence the copies.
  cv::Mat fallbackCameraMatrix = cameraMatrix.clone();
  cv::Mat fallbackDistortionCoefficients = distortionCoefficients.clone();
  auto keepOnlyFinite = [&]() {
    if (isFinite(cameraMatrix) && isFinite(distortionCoefficients)) return true;
    reporter.error()
        << "Error: The calibration gave no finite estimate, so it is "
           "not kept."
        << std::endl;
    cameraMatrix = fallbackCameraMatrix;
    distortionCoefficients = fallbackDistortionCoefficients;
    return false;
  };
  cv::Ptr<cv::aruco::Dictionary> dictionary =
      cv::aruco::getPredefinedDictionary(dictionaryId);
  cv::Ptr<cv::aruco::CharucoBoard> board = cv::aruco::CharucoBoard::create(
      squaresX, squaresY, squareLength, markerLength, dictionary);
  cv::Ptr<cv::aruco::DetectorParameters> parameters =
      cv::aruco::DetectorParameters::create();

  std::vector<std::vector<std::vector<cv::Point2f>>> allCorners;
  std::vector<std::vector<int>> allIds;
  std::vector<cv::Mat> captures;
  cv::Size imageSize;
  // The camera matrix is in pixels of one image size; the first photograph
  // sets it, and one of another size is left out rather than calibrated with
  // the wrong principal point.
  cv::Size firstSize;
  for (size_t n = 0; n < images.size(); ++n) {
    const cv::Mat& image = images[n];
    // An empty entry shows no marker, like a blank photograph.
    if (image.empty()) continue;
    if (firstSize.empty()) firstSize = image.size();
    if (image.size() != firstSize) {
      reporter.warning()
          << "Warning: ChArUco photograph " << n << " is " << image.cols
          << " x " << image.rows << ", not " << firstSize.width << " x "
          << firstSize.height
          << " like the first; it is left out of the calibration." << std::endl;
      continue;
    }
    std::vector<std::vector<cv::Point2f>> corners;
    std::vector<std::vector<cv::Point2f>> rejected;
    std::vector<int> ids;
    cv::aruco::detectMarkers(
        image, dictionary, corners, ids, parameters, rejected);
    if (ids.empty()) continue;
    allCorners.push_back(corners);
    allIds.push_back(ids);
    captures.push_back(image);
    imageSize = image.size();
  }
  if (captures.empty()) {
    reporter.error() << "Not enough captures for calibration" << std::endl;
    return false;
  }

  std::vector<std::vector<cv::Point2f>> concatenatedCorners;
  std::vector<int> concatenatedIds;
  std::vector<int> markerCounts;
  markerCounts.reserve(captures.size());
  for (size_t i = 0; i < captures.size(); ++i) {
    concatenatedCorners.insert(
        concatenatedCorners.end(), allCorners[i].begin(), allCorners[i].end());
    concatenatedIds.insert(
        concatenatedIds.end(), allIds[i].begin(), allIds[i].end());
    markerCounts.push_back(static_cast<int>(allCorners[i].size()));
  }
  const double arucoError =
      cv::aruco::calibrateCameraAruco(concatenatedCorners,
                                      concatenatedIds,
                                      markerCounts,
                                      board,
                                      imageSize,
                                      cameraMatrix,
                                      distortionCoefficients,
                                      cv::noArray(),
                                      cv::noArray(),
                                      kCalibrationFlags,
                                      calibrationCriteria());
  if (!keepOnlyFinite()) return false;
  fallbackCameraMatrix = cameraMatrix.clone();
  fallbackDistortionCoefficients = distortionCoefficients.clone();

  std::vector<std::vector<cv::Point2f>> charucoCorners;
  std::vector<std::vector<int>> charucoIds;
  int repeatedViews = 0;
  for (size_t i = 0; i < captures.size(); ++i) {
    std::vector<cv::Point2f> corners;
    std::vector<int> ids;
    cv::aruco::interpolateCornersCharuco(allCorners[i],
                                         allIds[i],
                                         captures[i],
                                         board,
                                         corners,
                                         ids,
                                         cameraMatrix,
                                         distortionCoefficients,
                                         kMinimumMarkersPerCorner);
    if (corners.size() < kMinimumCornersPerView) continue;
    // Corners on one line of the board (a view of two rows of squares, say)
    // give no homography; the library would throw and lose every other view.
    if (cv::aruco::testCharucoCornersCollinear(board, ids)) continue;
    // The same photograph twice adds no constraint but makes the solver
    // believe in a focal length it cannot determine.
    bool repeated = false;
    for (size_t j = 0; j < charucoCorners.size() && !repeated; ++j) {
      repeated = isSameView(corners, ids, charucoCorners[j], charucoIds[j]);
    }
    if (repeated) {
      ++repeatedViews;
      continue;
    }
    charucoCorners.push_back(corners);
    charucoIds.push_back(ids);
  }
  if (repeatedViews > 0) {
    reporter.warning()
        << "Warning: " << repeatedViews
        << " ChArUco views repeat an earlier view and are left out."
        << std::endl;
  }
  if (charucoCorners.size() < kMinimumViews) {
    reporter.error() << "Not enough corners for calibration" << std::endl;
    return false;
  }

  std::vector<cv::Mat> rotations;
  std::vector<cv::Mat> translations;
  const double charucoError =
      cv::aruco::calibrateCameraCharuco(charucoCorners,
                                        charucoIds,
                                        board,
                                        imageSize,
                                        cameraMatrix,
                                        distortionCoefficients,
                                        rotations,
                                        translations,
                                        kCalibrationFlags,
                                        calibrationCriteria());
  if (!keepOnlyFinite()) return false;
  reporter.info() << "Rep Error: " << charucoError << "\n"
                  << "Rep Error Aruco: " << arucoError << "\n\n";
  std::string why;
  if (!isPlausibleCalibration(cameraMatrix, imageSize, charucoError, why)) {
    reporter.error() << "Error: The camera calibration is implausible (" << why
                     << "), so it is not cached." << std::endl;
    return false;
  }
  return true;
}
