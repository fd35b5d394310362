#pragma once

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>
#include <vector>

#include "reporter.hpp"

// Board pose and perspective rectification of a ChArUco photograph against a
// reference image of the same board (such as the drawing of drawCharuco).
// "Undistortion" here means that rectification; lens distortion is not
// removed from any image.
//
// Frames: rvec (Rodrigues, radians) and tvec (metres) map board coordinates
// to camera coordinates; the homography maps photograph pixels to reference
// pixels.
//
// The windows "ChArUco Board", "Undistorted ChArUco" and "Estimated Pose"
// need a display; no call waits for a key.

// Finds the ChArUco corners in the photograph (through the calibration) and
// in the reference (local homographies), prints both counts, pairs the
// corners by id, fits the homography, writes the photograph warped to the
// reference's size into `rectified`, and estimates the board pose.
// When the reference shows no marker, the photograph shows no marker or no
// corner, fewer than 4 corners are shared with the reference or no homography
// can be fitted, one line says so and rectified, rvec, tvec and homography
// keep their values. A failed pose estimate (or a missing calibration) leaves
// rvec and tvec as they were.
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
                      Reporter& reporter = consoleReporter());

// As undistortCharuco, but the rectified photograph, at the photograph's own
// size, is only shown (when show is true).
void estimatePoseFromCharuco(cv::Ptr<cv::aruco::CharucoBoard> board,
                             cv::Mat photograph,
                             cv::Mat reference,
                             cv::Mat cameraMatrix,
                             cv::Mat distortionCoefficients,
                             cv::Vec3d& rvec,
                             cv::Vec3d& tvec,
                             cv::Mat& homography,
                             bool show,
                             Reporter& reporter = consoleReporter());

// Processes images 0, 2, 4, ...: those whose index is a multiple of step get
// a pose (undistortCharuco, pose printed), the others are warped with the
// latest homography. One entry per processed image is appended to
// alignedImages, rvecs and tvecs; an image that could not be rectified (or
// warped before any homography exists) appends an empty image. step must be
// at least 1; a smaller step is reported and nothing is processed.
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
                      Reporter& reporter = consoleReporter());
