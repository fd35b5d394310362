/*
 * The constructor leaves usable false, so isUsable() returns false; window starts null.
 */
#include "renderer.hpp"

GLFWwindow* window = nullptr;

OpenGL::OpenGL(cv::Mat, cv::Mat, cv::Mat, cv::Mat, int, int) {}
OpenGL::~OpenGL() {}
void OpenGL::computeResiduals(double&, double&) {}
