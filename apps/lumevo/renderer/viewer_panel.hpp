#pragma once

#include <optional>
#include <string>
#include <utility>

#include "viewer_overlay.hpp"
#include "viewer_state.hpp"

struct GLFWwindow;

// What is drawn over the relief in one frame.
struct OverlayLayers {
  bool panel = false;  // the sliders, in a strip along the left edge
  bool keys = false;   // the key table, in the middle
  std::optional<ColourBar> bar;
};

// The layer drawn over the relief: the panel toggled with Tab (the viewer's
// values with sliders; everything on it is also on a key), the key table of
// H and the colour bar of the heights and difference views. Created on first
// use; it draws into the window's back buffer after the shaded pass.
class ViewerPanel {
 public:
  // Width of the panel's strip, in window coordinates. The relief is laid
  // out in the rest of the window while the panel is shown.
  static constexpr float kWidth = 280.0f;

  explicit ViewerPanel(GLFWwindow* window);
  ~ViewerPanel();
  ViewerPanel(const ViewerPanel&) = delete;
  ViewerPanel& operator=(const ViewerPanel&) = delete;

  // Input for the layer, forwarded from the viewer's own callbacks.
  void key(int key, int scancode, int action, int mods);
  void character(unsigned int c);
  // A button's event at the pointer's place then, (x, y) in window
  // coordinates: the frame after it sees the press there, even when the
  // pointer has moved on since, as a press and a quick drag after it come
  // in one batch of events.
  void button(int button, int action, int mods, double x, double y);
  void scroll(double dx, double dy);
  // Whether the pointer is on a window of the layer, so that the viewer
  // leaves the mouse alone.
  bool wantsMouse() const;
  // Whether one of the panel's number fields is being typed into.
  bool editing() const;
  // Ends the typing into a field, as when the panel is hidden in the middle
  // of it: shown again, the panel must not still hold the keys.
  void dropEdit();

  // Lays out and draws one frame of the layers, applying what the user
  // changed on the panel; returns what the viewer must do about it.
  ViewerAction draw(ViewerState& state,
                    const std::string& object,
                    const OverlayLayers& layers);

 private:
  void drawPanel(ViewerState& state,
                 const std::string& object,
                 ViewerAction& action);

  GLFWwindow* window;
  std::optional<std::pair<double, double>> pressedAt;
};

// Whether a key goes to a number field being typed into rather than to the
// viewer: what such a field uses to enter and edit its number (digits, sign,
// point, exponent, * and /, the editing and moving keys, Enter, and the Ctrl
// shortcuts of the text). Every other key, V or R or a bracket, still
// reaches the viewer, and Tab and Escape always do.
bool numberFieldKey(int key, int mods);
