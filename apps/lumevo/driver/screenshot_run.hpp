#pragma once

#include <string>

class OpenGL;

// True when a window could be opened: GLFW initialises against the display.
// Leaves GLFW terminated, as it was.
bool displayAvailable();

// Draws `frames` frames (at least two) as the render loop does, reads the
// back buffer of the last one before it is swapped and writes it as the PNG
// `path`, the window's size. False with `why` when the renderer is not usable
// or the picture could not be saved.
bool takeScreenshot(OpenGL& renderer,
                    const std::string& path,
                    double specularIntensity,
                    double specularPower,
                    std::string* why = nullptr,
                    int frames = 2);
