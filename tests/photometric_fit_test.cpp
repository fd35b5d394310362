#include "photometric_fit.hpp"

#include <ceres/jet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data_root.hpp"
#include "image_sets.hpp"
#include "light_directions.hpp"
#include "photometric_stereo.hpp"
#include "psm_synth.hpp"
#include "shading_model.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::captureStderr;
using lumevo_test::captureStdout;

// What a call said on standard error, through a reporter of its own.
std::string reportedErrors(const std::function<void(Reporter&)>& fn) {
  return lumevo_test::reportedBy(fn).err;
}

// ---------------------------------------------------------------------------
// The shading formula.

struct ShadeCase {
  const char* name;
  cv::Vec3d n, l;
  double albedo, intensity, power;
  double expected;
};

class ShadingFormula : public ::testing::TestWithParam<ShadeCase> {};

TEST_P(ShadingFormula, MatchesTheValueWorkedOutByHand) {
  const ShadeCase& c = GetParam();
  const cv::Vec3d n = cv::normalize(c.n), l = cv::normalize(c.l);
  const double cosine = shading::lambertCosine(n.val, l.val);
  const double e[3] = {0, 0, 1};
  const double mirror = shading::mirrorCosine(n.val, l.val, e, cosine);
  EXPECT_DOUBLE_EQ(mirror,
                   shading::mirrorCosineTowardsCamera(n.val, l.val, cosine));
  EXPECT_NEAR(shading::shade(c.albedo, cosine, mirror, c.intensity, c.power),
              c.expected,
              1e-12);
  // The same in single precision, as the shader computes it.
  EXPECT_NEAR(shading::shade(static_cast<float>(c.albedo),
                             static_cast<float>(cosine),
                             static_cast<float>(mirror),
                             static_cast<float>(c.intensity),
                             static_cast<float>(c.power)),
              c.expected,
              1e-5);
}

const double kS45 = std::sqrt(0.5);

INSTANTIATE_TEST_SUITE_P(
    Table,
    ShadingFormula,
    ::testing::Values(
        // Light, normal and camera aligned: the whole lobe on the albedo.
        ShadeCase{"head-on", {0, 0, 1}, {0, 0, 1}, 0.4, 0.5, 32, 0.9},
        // Light at 45 degrees on a flat surface: r points away from the
        // camera at 45 degrees, e . r = cos 45.
        ShadeCase{"oblique",
                  {0, 0, 1},
                  {0, 1, 1},
                  0.4,
                  0.5,
                  2,
                  0.4 * kS45 + 0.5 * 0.5},
        // Normal halfway between light and camera: the mirror direction is
        // the camera's.
        ShadeCase{"halfway",
                  {0, std::sin(M_PI / 8), std::cos(M_PI / 8)},
                  {0, 1, 1},
                  0.2,
                  0.8,
                  128,
                  0.2 * std::cos(M_PI / 8) + 0.8},
        // A slope lit from the far side: the light reaches it, but its
        // reflection turns away from the camera (e . r < 0), so diffuse only.
        ShadeCase{
            "reflection away",
            {0, 0.8, 0.6},
            {0, -0.5, 0.866},
            0.5,
            0.7,
            8,
            0.5 * (0.6 * 0.866 - 0.8 * 0.5) / std::sqrt(0.25 + 0.866 * 0.866)},
        // Light behind the surface: nothing, however the lobe would point.
        ShadeCase{"behind", {0, 0, 1}, {0, 0.3, -1}, 0.6, 0.9, 1, 0.0},
        // Power 0: x to the power 0 is 1 wherever the light reaches.
        ShadeCase{
            "power zero", {0, 0, 1}, {0, 1, 1}, 0.4, 0.3, 0, 0.4 * kS45 + 0.3}),
    [](const ::testing::TestParamInfo<ShadeCase>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(ShadingFormula, DualNumbersCarryTheDerivativesOfBothParameters) {
  using Jet = ceres::Jet<double, 2>;
  const double cosine = 0.8, mirror = 0.93, albedo = 0.35;
  const Jet intensity(0.6, 0), power(24.0, 1);
  const Jet value = shading::shade(albedo, cosine, mirror, intensity, power);
  const double lobe = std::pow(mirror, 24.0);
  EXPECT_NEAR(value.a, albedo * cosine + 0.6 * lobe, 1e-12);
  EXPECT_NEAR(value.v[0], lobe, 1e-12);
  EXPECT_NEAR(value.v[1], 0.6 * lobe * std::log(mirror), 1e-12);
  // Where the lobe is cut off, neither parameter has any effect.
  const Jet cut = shading::shade(albedo, cosine, -0.2, intensity, power);
  EXPECT_EQ(cut.v[0], 0.0);
  EXPECT_EQ(cut.v[1], 0.0);
}

// ---------------------------------------------------------------------------
// Ground truth: the bumpy dome of the synthesiser, its photographs rendered
// again through the shared formula with a known specular lobe, per-light
// brightness, noise and 8-bit quantisation; the lights are recovered from
// the synthesised chrome sphere, as the program recovers them.

struct Truth {
  std::vector<cv::Mat> images;  // CV_8UC3
  cv::Mat normals, mask;
  cv::Mat lights;  // recovered from the chrome sphere, N x 3 CV_32F
};

const int kLights = 12;
// The highlight centroid is truncated to whole pixels, which tilts every
// light found on a sphere 512 pixels across by about 0.8 degrees; a lobe of
// power 128 is narrow enough that this costs some 10 % of its intensity. At
// 1024 pixels the lights are within 0.5 degrees.
const int kChromeSize = 1024;

cv::Mat recoveredLights(const std::vector<cv::Vec3f>& lights) {
  const lumevo_synth::ChromeSet chrome =
      lumevo_synth::renderChromeSphere(lights, kChromeSize, kChromeSize);
  std::vector<cv::Mat> grey;
  for (const cv::Mat& image : chrome.images) {
    cv::Mat g;
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    grey.push_back(g);
  }
  cv::Mat found;
  captureStdout(
      [&] { found = getLightDirections(grey, cv::boundingRect(chrome.mask)); });
  return found;
}

// Renders `set` under `lights` with brightness `scales` (1 when empty).
std::vector<cv::Mat> renderSpecular(const lumevo_synth::ObjectSet& set,
                                    const std::vector<cv::Vec3f>& lights,
                                    double intensity,
                                    double power,
                                    const std::vector<double>& scales,
                                    double noise,
                                    unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0.0, noise);
  std::vector<cv::Mat> images;
  for (size_t i = 0; i < lights.size(); ++i) {
    const double l[3] = {lights[i][0], lights[i][1], lights[i][2]};
    const double scale = scales.empty() ? 1.0 : scales[i];
    cv::Mat image(set.normals.size(), CV_8UC3);
    for (int r = 0; r < image.rows; ++r) {
      for (int c = 0; c < image.cols; ++c) {
        const cv::Vec3f& nf = set.normals.at<cv::Vec3f>(r, c);
        const double n[3] = {nf[0], nf[1], nf[2]};
        const double cosine = shading::lambertCosine(n, l);
        const double mirror = shading::mirrorCosineTowardsCamera(n, l, cosine);
        const cv::Vec3f& a = set.albedo.at<cv::Vec3f>(r, c);
        for (int k = 0; k < 3; ++k) {
          const double value = scale * shading::shade(static_cast<double>(a[k]),
                                                      cosine,
                                                      mirror,
                                                      intensity,
                                                      power) +
                               gauss(random);
          image.at<cv::Vec3b>(r, c)[k] =
              cv::saturate_cast<uchar>(value * 255.0);
        }
      }
    }
    images.push_back(image);
  }
  return images;
}

// The dome, its true lights and the lights found on its chrome sphere,
// built once for every case.
struct Scene {
  std::vector<cv::Vec3f> lights;
  lumevo_synth::ObjectSet set;
  cv::Mat recovered;
};

const Scene& scene() {
  static const Scene built = [] {
    Scene s;
    s.lights = lumevo_synth::makeLightDirections(kLights, 3);
    s.set = lumevo_synth::renderBumpyDome(s.lights, 320, 240, 3);
    s.recovered = recoveredLights(s.lights);
    return s;
  }();
  return built;
}

Truth makeTruth(double intensity,
                double power,
                const std::vector<double>& scales = {},
                unsigned seed = 7) {
  const Scene& s = scene();
  Truth truth;
  truth.normals = s.set.normals;
  truth.mask = s.set.mask;
  truth.lights = s.recovered;
  truth.images = renderSpecular(
      s.set, s.lights, intensity, power, scales, 1.0 / 255, seed);
  return truth;
}

struct LobeCase {
  double intensity;
  double power;
};

class fitSpecularTruth : public ::testing::TestWithParam<LobeCase> {};

TEST_P(fitSpecularTruth, RecoversIntensityAndPowerWithLightsFromTheSphere) {
  const LobeCase lobe = GetParam();
  const Truth truth = makeTruth(lobe.intensity, lobe.power);
  ASSERT_EQ(truth.lights.rows, kLights);
  SpecularFitSettings settings;
  SpecularFit fit;
  const std::string err = reportedErrors([&](Reporter& reporter) {
    fit = fitSpecular(truth.normals,
                      truth.lights,
                      truth.images,
                      truth.mask,
                      settings,
                      reporter);
  });
  ASSERT_TRUE(fit.solved) << err;
  std::cout << "truth " << lobe.intensity << " / " << lobe.power << ": fitted "
            << fit.intensity << " +- " << fit.intensityDeviation << " / "
            << fit.power << " +- " << fit.powerDeviation << ", rms "
            << fit.rmsBefore << " -> " << fit.rmsAfter << ", " << fit.pixels
            << " pixels, " << fit.iterations << " iterations" << std::endl;
  EXPECT_NEAR(fit.intensity, lobe.intensity, 0.05 * lobe.intensity);
  EXPECT_NEAR(fit.power, lobe.power, 0.10 * lobe.power);
  EXPECT_LT(fit.rmsAfter, fit.rmsBefore);
  // Noise of 1 grey level and the quantisation are all that is left.
  EXPECT_LT(fit.rmsAfter, 2.5 / 255);
  EXPECT_GT(fit.intensityDeviation, 0.0);
  EXPECT_GT(fit.powerDeviation, 0.0);
  EXPECT_LT(fit.intensityDeviation, 0.05 * lobe.intensity);
  EXPECT_LT(fit.powerDeviation, 0.10 * lobe.power);
  for (double scale : fit.lightScales) EXPECT_EQ(scale, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         fitSpecularTruth,
                         ::testing::Values(LobeCase{0.2, 8},
                                           LobeCase{0.5, 32},
                                           LobeCase{0.8, 128}));

TEST(fitSpecular, MattePhotographsGiveNoLobe) {
  const Truth truth = makeTruth(0.0, 1.0);
  SpecularFit fit;
  const std::string err = reportedErrors([&](Reporter& reporter) {
    fit = fitSpecular(truth.normals,
                      truth.lights,
                      truth.images,
                      truth.mask,
                      SpecularFitSettings(),
                      reporter);
  });
  ASSERT_TRUE(fit.solved) << err;
  EXPECT_LT(fit.intensity, 0.005);
  EXPECT_LT(fit.rmsAfter, 2.5 / 255);
  // Nothing to measure a power on: the fit says so rather than rendering it.
  EXPECT_FALSE(fit.determined);
  EXPECT_NE(fit.undetermined.find("no lobe"), std::string::npos)
      << fit.undetermined;
}

TEST(fitSpecular, PerLightScalesRecoverLightsOfUnequalBrightness) {
  // Mean 1, as the fit reports them.
  const std::vector<double> scales = {
      1.2, 0.85, 1.1, 0.9, 1.0, 1.15, 0.8, 1.05, 0.95, 1.1, 0.9, 1.0};
  const Truth truth = makeTruth(0.5, 32, scales);
  SpecularFitSettings settings;
  const SpecularSamples samples = sampleSpecularObservations(
      truth.normals, truth.lights, truth.images, truth.mask, settings);
  ASSERT_FALSE(samples.pixels.empty());
  // The model without scales, which the default no longer runs on such
  // lights, is the measure of what the scales buy.
  SpecularFit plain, scaled, byDefault;
  const lumevo_test::Output plainSaid = lumevo_test::reportedBy(
      [&](Reporter& r) { plain = fitSpecularToSamples(samples, settings, r); });
  const lumevo_test::Output defaultSaid =
      lumevo_test::reportedBy([&](Reporter& r) {
        byDefault = fitSpecular(
            truth.normals, truth.lights, truth.images, truth.mask, settings, r);
      });
  settings.fitLightScales = true;
  const lumevo_test::Output scaledSaid =
      lumevo_test::reportedBy([&](Reporter& r) {
        scaled = fitSpecular(
            truth.normals, truth.lights, truth.images, truth.mask, settings, r);
      });
  ASSERT_TRUE(plain.solved);
  ASSERT_TRUE(scaled.solved);
  ASSERT_TRUE(byDefault.solved);
  std::cout << "unequal lights: without scales " << plain.intensity << " / "
            << plain.power << " rms " << plain.rmsAfter << " ("
            << plain.iterations << " iterations); with scales "
            << scaled.intensity << " / " << scaled.power << " rms "
            << scaled.rmsAfter << " (" << scaled.iterations << " iterations)"
            << std::endl;
  ASSERT_EQ(scaled.lightScales.size(), scales.size());
  for (size_t i = 0; i < scales.size(); ++i) {
    EXPECT_NEAR(scaled.lightScales[i], scales[i], 0.02) << "light " << i + 1;
  }
  EXPECT_NEAR(scaled.intensity, 0.5, 0.05 * 0.5);
  EXPECT_NEAR(scaled.power, 32, 0.10 * 32);
  EXPECT_GT(scaled.intensityDeviation, 0.0);
  EXPECT_TRUE(scaled.lightScalesFitted);
  EXPECT_EQ(scaledSaid.err, "");
  // Without the scales the lights' differences are left in the residual.
  EXPECT_LT(scaled.rmsAfter, 0.5 * plain.rmsAfter);
  EXPECT_FALSE(plain.lightScalesFitted);
  // A fit cut off by the iteration limit says so; one that settled does not.
  EXPECT_EQ(plainSaid.err.find("Warning: The specular fit stopped at its "
                               "limit") != std::string::npos,
            plain.stoppedAtLimit)
      << plainSaid.err;

  // The default sees the lights differ, says so once and makes the fit
  // that was asked for above, to the bit.
  EXPECT_EQ(lumevo_test::lineCount(defaultSaid.err), 1) << defaultSaid.err;
  EXPECT_NE(defaultSaid.err.find("Warning: The lights differ in brightness "
                                 "by up to 20 %"),
            std::string::npos)
      << defaultSaid.err;
  EXPECT_NE(defaultSaid.err.find("--fit-light-scales"), std::string::npos);
  EXPECT_TRUE(byDefault.lightScalesFitted);
  EXPECT_EQ(byDefault.intensity, scaled.intensity);
  EXPECT_EQ(byDefault.power, scaled.power);
  EXPECT_EQ(byDefault.lightScales, scaled.lightScales);
}

// Which lights switch the scales on: a departure of one light or of several
// beyond the few per cent that normals and quantisation leave on lights of
// equal brightness. Below it the settings, and so the fit, are those given.
TEST(settingsForSamples, SwitchesTheScalesOnOnlyForLightsOfUnequalBrightness) {
  struct Case {
    const char* name;
    std::vector<double> scales;
    bool asked;
    bool switched;
  };
  std::vector<double> oneDim(kLights, 1.0);
  oneDim[5] = 0.9;  // a lamp 9 % below the mean of all
  std::vector<double> slight(kLights, 1.0);
  for (int i = 0; i < kLights; ++i) slight[i] = i % 2 ? 1.01 : 0.99;
  std::vector<double> near(kLights, 1.0);
  for (int i = 0; i < kLights; ++i) near[i] = i % 2 ? 1.03 : 0.97;
  std::vector<double> wide(kLights, 1.0);
  for (int i = 0; i < kLights; ++i) wide[i] = i % 2 ? 1.07 : 0.93;
  const std::vector<Case> cases = {
      {"equal", {}, false, false},
      {"within 1 %", slight, false, false},
      {"within 3 %", near, false, false},
      {"one lamp dim", oneDim, false, true},
      {"7 % either way", wide, false, true},
      {"asked for", wide, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Truth truth = makeTruth(0.3, 16, c.scales);
    SpecularFitSettings settings;
    settings.fitLightScales = c.asked;
    const SpecularSamples samples = sampleSpecularObservations(
        truth.normals, truth.lights, truth.images, truth.mask, settings);
    ASSERT_FALSE(samples.pixels.empty());
    SpecularFitSettings used;
    const lumevo_test::Output said = lumevo_test::reportedBy(
        [&](Reporter& r) { used = settingsForSamples(samples, settings, r); });
    EXPECT_EQ(used.fitLightScales, c.switched);
    EXPECT_EQ(samples.digest(used) == samples.digest(settings),
              c.switched == c.asked);
    EXPECT_EQ(lumevo_test::lineCount(said.err), c.switched && !c.asked ? 1 : 0)
        << said.err;
    EXPECT_EQ(said.out, "");
    if (!c.scales.empty()) {
      double mean = 0;
      for (double v : c.scales) mean += v / kLights;
      double truthSpread = 0;
      for (double v : c.scales)
        truthSpread = std::max(truthSpread, std::abs(v / mean - 1));
      EXPECT_NEAR(lightBrightnessSpread(samples), truthSpread, 0.005);
    }
  }
}

TEST(sampleSpecularObservations, KeepsLitUnsaturatedChannelsInsideTheMask) {
  const Truth truth = makeTruth(0.8, 128);
  SpecularFitSettings settings;
  const SpecularSamples samples = sampleSpecularObservations(
      truth.normals, truth.lights, truth.images, truth.mask, settings);
  ASSERT_FALSE(samples.pixels.empty());
  EXPECT_LE(static_cast<int>(samples.pixels.size()), settings.samplePixels);
  for (const cv::Point& p : samples.pixels) {
    ASSERT_GT(truth.mask.at<uchar>(p), 0) << p;
  }
  int saturated = 0;
  for (const SpecularObservation& o : samples.observations) {
    ASSERT_GT(o.cosine, 0.f);
    ASSERT_GE((o.value[0] + o.value[1] + o.value[2]) / 3.0,
              settings.shadowThreshold - 1e-6);
    for (int k = 0; k < 3; ++k) {
      if (o.value[k] >= 1.f) {
        EXPECT_EQ(o.weight[k], 0.f);
        ++saturated;
      } else {
        EXPECT_EQ(o.weight[k], 1.f);
      }
    }
  }
  EXPECT_GT(saturated, 0) << "the bright lobe clips some channels";

  // A mask smaller than the sample takes every pixel it holds.
  cv::Mat small = cv::Mat::zeros(truth.mask.size(), CV_8UC1);
  small(cv::Rect(150, 110, 20, 10)).setTo(255);
  const SpecularSamples few = sampleSpecularObservations(
      truth.normals, truth.lights, truth.images, small, settings);
  EXPECT_EQ(few.pixels.size(), 200u);

  // The same inputs give the same draw; another seed another one.
  const SpecularSamples again = sampleSpecularObservations(
      truth.normals, truth.lights, truth.images, truth.mask, settings);
  EXPECT_EQ(again.digest(settings), samples.digest(settings));
  SpecularFitSettings other = settings;
  other.seed = 2;
  const SpecularSamples reseeded = sampleSpecularObservations(
      truth.normals, truth.lights, truth.images, truth.mask, other);
  EXPECT_NE(reseeded.pixels, samples.pixels);
  other = settings;
  other.fitLightScales = true;
  EXPECT_NE(samples.digest(other), samples.digest(settings));
}

TEST(sampleSpecularObservations, DigestChangesWithOneSampledPixel) {
  Truth truth = makeTruth(0.5, 32);
  SpecularFitSettings settings;
  const SpecularSamples before = sampleSpecularObservations(
      truth.normals, truth.lights, truth.images, truth.mask, settings);
  ASSERT_FALSE(before.pixels.empty());
  const cv::Point p = before.pixels[before.pixels.size() / 2];
  cv::Vec3b& value = truth.images[3].at<cv::Vec3b>(p);
  value[1] = static_cast<uchar>(value[1] ^ 1);
  const SpecularSamples after = sampleSpecularObservations(
      truth.normals, truth.lights, truth.images, truth.mask, settings);
  EXPECT_NE(after.digest(settings), before.digest(settings));
}

TEST(fitSpecular, InputsThatDoNotFitGiveOneLineAndNoFit) {
  const Truth truth = makeTruth(0.5, 32);
  const cv::Size size = truth.normals.size();
  std::vector<cv::Mat> eleven(truth.images.begin(), truth.images.end() - 1);
  std::vector<cv::Mat> grey = truth.images;
  cv::cvtColor(truth.images[0], grey[0], cv::COLOR_BGR2GRAY);
  std::vector<cv::Mat> black(kLights, cv::Mat::zeros(size, CV_8UC3));
  cv::Mat halfNormals;
  cv::resize(truth.normals, halfNormals, size / 2);
  struct Case {
    const char* name;
    cv::Mat normals;
    std::vector<cv::Mat> images;
    cv::Mat mask;
  };
  const std::vector<Case> cases = {
      {"a light without an image", truth.normals, eleven, truth.mask},
      {"a grey image", truth.normals, grey, truth.mask},
      {"normals of another size", halfNormals, truth.images, truth.mask},
      {"single-channel normals",
       cv::Mat::zeros(size, CV_32FC1),
       truth.images,
       truth.mask},
      {"mask of another size",
       truth.normals,
       truth.images,
       cv::Mat(3, 3, CV_8UC1)},
      {"empty mask region",
       truth.normals,
       truth.images,
       cv::Mat::zeros(size, CV_8UC1)},
      {"every pixel in shadow", truth.normals, black, cv::Mat()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpecularFit fit;
    const std::string err = reportedErrors([&](Reporter& reporter) {
      fit = fitSpecular(c.normals,
                        truth.lights,
                        c.images,
                        c.mask,
                        SpecularFitSettings(),
                        reporter);
    });
    EXPECT_FALSE(fit.solved);
    EXPECT_EQ(lumevo_test::lineCount(err), 1) << err;
  }
}

TEST(printSpecularFit, OneLinePerValueInTheProgramsStyle) {
  SpecularFit fit;
  fit.solved = true;
  fit.intensity = 0.25;
  fit.power = 16;
  fit.intensityDeviation = 0.001;
  fit.powerDeviation = 0.5;
  fit.lightScales = {0.9, 1.1};
  fit.pixels = 4000;
  fit.observations = 7000;
  fit.iterations = 6;
  fit.rmsBefore = 0.1;
  fit.rmsAfter = 0.02;
  std::ostringstream plain, scaled;
  printSpecularFit(fit, false, plain);
  printSpecularFit(fit, true, scaled);
  const std::string common =
      "Specular fit: 4000 pixels, 7000 observations, 6 iterations.\n"
      "Specular RMS residual: 0.1 -> 0.02\n";
  const std::string values =
      "Specular Intensity: 0.25 (standard deviation 0.001)\n"
      "Specular Power: 16 (standard deviation 0.5)\n";
  EXPECT_EQ(plain.str(), values + common);
  EXPECT_EQ(scaled.str(), values + "Light scales: 0.9 1.1\n" + common);
  // A degenerate fit has no deviation; a power at its bound is named.
  fit.intensityDeviation = std::numeric_limits<double>::quiet_NaN();
  fit.power = kMaxSpecularPower;
  std::ostringstream degenerate;
  printSpecularFit(fit, false, degenerate);
  EXPECT_NE(degenerate.str().find("(standard deviation unknown)\n"),
            std::string::npos);
  EXPECT_NE(degenerate.str().find("at its bound of 4096"), std::string::npos)
      << degenerate.str();
  // A power the fit does not determine is not printed as a value.
  fit.determined = false;
  fit.undetermined = "the fit ends at the bound 4096 of the power's range";
  std::ostringstream undetermined;
  printSpecularFit(fit, false, undetermined, 0.5, 2);
  EXPECT_EQ(undetermined.str(),
            "Specular Intensity: 0.25 (standard deviation unknown)\n"
            "Specular power not determined: the fit ends at the bound 4096 of "
            "the power's range; the render keeps intensity 0.5 and power 2.\n" +
                common);
}

// ---------------------------------------------------------------------------
// The real course photographs: normals and lights as the program finds
// them, the fit inside each object's mask.

struct RealSet {
  std::vector<cv::Mat> colour;
  cv::Mat normals, lights, mask;
};

RealSet loadRealSet(const std::string& root, const std::string& object) {
  RealSet set;
  std::vector<cv::Mat> grey, calibration;
  cv::Rect box;
  int width = 0, height = 0;
  cv::Mat heights, texture;
  captureStderr([&] {
    captureStdout([&] {
      loadImages(width,
                 height,
                 1,
                 set.colour,
                 setPrefix(root, "chrome"),
                 calibration,
                 setPrefix(root, object),
                 grey,
                 box);
      photometricStereo(setPrefix(root, object),
                        1,
                        heights,
                        set.normals,
                        texture,
                        set.lights,
                        set.colour,
                        grey,
                        calibration,
                        box,
                        width,
                        height);
      const cv::Mat mask =
          loadModelMask(setPrefix(root, object), 1, height, width);
      // The masks' edges are anti-aliased; only the inside counts.
      cv::threshold(mask, set.mask, 127, 255, cv::THRESH_BINARY);
    });
  });
  return set;
}

// The photograph of one light beside the model under the same light with
// the fitted values, the albedo of each pixel solved with the fitted lobe
// taken out.
cv::Mat sideBySide(const RealSet& set, const SpecularFit& fit, int light) {
  const int n = set.lights.rows;
  cv::Mat render(set.normals.size(), CV_8UC3, cv::Scalar(0, 0, 0));
  for (int r = 0; r < render.rows; ++r) {
    for (int c = 0; c < render.cols; ++c) {
      if (set.mask.at<uchar>(r, c) == 0) continue;
      cv::Vec3d nd(set.normals.at<cv::Vec3f>(r, c));
      if (!(cv::norm(nd) > 0)) continue;
      nd /= cv::norm(nd);
      std::vector<double> cosine(n), lobe(n);
      cv::Vec3d numerator(0, 0, 0);
      double denominator = 0;
      for (int i = 0; i < n; ++i) {
        const double l[3] = {set.lights.at<float>(i, 0),
                             set.lights.at<float>(i, 1),
                             set.lights.at<float>(i, 2)};
        cosine[i] = shading::lambertCosine(nd.val, l);
        lobe[i] = shading::specularLobe(
            cosine[i],
            shading::mirrorCosineTowardsCamera(nd.val, l, cosine[i]),
            fit.power);
        if (!(cosine[i] > 0)) continue;
        const cv::Vec3b v = set.colour[i].at<cv::Vec3b>(r, c);
        for (int k = 0; k < 3; ++k) {
          numerator[k] += cosine[i] * (v[k] / 255.0 / fit.lightScales[i] -
                                       fit.intensity * lobe[i]);
        }
        denominator += cosine[i] * cosine[i];
      }
      if (!(denominator > 0)) continue;
      for (int k = 0; k < 3; ++k) {
        const double albedo = numerator[k] / denominator;
        const double value =
            fit.lightScales[light] *
            shading::shadeWithLobe(
                albedo, cosine[light], lobe[light], fit.intensity);
        render.at<cv::Vec3b>(r, c)[k] = cv::saturate_cast<uchar>(255.0 * value);
      }
    }
  }
  cv::Mat both;
  cv::hconcat(set.colour[light], render, both);
  return both;
}

class fitSpecularReal : public ::testing::TestWithParam<const char*> {};

TEST_P(fitSpecularReal, FitsBetterThanTheRenderDefaults) {
  LUMEVO_REQUIRE_SHARED_DATA();
  lumevo_test::TempDir dir;
  const std::string data =
      lumevo_test::sharedDataDirectory() + "psm/2017-12-04/";
  fs::create_directories(dir.path() + "2017-12-04/chrome");
  lumevo_test::copyTree(data + "chrome", dir.path() + "2017-12-04/chrome");
  {
    const char* object = GetParam();
    fs::create_directories(dir.path() + "2017-12-04/" + object);
    lumevo_test::copyTree(data + object, dir.path() + "2017-12-04/" + object);
    const RealSet set = loadRealSet(dir.path(), object);
    ASSERT_EQ(set.colour.size(), 12u);
    ASSERT_FALSE(set.normals.empty());
    SpecularFitSettings settings;
    SpecularFit plain, scaled, frame;
    double lambertian = 0;
    const std::string err = reportedErrors([&](Reporter& reporter) {
      const SpecularSamples samples = sampleSpecularObservations(
          set.normals, set.lights, set.colour, set.mask, settings, reporter);
      // The diffuse term alone, with the albedo of the photographs.
      lambertian = specularResidualRms(samples, 0.0, 1.0);
      plain = fitSpecularToSamples(samples, settings, reporter);
      // As the program runs today: no mask, the background left out as
      // shadow.
      frame = fitSpecular(
          set.normals, set.lights, set.colour, cv::Mat(), settings, reporter);
      settings.fitLightScales = true;
      scaled = fitSpecularToSamples(samples, settings, reporter);
    });
    ASSERT_TRUE(plain.solved) << err;
    ASSERT_TRUE(scaled.solved) << err;
    ASSERT_TRUE(frame.solved) << err;
    std::cout << object << ": intensity " << plain.intensity << " +- "
              << plain.intensityDeviation << ", power " << plain.power << " +- "
              << plain.powerDeviation << ", rms " << plain.rmsBefore << " -> "
              << plain.rmsAfter << " (diffuse alone " << lambertian << "), "
              << plain.pixels << " pixels, " << plain.iterations
              << " iterations; with light scales " << scaled.intensity << " / "
              << scaled.power << ", rms " << scaled.rmsAfter << "; whole frame "
              << frame.intensity << " / " << frame.power << ", rms "
              << frame.rmsAfter << ", " << frame.pixels << " pixels"
              << std::endl;
    for (const SpecularFit* fit : {&plain, &scaled, &frame}) {
      EXPECT_LT(fit->rmsAfter, fit->rmsBefore);
      EXPECT_GE(fit->intensity, 0.0);
      EXPECT_GE(fit->power, 1.0);
    }
    // The robust fit does not minimise the RMS itself, but it cannot stray
    // far from the least-squares diffuse fit it contains.
    EXPECT_LT(plain.rmsAfter, lambertian * 1.05);
    EXPECT_LT(scaled.rmsAfter, plain.rmsAfter * 1.01);
    const char* picture = std::getenv("LUMEVO_SIDE_BY_SIDE");
    if (picture != nullptr && std::string(object) == "buddha") {
      cv::imwrite(picture, sideBySide(set, plain, 5));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Objects,
    fitSpecularReal,
    ::testing::Values("buddha", "cat", "horse", "owl", "rock", "gray"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      return std::string(info.param);
    });

}  // namespace
