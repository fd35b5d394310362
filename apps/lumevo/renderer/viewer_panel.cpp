#include "viewer_panel.hpp"

#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "backends/imgui_impl_glfw.h"
#include "backends/imgui_impl_opengl3.h"

ViewerPanel::ViewerPanel(GLFWwindow* window) : window(window) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  // Nothing is written beside the user's files behind their back.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  ImGui_ImplOpenGL3_Init("#version 330 core");
}

ViewerPanel::~ViewerPanel() {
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
void ViewerPanel::button(int button, int action, int mods) {
  ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
}
void ViewerPanel::scroll(double dx, double dy) {
  ImGui_ImplGlfw_ScrollCallback(window, dx, dy);
}
bool ViewerPanel::wantsMouse() const { return ImGui::GetIO().WantCaptureMouse; }
bool ViewerPanel::wantsKeyboard() const { return ImGui::GetIO().WantTextInput; }

ViewerAction ViewerPanel::draw(ViewerState& state, const std::string& object) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  ViewerAction action = ViewerAction::None;
  const auto changed = [&](bool did) {
    if (did && action == ViewerAction::None) action = ViewerAction::Redraw;
  };

  ImGui::SetNextWindowPos(ImVec2(10, 10), ImGuiCond_FirstUseEver);
  ImGui::Begin(object.empty() ? "lumevo" : object.c_str(),
               nullptr,
               ImGuiWindowFlags_AlwaysAutoResize);
  const int count = static_cast<int>(state.lights.size());
  if (count > 0) {
    int light = state.light + 1;
    if (ImGui::SliderInt("light  1-9 0 [ ]", &light, 1, count)) {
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
    ImGui::SameLine();
    if (ImGui::Button("captured")) {
      state.freeLight.reset();
      changed(true);
    }
  }
  float intensity = static_cast<float>(state.specularIntensity);
  if (ImGui::SliderFloat(
          "specular intensity  , .", &intensity, 0.0f, 1.0f, "%.2f")) {
    state.specularIntensity =
        std::clamp(static_cast<double>(intensity), 0.0, 1.0);
    changed(true);
  }
  float exponent = static_cast<float>(std::log2(state.specularPower));
  if (ImGui::SliderFloat(
          "specular power, log2  - =", &exponent, -6.0f, 12.0f, "%.1f")) {
    state.specularPower = std::exp2(static_cast<double>(exponent));
    changed(true);
  }
  ImGui::Text("specular power %.4g", state.specularPower);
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
  float zoom = state.zoom;
  if (ImGui::SliderFloat("zoom  wheel",
                         &zoom,
                         0.1f,
                         50.0f,
                         "%.2f",
                         ImGuiSliderFlags_Logarithmic)) {
    zoomBy(state, zoom / state.zoom);
    changed(true);
  }
  if (ImGui::Button("reset view  R")) {
    resetView(state);
    changed(true);
  }
  ImGui::SameLine();
  if (ImGui::Button("screenshot  S")) action = ViewerAction::Screenshot;
  ImGui::TextUnformatted("H prints every key; Tab hides this panel.");
  ImGui::End();
  keepModeValid(state);

  ImGui::Render();
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  return action;
}
