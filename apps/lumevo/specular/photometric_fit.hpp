#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "reporter.hpp"

class ColourBands;

// The fit of the renderer's two specular parameters (shading_model.hpp) to
// the model photographs: for every sampled pixel and every light that reaches
// it, the observed colour against
//   scale_i * (albedo_c * max(0, n . l_i) + intensity * max(0, e . r_i)^power)
// with the albedo of each sampled pixel solved together with the intensity,
// the power and, optionally, one brightness scale per light. Intensities are
// in the 0..1 scale of the photographs (8-bit values / 255).

// The largest power the fit returns: a lobe of half width 1 degree. Normals
// from photometric stereo do not resolve narrower lobes, and without a bound
// the fit of real photographs can shrink the lobe onto a handful of outlying
// pixels.
constexpr double kMaxSpecularPower = 4096.0;

struct SpecularFitSettings {
  bool fitLightScales = false;
  // Pixels drawn (with a fixed seed) from the mask, or from the whole frame
  // when the mask is empty; all of them when the mask holds fewer.
  int samplePixels = 4096;
  unsigned seed = 1;
  // An observation whose mean channel value (0..1) lies below this is taken
  // for a shadow and left out, as are lights with n . l <= 0.
  double shadowThreshold = 0.03;
  // Scale of the Huber loss on each observation's residual, 0..1 units.
  double lossScale = 0.05;
  // The values the residual "before" is measured at: the render loop's
  // defaults.
  double startIntensity = 0.5;
  double startPower = 2.0;
  // Threads of the solver's evaluation.
  int threads = 4;
  // Solve each sampled pixel's normal together with its albedo and the
  // lobe, rather than trusting the normals handed in: photometric stereo
  // bends a normal towards the light whose highlight it sees, and a lobe
  // fitted to the bent normals comes out wide and faint.
  bool refineNormals = true;
};

// One light reaching one sampled pixel.
struct SpecularObservation {
  int pixel = 0;  // index into SpecularSamples::pixels
  int light = 0;
  float cosine = 0.f;                 // n . l
  float mirror = 0.f;                 // e . r
  float value[3] = {0.f, 0.f, 0.f};   // observed blue, green, red, 0..1
  float weight[3] = {0.f, 0.f, 0.f};  // 1, or 0 for a saturated channel
};

// What the fit reads from the photographs: the sampled pixels, their
// Lambertian albedo (computeAlbedo over the lights that reach them) and every
// observation that is neither shadowed nor fully saturated. A pixel with
// fewer than three such observations is not kept.
struct SpecularSamples {
  int lights = 0;
  cv::Size imageSize;
  std::vector<cv::Point> pixels;        // (column, row)
  std::vector<cv::Vec3f> startAlbedo;   // blue, green, red
  std::vector<cv::Vec3f> startNormal;   // unit, light-matrix frame
  std::vector<cv::Vec3d> lightVectors;  // unit, one per light
  std::vector<SpecularObservation> observations;

  // A digest of everything above and of the settings that shape the fit,
  // for the record of a cached result.
  uint64_t digest(const SpecularFitSettings& settings) const;
};

// normalMap: CV_32FC3 in the light-matrix frame (0 down the rows, 1 along the
// columns, 2 towards the camera); lightDirections: N x 3 CV_32F in the same
// frame; colourImages: N CV_8UC3 (or all CV_16UC3, full scale 65535) images
// of the normal map's size; mask: empty
// (every pixel) or CV_8UC1 of that size, non-zero inside. On inputs that do
// not fit, or when no pixel is left, one error line and samples
// without pixels.
SpecularSamples sampleSpecularObservations(
    const cv::Mat& normalMap,
    const cv::Mat& lightDirections,
    const std::vector<cv::Mat>& colourImages,
    const cv::Mat& mask,
    const SpecularFitSettings& settings,
    Reporter& reporter = consoleReporter());
// The same with the photographs read band by band (colour_bands.hpp): the
// same samples. A photograph that cannot be read again is one error line,
// and samples without pixels.
SpecularSamples sampleSpecularObservations(
    const cv::Mat& normalMap,
    const cv::Mat& lightDirections,
    const ColourBands& colourImages,
    const cv::Mat& mask,
    const SpecularFitSettings& settings,
    Reporter& reporter = consoleReporter());

struct SpecularFit {
  bool solved = false;
  double intensity = 0.0;
  double power = 0.0;
  // Standard deviations with the sampled pixel as the independent unit: the
  // spread of the pixels' pulls on the two values (a sandwich of the
  // pixel-wise scores around the pixels' joint information), so that errors
  // shared by the lights of one pixel are not counted as independent
  // evidence. NaN when they cannot be computed (a degenerate fit).
  double intensityDeviation = 0.0;
  double powerDeviation = 0.0;
  // False when the photographs do not determine the power (no lobe above
  // its uncertainty, a power at a bound of its range or one known to no
  // better than a factor of two); `undetermined` then says why, and the
  // values are not to be rendered.
  bool determined = true;
  std::string undetermined;
  // One per light, mean 1; all 1 unless they were fitted.
  std::vector<double> lightScales;
  bool lightScalesFitted = false;
  // The solver ended at its iteration limit rather than on a settled cost.
  bool stoppedAtLimit = false;
  int pixels = 0;
  int observations = 0;
  // RMS of the channel residuals (0..1) at the start values with the
  // Lambertian albedo and unit scales, and at the solution.
  double rmsBefore = 0.0;
  double rmsAfter = 0.0;
  int iterations = 0;
};

// Solves the fit over the samples. `solved` is false (with one error
// line) when there is nothing to fit or the solver fails.
SpecularFit fitSpecularToSamples(const SpecularSamples& samples,
                                 const SpecularFitSettings& settings,
                                 Reporter& reporter = consoleReporter());

// Sets `determined` and `undetermined` from the values and deviations of a
// solved fit (the fit does so itself; a fit read back is judged again).
void judgeSpecularFit(SpecularFit& fit);

// The largest departure (a fraction) of one light's brightness from the
// mean of all, read off the observations that the best lobe of a coarse
// search leaves alone: the median over each light's observations of the
// observed value over the diffuse one, each pixel's albedo solved with the
// brightness found so far divided out. Photometric-stereo normals under
// lights of equal brightness leave it within about 3.5 % (most with wide
// lobes, which leave the fewest observations alone).
double lightBrightnessSpread(const SpecularSamples& samples);

// Beyond this spread the model without scales cannot fit the photographs: its
// normals and lobe bend towards a compromise (a lobe too bright and too
// narrow) and the solver creeps there for as many iterations as it is given.
constexpr double kUnequalLightSpread = 0.05;

// The settings the fit of these samples runs with: those given, with the
// light scales switched on when the lights differ in brightness by more than
// kUnequalLightSpread, which one warning line then says.
SpecularFitSettings settingsForSamples(const SpecularSamples& samples,
                                       const SpecularFitSettings& settings,
                                       Reporter& reporter = consoleReporter());

// sampleSpecularObservations, settingsForSamples, then fitSpecularToSamples.
SpecularFit fitSpecular(const cv::Mat& normalMap,
                        const cv::Mat& lightDirections,
                        const std::vector<cv::Mat>& colourImages,
                        const cv::Mat& mask,
                        const SpecularFitSettings& settings,
                        Reporter& reporter = consoleReporter());

// RMS of the channel residuals of the model over the samples, with the given
// albedo per sampled pixel (the start albedo when empty) and scales per light
// (1 when empty).
double specularResidualRms(const SpecularSamples& samples,
                           double intensity,
                           double power,
                           const std::vector<double>& lightScales = {},
                           const std::vector<cv::Vec3f>& albedo = {});

// The report lines of a fit:
//   "Specular Intensity: " I " (standard deviation " dI ")"   (dI "unknown"
//                                                            when NaN)
//   "Specular Power: " P " (standard deviation " dP ")", or, when the fit
//     does not determine the power,
//   "Specular power not determined: " why "; the render keeps intensity "
//     keptIntensity " and power " keptPower "."
//   "Light scales: " s_1 ... s_N            (only when they were fitted)
//   a line saying so when the power is at kMaxSpecularPower
//   "Specular fit: " pixels " pixels, " observations " observations, "
//     iterations " iterations."
//   "Specular RMS residual: " before " -> " after
void printSpecularFit(const SpecularFit& fit,
                      bool lightScalesFitted,
                      std::ostream& out,
                      double keptIntensity = 0.5,
                      double keptPower = 2.0);
