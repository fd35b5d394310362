#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Scenes in the shape of the usual real photometric-stereo benchmark:
// 612 x 512, 16-bit, a planar 8 x 12 grid of lamps of known (unequal)
// brightness, and objects that each show one of the effects the classical
// estimators fail on: a glossy ball, bodies with deep creases that cast
// shadows on themselves, and folded objects whose concavities are brightened
// by light bounced off their own walls. The renderer has no global
// illumination; the bounce is approximated by a low-frequency brightening
// proportional to how concave the surface is, which is the bias that
// inter-reflections put on a per-pixel estimate. Directions and normals are
// in the frame of psm_synth.hpp (row axis down, column axis right, towards
// the camera).
namespace lumevo_synth {

// The objects in the order of the benchmark's table.
std::vector<std::string> proxyObjects();

// `count` directions from the 8 x 12 grid of lamps on a plane in front of
// the object: 96 is the whole grid, 48 every other column, 12 every other
// row of every fourth column. Tilts reach about 42 degrees from the camera.
std::vector<cv::Vec3f> gridLights(int count);
// Brightness of each lamp, 0.6 to 1.0, as the lamps of a real grid differ.
std::vector<float> gridIntensities(int count, unsigned seed);

struct ProxySet {
  std::vector<cv::Mat> images;  // CV_16UC1 per light, before equalising
  cv::Mat normals;              // CV_32FC3 true unit normals
  cv::Mat mask;                 // CV_8UC1, 255 on the object
};

// One of proxyObjects() under the lights, each scaled by its intensity;
// empty images for an unknown name.
ProxySet renderProxy(const std::string& object,
                     const std::vector<cv::Vec3f>& lights,
                     const std::vector<float>& intensities,
                     int width = 612,
                     int height = 512,
                     unsigned seed = 1);

}  // namespace lumevo_synth
