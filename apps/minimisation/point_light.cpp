#include "point_light.hpp"

#include <algorithm>
#include <cmath>

namespace {

// (x*x' + y*y') + z*z', summed in that order so results are reproducible
// bit for bit.
float dot(const cv::Vec3f& a, const cv::Vec3f& b) {
  return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

}  // namespace

float clip(float n, float lower, float upper) {
  return std::max(lower, std::min(n, upper));
}

float magnitude(cv::Vec3f v) {
  return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
}

cv::Vec3f normalise(cv::Vec3f v) {
  const float reciprocal = 1.0f / magnitude(v);
  return cv::Vec3f(v[0] * reciprocal, v[1] * reciprocal, v[2] * reciprocal);
}

Lighting GetPointLight(PointLight light,
                       cv::Vec3f lightDirection,
                       cv::Vec3f normal) {
  Lighting out;
  // Written so that NaN fails the test too and switches the light off.
  if (!(light.diffusePower > 0.0f)) return out;

  // No fall-off: the light behaves as if at unit distance everywhere.
  const float distance = 1.0f;
  const float inverseDistance = 1.0f / distance;

  const float diffuseIntensity = clip(dot(normal, lightDirection), 0.0f, 1.0f);
  for (int c = 0; c < 3; ++c) {
    out.diffuse[c] =
        ((diffuseIntensity * light.diffuseColor[c]) * light.diffusePower) *
        inverseDistance;
  }

  const cv::Vec3f view(0.0f, 0.0f, 1.0f);
  const cv::Vec3f half = normalise(lightDirection + view);
  // The exponent is the fixed integer 1; the power is taken in double and
  // rounded back, which leaves the clipped N.H as it is.
  const float specularIntensity = static_cast<float>(
      std::pow(static_cast<double>(clip(dot(normal, half), 0.0f, 1.0f)), 1));
  for (int c = 0; c < 3; ++c) {
    out.specular[c] =
        ((specularIntensity * light.specularColor[c]) * light.specularPower) *
        inverseDistance;
  }
  return out;
}
