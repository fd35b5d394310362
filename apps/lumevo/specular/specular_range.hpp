#pragma once

#include <cmath>

// The values of the shading model the program takes, by hand or from a
// cache. The shader works in single precision: an intensity of 1e39 is
// infinite there and 1e30 saturates every lit pixel, and a power of 1e38
// makes every lobe 0. The bounds leave room for any real surface: an
// intensity of 1000 is a thousand times full white, a power of 10000 a lobe
// narrower than a degree (the fit itself stops at 4096).
constexpr double kMaxSpecularIntensity = 1000.0;
constexpr double kMaxSpecularPowerAccepted = 10000.0;

// 0 <= intensity <= kMaxSpecularIntensity, both finite.
inline bool specularIntensityInRange(double intensity) {
  return std::isfinite(intensity) && intensity >= 0.0 &&
         intensity <= kMaxSpecularIntensity;
}

// 0 < power <= kMaxSpecularPowerAccepted, finite.
inline bool specularPowerInRange(double power) {
  return std::isfinite(power) && power > 0.0 &&
         power <= kMaxSpecularPowerAccepted;
}
