#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "psm_synth.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::builtProgram;
using lumevo_test::runProgram;
using lumevo_test::TempDir;

// Runs lumevo through the project's window script: it waits for the window,
// captures it, presses Escape and hands back lumevo's exit status.
lumevo_test::CommandResult runLumevo(
    const std::string& root,
    const std::string& screenshot,
    const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {
      "/bin/bash",
      std::string(LUMEVO_SOURCE_DIR) + "/scripts/run-window.sh",
      screenshot,
      builtProgram("apps/lumevo/lumevo")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(
      argv, {{"LUMEVO_DATA_ROOT", root}, {"RUN_WINDOW_TIMEOUT", "300"}});
}

// The window is the map's shape grown to the viewer's 640 x 480 minimum:
// 160 x 120 four times, 256 x 170 by 480 / 170.
// In orthographic mode the relief fills the window: no pixel keeps the
// clear colour (0, 0, 0.4), and the picture is not one flat colour.
void expectAFilledPicture(const std::string& screenshot, cv::Size size) {
  const cv::Mat shot = cv::imread(screenshot, cv::IMREAD_COLOR);
  ASSERT_FALSE(shot.empty()) << screenshot;
  EXPECT_EQ(shot.size(), size);
  int clear = 0;
  for (int y = 0; y < shot.rows; ++y) {
    for (int x = 0; x < shot.cols; ++x) {
      const cv::Vec3b p = shot.at<cv::Vec3b>(y, x);
      if (p[0] == 102 && p[1] == 0 && p[2] == 0) ++clear;
    }
  }
  EXPECT_EQ(clear, 0);
  cv::Scalar mean, deviation;
  cv::meanStdDev(shot, mean, deviation);
  EXPECT_GT(deviation[0] + deviation[1] + deviation[2], 10.0);
}

TEST(lumevoEndToEnd, DemoSetRendersThenASecondRunReadsTheCaches) {
  LUMEVO_REQUIRE_DISPLAY();
  TempDir root;
  lumevo_synth::PsmOptions options;
  options.width = 160;
  options.height = 120;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(root.path(), options, error))
      << error;
  const std::string shot = root.path() + "shot.png";

  const auto first = runLumevo(root.path(), shot, {"dome"});
  ASSERT_EQ(first.status, 0) << first.err;
  expectAFilledPicture(shot, cv::Size(640, 480));
  EXPECT_NE(first.out.find("\nEstimating Surface Normals.\n"),
            std::string::npos);
  EXPECT_NE(first.out.find("Median image has been calculated.\n"),
            std::string::npos);
  EXPECT_NE(first.out.find("Initialised OpenGL\n"), std::string::npos);
  EXPECT_NE(first.out.find("Rendering polygons...\n"), std::string::npos);
  const std::string set = root.path() + "2017-12-04/dome/dome.";
  EXPECT_TRUE(fs::exists(set + "normalMap1.yml"));
  EXPECT_TRUE(fs::exists(set + "texture1.png"));

  fs::remove(shot);
  const auto second = runLumevo(root.path(), shot, {"dome"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.find("Estimating Surface Normals"), std::string::npos);
  EXPECT_EQ(second.out.find("Median image"), std::string::npos);
  EXPECT_NE(second.out.find("The texture has been loaded from " + set +
                            "texture1.png\n"),
            std::string::npos);
  expectAFilledPicture(shot, cv::Size(640, 480));
}

TEST(lumevoEndToEnd, RealPhotographsRenderAtHalfSize) {
  LUMEVO_REQUIRE_DISPLAY();
  LUMEVO_REQUIRE_SHARED_DATA();
  TempDir root;
  const std::string from =
      lumevo_test::sharedDataDirectory() + "psm/2017-12-04/";
  for (const std::string set : {"chrome", "cat"}) {
    lumevo_test::copyTree(from + set, root.path() + "2017-12-04/" + set);
  }
  const std::string shot = root.path() + "shot.png";
  const auto result = runLumevo(root.path(), shot, {"cat", "chrome", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Scaled image resolution = 256 x 170\n"),
            std::string::npos);
  expectAFilledPicture(shot, cv::Size(723, 480));
  EXPECT_TRUE(fs::exists(root.path() + "2017-12-04/cat/cat.normalMap2.yml"));
}

// The picture --screenshot reads from the back buffer is the one the screen
// shows: the same as the outside capture of the window, within rounding.
TEST(lumevoEndToEnd, ScreenshotEqualsTheCaptureOfTheWindow) {
  LUMEVO_REQUIRE_DISPLAY();
  TempDir root;
  lumevo_synth::PsmOptions options;
  options.width = 160;
  options.height = 120;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(root.path(), options, error))
      << error;
  const std::string captured = root.path() + "captured.png";
  const auto outside = runLumevo(root.path(), captured, {"dome"});
  ASSERT_EQ(outside.status, 0) << outside.err;

  const std::string own = root.path() + "own.png";
  const auto inside = runProgram(
      {builtProgram("apps/lumevo/lumevo"), "--screenshot", own, "dome"},
      {{"LUMEVO_DATA_ROOT", root.path()}});
  ASSERT_EQ(inside.status, 0) << inside.err;
  EXPECT_NE(inside.out.find("Screenshot saved to " + own + "\n"),
            std::string::npos);
  // At least two frames were drawn.
  size_t frames = 0;
  for (size_t at = inside.out.find("Rendering polygons...\n");
       at != std::string::npos;
       at = inside.out.find("Rendering polygons...\n", at + 1)) {
    ++frames;
  }
  EXPECT_GE(frames, 2u);

  const cv::Mat a = cv::imread(captured, cv::IMREAD_COLOR);
  const cv::Mat b = cv::imread(own, cv::IMREAD_COLOR);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(a.size(), b.size());
  // The viewer grows a small map's window to its minimum size.
  EXPECT_EQ(b.size(), cv::Size(640, 480));
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  double largest = 0;
  cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
  EXPECT_LE(largest, 2.0);
  expectAFilledPicture(own, cv::Size(640, 480));
}

// A program that ends before its window appears left no picture, so the run
// fails even when the program itself reported success.
TEST(runWindowScript, NoWindowIsAFailureWhateverTheProgramSaid) {
  LUMEVO_REQUIRE_DISPLAY();
  TempDir dir;
  const std::string script =
      std::string(LUMEVO_SOURCE_DIR) + "/scripts/run-window.sh";
  const auto succeeded =
      runProgram({"/bin/bash", script, dir.path() + "a.png", "/bin/true"});
  EXPECT_EQ(succeeded.status, 1) << succeeded.err;
  const auto failed =
      runProgram({"/bin/bash", script, dir.path() + "b.png", "/bin/false"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_FALSE(fs::exists(dir.path() + "a.png"));
}

}  // namespace
