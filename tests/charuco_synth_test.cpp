#include "charuco_synth.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "markers.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::TempDir;

// Corners refined in the photographs against the true camera's projection,
// in pixels. cv::cornerSubPix on its own is unbiased; OpenCV 4.6's ChArUco
// interpolation reports its corners about half a pixel down and to the right
// of that, hence the looser bound on what it finds.
const double kMeanRefinedError = 0.1;
const double kWorstRefinedError = 0.2;
const double kWorstInterpolatedError = 1.0;

const lumevo_synth::CharucoPhotographs& synthetic() {
  static const lumevo_synth::CharucoPhotographs set =
      lumevo_synth::renderCharucoPhotographs();
  return set;
}

// The honest test of the renderer: each board corner, refined in the
// photograph from a start a little off, lies where the true camera projects
// it. A half-pixel offset, a wrong distortion sign or a mirrored board shows
// here.
TEST(renderCharucoPhotographs, CornersLieWhereTheTrueCameraProjectsThem) {
  const lumevo_synth::CharucoPhotographs& set = synthetic();
  ASSERT_GE(set.images.size(), 12u);
  ASSERT_EQ(set.views.size(), set.images.size());
  const cv::Ptr<cv::aruco::CharucoBoard> board =
      lumevo_synth::makeSystemBoard();
  const cv::Rect inside(
      8, 8, set.imageSize.width - 16, set.imageSize.height - 16);
  double sum = 0;
  int count = 0;
  double worst = 0;
  double farthestFromCentre = 0;
  const cv::Point2f centre((set.imageSize.width - 1) / 2.f,
                           (set.imageSize.height - 1) / 2.f);
  for (size_t i = 0; i < set.images.size(); ++i) {
    const cv::Mat& image = set.images[i];
    EXPECT_EQ(image.size(), set.imageSize);
    EXPECT_EQ(image.type(), CV_8UC3);
    std::vector<cv::Point2f> projected;
    cv::projectPoints(board->chessboardCorners,
                      set.views[i].rvec,
                      set.views[i].tvec,
                      set.cameraMatrix,
                      set.distortionCoefficients,
                      projected);
    std::vector<cv::Point2f> truth;
    for (const cv::Point2f& p : projected) {
      if (inside.contains(p)) truth.push_back(p);
    }
    std::vector<cv::Point2f> refined = truth;
    for (cv::Point2f& p : refined) p += cv::Point2f(0.4f, -0.3f);
    cv::Mat grey;
    cv::extractChannel(image, grey, 0);
    cv::cornerSubPix(grey,
                     refined,
                     cv::Size(4, 4),
                     cv::Size(-1, -1),
                     cv::TermCriteria(3, 100, 1e-4));
    for (size_t k = 0; k < truth.size(); ++k) {
      const double error = cv::norm(refined[k] - truth[k]);
      sum += error;
      ++count;
      worst = std::max(worst, error);
      farthestFromCentre =
          std::max(farthestFromCentre, cv::norm(truth[k] - centre));
    }
  }
  ASSERT_GT(count, 500);
  EXPECT_LT(sum / count, kMeanRefinedError);
  EXPECT_LT(worst, kWorstRefinedError);
  // The distortion is only measurable where it is large: some corners must
  // reach well into the image's corners.
  EXPECT_GT(farthestFromCentre, 0.8 * cv::norm(centre));
}

// What the calibration will see: the library finds the board in every
// photograph, close to where it truly is.
TEST(renderCharucoPhotographs, TheLibraryFindsTheBoardInEveryPhotograph) {
  const lumevo_synth::CharucoPhotographs& set = synthetic();
  const cv::Ptr<cv::aruco::CharucoBoard> board =
      lumevo_synth::makeSystemBoard();
  for (size_t i = 0; i < set.images.size(); ++i) {
    std::vector<std::vector<cv::Point2f>> markers;
    std::vector<int> markerIds;
    cv::aruco::detectMarkers(
        set.images[i], board->dictionary, markers, markerIds);
    ASSERT_GE(markerIds.size(), 10u) << "photograph " << i;
    std::vector<cv::Point2f> corners;
    std::vector<int> ids;
    cv::aruco::interpolateCornersCharuco(markers,
                                         markerIds,
                                         set.images[i],
                                         board,
                                         corners,
                                         ids,
                                         set.cameraMatrix,
                                         set.distortionCoefficients);
    EXPECT_GE(corners.size(), 20u) << "photograph " << i;
    std::vector<cv::Point3f> objectPoints;
    for (int id : ids) objectPoints.push_back(board->chessboardCorners[id]);
    std::vector<cv::Point2f> projected;
    cv::projectPoints(objectPoints,
                      set.views[i].rvec,
                      set.views[i].tvec,
                      set.cameraMatrix,
                      set.distortionCoefficients,
                      projected);
    for (size_t k = 0; k < corners.size(); ++k) {
      EXPECT_LT(cv::norm(corners[k] - projected[k]), kWorstInterpolatedError)
          << "photograph " << i << ", corner " << ids[k];
    }
  }
}

TEST(renderCharucoPhotographs, TrueCameraHasTheDocumentedForm) {
  const lumevo_synth::CharucoPhotographs& set = synthetic();
  const cv::Matx33d k = set.cameraMatrix;
  EXPECT_EQ(k(0, 0), k(1, 1));
  EXPECT_EQ(k(0, 2), (set.imageSize.width - 1) / 2.0);
  EXPECT_EQ(k(1, 2), (set.imageSize.height - 1) / 2.0);
  ASSERT_EQ(set.distortionCoefficients.size(), cv::Size(5, 1));
  EXPECT_NE(set.distortionCoefficients.at<double>(0), 0.0);
  EXPECT_NE(set.distortionCoefficients.at<double>(1), 0.0);
  for (int i = 2; i < 5; ++i)
    EXPECT_EQ(set.distortionCoefficients.at<double>(i), 0.0);
}

TEST(drawBoard, IsTheBoardOfDrawCharuco) {
  const cv::Ptr<cv::aruco::CharucoBoard> board =
      lumevo_synth::makeSystemBoard();
  const cv::Mat synthesised = lumevo_synth::drawBoard(board, 100);
  const cv::Mat drawn = drawCharuco(board, 900, 1100, false, false);
  ASSERT_EQ(synthesised.size(), drawn.size());
  EXPECT_EQ(cv::norm(synthesised, drawn, cv::NORM_INF), 0.0);
}

TEST(renderBoardPhotograph, FrontalViewShowsSquaresAndSurround) {
  // A pinhole camera 1 m in front of the board's centre, 1000 pixels per
  // metre there: each 0.04 m square is 40 pixels.
  const cv::Ptr<cv::aruco::CharucoBoard> board =
      lumevo_synth::makeSystemBoard();
  // The principal point sits on a pixel boundary, so the board's edges do too.
  const cv::Mat camera =
      (cv::Mat_<double>(3, 3) << 1000, 0, 300, 0, 1000, 250, 0, 0, 1);
  lumevo_synth::BoardView view;
  view.rvec = cv::Vec3d(0, 0, 0);
  view.tvec = cv::Vec3d(-0.22, -0.18, 1.0);
  const cv::Mat image =
      lumevo_synth::renderBoardPhotograph(lumevo_synth::drawBoard(board, 50),
                                          0.44,
                                          camera,
                                          cv::Mat(),
                                          view,
                                          cv::Size(600, 500),
                                          0.0,
                                          1);
  ASSERT_EQ(image.size(), cv::Size(600, 500));
  // The board spans columns 80 .. 520 and rows 70 .. 430: pixel 80 is half
  // board, half surround.
  const auto grey = [&image](int x, int y) {
    return image.at<cv::Vec3b>(y, x)[0];
  };
  EXPECT_EQ(grey(20, 20), 200);    // surround
  EXPECT_EQ(grey(590, 490), 200);  // surround
  EXPECT_EQ(grey(100, 90), 0);     // square (0, 0) is black
  EXPECT_EQ(grey(125, 75), 255);   // the white margin of square (1, 0)
  EXPECT_EQ(grey(140, 130), 0);    // square (1, 1) is black
  // Pixels straddling the board's edge are blended, not aliased: row 200
  // crosses a white square there.
  EXPECT_GT(grey(80, 200), 215);
  EXPECT_LT(grey(80, 200), 240);
  EXPECT_EQ(grey(79, 200), 200);
}

TEST(writeCharucoPhotographs, WritesThePhotographsAndTheTrueCamera) {
  TempDir root;
  const std::string directory = root.path() + "2017-12-04/charuco/";
  std::string error;
  ASSERT_TRUE(lumevo_synth::writeCharucoPhotographs(directory, error)) << error;
  const lumevo_synth::CharucoPhotographs& set = synthetic();
  for (size_t n = 0; n < set.images.size(); ++n) {
    const cv::Mat read =
        cv::imread(directory + "charuco." + std::to_string(n) + ".png",
                   cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(read.empty()) << n;
    EXPECT_EQ(cv::norm(read, set.images[n], cv::NORM_INF), 0.0) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(
      directory + "charuco." + std::to_string(set.images.size()) + ".png"));
  // Nothing that the calibration would take for its cache.
  EXPECT_FALSE(std::filesystem::exists(directory + "cameraMatrix.png"));
  EXPECT_FALSE(
      std::filesystem::exists(directory + "distortionCoefficients.png"));

  cv::FileStorage truth(directory + "trueCamera.yml", cv::FileStorage::READ);
  ASSERT_TRUE(truth.isOpened());
  cv::Mat camera, coefficients, rvecs, tvecs;
  cv::Size size;
  truth["cameraMatrix"] >> camera;
  truth["distortionCoefficients"] >> coefficients;
  truth["imageSize"] >> size;
  truth["rvecs"] >> rvecs;
  truth["tvecs"] >> tvecs;
  EXPECT_EQ(cv::norm(camera, set.cameraMatrix, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(coefficients, set.distortionCoefficients, cv::NORM_INF),
            0.0);
  EXPECT_EQ(size, set.imageSize);
  ASSERT_EQ(rvecs.rows, static_cast<int>(set.views.size()));
  ASSERT_EQ(tvecs.rows, static_cast<int>(set.views.size()));
  EXPECT_EQ(rvecs.at<double>(3, 1), set.views[3].rvec[1]);
  EXPECT_EQ(tvecs.at<double>(4, 2), set.views[4].tvec[2]);
}

TEST(writeCharucoPhotographs, ReportsADirectoryThatCannotBeMade) {
  TempDir root;
  std::ofstream(root.path() + "blocker")
      << "a file where the directory should go";
  std::string error;
  EXPECT_FALSE(lumevo_synth::writeCharucoPhotographs(
      root.path() + "blocker/charuco/", error));
  EXPECT_NE(error.find("blocker/charuco/"), std::string::npos) << error;
}

}  // namespace
