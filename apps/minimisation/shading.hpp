#pragma once

#include <opencv2/core.hpp>

#include "point_light.hpp"

// Direction from the surface towards the one fixed light of minimisation,
// in the normal map's (x, y, z) frame.
cv::Vec3f SurfaceLightDirection();

// Shades every pixel of texture (CV_8UC3, blue, green, red) with the normal
// at the same point of normalMap (CV_32FC3, channels x, y, z; at least as
// large as the texture, only its top-left texture-sized part is used) under
// the fixed light: a PointLight whose diffuse colour is the texel as floats
// 0..255, diffuse power 1e30, white specular colour and specular power 1.
//
// Allocates diffuse and specular as CV_32FC3 of the texture's size and fills
// them with GetPointLight's two terms. When the inputs do not fit together
// (empty, wrong type, normal map too small) it prints one line on standard
// error, leaves both outputs empty and returns false; it never reads outside
// either input.
bool ShadeSurface(const cv::Mat& texture,
                  const cv::Mat& normalMap,
                  cv::Mat& diffuse,
                  cv::Mat& specular);

// Converts a shaded CV_32FC3 image in place to 8-bit CV_8UC3 for display:
// each value rounded to the nearest integer and saturated to 0..255.
//
// The diffuse power of 1e30 puts lit values far beyond the range of int,
// where OpenCV's conversion alone wraps them to 0 and a lit pixel would show
// black; values are therefore capped at 255 before the conversion.
void ConvertForDisplay(cv::Mat& image);
