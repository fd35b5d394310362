#pragma once

#include <glm/glm.hpp>
#include <optional>
#include <string>
#include <vector>

// What the user can change in the viewer and how keys and drags change it:
// plain values and functions, so that all of it can be exercised without a
// window.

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
  // The mesh's edges instead of its faces.
  bool wireframe = false;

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
  Help,         // the key table: printed, and shown or hidden in the window
  Screenshot,
  TogglePanel,
  Quit,
};

// The key table: applies a GLFW key (with its modifier bits) to the state.
ViewerAction applyKey(ViewerState& state, int key, int mods);

// The key list that H prints and shows, one line per key.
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

// Camera axes from the orbit angles, as the renderer builds its view from
// them: the line of sight, the right (horizontal) and the up axis.
void cameraAxes(float yaw,
                float pitch,
                glm::vec3& direction,
                glm::vec3& right,
                glm::vec3& up);
