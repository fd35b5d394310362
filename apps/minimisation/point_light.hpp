#pragma once

#include <opencv2/core.hpp>

// Point-light shading of minimisation, in single precision throughout.
//
// Colours pass through in the caller's channel order (minimisation uses
// OpenCV's blue, green, red); directions are (x, y, z) triples in a frame in
// which the viewer sits on the z axis, looking along it.

struct PointLight {
  // Carried with the light; the shading has no fall-off and never reads it.
  cv::Vec3f position;
  // Any range; minimisation puts 8-bit channel values 0..255 here.
  cv::Vec3f diffuseColor;
  // Also the switch of the whole light: a light whose diffusePower is not
  // greater than 0 (NaN included) contributes neither diffuse nor specular.
  // No default: every caller sets it.
  float diffusePower;
  cv::Vec3f specularColor;
  // A multiplier of the specular term, not an exponent. No default.
  float specularPower;
};

struct Lighting {
  cv::Vec3f diffuse;
  cv::Vec3f specular;
};

// Diffuse and specular light reflected at a surface point with the given
// normal. lightDirection points from the surface towards the light; both
// vectors are used as given, so the caller passes unit vectors.
//
// The specular term is a Blinn half-vector term with exponent 1 and the
// viewer at V = (0, 0, 1); it is not gated by N.L, so a surface turned away
// from the light still gets specular light wherever N.H > 0.
Lighting GetPointLight(PointLight light,
                       cv::Vec3f lightDirection,
                       cv::Vec3f normal);

// max(lower, min(n, upper)) in that nesting, so a NaN n yields lower.
float clip(float n, float lower, float upper);

// sqrt((x*x + y*y) + z*z), summed in that order.
float magnitude(cv::Vec3f v);

// v times the single-precision reciprocal of its magnitude. Unguarded: a
// zero vector gives non-finite components.
cv::Vec3f normalise(cv::Vec3f v);
