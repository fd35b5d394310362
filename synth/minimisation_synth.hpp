#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace lumevo_synth {

// A T-shirt on a grey backdrop, 8-bit blue, green, red: navy stripes (no red
// component), red stripes (only red) and black buttons, so every channel
// value is 0 somewhere on the shirt and non-zero elsewhere.
cv::Mat makeShirtTexture(int width, int height);

// Unit normals (CV_32FC3, channels x, y, z, z towards the viewer) of the same
// shirt: the backdrop faces the viewer; the shirt is thrown into folds about
// the vertical axis, up to 100 degrees deep, so that on the steep sides of
// each fold the surface turns away from a light near the viewing axis.
cv::Mat makeShirtNormalMap(int width, int height);

// Writes the inputs of minimisation, "shirt.texture.png" and
// "shirt.normalmap.exr" (32-bit float, three channels, channels as OpenCV
// reads them are the normal's x, y, z), at 320 x 240 into directory (ending
// with '/'), creating it. OpenEXR output needs OPENCV_IO_ENABLE_OPENEXR set
// before the process's first image call.
// Returns false with a reason in `error` when a file cannot be written.
bool writeMinimisationInputs(const std::string& directory, std::string& error);

}  // namespace lumevo_synth
