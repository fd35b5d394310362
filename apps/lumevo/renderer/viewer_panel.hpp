#pragma once

#include <string>

#include "viewer_state.hpp"

struct GLFWwindow;

// The on-screen panel, toggled with Tab: the viewer's values with sliders.
// Everything on it is also on a key. Created on first use; it draws into the
// window's back buffer after the shaded pass.
class ViewerPanel {
 public:
  explicit ViewerPanel(GLFWwindow* window);
  ~ViewerPanel();
  ViewerPanel(const ViewerPanel&) = delete;
  ViewerPanel& operator=(const ViewerPanel&) = delete;

  // Input for the panel, forwarded from the viewer's own callbacks.
  void key(int key, int scancode, int action, int mods);
  void character(unsigned int c);
  void button(int button, int action, int mods);
  void scroll(double dx, double dy);
  // Whether the pointer is on the panel, or one of its fields takes typed
  // text, so that the viewer leaves that input alone.
  bool wantsMouse() const;
  bool wantsKeyboard() const;

  // Lays out and draws one frame of the panel for `state`, applying what
  // the user changed on it; returns what the viewer must do about it.
  ViewerAction draw(ViewerState& state, const std::string& object);

 private:
  GLFWwindow* window;
};
