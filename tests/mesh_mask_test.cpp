// The object mask as the window shows it: the renderer leaves out every
// triangle with a corner outside the mask, in the full mesh and in the coarse
// one drawn while the camera moves, so the background stays empty.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "renderer.hpp"
#include "screenshot.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::captureStdout;

const int kRows = 90;
const int kCols = 120;
const float kRadius = 36.0f;  // pixels

// The clear colour (0, 0, 0.4) as read back, blue-green-red.
bool isClear(const cv::Vec3b& p) {
  return p[0] == 102 && p[1] == 0 && p[2] == 0;
}

cv::Mat discMask() {
  cv::Mat mask = cv::Mat::zeros(kRows, kCols, CV_8UC1);
  cv::circle(mask,
             cv::Point(kCols / 2, kRows / 2),
             static_cast<int>(kRadius),
             cv::Scalar(255),
             cv::FILLED);
  return mask;
}

class MaskedRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  }
  void TearDown() override {
    captureStdout([&] { renderer.reset(); });
  }

  // A bumpy relief over the whole map, lit from the front, in a window of
  // the map's size; returns what went to standard error.
  std::string open(const cv::Mat& mask) {
    cv::Mat heights(kRows, kCols, CV_32FC1);
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < kCols; ++x) {
        heights.at<float>(y, x) =
            6.0f * std::sin(0.3f * x) * std::cos(0.2f * y);
      }
    }
    cv::Mat lights(1, 3, CV_32FC1, cv::Scalar(0));
    lights.at<float>(0, 2) = 1.0f;
    return lumevo_test::captureStderr([&] {
      captureStdout([&] {
        renderer = std::make_unique<OpenGL>(
            heights,
            cv::Mat(kRows, kCols, CV_32FC3, cv::Scalar(0, 0, 1)),
            cv::Mat(kRows, kCols, CV_8UC3, cv::Scalar(220, 220, 220)),
            lights,
            kCols,
            kRows,
            LUMEVO_SHADER_DIR,
            mask);
      });
    });
  }

  // One frame, top row first, blue-green-red.
  cv::Mat frame() {
    captureStdout([&] {
      renderer->updateMatrices();
      renderer->renderShadowMap();
      renderer->renderPolygons(0.5, 2.0);
    });
    glFinish();
    cv::Mat pixels =
        readBackBuffer(renderer->view.windowWidth, renderer->view.windowHeight);
    return pixels;
  }

  // Drawn pixels farther than `outside` from the disc's centre, and clear
  // ones nearer than `inside`, in window pixels (the window is the map).
  static void countAgainstDisc(const cv::Mat& pixels,
                               float inside,
                               float outside,
                               int& drawnOutside,
                               int& clearInside) {
    drawnOutside = 0;
    clearInside = 0;
    for (int y = 0; y < pixels.rows; ++y) {
      for (int x = 0; x < pixels.cols; ++x) {
        const float d =
            std::hypot(x + 0.5f - kCols / 2.0f, y + 0.5f - kRows / 2.0f);
        const bool clear = isClear(pixels.at<cv::Vec3b>(y, x));
        if (d > outside && !clear) ++drawnOutside;
        if (d < inside && clear) ++clearInside;
      }
    }
  }

  std::unique_ptr<OpenGL> renderer;
};

TEST_F(MaskedRenderer, FullAndCoarseMeshLeaveTheBackgroundOutsideTheDisc) {
  LUMEVO_REQUIRE_DISPLAY();
  EXPECT_EQ(open(discMask()), "");
  ASSERT_TRUE(renderer->isUsable());
  ASSERT_EQ(renderer->view.windowWidth, kCols);
  ASSERT_EQ(renderer->view.windowHeight, kRows);
  const std::size_t everything = 6u * kRows * kCols;
  EXPECT_LT(renderer->state().indexCount, everything);

  int drawnOutside = 0;
  int clearInside = 0;
  // A cell of the full mesh is drawn only where its own pixel is inside.
  countAgainstDisc(
      frame(), kRadius - 2.0f, kRadius + 1.0f, drawnOutside, clearInside);
  EXPECT_EQ(drawnOutside, 0);
  EXPECT_EQ(clearInside, 0);

  // A coarse triangle has its corners inside; for a disc the whole of it is.
  ASSERT_GT(renderer->prepareDecimatedMesh(600), 1);
  EXPECT_GT(renderer->state().decimatedIndexCount, 0u);
  EXPECT_LE(renderer->state().decimatedIndexCount, 3u * 600u);
  renderer->view.drawDecimated = true;
  const int step = renderer->decimationStep();
  countAgainstDisc(frame(),
                   kRadius - 2.0f * step - 2.0f,
                   kRadius + 2.0f,
                   drawnOutside,
                   clearInside);
  EXPECT_EQ(drawnOutside, 0) << "step " << step;
  EXPECT_EQ(clearInside, 0) << "step " << step;
}

TEST_F(MaskedRenderer, AMaskThatDoesNotFitIsReportedAndEverythingIsDrawn) {
  LUMEVO_REQUIRE_DISPLAY();
  const cv::Mat misfits[] = {cv::Mat::zeros(kRows, kCols - 1, CV_8UC1),
                             cv::Mat::zeros(kRows, kCols, CV_32FC1)};
  for (const cv::Mat& mask : misfits) {
    const std::string err = open(mask);
    EXPECT_EQ(err,
              "Error: the mask does not match the mesh; every triangle is "
              "drawn.\n");
    ASSERT_TRUE(renderer->isUsable());
    EXPECT_EQ(renderer->state().indexCount, 6u * kRows * kCols);
    EXPECT_TRUE(renderer->mask().empty());
    const cv::Mat pixels = frame();
    int clear = 0;
    for (int y = 0; y < pixels.rows; ++y) {
      for (int x = 0; x < pixels.cols; ++x) {
        clear += isClear(pixels.at<cv::Vec3b>(y, x));
      }
    }
    EXPECT_EQ(clear, 0);
    captureStdout([&] { renderer.reset(); });
  }
}

TEST_F(MaskedRenderer, AnEmptyMaskRegionDrawsNothingEvenCoarsely) {
  LUMEVO_REQUIRE_DISPLAY();
  open(cv::Mat::zeros(kRows, kCols, CV_8UC1));
  ASSERT_TRUE(renderer->isUsable());
  EXPECT_EQ(renderer->state().indexCount, 0u);
  int drawnOutside = 0;
  int clearInside = 0;
  countAgainstDisc(frame(), 0.0f, -1.0f, drawnOutside, clearInside);
  EXPECT_EQ(drawnOutside, 0);
  renderer->prepareDecimatedMesh(10);
  renderer->view.drawDecimated = true;
  countAgainstDisc(frame(), 0.0f, -1.0f, drawnOutside, clearInside);
  EXPECT_EQ(drawnOutside, 0);
}

}  // namespace
