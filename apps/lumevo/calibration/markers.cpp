/*
 * Draws ChArUco boards and ArUco markers into image files, and finds such markers in pictures,
 * annotating a copy with outlines, ids and pose axes. Each entry point tests its arguments before
 * it calls the library, reports a refusal through the Reporter and answers with an empty image or
 * false. createArucoDictionary builds its set by calling createArucoMarker, and detectArucoMarkers
 * leaves the detection to findArucoMarkers, then adds poses, drawing and the file. Nothing is
 * remembered between calls, so results travel in return values and output vectors.
 */
#include "markers.hpp"

#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "calibration.hpp"
#include "file_io.hpp"
#include "opencv_codecs.hpp"

namespace {

const int kDictionaryMarkerCount = 4;
const int kDictionaryMarkerSide = 200;
const int kDictionaryBorderBits = 1;

// Colours follow OpenCV's blue, green, red order: the second one is a strong red with some blue in
// it.
const cv::Scalar kDetectedColour(0, 255, 0);
const cv::Scalar kRejectedColour(100, 0, 255);

// The window is opened first with WINDOW_NORMAL so that it can be resized. No key is awaited here;
// a caller that needs the picture to stay up must do that itself.
void showIn(const std::string& title, const cv::Mat& image) {
  lazy_cv::namedWindow(title, cv::WINDOW_NORMAL);
  lazy_cv::imshow(title, image);
}

// The files of the tools go to the working directory; a directory or a
// full disk in the way must not pass for a written file.
bool writeToolImage(const std::string& path,
                    const cv::Mat& image,
                    Reporter& reporter) {
  if (writeImageAtomically(path, image)) return true;
  reporter.error() << "Error: " << path << " could not be written."
                   << std::endl;
  return false;
}

// True means that the id is bad and the error line is out, so callers return at once on true.
bool reportUnknownDictionary(int dictionaryId, Reporter& reporter) {
  if (isPredefinedDictionary(dictionaryId)) return false;
  reporter.error() << "Error: " << dictionaryId
                   << " is not a predefined ArUco dictionary (0 to "
                   << cv::aruco::DICT_APRILTAG_36h11 << ")." << std::endl;
  return true;
}

}  // namespace

// A plain range test, which relies on the library numbering its dictionaries without gaps from 0.
// Both ends belong to the range, so -1 fails and 0 passes. A dictionary numbered after
// DICT_APRILTAG_36h11 would be refused until the upper end is moved.
bool isPredefinedDictionary(int dictionaryId) {
  return dictionaryId >= cv::aruco::DICT_4X4_50 &&
         dictionaryId <= cv::aruco::DICT_APRILTAG_36h11;
}

cv::Mat drawCharuco(cv::Ptr<cv::aruco::CharucoBoard> board,
                    int rows,
                    int cols,
                    bool save,
                    bool show,
                    Reporter& reporter) {
  // Tested first because board is dereferenced below.
  if (board.empty()) {
    reporter.error() << "Error: No ChArUco board was given to draw."
                     << std::endl;
    return cv::Mat();
  }
  if (rows < 1 || cols < 1) {
    reporter.error()
        << "Error: The board image must be at least 1 x 1 pixels, not " << cols
        << " x " << rows << "." << std::endl;
    return cv::Mat();
  }
  cv::Mat image;
  // Whether the markers still fit depends on the library's own rounding of
  // the square size, so its verdict is taken instead of a guess at it.
  try {
    // cv::Size takes the width first, the reverse of this function's rows, cols order. The last
    // two arguments are the margin in pixels and the marker border in cells.
    board->draw(cv::Size(cols, rows), image, 0, 1);
  } catch (const cv::Exception&) {
    reporter.error() << "Error: The board does not fit into " << cols << " x "
                     << rows
                     << " pixels with at least one pixel per marker cell."
                     << std::endl;
    return cv::Mat();
  }
  // Saving comes before showing, so a failed write returns an empty image and opens no window,
  // although the board had been drawn.
  if (save && !writeToolImage("ChArUco.png", image, reporter)) return cv::Mat();
  if (show) showIn("ChArUco Board", image);
  return image;
}

cv::Mat createArucoMarker(int dictionaryId,
                          int markerId,
                          int borderBits,
                          int sidePixels,
                          bool show,
                          Reporter& reporter) {
  if (reportUnknownDictionary(dictionaryId, reporter)) return cv::Mat();
  const std::string fileName =
      "ArUcoMarker" + std::to_string(markerId) + ".png";
  cv::Ptr<cv::aruco::Dictionary> dictionary =
      cv::aruco::getPredefinedDictionary(dictionaryId);
  // bytesList has one row per marker, so its row count bounds the ids: a dictionary of 50 markers
  // accepts 0 to 49.
  const int markerCount = dictionary->bytesList.rows;
  if (markerId < 0 || markerId >= markerCount) {
    reporter.error() << "Error: Marker " << markerId << " is not in dictionary "
                     << dictionaryId << ", which holds markers 0 to "
                     << markerCount - 1 << "." << std::endl;
    return cv::Mat();
  }
  // The border lies on both sides of the code bits: a marker of 4 x 4 bits with a border of 1 is 6
  // cells wide, so 6 pixels are the least and 5 are refused. The border has its own test because a
  // negative one would shrink cells and let tiny sizes through.
  const int cells = dictionary->markerSize + 2 * borderBits;
  if (borderBits < 1 || sidePixels < cells) {
    reporter.error()
        << "Error: A marker of dictionary " << dictionaryId
        << " needs a border of at least 1 cell and at least one pixel "
           "per cell; "
        << sidePixels << " pixels with a border of " << borderBits
        << " will not do." << std::endl;
    return cv::Mat();
  }
  cv::Mat image;
  cv::aruco::drawMarker(dictionary, markerId, sidePixels, image, borderBits);
  if (!writeToolImage(fileName, image, reporter)) return cv::Mat();
  if (show) {
    showIn("ArUco Marker", image);
    // Blocks until a key is pressed; the file is on disk by then.
    lazy_cv::waitKey(0);
  }
  return image;
}

// Stops at the first failure without undoing anything: if marker 2 fails, markers 0 and 1 stay in
// the vector and on disk. With no return value, the growth of the vector tells a caller how far it
// got.
void createArucoDictionary(std::vector<cv::Mat>& markers,
                           int dictionaryId,
                           Reporter& reporter) {
  for (int markerId = 0; markerId < kDictionaryMarkerCount; ++markerId) {
    // show is false so that the series does not stop for a key press at each marker.
    cv::Mat marker = createArucoMarker(dictionaryId,
                                       markerId,
                                       kDictionaryBorderBits,
                                       kDictionaryMarkerSide,
                                       false,
                                       reporter);
    // The reason has been given once; the next ids would only repeat it.
    if (marker.empty()) return;
    markers.push_back(marker);
  }
}

bool findArucoMarkers(int dictionaryId,
                      const cv::Mat& image,
                      std::vector<std::vector<cv::Point2f>>& corners,
                      std::vector<int>& ids,
                      std::vector<std::vector<cv::Point2f>>& rejected,
                      Reporter& reporter) {
  // Both refusals come before the detector runs, so corners, ids and rejected then keep whatever
  // they held.
  if (reportUnknownDictionary(dictionaryId, reporter)) return false;
  if (image.empty() || image.depth() != CV_8U ||
      (image.channels() != 1 && image.channels() != 3)) {
    reporter.error()
        << "Error: ArUco markers are detected in non-empty 8-bit images "
           "with one or three channels."
        << std::endl;
    return false;
  }
  cv::Ptr<cv::aruco::DetectorParameters> parameters =
      cv::aruco::DetectorParameters::create();
  parameters->cornerRefinementMethod = cv::aruco::CORNER_REFINE_SUBPIX;
  cv::aruco::detectMarkers(image,
                           cv::aruco::getPredefinedDictionary(dictionaryId),
                           corners,
                           ids,
                           parameters,
                           rejected);
  // Finding no marker is a success too; ids is simply empty then.
  return true;
}

bool detectArucoMarkers(int dictionaryId,
                        bool showRejected,
                        bool estimatePose,
                        float markerLength,
                        cv::Mat image,
                        cv::Mat cameraMatrix,
                        cv::Mat distortionCoefficients,
                        Reporter& reporter) {
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<std::vector<cv::Point2f>> rejected;
  std::vector<int> ids;
  if (!findArucoMarkers(
          dictionaryId, image, corners, ids, rejected, reporter)) {
    return false;
  }

  std::vector<cv::Vec3d> rotations;
  std::vector<cv::Vec3d> translations;
  // With no marker found there is nothing to pose, so a missing calibration is not complained
  // about. The refusals below skip the poses but let the outlines be drawn and written.
  if (estimatePose && !ids.empty()) {
    if (!isUsableCalibration(cameraMatrix, distortionCoefficients)) {
      reporter.error()
          << "No usable camera calibration: the marker poses are not "
             "estimated."
          << std::endl;
    } else if (!(markerLength > 0.f)) {
      // The condition is written as a negation so that NaN, which fails every comparison, ends up
      // here as well.
      reporter.error() << "The marker length must be positive, not "
                       << markerLength
                       << ": the marker poses are not estimated." << std::endl;
    } else {
      cv::aruco::estimatePoseSingleMarkers(corners,
                                           markerLength,
                                           cameraMatrix,
                                           distortionCoefficients,
                                           rotations,
                                           translations);
    }
  }

  // A cv::Mat passed by value still shares its pixels with the caller's, so drawing without the
  // clone would paint on the caller's picture.
  cv::Mat annotated = image.clone();
  if (!ids.empty()) {
    cv::aruco::drawDetectedMarkers(annotated, corners, ids, kDetectedColour);
    // rotations stays empty unless poses were estimated, so this loop needs no flag of its own. A
    // marker length of 0.05 gives axes of 0.025.
    for (size_t i = 0; i < rotations.size(); ++i) {
      // OpenCV 4.6 has no aruco::drawAxis; this is its replacement.
      cv::drawFrameAxes(annotated,
                        cameraMatrix,
                        distortionCoefficients,
                        rotations[i],
                        translations[i],
                        markerLength * 0.5f);
    }
  }
  // Independent of ids: candidates are drawn even when no marker was recognised. They have no ids,
  // hence noArray.
  if (showRejected && !rejected.empty()) {
    cv::aruco::drawDetectedMarkers(
        annotated, rejected, cv::noArray(), kRejectedColour);
  }
  showIn("Detected ArUco Markers", annotated);
  // The result depends on the file alone; a refused pose request still gives true.
  return writeToolImage("DetectedArUcoMarkers.png", annotated, reporter);
}
