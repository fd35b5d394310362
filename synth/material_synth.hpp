#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "psm_synth.hpp"

// Scenes for the normal estimators that the Lambertian dome cannot show:
// isotropic non-Lambertian reflectance (a microfacet lobe), cast shadows from
// a second object and from a concavity, saturated highlights and any number
// of lights. Directions and normals are in the light-direction frame of
// psm_synth.hpp (row axis down, column axis right, towards the camera).
namespace lumevo_synth {

// A diffuse body under a Trowbridge-Reitz (GGX) microfacet lobe with
// Schlick's Fresnel term and Smith's masking. Colours are blue, green, red.
struct Material {
  std::string name;
  double diffuse = 1.0;  // scales the scene's painted albedo
  cv::Vec3d specular = cv::Vec3d(0.04, 0.04, 0.04);  // Fresnel at normal view
  double roughness = 0.3;                            // GGX alpha
};

// The materials the estimators are measured on, matte first.
std::vector<Material> referenceMaterials();

struct MaterialScene {
  Material material;
  // A tall sphere beside the dome throws its shadow over it, and a bowl in
  // the dome shadows its own far wall.
  bool castShadows = true;
  // Image value of a white Lambertian surface facing a light head-on, in
  // the 0..1 scale of full white; brighter lobes saturate.
  double exposure = 0.8;
  double noise = 1.0;  // standard deviation of the added noise, grey levels
  unsigned seed = 1;
};

struct MaterialSet {
  std::vector<cv::Mat> images;  // CV_8UC3 per light
  cv::Mat normals;              // CV_32FC3 true unit normals
  cv::Mat albedo;               // CV_32FC3 diffuse albedo times exposure
  cv::Mat mask;                 // CV_8UC1, 255 on both objects
};

// The microfacet term of the material for unit normal n and light l, seen
// from (0, 0, 1), per colour channel and already multiplied by n . l, in
// the scale where a white Lambertian surface gives n . l.
cv::Vec3d microfacetLobe(const Material& material,
                         const cv::Vec3d& n,
                         const cv::Vec3d& l);

// A dome with bumps and a bowl, and a sphere beside it, of `width` x
// `height` pixels, under the given lights.
MaterialSet renderMaterialScene(const std::vector<cv::Vec3f>& lights,
                                int width,
                                int height,
                                const MaterialScene& scene);

// Writes the scene in `material` (a name of referenceMaterials) as one more
// object set, ROOT/2017-12-04/<name>/, under the lights the data set of
// `options` uses: <name>.<i>.png, <name>.mask.png (both objects) and
// <name>.truth.yml ("lights", "normals", "mask", as the dome's truth). False
// with a reason in `error` for an unknown name or a file that cannot be
// written.
bool writeMaterialSet(const std::string& root,
                      const PsmOptions& options,
                      const std::string& material,
                      std::string& error);

}  // namespace lumevo_synth
