// The viewer in a real window, driven through the X server with xdotool as a
// user's keys, drags and wheel would arrive, and read back frame by frame.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "held_display.hpp"
#include "renderer.hpp"
#include "screenshot.hpp"
#include "test_support.hpp"
#include "viewer.hpp"
#include "viewer_overlay.hpp"

extern "C" unsigned long glfwGetX11Window(GLFWwindow* handle);
// The few Xlib calls needed, declared as Xlib declares them (its header's
// macros break gtest's).
extern "C" _XDisplay* glfwGetX11Display(void);
extern "C" int XAutoRepeatOn(_XDisplay* display);
extern "C" int XAutoRepeatOff(_XDisplay* display);
extern "C" int XSync(_XDisplay* display, int discard);

namespace {

using lumevo_test::captureStdout;

// The clear colour (0, 0, 0.4) as read back, blue-green-red.
bool isClear(const cv::Vec3b& p) {
  return p[0] == 102 && p[1] == 0 && p[2] == 0;
}

// One drawn frame as the test saw it.
struct Frame {
  cv::Mat pixels;  // BGR, top row first
  ViewerState state;
  bool decimated = false;
  bool panel = false;
  bool keys = false;     // the key table is shown
  bool editing = false;  // a number of the panel is being typed
  std::string title;
};

// Light rows in the stored frame: 0 down the rows, 1 along the columns,
// 2 towards the camera.
cv::Mat lightRows(const std::vector<cv::Vec3f>& rows) {
  cv::Mat lights(static_cast<int>(rows.size()), 3, CV_32FC1);
  for (int i = 0; i < lights.rows; ++i) {
    const cv::Vec3f l = rows[i] / cv::norm(rows[i]);
    for (int k = 0; k < 3; ++k) lights.at<float>(i, k) = l[k];
  }
  return lights;
}

struct Scene {
  cv::Mat heights;
  cv::Mat normals;
  cv::Mat texture;
  cv::Mat lights;
};

// A hemispherical dome of radius `radius` pixels in the middle of a flat
// base, grey, lit from the left, the right and the front.
Scene dome(int rows = 120, int cols = 160, float radius = 40.0f) {
  Scene s;
  s.heights = cv::Mat::zeros(rows, cols, CV_32FC1);
  s.normals = cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0, 0, 1));
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const float dx = x + 0.5f - cols / 2.0f;
      const float dy = y + 0.5f - rows / 2.0f;
      const float r2 = dx * dx + dy * dy;
      if (r2 >= radius * radius) continue;
      const float h = std::sqrt(radius * radius - r2);
      s.heights.at<float>(y, x) = h;
      s.normals.at<cv::Vec3f>(y, x) =
          cv::Vec3f(dy / radius, dx / radius, h / radius);
    }
  }
  s.texture = cv::Mat(rows, cols, CV_8UC3, cv::Scalar(200, 200, 200));
  s.lights = lightRows({{0, -1, 0.6f}, {0, 1, 0.6f}, {0, 0, 1}});
  return s;
}

class ViewerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  }
  void TearDown() override {
    if (repeatChanged) keysRepeat(true);
    captureStdout([&] { renderer.reset(); });
  }

  // The X server repeats a key held past its delay (660 ms) until it comes
  // up. xdotool holds each key it sends for a few milliseconds only, but on
  // a loaded machine it may not run again for longer than that, and the
  // repeats arrive as further presses: a second Tab that hides the panel, a
  // second V that skips a view mode. So the keys of these tests do not
  // repeat, unless a test asks for it. Set on the test's thread while no
  // viewer runs, as GLFW's connection to the server is not shared between
  // threads; the server's default, repeating, is restored after each test.
  void keysRepeat(bool on) {
    _XDisplay* display = glfwGetX11Display();
    if (display == nullptr) return;
    if (on) {
      XAutoRepeatOn(display);
    } else {
      XAutoRepeatOff(display);
    }
    XSync(display, 0);
    repeatChanged = !on;
  }

  void open(const Scene& scene, const cv::Mat& mask = cv::Mat()) {
    captureStdout([&] {
      renderer = std::make_unique<OpenGL>(scene.heights,
                                          scene.normals,
                                          scene.texture,
                                          scene.lights,
                                          scene.texture.cols,
                                          scene.texture.rows,
                                          LUMEVO_SHADER_DIR,
                                          mask);
    });
    ASSERT_TRUE(renderer->isUsable());
    windowId = glfwGetX11Window(window);
    keysRepeat(false);
  }

  // Runs the viewer here (the context's thread) while `script` runs beside
  // it; the script waits for frames with waitFor and ends with Escape.
  // Returns what the viewer printed.
  std::string run(const std::function<void()>& script,
                  ViewerSettings settings = {},
                  double intensity = 0.5,
                  double power = 2.0) {
    Viewer viewer(*renderer, settings);
    viewer.setFrameObserver([this](const Viewer& v) {
      Frame frame;
      frame.pixels = readBackBuffer(v.renderer().view.windowWidth,
                                    v.renderer().view.windowHeight);
      frame.state = v.state();
      frame.decimated = v.lastFrameDecimated();
      frame.panel = v.panelShown();
      frame.keys = v.keysShown();
      frame.editing = v.panelEditing();
      frame.title = v.title();
      const char* dir = std::getenv("LUMEVO_FRAME_DIR");
      if (dir != nullptr) {
        cv::imwrite(std::string(dir) + "/viewer-" +
                        std::to_string(v.framesDrawn()) + ".png",
                    frame.pixels);
      }
      std::unique_lock<std::mutex> lock(mutex);
      frames.push_back(frame);
      changed.notify_all();
      // Held (bounded) while the script wants the viewer busy.
      changed.wait_for(
          lock, std::chrono::seconds(30), [this] { return !holding; });
    });
    std::thread driver([&] {
      script();
      xdotool("key --window " + std::to_string(windowId) + " Escape");
      // Should the key be lost, the loop still ends and the test fails on
      // its expectations instead of hanging.
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_for(
              lock, std::chrono::seconds(10), [&] { return ended; })) {
        glfwSetWindowShouldClose(window, GLFW_TRUE);
        glfwPostEmptyEvent();
      }
    });
    const std::string out =
        captureStdout([&] { viewer.run(intensity, power); });
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      changed.notify_all();
    }
    driver.join();
    return out;
  }

  // Blocks the script until a frame satisfies `ready` (bounded, so that a
  // lost event fails the test instead of hanging it); returns that frame.
  Frame waitFor(const std::function<bool(const Frame&)>& ready,
                const std::string& what) {
    std::unique_lock<std::mutex> lock(mutex);
    const bool seen = changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return !frames.empty() && ready(frames.back());
    });
    EXPECT_TRUE(seen) << "no frame with " << what;
    return frames.empty() ? Frame() : frames.back();
  }
  Frame waitForFrames(size_t count) {
    return waitFor([&](const Frame&) { return frames.size() >= count; },
                   std::to_string(count) + " frames");
  }
  // Lets the viewer go on after the frame it is held at.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    holding = false;
    changed.notify_all();
  }
  size_t frameCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }

  void xdotool(const std::string& arguments) {
    const std::string command =
        "timeout 20 xdotool " + arguments + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::string window_() const { return std::to_string(windowId); }
  // The title the X server holds for the window.
  std::string windowName() {
    const std::string command =
        "timeout 20 xdotool getwindowname " + window_() + " 2>/dev/null";
    std::string name;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) name += buffer;
      pclose(pipe);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  // Waits (bounded) for the viewer's run to return.
  bool waitForEnd() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(
        lock, std::chrono::seconds(10), [&] { return ended; });
  }
  void key(const std::string& name) {
    xdotool("key --window " + window_() + " " + name);
  }
  void moveTo(int x, int y) {
    xdotool("mousemove --window " + window_() + " " + std::to_string(x) + " " +
            std::to_string(y));
  }
  // A drag in `steps` moves, waiting for each one's frame, so that every
  // step is drawn.
  void dragBy(int button, cv::Point from, cv::Point to, int steps) {
    moveTo(from.x, from.y);
    xdotool("mousedown " + std::to_string(button));
    for (int i = 1; i <= steps; ++i) {
      const size_t before = frameCount();
      const cv::Point p = from + (to - from) * i / steps;
      moveTo(p.x, p.y);
      waitForFrames(before + 1);
    }
    xdotool("mouseup " + std::to_string(button));
  }

  static double meanGrey(const cv::Mat& pixels, cv::Rect region) {
    const cv::Scalar m = cv::mean(pixels(region));
    return (m[0] + m[1] + m[2]) / 3.0;
  }

  std::unique_ptr<OpenGL> renderer;
  unsigned long windowId = 0;
  bool repeatChanged = false;
  bool holding = false;  // the viewer waits in its next frame's observer
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Frame> frames;
  bool ended = false;
};

TEST_F(ViewerWindow, OpensAtLeastAtTheMinimumSizeInTheMapsShapeAndWaits) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  const std::string out = run([&] {
    waitForFrames(1);
    // Nothing changes, so nothing more is drawn: the title query and the
    // pointer crossing the window are no reason for a frame.
    moveTo(10, 10);
    moveTo(300, 200);
    key("q");
  });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pixels.size(), cv::Size(640, 480));
  EXPECT_EQ(lumevo_test::lineCount(out), static_cast<int>(frames.size()));
  EXPECT_EQ(out.find("Rendering polygons...\n"), 0u);
  // The relief fills the grown window, as it filled the map-sized one.
  for (cv::Point p :
       {cv::Point(1, 1), cv::Point(638, 478), cv::Point(320, 2)}) {
    EXPECT_FALSE(isClear(frames[0].pixels.at<cv::Vec3b>(p))) << p;
  }
}

TEST_F(ViewerWindow, AnotherLightMovesTheLitSideAndTheShadow) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  run([&] {
    waitForFrames(1);
    key("2");
    waitFor([](const Frame& f) { return f.state.light == 1; }, "light 2");
    key("bracketleft");
    waitFor([](const Frame& f) { return f.state.light == 0; }, "light 1");
  });
  ASSERT_GE(frames.size(), 3u);
  const cv::Mat& left = frames[0].pixels;  // light 1, from the left
  const cv::Mat& right = frames[1].pixels;
  EXPECT_EQ(frames[1].title,
            "lumevo | light 2 of 3 | specular 0.50, 2 | shaded");
  // The dome spans x 160..480 of 640 (radius 40 of 160 pixels, four times).
  const cv::Rect domeLeft(200, 200, 80, 80);
  const cv::Rect domeRight(360, 200, 80, 80);
  EXPECT_GT(meanGrey(left, domeLeft), meanGrey(left, domeRight) + 30);
  EXPECT_GT(meanGrey(right, domeRight), meanGrey(right, domeLeft) + 30);
  // The base beside the dome, on the side away from the light, is shaded.
  const cv::Rect baseLeft(90, 220, 50, 40);
  const cv::Rect baseRight(500, 220, 50, 40);
  EXPECT_LT(meanGrey(left, baseRight), meanGrey(left, baseLeft) - 30);
  EXPECT_LT(meanGrey(right, baseLeft), meanGrey(right, baseRight) - 30);
  cv::Mat difference;
  cv::absdiff(frames[2].pixels, left, difference);
  EXPECT_LT(cv::norm(difference, cv::NORM_INF), 2.0) << "back to light 1";
}

TEST_F(ViewerWindow, RightDragTurnsTheLightStepByStep) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  ViewerSettings settings;
  settings.initialLight = 2;  // from the front
  run(
      [&] {
        waitForFrames(1);
        dragBy(3, {320, 240}, {520, 240}, 8);
        waitFor([](const Frame& f) { return !f.decimated; }, "rest");
      },
      settings);
  ASSERT_GE(frames.size(), 9u);
  const Frame& first = frames.front();
  const Frame& last = frames.back();
  ASSERT_TRUE(last.state.freeLight);
  EXPECT_GT(last.state.freeLight->x, 0.5f);
  EXPECT_TRUE(last.state.frontView()) << "the camera stays";
  EXPECT_NE(last.title.find("light free"), std::string::npos) << last.title;
  const cv::Rect domeLeft(200, 200, 80, 80);
  const cv::Rect domeRight(360, 200, 80, 80);
  EXPECT_NEAR(
      meanGrey(first.pixels, domeLeft), meanGrey(first.pixels, domeRight), 8.0);
  EXPECT_GT(meanGrey(last.pixels, domeRight),
            meanGrey(last.pixels, domeLeft) + 30);
  // Continuously: no single step makes more than half of the whole change.
  const auto change = [](const cv::Mat& a, const cv::Mat& b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    return cv::sum(d)[0] + cv::sum(d)[1] + cv::sum(d)[2];
  };
  const double whole = change(first.pixels, last.pixels);
  ASSERT_GT(whole, 0.0);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_LT(change(frames[i - 1].pixels, frames[i].pixels), 0.5 * whole)
        << "step " << i;
  }
}

TEST_F(ViewerWindow, OrbitShowsTheDomeRisingAboveTheBase) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  ViewerSettings settings;
  settings.initialLight = 2;
  settings.movingTriangleBudget = 4000;  // so that the drag is decimated
  run(
      [&] {
        waitForFrames(1);
        // Upwards with the left button: the top of the relief tips away
        // until the base is seen almost edge on.
        dragBy(1, {320, 440}, {320, 40}, 4);
        waitFor([](const Frame& f) { return !f.decimated; }, "rest");
      },
      settings);
  ASSERT_GE(frames.size(), 3u);
  const Frame& side = frames.back();
  EXPECT_GT(side.state.pitch, 1.4f);
  EXPECT_FALSE(side.state.freeLight) << "the light stays";
  EXPECT_FALSE(frames.front().decimated);
  EXPECT_TRUE(frames[frames.size() - 2].decimated) << "coarse while moving";
  EXPECT_FALSE(side.decimated) << "full at rest";
  // Topmost drawn row of a column: the base is a thin band, the dome rises
  // above it in the middle.
  const auto top = [&](int x) {
    for (int y = 0; y < side.pixels.rows; ++y) {
      if (!isClear(side.pixels.at<cv::Vec3b>(y, x))) return y;
    }
    return side.pixels.rows;
  };
  const int middle = top(320);
  const int edge = top(40);
  ASSERT_LT(edge, side.pixels.rows) << "the base plane is in view";
  EXPECT_LT(middle, edge - 60) << "the dome stands above the base";
  EXPECT_TRUE(isClear(side.pixels.at<cv::Vec3b>(5, 320))) << "sky above";
}

TEST_F(ViewerWindow, WheelZoomChangesTheCoveredArea) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene = dome();
  scene.normals.setTo(cv::Scalar(0, 0, 1));
  scene.heights.setTo(0);
  // A dark square in the middle of the texture.
  scene.texture(cv::Rect(60, 40, 40, 40)).setTo(cv::Scalar(20, 20, 20));
  open(scene);
  const auto darkArea = [](const cv::Mat& pixels) {
    cv::Mat grey;
    cv::cvtColor(pixels, grey, cv::COLOR_BGR2GRAY);
    return cv::countNonZero(grey < 40);
  };
  const auto clearArea = [](const cv::Mat& pixels) {
    int n = 0;
    for (int y = 0; y < pixels.rows; ++y) {
      for (int x = 0; x < pixels.cols; ++x)
        n += isClear(pixels.at<cv::Vec3b>(y, x));
    }
    return n;
  };
  run(
      [&] {
        waitForFrames(1);
        moveTo(320, 240);
        xdotool("click --repeat 5 4");
        waitFor([](const Frame& f) { return f.state.zoom > 1.6f; }, "zoom in");
        key("r");
        waitFor([](const Frame& f) { return f.state.zoom == 1.0f; }, "reset");
        xdotool("click --repeat 5 5");
        waitFor([](const Frame& f) { return f.state.zoom < 0.63f; },
                "zoom out");
      },
      {},
      0.0);
  const Frame* in = nullptr;
  const Frame* out = nullptr;
  for (const Frame& f : frames) {
    if (f.state.zoom > 1.6f) in = &f;
    if (f.state.zoom < 0.63f) out = &f;
  }
  ASSERT_TRUE(in && out);
  const int before = darkArea(frames.front().pixels);
  EXPECT_NEAR(
      static_cast<double>(darkArea(in->pixels)) / before, 1.61 * 1.61, 0.3);
  EXPECT_EQ(clearArea(frames.front().pixels), 0);
  EXPECT_EQ(clearArea(in->pixels), 0);
  // Zoomed out, the relief covers 0.62^2 of the window.
  EXPECT_NEAR(
      1.0 - clearArea(out->pixels) / (640.0 * 480.0), 0.62 * 0.62, 0.03);
}

TEST_F(ViewerWindow, ResizeKeepsTheReliefCentredAndFitted) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  run([&] {
    waitForFrames(1);
    xdotool("windowsize " + window_() + " 1000 480");
    waitFor([](const Frame& f) { return f.pixels.cols == 1000; }, "wide");
    xdotool("windowsize " + window_() + " 640 800");
    waitFor([](const Frame& f) { return f.pixels.rows == 800; }, "tall");
  });
  // Bounding box of the drawn pixels.
  const auto drawn = [](const cv::Mat& pixels) {
    cv::Mat mask(pixels.size(), CV_8UC1);
    for (int y = 0; y < pixels.rows; ++y) {
      for (int x = 0; x < pixels.cols; ++x) {
        mask.at<uchar>(y, x) = isClear(pixels.at<cv::Vec3b>(y, x)) ? 0 : 255;
      }
    }
    return cv::boundingRect(mask);
  };
  const Frame& wide = frames[frames.size() - 2].pixels.cols == 1000
                          ? frames[frames.size() - 2]
                          : frames.back();
  const Frame& tall = frames.back();
  ASSERT_EQ(wide.pixels.size(), cv::Size(1000, 480));
  ASSERT_EQ(tall.pixels.size(), cv::Size(640, 800));
  const cv::Rect w = drawn(wide.pixels);
  EXPECT_EQ(w.height, 480);
  EXPECT_NEAR(w.width, 640, 2);
  EXPECT_NEAR(w.x, 1000 - (w.x + w.width), 2);
  const cv::Rect t = drawn(tall.pixels);
  EXPECT_EQ(t.width, 640);
  EXPECT_NEAR(t.height, 480, 2);
  EXPECT_NEAR(t.y, 800 - (t.y + t.height), 2);
}

TEST_F(ViewerWindow, EachViewModeShowsItsColours) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene = dome();
  // One tilted plane: every normal (down 0, right 0.6, towards 0.8), the
  // heights rising to the right as that slope says.
  scene.normals.setTo(cv::Scalar(0.0, 0.6, 0.8));
  for (int x = 0; x < scene.heights.cols; ++x) {
    scene.heights.col(x).setTo(-0.75 * x);
  }
  scene.lights = lightRows({{0, 0, 1}});
  open(scene);
  const cv::Mat photograph(
      scene.texture.size(), CV_8UC3, cv::Scalar(100, 100, 100));
  ASSERT_TRUE(renderer->setPhotographs({photograph}));
  run([&] {
    waitForFrames(1);
    for (ViewMode mode : {ViewMode::Albedo,
                          ViewMode::Normals,
                          ViewMode::Heights,
                          ViewMode::Difference,
                          ViewMode::Shaded}) {
      key("v");
      waitFor([mode](const Frame& f) { return f.state.mode == mode; },
              viewModeName(mode));
    }
  });
  ASSERT_EQ(frames.size(), 6u);
  const auto at = [](const Frame& f, int x, int y) {
    return cv::Vec3i(f.pixels.at<cv::Vec3b>(y, x));
  };
  const auto near = [](cv::Vec3i a, cv::Vec3i b, int tolerance) {
    return std::abs(a[0] - b[0]) <= tolerance &&
           std::abs(a[1] - b[1]) <= tolerance &&
           std::abs(a[2] - b[2]) <= tolerance;
  };
  const cv::Vec3i shaded = at(frames[0], 320, 240);
  EXPECT_TRUE(near(at(frames[1], 320, 240), {200, 200, 200}, 1))
      << "albedo falls back to the texture: " << at(frames[1], 320, 240);
  // World normal (0.6, 0, 0.8): red 0.8, green 0.5, blue 0.9.
  EXPECT_TRUE(near(at(frames[2], 320, 240), {230, 128, 204}, 2))
      << at(frames[2], 320, 240);
  // Heights: the plane faces right, so it falls to the right: the high
  // left side is red, the middle green, the low right side blue.
  EXPECT_TRUE(near(at(frames[3], 2, 240), {0, 0, 255}, 20))
      << at(frames[3], 2, 240);
  EXPECT_TRUE(near(at(frames[3], 320, 240), {0, 255, 0}, 20))
      << at(frames[3], 320, 240);
  EXPECT_TRUE(near(at(frames[3], 637, 240), {255, 0, 0}, 20))
      << at(frames[3], 637, 240);
  // Difference: |shading - photograph|.
  const cv::Vec3i expected(std::abs(shaded[0] - 100),
                           std::abs(shaded[1] - 100),
                           std::abs(shaded[2] - 100));
  EXPECT_TRUE(near(at(frames[4], 320, 240), expected, 2))
      << at(frames[4], 320, 240) << " for " << shaded;
  EXPECT_EQ(at(frames[5], 320, 240), shaded);
  EXPECT_NE(frames[4].title.find("difference"), std::string::npos);
}

TEST_F(ViewerWindow, KeysReachTheShadingHelpAndScreenshot) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  lumevo_test::TempDir dir;
  ViewerSettings settings;
  settings.objectName = "dome";
  settings.screenshotDirectory = dir.path();
  const std::string out = run(
      [&] {
        waitForFrames(1);
        key("period");
        waitFor([](const Frame& f) { return f.state.specularIntensity > 0.5; },
                "intensity");
        key("equal");
        waitFor([](const Frame& f) { return f.state.specularPower == 4.0; },
                "power");
        key("h");
        // The key table is in the screenshot too, once it has appeared.
        const cv::Rect middle(220, 180, 200, 120);
        waitFor(
            [&](const Frame& f) {
              cv::Mat change;
              cv::absdiff(
                  frames.front().pixels(middle), f.pixels(middle), change);
              return f.keys && cv::mean(change)[0] > 10.0;
            },
            "the key table drawn");
        const size_t before = frameCount();
        key("s");
        waitForFrames(before + 1);
      },
      settings);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[2].title,
            "lumevo: dome | light 1 of 3 | specular 0.55, 4 | shaded");
  EXPECT_NE(out.find("Keys of the viewer:\n"), std::string::npos);
  const std::string shot = dir.path() + "dome-view-1.png";
  EXPECT_NE(out.find("Screenshot written to " + shot + "\n"), std::string::npos)
      << out;
  const cv::Mat saved = cv::imread(shot, cv::IMREAD_COLOR);
  ASSERT_FALSE(saved.empty());
  cv::Mat difference;
  cv::absdiff(saved, frames.back().pixels, difference);
  EXPECT_EQ(cv::norm(difference, cv::NORM_INF), 0.0);
}

}  // namespace

namespace {

TEST_F(ViewerWindow, TabShowsThePanelWhichKeepsItsDragsFromTheLight) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  size_t shown = 0;
  run([&] {
    waitForFrames(1);
    // Pressed once: the window has the focus from its first frame on, so
    // the key is not lost, only late on a loaded machine, and a second press
    // would hide the panel again.
    key("Tab");
    // The panel measures itself unseen first; the viewer draws the frames it
    // needs to appear without further input.
    const cv::Rect corner(10, 10, 120, 60);
    waitFor(
        [&](const Frame& f) {
          cv::Mat change;
          cv::absdiff(frames.front().pixels(corner), f.pixels(corner), change);
          return f.panel && cv::mean(change)[0] > 10.0;
        },
        "the panel drawn");
    shown = frameCount();
    // Onto the panel's title bar, a frame to let it see the pointer there,
    // then a drag from it across the intensity slider: it neither turns the
    // relief nor moves the light, and it moves no slider either, although
    // the frame after the press may be drawn once the pointer is on one.
    size_t before = frameCount();
    moveTo(200, 8);
    waitForFrames(before + 1);
    before = frameCount();
    xdotool("mousedown 1");
    waitForFrames(before + 1);
    for (int x : {80, 140, 200}) {
      before = frameCount();
      moveTo(x, 60);
      waitForFrames(before + 1);
    }
    xdotool("mouseup 1");
    key("Tab");
    waitFor([](const Frame& f) { return !f.panel; }, "the panel hidden");
  });
  ASSERT_GE(frames.size(), 4u);
  const cv::Rect corner(10, 10, 120, 60);
  cv::Mat difference;
  cv::absdiff(
      frames[0].pixels(corner), frames[shown - 1].pixels(corner), difference);
  EXPECT_GT(cv::mean(difference)[0], 10.0) << "the panel is drawn";
  for (const Frame& f : frames) {
    EXPECT_FALSE(f.state.freeLight);
    EXPECT_TRUE(f.state.frontView());
    EXPECT_EQ(f.state.specularIntensity, 0.5);
    EXPECT_EQ(f.state.specularPower, 2.0);
  }
  cv::absdiff(frames.front().pixels, frames.back().pixels, difference);
  EXPECT_EQ(cv::norm(difference, cv::NORM_INF), 0.0) << "and hidden again";
}

// A busy viewer takes Tab's press and release from the window together:
// the panel, which lays itself out unseen first, must still appear without
// further input.
TEST_F(ViewerWindow, PanelAppearsWhenTabsPressAndReleaseComeTogether) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  holding = true;  // in the first frame, so that the key queues up
  run([&] {
    waitForFrames(1);
    key("Tab");
    // Both events are with the server once xdotool is done; a moment for
    // them to reach the viewer's connection, which is not being read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release();
    const cv::Rect corner(10, 10, 120, 60);
    waitFor(
        [&](const Frame& f) {
          cv::Mat change;
          cv::absdiff(frames.front().pixels(corner), f.pixels(corner), change);
          return f.panel && cv::mean(change)[0] > 10.0;
        },
        "the panel drawn");
  });
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(frames.back().panel);
}

// However long Tab is held, the panel is shown once: the key's repeats do
// not toggle it again.
TEST_F(ViewerWindow, HeldTabShowsThePanelOnce) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  keysRepeat(true);  // as a user's keyboard does
  run([&] {
    waitForFrames(1);
    xdotool("keydown --window " + window_() + " Tab");
    // Past the server's repeat delay, and a dozen repeats more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    xdotool("keyup --window " + window_() + " Tab");
    // The server delivers in order: once the frame of this key is drawn,
    // every repeat of Tab before it has been handled.
    key("2");
    waitFor([](const Frame& f) { return f.state.light == 1; }, "light 2");
  });
  ASSERT_GE(frames.size(), 3u);
  bool shown = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].panel) shown = true;
    EXPECT_FALSE(shown && !frames[i].panel) << "hidden again at frame " << i;
  }
  EXPECT_TRUE(frames.back().panel);
}

}  // namespace

namespace {

// Centre of the dark grey pixels, top row first; the clear colour is dark
// too, but blue.
cv::Point2d darkCentre(const cv::Mat& pixels) {
  cv::Mat channels[3];
  cv::split(pixels, channels);
  const cv::Moments m = cv::moments(channels[0] < 40, true);
  return m.m00 > 0 ? cv::Point2d(m.m10 / m.m00, m.m01 / m.m00)
                   : cv::Point2d(-1, -1);
}

TEST_F(ViewerWindow, MiddleDragPansThePictureWithThePointer) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene = dome();
  scene.normals.setTo(cv::Scalar(0, 0, 1));
  scene.heights.setTo(0);
  scene.texture(cv::Rect(60, 40, 40, 40)).setTo(cv::Scalar(20, 20, 20));
  open(scene);
  run(
      [&] {
        waitForFrames(1);
        dragBy(2, {300, 200}, {360, 160}, 3);
        waitFor([](const Frame& f) { return !f.decimated; }, "rest");
      },
      {},
      0.0);
  const cv::Point2d before = darkCentre(frames.front().pixels);
  const cv::Point2d after = darkCentre(frames.back().pixels);
  EXPECT_NEAR(before.x, 320.0, 1.0);
  EXPECT_NEAR(before.y, 240.0, 1.0);
  // Orthographic: the relief follows the pointer pixel for pixel.
  EXPECT_NEAR(after.x - before.x, 60.0, 1.5);
  EXPECT_NEAR(after.y - before.y, -40.0, 1.5);
  EXPECT_TRUE(frames.back().state.frontView());
}

TEST_F(ViewerWindow, AlbedoViewShowsTheComputedMapAndMisfitsAreRefused) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  // Photographs must be one per light, 8-bit, of the texture's size.
  const cv::Mat right(120, 160, CV_8UC3, cv::Scalar(1, 2, 3));
  const std::vector<std::vector<cv::Mat>> misfits = {
      {right, right},
      {right, right, cv::Mat(60, 80, CV_8UC3)},
      {right, right, cv::Mat(120, 160, CV_32FC3)}};
  for (const auto& photographs : misfits) {
    bool accepted = true;
    const std::string err = lumevo_test::captureStderr(
        [&] { accepted = renderer->setPhotographs(photographs); });
    EXPECT_FALSE(accepted);
    EXPECT_EQ(lumevo_test::lineCount(err), 1) << err;
    EXPECT_FALSE(renderer->hasPhotographs());
  }
  bool accepted = true;
  const std::string err = lumevo_test::captureStderr(
      [&] { accepted = renderer->setAlbedo(cv::Mat(10, 10, CV_32FC3)); });
  EXPECT_FALSE(accepted);
  EXPECT_EQ(lumevo_test::lineCount(err), 1) << err;

  int computed = 0;
  ViewerSettings settings;
  settings.albedo = [&computed] {
    ++computed;
    // Blue-green-red 0.2, 0.4, 0.8 in the 0..1 scale.
    return cv::Mat(120, 160, CV_32FC3, cv::Scalar(0.2, 0.4, 0.8));
  };
  run(
      [&] {
        waitForFrames(1);
        key("v");
        waitFor([](const Frame& f) { return f.state.mode == ViewMode::Albedo; },
                "albedo");
        for (const char* k : {"v", "v", "v", "v"}) {
          const size_t before = frameCount();
          key(k);
          waitForFrames(before + 1);
        }
        waitFor([](const Frame& f) { return f.state.mode == ViewMode::Albedo; },
                "albedo again");
      },
      settings);
  EXPECT_EQ(computed, 1) << "computed once, on first use";
  const cv::Vec3b p = frames.back().pixels.at<cv::Vec3b>(240, 320);
  EXPECT_NEAR(p[0], 51, 2);
  EXPECT_NEAR(p[1], 102, 2);
  EXPECT_NEAR(p[2], 204, 2);
}

}  // namespace

namespace {

TEST_F(ViewerWindow, PSwitchesToAPerspectiveOfSixtyDegrees) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene = dome();
  scene.normals.setTo(cv::Scalar(0, 0, 1));
  scene.heights.setTo(0);
  open(scene);
  run([&] {
    waitForFrames(1);
    key("p");
    waitFor([](const Frame& f) { return f.state.perspective; }, "perspective");
  });
  const cv::Mat& pixels = frames.back().pixels;
  int rows = 0;
  for (int y = 0; y < pixels.rows; ++y) {
    rows += !isClear(pixels.at<cv::Vec3b>(y, 320));
  }
  // One unit tall at distance 1 under 60 degrees: 1 / (2 tan 30) of it.
  EXPECT_NEAR(rows, 480.0 * 0.866, 2.0);
}

// Maps of a twelve-megapixel camera, 4000 x 3000, far above the coarse
// mesh's triangle budget, with a bumpy relief everywhere and a disc mask.
// While the camera pans the coarse mesh is drawn; it must leave the
// background outside the disc as empty as the full mesh does.
TEST_F(ViewerWindow, CoarseMeshOfAPanKeepsTheMaskOfALargeMap) {
  LUMEVO_REQUIRE_DISPLAY();
  const int rows = 3000;
  const int cols = 4000;
  const float radius = 1400.0f;  // map pixels
  Scene scene;
  scene.heights = cv::Mat(rows, cols, CV_32FC1);
  for (int y = 0; y < rows; ++y) {
    float* row = scene.heights.ptr<float>(y);
    for (int x = 0; x < cols; ++x) {
      row[x] = 40.0f * std::sin(0.01f * x) * std::cos(0.013f * y);
    }
  }
  scene.normals = cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0, 0, 1));
  scene.texture = cv::Mat(rows, cols, CV_8UC3, cv::Scalar(230, 230, 230));
  scene.lights = lightRows({{0, 0, 1}});
  cv::Mat mask = cv::Mat::zeros(rows, cols, CV_8UC1);
  cv::circle(mask,
             cv::Point(cols / 2, rows / 2),
             static_cast<int>(radius),
             cv::Scalar(255),
             cv::FILLED);
  open(scene, mask);
  run([&] {
    waitForFrames(1);
    dragBy(2, {640, 480}, {700, 440}, 3);
    waitFor([](const Frame& f) { return !f.decimated; }, "rest");
  });
  ASSERT_GE(frames.size(), 3u);
  ASSERT_GT(renderer->decimationStep(), 1);
  int coarseFrames = 0;
  for (const Frame& frame : frames) {
    const cv::Mat& pixels = frame.pixels;
    // The window holds the map's height: window pixels per map pixel.
    const float scale = static_cast<float>(pixels.rows) / rows;
    const float perUnit = static_cast<float>(pixels.rows);
    const cv::Point2f centre(
        pixels.cols / 2.0f - frame.state.target.x * perUnit,
        pixels.rows / 2.0f + frame.state.target.y * perUnit);
    const float inner = radius * scale - 4.0f;
    const float outer = radius * scale + 4.0f;
    int relief = 0;
    int drawnOutside = 0;
    for (int y = 0; y < pixels.rows; ++y) {
      for (int x = 0; x < pixels.cols; ++x) {
        const float d = std::hypot(x + 0.5f - centre.x, y + 0.5f - centre.y);
        const bool clear = isClear(pixels.at<cv::Vec3b>(y, x));
        if (d > outer && !clear) ++drawnOutside;
        if (d < inner && !clear) ++relief;
      }
    }
    const double disc = 3.14159 * inner * inner;
    EXPECT_EQ(drawnOutside, 0) << "frame " << &frame - &frames[0]
                               << (frame.decimated ? ", coarse" : "");
    EXPECT_GT(relief, 0.99 * disc) << "frame " << &frame - &frames[0];
    coarseFrames += frame.decimated;
  }
  EXPECT_GE(coarseFrames, 1) << "the pan was drawn coarse";
  EXPECT_FALSE(frames.back().decimated);
}

}  // namespace

namespace {

// Pixels of the relief: anything but the clear colour.
cv::Mat drawnMask(const cv::Mat& pixels) {
  cv::Mat mask(pixels.size(), CV_8UC1);
  for (int y = 0; y < pixels.rows; ++y) {
    for (int x = 0; x < pixels.cols; ++x) {
      mask.at<uchar>(y, x) = isClear(pixels.at<cv::Vec3b>(y, x)) ? 0 : 255;
    }
  }
  return mask;
}

bool nearColour(const cv::Vec3b& p, cv::Vec3b bgr, int tolerance) {
  for (int k = 0; k < 3; ++k) {
    if (std::abs(p[k] - bgr[k]) > tolerance) return false;
  }
  return true;
}

// Whether a row holds, right of `from`, a pixel of that colour.
bool rowHolds(const cv::Mat& pixels, int y, int from, cv::Vec3b bgr, int tol) {
  for (int x = from; x < pixels.cols; ++x) {
    if (nearColour(pixels.at<cv::Vec3b>(y, x), bgr, tol)) return true;
  }
  return false;
}

TEST_F(ViewerWindow, TitleNamesTheStateFromTheFirstFrame) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  EXPECT_EQ(windowName(), "Window") << "as the window is created";
  ViewerSettings settings;
  settings.objectName = "dome";
  std::string shown;
  run(
      [&] {
        waitForFrames(1);
        shown = windowName();
      },
      settings);
  EXPECT_EQ(shown, "lumevo: dome | light 1 of 3 | specular 0.50, 2 | shaded");
  ASSERT_EQ(frames.size(), 1u) << "no change was needed for it";
  EXPECT_EQ(frames[0].title, shown);
}

TEST_F(ViewerWindow, CtrlLeftDragMovesTheLightAndQQuits) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  ViewerSettings settings;
  settings.initialLight = 2;  // from the front
  bool endedByQ = false;
  run(
      [&] {
        waitForFrames(1);
        // Through the server's own keyboard, so that the button's events
        // carry the modifier.
        xdotool("keydown ctrl");
        dragBy(1, {320, 240}, {520, 240}, 4);
        xdotool("keyup ctrl");
        waitFor([](const Frame& f) { return !f.decimated; }, "rest");
        key("q");
        endedByQ = waitForEnd();
      },
      settings);
  EXPECT_TRUE(endedByQ) << "Q ends the run as Escape does";
  ASSERT_GE(frames.size(), 2u);
  const Frame& last = frames.back();
  ASSERT_TRUE(last.state.freeLight);
  EXPECT_GT(last.state.freeLight->x, 0.5f);
  EXPECT_TRUE(last.state.frontView()) << "the camera stays";
}

TEST_F(ViewerWindow, WShowsTheEdgesOfTheCellsAndThenTheFacesAgain) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  run([&] {
    waitForFrames(1);
    key("w");
    waitFor([](const Frame& f) { return f.state.wireframe; }, "wireframe");
    key("w");
    waitFor([](const Frame& f) { return !f.state.wireframe; }, "faces");
  });
  ASSERT_EQ(frames.size(), 3u);
  const auto clearShare = [](const cv::Mat& pixels) {
    return 1.0 - cv::countNonZero(drawnMask(pixels)) /
                     static_cast<double>(pixels.total());
  };
  EXPECT_EQ(clearShare(frames[0].pixels), 0.0);
  // A cell of the 160 x 120 map is 4 pixels wide in the window: its edges
  // are drawn and the clear colour shows between them.
  const double open = clearShare(frames[1].pixels);
  EXPECT_GT(open, 0.2);
  EXPECT_LT(open, 0.9);
  EXPECT_NE(frames[1].title.find("| wireframe"), std::string::npos);
  cv::Mat difference;
  cv::absdiff(frames[0].pixels, frames[2].pixels, difference);
  EXPECT_EQ(cv::norm(difference, cv::NORM_INF), 0.0);
}

TEST_F(ViewerWindow, HShowsTheKeyTableInTheWindowAndPrintsIt) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  const cv::Rect middle(220, 180, 200, 120);
  const std::string out = run([&] {
    waitForFrames(1);
    key("h");
    // The table measures itself unseen first, then appears unasked.
    waitFor(
        [&](const Frame& f) {
          cv::Mat change;
          cv::absdiff(frames.front().pixels(middle), f.pixels(middle), change);
          return f.keys && cv::mean(change)[0] > 10.0;
        },
        "the key table drawn");
    key("h");
    waitFor([](const Frame& f) { return !f.keys; }, "the key table hidden");
  });
  ASSERT_GE(frames.size(), 3u);
  const std::string list = viewerKeyHelp();
  const size_t first = out.find(list);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(list, first + 1), std::string::npos)
      << "printed each time";
  // Over the relief: its middle is hidden, the light stays as it was.
  for (const Frame& f : frames) EXPECT_FALSE(f.state.freeLight);
  cv::Mat difference;
  cv::absdiff(frames.front().pixels, frames.back().pixels, difference);
  EXPECT_EQ(cv::norm(difference, cv::NORM_INF), 0.0) << "and hidden again";
}

// The panel's strip is beside the relief; with a field of it focused, or a
// number of it being typed, the viewer's keys still work, and Tab always
// shows or hides the panel.
TEST_F(ViewerWindow, PanelLeavesTheReliefClearAndItsFieldsTheViewersKeys) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  ViewerSettings settings;
  settings.objectName = "dome";
  // Where the panel's rows lie: its title bar, then the light and the
  // intensity sliders.
  const cv::Point titleBar(200, 8);
  const cv::Point intensity(70, 59);
  Frame shown;
  const auto clickAt = [&](cv::Point p) {
    size_t before = frameCount();
    moveTo(p.x, p.y);
    waitForFrames(before + 1);
    before = frameCount();
    xdotool("click 1");
    waitForFrames(before + 1);
  };
  run(
      [&] {
        waitForFrames(1);
        key("Tab");
        const cv::Rect corner(10, 30, 120, 60);
        shown = waitFor(
            [&](const Frame& f) {
              cv::Mat change;
              cv::absdiff(
                  frames.front().pixels(corner), f.pixels(corner), change);
              return f.panel && cv::mean(change)[0] > 10.0;
            },
            "the panel drawn");
        // A click gives the panel the keyboard focus.
        clickAt(titleBar);
        key("2");
        waitFor([](const Frame& f) { return f.state.light == 1; }, "light 2");
        key("bracketright");
        waitFor([](const Frame& f) { return f.state.light == 2; }, "light 3");
        // Ctrl + click on a slider types its number.
        size_t before = frameCount();
        moveTo(intensity.x, intensity.y);
        waitForFrames(before + 1);
        xdotool("keydown ctrl");
        waitForFrames(before + 2);
        xdotool("click 1");
        waitFor([](const Frame& f) { return f.editing; }, "typing");
        xdotool("keyup ctrl");
        for (const char* k : {"0", "period", "2", "5"}) key(k);
        waitFor(
            [](const Frame& f) {
              return std::abs(f.state.specularIntensity - 0.25) < 1e-6;
            },
            "the typed intensity");
        // V is no key of a number: it goes on to the next view.
        key("v");
        waitFor([](const Frame& f) { return f.state.mode == ViewMode::Albedo; },
                "albedo");
        // Tab in the middle of the number hides the panel.
        key("Tab");
        waitFor([](const Frame& f) { return !f.panel; }, "the panel hidden");
        key("Tab");
        waitFor([](const Frame& f) { return f.panel; }, "the panel again");
        key("1");
        waitFor([](const Frame& f) { return f.state.light == 0; }, "light 1");
      },
      settings);
  ASSERT_GE(frames.size(), 3u);
  // The relief fits the window beside the 280 pixels of the strip: 360 x 270,
  // centred there.
  const cv::Rect relief =
      cv::boundingRect(drawnMask(shown.pixels(cv::Rect(280, 0, 360, 480))));
  EXPECT_NEAR(relief.x, 0, 1);
  EXPECT_NEAR(relief.width, 360, 2);
  EXPECT_NEAR(relief.y, 105, 2);
  EXPECT_NEAR(relief.height, 270, 2);
  for (const Frame& f : frames) {
    EXPECT_TRUE(f.state.frontView());
    EXPECT_FALSE(f.state.freeLight);
  }
  const Frame& last = frames.back();
  EXPECT_TRUE(last.panel);
  EXPECT_FALSE(last.editing) << "the number was dropped with the panel";
  EXPECT_NEAR(last.state.specularIntensity, 0.25, 1e-6);
}

// A click on the relief while the panel is hidden orbits; it must not wait
// for the panel to come back and click what is then under it.
TEST_F(ViewerWindow, AClickWhileThePanelIsHiddenStaysWithTheRelief) {
  LUMEVO_REQUIRE_DISPLAY();
  open(dome());
  const cv::Point intensity(30, 59);  // the slider's place on the panel
  run([&] {
    waitForFrames(1);
    key("Tab");
    waitFor([](const Frame& f) { return f.panel; }, "the panel");
    key("Tab");
    waitFor([](const Frame& f) { return !f.panel; }, "the panel hidden");
    // A short drag that starts where the slider was shown.
    dragBy(1, intensity, intensity + cv::Point(0, 40), 2);
    waitFor([](const Frame& f) { return !f.state.frontView(); }, "orbited");
    key("Tab");
    waitFor([](const Frame& f) { return f.panel; }, "the panel again");
    // One more frame, should the panel act on a click only after it.
    const size_t before = frameCount();
    key("period");
    waitForFrames(before + 1);
  });
  ASSERT_GE(frames.size(), 4u);
  EXPECT_NEAR(frames.back().state.specularIntensity, 0.55, 1e-9)
      << "only the key changed the intensity";
}

TEST_F(ViewerWindow, HeightsAndDifferenceViewsCarryAColourBar) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene = dome();
  // One plane falling to the right, 0.75 pixels per pixel.
  scene.normals.setTo(cv::Scalar(0.0, 0.6, 0.8));
  for (int x = 0; x < scene.heights.cols; ++x) {
    scene.heights.col(x).setTo(-0.75 * x);
  }
  scene.lights = lightRows({{0, 0, 1}});
  open(scene);
  const cv::Mat photograph(
      scene.texture.size(), CV_8UC3, cv::Scalar(100, 100, 100));
  ASSERT_TRUE(renderer->setPhotographs({photograph}));
  run([&] {
    waitForFrames(1);
    for (ViewMode mode :
         {ViewMode::Albedo, ViewMode::Normals, ViewMode::Heights}) {
      key("v");
      waitFor([mode](const Frame& f) { return f.state.mode == mode; },
              viewModeName(mode));
    }
    key("v");
    waitFor([](const Frame& f) { return f.state.mode == ViewMode::Difference; },
            "difference");
  });
  ASSERT_EQ(frames.size(), 5u);
  // The bar stands at the right edge, from a fifth of the height to four
  // fifths, high values at the top.
  const int from = 480;
  const cv::Mat& heights = frames[3].pixels;
  EXPECT_TRUE(rowHolds(heights, 100, from, {0, 0, 255}, 40)) << "red top";
  EXPECT_TRUE(rowHolds(heights, 240, from, {0, 255, 0}, 20)) << "green middle";
  EXPECT_TRUE(rowHolds(heights, 380, from, {255, 0, 0}, 40)) << "blue foot";
  const cv::Mat& difference = frames[4].pixels;
  EXPECT_TRUE(rowHolds(difference, 100, from, {250, 250, 250}, 12));
  EXPECT_TRUE(rowHolds(difference, 380, from, {0, 0, 0}, 12));
  for (const int i : {0, 1, 2}) {
    EXPECT_FALSE(rowHolds(frames[i].pixels, 240, from, {0, 255, 0}, 20))
        << viewModeName(frames[i].state.mode) << " has no bar";
  }
  // Its numbers are the heights of the map in its pixels, as exported:
  // 0 at the left edge down to -0.75 * 159 at the right.
  const ColourBar bar = heightsColourBar(
      renderer->heightRange().x, renderer->heightRange().y, 120);
  EXPECT_NEAR(bar.high, 0.0, 1e-4);
  EXPECT_NEAR(bar.low, -0.75 * 159, 1e-3);
}

}  // namespace
