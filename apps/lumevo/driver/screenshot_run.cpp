#include "screenshot_run.hpp"

#include <algorithm>

#include "renderer.hpp"
#include "screenshot.hpp"

bool displayAvailable() {
  if (!glfwInit()) return false;
  glfwTerminate();
  return true;
}

bool takeScreenshot(OpenGL& renderer,
                    const std::string& path,
                    double specularIntensity,
                    double specularPower,
                    std::string* why,
                    int frames) {
  if (!renderer.isUsable() || window == nullptr) {
    if (why) *why = "the renderer was not set up";
    return false;
  }
  frames = std::max(frames, 2);
  bool saved = false;
  for (int frame = 0; frame < frames; ++frame) {
    renderer.updateMatrices();
    renderer.renderShadowMap();
    renderer.renderPolygons(specularIntensity, specularPower);
    // The last frame is read before the swap, while it is still the back
    // buffer; the earlier ones let the window settle as a viewer's would.
    if (frame + 1 == frames) {
      saved = saveBackBuffer(
          path, renderer.view.windowWidth, renderer.view.windowHeight, why);
    }
    glfwSwapBuffers(window);
    glfwPollEvents();
  }
  return saved;
}
