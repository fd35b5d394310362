#pragma once

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "reporter.hpp"

// Reads the camera matrix and distortion coefficients from the cache files
// "cameraMatrix.png" and "distortionCoefficients.png" in
// calibrationDirectory() when both record the present photographs, or
// calibrates from the photographs "charuco.<n>.png" there and writes both
// files with that record. A pair that records other photographs, or none,
// is reported in one warning and computed again. board receives the 11 x 9
// board only when a calibration runs. A library failure during the calibration
// is reported in one error line and leaves both outputs empty; it never ends
// the run.
void charucoCalibration(cv::Ptr<cv::aruco::CharucoBoard>& board,
                        cv::Mat& cameraMatrix,
                        cv::Mat& distortionCoefficients,
                        Reporter& reporter = consoleReporter());

// Appends directory + prefix + "." + n + ".png" for n = 0, 1, ... until the
// first unreadable file, as 8-bit colour images.
void loadCharucoImages(std::vector<cv::Mat>& images,
                       std::string directory,
                       std::string prefix,
                       Reporter& reporter = consoleReporter());

// Marker-based, then ChArUco-based calibration of the photographs with the
// principal point fixed at the image centre and no tangential distortion.
// Photographs without a marker are skipped; captures that yield fewer than 4
// ChArUco corners are left out of the second stage. With no capture the
// outputs stay as they were; with fewer than 4 usable views they hold the
// marker-based estimate. Photographs of another size than the first, and
// views that repeat an earlier one, are left out with a warning.
// Returns true only for a final calibration from at least
// kMinimumDistinctViews views that isPlausibleCalibration accepts; anything
// else is not worth caching. Library failures reach the caller.
bool calibrateCamera(int squaresX,
                     int squaresY,
                     float squareLength,
                     float markerLength,
                     int dictionaryId,
                     std::vector<cv::Mat> images,
                     cv::Mat& cameraMatrix,
                     cv::Mat& distortionCoefficients,
                     Reporter& reporter = consoleReporter());

// dataRootDirectory() + "2017-12-04/charuco/": the ChArUco photographs and
// the calibration cache.
std::string calibrationDirectory();

// The cache files keep their ".png" names but hold cv::FileStorage YAML (the
// elements base64-encoded), one matrix under `key` ("cameraMatrix" or
// "distortionCoefficients"), so that a matrix comes back with its exact size,
// type and values, an empty one as empty. Reading a missing file gives an empty
// matrix silently; an unreadable or foreign file gives an empty matrix and one
// error line.
// When `photographs` is given it receives the file's "photographs" entry
// (see writeCalibrationMatrix), empty when there is none.
cv::Mat readCalibrationMatrix(const std::string& path,
                              const std::string& key,
                              Reporter& reporter = consoleReporter(),
                              std::string* photographs = nullptr);

// Returns false, after one error line, when the file cannot be written. A
// non-empty `photographs` (calibrationPhotographsDigest) is stored beside
// the matrix under "photographs", the record of what it was computed from.
bool writeCalibrationMatrix(const std::string& path,
                            const std::string& key,
                            const cv::Mat& matrix,
                            Reporter& reporter = consoleReporter(),
                            const std::string& photographs = std::string());

// The digest (filesDigest, as digestText) of the ChArUco photographs
// directory + "charuco.<n>.png", n = 0, 1, ... while each is a regular file:
// the record that ties a cached calibration to the photographs it came
// from, so a pair made from another camera's photographs is not taken.
std::string calibrationPhotographsDigest(const std::string& directory);

// Reads both cache files of `directory` (ending with '/'). True only when
// both hold a calibration that isCachedCalibration accepts, which is what
// makes charucoCalibration skip the calibration; otherwise both outputs are
// emptied, with one error line when a file was there but not usable.
// When `photographs` is given it receives the record both files hold, or
// empty when either has none or they differ (a pair put together from two
// calibrations).
bool readCalibrationCache(const std::string& directory,
                          cv::Mat& cameraMatrix,
                          cv::Mat& distortionCoefficients,
                          Reporter& reporter = consoleReporter(),
                          std::string* photographs = nullptr);

// True when the matrices are what pose estimation accepts: a 3 x 3 float or
// double camera matrix and no, 4, 5, 8, 12 or 14 distortion coefficients in
// a row or column.
bool isUsableCalibration(const cv::Mat& cameraMatrix,
                         const cv::Mat& distortionCoefficients);
