/*
 * Checks the calibration code from the bottom up: cached matrices written and read back, numbered
 * photographs loaded, one board calibrated from images in memory, and finally the whole run that
 * ties these steps to a data directory. Calls that report go through reportedBy, which hands the
 * lambda a Reporter and returns the captured text, so messages are compared along with matrices.
 * Synthetic photographs with a known camera supply the expected values and are shared by the
 * tests, which derive damaged copies from them. Tests that touch files work in a temporary
 * directory of their own, so they can run in any order.
 */
#include "calibration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/aruco.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "charuco_synth.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::lineCount;
using lumevo_test::Output;
using lumevo_test::reportedBy;
using lumevo_test::ScopedEnv;
using lumevo_test::TempDir;

// A fraction of the true focal length, not pixels: with a true value of 1000 the estimate may be
// off by 10.
const double kRelativeFocalTolerance = 0.01;
// An absolute difference, because the first distortion coefficient has no unit.
const double kK1Tolerance = 0.02;
// In pixels. It is an upper bound only; the tests also demand an error above zero, so that a
// missing number is not taken for a perfect fit.
const double kMaximumReprojectionError = 0.5;

// Compares bytes instead of values, which is stricter than ==: 0.0 and -0.0 differ, while two NaNs
// with the same bits are equal. A cache that rounds the last digit of a double fails here.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  // Two empty matrices are equal whatever their types; an empty one never equals a filled one.
  // This also keeps null data pointers away from memcmp.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (a.size() != b.size() || a.type() != b.type()) return false;
  // memcmp reads one unbroken span, but the rows of a submatrix can have gaps between them.
  // clone() packs the rows; a continuous matrix is used as it is, without copying pixels.
  cv::Mat ca = a.isContinuous() ? a : a.clone();
  cv::Mat cb = b.isContinuous() ? b : b.clone();
  // The length is in bytes: a 1 x 5 matrix of doubles gives 5 * 8 = 40.
  return std::memcmp(ca.data, cb.data, ca.total() * ca.elemSize()) == 0;
}

// Binary mode keeps line endings as stored, so a comparison before and after a call sees the real
// bytes. A file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The synthetic photographs with their true camera, rendered once for all
// tests of this file.
const lumevo_synth::CharucoPhotographs& synthetic() {
  // A function-local static is rendered on the first call and lives until the program ends, so the
  // returned reference stays valid. Copying a cv::Mat out of the set shares its pixels; a test
  // that wants to alter a photograph must work on a deep copy, or it changes the input of the
  // tests after it.
  static const lumevo_synth::CharucoPhotographs set =
      lumevo_synth::renderCharucoPhotographs();
  return set;
}

// The data root of a test: LUMEVO_DATA_ROOT points at a fresh directory
// holding an (initially empty) calibration directory.
class CalibrationRoot {
 public:
  // Uses root_ while initialising env_, which works only because root_ is declared first.
  CalibrationRoot() : env_("LUMEVO_DATA_ROOT", root_.path()) {
    std::filesystem::create_directories(directory());
  }
  // The parts are joined as plain strings, so root_.path() has to end in a separator. The result
  // ends in one as well, and callers append file names directly.
  std::string directory() const { return root_.path() + "2017-12-04/charuco/"; }
  // Writes charuco.0.png, charuco.1.png and so on without gaps, since loading stops at the first
  // missing number. A failed ASSERT leaves only this helper: the test is marked as failed but
  // carries on after the call.
  void writePhotographs(const std::vector<cv::Mat>& images) const {
    for (size_t n = 0; n < images.size(); ++n) {
      ASSERT_TRUE(cv::imwrite(
          directory() + "charuco." + std::to_string(n) + ".png", images[n]));
    }
  }

 private:
  // Keep this above env_: members are initialised in the order of declaration, and env_ needs the
  // path.
  TempDir root_;
  ScopedEnv env_;
};

// A photograph in which only one marker survives: it is a capture, but no
// chessboard corner has the two neighbouring markers interpolation needs.
cv::Mat keepOneMarker(const cv::Mat& photograph) {
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<int> ids;
  // Dictionary 0 is the one the tests use for the system board. Which marker comes first is up to
  // the detector, so callers may rely on one marker surviving but not on its id.
  cv::aruco::detectMarkers(
      photograph, cv::aruco::getPredefinedDictionary(0), corners, ids);
  // at() throws if no marker was found, so the input has to be a photograph with a detectable
  // board.
  cv::Rect box = cv::boundingRect(corners.at(0));
  // Widens the box by 12 pixels on each side: x = 100 with width 40 becomes x = 88 with width 64.
  // The margin keeps some of the light square around the black marker border, which the detector
  // needs to find the outline. The widened box must stay inside the photograph, otherwise taking
  // the submatrix throws.
  box = cv::Rect(box.x - 12, box.y - 12, box.width + 24, box.height + 24);
  cv::Mat kept(photograph.size(), photograph.type(), cv::Scalar::all(200));
  photograph(box).copyTo(kept(box));
  return kept;
}

// Only two rows of squares of a frontal view survive: the interpolated
// corners then lie on one line, and the library cannot calibrate from them.
cv::Mat keepTwoRowsOfSquares(const cv::Mat& photograph) {
  cv::Mat kept(photograph.size(), photograph.type(), cv::Scalar::all(200));
  // Rows 290 to 411 over the full width. The position fits the view the callers pass, images[0];
  // another view would need another strip. A photograph with fewer than 412 rows makes the
  // submatrix throw.
  const cv::Rect strip(0, 290, photograph.cols, 122);
  photograph(strip).copyTo(kept(strip));
  return kept;
}

// Returns the number after the first occurrence of the label. stod stops at the first character
// that is not part of a number, so "Rep Error: 0.31\nRep Error Aruco: ..." gives 0.31. The colon
// in "Rep Error: " keeps that label from matching the Aruco line.
double parseAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  // No printed error is negative, so -1 marks a missing label and fails the callers' check for a
  // value above zero.
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + label.size()));
}

// ---------------------------------------------------------------------------

TEST(calibrationCache, MatricesComeBackExactly) {
  TempDir dir;
  // Values that a short decimal form would damage: 1000 / 3 has no finite decimal expansion, and
  // 1e-310 is below the smallest normal double, so it is lost if subnormals are flushed to zero.
  cv::Mat camera = (cv::Mat_<double>(3, 3) << 1000.0 / 3.0,
                    0,
                    511.5,
                    0,
                    1e-310,
                    383.5,
                    0,
                    0,
                    1);
  // The sign of -0.0 is invisible to ==, and only the byte comparison in identical() notices when
  // it is lost. 1e300 needs a three-digit exponent.
  cv::Mat coefficients = (cv::Mat_<double>(1, 5) << -0.1796491747984166,
                          0.07707111018433896,
                          -0.0,
                          0,
                          1e300);
  cv::Mat randomDoubles(4, 7, CV_64F);
  cv::randn(randomDoubles, 0, 1e5);
  cv::Mat floats(2, 4, CV_32FC3);
  cv::randu(floats, -1.0, 1.0);
  cv::Mat bytes(3, 5, CV_8UC1);
  // The upper bound of randu is exclusive, so 256 covers the full byte range of 0 to 255.
  cv::randu(bytes, 0, 256);
  const std::vector<std::pair<std::string, cv::Mat>> cases = {
      {"camera matrix", camera},
      {"distortion row", coefficients},
      {"random doubles", randomDoubles},
      {"three-channel floats", floats},
      {"bytes", bytes},
      {"empty", cv::Mat()},
  };
  for (const auto& [name, matrix] : cases) {
    // The cases share one path, so each write must also replace what the case before it left
    // there. The name ends in .png, but the content is not an image.
    const std::string path = dir.path() + "cameraMatrix.png";
    ASSERT_TRUE(writeCalibrationMatrix(path, "cameraMatrix", matrix)) << name;
    const cv::Mat back = readCalibrationMatrix(path, "cameraMatrix");
    EXPECT_TRUE(identical(back, matrix)) << name;
  }
}

// A missing file is the normal state before the first calibration, unlike the damaged files in the
// next test, which cost one line on the error stream.
TEST(calibrationCache, MissingFileIsEmptyAndSilent) {
  TempDir dir;
  cv::Mat read;
  const Output output = reportedBy([&](Reporter& reporter) {
    read = readCalibrationMatrix(
        dir.path() + "cameraMatrix.png", "cameraMatrix", reporter);
  });
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
}

TEST(calibrationCache, UnreadableFilesAreEmptyWithOneLine) {
  TempDir dir;
  const std::string path = dir.path() + "cameraMatrix.png";
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"a real PNG image",
       [&] { cv::imwrite(path, cv::Mat(8, 8, CV_8UC1, cv::Scalar(3))); }},
      {"text that is no YAML",
       [&] { std::ofstream(path) << "not: [a, matrix\n"; }},
      {"YAML without the key",
       [&] {
         // The storage is closed when the lambda returns, which completes the file before the test
         // reads it.
         cv::FileStorage storage(
             path, cv::FileStorage::WRITE | cv::FileStorage::FORMAT_YAML);
         storage << "distortionCoefficients" << cv::Mat::eye(3, 3, CV_64F);
       }},
      {"the key holding a number",
       [&] {
         cv::FileStorage storage(
             path, cv::FileStorage::WRITE | cv::FileStorage::FORMAT_YAML);
         storage << "cameraMatrix" << 3;
       }},
      {"an empty file", [&] { std::ofstream(path) << ""; }},
  };
  for (const Case& c : cases) {
    c.write();
    // Starts filled, so that an empty matrix afterwards is the result of the read and not a
    // leftover of the default constructor.
    cv::Mat read = cv::Mat::eye(2, 2, CV_8U);
    const Output output = reportedBy([&](Reporter& reporter) {
      read = readCalibrationMatrix(path, "cameraMatrix", reporter);
    });
    EXPECT_TRUE(read.empty()) << c.name;
    EXPECT_EQ(lineCount(output.err), 1) << c.name << ": " << output.err;
    EXPECT_EQ(output.out, "") << c.name;
  }
}

TEST(calibrationCache, UnwritableFileIsReported) {
  TempDir dir;
  // Starts as true, so the false expected below has to come from the call. The subdirectory
  // "missing" is never created, which makes opening the file fail.
  bool written = true;
  const Output output = reportedBy([&](Reporter& reporter) {
    written = writeCalibrationMatrix(dir.path() + "missing/cameraMatrix.png",
                                     "cameraMatrix",
                                     cv::Mat::eye(3, 3, CV_64F),
                                     reporter);
  });
  EXPECT_FALSE(written);
  EXPECT_NE(output.err.find("could not be written"), std::string::npos)
      << output.err;
}

// ---------------------------------------------------------------------------

TEST(charucoCalibration, BothCacheFilesAreReadWithoutTouchingAnything) {
  CalibrationRoot root;
  const cv::Mat camera = synthetic().cameraMatrix;
  const cv::Mat coefficients = synthetic().distortionCoefficients;
  // A photograph that would be calibrated from if the cache were ignored;
  // the pair records it.
  root.writePhotographs({synthetic().images[0]});
  // Taken after the photographs are written, so that it describes the directory as
  // charucoCalibration will find it. Both cache files get the same digest, because they are valid
  // only as a pair for these photographs.
  const std::string photographs =
      calibrationPhotographsDigest(root.directory());
  ASSERT_TRUE(writeCalibrationMatrix(root.directory() + "cameraMatrix.png",
                                     "cameraMatrix",
                                     camera,
                                     consoleReporter(),
                                     photographs));
  ASSERT_TRUE(
      writeCalibrationMatrix(root.directory() + "distortionCoefficients.png",
                             "distortionCoefficients",
                             coefficients,
                             consoleReporter(),
                             photographs));
  // Remembers the exact bytes, so that the last check can tell a cache that was only read from one
  // that was written again with other content.
  const std::string cameraFile =
      fileText(root.directory() + "cameraMatrix.png");

  cv::Ptr<cv::aruco::CharucoBoard> board;
  // Deliberately of the wrong size and type: the call has to replace the matrix, not fill it in
  // place.
  cv::Mat cameraMatrix = cv::Mat::zeros(2, 2, CV_8U);
  cv::Mat distortionCoefficients;
  const Output output = reportedBy([&](Reporter& reporter) {
    charucoCalibration(board, cameraMatrix, distortionCoefficients, reporter);
  });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  // The board is created only on the way to a calibration; a cache hit returns without it.
  EXPECT_TRUE(board.empty());
  EXPECT_TRUE(identical(cameraMatrix, camera));
  EXPECT_TRUE(identical(distortionCoefficients, coefficients));
  EXPECT_EQ(fileText(root.directory() + "cameraMatrix.png"), cameraFile);
}

// The two files are one cache: either alone is a miss, reported once, and
// the calibration that follows writes both.
TEST(charucoCalibration, OneCacheFileAloneIsAMissAndBothAreWritten) {
  for (const bool cameraOnly : {true, false}) {
    // Created anew for each round, since the first round leaves both files behind and the second
    // must start with just one.
    CalibrationRoot root;
    root.writePhotographs({synthetic().images[0]});
    const cv::Mat stored = cameraOnly ? synthetic().cameraMatrix
                                      : synthetic().distortionCoefficients;
    const std::string name =
        cameraOnly ? "cameraMatrix" : "distortionCoefficients";
    ASSERT_TRUE(
        writeCalibrationMatrix(root.directory() + name + ".png", name, stored));

    cv::Ptr<cv::aruco::CharucoBoard> board;
    // Both outputs start filled, so finding them empty below proves that the call cleared them
    // instead of leaving the caller's values.
    cv::Mat cameraMatrix = cv::Mat::eye(3, 3, CV_32F);
    cv::Mat distortionCoefficients = cv::Mat::ones(1, 4, CV_32F);
    const Output output = reportedBy([&](Reporter& reporter) {
      charucoCalibration(board, cameraMatrix, distortionCoefficients, reporter);
    });
    EXPECT_NE(output.out.find("1 ChArUco images have been loaded."),
              std::string::npos)
        << name << ": " << output.out;
    EXPECT_NE(output.err.find("Warning: The calibration cache in " +
                              root.directory()),
              std::string::npos)
        << name << ": " << output.err;
    EXPECT_FALSE(board.empty()) << name;
    // One photograph determines no camera: nothing is kept, and both files
    // now say so, so that the next run calibrates again.
    EXPECT_TRUE(cameraMatrix.empty()) << name;
    EXPECT_TRUE(distortionCoefficients.empty()) << name;
    for (const char* file : {"cameraMatrix", "distortionCoefficients"}) {
      EXPECT_TRUE(
          readCalibrationMatrix(root.directory() + file + ".png", file).empty())
          << name << ": " << file;
    }
  }
}

TEST(charucoCalibration, RecoversTheTrueCameraAndThenReadsTheCache) {
  CalibrationRoot root;
  const lumevo_synth::CharucoPhotographs& set = synthetic();
  // Other tests pick photographs by index up to 11, so the set needs at least twelve.
  ASSERT_GE(set.images.size(), 12u);
  root.writePhotographs(set.images);

  cv::Ptr<cv::aruco::CharucoBoard> board;
  cv::Mat cameraMatrix;
  cv::Mat distortionCoefficients;
  const Output first = reportedBy([&](Reporter& reporter) {
    charucoCalibration(board, cameraMatrix, distortionCoefficients, reporter);
  });
  EXPECT_EQ(first.err, "");
  const std::string loaded = std::to_string(set.images.size()) +
                             " ChArUco images have been loaded.\n\n";
  // rfind with position 0 can match only at the start, so this reads as "starts with".
  EXPECT_EQ(first.out.rfind(loaded, 0), 0u) << first.out;
  const size_t charucoLine = first.out.find("Rep Error: ");
  const size_t arucoLine = first.out.find("Rep Error Aruco: ");
  ASSERT_NE(charucoLine, std::string::npos) << first.out;
  ASSERT_NE(arucoLine, std::string::npos) << first.out;
  EXPECT_LT(charucoLine, arucoLine);
  EXPECT_EQ(first.out.substr(first.out.size() - 2), "\n\n");
  // Nothing else on standard output, and both errors in the stream's default
  // format: at most six significant digits.
  const std::regex report(
      "Rep Error: ([0-9.e+-]+)\nRep Error Aruco: ([0-9.e+-]+)\n\n");
  std::smatch errors;
  // The check for the prefix above does not stop the test, so the output may be shorter than the
  // prefix; min() keeps substr from throwing in that case.
  const std::string afterLoading =
      first.out.substr(std::min(loaded.size(), first.out.size()));
  // regex_match has to consume the whole remainder, so one extra line or space on standard output
  // fails the test.
  ASSERT_TRUE(std::regex_match(afterLoading, errors, report)) << first.out;
  // errors[0] is the whole match; the two numbers are groups 1 and 2.
  for (size_t k = 1; k <= 2; ++k) {
    const std::string number = errors[k].str();
    // Without an exponent find() returns npos, and substr then keeps the whole number.
    const std::string mantissa = number.substr(0, number.find('e'));
    // Leading zeros are not significant: "0.0123456" becomes "123456", six digits, and
    // "1.23456e-05" leaves "1.23456", also six once the point is skipped. A plain "0" has nothing
    // but zeros, and min() turns npos into the length, which gives an empty string.
    const std::string digits = mantissa.substr(
        std::min(mantissa.find_first_not_of("0."), mantissa.size()));
    EXPECT_LE(std::count_if(digits.begin(),
                            digits.end(),
                            [](char c) { return c >= '0' && c <= '9'; }),
              6)
        << number;
  }
  const double reprojectionError = parseAfter(first.out, "Rep Error: ");
  EXPECT_GT(reprojectionError, 0.0);
  EXPECT_LT(reprojectionError, kMaximumReprojectionError);

  ASSERT_FALSE(board.empty());
  EXPECT_EQ(board->getChessboardSize(), cv::Size(11, 9));
  EXPECT_FLOAT_EQ(board->getSquareLength(), 0.04f);
  EXPECT_FLOAT_EQ(board->getMarkerLength(), 0.02f);

  // These checks have to stop the test, because the conversion to Matx33d and the at<double> calls
  // below depend on this shape and type.
  ASSERT_EQ(cameraMatrix.size(), cv::Size(3, 3));
  ASSERT_EQ(cameraMatrix.type(), CV_64FC1);
  ASSERT_EQ(distortionCoefficients.total(), 5u);
  ASSERT_EQ(distortionCoefficients.rows, 1);
  ASSERT_EQ(distortionCoefficients.type(), CV_64FC1);
  const cv::Matx33d k = cameraMatrix;
  const cv::Matx33d truth = set.cameraMatrix;
  EXPECT_NEAR(k(0, 0), truth(0, 0), kRelativeFocalTolerance * truth(0, 0));
  EXPECT_NEAR(k(1, 1), truth(1, 1), kRelativeFocalTolerance * truth(1, 1));
  // Compared exactly, because the principal point is held at the image centre and not estimated.
  // Pixel centres count from 0, so a width of 1024 would give 511.5.
  EXPECT_EQ(k(0, 2), (set.imageSize.width - 1) / 2.0);
  EXPECT_EQ(k(1, 2), (set.imageSize.height - 1) / 2.0);
  EXPECT_EQ(k(0, 1), 0.0);
  EXPECT_NEAR(distortionCoefficients.at<double>(0),
              set.distortionCoefficients.at<double>(0),
              kK1Tolerance);
  // Elements 2 and 3 are the tangential coefficients in OpenCV's order k1, k2, p1, p2, k3. They
  // are held at zero, hence the exact comparison.
  EXPECT_EQ(distortionCoefficients.at<double>(2), 0.0);
  EXPECT_EQ(distortionCoefficients.at<double>(3), 0.0);

  // The second call finds the cache: no message, board untouched, and the
  // same matrices element for element.
  cv::Ptr<cv::aruco::CharucoBoard> secondBoard;
  cv::Mat secondCamera;
  cv::Mat secondCoefficients;
  const Output second = reportedBy([&](Reporter& reporter) {
    charucoCalibration(secondBoard, secondCamera, secondCoefficients, reporter);
  });
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(secondBoard.empty());
  EXPECT_TRUE(identical(secondCamera, cameraMatrix));
  EXPECT_TRUE(identical(secondCoefficients, distortionCoefficients));
}

TEST(charucoCalibration, WithoutPhotographsCachesEmptyMatricesAndTriesAgain) {
  CalibrationRoot root;
  // Both calls use the same directory. The first leaves two files with empty matrices, and the
  // second must treat them as a miss and report the same messages again; a cached failure would
  // otherwise block calibration for good.
  for (int call = 0; call < 2; ++call) {
    cv::Ptr<cv::aruco::CharucoBoard> board;
    cv::Mat cameraMatrix;
    cv::Mat distortionCoefficients;
    const Output output = reportedBy([&](Reporter& reporter) {
      charucoCalibration(board, cameraMatrix, distortionCoefficients, reporter);
    });
    EXPECT_EQ(output.out, "0 ChArUco images have been loaded.\n\n") << call;
    EXPECT_EQ(output.err,
              "Error: No images could be loaded.\n"
              "Not enough captures for calibration\n")
        << call;
    // The board does not depend on the photographs: it is handed out even when none could be
    // loaded.
    EXPECT_FALSE(board.empty()) << call;
    EXPECT_TRUE(cameraMatrix.empty());
    EXPECT_TRUE(distortionCoefficients.empty());
    EXPECT_TRUE(std::filesystem::exists(root.directory() + "cameraMatrix.png"));
    EXPECT_TRUE(std::filesystem::exists(root.directory() +
                                        "distortionCoefficients.png"));
  }
}

// Two rows of squares give corners on one line, from which the library
// cannot calibrate (it throws); such views must not cost the good ones.
TEST(charucoCalibration, CollinearViewsAreLeftOutAndTheGoodOnesCalibrate) {
  CalibrationRoot root;
  const std::vector<cv::Mat>& all = synthetic().images;
  // The strips stand at positions 0 and 3, in front of and between good views, so corners and ids
  // must stay paired after views are dropped. Five good views remain, enough for the final stage.
  root.writePhotographs({keepTwoRowsOfSquares(all[0]),
                         all[0],
                         all[5],
                         keepTwoRowsOfSquares(all[0]),
                         all[6],
                         all[9],
                         all[11]});
  cv::Ptr<cv::aruco::CharucoBoard> board;
  cv::Mat cameraMatrix;
  cv::Mat distortionCoefficients;
  const Output output = reportedBy([&](Reporter& reporter) {
    charucoCalibration(board, cameraMatrix, distortionCoefficients, reporter);
  });
  EXPECT_EQ(output.err, "");
  const double reprojectionError = parseAfter(output.out, "Rep Error: ");
  EXPECT_GT(reprojectionError, 0.0) << output.out;
  EXPECT_LT(reprojectionError, kMaximumReprojectionError);
  ASSERT_FALSE(cameraMatrix.empty());
  // Within 2 percent of the true 1000, twice the tolerance applied to the full set.
  EXPECT_NEAR(cameraMatrix.at<double>(0, 0), 1000.0, 20.0);
}

TEST(charucoCalibration, OnlyCollinearViewsAreTooFewForTheFinalStage) {
  CalibrationRoot root;
  std::vector<cv::Mat> strips;
  // Five views, as many as the good ones in the test above, so the refusal comes from their
  // geometry and not from the number of photographs.
  for (int i = 0; i < 5; ++i)
    strips.push_back(keepTwoRowsOfSquares(synthetic().images[0]));
  root.writePhotographs(strips);

  cv::Ptr<cv::aruco::CharucoBoard> board;
  cv::Mat cameraMatrix;
  cv::Mat distortionCoefficients;
  const Output output = reportedBy([&](Reporter& reporter) {
    charucoCalibration(board, cameraMatrix, distortionCoefficients, reporter);
  });
  EXPECT_NE(output.err.find("Not enough corners for calibration\n"),
            std::string::npos)
      << output.err;
  // The views have to be sorted out beforehand; an exception from the library would show up as a
  // "failed" line instead.
  EXPECT_EQ(output.err.find("failed"), std::string::npos) << output.err;
  EXPECT_EQ(output.out.find("Rep Error"), std::string::npos);
}

// Marker 49 of the dictionary is on no 11 x 9 board (its markers are 0 to
// 48): photographs showing only it are captures that give the marker stage no
// point, and the library rejects the calibration with an exception.
TEST(charucoCalibration, ALibraryFailureIsOneLineAndEmptyMatricesAreCached) {
  CalibrationRoot root;
  cv::Mat marker;
  // Id 49 is the last of the 50 markers in this dictionary, drawn 120 pixels wide. The white
  // canvas below gives its black border the contrast needed for detection.
  cv::aruco::drawMarker(cv::aruco::getPredefinedDictionary(0), 49, 120, marker);
  cv::Mat photograph(480, 640, CV_8UC3, cv::Scalar::all(255));
  // The destination is a view into the photograph. Its size and type already match the result, so
  // cvtColor writes through it; with another size it would allocate a new buffer and leave the
  // photograph white.
  cv::cvtColor(
      marker, photograph(cv::Rect(200, 150, 120, 120)), cv::COLOR_GRAY2BGR);
  root.writePhotographs({photograph, photograph});

  cv::Ptr<cv::aruco::CharucoBoard> board;
  cv::Mat cameraMatrix = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat distortionCoefficients;
  const Output output = reportedBy([&](Reporter& reporter) {
    charucoCalibration(board, cameraMatrix, distortionCoefficients, reporter);
  });
  EXPECT_EQ(output.out, "2 ChArUco images have been loaded.\n\n");
  EXPECT_EQ(lineCount(output.err), 1) << output.err;
  EXPECT_EQ(output.err.rfind("Error: The camera calibration failed", 0), 0u)
      << output.err;
  EXPECT_TRUE(cameraMatrix.empty());
  EXPECT_TRUE(distortionCoefficients.empty());
  cv::Mat cachedCamera;
  cv::Mat cachedCoefficients;
  // The files exist, as checked next, but empty matrices do not count as a cache, so the next run
  // calibrates again.
  EXPECT_FALSE(
      readCalibrationCache(root.directory(), cachedCamera, cachedCoefficients));
  EXPECT_TRUE(std::filesystem::exists(root.directory() + "cameraMatrix.png"));
  EXPECT_TRUE(
      std::filesystem::exists(root.directory() + "distortionCoefficients.png"));
}

// ---------------------------------------------------------------------------

TEST(loadCharucoImages, ReadsUpToTheFirstMissingNumber) {
  struct Case {
    std::vector<int> numbers;
    int expected;
  };
  // Number 6 lies behind the gap at 5 and is not reached, which leaves five images. Without number
  // 0 nothing is loaded, even though 1 and 2 exist.
  const std::vector<Case> cases = {
      {{0, 1, 2, 3, 4, 6}, 5},
      {{0}, 1},
      {{1, 2}, 0},
  };
  // Three different channel values, so that swapped colour channels would be noticed. PNG is
  // lossless, which allows the exact comparison below.
  const cv::Mat photograph(6, 8, CV_8UC3, cv::Scalar(10, 20, 30));
  for (const Case& c : cases) {
    TempDir dir;
    for (int n : c.numbers) {
      cv::imwrite(dir.path() + "charuco." + std::to_string(n) + ".png",
                  photograph);
    }
    std::vector<cv::Mat> images(1);  // appended to, not replaced
    const Output output = reportedBy([&](Reporter& reporter) {
      loadCharucoImages(images, dir.path(), "charuco", reporter);
    });
    EXPECT_EQ(images.size(), static_cast<size_t>(1 + c.expected));
    EXPECT_EQ(
        output.out,
        std::to_string(c.expected) + " ChArUco images have been loaded.\n\n");
    EXPECT_EQ(output.err,
              c.expected == 0 ? "Error: No images could be loaded.\n" : "");
    // Starts at 1 to skip the empty element that was in the vector before the call.
    for (size_t i = 1; i < images.size(); ++i) {
      EXPECT_EQ(images[i].type(), CV_8UC3);
      EXPECT_TRUE(identical(images[i], photograph));
    }
  }
}

TEST(loadCharucoImages, GreyFilesAreReadAsColour) {
  TempDir dir;
  cv::imwrite(dir.path() + "board.0.png",
              cv::Mat(4, 4, CV_8UC1, cv::Scalar(7)));
  std::vector<cv::Mat> images;
  // Only the images matter here, so the captured output is dropped.
  reportedBy([&](Reporter& reporter) {
    loadCharucoImages(images, dir.path(), "board", reporter);
  });
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].type(), CV_8UC3);
}

// ---------------------------------------------------------------------------

void calibrateSystemBoard(const std::vector<cv::Mat>& images,
                          cv::Mat& cameraMatrix,
                          cv::Mat& distortionCoefficients,
                          Output& output) {
  // Fixes the geometry to that of the system board: 11 x 9 squares of 0.04 with markers of 0.02
  // from dictionary 0. The matrices are passed through untouched, so a test can fill them first
  // and see whether calibrateCamera overwrites them.
  output = reportedBy([&](Reporter& reporter) {
    calibrateCamera(11,
                    9,
                    0.04f,
                    0.02f,
                    0,
                    images,
                    cameraMatrix,
                    distortionCoefficients,
                    reporter);
  });
}

TEST(calibrateCamera, PhotographsWithoutMarkersAreNoCaptures) {
  // A light image, an empty one and a dark one: an image that holds no pixels is passed over like
  // one without markers, and does not end the run.
  const std::vector<cv::Mat> blank = {
      cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(200)),
      cv::Mat(),
      cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(30)),
  };
  // A recognisable value that no calibration would give. With too few captures calibrateCamera
  // leaves its outputs alone, whereas charucoCalibration hands back empty matrices. The clone
  // keeps this copy independent of the one passed in.
  const cv::Mat before = cv::Mat::eye(3, 3, CV_64F) * 7;
  cv::Mat cameraMatrix = before.clone();
  cv::Mat distortionCoefficients;
  Output output;
  calibrateSystemBoard(blank, cameraMatrix, distortionCoefficients, output);
  EXPECT_EQ(output.err, "Not enough captures for calibration\n");
  EXPECT_EQ(output.out, "");
  EXPECT_TRUE(identical(cameraMatrix, before));
  EXPECT_TRUE(distortionCoefficients.empty());
}

TEST(calibrateCamera, TooFewUsableViewsKeepTheMarkerEstimate) {
  const std::vector<cv::Mat>& all = synthetic().images;
  struct Case {
    std::string name;
    std::vector<cv::Mat> images;
  };
  const std::vector<Case> cases = {
      {"three good views", {all[0], all[5], all[9]}},
      // Five captures, but two of them give no ChArUco corner and are left
      // out, so only three views remain.
      {"three good views and two single markers",
       {all[0], keepOneMarker(all[1]), all[5], keepOneMarker(all[2]), all[9]}},
  };
  for (const Case& c : cases) {
    cv::Mat cameraMatrix;
    cv::Mat distortionCoefficients;
    Output output;
    calibrateSystemBoard(
        c.images, cameraMatrix, distortionCoefficients, output);
    EXPECT_EQ(output.err, "Not enough corners for calibration\n") << c.name;
    EXPECT_EQ(output.out, "") << c.name;
    // The marker stage has already filled the matrices when the final stage gives up, and that
    // estimate is kept. No "Rep Error" line is printed for it.
    ASSERT_EQ(cameraMatrix.size(), cv::Size(3, 3)) << c.name;
    EXPECT_TRUE(cv::checkRange(cameraMatrix)) << c.name;
    // The marker estimate is rougher, so 900 to 1100 is accepted here, against 980 to 1020 after
    // the final stage.
    EXPECT_NEAR(cameraMatrix.at<double>(0, 0), 1000.0, 100.0) << c.name;
    EXPECT_EQ(distortionCoefficients.total(), 5u) << c.name;
  }
}

TEST(calibrateCamera, CapturesWithoutCornersAreLeftOutOfTheFinalStage) {
  const std::vector<cv::Mat>& all = synthetic().images;
  // The single-marker captures stand before and between the good views, so leaving them out shifts
  // the indices of the views behind them. Five usable views remain.
  const std::vector<cv::Mat> images = {keepOneMarker(all[3]),
                                       all[0],
                                       all[5],
                                       keepOneMarker(all[4]),
                                       all[6],
                                       all[9],
                                       all[11]};
  cv::Mat cameraMatrix;
  cv::Mat distortionCoefficients;
  Output output;
  calibrateSystemBoard(images, cameraMatrix, distortionCoefficients, output);
  EXPECT_EQ(output.err, "");
  const double reprojectionError = parseAfter(output.out, "Rep Error: ");
  EXPECT_GT(reprojectionError, 0.0) << output.out;
  EXPECT_LT(reprojectionError, kMaximumReprojectionError);
  EXPECT_NEAR(cameraMatrix.at<double>(0, 0), 1000.0, 20.0);
}

// The camera matrix is in pixels of one image size: the first photograph's.
// A capture on a larger canvas is left out with a line naming it, so the
// principal point stays at the centre of the photographs that agree.
TEST(calibrateCamera, PhotographsOfAnotherSizeThanTheFirstAreLeftOut) {
  const std::vector<cv::Mat>& all = synthetic().images;
  // cv::Mat takes rows before columns, so this is the "1100 x 820" of the warning, which gives the
  // width first.
  cv::Mat larger(820, 1100, CV_8UC3, cv::Scalar::all(200));
  // Copies a whole photograph into the top left corner, so this canvas holds detectable markers
  // and only its size can rule it out.
  all[7](cv::Rect(0, 0, all[7].cols, all[7].rows))
      .copyTo(larger(cv::Rect(0, 0, all[7].cols, all[7].rows)));
  // The warnings count from zero: the canvas is photograph 5 and the plain grey image is 6. The
  // latter has no markers and is still reported for its size.
  const std::vector<cv::Mat> images = {
      all[0],
      all[5],
      all[6],
      all[8],
      all[9],
      larger,
      cv::Mat(900, 1200, CV_8UC3, cv::Scalar::all(90))};
  cv::Mat cameraMatrix;
  cv::Mat distortionCoefficients;
  Output output;
  calibrateSystemBoard(images, cameraMatrix, distortionCoefficients, output);
  ASSERT_EQ(cameraMatrix.size(), cv::Size(3, 3)) << output.err;
  // Had the larger canvas set the size, the centre would be at 549.5 and 409.5.
  EXPECT_EQ(cameraMatrix.at<double>(0, 2), (all[0].cols - 1) / 2.0);
  EXPECT_EQ(cameraMatrix.at<double>(1, 2), (all[0].rows - 1) / 2.0);
  EXPECT_NE(output.err.find("Warning: ChArUco photograph 5 is 1100 x 820"),
            std::string::npos)
      << output.err;
  EXPECT_NE(output.err.find("Warning: ChArUco photograph 6 is 1200 x 900"),
            std::string::npos)
      << output.err;
}

TEST(calibrateCamera, DegenerateViewsGiveNoNaNCalibration) {
  // The same single marker in every photograph leaves the marker-based
  // calibration undetermined; the library answers with NaN.
  const std::vector<cv::Mat> images(2, keepOneMarker(synthetic().images[0]));
  cv::Mat cameraMatrix;
  cv::Mat distortionCoefficients;
  Output output;
  calibrateSystemBoard(images, cameraMatrix, distortionCoefficients, output);
  EXPECT_EQ(lineCount(output.err), 1) << output.err;
  EXPECT_NE(output.err.find("no finite estimate"), std::string::npos)
      << output.err;
  // An estimate with NaN in it must not reach the caller, so the outputs stay empty instead of
  // being kept like the marker estimate of too few views.
  EXPECT_TRUE(cameraMatrix.empty());
  EXPECT_TRUE(distortionCoefficients.empty());
}

// ---------------------------------------------------------------------------
// Real photographs of two other boards, with their own geometry.

std::vector<cv::Mat> readDirectory(const std::string& directory) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".png")
      paths.push_back(entry.path().string());
  }
  // The iterator's order is unspecified. Sorting makes the first image, which sets the image size
  // for the calibration, the same on each run.
  std::sort(paths.begin(), paths.end());
  std::vector<cv::Mat> images;
  for (const std::string& path : paths)
    images.push_back(cv::imread(path, cv::IMREAD_COLOR));
  return images;
}

// One board with its photographs and the range its focal length must fall in. Both lengths have to
// be in the same unit; scaling them together moves the board's distance but not the focal length,
// which is in pixels.
struct RealSet {
  std::string directory;
  int squaresX;
  int squaresY;
  float squareLength;
  float markerLength;
  int dictionaryId;
  double focalLow;  // plausible focal lengths for the fixed principal point
  double focalHigh;
};

TEST(calibrateCamera, CalibratesFromRealPhotographs) {
  LUMEVO_REQUIRE_SHARED_DATA();
  const std::string base = lumevo_test::sharedDataDirectory() + "charuco-real/";
  const std::vector<RealSet> sets = {
      // The upstream result (free principal point) is fx 452, fy 457.
      {"opencv-tutorial-5x7/calib",
       5,
       7,
       0.04f,
       0.02f,
       cv::aruco::DICT_6X6_250,
       430,
       530},
      // The check run with these photographs gave fx = fy = 680.
      {"photonvision-lifecam-8x8/640x480",
       8,
       8,
       0.0254f,
       0.01905f,
       cv::aruco::DICT_4X4_1000,
       650,
       700},
  };
  for (const RealSet& set : sets) {
    const std::vector<cv::Mat> images = readDirectory(base + set.directory);
    // Stops the test before images[0] is used below.
    ASSERT_GE(images.size(), 4u) << set.directory;
    cv::Mat cameraMatrix;
    cv::Mat distortionCoefficients;
    const Output output = reportedBy([&](Reporter& reporter) {
      calibrateCamera(set.squaresX,
                      set.squaresY,
                      set.squareLength,
                      set.markerLength,
                      set.dictionaryId,
                      images,
                      cameraMatrix,
                      distortionCoefficients,
                      reporter);
    });
    EXPECT_EQ(output.err, "") << set.directory;
    const double reprojectionError = parseAfter(output.out, "Rep Error: ");
    EXPECT_GT(reprojectionError, 0.0) << set.directory << ": " << output.out;
    EXPECT_LT(reprojectionError, kMaximumReprojectionError) << set.directory;
    ASSERT_EQ(cameraMatrix.size(), cv::Size(3, 3)) << set.directory;
    EXPECT_GT(cameraMatrix.at<double>(0, 0), set.focalLow) << set.directory;
    EXPECT_LT(cameraMatrix.at<double>(0, 0), set.focalHigh) << set.directory;
    // Ties the two focal lengths together within 2 percent, as expected of square pixels: 680
    // allows a difference of 13.6.
    EXPECT_NEAR(cameraMatrix.at<double>(1, 1),
                cameraMatrix.at<double>(0, 0),
                0.02 * cameraMatrix.at<double>(0, 0))
        << set.directory;
    EXPECT_EQ(cameraMatrix.at<double>(0, 2), (images[0].cols - 1) / 2.0);
  }
}

}  // namespace
