#pragma once

#include <cstddef>
#include <functional>
#include <glm/glm.hpp>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

class OpenGL;
class ViewerPanel;

// What the shaded pass shows; the values are the shader's "viewMode".
enum class ViewMode {
  Shaded = 0,
  Albedo = 1,
  Normals = 2,
  Heights = 3,
  // The shading minus the photograph of the selected light: only for a
  // captured light seen from the front, where the two line up pixel by pixel.
  Difference = 4,
};

const char* viewModeName(ViewMode mode);

// The camera's yaw of the front view, as the renderer starts with it.
constexpr float kFrontYaw = 3.1415927f;

// Everything the user can change, kept apart from the window so that the key
// table can be exercised without one.
struct ViewerState {
  // The captured lights, as directions towards them in the world frame.
  std::vector<glm::vec3> lights;
  int light = 0;  // index into lights
  // A light placed by dragging; replaces lights[light] while set.
  std::optional<glm::vec3> freeLight;

  double specularIntensity = 0.5;  // 0..1
  double specularPower = 2.0;

  ViewMode mode = ViewMode::Shaded;
  bool photographs = false;  // the difference view has something to compare

  // Camera: orbit angles as the renderer reads them, a zoom factor (2: twice
  // as large), the point orbited and panned, and the projection.
  float yaw = kFrontYaw;
  float pitch = 0.0f;
  float zoom = 1.0f;
  glm::vec3 target{0.0f};
  bool perspective = false;

  bool frontView() const { return yaw == kFrontYaw && pitch == 0.0f; }
  bool differenceAllowed() const {
    return photographs && frontView() && !freeLight && !lights.empty();
  }
  // Direction towards the light that is lit with.
  glm::vec3 lightDirection() const;
};

enum class ViewerAction {
  None,         // the key means nothing here, or changed nothing
  Redraw,       // the state changed
  CameraMoved,  // the camera changed: draw coarse, then at rest in full
  Help,
  Screenshot,
  TogglePanel,
  Quit,
};

// The key table: applies a GLFW key (with its modifier bits) to the state.
ViewerAction applyKey(ViewerState& state, int key, int mods);

// The key list that H prints, one line per key.
std::string viewerKeyHelp();

// Window title for the state; object may be empty.
std::string viewerTitle(const ViewerState& state, const std::string& object);

// Orbit by fractions of the window (1: a whole width or height) dragged
// right and down; the pitch stops short of the poles.
void orbitBy(ViewerState& state, float right, float down);
// Multiplies the zoom, within the limits the viewer allows.
void zoomBy(ViewerState& state, float factor);
// Moves the orbited point by world units along the camera's right and up.
void panBy(ViewerState& state, float right, float up);
// Back to the front view at zoom 1; the light and the projection stay.
void resetView(ViewerState& state);
// Falls back to the shaded view when the difference view is not allowed.
void keepModeValid(ViewerState& state);

// Virtual trackball: the rotation that takes the sphere point under `from`
// to the one under `to` (window pixels, y down, in a window of `size`),
// applied in the world through viewToWorld, turns `light`. The result stays
// on the hemisphere in front of the relief (z > 0).
glm::vec3 dragLight(glm::vec3 light,
                    glm::vec2 from,
                    glm::vec2 to,
                    glm::vec2 size,
                    const glm::mat3& viewToWorld);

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
  // Smallest window on screen.
  int minimumWidth = 640;
  int minimumHeight = 480;
};

// The interactive window on a constructed renderer: waits for input, draws a
// frame only when something changed, until Escape or the window is closed.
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

  OpenGL& gl;
  ViewerSettings settings;
  ViewerState current;
  std::function<void(const Viewer&)> frameObserver;

  enum class Drag { None, Light, Orbit, Pan };
  Drag drag = Drag::None;
  glm::dvec2 cursor{0.0};

  bool dirty = true;
  bool moving = false;
  bool settlePending = false;
  bool quit = false;
  bool screenshotRequested = false;
  bool albedoTried = false;
  int frames = 0;
  bool lastDecimated = false;
  // What the shadow map was last drawn for; a camera move leaves it valid.
  std::optional<glm::vec3> shadowLight;
  bool shadowDecimated = false;
  std::string shownTitle;
  std::unique_ptr<ViewerPanel> panel;
  bool panelVisible = false;
  int panelFramesOwed = 0;
};
