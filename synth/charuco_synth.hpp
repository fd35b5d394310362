#pragma once

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Synthetic photographs of ChArUco boards through a known camera.
//
// Board frame: as the aruco module's, x along the drawing's columns, y along
// its rows, z = 0 on the board, metres; the drawing spans [0, squaresX *
// squareLength] x [0, squaresY * squareLength]. A pose (rvec, tvec) maps board
// coordinates to camera coordinates. Pixel centres are at integer
// coordinates, so the centre of a w x h image is ((w - 1) / 2, (h - 1) / 2).
namespace lumevo_synth {

// lumevo's board: 11 x 9 squares of 0.04 m, 0.02 m markers, DICT_4X4_50.
cv::Ptr<cv::aruco::CharucoBoard> makeSystemBoard();

// The board drawn as drawCharuco draws it (no margin, one-cell marker
// border), pixelsPerSquare pixels to a square, CV_8UC1.
cv::Mat drawBoard(const cv::Ptr<cv::aruco::CharucoBoard>& board,
                  int pixelsPerSquare);

struct BoardView {
  cv::Vec3d rvec;
  cv::Vec3d tvec;
};

// Renders boardDrawing (covering boardWidth metres across its columns, with
// square pixels) as seen through the camera at the pose: every output pixel
// is averaged over 3 x 3 samples, each distorted pixel position undistorted,
// back-projected onto the board plane and sampled bilinearly from the
// drawing; rays that miss the board see a light grey surround. Gaussian
// noise of noiseSigma grey levels is added (seeded). Returns CV_8UC3.
cv::Mat renderBoardPhotograph(const cv::Mat& boardDrawing,
                              double boardWidth,
                              const cv::Mat& cameraMatrix,
                              const cv::Mat& distortionCoefficients,
                              const BoardView& view,
                              cv::Size imageSize,
                              double noiseSigma,
                              unsigned seed);

struct CharucoPhotographs {
  std::vector<cv::Mat> images;  // CV_8UC3, imageSize
  cv::Size imageSize;
  cv::Mat cameraMatrix;  // 3 x 3 CV_64F, fx = fy, centre principal point
  cv::Mat distortionCoefficients;  // 1 x 5 CV_64F: k1, k2, 0, 0, 0
  std::vector<BoardView> views;    // one per image
};

// lumevo's board in 15 varied poses (frontal, tilted up to 35 degrees, rolled,
// partly outside the frame), 1024 x 768, fx = fy = 1000, k1 = -0.18,
// k2 = 0.08.
CharucoPhotographs renderCharucoPhotographs();

// Writes the photographs of renderCharucoPhotographs as "charuco.<n>.png"
// into directory (ending with '/', created when missing), with the true
// camera beside them in "trueCamera.yml": cv::FileStorage YAML with
// "cameraMatrix", "distortionCoefficients", "imageSize" (width, height) and
// "rvecs", "tvecs" (N x 3 CV_64F, board to camera).
// Returns false with a reason in `error` when a file cannot be written.
bool writeCharucoPhotographs(const std::string& directory, std::string& error);

}  // namespace lumevo_synth
