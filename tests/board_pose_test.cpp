/*
 * Tests ChArUco pose finding on rendered photographs whose true camera pose is known, and on real
 * ones whose corner counts are known. Scene draws the board as the reference and renders it again
 * as a photograph from a chosen pose. The code under test runs on the pair with its reports
 * captured, and the homography, pose and text are compared with the truth. In the
 * single-photograph tests the outputs start from sentinel values, so a value that was written can
 * be told from one left alone. Tests on a series of photographs go through align(), which gathers
 * what charucoAlignment gives back.
 */
#include "board_pose.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "charuco_synth.hpp"
#include "markers.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::lineCount;
using lumevo_test::Output;
using lumevo_test::reportedBy;

// The reference drawing: 100 pixels to a 0.04 m square.
const int kPixelsPerSquare = 100;
// 2500 pixels to a metre: a board point at 0.08 m lies 200 pixels into the drawing.
const double kReferencePixelsPerMetre = kPixelsPerSquare / 0.04;
// Reference pixels; a wrong pairing of corners is off by whole squares.
const double kAlignmentTolerance = 1.5;
// Bounds the one rotation that takes the found pose to the true one, not each component of the
// rotation vector.
const double kAngleToleranceDegrees = 0.5;
const double kTranslationTolerance = 0.003;  // metres

// Exact equality, with two empty matrices counting as equal and an empty one never equal to a
// filled one. Size and type are compared first because cv::norm throws on matrices that differ in
// either.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

// A camera without lens distortion: rectification is a pure homography then,
// so the alignment can be checked to the pixel.
struct Scene {
  // Used both to draw the reference and to detect corners, so the corner ids of the two agree. It
  // is initialised before the constructor body, which draws from it.
  cv::Ptr<cv::aruco::CharucoBoard> board = lumevo_synth::makeSystemBoard();
  cv::Mat reference;
  // Focal length 1000 pixels, with the principal point in the middle of the frame: pixel centres
  // run from 0 to 1023, so the middle is 511.5.
  cv::Mat cameraMatrix =
      (cv::Mat_<double>(3, 3) << 1000, 0, 511.5, 0, 1000, 383.5, 0, 0, 1);
  cv::Mat distortionCoefficients = cv::Mat::zeros(1, 5, CV_64F);
  cv::Size imageSize{1024, 768};

  // Height comes before width in drawCharuco: 9 squares down and 11 across give 900 rows by 1100
  // columns, and 10 x 8 = 80 inner corners.
  Scene() {
    reference = drawCharuco(
        board, 9 * kPixelsPerSquare, 11 * kPixelsPerSquare, false, false);
    // Three channels are relied on later: a test copies part of this drawing into a CV_8UC3 image,
    // and that copy lands in place only if the types match.
    cv::cvtColor(reference, reference, cv::COLOR_GRAY2BGR);
  }

  // The board centre at z metres, tilted and rolled (degrees).
  lumevo_synth::BoardView view(double tiltX,
                               double tiltY,
                               double roll,
                               double z = 0.62) const {
    // Half of 11 x 0.04 m and half of 9 x 0.04 m, in the board's own plane.
    const cv::Vec3d centre(0.22, 0.18, 0);
    cv::Matx33d r;
    cv::Rodrigues(cv::Vec3d(0, 0, roll * CV_PI / 180), r);
    cv::Matx33d rx, ry;
    cv::Rodrigues(cv::Vec3d(tiltX * CV_PI / 180, 0, 0), rx);
    cv::Rodrigues(cv::Vec3d(0, tiltY * CV_PI / 180, 0), ry);
    // The rightmost factor acts first: the board is rolled in its own plane, then tilted about the
    // camera's x axis, then about its y axis. Another order gives another pose for the same three
    // angles.
    r = ry * rx * r;
    lumevo_synth::BoardView v;
    cv::Rodrigues(r, v.rvec);
    // A board point X lands at r * X + tvec, so this choice puts the centre at (0, 0, z) whatever
    // the rotation. At the default 0.62 m an untilted board covers about 710 x 581 pixels, which
    // still fits the 768 rows when it is rolled by 90 degrees.
    v.tvec = cv::Vec3d(0, 0, z) - r * centre;
    return v;
  }

  // The 0.44 is the width of the drawing in metres, 1100 pixels at 2500 to the metre; it has to
  // change along with the board.
  cv::Mat photograph(const lumevo_synth::BoardView& v,
                     unsigned seed = 3) const {
    return lumevo_synth::renderBoardPhotograph(reference,
                                               0.44,
                                               cameraMatrix,
                                               distortionCoefficients,
                                               v,
                                               imageSize,
                                               1.0,
                                               seed);
  }

  // Largest distance, in reference pixels, between where the homography
  // sends each board corner of the photograph and where the drawing has it.
  double alignmentError(const cv::Mat& homography,
                        const lumevo_synth::BoardView& v) const {
    // The corners are projected with the true pose rather than detected, so the result measures
    // the homography alone. All 80 are used, including those the homography was not fitted to. The
    // homography must be 3 x 3, or perspectiveTransform throws.
    std::vector<cv::Point3f> corners = board->chessboardCorners;
    std::vector<cv::Point2f> inPhotograph;
    cv::projectPoints(corners,
                      v.rvec,
                      v.tvec,
                      cameraMatrix,
                      distortionCoefficients,
                      inPhotograph);
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(inPhotograph, mapped, homography);
    double worst = 0;
    for (size_t i = 0; i < corners.size(); ++i) {
      // Whole coordinates are pixel centres, so the edge between two squares falls half a pixel
      // before the first pixel of the next one: 0.04 m gives 100 - 0.5 = 99.5, between pixels 99
      // and 100.
      const cv::Point2f expected(corners[i].x * kReferencePixelsPerMetre - 0.5,
                                 corners[i].y * kReferencePixelsPerMetre - 0.5);
      // The worst corner counts, not the mean, so a single corner out of place is enough to fail.
      // Both calls above keep the order of the points, so index i is the same corner throughout.
      worst = std::max(worst, cv::norm(mapped[i] - expected));
    }
    return worst;
  }
};

// Rotation vectors cannot simply be subtracted: 179 and -179 degrees about x are 2 degrees apart,
// yet their vectors differ by 358. The relative rotation ra.t() * rb is formed instead, and the
// length of its own vector is the angle in radians.
double angleBetweenDegrees(const cv::Vec3d& a, const cv::Vec3d& b) {
  cv::Matx33d ra, rb;
  cv::Rodrigues(a, ra);
  cv::Rodrigues(b, rb);
  cv::Vec3d difference;
  cv::Rodrigues(ra.t() * rb, difference);
  return cv::norm(difference) * 180 / CV_PI;
}

// Outputs holding values no call would produce, to see what is left alone.
struct Sentinels {
  cv::Mat rectified = cv::Mat(1, 1, CV_8U, cv::Scalar(7));
  cv::Vec3d rvec{9, 9, 9};
  cv::Vec3d tvec{8, 8, 8};
  // Scaling does not change what a homography does, so this one maps each point to itself. Left in
  // place, it would fail the alignment check as well.
  cv::Mat homography = cv::Mat::eye(3, 3, CV_64F) * 5;
  // A clone, because a plain cv::Mat copy shares its pixels and would change along with
  // homography. It must be declared after homography, as members are initialised in that order.
  cv::Mat original = homography.clone();

  // The size of rectified is tested before its pixel is read, so an emptied or replaced image
  // gives false without a read out of range.
  bool untouched() const {
    return rectified.total() == 1 && rectified.at<uchar>(0) == 7 &&
           rvec == cv::Vec3d(9, 9, 9) && tvec == cv::Vec3d(8, 8, 8) &&
           identical(homography, original);
  }
};

// GoogleTest builds a new fixture for each test, so a test may not count on anything another one
// did to the scene.
class BoardPoseTest : public ::testing::Test {
 protected:
  // The window system says its piece on standard error when it starts; let it
  // do so before the test listens to standard error.
  void SetUp() override {
    if (lumevo_test::haveDisplay())
      cv::namedWindow("ChArUco Board", cv::WINDOW_NORMAL);
  }
  // Windows belong to the process, not to the fixture, and would otherwise stay open into the next
  // test.
  void TearDown() override {
    if (lumevo_test::haveDisplay()) cv::destroyAllWindows();
  }
  Scene scene;
};

// ---------------------------------------------------------------------------

TEST_F(BoardPoseTest, RectifiesThePhotographOntoTheDrawingAndFindsThePose) {
  // The pose has all three angles non-zero, so a swapped axis or a wrong sign shows in the
  // comparison with the truth.
  LUMEVO_REQUIRE_DISPLAY();
  const lumevo_synth::BoardView truth = scene.view(15, -10, 5);
  const cv::Mat photograph = scene.photograph(truth);
  Sentinels s;
  const Output output = reportedBy([&](Reporter& reporter) {
    undistortCharuco(scene.board,
                     photograph,
                     scene.reference,
                     s.rectified,
                     scene.cameraMatrix,
                     scene.distortionCoefficients,
                     s.rvec,
                     s.tvec,
                     s.homography,
                     true,
                     reporter);
  });
  EXPECT_EQ(output.err, "");
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the text.
  EXPECT_EQ(
      output.out.rfind(
          "Number of ChArUco corners: 80\nNumber of detected ChArUco corners: ",
          0),
      0u)
      << output.out;
  // The last ": " stands before the detected count, and stoi stops at the newline after it. Some
  // corners may be missed in a rendered photograph, hence 70 of the 80 rather than the exact
  // number.
  const int detected = std::stoi(output.out.substr(output.out.rfind(": ") + 2));
  EXPECT_GE(detected, 70);
  EXPECT_EQ(lineCount(output.out), 2);

  EXPECT_EQ(s.rectified.size(), scene.reference.size());
  EXPECT_EQ(s.rectified.type(), CV_8UC3);
  // An assertion that ends the test, since alignmentError cannot work with a matrix of another
  // size.
  ASSERT_EQ(s.homography.size(), cv::Size(3, 3));
  EXPECT_LT(scene.alignmentError(s.homography, truth), kAlignmentTolerance);
  // The rectified board lies over the drawing: a black square of the
  // drawing is black in it, a white one white.
  cv::Mat grey;
  cv::cvtColor(s.rectified, grey, cv::COLOR_BGR2GRAY);
  EXPECT_LT(grey.at<uchar>(50, 50), 40);    // square (0, 0) is black
  // Column 108 is only 8 pixels into the square: the middle of a white square holds its marker and
  // would not read as white.
  EXPECT_GT(grey.at<uchar>(50, 108), 200);  // square (1, 0) is white
  EXPECT_LT(grey.at<uchar>(450, 450), 40);  // square (4, 4)

  EXPECT_LT(angleBetweenDegrees(s.rvec, truth.rvec), kAngleToleranceDegrees);
  EXPECT_LT(cv::norm(s.tvec - truth.tvec), kTranslationTolerance);
}

// Runs both functions on one photograph and expects exactly equal results, so the two must go
// through the same computation; even a difference in rounding fails here.
TEST_F(BoardPoseTest, EstimatePoseFromCharucoGivesTheSamePoseAndHomography) {
  LUMEVO_REQUIRE_DISPLAY();
  const lumevo_synth::BoardView truth = scene.view(-20, 15, -8, 0.7);
  const cv::Mat photograph = scene.photograph(truth);
  Sentinels withRectified;
  Sentinels withoutRectified;
  reportedBy([&](Reporter& reporter) {
    undistortCharuco(scene.board,
                     photograph,
                     scene.reference,
                     withRectified.rectified,
                     scene.cameraMatrix,
                     scene.distortionCoefficients,
                     withRectified.rvec,
                     withRectified.tvec,
                     withRectified.homography,
                     false,
                     reporter);
  });
  const Output output = reportedBy([&](Reporter& reporter) {
    estimatePoseFromCharuco(scene.board,
                            photograph,
                            scene.reference,
                            scene.cameraMatrix,
                            scene.distortionCoefficients,
                            withoutRectified.rvec,
                            withoutRectified.tvec,
                            withoutRectified.homography,
                            true,
                            reporter);
  });
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(withoutRectified.rvec, withRectified.rvec);
  EXPECT_EQ(withoutRectified.tvec, withRectified.tvec);
  EXPECT_TRUE(identical(withoutRectified.homography, withRectified.homography));
  // Had both calls failed, both would still hold the same sentinels and the three equalities above
  // would pass. Only the comparison with the truth rules that out.
  EXPECT_LT(angleBetweenDegrees(withoutRectified.rvec, truth.rvec),
            kAngleToleranceDegrees);
}

// One report line is expected, yet the call must still succeed with the corners that are shared.
TEST_F(BoardPoseTest, CornersTheReferenceLacksArePairedByIdAndLeftOut) {
  LUMEVO_REQUIRE_DISPLAY();
  // The reference loses its right half: its corners stop at the middle,
  // while the photograph has them all. Paired by position in the lists, the
  // photograph's corners of the second row would meet the reference's of the
  // first.
  cv::Mat reference = scene.reference.clone();
  // Columns 600 to 1099 turn white, which removes squares 6 to 10 of each row. The clone keeps the
  // scene's own drawing whole for rendering the photograph.
  reference(cv::Rect(600, 0, 500, 900)).setTo(cv::Scalar::all(255));
  const lumevo_synth::BoardView truth = scene.view(10, 10, 0);
  const cv::Mat photograph = scene.photograph(truth);
  Sentinels s;
  const Output output = reportedBy([&](Reporter& reporter) {
    undistortCharuco(scene.board,
                     photograph,
                     reference,
                     s.rectified,
                     scene.cameraMatrix,
                     scene.distortionCoefficients,
                     s.rvec,
                     s.tvec,
                     s.homography,
                     false,
                     reporter);
  });
  EXPECT_EQ(lineCount(output.err), 1) << output.err;
  EXPECT_NE(output.err.find("are not in the reference"), std::string::npos)
      << output.err;
  ASSERT_EQ(s.homography.size(), cv::Size(3, 3));
  // Measured over all 80 corners, so the homography must also hold in the right half, where it had
  // no corners to fit.
  EXPECT_LT(scene.alignmentError(s.homography, truth), kAlignmentTolerance);
  EXPECT_LT(angleBetweenDegrees(s.rvec, truth.rvec), kAngleToleranceDegrees);
}

// Each case must leave all the outputs alone, not just some of them: a caller may pass in values
// from an earlier photograph and go on using them.
TEST_F(BoardPoseTest, UnusableInputsLeaveTheOutputsAsTheyWere) {
  LUMEVO_REQUIRE_DISPLAY();
  const cv::Mat photograph = scene.photograph(scene.view(10, 5, 0));
  const cv::Mat blank(768, 1024, CV_8UC3, cv::Scalar::all(200));
  // Only the top-left 2 x 2 squares of the drawing: one corner at most.
  cv::Mat corner(scene.reference.size(), CV_8UC3, cv::Scalar::all(255));
  // The region has the size and type of the source, so copyTo writes through it into corner
  // instead of allocating a new image.
  scene.reference(cv::Rect(0, 0, 200, 200))
      .copyTo(corner(cv::Rect(0, 0, 200, 200)));
  struct Case {
    std::string name;
    cv::Mat photograph;
    cv::Mat reference;
    std::string stderrText;  // empty: nothing on standard error
    // True where the reference shows markers and the photograph is not empty: the count is printed
    // even though the call then fails.
    bool printsCounts;
  };
  const std::vector<Case> cases = {
      {"reference without markers", photograph, blank, "", false},
      {"photograph without markers",
       blank,
       scene.reference,
       "No ArUco marker",
       true},
      {"fewer than 4 shared corners",
       photograph,
       corner,
       "the homography needs at least 4",
       true},
      {"empty photograph",
       cv::Mat(),
       scene.reference,
       "must be non-empty",
       false},
  };
  for (const Case& c : cases) {
    // New sentinels for each case, so that a write in one cannot pass for a write in the next.
    Sentinels s;
    const Output output = reportedBy([&](Reporter& reporter) {
      undistortCharuco(scene.board,
                       c.photograph,
                       c.reference,
                       s.rectified,
                       scene.cameraMatrix,
                       scene.distortionCoefficients,
                       s.rvec,
                       s.tvec,
                       s.homography,
                       true,
                       reporter);
    });
    EXPECT_TRUE(s.untouched()) << c.name;
    if (c.stderrText.empty()) {
      EXPECT_EQ(output.err, "") << c.name;
    } else {
      EXPECT_EQ(lineCount(output.err), 1) << c.name << ": " << output.err;
      EXPECT_NE(output.err.find(c.stderrText), std::string::npos)
          << c.name << ": " << output.err;
    }
    // Compares two booleans, so the count line is required where it is expected and forbidden at
    // the start of the output where it is not.
    EXPECT_EQ(output.out.find("Number of ChArUco corners: ") == 0,
              c.printsCounts)
        << c.name << ": " << output.out;
  }
}

// The homography pairs image points with image points and needs no camera matrix, while a pose
// does. The call must therefore deliver the first, report the second in one line and leave rvec
// and tvec at their sentinels.
TEST_F(BoardPoseTest, WithoutCalibrationTheHomographyIsFoundButNoPose) {
  LUMEVO_REQUIRE_DISPLAY();
  const lumevo_synth::BoardView truth = scene.view(5, 20, 0);
  const cv::Mat photograph = scene.photograph(truth);
  Sentinels s;
  const Output output = reportedBy([&](Reporter& reporter) {
    undistortCharuco(scene.board,
                     photograph,
                     scene.reference,
                     s.rectified,
                     cv::Mat(),
                     cv::Mat(),
                     s.rvec,
                     s.tvec,
                     s.homography,
                     false,
                     reporter);
  });
  EXPECT_EQ(lineCount(output.err), 1) << output.err;
  EXPECT_NE(output.err.find("pose is not estimated"), std::string::npos);
  EXPECT_LT(scene.alignmentError(s.homography, truth), kAlignmentTolerance);
  EXPECT_EQ(s.rectified.size(), scene.reference.size());
  EXPECT_EQ(s.rvec, cv::Vec3d(9, 9, 9));
  EXPECT_EQ(s.tvec, cv::Vec3d(8, 8, 8));
}

TEST_F(BoardPoseTest, FindsTheCornersOfRealPhotographs) {
  LUMEVO_REQUIRE_DISPLAY();
  LUMEVO_REQUIRE_SHARED_DATA();
  const std::string base =
      lumevo_test::sharedDataDirectory() + "charuco-real/opencv-tutorial-5x7/";
  // That set's own board and the calibration that came with it.
  const cv::Ptr<cv::aruco::CharucoBoard> board =
      cv::aruco::CharucoBoard::create(
          5,
          7,
          0.04f,
          0.02f,
          cv::aruco::getPredefinedDictionary(cv::aruco::DICT_6X6_250));
  // 7 squares down and 5 across at 100 pixels each; the 24 corners expected below are the 4 x 6
  // inner ones.
  cv::Mat reference = drawCharuco(board, 700, 500, false, false);
  cv::cvtColor(reference, reference, cv::COLOR_GRAY2BGR);
  cv::FileStorage calibration(base + "tutorial_camera_charuco.yml",
                              cv::FileStorage::READ);
  ASSERT_TRUE(calibration.isOpened());
  cv::Mat cameraMatrix, distortionCoefficients;
  calibration["camera_matrix"] >> cameraMatrix;
  calibration["distortion_coefficients"] >> distortionCoefficients;
  struct Case {
    std::string file;
    int corners;
  };
  // 24 inner corners; one view loses two at the edge, the occluded one 8.
  const std::vector<Case> cases = {
      {"calib/img_00.png", 24},
      {"calib/img_01.png", 24},
      {"calib/img_02.png", 22},
      {"calib/img_03.png", 24},
      {"single/chocclusion_original.png", 16},
  };
  for (const Case& c : cases) {
    const cv::Mat photograph = cv::imread(base + c.file, cv::IMREAD_COLOR);
    ASSERT_FALSE(photograph.empty()) << c.file;
    Sentinels s;
    const Output output = reportedBy([&](Reporter& reporter) {
      undistortCharuco(board,
                       photograph,
                       reference,
                       s.rectified,
                       cameraMatrix,
                       distortionCoefficients,
                       s.rvec,
                       s.tvec,
                       s.homography,
                       false,
                       reporter);
    });
    EXPECT_EQ(output.err, "") << c.file;
    // The whole text is compared, so the counts are exact here: a change in detection that gains
    // or loses one corner fails the test.
    EXPECT_EQ(
        output.out,
        "Number of ChArUco corners: 24\nNumber of detected ChArUco corners: " +
            std::to_string(c.corners) + "\n")
        << c.file;
    EXPECT_EQ(s.rectified.size(), reference.size()) << c.file;
    // No true pose is known for these photographs, so this shows only that one was written. The
    // upper bound on tvec[2] does the same for the translation, whose sentinel is 8.
    EXPECT_NE(s.rvec, cv::Vec3d(9, 9, 9)) << c.file;
    // The board was printed on paper about 0.2 to 1 m from the camera.
    EXPECT_GT(s.tvec[2], 0.1) << c.file;
    EXPECT_LT(s.tvec[2], 1.5) << c.file;
  }
}

// ---------------------------------------------------------------------------

struct Alignment {
  std::vector<cv::Mat> aligned;
  cv::Mat rotationMatrix;
  cv::Mat rotationRow;
  cv::Mat homography;
  std::vector<cv::Vec3d> rvecs;
  std::vector<cv::Vec3d> tvecs;
  Output output;
};

// The homography is both input and output: it is what photographs are warped with until a pose
// photograph supplies a new one. It is cloned so that the caller's matrix stays as it was and can
// be compared with the result.
Alignment align(const Scene& scene,
                const std::vector<cv::Mat>& images,
                int step,
                const cv::Mat& homography = cv::Mat()) {
  Alignment a;
  a.homography = homography.clone();
  a.output = reportedBy([&](Reporter& reporter) {
    charucoAlignment(a.aligned,
                     images,
                     step,
                     a.rotationMatrix,
                     a.rotationRow,
                     a.homography,
                     a.rvecs,
                     a.tvecs,
                     scene.board,
                     scene.reference,
                     scene.cameraMatrix,
                     scene.distortionCoefficients,
                     reporter);
  });
  return a;
}

// Builds the text expected for photograph n, counted from 1. Pi is taken from x alone, and the
// last line is in whole turns: rvec (pi/2, pi, 0) prints x = -1.5708, y = 3.14159, then x = -0.25,
// y = 0.5. The stream's default six digits are part of the expected text.
std::string poseBlock(size_t n, const cv::Vec3d& rvec, const cv::Vec3d& tvec) {
  const double pi = 3.141592653589793;
  const double twoPi = 6.283185307179586;
  std::ostringstream text;
  text << "rvec " << n << ": x = " << (rvec[0] - pi) << ", y = " << rvec[1]
       << ", z = " << rvec[2] << "\n"
       << "tvec " << n << ": x = " << tvec[0] << ", y = " << tvec[1]
       << ", z = " << tvec[2] << "\n\n"
       << "Rotation " << n << ": x = " << ((rvec[0] - pi) / twoPi)
       << ", y = " << (rvec[1] / twoPi) << ", z = " << (rvec[2] / twoPi)
       << "\n\n";
  return text.str();
}

// Five photographs at step 2: indices 0, 2 and 4 are processed, printed as 1, 3 and 5, and each
// gets its own pose.
TEST_F(BoardPoseTest, AlignmentProcessesEvenPositionsWithAPoseEachAtStepTwo) {
  LUMEVO_REQUIRE_DISPLAY();
  std::vector<cv::Mat> images;
  std::vector<lumevo_synth::BoardView> views;
  for (int i = 0; i < 5; ++i) {
    // Neighbouring views differ by 5 degrees in the first tilt alone, ten times the tolerance, so
    // a pose stored for the wrong photograph is noticed.
    views.push_back(scene.view(-10 + 5 * i, 8 - 4 * i, 3 * i));
    images.push_back(scene.photograph(views.back(), 20 + i));
  }
  const Alignment a = align(scene, images, 2);
  EXPECT_EQ(a.output.err, "");
  ASSERT_EQ(a.rvecs.size(), 3u);
  ASSERT_EQ(a.tvecs.size(), 3u);
  ASSERT_EQ(a.aligned.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const size_t photograph = 2 * k;
    EXPECT_LT(angleBetweenDegrees(a.rvecs[k], views[photograph].rvec),
              kAngleToleranceDegrees)
        << k;
    EXPECT_EQ(a.aligned[k].size(), scene.reference.size()) << k;
    EXPECT_NE(
        a.output.out.find(poseBlock(photograph + 1, a.rvecs[k], a.tvecs[k])),
        std::string::npos)
        << "block " << photograph + 1 << " in\n"
        << a.output.out;
  }
  EXPECT_EQ(a.output.out.find("rvec 2:"), std::string::npos);
  EXPECT_EQ(a.output.out.find("rvec 4:"), std::string::npos);
  // cv::Size is width by height, so this is one row of three columns. It holds the rotation of the
  // last photograph processed.
  ASSERT_EQ(a.rotationRow.size(), cv::Size(3, 1));
  EXPECT_EQ(cv::Vec3d(a.rotationRow.at<double>(0),
                      a.rotationRow.at<double>(1),
                      a.rotationRow.at<double>(2)),
            a.rvecs.back());
  EXPECT_EQ(a.rotationMatrix.size(), cv::Size(3, 3));
}

// At step 4 only indices 0 and 4 get a pose of their own. Index 2 is still processed, but warped
// with the homography from index 0; the odd indices are skipped as before.
TEST_F(BoardPoseTest, AlignmentWarpsBetweenPosesWithTheLastHomography) {
  LUMEVO_REQUIRE_DISPLAY();
  std::vector<cv::Mat> images;
  for (int i = 0; i < 5; ++i)
    images.push_back(
        scene.photograph(scene.view(12 - 6 * i, 4 * i, 0), 40 + i));
  // The homography photograph 1 gives, computed on its own.
  Sentinels first;
  reportedBy([&](Reporter& reporter) {
    undistortCharuco(scene.board,
                     images[0],
                     scene.reference,
                     first.rectified,
                     scene.cameraMatrix,
                     scene.distortionCoefficients,
                     first.rvec,
                     first.tvec,
                     first.homography,
                     false,
                     reporter);
  });
  const Alignment a = align(scene, images, 4);
  ASSERT_EQ(a.aligned.size(), 3u);
  EXPECT_NE(a.output.out.find("rvec 1:"), std::string::npos);
  EXPECT_EQ(a.output.out.find("rvec 3:"), std::string::npos);
  EXPECT_NE(a.output.out.find("rvec 5:"), std::string::npos);
  cv::Mat expected;
  // The comparison is exact, so the interpolation, border mode and border colour here must be the
  // ones charucoAlignment uses.
  cv::warpPerspective(images[2],
                      expected,
                      first.homography,
                      scene.reference.size(),
                      cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT,
                      cv::Scalar::all(0));
  EXPECT_TRUE(identical(a.aligned[1], expected));
  EXPECT_EQ(a.rvecs[1], a.rvecs[0])
      << "the pose carries on to a warped photograph";
}

TEST_F(BoardPoseTest, AlignmentPrintsTheRotationMatrixColumnByColumn) {
  LUMEVO_REQUIRE_DISPLAY();
  // Rolled 90 degrees about the board normal, which faces the camera: the
  // rotation is about z, and its first column is (0, 1, 0).
  const Alignment a = align(scene, {scene.photograph(scene.view(0, 0, 90))}, 1);
  const std::string& out = a.output.out;
  const size_t firstColumn = out.find("\n[");
  ASSERT_NE(firstColumn, std::string::npos) << out;
  // Skips the newline and the bracket, so the stream starts at the first number. Reading a char
  // passes over spaces, so spacing around the commas does not matter.
  std::istringstream line(out.substr(firstColumn + 2));
  double r0 = 0, r1 = 0, r2 = 0;
  char comma = 0;
  line >> r0 >> comma >> r1 >> comma >> r2;
  EXPECT_NEAR(r0, 0.0, 0.01);
  EXPECT_NEAR(r1, 1.0, 0.01);
  EXPECT_NEAR(r2, 0.0, 0.01);
  // One bracket for each column, with a single photograph processed.
  EXPECT_EQ(std::count(out.begin(), out.end(), '['), 3);
}

// At step 4, index 0 is tried for a pose and fails, being blank. Index 2 shows the board but is
// only due a warp, and there is no usable homography for it. Both still append an empty image, so
// the results stay in step with the photographs processed.
TEST_F(BoardPoseTest, AlignmentWithoutAnyHomographyAppendsEmptyImages) {
  LUMEVO_REQUIRE_DISPLAY();
  const cv::Mat blank(768, 1024, CV_8UC3, cv::Scalar::all(200));
  const std::vector<cv::Mat> images = {
      blank, blank, scene.photograph(scene.view(0, 10, 0))};
  // What the caller's homography held before any pose photograph: nothing,
  // or a 3 x 3 matrix of a type no warp accepts.
  const std::vector<std::pair<std::string, cv::Mat>> starts = {
      {"empty", cv::Mat()},
      {"3 x 3 integers", cv::Mat::eye(3, 3, CV_32S)},
  };
  for (const auto& [name, start] : starts) {
    const Alignment a = align(scene, images, 4, start);
    ASSERT_EQ(a.aligned.size(), 2u) << name;
    EXPECT_TRUE(a.aligned[0].empty()) << name;
    EXPECT_TRUE(a.aligned[1].empty()) << name;
    EXPECT_TRUE(identical(a.homography, start)) << name;
    // With no pose found so far, the entry for the warped photograph is zero rather than left out.
    EXPECT_EQ(a.rvecs[1], cv::Vec3d(0, 0, 0)) << name;
    EXPECT_NE(a.output.err.find("No ArUco marker"), std::string::npos)
        << name << ": " << a.output.err;
    EXPECT_NE(a.output.err.find("Photograph 3 is not warped"),
              std::string::npos)
        << name << ": " << a.output.err;
    // One line for the failed pose and one for the skipped warp; the blank photograph at index 1
    // is not processed and adds none.
    EXPECT_EQ(lineCount(a.output.err), 2) << name;
  }
}

// Needs no fixture and no display, as the call is expected to return before it handles a
// photograph. For the same reason the pixels of the image are left unset.
TEST(charucoAlignment, StepBelowOneIsReportedAndNothingIsProcessed) {
  const Scene scene;
  const Alignment a = align(scene, {cv::Mat(10, 10, CV_8UC3)}, 0);
  EXPECT_TRUE(a.aligned.empty());
  EXPECT_TRUE(a.rvecs.empty());
  EXPECT_EQ(lineCount(a.output.err), 1);
  EXPECT_EQ(a.output.out, "");
}

}  // namespace
