#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Synthetic photometric-stereo data with known ground truth.
//
// Frame of every direction and normal here, as in lumevo's light-direction
// matrix: component 0 along the image rows (down), 1 along the columns
// (right), 2 towards the camera. The camera looks along -z from +z, so the
// view direction is v = (0, 0, 1).
namespace lumevo_synth {

// count unit light directions, 15 to 40 degrees off the camera axis, spread
// around it with a seeded jitter so that every subset of three is well
// conditioned.
std::vector<cv::Vec3f> makeLightDirections(int count, unsigned seed);
// The same spread with the tilt drawn uniformly from [tiltMin, tiltMax]
// degrees; (15, 40) gives exactly the directions above.
std::vector<cv::Vec3f> makeLightDirections(int count,
                                           unsigned seed,
                                           double tiltMin,
                                           double tiltMax);

// The renderer's specular (Phong) term for a light along the unit vector l
// and the unit normal n, seen from e = (0, 0, 1): intensity * max(0, e . r)^
// power with r = 2 (n . l) n - l, the mirror reflection of l about n; 0 where
// n . l <= 0. Intensities are in the 0..1 scale of full white.
double phongLobe(const cv::Vec3f& n,
                 const cv::Vec3f& l,
                 double intensity,
                 double power);

// What a rendering adds to the plain Lambertian dome; the defaults add
// nothing, so a set rendered with them is the plain one, byte for byte.
struct SceneEffects {
  double relief = 1.0;  // multiplies every height of the dome
  // A light blocked by the height field on the way to a pixel leaves it
  // black (no ambient light), diffuse and specular alike.
  bool castShadows = false;
  // White Phong lobe added to every lit pixel (phongLobe).
  double specularIntensity = 0.0;
  double specularPower = 1.0;
  // Photographs of 16 bits per sample (CV_16UC3, full scale 65535) instead
  // of 8, and a scale of every value before it is rounded (an exposure of
  // 1/16 leaves a 16-bit set 12 bits of signal, an 8-bit one 4).
  int depth = 8;
  double exposure = 1.0;
  bool any() const {
    return relief != 1.0 || castShadows || specularIntensity != 0.0 ||
           depth != 8 || exposure != 1.0;
  }
};

// Pixel (column x, row y) where a mirror sphere of the given centre and
// radius reflects a distant light along `light` into the camera: the sphere
// normal there is the half vector of the light and the view direction.
cv::Point2f mirrorHighlight(const cv::Vec3f& light,
                            cv::Point2f centre,
                            float radius);

struct ChromeSet {
  std::vector<cv::Mat> images;  // CV_8UC3, one per light, highlight at 255
  cv::Mat mask;                 // CV_8UC1, 255 on the sphere
  cv::Point2f centre;           // (column, row)
  float radius = 0.f;
  std::vector<cv::Point2f> highlights;  // mirrorHighlight of each light
};

// A chrome sphere (a dim body, saturated highlight where the light is
// mirrored into the camera within 1.5 degrees of the light's direction).
ChromeSet renderChromeSphere(const std::vector<cv::Vec3f>& lights,
                             int width,
                             int height);

struct ObjectSet {
  std::vector<cv::Mat> images;  // CV_8UC3 Lambertian renderings, one per light
  cv::Mat lightsImage;          // CV_8UC3 fully lit photograph
  cv::Mat normals;              // CV_32FC3 true unit normals
  cv::Mat heights;  // CV_32F true heights, pixel units, towards the camera
  cv::Mat albedo;   // CV_32FC3 reflectance per channel (B, G, R), 0..1
  cv::Mat mask;     // CV_8UC1, 255 on the dome
};

// A coloured, textured Lambertian dome with bumps on a flat background,
// rendered without cast shadows and without saturation.
ObjectSet renderBumpyDome(const std::vector<cv::Vec3f>& lights,
                          int width,
                          int height,
                          unsigned seed);
// The dome with cast shadows, a specular lobe or a taller relief.
ObjectSet renderBumpyDome(const std::vector<cv::Vec3f>& lights,
                          int width,
                          int height,
                          unsigned seed,
                          const SceneEffects& effects);

// Lambertian rendering of given heights (pixel units, towards the camera)
// and albedo: the normals follow from central differences of the heights.
// Fills `normals` (CV_32FC3) and returns one CV_8UC3 image per light.
std::vector<cv::Mat> renderLambertian(const cv::Mat& heights,
                                      const cv::Mat& albedo,
                                      const std::vector<cv::Vec3f>& lights,
                                      cv::Mat& normals);
// The same with the effects' cast shadows and specular lobe (their relief is
// not used here: the heights are given).
std::vector<cv::Mat> renderShaded(const cv::Mat& heights,
                                  const cv::Mat& albedo,
                                  const std::vector<cv::Vec3f>& lights,
                                  const SceneEffects& effects,
                                  cv::Mat& normals);

// True where the height field (pixel units) blocks a distant light along the
// unit vector `light` from reaching pixel (row y, column x): some point of
// the field rises above the ray from the surface towards the light.
bool castShadowAt(const cv::Mat& heights, int y, int x, const cv::Vec3f& light);

struct PsmOptions {
  int width = 320;  // model images
  int height = 240;
  int chromeSize = 512;  // calibration images are chromeSize x chromeSize
  int lights = 12;
  unsigned seed = 1;
  std::string object = "dome";
  std::string chrome = "chrome";
  double tiltMin = 15.0;  // degrees of the lights off the camera axis
  double tiltMax = 40.0;
  SceneEffects effects;
  // "dome", or one of the shapes with edges of shape_synth.hpp, which also
  // writes its silhouette as <object>.mask.png.
  std::string shape = "dome";
};

// Writes, below root (ending with '/'):
//   2017-12-04/<chrome>/<chrome>.<i>.png and <chrome>.mask.png
//   2017-12-04/<object>/<object>.<i>.png, <object>.lights.png and
//   <object>.truth.yml: cv::FileStorage YAML with "lights" (N x 3 CV_32F, the
//   frame above), "normals" (CV_32FC3), "heights" (CV_32F, pixel units,
//   towards the camera) and "mask" (CV_8UC1).
// Returns false with a reason in `error` when a file cannot be written.
bool writePsmDataSet(const std::string& root,
                     const PsmOptions& options,
                     std::string& error);

}  // namespace lumevo_synth
