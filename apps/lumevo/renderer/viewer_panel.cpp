/*
 * Draws the ImGui layer over the relief and turns what the user does on it into changes of the
 * ViewerState. The viewer forwards its GLFW events to key, character, button and scroll, which
 * hand them to ImGui for the next draw. draw opens a frame, lays out the colour bar, the panel and
 * the key table as asked, and renders them. drawPanel writes new values straight into the state
 * while it lays out the widgets, and the returned action tells the viewer what has to follow.
 */
#include "viewer_panel.hpp"

#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "backends/imgui_impl_glfw.h"
#include "backends/imgui_impl_opengl3.h"

ViewerPanel::ViewerPanel(GLFWwindow* window) : window(window) {
  IMGUI_CHECKVERSION();
  // The context must exist before GetIO, the style and both back-ends, which work on the current
  // context.
  ImGui::CreateContext();
  // Nothing is written beside the user's files behind their back.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::StyleColorsDark();
  // False keeps the back-end from installing its own GLFW callbacks; events reach it only through
  // the forwarding methods below.
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  ImGui_ImplOpenGL3_Init("#version 330 core");
}

ViewerPanel::~ViewerPanel() {
  // Teardown runs in the reverse order of the constructor: the back-ends still need the context
  // that goes last.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
}

void ViewerPanel::key(int key, int scancode, int action, int mods) {
  ImGui_ImplGlfw_KeyCallback(window, key, scancode, action, mods);
}
void ViewerPanel::character(unsigned int c) {
  ImGui_ImplGlfw_CharCallback(window, c);
}
void ViewerPanel::button(int button, int action, int mods, double x, double y) {
  ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
  // The first press since the last frame wins: a second one before the next draw does not move the
  // stored place. Releases are forwarded but never stored.
  if (action == GLFW_PRESS && !pressedAt) pressedAt = std::make_pair(x, y);
}
void ViewerPanel::scroll(double dx, double dy) {
  ImGui_ImplGlfw_ScrollCallback(window, dx, dy);
}
// ImGui works this flag out in NewFrame, so the answer is that of the last frame drawn.
bool ViewerPanel::wantsMouse() const { return ImGui::GetIO().WantCaptureMouse; }
bool ViewerPanel::editing() const {
  // Not io.WantTextInput: that is raised a frame after the field opens, and
  // the first key typed into it would reach the viewer as well.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // Both tests are needed: a slider being dragged is active without being a text field, and the
  // text state keeps its ID after a field has closed.
  return g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
}
void ViewerPanel::dropEdit() { ImGui::ClearActiveID(); }

bool numberFieldKey(int key, int mods) {
  if (key == GLFW_KEY_TAB || key == GLFW_KEY_ESCAPE) return false;
  // With Ctrl held these letters are text shortcuts, so Ctrl+V pastes while a plain V falls
  // through to false and changes the view. Other Ctrl combinations go on to the tests below, so
  // Ctrl+Left still belongs to the field.
  if ((mods & GLFW_MOD_CONTROL) != 0) {
    switch (key) {
      case GLFW_KEY_A:
      case GLFW_KEY_C:
      case GLFW_KEY_V:
      case GLFW_KEY_X:
      case GLFW_KEY_Y:
      case GLFW_KEY_Z:
        return true;
      default:
        break;
    }
  }
  if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) return true;
  if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9) return true;
  // + is Shift and =; = alone is no character of a number and still
  // doubles the specular power.
  if (key == GLFW_KEY_EQUAL) return (mods & GLFW_MOD_SHIFT) != 0;
  switch (key) {
    case GLFW_KEY_PERIOD:
    case GLFW_KEY_MINUS:
    case GLFW_KEY_SLASH:  // a number field also takes *2 or /2
    case GLFW_KEY_E:      // the exponent of 1e3
    case GLFW_KEY_KP_DECIMAL:
    case GLFW_KEY_KP_SUBTRACT:
    case GLFW_KEY_KP_ADD:
    case GLFW_KEY_KP_MULTIPLY:
    case GLFW_KEY_KP_DIVIDE:
    case GLFW_KEY_KP_ENTER:
    case GLFW_KEY_ENTER:
    case GLFW_KEY_BACKSPACE:
    case GLFW_KEY_DELETE:
    case GLFW_KEY_LEFT:
    case GLFW_KEY_RIGHT:
    case GLFW_KEY_HOME:
    case GLFW_KEY_END:
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
      return true;
    default:
      return false;
  }
}

ViewerAction ViewerPanel::draw(ViewerState& state,
                               const std::string& object,
                               const OverlayLayers& layers) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // The back-end reads where the pointer is now; a press is taken where it
  // happened, and the pointer's later moves count from the next frame on.
  if (pressedAt) {
    ImGui::GetIO().MousePos = ImVec2(static_cast<float>(pressedAt->first),
                                     static_cast<float>(pressedAt->second));
    pressedAt.reset();
  }
  ImGui::NewFrame();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ViewerAction action = ViewerAction::None;
  // Each layer is laid out independently of the others, and only the panel can change the state or
  // the action.
  if (layers.bar) drawColourBar(*layers.bar, size.x, size.y);
  if (layers.panel) drawPanel(state, object, action);
  if (layers.keys) {
    // The list without its heading, which the key table's own title says.
    std::string keys = viewerKeyHelp();
    // Erases up to and including the first line break, so this relies on viewerKeyHelp keeping its
    // heading on one line.
    const std::size_t heading = keys.find('\n');
    if (heading != std::string::npos) keys.erase(0, heading + 1);
    while (!keys.empty() && keys.back() == '\n') keys.pop_back();
    drawKeyTable(keys, size.x, size.y);
  }
  ImGui::Render();
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  return action;
}

void ViewerPanel::drawPanel(ViewerState& state,
                            const std::string& object,
                            ViewerAction& action) {
  // Reports a redraw only if nothing else has been asked for, so it never replaces an action
  // already set.
  const auto changed = [&](bool did) {
    if (did && action == ViewerAction::None) action = ViewerAction::Redraw;
  };
  // A strip along the left edge, of a fixed width that the viewer keeps the
  // relief clear of.
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(kWidth, ImGui::GetIO().DisplaySize.y),
                           ImGuiCond_Always);
  // Begin is paired with the End below whatever it returns. The null pointer leaves the window
  // without a close button.
  ImGui::Begin(object.empty() ? "lumevo" : object.c_str(),
               nullptr,
               ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                   ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoSavedSettings);
  // Half of the strip's width; ImGui prints each label to the right of its slider, in the other
  // half.
  ImGui::PushItemWidth(140.0f);
  const int count = static_cast<int>(state.lights.size());
  // Without captured lights the slider would have the empty range 1 to 0, so it is left out.
  if (count > 0) {
    int light = state.light + 1;
    if (ImGui::SliderInt("light  1-9 0 [ ]", &light, 1, count)) {
      // A value typed after Ctrl+click can lie outside the slider's range. With 12 lights, typing
      // 20 is clamped to 12 and stored as index 11.
      state.light = std::clamp(light, 1, count) - 1;
      state.freeLight.reset();
      changed(true);
    }
  }
  if (state.freeLight) {
    ImGui::Text("free light (%.2f, %.2f, %.2f)",
                state.freeLight->x,
                state.freeLight->y,
                state.freeLight->z);
    if (ImGui::Button("back to the captured light")) {
      state.freeLight.reset();
      changed(true);
    }
  }
  // The state holds a double and the slider a float. The value is written back only when the
  // slider was moved, so an untouched intensity is not rounded by the round trip.
  float intensity = static_cast<float>(state.specularIntensity);
  if (ImGui::SliderFloat("intensity  , .", &intensity, 0.0f, 1.0f, "%.2f")) {
    state.specularIntensity =
        std::clamp(static_cast<double>(intensity), 0.0, 1.0);
    changed(true);
  }
  // The slider works on the exponent: a power of 2 shows as 1, and -6 to 12 spans 1/64 to 4096.
  // The text below prints the power itself.
  float exponent = static_cast<float>(std::log2(state.specularPower));
  if (ImGui::SliderFloat("power, log2  - =", &exponent, -6.0f, 12.0f, "%.1f")) {
    state.specularPower = std::exp2(static_cast<double>(exponent));
    changed(true);
  }
  ImGui::Text("specular power %.4g", state.specularPower);
  // The order must follow the values of ViewMode, since the index is cast to the enum. Difference
  // stands last, so a count of 4 is enough to hide it.
  const char* names[] = {
      "shaded", "albedo", "normals", "heights", "difference"};
  int mode = static_cast<int>(state.mode);
  const int modes = state.differenceAllowed() ? 5 : 4;
  if (ImGui::Combo("view  V", &mode, names, modes)) {
    state.mode = static_cast<ViewMode>(mode);
    changed(true);
  }
  bool perspective = state.perspective;
  if (ImGui::Checkbox("perspective  P", &perspective)) {
    state.perspective = perspective;
    changed(true);
  }
  bool wireframe = state.wireframe;
  if (ImGui::Checkbox("wireframe  W", &wireframe)) {
    state.wireframe = wireframe;
    changed(true);
  }
  float zoom = state.zoom;
  if (ImGui::SliderFloat("zoom  wheel",
                         &zoom,
                         0.1f,
                         50.0f,
                         "%.2f",
                         ImGuiSliderFlags_Logarithmic)) {
    // zoomBy multiplies, so it gets the ratio: going from 2 to 5 passes 2.5. It also clamps a
    // typed value and ignores one that is zero or negative.
    zoomBy(state, zoom / state.zoom);
    changed(true);
  }
  if (ImGui::Button("reset view  R")) {
    resetView(state);
    changed(true);
  }
  ImGui::SameLine();
  // Set without the test in changed, so a screenshot takes precedence over a redraw from the same
  // frame.
  if (ImGui::Button("screenshot  S")) action = ViewerAction::Screenshot;
  ImGui::PopItemWidth();
  ImGui::Spacing();
  ImGui::TextWrapped(
      "Ctrl+click a slider to type its value. H shows every key; Tab hides "
      "this panel.");
  ImGui::End();
  keepModeValid(state);
}
