#pragma once

#include <cmath>

// The renderer's shading of one colour channel under one distant light,
// without its display-only ambient term: the diffuse term of a Lambertian
// surface plus a white Phong lobe,
//
//   albedo * max(0, n . l) + intensity * max(0, e . r)^power   where n . l > 0
//   albedo * max(0, n . l)                                      elsewhere
//
// with n the unit surface normal, l the unit direction towards the light, e
// the unit direction towards the viewer and r = 2 (n . l) n - l the mirror
// reflection of l about n. A power of 0 or below gives a lobe of 1, as x to
// the power 0 is 1.
//
// ShadowMapping.fragmentshader computes exactly this (in single precision,
// scaled by its shadow visibility) and the photometric fit evaluates it; the
// renderer test holds the two against each other, so change both or
// neither.
//
// S is the scalar of the geometry (double or float); T that of the two
// parameters (double, float or the solver's dual number). The lobe is taken
// as exp(power * log(x)), which is how GLSL defines pow and which the dual
// numbers differentiate in the power without a special case at x = 0.
namespace shading {

// n . l of two unit vectors.
template <typename S>
S lambertCosine(const S n[3], const S l[3]) {
  return n[0] * l[0] + n[1] * l[1] + n[2] * l[2];
}

// e . r with r = 2 (n . l) n - l, given cosine = n . l.
template <typename S>
S mirrorCosine(const S n[3], const S l[3], const S e[3], S cosine) {
  return S(2) * cosine * (n[0] * e[0] + n[1] * e[1] + n[2] * e[2]) -
         (l[0] * e[0] + l[1] * e[1] + l[2] * e[2]);
}

// The same for the camera of the photographs and of the orthographic view,
// e = (0, 0, 1) in the frame of the normal map and the light matrix.
template <typename S>
S mirrorCosineTowardsCamera(const S n[3], const S l[3], S cosine) {
  return S(2) * cosine * n[2] - l[2];
}

// max(0, e . r)^power where n . l > 0, else 0.
template <typename T, typename S>
T specularLobe(S cosine, S mirror, const T& power) {
  using std::exp;
  using std::log;
  if (!(cosine > S(0))) return T(0);
  if (!(power > T(0))) return T(1);
  if (!(mirror > S(0))) return T(0);
  return exp(power * T(log(mirror)));
}

// One colour channel from a lobe already evaluated, so that the channels of
// one point share it.
template <typename T, typename A, typename S>
T shadeWithLobe(const A& albedo, S cosine, const T& lobe, const T& intensity) {
  const S diffuse = cosine > S(0) ? cosine : S(0);
  return albedo * diffuse + intensity * lobe;
}

// One colour channel: albedo (0..1) and the two specular parameters, for a
// point with the given n . l and e . r.
template <typename T, typename S>
T shade(S albedo, S cosine, S mirror, const T& intensity, const T& power) {
  return shadeWithLobe(
      T(albedo), cosine, specularLobe(cosine, mirror, power), intensity);
}

}  // namespace shading
