#pragma once

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>
#include <vector>

#include "reporter.hpp"

// Board and marker images for printing, and ArUco marker detection. Every
// file here is written to the current working directory, replacing a file of
// the same name. Images are 8-bit grey, black on white.
//
// Bad arguments (no board, a size below one pixel, an identifier that names
// no predefined dictionary, a marker id outside it, a marker too small for
// its bits) give one error line and an empty result; nothing is
// written or shown then. A file that cannot be written (a directory in its
// place, a full disk) is reported in one line and also gives an empty result
// (false for detectArucoMarkers). Files are written to a temporary name and
// renamed, so a link in their place is replaced, not written through.

// True for the identifiers of cv::aruco::PREDEFINED_DICTIONARY_NAME.
bool isPredefinedDictionary(int dictionaryId);

// Draws the board into a cols x rows image (height first) with no margin and
// a one-cell marker border; writes it to "ChArUco.png" when save is true and
// shows it in "ChArUco Board" when show is true, without waiting.
cv::Mat drawCharuco(cv::Ptr<cv::aruco::CharucoBoard> board,
                    int rows,
                    int cols,
                    bool save,
                    bool show,
                    Reporter& reporter = consoleReporter());

// Draws marker markerId of the predefined dictionary, sidePixels square, and
// writes it to "ArUcoMarker<markerId>.png". With show true it is shown in
// "ArUco Marker" and the call waits for a key press.
cv::Mat createArucoMarker(int dictionaryId,
                          int markerId,
                          int borderBits,
                          int sidePixels,
                          bool show,
                          Reporter& reporter = consoleReporter());

// Appends markers 0 to 3 of the dictionary, 200 pixels square with a one-cell
// border, to markers, and writes their files.
void createArucoDictionary(std::vector<cv::Mat>& markers,
                           int dictionaryId,
                           Reporter& reporter = consoleReporter());

// The detection of detectArucoMarkers (aruco defaults with sub-pixel corner
// refinement), without drawing or writing. Returns false, after one error line, for a bad dictionary or an image that is empty or not 8-bit with
// one or three channels.
bool findArucoMarkers(int dictionaryId,
                      const cv::Mat& image,
                      std::vector<std::vector<cv::Point2f>>& corners,
                      std::vector<int>& ids,
                      std::vector<std::vector<cv::Point2f>>& rejected,
                      Reporter& reporter = consoleReporter());

// Detects the markers of the dictionary in a copy of image, outlines them
// with their ids in green, optionally draws each marker's axes (half the
// marker side long, poses from the camera) and the rejected candidates, shows
// the result in "Detected ArUco Markers" without waiting and writes it to
// "DetectedArUcoMarkers.png". markerLength is the printed marker side in
// metres. A pose request without a usable camera matrix or with a marker
// length that is not positive is reported in one line and no axes are drawn.
// Returns true when the annotated image was written.
bool detectArucoMarkers(int dictionaryId,
                        bool showRejected,
                        bool estimatePose,
                        float markerLength,
                        cv::Mat image,
                        cv::Mat cameraMatrix,
                        cv::Mat distortionCoefficients,
                        Reporter& reporter = consoleReporter());
