#include "markers.hpp"

#include <iostream>
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "calibration.hpp"
#include "file_io.hpp"

namespace {

const int kDictionaryMarkerCount = 4;
const int kDictionaryMarkerSide = 200;
const int kDictionaryBorderBits = 1;

const cv::Scalar kDetectedColour(0, 255, 0);
const cv::Scalar kRejectedColour(100, 0, 255);

void showIn(const std::string& title, const cv::Mat& image) {
  cv::namedWindow(title, cv::WINDOW_NORMAL);
  cv::imshow(title, image);
}

// The files of the tools go to the working directory; a directory or a
// full disk in the way must not pass for a written file.
bool writeToolImage(const std::string& path, const cv::Mat& image) {
  if (writeImageAtomically(path, image)) return true;
  std::cerr << "Error: " << path << " could not be written." << std::endl;
  return false;
}

bool reportUnknownDictionary(int dictionaryId) {
  if (isPredefinedDictionary(dictionaryId)) return false;
  std::cerr << "Error: " << dictionaryId
            << " is not a predefined ArUco dictionary (0 to "
            << cv::aruco::DICT_APRILTAG_36h11 << ")." << std::endl;
  return true;
}

}  // namespace

bool isPredefinedDictionary(int dictionaryId) {
  return dictionaryId >= cv::aruco::DICT_4X4_50 &&
         dictionaryId <= cv::aruco::DICT_APRILTAG_36h11;
}

cv::Mat drawCharuco(cv::Ptr<cv::aruco::CharucoBoard> board,
                    int rows,
                    int cols,
                    bool save,
                    bool show) {
  if (board.empty()) {
    std::cerr << "Error: No ChArUco board was given to draw." << std::endl;
    return cv::Mat();
  }
  if (rows < 1 || cols < 1) {
    std::cerr << "Error: The board image must be at least 1 x 1 pixels, not "
              << cols << " x " << rows << "." << std::endl;
    return cv::Mat();
  }
  cv::Mat image;
  // Whether the markers still fit depends on the library's own rounding of
  // the square size, so its verdict is taken instead of a guess at it.
  try {
    board->draw(cv::Size(cols, rows), image, 0, 1);
  } catch (const cv::Exception&) {
    std::cerr << "Error: The board does not fit into " << cols << " x " << rows
              << " pixels with at least one pixel per marker cell."
              << std::endl;
    return cv::Mat();
  }
  if (save && !writeToolImage("ChArUco.png", image)) return cv::Mat();
  if (show) showIn("ChArUco Board", image);
  return image;
}

cv::Mat createArucoMarker(
    int dictionaryId, int markerId, int borderBits, int sidePixels, bool show) {
  if (reportUnknownDictionary(dictionaryId)) return cv::Mat();
  const std::string fileName =
      "ArUcoMarker" + std::to_string(markerId) + ".png";
  cv::Ptr<cv::aruco::Dictionary> dictionary =
      cv::aruco::getPredefinedDictionary(dictionaryId);
  const int markerCount = dictionary->bytesList.rows;
  if (markerId < 0 || markerId >= markerCount) {
    std::cerr << "Error: Marker " << markerId << " is not in dictionary "
              << dictionaryId << ", which holds markers 0 to "
              << markerCount - 1 << "." << std::endl;
    return cv::Mat();
  }
  const int cells = dictionary->markerSize + 2 * borderBits;
  if (borderBits < 1 || sidePixels < cells) {
    std::cerr << "Error: A marker of dictionary " << dictionaryId
              << " needs a border of at least 1 cell and at least one pixel "
                 "per cell; "
              << sidePixels << " pixels with a border of " << borderBits
              << " will not do." << std::endl;
    return cv::Mat();
  }
  cv::Mat image;
  cv::aruco::drawMarker(dictionary, markerId, sidePixels, image, borderBits);
  if (!writeToolImage(fileName, image)) return cv::Mat();
  if (show) {
    showIn("ArUco Marker", image);
    cv::waitKey(0);
  }
  return image;
}

void createArucoDictionary(std::vector<cv::Mat>& markers, int dictionaryId) {
  for (int markerId = 0; markerId < kDictionaryMarkerCount; ++markerId) {
    cv::Mat marker = createArucoMarker(dictionaryId,
                                       markerId,
                                       kDictionaryBorderBits,
                                       kDictionaryMarkerSide,
                                       false);
    // The reason has been given once; the next ids would only repeat it.
    if (marker.empty()) return;
    markers.push_back(marker);
  }
}

bool findArucoMarkers(int dictionaryId,
                      const cv::Mat& image,
                      std::vector<std::vector<cv::Point2f>>& corners,
                      std::vector<int>& ids,
                      std::vector<std::vector<cv::Point2f>>& rejected) {
  if (reportUnknownDictionary(dictionaryId)) return false;
  if (image.empty() || image.depth() != CV_8U ||
      (image.channels() != 1 && image.channels() != 3)) {
    std::cerr << "Error: ArUco markers are detected in non-empty 8-bit images "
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
  return true;
}

bool detectArucoMarkers(int dictionaryId,
                        bool showRejected,
                        bool estimatePose,
                        float markerLength,
                        cv::Mat image,
                        cv::Mat cameraMatrix,
                        cv::Mat distortionCoefficients) {
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<std::vector<cv::Point2f>> rejected;
  std::vector<int> ids;
  if (!findArucoMarkers(dictionaryId, image, corners, ids, rejected)) {
    return false;
  }

  std::vector<cv::Vec3d> rotations;
  std::vector<cv::Vec3d> translations;
  if (estimatePose && !ids.empty()) {
    if (!isUsableCalibration(cameraMatrix, distortionCoefficients)) {
      std::cerr << "No usable camera calibration: the marker poses are not "
                   "estimated."
                << std::endl;
    } else if (!(markerLength > 0.f)) {
      std::cerr << "The marker length must be positive, not " << markerLength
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

  cv::Mat annotated = image.clone();
  if (!ids.empty()) {
    cv::aruco::drawDetectedMarkers(annotated, corners, ids, kDetectedColour);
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
  if (showRejected && !rejected.empty()) {
    cv::aruco::drawDetectedMarkers(
        annotated, rejected, cv::noArray(), kRejectedColour);
  }
  showIn("Detected ArUco Markers", annotated);
  return writeToolImage("DetectedArUcoMarkers.png", annotated);
}
