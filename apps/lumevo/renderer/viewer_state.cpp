/*
 * Holds the viewer's rules for camera, light, shading values and view mode, as functions on a
 * ViewerState that need no window. applyKey maps a key to a change and returns the action the
 * viewer has to carry out; it shares orbitBy, zoomBy and panBy with any other input that moves the
 * camera. Light moves, by arrow key or by dragLight, rotate the light with rotateTowards and then
 * keep it in front of the relief with ontoHemisphere. Changes of camera or light can rule out the
 * difference view, so keepModeValid has to run after them.
 */
#include "viewer_state.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <iomanip>
#include <sstream>

namespace {

// Short of a quarter turn (1.5708), where cos(pitch) would reach 0 and the line of sight would no
// longer depend on the yaw.
constexpr float kPitchLimit = 1.5f;  // about 86 degrees
// The panel's sliders repeat these limits: zoom 0.1 to 50, and the power as exponents -6 to 12,
// which are 1/64 and 4096. Change both places together.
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

// A step of 0.05 in binary drifts; the intensity stays on the 0.05 grid
// when it started there.
double stepIntensity(double value, double step) {
  double next = std::clamp(value + step, 0.0, 1.0);
  // Snaps only rounding noise. 0.5 + 0.05 lands on 0.55, while 0.33 set with the slider steps to
  // 0.38, is 0.02 away from the grid point 0.4, and stays 0.38.
  const double snapped = std::round(next * 20.0) / 20.0;
  if (std::abs(snapped - next) < 1e-9) next = snapped;
  return next;
}

// Turns v by the rotation that takes from to to along the shortest arc; v itself need not lie near
// either.
glm::vec3 rotateTowards(glm::vec3 v, glm::vec3 from, glm::vec3 to) {
  from = glm::normalize(from);
  to = glm::normalize(to);
  const glm::vec3 axis = glm::cross(from, to);
  const float sine = glm::length(axis);
  // Parallel and opposite directions give no usable axis, and a zero vector gives NaN after
  // normalizing. The negated test catches all of these and leaves v as it is.
  if (!(sine > 1e-7f)) return v;
  const float angle = std::atan2(sine, glm::dot(from, to));
  return glm::angleAxis(angle, axis / sine) * v;
}

// Returns a unit vector with z of at least kLowestLightZ. A vector too short to have a direction
// becomes a light straight from the front.
glm::vec3 ontoHemisphere(glm::vec3 light) {
  if (!(glm::length(light) > 1e-6f)) return glm::vec3(0.0f, 0.0f, 1.0f);
  light = glm::normalize(light);
  if (light.z >= kLowestLightZ) return light;
  // A light that is too low keeps its compass direction and is raised to the lowest elevation:
  // (0.6, 0, -0.8) becomes about (0.9998, 0, 0.02). One straight behind has no such direction and
  // gets the x axis.
  glm::vec2 across(light.x, light.y);
  across = glm::length(across) > 1e-6f ? glm::normalize(across)
                                       : glm::vec2(1.0f, 0.0f);
  across *= std::sqrt(1.0f - kLowestLightZ * kLowestLightZ);
  return glm::vec3(across, kLowestLightZ);
}

}  // namespace

void cameraAxes(float yaw,
                float pitch,
                glm::vec3& direction,
                glm::vec3& right,
                glm::vec3& up) {
  // At the front view, yaw pi and pitch 0, this gives a line of sight along -z, right along +x and
  // up along +y.
  direction = glm::vec3(std::cos(pitch) * std::sin(yaw),
                        std::sin(pitch),
                        std::cos(pitch) * std::cos(yaw));
  const double halfPi = 1.5707963267948966;
  // The right axis has no y part, so the horizon stays level at any pitch. It is perpendicular to
  // the line of sight, which makes the cross product below a unit vector too.
  right = glm::vec3(
      static_cast<float>(std::sin(static_cast<double>(yaw) - halfPi)),
      0.0f,
      static_cast<float>(std::cos(static_cast<double>(yaw) - halfPi)));
  up = glm::cross(right, direction);
}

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
  // A free light hides the selected one without changing the index, so clearing it brings the
  // captured light back. With no valid index the light comes from the front.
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
  // A whole window height is half a turn before clamping; dragging up by a quarter (down = -0.25)
  // adds about 0.785 to the pitch.
  state.pitch =
      std::clamp(state.pitch - down * 3.1415927f, -kPitchLimit, kPitchLimit);
}

void zoomBy(ViewerState& state, float factor) {
  // Zero, negative, infinite and NaN factors are ignored; the negated comparison is what catches
  // NaN.
  if (!(factor > 0.0f) || !std::isfinite(factor)) return;
  state.zoom = std::clamp(state.zoom * factor, kZoomLow, kZoomHigh);
}

void panBy(ViewerState& state, float right, float up) {
  glm::vec3 direction, rightAxis, upAxis;
  cameraAxes(state.yaw, state.pitch, direction, rightAxis, upAxis);
  state.target += right * rightAxis + up * upAxis;
}

void resetView(ViewerState& state) {
  // frontView compares yaw and pitch exactly, so these must be the same constants for the
  // difference view to be allowed again.
  state.yaw = kFrontYaw;
  state.pitch = 0.0f;
  state.zoom = 1.0f;
  state.target = glm::vec3(0.0f);
}

// orbitBy does not call this, so code that orbits outside applyKey has to do so itself.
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
  // The sphere's diameter is the shorter side, which keeps it round in a window of any shape. A
  // window without area only gets the light normalized and raised.
  const float side = std::min(size.x, size.y);
  if (!(side > 0.0f)) return ontoHemisphere(light);
  const auto onSphere = [&](glm::vec2 p) {
    // Moves the origin to the window's centre and turns y up. In a window of 800 x 600, pixel
    // (400, 300) maps to (0, 0, 1) and (700, 300) to the rim at (1, 0, 0), so a drag between them
    // turns by 90 degrees.
    glm::vec3 s((2.0f * p.x - size.x) / side, (size.y - 2.0f * p.y) / side, 0);
    const float r2 = s.x * s.x + s.y * s.y;
    if (r2 < 1.0f) {
      s.z = std::sqrt(1.0f - r2);
    } else {
      // Outside the sphere the point is pulled to the nearest place on the rim, so the drag goes
      // on without a jump.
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
    // Choosing the current light again changes nothing, unless a free light is replacing it; then
    // the key returns to the captured one.
    if (index == state.light && !state.freeLight) return ViewerAction::None;
    state.light = index;
    state.freeLight.reset();
    return ViewerAction::Redraw;
  };
  const auto moveLight = [&](float right, float up) {
    glm::vec3 direction, rightAxis, upAxis;
    cameraAxes(state.yaw, state.pitch, direction, rightAxis, upAxis);
    // The rotation is built around the camera and then applied to the light, wherever that is. The
    // target is the direction towards the camera, shifted sideways by tan(5 degrees), about
    // 0.0875, which tilts it by 5 degrees towards the arrow.
    const glm::vec3 from = -direction;
    const glm::vec3 to = glm::normalize(
        from + std::tan(kOrbitKeyStep * 6.2831853f) *
                   (right * rightAxis + up * glm::normalize(upAxis)));
    state.freeLight =
        ontoHemisphere(rotateTowards(state.lightDirection(), from, to));
    return ViewerAction::Redraw;
  };
  const auto arrow = [&](float right, float up) {
    // Ctrl is tested first, so it wins when Shift is held as well.
    if (control) return moveLight(right, up);
    if (shift) {
      // The orbited point moves against the arrow, so the relief moves with it. Dividing by the
      // zoom keeps the step the same share of the view: 0.05 at zoom 1, 0.025 at zoom 2.
      panBy(state,
            -right * kPanKeyStep / state.zoom,
            -up * kPanKeyStep / state.zoom);
    } else {
      // orbitBy turns by pi for 1, so the fraction of a full turn is doubled: 2 * 5/360 * pi is 5
      // degrees.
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
          // Adding count - 1 steps back without a negative remainder: with 12 lights, index 0 goes
          // to (0 + 11) % 12 = 11.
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
      case GLFW_KEY_W:
        state.wireframe = !state.wireframe;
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
        // Runs at most twice, as Difference is the only mode skipped: from heights, 3, it passes 4
        // when that is not allowed and wraps to shaded, 0.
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
      // From here on the keys leave the state alone and only name what the viewer has to do.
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
      case GLFW_KEY_Q:
        action = ViewerAction::Quit;
        break;
      default:
        break;
    }
  }
  // An orbit or a moved light may have ended the conditions of the difference view during this
  // call.
  keepModeValid(state);
  return action;
}

// ViewerPanel::draw cuts the first line off as a heading, so the keys must start on the second. A
// key changed in applyKey has to be changed here too.
std::string viewerKeyHelp() {
  // One column of keys, wide enough for the longest, so that the list reads
  // as a table on the terminal and in the window alike.
  return "Keys of the viewer:\n"
         "  1-9, 0                      select captured light 1-9, 10\n"
         "  [ ]                         previous / next captured light\n"
         "  left drag, arrows           orbit the relief\n"
         "  Ctrl+left drag, right drag  move the light\n"
         "  Ctrl+arrows                 move the light\n"
         "  wheel, Page Up / Page Down  zoom\n"
         "  middle drag, Shift+arrows   pan\n"
         "  R                           reset the view\n"
         "  P                           orthographic / perspective\n"
         "  W                           wireframe on / off\n"
         "  - =                         halve / double the specular power\n"
         "  , .                         specular intensity down / up by 0.05\n"
         "  V                           next view: shaded, albedo, normals, "
         "heights, difference\n"
         "  S                           save a screenshot\n"
         "  Tab                         show / hide the panel\n"
         "  H                           show / hide this list\n"
         "  Q, Escape                   quit\n";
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
  // The intensity is printed with two decimals, then defaultfloat drops the fixed form for the
  // power: 0.5 and 2 read "0.50, 2".
  title << " | specular " << std::fixed << std::setprecision(2)
        << state.specularIntensity << ", " << std::defaultfloat
        << std::setprecision(6) << state.specularPower << " | "
        << viewModeName(state.mode);
  if (state.wireframe) title << " | wireframe";
  return title.str();
}
