#pragma once

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Reads the camera matrix and distortion coefficients from the cache files
// "cameraMatrix.png" and "distortionCoefficients.png" in
// dataRootDirectory() + "2017-12-04/charuco/", or calibrates from the
// photographs "charuco.<n>.png" there and writes both files. board receives
// the 11 x 9 board only when a calibration runs.
void charucoCalibration(cv::Ptr<cv::aruco::CharucoBoard>& board,
                        cv::Mat& cameraMatrix,
                        cv::Mat& distortionCoefficients);

// Appends directory + prefix + "." + n + ".png" for n = 0, 1, ... until the
// first unreadable file.
void loadCharucoImages(std::vector<cv::Mat>& images,
                       std::string directory,
                       std::string prefix);

// Marker-based, then ChArUco-based calibration of the photographs.
void calibrateCamera(int squaresX,
                     int squaresY,
                     float squareLength,
                     float markerLength,
                     int dictionaryId,
                     std::vector<cv::Mat> images,
                     cv::Mat& cameraMatrix,
                     cv::Mat& distortionCoefficients);
