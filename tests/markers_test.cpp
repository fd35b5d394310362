/*
 * Checks the drawing and finding of ArUco and ChArUco markers, first through the functions and
 * then through the lumevo-charuco program run as a child process. Drawings are saved, read back
 * and compared, or searched for the ids they should hold. The functions and the program write
 * under fixed names into the working directory, so the tests that use them to write run in a
 * fixture that moves each into a directory of its own. Bad input to the functions must give one
 * line on the error stream. Tests that open windows first require a display.
 */
#include "markers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/aruco.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calibration.hpp"
#include "charuco_synth.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::lineCount;
using lumevo_test::Output;
using lumevo_test::reportedBy;
using lumevo_test::TempDir;

// Two empty images count as equal; an empty one does not match a filled one. Size and type are
// compared first because cv::norm throws on images that differ in them. A largest difference of 0
// then means that every element agrees.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

// The tools write into the working directory: each test gets its own.
class InTempDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // The window system reports on standard error when it starts; let that
    // happen before a test listens.
    if (lumevo_test::haveDisplay())
      cv::namedWindow("Detected ArUco Markers", cv::WINDOW_NORMAL);
  }
  void TearDown() override {
    if (lumevo_test::haveDisplay()) cv::destroyAllWindows();
    // Steps out of the directory here, since dir_ is destroyed with the fixture, after TearDown
    // has run.
    std::filesystem::current_path(previous_);
  }
  // Sorted, because the directory iterator gives entries in no set order and the tests compare the
  // whole list.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir_;

 private:
  std::filesystem::path previous_;
};

using drawCharucoTest = InTempDirectory;
using createArucoMarkerTest = InTempDirectory;
using detectArucoMarkersTest = InTempDirectory;
using charucoToolTest = InTempDirectory;

// Sorting lets the result be compared with a range and brings repeated ids side by side. The
// search's return value is dropped: a caller sees only the ids.
std::vector<int> sortedIds(const cv::Mat& image, int dictionaryId) {
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<std::vector<cv::Point2f>> rejected;
  std::vector<int> ids;
  findArucoMarkers(dictionaryId, image, corners, ids, rejected);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Gives count consecutive ids from first on: range(0, 4) is 0, 1, 2, 3. The count must not be
// negative, as it sizes the vector.
std::vector<int> range(int first, int count) {
  std::vector<int> ids(count);
  for (int i = 0; i < count; ++i) ids[i] = first + i;
  return ids;
}

// Counts exact matches only, which works on PNG files because they keep pixels unchanged. The
// image must be CV_8UC3, the layout at<cv::Vec3b> reads.
int countColour(const cv::Mat& image, const cv::Vec3b& colour) {
  int count = 0;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      if (image.at<cv::Vec3b>(y, x) == colour) ++count;
    }
  }
  return count;
}

// ---------------------------------------------------------------------------

TEST_F(drawCharucoTest, DrawsTheSizeAskedForAndSavesOnlyWhenAsked) {
  const cv::Ptr<cv::aruco::CharucoBoard> board =
      lumevo_synth::makeSystemBoard();
  // The unsaved drawing comes first, while the directory is still empty; afterwards a stray file
  // could not be told from the one asked for.
  const cv::Mat unsaved = drawCharuco(board, 600, 800, false, false);
  EXPECT_TRUE(files().empty());
  const cv::Mat image = drawCharuco(board, 600, 800, true, false);
  // drawCharuco takes rows before columns, cv::Size takes the width first: 600 rows and 800
  // columns are Size(800, 600).
  EXPECT_EQ(image.size(), cv::Size(800, 600));
  EXPECT_EQ(image.type(), CV_8UC1);
  EXPECT_TRUE(identical(image, unsaved));
  EXPECT_EQ(files(), std::vector<std::string>{"ChArUco.png"});
  EXPECT_TRUE(
      identical(cv::imread("ChArUco.png", cv::IMREAD_UNCHANGED), image));
  // Every marker of the board is in the drawing, black on white.
  EXPECT_EQ(sortedIds(image, cv::aruco::DICT_4X4_50), range(0, 49));
}

TEST_F(drawCharucoTest, ShowsTheBoardWithoutWaiting) {
  LUMEVO_REQUIRE_DISPLAY();
  const cv::Mat image =
      drawCharuco(lumevo_synth::makeSystemBoard(), 450, 550, false, true);
  EXPECT_EQ(image.size(), cv::Size(550, 450));
  // OpenCV answers -1 for a window that does not exist. The test gets as far as this line only if
  // drawCharuco does not block on a key.
  EXPECT_GE(cv::getWindowProperty("ChArUco Board", cv::WND_PROP_VISIBLE), 0.0);
}

TEST_F(drawCharucoTest, BadArgumentsGiveOneLineAndNoFile) {
  struct Case {
    std::string name;
    cv::Ptr<cv::aruco::CharucoBoard> board;
    int rows;
    int cols;
  };
  const std::vector<Case> cases = {
      {"no board", nullptr, 600, 800},
      {"zero rows", lumevo_synth::makeSystemBoard(), 0, 800},
      {"negative columns", lumevo_synth::makeSystemBoard(), 600, -5},
      {"markers smaller than their cells",
       lumevo_synth::makeSystemBoard(),
       40,
       50},
  };
  for (const Case& c : cases) {
    cv::Mat image;
    // Saving is switched on, so the empty directory below shows that the refusal comes before a
    // file is written.
    const Output output = reportedBy([&](Reporter& reporter) {
      image = drawCharuco(c.board, c.rows, c.cols, true, false, reporter);
    });
    EXPECT_TRUE(image.empty()) << c.name;
    EXPECT_EQ(lineCount(output.err), 1) << c.name << ": " << output.err;
    EXPECT_TRUE(files().empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------

TEST_F(createArucoMarkerTest, DictionaryToolWritesTheFirstFourMarkers) {
  std::vector<cv::Mat> markers(1);  // appended to, not replaced
  createArucoDictionary(markers, cv::aruco::DICT_4X4_50);
  // One element was there before, so four more make 5, and marker id stands at index id + 1.
  ASSERT_EQ(markers.size(), 5u);
  EXPECT_EQ(files(),
            (std::vector<std::string>{"ArUcoMarker0.png",
                                      "ArUcoMarker1.png",
                                      "ArUcoMarker2.png",
                                      "ArUcoMarker3.png"}));
  for (int id = 0; id < 4; ++id) {
    const cv::Mat& marker = markers[id + 1];
    EXPECT_EQ(marker.size(), cv::Size(200, 200)) << id;
    EXPECT_EQ(marker.type(), CV_8UC1) << id;
    EXPECT_TRUE(
        identical(cv::imread("ArUcoMarker" + std::to_string(id) + ".png",
                             cv::IMREAD_UNCHANGED),
                  marker))
        << id;
    // On a white page the drawing reads back as its own id.
    cv::Mat page(300, 300, CV_8UC1, cv::Scalar(255));
    // The marker fills 50 to 249 of 300 pixels each way, leaving a white margin of 50 all round.
    // The detector looks for the outline of the black border, which needs lighter surroundings.
    marker.copyTo(page(cv::Rect(50, 50, 200, 200)));
    EXPECT_EQ(sortedIds(page, cv::aruco::DICT_4X4_50), std::vector<int>{id});
  }
}

TEST_F(createArucoMarkerTest, DrawsOneMarkerWithItsBorderAndSize) {
  const cv::Mat marker =
      createArucoMarker(cv::aruco::DICT_6X6_250, 17, 2, 100, false);
  ASSERT_EQ(marker.size(), cv::Size(100, 100));
  EXPECT_EQ(files(), std::vector<std::string>{"ArUcoMarker17.png"});
  // A 6 x 6 code with a 2-cell border is 10 cells across: the outer two
  // cells (20 pixels) are black all round.
  EXPECT_EQ(cv::countNonZero(marker(cv::Rect(0, 0, 100, 20))), 0);
  EXPECT_EQ(cv::countNonZero(marker(cv::Rect(0, 0, 20, 100))), 0);
  EXPECT_GT(cv::countNonZero(marker(cv::Rect(20, 20, 60, 60))), 0);
}

TEST_F(createArucoMarkerTest, BadArgumentsGiveOneLineAndNoFile) {
  struct Case {
    std::string name;
    int dictionary;
    int marker;
    int border;
    int side;
  };
  // Some cases sit just past a limit: DICT_4X4_50 holds ids 0 to 49, so 50 is the first one
  // outside. A 4 x 4 code with a border of 1 is 6 cells across, one more than the 5 pixels
  // offered.
  const std::vector<Case> cases = {
      {"unknown dictionary", 99, 0, 1, 200},
      {"negative dictionary", -1, 0, 1, 200},
      {"marker outside the dictionary", cv::aruco::DICT_4X4_50, 50, 1, 200},
      {"negative marker", cv::aruco::DICT_4X4_50, -1, 1, 200},
      {"no border", cv::aruco::DICT_4X4_50, 0, 0, 200},
      {"fewer pixels than cells", cv::aruco::DICT_4X4_50, 0, 1, 5},
  };
  for (const Case& c : cases) {
    cv::Mat marker;
    const Output output = reportedBy([&](Reporter& reporter) {
      marker = createArucoMarker(
          c.dictionary, c.marker, c.border, c.side, false, reporter);
    });
    EXPECT_TRUE(marker.empty()) << c.name;
    EXPECT_EQ(lineCount(output.err), 1) << c.name << ": " << output.err;
    EXPECT_TRUE(files().empty()) << c.name;
  }
  std::vector<cv::Mat> markers;
  const Output output = reportedBy([&](Reporter& reporter) {
    createArucoDictionary(markers, 42, reporter);
  });
  EXPECT_TRUE(markers.empty());
  EXPECT_EQ(lineCount(output.err), 1) << output.err;
}

// ---------------------------------------------------------------------------

// A synthetic photograph of the system board through a known camera.
struct Photograph {
  cv::Mat image;
  cv::Mat cameraMatrix;
  cv::Mat distortionCoefficients;
};

Photograph boardPhotograph() {
  Photograph p;
  // A focal length of 900 pixels, with the principal point at (799 / 2, 599 / 2): the middle of an
  // 800 x 600 image whose pixel centres have whole coordinates.
  p.cameraMatrix =
      (cv::Mat_<double>(3, 3) << 900, 0, 399.5, 0, 900, 299.5, 0, 0, 1);
  p.distortionCoefficients = cv::Mat::zeros(1, 5, CV_64F);
  const cv::Ptr<cv::aruco::CharucoBoard> board =
      lumevo_synth::makeSystemBoard();
  lumevo_synth::BoardView view;
  // The rotation vector's length is its angle, here about 0.32 radians or 19 degrees, so the
  // markers are seen at a slant. The translation puts the board's origin near pixel (109, 67):
  // 399.5 - 900 * 0.2 / 0.62 and 299.5 - 900 * 0.16 / 0.62.
  view.rvec = cv::Vec3d(0.2, -0.25, 0.05);
  view.tvec = cv::Vec3d(-0.2, -0.16, 0.62);
  p.image =
      lumevo_synth::renderBoardPhotograph(lumevo_synth::drawBoard(board, 100),
                                          0.44,
                                          p.cameraMatrix,
                                          p.distortionCoefficients,
                                          view,
                                          cv::Size(800, 600),
                                          1.0,
                                          5);
  return p;
}

TEST_F(detectArucoMarkersTest, OutlinesEveryMarkerAndDrawsShortAxes) {
  LUMEVO_REQUIRE_DISPLAY();
  const Photograph p = boardPhotograph();
  // A plain cv::Mat copy would share its pixels with the original, so it takes a clone to show
  // later whether the image was drawn on.
  const cv::Mat before = p.image.clone();
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<std::vector<cv::Point2f>> rejected;
  std::vector<int> ids;
  ASSERT_TRUE(findArucoMarkers(0, p.image, corners, ids, rejected));
  EXPECT_EQ(ids.size(), 49u);

  const cv::Vec3b green(0, 255, 0);
  const cv::Vec3b red(0, 0, 255);  // drawFrameAxes' x axis
  struct Case {
    bool estimatePose;
    bool expectAxes;
  };
  // Both runs write the same file, and it is read back after each. The run without poses must
  // leave no red at all, which makes the red of the second run evidence of axes.
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    const Output output = reportedBy([&](Reporter& reporter) {
      detectArucoMarkers(0,
                         false,
                         c.estimatePose,
                         0.02f,
                         p.image,
                         p.cameraMatrix,
                         p.distortionCoefficients,
                         reporter);
    });
    EXPECT_EQ(output.err, "");
    const cv::Mat annotated =
        cv::imread("DetectedArUcoMarkers.png", cv::IMREAD_COLOR);
    ASSERT_EQ(annotated.size(), p.image.size());
    EXPECT_GT(countColour(annotated, green), 49 * 40);
    cv::Mat redMask;
    cv::inRange(
        annotated, cv::Scalar(0, 0, 250), cv::Scalar(5, 5, 255), redMask);
    if (!c.expectAxes) {
      EXPECT_EQ(cv::countNonZero(redMask), 0);
      continue;
    }
    EXPECT_GT(cv::countNonZero(redMask), 49 * 5);
    // Each x axis is half a marker side long, so every red pixel lies within
    // about half a marker (plus line width) of some marker's centre.
    double markerSide = 0;
    std::vector<cv::Point2f> centres;
    // The corners of a quad follow its outline, so their mean serves as the centre and the first
    // two span one side. The longest such side is kept, as perspective makes them differ.
    for (const auto& quad : corners) {
      centres.push_back((quad[0] + quad[1] + quad[2] + quad[3]) * 0.25f);
      markerSide = std::max(markerSide, cv::norm(quad[0] - quad[1]));
    }
    std::vector<cv::Point> redPixels;
    cv::findNonZero(redMask, redPixels);
    double farthest = 0;
    // For each red pixel the nearest marker centre is found; the largest of these distances is the
    // reach of the longest axis.
    for (const cv::Point& pixel : redPixels) {
      double nearest = 1e9;
      for (const cv::Point2f& centre : centres) {
        nearest = std::min(nearest, cv::norm(cv::Point2f(pixel) - centre));
      }
      farthest = std::max(farthest, nearest);
    }
    EXPECT_LT(farthest, 0.5 * markerSide + 4);
    // The lower bound rules out axes shrunk to dots. It stays under one half because the slant can
    // shorten the axes in the picture.
    EXPECT_GT(farthest, 0.3 * markerSide);
    (void)red;
  }
  EXPECT_TRUE(identical(p.image, before))
      << "the caller's image is not drawn on";
}

TEST_F(detectArucoMarkersTest, ImageWithoutMarkersIsWrittenAsItIs) {
  LUMEVO_REQUIRE_DISPLAY();
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(180, 170, 160));
  detectArucoMarkers(0, false, false, 0.02f, image, cv::Mat(), cv::Mat());
  EXPECT_TRUE(identical(
      cv::imread("DetectedArUcoMarkers.png", cv::IMREAD_COLOR), image));

  // Dark squares that carry no code are candidates the detector rejects;
  // with showRejected they are drawn in (100, 0, 255).
  cv::rectangle(
      image, cv::Rect(40, 40, 60, 60), cv::Scalar::all(0), cv::FILLED);
  cv::rectangle(
      image, cv::Rect(180, 100, 70, 70), cv::Scalar::all(0), cv::FILLED);
  // A white hole 20 pixels in from each side turns the second square into a frame.
  cv::rectangle(
      image, cv::Rect(200, 120, 30, 30), cv::Scalar::all(255), cv::FILLED);
  detectArucoMarkers(0, true, false, 0.02f, image, cv::Mat(), cv::Mat());
  const cv::Mat annotated =
      cv::imread("DetectedArUcoMarkers.png", cv::IMREAD_COLOR);
  EXPECT_GT(countColour(annotated, cv::Vec3b(100, 0, 255)), 0);
  EXPECT_EQ(countColour(annotated, cv::Vec3b(0, 255, 0)), 0);
}

TEST_F(detectArucoMarkersTest, PoseWithoutUsableCameraIsReportedAndSkipped) {
  LUMEVO_REQUIRE_DISPLAY();
  const Photograph p = boardPhotograph();
  struct Case {
    std::string name;
    cv::Mat cameraMatrix;
    float markerLength;
  };
  // Each case lacks one thing a pose needs: a matrix, its 3 x 3 shape, or a marker length above
  // zero.
  const std::vector<Case> cases = {
      {"no camera matrix", cv::Mat(), 0.02f},
      {"a 2 x 2 camera matrix", cv::Mat::eye(2, 2, CV_64F), 0.02f},
      {"zero marker length", p.cameraMatrix, 0.0f},
  };
  for (const Case& c : cases) {
    const Output output = reportedBy([&](Reporter& reporter) {
      detectArucoMarkers(0,
                         false,
                         true,
                         c.markerLength,
                         p.image,
                         c.cameraMatrix,
                         cv::Mat(),
                         reporter);
    });
    EXPECT_EQ(lineCount(output.err), 1) << c.name << ": " << output.err;
    const cv::Mat annotated =
        cv::imread("DetectedArUcoMarkers.png", cv::IMREAD_COLOR);
    // The outlines are still drawn: only the poses are left out.
    EXPECT_GT(countColour(annotated, cv::Vec3b(0, 255, 0)), 0) << c.name;
  }
}

TEST(findArucoMarkers, RejectsWhatCannotBeSearched) {
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<std::vector<cv::Point2f>> rejected;
  std::vector<int> ids;
  // In turn: no pixels, 16 bits a channel, four channels, and a dictionary number that is refused.
  const std::vector<std::pair<int, cv::Mat>> cases = {
      {0, cv::Mat()},
      {0, cv::Mat(20, 20, CV_16UC1, cv::Scalar(0))},
      {0, cv::Mat(20, 20, CV_8UC4, cv::Scalar(0))},
      {21, cv::Mat(20, 20, CV_8UC1, cv::Scalar(0))},
  };
  for (const auto& [dictionary, image] : cases) {
    bool found = true;
    const Output output = reportedBy([&](Reporter& reporter) {
      found =
          findArucoMarkers(dictionary, image, corners, ids, rejected, reporter);
    });
    EXPECT_FALSE(found);
    EXPECT_EQ(lineCount(output.err), 1) << output.err;
  }
}

// ---------------------------------------------------------------------------
// Real photographs of two other boards, with their own dictionaries.

TEST(findArucoMarkers, FindsTheMarkersOfRealPhotographs) {
  LUMEVO_REQUIRE_SHARED_DATA();
  const std::string base = lumevo_test::sharedDataDirectory() + "charuco-real/";
  struct Case {
    std::string file;
    int dictionary;
    size_t markers;
  };
  // The 5 x 7 board has 17 markers; the mouse in the occlusion view covers 4.
  const std::vector<Case> cases = {
      {"opencv-tutorial-5x7/calib/img_00.png", cv::aruco::DICT_6X6_250, 17},
      {"opencv-tutorial-5x7/calib/img_01.png", cv::aruco::DICT_6X6_250, 17},
      {"opencv-tutorial-5x7/calib/img_02.png", cv::aruco::DICT_6X6_250, 16},
      {"opencv-tutorial-5x7/calib/img_03.png", cv::aruco::DICT_6X6_250, 17},
      {"opencv-tutorial-5x7/single/chocclusion_original.png",
       cv::aruco::DICT_6X6_250,
       13},
  };
  for (const Case& c : cases) {
    const cv::Mat image = cv::imread(base + c.file, cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty()) << c.file;
    const std::vector<int> ids = sortedIds(image, c.dictionary);
    EXPECT_EQ(ids.size(), c.markers) << c.file;
    for (int id : ids) EXPECT_LT(id, 17) << c.file;
    // The ids are sorted, so a marker found twice would stand beside its twin.
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end())
        << c.file;
  }

  // The 8 x 8 board on a monitor: 32 markers, ids 0 to 31, found whole in
  // most views, in either dictionary that holds them.
  for (const int dictionary :
       {cv::aruco::DICT_4X4_1000, cv::aruco::DICT_4X4_50}) {
    // DICT_4X4_50 is the first 50 codes of DICT_4X4_1000, so both must read the same ids. The
    // larger one offers more codes for a chance match.
    int complete = 0;
    int views = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             base + "photonvision-lifecam-8x8/1280x720")) {
      const std::vector<int> ids = sortedIds(
          cv::imread(entry.path().string(), cv::IMREAD_COLOR), dictionary);
      ++views;
      if (ids == range(0, 32)) ++complete;
      EXPECT_GE(ids.size(), 16u) << entry.path();
    }
    EXPECT_EQ(views, 16);
    EXPECT_GE(complete, 14) << "dictionary " << dictionary;
  }
}

// ---------------------------------------------------------------------------
// lumevo-charuco

std::string toolPath() {
  return std::string(LUMEVO_BINARY_DIR) + "/apps/lumevo/tools/lumevo-charuco";
}

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, not an
// error.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ToolRun {
  // The exit code, or -1 if the program did not end by itself, for example on a signal.
  int status;
  std::string out;
  std::string err;
};

// The arguments are the test's own; each is single-quoted for the shell.
ToolRun runTool(const std::vector<std::string>& arguments) {
  std::string command = "'" + toolPath() + "'";
  for (const std::string& argument : arguments)
    command += " '" + argument + "'";
  // Both streams go to files in the working directory, which is why the callers run in a directory
  // of their own.
  command += " >tool.out 2>tool.err";
  const int raw = std::system(command.c_str());
  // std::system returns a wait status, not the exit code, so it has to be taken apart.
  ToolRun result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                 fileText("tool.out"),
                 fileText("tool.err")};
  // Removed after reading, so that files() lists nothing but what the program itself wrote.
  std::filesystem::remove("tool.out");
  std::filesystem::remove("tool.err");
  return result;
}

TEST_F(charucoToolTest, WrongArgumentsPrintTheUsageAndFail) {
  // Wrong command lines end with status 2 and the usage text; well-formed ones that fail at their
  // work end with 1, as in the tests below.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"board"},
      {"board", "800"},
      {"board", "0", "600"},
      {"board", "800", "6x0"},
      {"board", "800", "600", "--bogus"},
      {"board", "99999999", "600"},
      {"markers", "--dictionary", "21"},
      {"markers", "--dictionary"},
      {"markers", "extra"},
      {"detect"},
      {"detect", "a.png", "b.png"},
      {"detect", "a.png", "--marker-length", "-1"},
      {"calibration", "extra"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const auto& a : arguments) shown += a + " ";
    const ToolRun r = runTool(arguments);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_NE(r.err.find("Usage: lumevo-charuco"), std::string::npos) << shown;
    EXPECT_TRUE(files().empty()) << shown;
  }
  const ToolRun help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: lumevo-charuco"), std::string::npos);
}

TEST_F(charucoToolTest, DrawsTheBoardAndTheMarkers) {
  const ToolRun board = runTool({"board", "1100", "900"});
  EXPECT_EQ(board.status, 0) << board.err;
  const cv::Mat drawn = cv::imread("ChArUco.png", cv::IMREAD_UNCHANGED);
  EXPECT_TRUE(identical(
      drawn, lumevo_synth::drawBoard(lumevo_synth::makeSystemBoard(), 100)));

  const ToolRun markers = runTool({"markers", "--dictionary", "10"});
  EXPECT_EQ(markers.status, 0) << markers.err;
  for (int id = 0; id < 4; ++id) {
    const cv::Mat marker = cv::imread(
        "ArUcoMarker" + std::to_string(id) + ".png", cv::IMREAD_UNCHANGED);
    EXPECT_EQ(marker.size(), cv::Size(200, 200)) << id;
  }
  // The numbers are accepted as arguments, so this is no usage error, but the drawing fails at
  // this size: status 1 and one line.
  const ToolRun tooSmall = runTool({"board", "30", "20"});
  EXPECT_EQ(tooSmall.status, 1);
  EXPECT_EQ(lineCount(tooSmall.err), 1) << tooSmall.err;
}

TEST_F(charucoToolTest, DetectsMarkersWithAndWithoutPoses) {
  const Photograph p = boardPhotograph();
  ASSERT_TRUE(cv::imwrite("photograph.png", p.image));
  const ToolRun plain = runTool({"detect", "photograph.png"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  // rfind with start 0 can match only at the front, so this checks how the output begins and
  // leaves the list of ids open.
  EXPECT_EQ(plain.out.rfind("49 ArUco markers detected, ids ", 0), 0u)
      << plain.out;
  EXPECT_FALSE(cv::imread("DetectedArUcoMarkers.png").empty());

  const ToolRun unreadable = runTool({"detect", "missing.png"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(lineCount(unreadable.err), 1) << unreadable.err;

  // Poses need the calibration cache.
  std::filesystem::create_directory("calibration");
  const ToolRun uncalibrated = runTool(
      {"detect", "photograph.png", "--pose", "--calibration", "calibration"});
  EXPECT_EQ(uncalibrated.status, 1);
  EXPECT_NE(uncalibrated.err.find("no usable calibration"), std::string::npos)
      << uncalibrated.err;

  ASSERT_TRUE(writeCalibrationMatrix(
      "calibration/cameraMatrix.png", "cameraMatrix", p.cameraMatrix));
  ASSERT_TRUE(writeCalibrationMatrix("calibration/distortionCoefficients.png",
                                     "distortionCoefficients",
                                     p.distortionCoefficients));
  // The path is given with a trailing slash here and without one below; both must lead to the same
  // files.
  const ToolRun posed = runTool(
      {"detect", "photograph.png", "--pose", "--calibration", "calibration/"});
  EXPECT_EQ(posed.status, 0) << posed.err;
  const ToolRun printed =
      runTool({"calibration", "--calibration", "calibration"});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_NE(printed.out.find("[900, 0, 399.5;"), std::string::npos)
      << printed.out;
  EXPECT_EQ(runTool({"calibration", "--calibration", "elsewhere"}).status, 1);
  cv::Mat redMask;
  cv::inRange(cv::imread("DetectedArUcoMarkers.png"),
              cv::Scalar(0, 0, 250),
              cv::Scalar(5, 5, 255),
              redMask);
  EXPECT_GT(cv::countNonZero(redMask), 49 * 5) << "axes drawn";
}

TEST_F(charucoToolTest, ShowWaitsForAKeyPressPerMarker) {
  LUMEVO_REQUIRE_DISPLAY();
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xdotool is missing";
  // A window of this process could take the focus the key presses need.
  cv::destroyAllWindows();
  cv::waitKey(1);
  // Built before the fork, so the child has no string to allocate between fork and execl.
  const std::string tool = toolPath();
  // runTool waits until the program ends and does not give its process id. Here the program has to
  // be watched while it runs, and the id picks out its window.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);
    execl(tool.c_str(),
          tool.c_str(),
          "markers",
          "--show",
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers or flushing the
    // buffers copied from the parent.
    _exit(127);
  }
  auto exited = [&](int& status) {
    // WNOHANG makes this a question, not a wait: 0 while the child runs, its id once when it has
    // ended. That call also collects the child, so it must not be asked again; hence the loops
    // stop as soon as ended is true.
    return waitpid(child, &status, WNOHANG) == child;
  };
  int status = 0;
  // Without a key, the tool stays in its first window. A loaded machine may
  // take a while to start it, so wait for its first file before judging.
  bool ended = false;
  for (int i = 0;
       i < 300 && !ended && !std::filesystem::exists("ArUcoMarker0.png");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended = exited(status);
  }
  // One more second, to see that the program really waits and is not just on its way to the next
  // marker.
  for (int i = 0; i < 10 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended = exited(status);
  }
  EXPECT_FALSE(ended) << "returned without a key press";
  EXPECT_TRUE(std::filesystem::exists("ArUcoMarker0.png"));
  EXPECT_FALSE(std::filesystem::exists("ArUcoMarker1.png"));
  // Then one key per marker window lets it go on; give up after 30 s.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // Only this child's window: other tests may show windows of their own.
    const std::string press = "xdotool search --onlyvisible --pid " +
                              std::to_string(child) +
                              " --name 'ArUco Marker' windowfocus --sync "
                              "key space >/dev/null 2>&1";
    // The result is not checked: if no window matches yet, the press is simply tried again 200 ms
    // later.
    std::system(press.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ended = exited(status);
  }
  if (!ended) {
    // After SIGKILL the blocking waitpid collects the child, so no process is left behind when the
    // test fails.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the tool did not return after key presses";
  }
  // WEXITSTATUS has a meaning only after a normal exit, so that is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists("ArUcoMarker3.png"));
}

}  // namespace
