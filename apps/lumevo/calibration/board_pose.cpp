/*
 * Finds the same numbered ChArUco corners in a photograph and a reference, fits the homography
 * between them, warps the photograph and, with a usable calibration, estimates the board's pose.
 * Both single-photograph entry points run one common routine and differ in output size and in
 * whether the warped image is handed back. The alignment loop calls it for some photographs and
 * reuses the latest homography for those between, so the routine replaces the caller's homography
 * and pose only after a successful fit.
 */
#include "board_pose.hpp"

#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "calibration.hpp"
#include "opencv_codecs.hpp"

namespace {

// Used for the printed figures only; the stored rotation vectors are not shifted.
const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

// The width of the system's board, 11 squares of 0.04 m.
const float kAxisLength = 0.44f;

// An inner corner of a ChArUco board touches two markers, so 2 accepts a corner only when both of
// them were detected.
const int kMinimumMarkersPerCorner = 2;

// A homography has 8 degrees of freedom: 4 point pairs at least.
const size_t kMinimumPairs = 4;

// Measured in reference pixels, since the reference is the destination of the fit: a pair that
// lands farther than this from its reference corner counts as an outlier.
const double kRansacThreshold = 3.0;
const int kRansacIterations = 2000;
const double kRansacConfidence = 0.995;

// The two vectors run in parallel: corners[i] holds the four corner points of the marker ids[i].
struct MarkerDetection {
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<int> ids;
};

MarkerDetection detect(const cv::Mat& image,
                       const cv::Ptr<cv::aruco::Dictionary>& dictionary) {
  MarkerDetection detection;
  cv::aruco::detectMarkers(image,
                           dictionary,
                           detection.corners,
                           detection.ids,
                           cv::aruco::DetectorParameters::create());
  return detection;
}

bool isBoardImage(const cv::Mat& image) {
  return !image.empty() && (image.type() == CV_8UC1 || image.type() == CV_8UC3);
}

// The window is created before imshow because imshow alone would open one fixed to the image's
// size; WINDOW_NORMAL lets large photographs be resized.
void showIn(const std::string& title, const cv::Mat& image) {
  lazy_cv::namedWindow(title, cv::WINDOW_NORMAL);
  lazy_cv::imshow(title, image);
}

// The common path of undistortCharuco and estimatePoseFromCharuco: the
// photograph is warped to `rectifiedSize`, and written to `rectified` when it
// is given.
void rectifyAndEstimatePose(const cv::Ptr<cv::aruco::CharucoBoard>& board,
                            const cv::Mat& photograph,
                            const cv::Mat& reference,
                            bool toReferenceSize,
                            cv::Mat* rectified,
                            const cv::Mat& cameraMatrix,
                            const cv::Mat& distortionCoefficients,
                            cv::Vec3d& rvec,
                            cv::Vec3d& tvec,
                            cv::Mat& homography,
                            bool show,
                            Reporter& reporter) {
  if (board.empty()) {
    reporter.error() << "Error: No ChArUco board was given." << std::endl;
    return;
  }
  if (!isBoardImage(photograph) || !isBoardImage(reference)) {
    reporter.error()
        << "Error: The photograph and the reference must be non-empty "
           "8-bit images with one or three channels."
        << std::endl;
    return;
  }
  // Decides two things below: how the photograph's corners are interpolated, and whether a pose is
  // estimated at all. The homography is fitted either way.
  const bool calibrated =
      isUsableCalibration(cameraMatrix, distortionCoefficients);

  const MarkerDetection inPhotograph = detect(photograph, board->dictionary);
  const MarkerDetection inReference = detect(reference, board->dictionary);
  // Corners and axes are drawn on a copy, because the photograph itself is warped later and its
  // pixels are shared with the caller's Mat.
  cv::Mat annotated = photograph.clone();
  if (inReference.ids.empty()) return;

  std::vector<cv::Point2f> photographCorners;
  std::vector<int> photographIds;
  // A photograph without markers does not return here. Its corner list stays empty, so both counts
  // are still printed and the reference is still shown before the check on photographCorners ends
  // the call.
  if (inPhotograph.ids.empty()) {
    // The library rejects an empty marker list; no marker means no corner.
    reporter.error() << "No ArUco marker was found in the photograph."
                     << std::endl;
  } else if (calibrated) {
    // With a calibration the library estimates the board's pose from the markers and projects the
    // corners through the lens model; without one it uses homographies of the nearby markers.
    cv::aruco::interpolateCornersCharuco(inPhotograph.corners,
                                         inPhotograph.ids,
                                         annotated,
                                         board,
                                         photographCorners,
                                         photographIds,
                                         cameraMatrix,
                                         distortionCoefficients,
                                         kMinimumMarkersPerCorner);
  } else {
    cv::aruco::interpolateCornersCharuco(inPhotograph.corners,
                                         inPhotograph.ids,
                                         annotated,
                                         board,
                                         photographCorners,
                                         photographIds,
                                         cv::noArray(),
                                         cv::noArray(),
                                         kMinimumMarkersPerCorner);
  }
  std::vector<cv::Point2f> referenceCorners;
  std::vector<int> referenceIds;
  // The calibration belongs to the camera that took the photograph, not to the reference, so none
  // is passed here.
  cv::aruco::interpolateCornersCharuco(inReference.corners,
                                       inReference.ids,
                                       reference,
                                       board,
                                       referenceCorners,
                                       referenceIds,
                                       cv::noArray(),
                                       cv::noArray(),
                                       kMinimumMarkersPerCorner);

  reporter.info() << "Number of ChArUco corners: " << referenceCorners.size()
                  << "\n"
                  << "Number of detected ChArUco corners: "
                  << photographCorners.size() << "\n";
  if (!photographCorners.empty()) {
    cv::aruco::drawDetectedCornersCharuco(
        annotated, photographCorners, photographIds, cv::Scalar(255, 0, 0));
  }
  // Not governed by show, which controls only the window of the warped photograph.
  showIn("ChArUco Board", reference);
  if (photographCorners.empty()) return;

  // Pair by id, so that a photograph corner the reference lacks cannot shift
  // every later pair onto the wrong corner.
  std::vector<cv::Point2f> fromPhotograph;
  std::vector<cv::Point2f> toReference;
  // Ids are unique within each image, so a corner joins at most one pair. With reference ids 0 to
  // 4 and photograph ids 1, 3, 4 and 9, the pairs are 1, 3 and 4, and id 9 is left out; three
  // pairs are then too few for the fit.
  for (size_t r = 0; r < referenceIds.size(); ++r) {
    for (size_t p = 0; p < photographIds.size(); ++p) {
      if (referenceIds[r] == photographIds[p]) {
        fromPhotograph.push_back(photographCorners[p]);
        toReference.push_back(referenceCorners[r]);
      }
    }
  }
  if (fromPhotograph.size() < kMinimumPairs) {
    reporter.error() << "Only " << fromPhotograph.size()
                     << " ChArUco corners of the photograph are also in the "
                        "reference; the homography needs at least "
                     << kMinimumPairs << "." << std::endl;
    return;
  }
  // A notice, not a failure: with 20 photograph corners of which 18 are shared, it reports 2 and
  // goes on. The pose below still uses all 20, since it matches them to the board and not to the
  // reference.
  if (fromPhotograph.size() < photographCorners.size()) {
    reporter.error()
        << photographCorners.size() - fromPhotograph.size()
        << " ChArUco corners of the photograph are not in the reference "
           "and are left out of the homography."
        << std::endl;
  }
  // The point order sets the direction, photograph to reference, which is what warpPerspective
  // expects without its inverse flag. RANSAC keeps a few badly located corners from bending the
  // result.
  cv::Mat found = cv::findHomography(fromPhotograph,
                                     toReference,
                                     cv::RANSAC,
                                     kRansacThreshold,
                                     cv::noArray(),
                                     kRansacIterations,
                                     kRansacConfidence);
  if (found.empty()) {
    reporter.error() << "No homography could be fitted to the ChArUco corners."
                     << std::endl;
    return;
  }
  // Assigned only after the fit has succeeded, so that a failure leaves the previous matrix for
  // charucoAlignment to warp later photographs with.
  homography = found;

  // The size only sets how much of the reference plane is kept; the scale comes from the
  // homography and is the same in both cases. Output pixels that fall outside the photograph
  // become black.
  cv::Mat warped;
  cv::warpPerspective(photograph,
                      warped,
                      homography,
                      toReferenceSize ? reference.size() : photograph.size(),
                      cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT,
                      cv::Scalar::all(0));
  // Handed over before the pose is tried, so the rectified image and the homography are valid even
  // when no pose follows.
  if (rectified != nullptr) *rectified = warped;
  if (show) showIn("Undistorted ChArUco", warped);

  if (!calibrated) {
    reporter.error() << "No usable camera calibration: the board pose is not "
                        "estimated."
                     << std::endl;
  } else {
    // The estimate works on copies, so that a failed one cannot leave half-changed values in the
    // caller's vectors.
    cv::Vec3d r = rvec;
    cv::Vec3d t = tvec;
    if (cv::aruco::estimatePoseCharucoBoard(photographCorners,
                                            photographIds,
                                            board,
                                            cameraMatrix,
                                            distortionCoefficients,
                                            r,
                                            t)) {
      rvec = r;
      tvec = t;
      // OpenCV 4.6 has no aruco::drawAxis; this is its replacement.
      cv::drawFrameAxes(annotated,
                        cameraMatrix,
                        distortionCoefficients,
                        rvec,
                        tvec,
                        kAxisLength);
    }
  }
  showIn("Estimated Pose", annotated);
}

}  // namespace

// Passes a destination for the warped image and asks for the reference's size, so that photographs
// rectified against one reference can be laid over each other pixel by pixel.
void undistortCharuco(cv::Ptr<cv::aruco::CharucoBoard> board,
                      cv::Mat photograph,
                      cv::Mat reference,
                      cv::Mat& rectified,
                      cv::Mat cameraMatrix,
                      cv::Mat distortionCoefficients,
                      cv::Vec3d& rvec,
                      cv::Vec3d& tvec,
                      cv::Mat& homography,
                      bool show,
                      Reporter& reporter) {
  rectifyAndEstimatePose(board,
                         photograph,
                         reference,
                         true,
                         &rectified,
                         cameraMatrix,
                         distortionCoefficients,
                         rvec,
                         tvec,
                         homography,
                         show,
                         reporter);
}

// Passes no destination for the warped image; the homography and the pose still reach the caller
// through their references.
void estimatePoseFromCharuco(cv::Ptr<cv::aruco::CharucoBoard> board,
                             cv::Mat photograph,
                             cv::Mat reference,
                             cv::Mat cameraMatrix,
                             cv::Mat distortionCoefficients,
                             cv::Vec3d& rvec,
                             cv::Vec3d& tvec,
                             cv::Mat& homography,
                             bool show,
                             Reporter& reporter) {
  rectifyAndEstimatePose(board,
                         photograph,
                         reference,
                         false,
                         nullptr,
                         cameraMatrix,
                         distortionCoefficients,
                         rvec,
                         tvec,
                         homography,
                         show,
                         reporter);
}

// The index advances by 2, so only even multiples of step get a pose. Step 1 or 2 gives every
// processed image one; step 4 poses images 0, 4, 8 and warps 2, 6; step 3 poses 0, 6, 12 and warps
// 2, 4, 8, 10.
void charucoAlignment(std::vector<cv::Mat>& alignedImages,
                      std::vector<cv::Mat> images,
                      int step,
                      cv::Mat& rotationMatrix,
                      cv::Mat& rotationRow,
                      cv::Mat& homography,
                      std::vector<cv::Vec3d>& rvecs,
                      std::vector<cv::Vec3d>& tvecs,
                      cv::Ptr<cv::aruco::CharucoBoard> board,
                      cv::Mat reference,
                      cv::Mat cameraMatrix,
                      cv::Mat distortionCoefficients,
                      Reporter& reporter) {
  // A step of 0 would make the remainder below a division by zero, and a negative one would turn
  // into a huge value when cast to size_t.
  if (step < 1) {
    reporter.error() << "Error: The alignment step must be at least 1, not "
                     << step << "." << std::endl;
    return;
  }
  // Declared outside the loop so that the last pose carries over: photographs that are only warped
  // append it again, and zeros are appended until a first estimate succeeds.
  cv::Vec3d rvec(0, 0, 0);
  cv::Vec3d tvec(0, 0, 0);
  for (size_t i = 0; i < images.size(); i += 2) {
    // A new Mat for each photograph. Appending copies only the header, so with a reused one
    // warpPerspective would write over the pixels of images already in alignedImages.
    cv::Mat output;
    // Photographs are numbered from 1 in the messages, so index 2 is reported as 3.
    const size_t n = i + 1;
    if (i % static_cast<size_t>(step) == 0) {
      // On failure output stays empty while rvec and tvec keep their earlier values, and those are
      // what is printed and appended below.
      undistortCharuco(board,
                       images[i],
                       reference,
                       output,
                       cameraMatrix,
                       distortionCoefficients,
                       rvec,
                       tvec,
                       homography,
                       true,
                       reporter);
      // Holds the whole block until this branch ends, so the pose and its matrix come out as one
      // event, after the lines undistortCharuco has reported itself.
      ReportLine pose = reporter.info();
      // The x angle is shown relative to a half turn, and the Rotation line divides by a full
      // turn: an rvec x of 4.712 prints as about 1.571 and then as 0.25.
      pose << "rvec " << n << ": x = " << (rvec[0] - kPi) << ", y = " << rvec[1]
           << ", z = " << rvec[2] << "\n"
           << "tvec " << n << ": x = " << tvec[0] << ", y = " << tvec[1]
           << ", z = " << tvec[2] << "\n\n"
           << "Rotation " << n << ": x = " << ((rvec[0] - kPi) / kTwoPi)
           << ", y = " << (rvec[1] / kTwoPi) << ", z = " << (rvec[2] / kTwoPi)
           << "\n\n";
      // Built as doubles because Rodrigues gives its matrix the depth of its input, and the
      // at<double> reads below depend on that.
      rotationRow = (cv::Mat_<double>(1, 3) << rvec[0], rvec[1], rvec[2]);
      cv::Rodrigues(rotationRow, rotationMatrix);
      // Each printed row is a column of the matrix, so the text shows the transpose: row k is
      // board axis k expressed in camera coordinates.
      for (int k = 0; k < 3; ++k) {
        pose << "[" << rotationMatrix.at<double>(0, k) << ", "
             << rotationMatrix.at<double>(1, k) << ", "
             << rotationMatrix.at<double>(2, k) << "]\n";
      }
      pose << "\n";
    } else if (homography.rows != 3 || homography.cols != 3 ||
               (homography.type() != CV_64FC1 &&
                homography.type() != CV_32FC1)) {
      // The caller's matrix stands in until the first pose photograph gives
      // a homography; anything but a 3 x 3 float matrix is none yet.
      reporter.error() << "Photograph " << n
                       << " is not warped: no homography has been found yet."
                       << std::endl;
    } else if (images[i].empty() || reference.empty()) {
      reporter.error() << "Photograph " << n
                       << " is not warped: it or the reference is empty."
                       << std::endl;
    } else {
      // Uses the reference's size, as undistortCharuco does, so warped and posed photographs come
      // out with equal dimensions.
      cv::warpPerspective(images[i],
                          output,
                          homography,
                          reference.size(),
                          cv::INTER_LINEAR,
                          cv::BORDER_CONSTANT,
                          cv::Scalar::all(0));
    }
    // Appended on every turn, failures included, so the three vectors stay in step. If they were
    // empty at the start, entry j belongs to image 2j, for example entry 3 to image 6.
    rvecs.push_back(rvec);
    tvecs.push_back(tvec);
    alignedImages.push_back(output);
  }
}
