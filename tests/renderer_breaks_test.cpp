// The window leaves out the triangles across a break, as the mesh files do,
// in the full mesh and in the coarse one drawn while the camera moves.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "grid_mesh.hpp"
#include "renderer.hpp"
#include "screenshot.hpp"
#include "surface_breaks.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::captureStdout;

constexpr int kRows = 60;
constexpr int kCols = 80;

// The tests call open() themselves, after the display check, so a skipped test never builds a
// window and TearDown resets an empty pointer.
class BrokenRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Renderer set-up failures can wait for a key; an empty standard input keeps them from
    // blocking the run.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  }
  void TearDown() override {
    captureStdout([&] { renderer.reset(); });
  }
  void open() {
    cv::Mat heights(kRows, kCols, CV_32FC1, cv::Scalar(0));
    // Columns 0 to 39 stay at 0 and 40 to 79 rise to 12, so the surface steps between columns 39
    // and 40.
    heights.colRange(kCols / 2, kCols).setTo(12.0f);
    cv::Mat lights(1, 3, CV_32FC1, cv::Scalar(0));
    lights.at<float>(0, 2) = 1.0f;
    captureStdout([&] {
      renderer = std::make_unique<OpenGL>(
          heights,
          cv::Mat(kRows, kCols, CV_32FC3, cv::Scalar(0, 0, 1)),
          cv::Mat(kRows, kCols, CV_8UC3, cv::Scalar(220, 220, 220)),
          lights,
          kCols,
          kRows);
    });
  }
  std::unique_ptr<OpenGL> renderer;
};

TEST_F(BrokenRenderer, TrianglesAcrossABreakAreLeftOutOfBothMeshes) {
  LUMEVO_REQUIRE_DISPLAY();
  open();
  ASSERT_TRUE(renderer->isUsable());
  // Two triangles of three indices per pixel: 6 * 60 * 80 = 28800. The step in the heights alone
  // removes none.
  const std::size_t everything = 6u * kRows * kCols;
  EXPECT_EQ(renderer->state().indexCount, everything);
  ASSERT_GT(renderer->prepareDecimatedMesh(1000), 1);
  // Taken before setBreaks, which changes this count.
  const std::size_t coarse = renderer->state().decimatedIndexCount;

  cv::Mat breaks = cv::Mat::zeros(kRows, kCols, CV_8U);
  // Marks column 39, the last low one, as broken towards column 40. That costs 6 * 60 = 360
  // indices, leaving 28440.
  breaks.col(kCols / 2 - 1).setTo(surface_breaks::kRight);
  const std::string err =
      lumevo_test::captureStderr([&] { renderer->setBreaks(breaks); });
  EXPECT_EQ(err, "");
  // One column of cells, both triangles of each.
  EXPECT_EQ(renderer->state().indexCount, everything - 6u * kRows);
  EXPECT_EQ(renderer->state().indexCount,
            grid_mesh::triangles(kRows, kCols, 1, cv::Mat(), breaks).size());
  EXPECT_LT(renderer->state().decimatedIndexCount, coarse);
  // How many coarse cells the break removes depends on the step, so the expected count is built
  // with the renderer's own.
  EXPECT_EQ(renderer->state().decimatedIndexCount,
            grid_mesh::triangles(
                kRows, kCols, renderer->decimationStep(), cv::Mat(), breaks)
                .size());
}

TEST_F(BrokenRenderer, ABreakMapThatDoesNotFitIsReportedAndChangesNothing) {
  LUMEVO_REQUIRE_DISPLAY();
  open();
  ASSERT_TRUE(renderer->isUsable());
  const std::string err = lumevo_test::captureStderr([&] {
    // One column short, 60 x 79: the map must be refused whole, leaving all 28800 indices.
    renderer->setBreaks(cv::Mat(kRows, kCols - 1, CV_8U, cv::Scalar(1)));
  });
  EXPECT_EQ(lumevo_test::lineCount(err), 1) << err;
  EXPECT_NE(err.find("Error:"), std::string::npos);
  EXPECT_EQ(renderer->state().indexCount, 6u * kRows * kCols);
}

}  // namespace
