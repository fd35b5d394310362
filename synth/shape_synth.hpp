#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "psm_synth.hpp"

// Objects whose surfaces end and occlude one another, for the integrators
// that must not stretch a surface across an edge: each rendered with its
// true heights (pixel units, towards the camera), true normals at the pixel
// centres and its silhouette as the mask, on a black background.
//
// Frames as in psm_synth.hpp. The photographs are Lambertian and average
// 4 x 4 samples per pixel, so that a pixel on an edge mixes the two
// surfaces as a camera's would; a light blocked by the relief leaves the
// pixel in shadow.
namespace lumevo_synth {

// The names lumevo-synth --shape takes besides "dome".
std::vector<std::string> edgeShapeNames();

// A sphere standing proud of a plate: the sphere's rim lies 0.45 of its
// radius above the plate, so the plate and the sphere meet in a jump.
ObjectSet renderSphereOnPlate(const std::vector<cv::Vec3f>& lights,
                              int width,
                              int height);
// A block of three terraces on a plate, each higher than the one before
// and each top gently sloped, with walls the camera does not see.
ObjectSet renderSteppedBlock(const std::vector<cv::Vec3f>& lights,
                             int width,
                             int height);
// A statue-like union of ellipsoids: a body on four legs, a neck and a
// head, meeting in creases, with steep rims all round.
ObjectSet renderStatue(const std::vector<cv::Vec3f>& lights,
                       int width,
                       int height);

// The shape of that name (one of edgeShapeNames()); false for another.
bool renderEdgeShape(const std::string& name,
                     const std::vector<cv::Vec3f>& lights,
                     int width,
                     int height,
                     ObjectSet& set);

}  // namespace lumevo_synth
