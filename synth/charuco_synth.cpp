/*
 * Renders synthetic photographs of a ChArUco board with known camera and poses, and saves them
 * with that ground truth. Rendering runs backwards from the image: each subpixel sample becomes an
 * undistorted ray, the ray is cut with the board plane, and the hit point is looked up in a flat
 * drawing of the board. The ray table depends on camera and image size but not on pose, so the set
 * renderer builds it once and shares it between views. Noise comes from fixed seeds, so repeated
 * runs draw the same noise.
 */
#include "charuco_synth.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

namespace lumevo_synth {

namespace {

// Paper is brighter than the room around it, so the board's outer white
// squares still stand out from the surround.
const float kSurround = 200.f;
// Sample grid per pixel, here 3 x 3 = 9 rays. The ray table is sized by it and the renderer
// indexes with it, so its memory and the work grow with the square of this number.
const int kSamplesPerAxis = 3;
const int kUndistortIterations = 12;

const int kImageWidth = 1024;
const int kImageHeight = 768;
const double kFocalLength = 1000.0;
const double kK1 = -0.18;
const double kK2 = 0.08;
const int kPixelsPerSquare = 100;
const double kNoiseSigma = 1.5;

double radians(double degrees) { return degrees * CV_PI / 180.0; }

cv::Matx33d rotationX(double a) {
  return cv::Matx33d(
      1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
}
cv::Matx33d rotationY(double a) {
  return cv::Matx33d(
      std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
}
cv::Matx33d rotationZ(double a) {
  return cv::Matx33d(
      std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
}

// The board's centre at `centre` (camera coordinates, metres), turned by
// tiltX, then tiltY about the camera axes and rolled about its own normal.
BoardView viewOfBoardCentre(cv::Vec3d boardCentre,
                            double tiltX,
                            double tiltY,
                            double roll,
                            cv::Vec3d centre) {
  const cv::Matx33d r = rotationY(radians(tiltY)) * rotationX(radians(tiltX)) *
                        rotationZ(radians(roll));
  BoardView view;
  cv::Rodrigues(r, view.rvec);
  // Solves r * boardCentre + tvec = centre, because the pose refers to the board's corner origin,
  // not its middle. Unrotated, a board centre of (0.22, 0.18, 0) placed at (0, 0, 0.62) gives tvec
  // (-0.22, -0.18, 0.62).
  view.tvec = centre - r * boardCentre;
  return view;
}

// Bilinear sample of a CV_8UC1 drawing at (x, y), pixel centres at integers;
// taps outside the drawing see the surround.
float sampleDrawing(const cv::Mat& drawing, double x, double y) {
  // Floor rather than a plain cast, which would round negatives towards zero. At x = -0.3 this
  // gives column -1 and ax = 0.7, so the result is 30% surround and 70% first column.
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  const int x0 = static_cast<int>(fx);
  const int y0 = static_cast<int>(fy);
  const float ax = static_cast<float>(x - fx);
  const float ay = static_cast<float>(y - fy);
  // Bounds are checked per tap, not per sample, so the board's edge blends smoothly into the
  // surround.
  auto tap = [&drawing](int col, int row) {
    if (col < 0 || row < 0 || col >= drawing.cols || row >= drawing.rows)
      return kSurround;
    return static_cast<float>(drawing.at<uchar>(row, col));
  };
  const float top = tap(x0, y0) * (1 - ax) + tap(x0 + 1, y0) * ax;
  const float bottom = tap(x0, y0 + 1) * (1 - ax) + tap(x0 + 1, y0 + 1) * ax;
  return top * (1 - ay) + bottom * ay;
}

}  // namespace

// 11 x 9 squares of 4 cm with 2 cm markers, a board of 0.44 x 0.36 m. Markers sit on squares of
// one colour, at most 50 of the 99, so the 50-word dictionary suffices.
cv::Ptr<cv::aruco::CharucoBoard> makeSystemBoard() {
  return cv::aruco::CharucoBoard::create(
      11,
      9,
      0.04f,
      0.02f,
      cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50));
}

cv::Mat drawBoard(const cv::Ptr<cv::aruco::CharucoBoard>& board,
                  int pixelsPerSquare) {
  const cv::Size squares = board->getChessboardSize();
  cv::Mat image;
  // The margin of 0 matters: the drawing's edges are then the board's edges, and the renderer can
  // turn metres into drawing pixels with a scale alone. A margin would shift and shrink the
  // pattern against the true pose.
  board->draw(cv::Size(squares.width * pixelsPerSquare,
                       squares.height * pixelsPerSquare),
              image,
              0,
              1);
  return image;
}

namespace {

// The undistorted normalised ray (x, y, 1) of every sample position: the
// same for every view of one camera, so it is worked out once. Row v * 3 + sy,
// column u * 3 + sx holds the sample (sx, sy) of pixel (u, v).
cv::Mat undistortedRays(const cv::Mat& cameraMatrix,
                        const cv::Mat& distortionCoefficients,
                        cv::Size imageSize) {
  const cv::Matx33d k = cameraMatrix;
  // Coefficients in OpenCV's order k1, k2, p1, p2, k3. Those not given stay zero, so a
  // four-element vector means k3 = 0, and an empty matrix means no distortion. Entries after the
  // fifth are not used.
  cv::Mat d = cv::Mat::zeros(1, 5, CV_64F);
  if (!distortionCoefficients.empty()) {
    cv::Mat given;
    // Flattening to one row lets row and column vectors both work.
    distortionCoefficients.reshape(1, 1).convertTo(given, CV_64F);
    const int n = std::min(5, given.cols);
    given.colRange(0, n).copyTo(d.colRange(0, n));
  }
  const double k1 = d.at<double>(0), k2 = d.at<double>(1), p1 = d.at<double>(2),
               p2 = d.at<double>(3), k3 = d.at<double>(4);
  cv::Mat rays(imageSize.height * kSamplesPerAxis,
               imageSize.width * kSamplesPerAxis,
               CV_32FC2);
  // Each worker writes just its own rows, so no locking is needed.
  cv::parallel_for_(cv::Range(0, rays.rows), [&](const cv::Range& range) {
    for (int row = range.start; row < range.end; ++row) {
      cv::Vec2f* out = rays.ptr<cv::Vec2f>(row);
      // Spreads the samples evenly about the pixel centre, which lies at an integer. Rows 0, 1 and
      // 2 fall at -1/3, 0 and 1/3 of pixel 0, and row 3 at 2/3, the first sample of pixel 1.
      const double pv = (row + 0.5) / kSamplesPerAxis - 0.5;
      for (int col = 0; col < rays.cols; ++col) {
        const double pu = (col + 0.5) / kSamplesPerAxis - 0.5;
        // Distorted normalised coordinates, undistorted by the usual
        // fixed-point iteration of the forward model.
        const double xd = (pu - k(0, 2)) / k(0, 0);
        const double yd = (pv - k(1, 2)) / k(1, 1);
        double x = xd, y = yd;
        for (int i = 0; i < kUndistortIterations; ++i) {
          // The correction terms are all taken from the previous estimate before x and y are
          // replaced. For the default camera at pixel (0, 0), xd = -0.5115 and yd = -0.3835 give
          // r2 = 0.409 and radial = 0.940, so the first pass moves x out to about -0.544.
          const double r2 = x * x + y * y;
          const double radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
          const double dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
          const double dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
          x = (xd - dx) / radial;
          y = (yd - dy) / radial;
        }
        out[col] = cv::Vec2f(static_cast<float>(x), static_cast<float>(y));
      }
    }
  });
  return rays;
}

// Averages the samples of each pixel, then adds noise and converts to 8 bits. The rays must have
// been built for this same imageSize, and the drawing must be 8-bit, since it is read as uchar.
// boardWidth is in metres and must not be zero.
cv::Mat renderWithRays(const cv::Mat& boardDrawing,
                       double boardWidth,
                       const cv::Mat& rays,
                       const BoardView& view,
                       cv::Size imageSize,
                       double noiseSigma,
                       unsigned seed) {
  cv::Mat drawing;
  if (boardDrawing.channels() == 3) {
    cv::extractChannel(boardDrawing, drawing, 0);
  } else {
    drawing = boardDrawing;
  }
  cv::Matx33d r;
  cv::Rodrigues(view.rvec, r);
  const cv::Vec3d t = view.tvec;
  // The board's z axis in camera coordinates. Since t lies on the board, points p of its plane
  // satisfy normal.dot(p) = planeOffset.
  const cv::Vec3d normal(r(0, 2), r(1, 2), r(2, 2));
  const double planeOffset = normal.dot(t);
  const double scale = drawing.cols / boardWidth;  // drawing pixels per metre
  // The transpose of a rotation is its inverse, so this takes camera directions back to board
  // axes.
  const cv::Matx33d toBoard = r.t();

  cv::Mat grey(imageSize, CV_32F);
  cv::parallel_for_(
      cv::Range(0, imageSize.height), [&](const cv::Range& range) {
        for (int v = range.start; v < range.end; ++v) {
          float* out = grey.ptr<float>(v);
          for (int u = 0; u < imageSize.width; ++u) {
            float sum = 0.f;
            for (int sy = 0; sy < kSamplesPerAxis; ++sy) {
              const cv::Vec2f* row =
                  rays.ptr<cv::Vec2f>(v * kSamplesPerAxis + sy);
              for (int sx = 0; sx < kSamplesPerAxis; ++sx) {
                const cv::Vec2f xy = row[u * kSamplesPerAxis + sx];
                const cv::Vec3d ray(xy[0], xy[1], 1);
                const double along = normal.dot(ray);
                float value = kSurround;
                // Rays parallel to the board or meeting its plane behind the
                // camera see the surround.
                if (std::abs(along) > 1e-12 && planeOffset / along > 0) {
                  // planeOffset / along stretches the ray to the plane; as the ray has z = 1, it
                  // is also the depth of the hit. Subtracting t before rotating undoes p = r *
                  // board + t in the right order.
                  const cv::Vec3d onBoard =
                      toBoard * (ray * (planeOffset / along) - t);
                  // The half pixel is needed because pixel centres are integers, which puts the
                  // board's edge at -0.5. With 1100 pixels over 0.44 m the scale is 2500, so x =
                  // 0.02 m lands at 49.5, the middle of the first square.
                  value = sampleDrawing(drawing,
                                        onBoard[0] * scale - 0.5,
                                        onBoard[1] * scale - 0.5);
                }
                sum += value;
              }
            }
            out[u] = sum / (kSamplesPerAxis * kSamplesPerAxis);
          }
        }
      });
  if (noiseSigma > 0) {
    cv::Mat noise(imageSize, CV_32F);
    // Filled in one go outside the parallel loop, so the noise depends on the seed and not on how
    // threads were scheduled.
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, noiseSigma);
    grey += noise;
  }
  cv::Mat grey8;
  // Rounds and saturates, so noise that lifts white above 255 is clipped instead of wrapping round
  // to black.
  grey.convertTo(grey8, CV_8U);
  cv::Mat colour;
  cv::Mat channels[] = {grey8, grey8, grey8};
  cv::merge(channels, 3, colour);
  return colour;
}

}  // namespace

// Builds the ray table afresh on each call, which suits a single picture. For many views of one
// camera, sharing one table as renderCharucoPhotographs does avoids repeating the costliest setup.
cv::Mat renderBoardPhotograph(const cv::Mat& boardDrawing,
                              double boardWidth,
                              const cv::Mat& cameraMatrix,
                              const cv::Mat& distortionCoefficients,
                              const BoardView& view,
                              cv::Size imageSize,
                              double noiseSigma,
                              unsigned seed) {
  return renderWithRays(
      boardDrawing,
      boardWidth,
      undistortedRays(cameraMatrix, distortionCoefficients, imageSize),
      view,
      imageSize,
      noiseSigma,
      seed);
}

CharucoPhotographs renderCharucoPhotographs() {
  CharucoPhotographs set;
  set.imageSize = cv::Size(kImageWidth, kImageHeight);
  // The principal point is (511.5, 383.5), the exact middle of the frame when pixel centres are
  // integers from 0 to 1023 and 0 to 767.
  set.cameraMatrix = (cv::Mat_<double>(3, 3) << kFocalLength,
                      0,
                      (kImageWidth - 1) / 2.0,
                      0,
                      kFocalLength,
                      (kImageHeight - 1) / 2.0,
                      0,
                      0,
                      1);
  set.distortionCoefficients = (cv::Mat_<double>(1, 5) << kK1, kK2, 0, 0, 0);

  const cv::Ptr<cv::aruco::CharucoBoard> board = makeSystemBoard();
  const cv::Mat drawing = drawBoard(board, kPixelsPerSquare);
  const cv::Size squares = board->getChessboardSize();
  const double width = squares.width * board->getSquareLength();
  const double height = squares.height * board->getSquareLength();
  const cv::Vec3d boardCentre(width / 2, height / 2, 0);

  // tiltX, tiltY, roll (degrees), centre x, y, z (metres): frontal views,
  // tilts both ways about both axes, rolls, and views that push the board
  // into the corners of the frame where the distortion is strongest.
  const double poses[][6] = {
      {0, 0, 0, 0, 0, 0.62},
      {25, 0, 0, 0, 0.01, 0.65},
      {-25, 0, 0, 0, -0.01, 0.65},
      {0, 25, 0, 0.01, 0, 0.65},
      {0, -25, 0, -0.01, 0, 0.65},
      {20, 20, 10, -0.08, -0.05, 0.62},
      {-20, 20, -10, 0.08, -0.05, 0.62},
      {20, -20, 5, -0.08, 0.06, 0.62},
      {-20, -20, -5, 0.08, 0.06, 0.62},
      {10, 0, 30, 0, 0, 0.72},
      {0, 10, -30, 0, 0, 0.72},
      {35, 10, 0, 0, 0, 0.72},
      {10, 35, 0, 0, 0, 0.72},
      {5, -5, 0, 0.13, 0.10, 0.55},
      {-5, 5, 0, -0.13, -0.10, 0.55},
  };
  const cv::Mat rays = undistortedRays(
      set.cameraMatrix, set.distortionCoefficients, set.imageSize);
  // Each view takes the next seed, 11 to 25 for the 15 poses, so no two images share a seed.
  // Inserting a pose in the middle changes the seed and index of those after it.
  unsigned seed = 11;
  for (const auto& pose : poses) {
    const BoardView view =
        viewOfBoardCentre(boardCentre,
                          pose[0],
                          pose[1],
                          pose[2],
                          cv::Vec3d(pose[3], pose[4], pose[5]));
    set.views.push_back(view);
    set.images.push_back(renderWithRays(
        drawing, width, rays, view, set.imageSize, kNoiseSigma, seed++));
  }
  return set;
}

// The directory is joined to file names as plain text, so it must end in a separator: "out/" gives
// "out/charuco.0.png". On failure error is set and files already written remain; on success error
// is left alone.
bool writeCharucoPhotographs(const std::string& directory, std::string& error) {
  std::error_code made;
  // With the error_code overload a failure does not throw; the check below decides, so a directory
  // that already exists is accepted.
  std::filesystem::create_directories(directory, made);
  if (!std::filesystem::is_directory(directory)) {
    error = "cannot create " + directory;
    return false;
  }
  const CharucoPhotographs set = renderCharucoPhotographs();
  for (size_t n = 0; n < set.images.size(); ++n) {
    const std::string path =
        directory + "charuco." + std::to_string(n) + ".png";
    if (!cv::imwrite(path, set.images[n])) {
      error = "cannot write " + path;
      return false;
    }
  }
  // Row i of both matrices is the pose of charuco.i.png, as views and images were filled in step.
  // The CV_64F type has to match the at<double> access below.
  cv::Mat rvecs(static_cast<int>(set.views.size()), 3, CV_64F);
  cv::Mat tvecs(static_cast<int>(set.views.size()), 3, CV_64F);
  for (int i = 0; i < rvecs.rows; ++i) {
    for (int c = 0; c < 3; ++c) {
      rvecs.at<double>(i, c) = set.views[i].rvec[c];
      tvecs.at<double>(i, c) = set.views[i].tvec[c];
    }
  }
  const std::string truthPath = directory + "trueCamera.yml";
  cv::FileStorage truth(truthPath, cv::FileStorage::WRITE);
  if (!truth.isOpened()) {
    error = "cannot write " + truthPath;
    return false;
  }
  truth << "cameraMatrix" << set.cameraMatrix << "distortionCoefficients"
        << set.distortionCoefficients << "imageSize" << set.imageSize << "rvecs"
        << rvecs << "tvecs" << tvecs;
  // Closes the file, completing the YAML before success is reported.
  truth.release();
  return true;
}

}  // namespace lumevo_synth
