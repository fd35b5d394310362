// The window built on the run's pool: the coarse mesh first, the full one as
// soon as it is in, and every picture of the full mesh the same, byte for
// byte, as the renderer draws when it builds everything at once.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "renderer.hpp"
#include "screenshot.hpp"
#include "surface_breaks.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"
#include "viewer.hpp"

namespace {

using lumevo_test::captureStdout;

// Rows that no band size divides, so that the last band of the shared
// pattern and of the built list is a short one.
constexpr int kRows = 150;
constexpr int kCols = 200;
// Far below the mesh's 60000 triangles, so that a coarse mesh exists.
constexpr std::size_t kBudget = 4000;

struct Maps {
  cv::Mat heights, normals, texture, lights, mask, breaks;
};

// A dome with a ridge and a checked texture, lit from the side so that it
// casts a shadow: a triangle out of place changes pixels.
Maps domeMaps() {
  Maps m;
  m.heights = cv::Mat::zeros(kRows, kCols, CV_32FC1);
  m.normals = cv::Mat(kRows, kCols, CV_32FC3, cv::Scalar(0, 0, 1));
  m.texture = cv::Mat(kRows, kCols, CV_8UC3);
  const float radius = 55.0f;
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kCols; ++x) {
      const bool dark = ((x / 10) + (y / 10)) % 2 == 0;
      m.texture.at<cv::Vec3b>(y, x) =
          dark ? cv::Vec3b(60, 90, 120) : cv::Vec3b(200, 210, 190);
      const float dx = x + 0.5f - kCols / 2.0f;
      const float dy = y + 0.5f - kRows / 2.0f;
      const float r2 = dx * dx + dy * dy;
      if (r2 < radius * radius) {
        const float h = std::sqrt(radius * radius - r2);
        m.heights.at<float>(y, x) = h;
        m.normals.at<cv::Vec3f>(y, x) = cv::Vec3f(dy, dx, h) / radius;
      }
      if (x > 170 && x < 180) m.heights.at<float>(y, x) += 12.0f;
    }
  }
  const cv::Vec3f light = cv::normalize(cv::Vec3f(0.5f, -0.4f, 0.77f));
  m.lights = (cv::Mat_<float>(1, 3) << light[0], light[1], light[2]);
  m.mask = cv::Mat::zeros(kRows, kCols, CV_8UC1);
  m.mask(cv::Rect(8, 5, kCols - 20, kRows - 12)).setTo(255);
  // A ring of breaks around the dome and a cut across the ridge.
  m.breaks = cv::Mat::zeros(kRows, kCols, CV_8UC1);
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kCols; ++x) {
      const float dx = x + 0.5f - kCols / 2.0f;
      const float dy = y + 0.5f - kRows / 2.0f;
      const float d = std::sqrt(dx * dx + dy * dy);
      if (std::abs(d - 40.0f) < 0.7f) {
        m.breaks.at<std::uint8_t>(y, x) =
            surface_breaks::kRight | surface_breaks::kDown;
      }
      if (y == 70 && x > 165)
        m.breaks.at<std::uint8_t>(y, x) |= surface_breaks::kDown;
    }
  }
  return m;
}

struct Shot {
  cv::Mat pixels;
  std::vector<bool> decimated;  // per frame drawn
  bool ready = false;           // the full list before the first frame
};

// One renderer (with or without a pool), one capture of `frames` frames of
// its first view; the renderer is gone when this returns.
Shot capture(const Maps& m,
             const cv::Mat& mask,
             const cv::Mat& breaks,
             ThreadPool* pool,
             const std::string& path,
             int frames = 2) {
  Shot shot;
  captureStdout([&] {
    OpenGL gl(m.heights,
              m.normals,
              m.texture,
              m.lights,
              kCols * 4,
              kRows * 4,
              LUMEVO_SHADER_DIR,
              mask,
              consoleReporter(),
              pool);
    if (!gl.isUsable()) return;
    if (!breaks.empty()) gl.setBreaks(breaks);
    shot.ready = gl.fullMeshReady();
    ViewerSettings settings;
    settings.movingTriangleBudget = kBudget;
    settings.coarseFirstFrame = pool != nullptr;
    Viewer viewer(gl, settings);
    viewer.setFrameObserver([&](const Viewer& v) {
      shot.decimated.push_back(v.lastFrameDecimated());
    });
    if (viewer.capture(path, 0.5, 8.0, nullptr, frames)) {
      shot.pixels = cv::imread(path, cv::IMREAD_COLOR);
    }
  });
  return shot;
}

TEST(ProgressiveWindow, ScreenshotIsTheSameAsTheMeshBuiltAtOnce) {
  LUMEVO_REQUIRE_DISPLAY();
  const Maps m = domeMaps();
  lumevo_test::TempDir dir;
  ThreadPool pool(4);
  struct Case {
    const char* name;
    bool mask, breaks;
    bool readyAtOnce;  // the shared pattern needs no build
  };
  const Case cases[] = {{"plain", false, false, true},
                        {"mask", true, false, false},
                        {"breaks", false, true, false},
                        {"mask and breaks", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat mask = c.mask ? m.mask : cv::Mat();
    const cv::Mat breaks = c.breaks ? m.breaks : cv::Mat();
    const Shot once =
        capture(m, mask, breaks, nullptr, dir.path() + "once.png");
    const Shot banded =
        capture(m, mask, breaks, &pool, dir.path() + "banded.png");
    ASSERT_FALSE(once.pixels.empty());
    ASSERT_FALSE(banded.pixels.empty());
    EXPECT_EQ(banded.ready, c.readyAtOnce);
    EXPECT_EQ(once.decimated, (std::vector<bool>{false, false}));
    EXPECT_EQ(banded.decimated, (std::vector<bool>{true, false}))
        << "the coarse mesh first, the picture of the full one";
    ASSERT_EQ(once.pixels.size(), banded.pixels.size());
    EXPECT_EQ(cv::norm(once.pixels, banded.pixels, cv::NORM_INF), 0.0);
    // The relief is drawn at all: not a clear window.
    EXPECT_GT(cv::norm(once.pixels, cv::NORM_L1), 0.0);
  }
}

TEST(ProgressiveWindow, CoarseFirstOnlyWhenTheFullMeshIsOverTheBudget) {
  LUMEVO_REQUIRE_DISPLAY();
  const Maps m = domeMaps();
  lumevo_test::TempDir dir;
  ThreadPool pool(3);
  Shot shot;
  captureStdout([&] {
    OpenGL gl(m.heights,
              m.normals,
              m.texture,
              m.lights,
              kCols * 4,
              kRows * 4,
              LUMEVO_SHADER_DIR,
              m.mask,
              consoleReporter(),
              &pool);
    ASSERT_TRUE(gl.isUsable());
    ViewerSettings settings;  // the budget holds the whole mesh
    settings.coarseFirstFrame = true;
    Viewer viewer(gl, settings);
    viewer.setFrameObserver([&](const Viewer& v) {
      shot.decimated.push_back(v.lastFrameDecimated());
    });
    EXPECT_TRUE(viewer.capture(dir.path() + "shot.png", 0.5, 8.0));
    EXPECT_TRUE(gl.fullMeshReady());
  });
  EXPECT_EQ(shot.decimated, (std::vector<bool>{false, false}));
}

// The interactive loop, no input at all: the coarse frame, then the full
// mesh (built band by band between polls), which is the picture a renderer
// without a pool shows first.
TEST(ProgressiveWindow, ViewerFollowsTheCoarseFrameWithTheFullMesh) {
  LUMEVO_REQUIRE_DISPLAY();
  const Maps m = domeMaps();
  lumevo_test::TempDir dir;
  const Shot once =
      capture(m, m.mask, m.breaks, nullptr, dir.path() + "once.png");
  ASSERT_FALSE(once.pixels.empty());
  ThreadPool pool(4);
  std::vector<bool> decimated;
  std::vector<bool> ready;
  cv::Mat full;
  captureStdout([&] {
    OpenGL gl(m.heights,
              m.normals,
              m.texture,
              m.lights,
              kCols * 4,
              kRows * 4,
              LUMEVO_SHADER_DIR,
              m.mask,
              consoleReporter(),
              &pool);
    ASSERT_TRUE(gl.isUsable());
    gl.setBreaks(m.breaks);
    ViewerSettings settings;
    settings.movingTriangleBudget = kBudget;
    settings.coarseFirstFrame = true;
    Viewer viewer(gl, settings);
    viewer.setFrameObserver([&](const Viewer& v) {
      decimated.push_back(v.lastFrameDecimated());
      ready.push_back(v.renderer().fullMeshReady());
      if (!v.lastFrameDecimated()) {
        full = readBackBuffer(v.renderer().view.windowWidth,
                              v.renderer().view.windowHeight);
        glfwSetWindowShouldClose(window, GLFW_TRUE);
      }
      // Bounded: a viewer that never draws the full mesh fails the test.
      if (v.framesDrawn() >= 5) glfwSetWindowShouldClose(window, GLFW_TRUE);
    });
    viewer.run(0.5, 8.0);
  });
  EXPECT_EQ(decimated, (std::vector<bool>{true, false}));
  EXPECT_EQ(ready, (std::vector<bool>{false, true}))
      << "the full list is built after the first frame";
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(cv::norm(full, once.pixels, cv::NORM_INF), 0.0);
}

}  // namespace
