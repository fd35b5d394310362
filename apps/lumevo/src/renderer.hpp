#pragma once

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include <opencv2/core.hpp>

// The one window of the program, written by the OpenGL constructor.
extern GLFWwindow* window;

class OpenGL {
 public:
  OpenGL(cv::Mat heightMap,
         cv::Mat normalMap,
         cv::Mat texture,
         cv::Mat lightDirections,
         int windowWidth,
         int windowHeight);
  ~OpenGL();
  OpenGL(const OpenGL&) = delete;
  OpenGL& operator=(const OpenGL&) = delete;

  // False when construction stopped part-way (no GLFW, window, GLEW or a
  // complete shadow framebuffer); nothing but the destructor may run then.
  bool isUsable() const { return usable; }

  void computeResiduals(double& specularIntensity, double& specularPower);

 private:
  bool usable = false;
};
