#pragma once

#include <cstddef>
#include <functional>
#include <glm/glm.hpp>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "reporter.hpp"
#include "viewer_state.hpp"

class OpenGL;
class ViewerPanel;

struct ViewerSettings {
  std::string objectName;  // for the title and the screenshot names
  // Where S writes; empty: the working directory.
  std::string screenshotDirectory;
  int initialLight = 0;  // 0-based
  // Computes the albedo map the first time the albedo view is shown; unset:
  // the albedo view shows the texture.
  std::function<cv::Mat()> albedo;
  // Triangles drawn while the camera moves.
  std::size_t movingTriangleBudget = 2000000;
  // The first frame, and those before the full mesh is built, draw the
  // coarse mesh of the moving budget when the full one is larger; the full
  // mesh follows as soon as it is ready. A software GL takes many seconds
  // over a 12-megapixel mesh, so the window would otherwise stay blank that
  // long. A screenshot is still taken of the full mesh.
  bool coarseFirstFrame = false;
  // Smallest window on screen.
  int minimumWidth = 640;
  int minimumHeight = 480;
  // Where the viewer's own lines (key list, screenshots, errors) go.
  Reporter* reporter = &consoleReporter();
};

// The size the viewer gives a window of width x height on a screen of
// screenWidth x screenHeight (either 0: no screen known): the window keeps
// its shape, grown to the settings' minimum, or shrunk to the screen, never
// below the minimum. A window already of that size is left as it is.
glm::ivec2 viewerWindowSize(int width,
                            int height,
                            const ViewerSettings& settings,
                            int screenWidth,
                            int screenHeight);

// The interactive window on a constructed renderer: waits for input, draws a
// frame only when something changed, until Escape or Q or the window is
// closed.
class Viewer {
 public:
  explicit Viewer(OpenGL& renderer, ViewerSettings settings = {});
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Draws at least one frame. The two values start the specular parameters;
  // the caller's copies are not written.
  void run(double specularIntensity, double specularPower);

  // The window as run() first shows it, without waiting for input: draws
  // `frames` frames (at least two, so the window has settled) and writes the
  // last one, read before its swap, as the PNG `path`. False with `why` when
  // nothing was written.
  bool capture(const std::string& path,
               double specularIntensity,
               double specularPower,
               std::string* why = nullptr,
               int frames = 2);

  // Called after each frame is drawn, before the buffers are swapped (the
  // back buffer holds the frame); for tests and tools.
  void setFrameObserver(std::function<void(const Viewer&)> observer) {
    frameObserver = std::move(observer);
  }

  const ViewerState& state() const { return current; }
  const OpenGL& renderer() const { return gl; }
  int framesDrawn() const { return frames; }
  // Whether the last frame drew the decimated mesh.
  bool lastFrameDecimated() const { return lastDecimated; }
  bool panelShown() const { return panelVisible; }
  // Whether the key table of H is shown in the window.
  bool keysShown() const { return keysVisible; }
  // Whether a number of the panel is being typed into.
  bool panelEditing() const;
  const std::string& title() const { return shownTitle; }

 private:
  static void onKey(
      struct GLFWwindow* w, int key, int code, int action, int mods);
  static void onButton(struct GLFWwindow* w, int button, int action, int mods);
  static void onCursor(struct GLFWwindow* w, double x, double y);
  static void onCharacter(struct GLFWwindow* w, unsigned int c);
  static void onScroll(struct GLFWwindow* w, double dx, double dy);
  static void onFramebuffer(struct GLFWwindow* w, int width, int height);

  void handle(ViewerAction action);
  bool prepare(double specularIntensity, double specularPower);
  void sizeWindow();
  void applyState();
  void drawFrame();
  void writeScreenshot();
  void updateTitle();
  void drawOverlay();
  // Framebuffer pixels along the left edge that the panel takes.
  int panelStrip() const;
  void overlayAppears();

  OpenGL& gl;
  ViewerSettings settings;
  ViewerState current;
  std::function<void(const Viewer&)> frameObserver;

  enum class Drag { None, Light, Orbit, Pan };
  Drag drag = Drag::None;
  glm::dvec2 cursor{0.0};
  // Where the pointer was at the last event that moved it, in event order
  // (querying the pointer gives where it is now); unset before the first.
  std::optional<glm::dvec2> pointer;

  bool dirty = true;
  bool moving = false;
  bool settlePending = false;
  bool quit = false;
  bool screenshotRequested = false;
  bool albedoTried = false;
  int frames = 0;
  bool lastDecimated = false;
  // The last frame was coarse only because the full mesh was not yet drawn.
  bool fullOwed = false;
  // What the shadow map was last drawn for; a camera move leaves it valid.
  std::optional<glm::vec3> shadowLight;
  bool shadowDecimated = false;
  std::string shownTitle;
  std::unique_ptr<ViewerPanel> panel;
  bool panelVisible = false;
  bool keysVisible = false;
  int panelFramesOwed = 0;
  // The panel was just shown and still lays itself out: its frames are drawn
  // without waiting for input.
  bool panelAppearing = false;
};
