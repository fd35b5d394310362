#include "viewer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <glm/gtc/quaternion.hpp>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "file_io.hpp"
#include "renderer.hpp"
#include "screenshot.hpp"
#include "viewer_panel.hpp"

namespace {

constexpr float kPitchLimit = 1.5f;  // about 86 degrees
constexpr float kZoomLow = 0.1f;
constexpr float kZoomHigh = 50.0f;
constexpr double kPowerLow = 1.0 / 64.0;
constexpr double kPowerHigh = 4096.0;
// Lowest elevation of a dragged light, so it never goes behind the relief.
constexpr float kLowestLightZ = 0.02f;
// Keyboard steps: an orbit of 5 degrees, a pan of 5 % of the view, a zoom
// of a quarter.
constexpr float kOrbitKeyStep = 5.0f / 360.0f;
constexpr float kPanKeyStep = 0.05f;
constexpr float kZoomKeyStep = 1.25f;
// Seconds without input after a wheel or key move before the full mesh is
// drawn again.
constexpr double kSettleSeconds = 0.25;

// A step of 0.05 in binary drifts; the intensity stays on the 0.05 grid
// when it started there.
double stepIntensity(double value, double step) {
  double next = std::clamp(value + step, 0.0, 1.0);
  const double snapped = std::round(next * 20.0) / 20.0;
  if (std::abs(snapped - next) < 1e-9) next = snapped;
  return next;
}

glm::vec3 rotateTowards(glm::vec3 v, glm::vec3 from, glm::vec3 to) {
  from = glm::normalize(from);
  to = glm::normalize(to);
  const glm::vec3 axis = glm::cross(from, to);
  const float sine = glm::length(axis);
  if (!(sine > 1e-7f)) return v;
  const float angle = std::atan2(sine, glm::dot(from, to));
  return glm::angleAxis(angle, axis / sine) * v;
}

glm::vec3 ontoHemisphere(glm::vec3 light) {
  if (!(glm::length(light) > 1e-6f)) return glm::vec3(0.0f, 0.0f, 1.0f);
  light = glm::normalize(light);
  if (light.z >= kLowestLightZ) return light;
  glm::vec2 across(light.x, light.y);
  across = glm::length(across) > 1e-6f ? glm::normalize(across)
                                       : glm::vec2(1.0f, 0.0f);
  across *= std::sqrt(1.0f - kLowestLightZ * kLowestLightZ);
  return glm::vec3(across, kLowestLightZ);
}

// Camera axes as the renderer builds them from the two angles.
void cameraAxes(float yaw,
                float pitch,
                glm::vec3& direction,
                glm::vec3& right,
                glm::vec3& up) {
  direction = glm::vec3(std::cos(pitch) * std::sin(yaw),
                        std::sin(pitch),
                        std::cos(pitch) * std::cos(yaw));
  const double halfPi = 1.5707963267948966;
  right = glm::vec3(
      static_cast<float>(std::sin(static_cast<double>(yaw) - halfPi)),
      0.0f,
      static_cast<float>(std::cos(static_cast<double>(yaw) - halfPi)));
  up = glm::cross(right, direction);
}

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

const char* viewModeName(ViewMode mode) {
  switch (mode) {
    case ViewMode::Shaded:
      return "shaded";
    case ViewMode::Albedo:
      return "albedo";
    case ViewMode::Normals:
      return "normals";
    case ViewMode::Heights:
      return "heights";
    case ViewMode::Difference:
      return "difference";
  }
  return "shaded";
}

glm::vec3 ViewerState::lightDirection() const {
  if (freeLight) return *freeLight;
  if (light >= 0 && light < static_cast<int>(lights.size())) {
    return lights[light];
  }
  return glm::vec3(0.0f, 0.0f, 1.0f);
}

void orbitBy(ViewerState& state, float right, float down) {
  // A drag to the right turns the relief to the right, so the camera goes
  // left; a drag up tips its top away from the viewer.
  state.yaw -= right * 3.1415927f;
  state.pitch =
      std::clamp(state.pitch - down * 3.1415927f, -kPitchLimit, kPitchLimit);
}

void zoomBy(ViewerState& state, float factor) {
  if (!(factor > 0.0f) || !std::isfinite(factor)) return;
  state.zoom = std::clamp(state.zoom * factor, kZoomLow, kZoomHigh);
}

void panBy(ViewerState& state, float right, float up) {
  glm::vec3 direction, rightAxis, upAxis;
  cameraAxes(state.yaw, state.pitch, direction, rightAxis, upAxis);
  state.target += right * rightAxis + up * upAxis;
}

void resetView(ViewerState& state) {
  state.yaw = kFrontYaw;
  state.pitch = 0.0f;
  state.zoom = 1.0f;
  state.target = glm::vec3(0.0f);
}

void keepModeValid(ViewerState& state) {
  if (state.mode == ViewMode::Difference && !state.differenceAllowed()) {
    state.mode = ViewMode::Shaded;
  }
}

glm::vec3 dragLight(glm::vec3 light,
                    glm::vec2 from,
                    glm::vec2 to,
                    glm::vec2 size,
                    const glm::mat3& viewToWorld) {
  const float side = std::min(size.x, size.y);
  if (!(side > 0.0f)) return ontoHemisphere(light);
  const auto onSphere = [&](glm::vec2 p) {
    glm::vec3 s((2.0f * p.x - size.x) / side, (size.y - 2.0f * p.y) / side, 0);
    const float r2 = s.x * s.x + s.y * s.y;
    if (r2 < 1.0f) {
      s.z = std::sqrt(1.0f - r2);
    } else {
      s /= std::sqrt(r2);
    }
    return viewToWorld * s;
  };
  return ontoHemisphere(rotateTowards(light, onSphere(from), onSphere(to)));
}

ViewerAction applyKey(ViewerState& state, int key, int mods) {
  const int count = static_cast<int>(state.lights.size());
  const bool shift = (mods & GLFW_MOD_SHIFT) != 0;
  const bool control = (mods & GLFW_MOD_CONTROL) != 0;
  const auto selectLight = [&](int index) {
    if (index < 0 || index >= count) return ViewerAction::None;
    if (index == state.light && !state.freeLight) return ViewerAction::None;
    state.light = index;
    state.freeLight.reset();
    return ViewerAction::Redraw;
  };
  const auto moveLight = [&](float right, float up) {
    glm::vec3 direction, rightAxis, upAxis;
    cameraAxes(state.yaw, state.pitch, direction, rightAxis, upAxis);
    const glm::vec3 from = -direction;
    const glm::vec3 to = glm::normalize(
        from + std::tan(kOrbitKeyStep * 6.2831853f) *
                   (right * rightAxis + up * glm::normalize(upAxis)));
    state.freeLight =
        ontoHemisphere(rotateTowards(state.lightDirection(), from, to));
    return ViewerAction::Redraw;
  };
  const auto arrow = [&](float right, float up) {
    if (control) return moveLight(right, up);
    if (shift) {
      panBy(state,
            -right * kPanKeyStep / state.zoom,
            -up * kPanKeyStep / state.zoom);
    } else {
      orbitBy(state, right * kOrbitKeyStep * 2.0f, -up * kOrbitKeyStep * 2.0f);
    }
    return ViewerAction::CameraMoved;
  };

  ViewerAction action = ViewerAction::None;
  if (key >= GLFW_KEY_1 && key <= GLFW_KEY_9) {
    action = selectLight(key - GLFW_KEY_1);
  } else {
    switch (key) {
      case GLFW_KEY_0:
        action = selectLight(9);
        break;
      case GLFW_KEY_LEFT_BRACKET:
      case GLFW_KEY_RIGHT_BRACKET:
        if (count > 0) {
          const int step = key == GLFW_KEY_RIGHT_BRACKET ? 1 : count - 1;
          state.light = (state.light + step) % count;
          state.freeLight.reset();
          action = ViewerAction::Redraw;
        }
        break;
      case GLFW_KEY_R:
        resetView(state);
        action = ViewerAction::Redraw;
        break;
      case GLFW_KEY_P:
        state.perspective = !state.perspective;
        action = ViewerAction::Redraw;
        break;
      case GLFW_KEY_MINUS:
      case GLFW_KEY_KP_SUBTRACT:
        state.specularPower =
            std::clamp(state.specularPower / 2.0, kPowerLow, kPowerHigh);
        action = ViewerAction::Redraw;
        break;
      case GLFW_KEY_EQUAL:
      case GLFW_KEY_KP_ADD:
        state.specularPower =
            std::clamp(state.specularPower * 2.0, kPowerLow, kPowerHigh);
        action = ViewerAction::Redraw;
        break;
      case GLFW_KEY_COMMA:
        state.specularIntensity = stepIntensity(state.specularIntensity, -0.05);
        action = ViewerAction::Redraw;
        break;
      case GLFW_KEY_PERIOD:
        state.specularIntensity = stepIntensity(state.specularIntensity, 0.05);
        action = ViewerAction::Redraw;
        break;
      case GLFW_KEY_V: {
        int next = static_cast<int>(state.mode);
        do {
          next = (next + 1) % 5;
        } while (static_cast<ViewMode>(next) == ViewMode::Difference &&
                 !state.differenceAllowed());
        state.mode = static_cast<ViewMode>(next);
        action = ViewerAction::Redraw;
        break;
      }
      case GLFW_KEY_LEFT:
        action = arrow(-1.0f, 0.0f);
        break;
      case GLFW_KEY_RIGHT:
        action = arrow(1.0f, 0.0f);
        break;
      case GLFW_KEY_UP:
        action = arrow(0.0f, 1.0f);
        break;
      case GLFW_KEY_DOWN:
        action = arrow(0.0f, -1.0f);
        break;
      case GLFW_KEY_PAGE_UP:
        zoomBy(state, kZoomKeyStep);
        action = ViewerAction::CameraMoved;
        break;
      case GLFW_KEY_PAGE_DOWN:
        zoomBy(state, 1.0f / kZoomKeyStep);
        action = ViewerAction::CameraMoved;
        break;
      case GLFW_KEY_H:
        action = ViewerAction::Help;
        break;
      case GLFW_KEY_S:
        action = ViewerAction::Screenshot;
        break;
      case GLFW_KEY_TAB:
        action = ViewerAction::TogglePanel;
        break;
      case GLFW_KEY_ESCAPE:
        action = ViewerAction::Quit;
        break;
      default:
        break;
    }
  }
  keepModeValid(state);
  return action;
}

std::string viewerKeyHelp() {
  return "Keys of the viewer:\n"
         "  1-9, 0       select captured light 1-9, 10\n"
         "  [ ]          previous / next captured light\n"
         "  left drag    move the light over the hemisphere\n"
         "  Ctrl+arrows  move the light\n"
         "  right drag, Shift+left drag, arrows   orbit the relief\n"
         "  wheel, Page Up / Page Down            zoom\n"
         "  middle drag, Shift+arrows             pan\n"
         "  R            reset the view\n"
         "  P            orthographic / perspective\n"
         "  - =          halve / double the specular power\n"
         "  , .          specular intensity down / up by 0.05\n"
         "  V            next view: shaded, albedo, normals, heights, "
         "difference\n"
         "  S            save a screenshot\n"
         "  Tab          show / hide the panel\n"
         "  H            this list\n"
         "  Escape       quit\n";
}

std::string viewerTitle(const ViewerState& state, const std::string& object) {
  std::ostringstream title;
  title << "lumevo";
  if (!object.empty()) title << ": " << object;
  title << " | light ";
  if (state.freeLight) {
    title << "free";
  } else {
    title << state.light + 1 << " of " << state.lights.size();
  }
  title << " | specular " << std::fixed << std::setprecision(2)
        << state.specularIntensity << ", " << std::defaultfloat
        << std::setprecision(6) << state.specularPower << " | "
        << viewModeName(state.mode);
  return title.str();
}

// ---------------------------------------------------------------------------

Viewer::Viewer(OpenGL& renderer, ViewerSettings settings)
    : gl(renderer), settings(std::move(settings)) {
  const cv::Mat& rows = gl.lightDirections;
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
    current.light = gl.lightIndex;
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
  // The window keeps the map's shape: grown to the minimum, or shrunk to the
  // screen, never below the minimum.
  double scale = 1.0;
  if (width < settings.minimumWidth || height < settings.minimumHeight) {
    scale = std::max(static_cast<double>(settings.minimumWidth) / width,
                     static_cast<double>(settings.minimumHeight) / height);
  }
  const GLFWvidmode* screen = glfwGetVideoMode(glfwGetPrimaryMonitor());
  if (screen != nullptr &&
      (width * scale > screen->width || height * scale > screen->height)) {
    const double fit = std::min(static_cast<double>(screen->width) / width,
                                static_cast<double>(screen->height) / height);
    const double least =
        std::max(static_cast<double>(settings.minimumWidth) / width,
                 static_cast<double>(settings.minimumHeight) / height);
    scale = std::max(fit, least);
  }
  if (scale != 1.0) {
    glfwSetWindowSize(window,
                      static_cast<int>(std::lround(width * scale)),
                      static_cast<int>(std::lround(height * scale)));
  }
  glfwGetFramebufferSize(window, &width, &height);
  if (scale != 1.0) {
    // A software GL may notice a new window size only at the next swap;
    // until then the first frame would land in a buffer of the old size.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glfwSwapBuffers(window);
  }
  if (width > 0 && height > 0) {
    gl.windowWidth = width;
    gl.windowHeight = height;
  }
}

void Viewer::applyState() {
  gl.lightIndex = current.light;
  gl.freeLightDirection = current.freeLight;
  gl.viewMode = static_cast<int>(current.mode);
  gl.perspectiveProjection = current.perspective;
  gl.cameraYaw = current.yaw;
  gl.cameraPitch = current.pitch;

  // The relief fits the window: its height fills it, unless the window is
  // narrower than the map, when its width does.
  float fit = 1.0f;
  if (!gl.normalMap.empty() && gl.windowWidth > 0 && gl.windowHeight > 0) {
    const float map = static_cast<float>(gl.normalMap.cols) /
                      static_cast<float>(gl.normalMap.rows);
    const float view = static_cast<float>(gl.windowWidth) /
                       static_cast<float>(gl.windowHeight);
    fit = std::max(1.0f, map / view);
  }
  gl.orthographicHalfHeight = 0.5f * fit / current.zoom;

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
  gl.cameraPosition = current.target + distance * back;
}

void Viewer::drawFrame() {
  if (current.mode == ViewMode::Albedo && !albedoTried && !gl.hasAlbedo()) {
    albedoTried = true;
    if (settings.albedo) gl.setAlbedo(settings.albedo());
  }
  applyState();
  const bool decimated = moving && gl.decimationStep() > 1;
  gl.drawDecimated = decimated;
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
  gl.renderPolygons(current.specularIntensity, current.specularPower);
  if (panelVisible && panel) {
    handle(panel->draw(current, settings.objectName));
    // The panel lays itself out a frame late (a new window sizes itself
    // unseen; a click shows on the frame after it), so it gets one more.
    if (panelFramesOwed > 0) {
      --panelFramesOwed;
      dirty = true;
    }
  }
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
  if (saveBackBuffer(path, gl.windowWidth, gl.windowHeight, &why)) {
    std::cout << "Screenshot written to " << path << std::endl;
  } else {
    std::cerr << "Error: the screenshot " << path << " was not written: " << why
              << "." << std::endl;
  }
}

void Viewer::updateTitle() {
  // The window opens as "Window"; the title follows the state once it
  // changes.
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
      std::cout << viewerKeyHelp() << std::flush;
      break;
    case ViewerAction::Screenshot:
      screenshotRequested = true;
      dirty = true;
      break;
    case ViewerAction::TogglePanel:
      panelVisible = !panelVisible;
      if (panelVisible && !panel) panel = std::make_unique<ViewerPanel>(window);
      // A panel shown for the first time measures itself unseen for up to
      // two frames; without them it would wait for the next input to appear.
      panelFramesOwed = 2;
      dirty = true;
      break;
    case ViewerAction::Quit:
      quit = true;
      break;
  }
}

void Viewer::onKey(GLFWwindow* w, int key, int code, int action, int mods) {
  auto* self = static_cast<Viewer*>(glfwGetWindowUserPointer(w));
  if (self == nullptr) return;
  if (self->panelVisible && self->panel) {
    self->panel->key(key, code, action, mods);
    self->dirty = true;
    self->panelFramesOwed = 1;
    // Typing into a field of the panel is not a command, except Escape.
    if (self->panel->wantsKeyboard() && key != GLFW_KEY_ESCAPE) return;
  }
  if (action == GLFW_RELEASE) return;
  self->handle(applyKey(self->current, key, mods));
}

void Viewer::onCharacter(GLFWwindow* w, unsigned int c) {
  auto* self = static_cast<Viewer*>(glfwGetWindowUserPointer(w));
  if (self == nullptr || !self->panelVisible || !self->panel) return;
  self->panel->character(c);
  self->dirty = true;
}

void Viewer::onButton(GLFWwindow* w, int button, int action, int mods) {
  auto* self = static_cast<Viewer*>(glfwGetWindowUserPointer(w));
  if (self == nullptr) return;
  if (self->panelVisible && self->panel) {
    self->panel->button(button, action, mods);
    self->dirty = true;
    self->panelFramesOwed = 1;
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
  if (button == GLFW_MOUSE_BUTTON_LEFT) {
    self->drag = (mods & GLFW_MOD_SHIFT) != 0 ? Drag::Orbit : Drag::Light;
  } else if (button == GLFW_MOUSE_BUTTON_RIGHT) {
    self->drag = Drag::Orbit;
  } else if (button == GLFW_MOUSE_BUTTON_MIDDLE) {
    self->drag = Drag::Pan;
  }
}

void Viewer::onCursor(GLFWwindow* w, double x, double y) {
  auto* self = static_cast<Viewer*>(glfwGetWindowUserPointer(w));
  if (self == nullptr) return;
  // The panel follows the pointer (hover, slider drags).
  if (self->panelVisible) self->dirty = true;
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
          glm::transpose(glm::mat3(self->gl.viewMatrix));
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
              ? glm::length(self->gl.cameraPosition - state.target) *
                    std::tan(glm::radians(self->gl.fieldOfView) * 0.5f)
              : self->gl.orthographicHalfHeight;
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
  if (self->panelVisible && self->panel) {
    self->panel->scroll(0.0, dy);
    self->dirty = true;
    self->panelFramesOwed = 1;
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
  if (width == self->gl.windowWidth && height == self->gl.windowHeight) return;
  self->gl.windowWidth = width;
  self->gl.windowHeight = height;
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
  // The title stays the window's own until the state first changes.
  shownTitle = viewerTitle(current, settings.objectName);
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
      saved = saveBackBuffer(path, gl.windowWidth, gl.windowHeight, why);
    }
  };
  for (int frame = 0; frame < frames; ++frame) {
    drawFrame();
    glfwPollEvents();
  }
  frameObserver = observer;
  return saved;
}

void Viewer::run(double specularIntensity, double specularPower) {
  if (!prepare(specularIntensity, specularPower)) {
    std::cerr << "Error: the renderer was not set up; there is nothing to "
                 "render."
              << std::endl;
    return;
  }

  const auto ending = [this] {
    return quit || glfwGetKey(window, GLFW_KEY_ESCAPE) == GLFW_PRESS ||
           glfwWindowShouldClose(window) != 0;
  };
  dirty = true;
  while (true) {
    if (dirty && gl.windowWidth > 0 && gl.windowHeight > 0) {
      dirty = false;
      drawFrame();
    }
    if (ending()) break;
    if (settlePending && drag == Drag::None) {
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
