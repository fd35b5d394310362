#include "viewer.hpp"

#include <algorithm>
#include <cmath>
#include <glm/gtc/matrix_transform.hpp>

#include "file_io.hpp"
#include "renderer.hpp"
#include "screenshot.hpp"
#include "viewer_panel.hpp"

namespace {

// Seconds without input after a wheel or key move before the full mesh is
// drawn again.
constexpr double kSettleSeconds = 0.25;

// The object name as part of a file name: nothing that leaves the folder.
std::string fileSafe(const std::string& name) {
  std::string safe;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  return safe.empty() ? std::string("lumevo") : safe;
}

}  // namespace

void OpenGL::computeResiduals(double& specularIntensity,
                              double& specularPower) {
  // The interactive viewer: input-driven frames of this renderer.
  Viewer viewer(*this);
  viewer.run(specularIntensity, specularPower);
}

Viewer::Viewer(OpenGL& renderer, ViewerSettings settings)
    : gl(renderer), settings(std::move(settings)) {
  const cv::Mat& rows = gl.lightDirections();
  if (rows.cols == 3 && rows.type() == CV_32FC1) {
    for (int i = 0; i < rows.rows; ++i) {
      const float* row = rows.ptr<float>(i);
      current.lights.emplace_back(row[1], -row[0], row[2]);
    }
  }
  if (this->settings.initialLight >= 0 &&
      this->settings.initialLight < static_cast<int>(current.lights.size())) {
    current.light = this->settings.initialLight;
  } else {
    current.light = gl.view.lightIndex;
  }
  current.photographs = gl.hasPhotographs();
}

Viewer::~Viewer() {
  panel.reset();
  if (window != nullptr && glfwGetWindowUserPointer(window) == this) {
    glfwSetCharCallback(window, nullptr);
    glfwSetKeyCallback(window, nullptr);
    glfwSetMouseButtonCallback(window, nullptr);
    glfwSetCursorPosCallback(window, nullptr);
    glfwSetScrollCallback(window, nullptr);
    glfwSetFramebufferSizeCallback(window, nullptr);
    glfwSetWindowUserPointer(window, nullptr);
  }
}

glm::ivec2 viewerWindowSize(int width,
                            int height,
                            const ViewerSettings& settings,
                            int screenWidth,
                            int screenHeight) {
  if (width <= 0 || height <= 0) return glm::ivec2(width, height);
  double scale = 1.0;
  if (width < settings.minimumWidth || height < settings.minimumHeight) {
    scale = std::max(static_cast<double>(settings.minimumWidth) / width,
                     static_cast<double>(settings.minimumHeight) / height);
  }
  if (screenWidth > 0 && screenHeight > 0 &&
      (width * scale > screenWidth || height * scale > screenHeight)) {
    const double fit = std::min(static_cast<double>(screenWidth) / width,
                                static_cast<double>(screenHeight) / height);
    const double least =
        std::max(static_cast<double>(settings.minimumWidth) / width,
                 static_cast<double>(settings.minimumHeight) / height);
    scale = std::max(fit, least);
  }
  if (scale == 1.0) return glm::ivec2(width, height);
  return glm::ivec2(static_cast<int>(std::lround(width * scale)),
                    static_cast<int>(std::lround(height * scale)));
}

void Viewer::sizeWindow() {
  glfwSetWindowAttrib(window, GLFW_RESIZABLE, GLFW_TRUE);
  glfwSetWindowSizeLimits(window,
                          settings.minimumWidth,
                          settings.minimumHeight,
                          GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  int width = 0;
  int height = 0;
  glfwGetWindowSize(window, &width, &height);
  if (width <= 0 || height <= 0) return;
  const GLFWvidmode* screen = glfwGetVideoMode(glfwGetPrimaryMonitor());
  const glm::ivec2 size =
      viewerWindowSize(width,
                       height,
                       settings,
                       screen != nullptr ? screen->width : 0,
                       screen != nullptr ? screen->height : 0);
  const bool resized = size.x != width || size.y != height;
  if (resized) glfwSetWindowSize(window, size.x, size.y);
  glfwGetFramebufferSize(window, &width, &height);
  if (resized) {
    // A software GL may notice a new window size only at the next swap;
    // until then the first frame would land in a buffer of the old size.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glfwSwapBuffers(window);
  }
  if (width > 0 && height > 0) {
    gl.view.windowWidth = width;
    gl.view.windowHeight = height;
  }
}

void Viewer::applyState() {
  gl.view.lightIndex = current.light;
  gl.view.freeLightDirection = current.freeLight;
  gl.view.viewMode = static_cast<int>(current.mode);
  gl.view.perspectiveProjection = current.perspective;
  gl.view.cameraYaw = current.yaw;
  gl.view.cameraPitch = current.pitch;

  // The relief fits the window: its height fills it, unless the window is
  // narrower than the map, when its width does. While the panel is shown the
  // relief fits, and is centred in, the part of the window beside it, so
  // that the panel covers none of it until the user moves the view.
  const int strip = panelStrip();
  float fit = 1.0f;
  const cv::Mat& map = gl.normalMap();
  if (!map.empty() && gl.view.windowWidth > strip && gl.view.windowHeight > 0) {
    const float shape =
        static_cast<float>(map.cols) / static_cast<float>(map.rows);
    const float view = static_cast<float>(gl.view.windowWidth - strip) /
                       static_cast<float>(gl.view.windowHeight);
    fit = std::max(1.0f, shape / view);
  }
  gl.view.orthographicHalfHeight = 0.5f * fit / current.zoom;

  glm::vec3 direction, right, up;
  cameraAxes(current.yaw, current.pitch, direction, right, up);
  const bool front = current.frontView();
  const glm::vec3 back = front ? glm::vec3(0.0f, 0.0f, 1.0f) : -direction;
  float distance = fit / current.zoom;
  if (!current.perspective) {
    // An orthographic picture does not depend on the distance, but the
    // volume starts at the eye: seen from the side, the whole relief must
    // be in front of it.
    distance =
        front
            ? 1.0f
            : std::max(1.0f,
                       2.0f * gl.boundsRadius() + glm::length(current.target));
  }
  gl.view.cameraPosition = current.target + distance * back;
  if (strip > 0 && gl.view.windowHeight > 0) {
    // Half the strip to the right, in world units at the orbited point.
    const float halfHeight =
        current.perspective
            ? distance * std::tan(glm::radians(gl.view.fieldOfView) * 0.5f)
            : gl.view.orthographicHalfHeight;
    const float perPixel =
        2.0f * halfHeight / static_cast<float>(gl.view.windowHeight);
    gl.view.cameraPosition -= (0.5f * strip * perPixel) * right;
  }
}

bool Viewer::panelEditing() const {
  return panelVisible && panel && panel->editing();
}

int Viewer::panelStrip() const {
  if (!panelVisible || window == nullptr) return 0;
  int width = 0;
  int height = 0;
  glfwGetWindowSize(window, &width, &height);
  if (width <= 0 || gl.view.windowWidth <= 0) return 0;
  // The panel's width is in window coordinates, the relief's in pixels.
  const double pixels =
      static_cast<double>(ViewerPanel::kWidth) * gl.view.windowWidth / width;
  return std::min(static_cast<int>(std::lround(pixels)),
                  gl.view.windowWidth / 2);
}

void Viewer::drawFrame() {
  if (current.mode == ViewMode::Albedo && !albedoTried && !gl.hasAlbedo()) {
    albedoTried = true;
    if (settings.albedo) gl.setAlbedo(settings.albedo());
  }
  applyState();
  const bool coarseFirst =
      settings.coarseFirstFrame && (frames == 0 || !gl.fullMeshReady());
  const bool decimated = (moving || coarseFirst) && gl.decimationStep() > 1;
  fullOwed = decimated && !moving;
  gl.view.drawDecimated = decimated;
  gl.updateMatrices();
  // The camera alone does not change the shadow map. It is drawn from the
  // mesh the frame draws: a coarse surface under a fine one's map would
  // shadow itself.
  const glm::vec3 light = current.lightDirection();
  const bool shadowValid =
      shadowLight && *shadowLight == light && shadowDecimated == decimated;
  if (!shadowValid) {
    gl.renderShadowMap();
    shadowLight = light;
    shadowDecimated = decimated;
  }
  // Only the shaded pass: the shadow map is always drawn from faces.
  if (current.wireframe) glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  gl.renderPolygons(current.specularIntensity, current.specularPower);
  if (current.wireframe) glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  drawOverlay();
  ++frames;
  lastDecimated = decimated;
  updateTitle();
  if (frameObserver) frameObserver(*this);
  if (screenshotRequested) {
    screenshotRequested = false;
    writeScreenshot();
  }
  glfwSwapBuffers(window);
}

void Viewer::drawOverlay() {
  OverlayLayers layers;
  layers.panel = panelVisible;
  layers.keys = keysVisible;
  if (current.mode == ViewMode::Heights) {
    const glm::vec2 range = gl.heightRange();
    layers.bar = heightsColourBar(range.x, range.y, gl.normalMap().rows);
  } else if (current.mode == ViewMode::Difference) {
    layers.bar = differenceColourBar();
  }
  if (!layers.panel && !layers.keys && !layers.bar) {
    // Nothing left to lay out.
    panelFramesOwed = 0;
    panelAppearing = false;
    return;
  }
  if (!panel) panel = std::make_unique<ViewerPanel>(window);
  handle(panel->draw(current, settings.objectName, layers));
  // A window of the layer lays itself out a frame late (a new window sizes
  // itself unseen; a click shows on the frame after it), so it gets one
  // more.
  if (panelFramesOwed > 0) {
    --panelFramesOwed;
    dirty = true;
  }
  if (panelFramesOwed == 0) panelAppearing = false;
}

void Viewer::overlayAppears() {
  // A window shown for the first time measures itself unseen for up to two
  // frames; without them it would wait for the next input to appear.
  panelFramesOwed = 2;
  panelAppearing = true;
  dirty = true;
}

void Viewer::writeScreenshot() {
  const std::string directory = settings.screenshotDirectory;
  const std::string stem = fileSafe(settings.objectName) + "-view-";
  std::string path;
  for (int n = 1; n < 100000; ++n) {
    const std::string name = stem + std::to_string(n) + ".png";
    path = directory.empty()         ? name
           : directory.back() == '/' ? directory + name
                                     : directory + "/" + name;
    if (!pathExists(path)) break;
  }
  std::string why;
  if (saveBackBuffer(path, gl.view.windowWidth, gl.view.windowHeight, &why)) {
    settings.reporter->info() << "Screenshot written to " << path << std::endl;
  } else {
    settings.reporter->error()
        << "Error: the screenshot " << path << " was not written: " << why
        << "." << std::endl;
  }
}

void Viewer::updateTitle() {
  const std::string title = viewerTitle(current, settings.objectName);
  if (title != shownTitle) {
    glfwSetWindowTitle(window, title.c_str());
    shownTitle = title;
  }
}

void Viewer::handle(ViewerAction action) {
  switch (action) {
    case ViewerAction::None:
      break;
    case ViewerAction::Redraw:
      dirty = true;
      break;
    case ViewerAction::CameraMoved:
      dirty = true;
      moving = true;
      settlePending = true;
      break;
    case ViewerAction::Help:
      // Printed each time, as before the table was shown in the window too.
      settings.reporter->info() << viewerKeyHelp() << std::flush;
      keysVisible = !keysVisible;
      if (keysVisible) {
        overlayAppears();
      } else {
        dirty = true;
      }
      break;
    case ViewerAction::Screenshot:
      screenshotRequested = true;
      dirty = true;
      break;
    case ViewerAction::TogglePanel:
      panelVisible = !panelVisible;
      if (panelVisible) {
        if (!panel) panel = std::make_unique<ViewerPanel>(window);
        overlayAppears();
      } else {
        // A number half typed when the panel went is dropped, so that the
        // panel shown again does not hold the keys.
        if (panel) panel->dropEdit();
        dirty = true;
      }
      break;
    case ViewerAction::Quit:
      quit = true;
      break;
  }
}

void Viewer::onKey(GLFWwindow* w, int key, int code, int action, int mods) {
  auto* self = static_cast<Viewer*>(glfwGetWindowUserPointer(w));
  if (self == nullptr) return;
  if (key == GLFW_KEY_TAB) {
    // Tab is the panel's own switch and never reaches the panel, which
    // would move between its fields with it. A held Tab shows or hides the
    // panel once: each of its repeats would toggle it again, so that it
    // flickered and was left shown or hidden by chance when the key came up.
    if (action == GLFW_PRESS) self->handle(ViewerAction::TogglePanel);
    return;
  }
  if (self->panel) {
    // Every other key reaches the layer, shown or not, so that it knows
    // which keys are down (a Ctrl let go while it was hidden would stay
    // held, and turn the next click into typing), and a field being typed
    // into gets its number.
    self->panel->key(key, code, action, mods);
    if (self->panelVisible) {
      self->dirty = true;
      // At least one frame more, without cancelling the two a panel just
      // shown is still owed.
      self->panelFramesOwed = std::max(self->panelFramesOwed, 1);
      if (self->panel->editing() && numberFieldKey(key, mods)) return;
    }
  }
  if (action == GLFW_RELEASE) return;
  self->handle(applyKey(self->current, key, mods));
}

void Viewer::onCharacter(GLFWwindow* w, unsigned int c) {
  auto* self = static_cast<Viewer*>(glfwGetWindowUserPointer(w));
  // Only the panel types; characters queued while it is hidden would land
  // in the next field opened.
  if (self == nullptr || !self->panelVisible || !self->panel) return;
  self->panel->character(c);
  self->dirty = true;
}

void Viewer::onButton(GLFWwindow* w, int button, int action, int mods) {
  auto* self = static_cast<Viewer*>(glfwGetWindowUserPointer(w));
  if (self == nullptr) return;
  // Only while a window of the layer is shown: a press kept for a later
  // frame would click whatever is under it when the panel next appears. The
  // layer reads whether a button is down from the window, so a release
  // while it is hidden leaves nothing held.
  if (self->panel && (self->panelVisible || self->keysVisible)) {
    glm::dvec2 at(0.0);
    if (self->pointer) {
      at = *self->pointer;
    } else {
      glfwGetCursorPos(w, &at.x, &at.y);
    }
    self->panel->button(button, action, mods, at.x, at.y);
    self->dirty = true;
    self->panelFramesOwed = std::max(self->panelFramesOwed, 1);
    if (action == GLFW_PRESS && self->panel->wantsMouse()) return;
  }
  if (action == GLFW_RELEASE) {
    if (self->drag != Drag::None) {
      self->drag = Drag::None;
      self->moving = false;
      self->dirty = true;
    }
    return;
  }
  glfwGetCursorPos(w, &self->cursor.x, &self->cursor.y);
  // The habits of most 3-D viewers: the left button turns the object, and
  // the light, this viewer's own, takes Ctrl or the right button.
  if (button == GLFW_MOUSE_BUTTON_LEFT) {
    self->drag = (mods & GLFW_MOD_CONTROL) != 0 ? Drag::Light : Drag::Orbit;
  } else if (button == GLFW_MOUSE_BUTTON_RIGHT) {
    self->drag = Drag::Light;
  } else if (button == GLFW_MOUSE_BUTTON_MIDDLE) {
    self->drag = Drag::Pan;
  }
}

void Viewer::onCursor(GLFWwindow* w, double x, double y) {
  auto* self = static_cast<Viewer*>(glfwGetWindowUserPointer(w));
  if (self == nullptr) return;
  self->pointer = glm::dvec2(x, y);
  // The panel and the key table follow the pointer (hover, slider drags).
  if (self->panelVisible || self->keysVisible) self->dirty = true;
  if (self->drag == Drag::None) return;
  int width = 0;
  int height = 0;
  glfwGetWindowSize(w, &width, &height);
  if (width <= 0 || height <= 0) return;
  const glm::dvec2 from = self->cursor;
  self->cursor = glm::dvec2(x, y);
  const glm::dvec2 delta = self->cursor - from;
  if (delta.x == 0.0 && delta.y == 0.0) return;
  ViewerState& state = self->current;
  switch (self->drag) {
    case Drag::Light: {
      const glm::mat3 viewToWorld =
          glm::transpose(glm::mat3(self->gl.state().viewMatrix));
      state.freeLight = dragLight(state.lightDirection(),
                                  glm::vec2(from),
                                  glm::vec2(self->cursor),
                                  glm::vec2(width, height),
                                  viewToWorld);
      break;
    }
    case Drag::Orbit:
      orbitBy(state,
              static_cast<float>(delta.x / width),
              static_cast<float>(delta.y / height));
      break;
    case Drag::Pan: {
      // World units per window pixel at the orbited point.
      const float halfHeight =
          state.perspective
              ? glm::length(self->gl.view.cameraPosition - state.target) *
                    std::tan(glm::radians(self->gl.view.fieldOfView) * 0.5f)
              : self->gl.view.orthographicHalfHeight;
      const float perPixel = 2.0f * halfHeight / static_cast<float>(height);
      panBy(state,
            -static_cast<float>(delta.x) * perPixel,
            static_cast<float>(delta.y) * perPixel);
      break;
    }
    case Drag::None:
      break;
  }
  keepModeValid(state);
  self->moving = true;
  self->dirty = true;
}

void Viewer::onScroll(GLFWwindow* w, double, double dy) {
  auto* self = static_cast<Viewer*>(glfwGetWindowUserPointer(w));
  if (self == nullptr) return;
  if (self->panel && (self->panelVisible || self->keysVisible)) {
    self->panel->scroll(0.0, dy);
    self->dirty = true;
    self->panelFramesOwed = std::max(self->panelFramesOwed, 1);
    if (self->panel->wantsMouse()) return;
  }
  if (dy == 0.0) return;
  zoomBy(self->current, static_cast<float>(std::pow(1.1, dy)));
  self->handle(ViewerAction::CameraMoved);
}

void Viewer::onFramebuffer(GLFWwindow* w, int width, int height) {
  auto* self = static_cast<Viewer*>(glfwGetWindowUserPointer(w));
  if (self == nullptr || width <= 0 || height <= 0) return;
  // The resize the viewer made itself before its first frame is no change.
  if (width == self->gl.view.windowWidth &&
      height == self->gl.view.windowHeight)
    return;
  self->gl.view.windowWidth = width;
  self->gl.view.windowHeight = height;
  self->dirty = true;
}

bool Viewer::prepare(double specularIntensity, double specularPower) {
  if (!gl.isUsable() || window == nullptr) return false;
  current.specularIntensity = specularIntensity;
  current.specularPower = specularPower;
  current.photographs = gl.hasPhotographs();
  glfwSetWindowUserPointer(window, this);
  glfwSetKeyCallback(window, onKey);
  glfwSetMouseButtonCallback(window, onButton);
  glfwSetCursorPosCallback(window, onCursor);
  glfwSetScrollCallback(window, onScroll);
  glfwSetCharCallback(window, onCharacter);
  glfwSetFramebufferSizeCallback(window, onFramebuffer);
  sizeWindow();
  gl.prepareDecimatedMesh(settings.movingTriangleBudget);
  // The window was created as "Window"; before its first frame is shown it
  // names what that frame shows, so the user need not change anything to
  // learn the object, the light and the shading.
  shownTitle = viewerTitle(current, settings.objectName);
  glfwSetWindowTitle(window, shownTitle.c_str());
  return true;
}

bool Viewer::capture(const std::string& path,
                     double specularIntensity,
                     double specularPower,
                     std::string* why,
                     int frames) {
  if (!prepare(specularIntensity, specularPower)) {
    if (why) *why = "the renderer was not set up";
    return false;
  }
  frames = std::max(frames, 2);
  bool saved = false;
  const auto observer = frameObserver;
  frameObserver = [&](const Viewer& viewer) {
    if (observer) observer(viewer);
    if (viewer.framesDrawn() == frames) {
      saved =
          saveBackBuffer(path, gl.view.windowWidth, gl.view.windowHeight, why);
    }
  };
  for (int frame = 0; frame < frames; ++frame) {
    // Only a first frame may be coarse: the picture is of the full mesh.
    if (frame > 0) gl.finishFullMesh();
    drawFrame();
    glfwPollEvents();
  }
  frameObserver = observer;
  return saved;
}

void Viewer::run(double specularIntensity, double specularPower) {
  if (!prepare(specularIntensity, specularPower)) {
    settings.reporter->error() << "Error: the renderer was not set up; there "
                                  "is nothing to render."
                               << std::endl;
    return;
  }

  const auto ending = [this] {
    return quit || glfwGetKey(window, GLFW_KEY_ESCAPE) == GLFW_PRESS ||
           glfwWindowShouldClose(window) != 0;
  };
  dirty = true;
  while (true) {
    if (dirty && gl.view.windowWidth > 0 && gl.view.windowHeight > 0) {
      dirty = false;
      drawFrame();
    }
    if (ending()) break;
    if (dirty && panelAppearing) {
      // A panel just shown lays itself out unseen first: its next frame is
      // drawn at once. Waiting for input would leave it unseen whenever the
      // press and the release of Tab were handled together, as no later
      // event would come to bring that frame.
      glfwPollEvents();
    } else if (fullOwed) {
      // The coarse frame is up: the full mesh is built band by band, with
      // the input handled between bands, and drawn once it is complete.
      if (gl.advanceFullMesh()) {
        fullOwed = false;
        dirty = true;
      }
      glfwPollEvents();
    } else if (settlePending && drag == Drag::None) {
      // After a wheel or key move, the full mesh once input pauses.
      dirty = false;
      glfwWaitEventsTimeout(kSettleSeconds);
      if (!dirty) {
        settlePending = false;
        if (moving) {
          moving = false;
          dirty = true;
        }
      }
    } else {
      glfwWaitEvents();
    }
    if (ending()) break;
  }
}
