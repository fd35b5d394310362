/*
 * Drives chooseSpecularValues on synthetic photographs whose specular lobe is known, then checks
 * the values it leaves behind, the text it reports and whether a cache file exists. renderInputs
 * shades the images, inputs() keeps one unscaled set for the tests to share, and choose() makes a
 * single call and returns the values with the captured output. Each test works in its own
 * temporary directory. Within a test, successive runs with the same prefix meet the cache left by
 * earlier ones, so the order of those calls matters.
 */
#include "run_specular.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "psm_synth.hpp"
#include "shading_model.hpp"
#include "specular_cache.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::Output;

// The synthesised dome under its true lights with a lobe of 0.4 / 24.
struct Inputs {
  // Row i of `lights` (12 x 3, CV_32F) is the direction that lit images[i], so the two must stay
  // in the same order.
  cv::Mat normals, lights;
  std::vector<cv::Mat> images;
};

// `scales` brightens or dims each light (all 1 when empty).
Inputs renderInputs(const std::vector<double>& scales) {
  // A non-empty `scales` needs at least 12 entries, because it is indexed by light without a
  // bounds check.
  Inputs in;
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 4);
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(lights, 160, 120, 4);
  in.normals = set.normals;
  in.lights.create(12, 3, CV_32F);
  for (int i = 0; i < 12; ++i) {
    const double l[3] = {lights[i][0], lights[i][1], lights[i][2]};
    const double scale = scales.empty() ? 1.0 : scales[i];
    // The direction is stored without its scale, so a caller passing this matrix gives the fit no
    // hint of unequal brightness; that shows in the pixels alone.
    for (int c = 0; c < 3; ++c) in.lights.at<float>(i, c) = lights[i][c];
    cv::Mat image(set.normals.size(), CV_8UC3);
    for (int r = 0; r < image.rows; ++r) {
      for (int c = 0; c < image.cols; ++c) {
        const cv::Vec3f& nf = set.normals.at<cv::Vec3f>(r, c);
        const double n[3] = {nf[0], nf[1], nf[2]};
        const double cosine = shading::lambertCosine(n, l);
        const double mirror = shading::mirrorCosineTowardsCamera(n, l, cosine);
        for (int k = 0; k < 3; ++k) {
          const double a = set.albedo.at<cv::Vec3f>(r, c)[k];
          // The scale applies before rounding to 8 bits: a shade of 0.5 at scale 1.1 gives 140.25,
          // stored as 140. Results above 255 clip, so very bright lights would lose the
          // proportionality the fit relies on.
          image.at<cv::Vec3b>(r, c)[k] = cv::saturate_cast<uchar>(
              255.0 * scale * shading::shade(a, cosine, mirror, 0.4, 24.0));
        }
      }
    }
    in.images.push_back(image);
  }
  return in;
}

const Inputs& inputs() {
  // Rendered once, on the first call, and then shared by the tests in this process, so nothing may
  // write to these matrices. Copying a cv::Mat copies the header and still points at the same
  // pixels.
  static const Inputs built = renderInputs({});
  return built;
}

// The initial 0.5 and 2.0 stand in for the render defaults. chooseSpecularValues receives them by
// name and may overwrite them, so a test that expects "unchanged" compares against these numbers.
struct Choice {
  Output output;
  double intensity = 0.5;
  double power = 2.0;
};

// Normals and lights come from inputs() even when `images` is replaced. A substitute set must
// therefore hold 12 images of the same size, in the same light order.
Choice choose(const Options& options,
              const std::string& prefix,
              const std::vector<cv::Mat>& images = inputs().images) {
  Choice run;
  run.output = lumevo_test::reportedBy([&](Reporter& reporter) {
    chooseSpecularValues(options,
                         prefix,
                         1,
                         inputs().normals,
                         inputs().lights,
                         images,
                         cv::Mat(),
                         run.intensity,
                         run.power,
                         reporter);
  });
  return run;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(chooseSpecularValues,
     WithoutOptionsTheRenderDefaultsStayAndNothingPrints) {
  lumevo_test::TempDir dir;
  const Choice run = choose(Options(), dir.path() + "dome.");
  EXPECT_EQ(run.intensity, 0.5);
  EXPECT_EQ(run.power, 2.0);
  EXPECT_EQ(run.output.out, "");
  EXPECT_EQ(run.output.err, "");
  EXPECT_FALSE(pathExists(specularCachePath(dir.path() + "dome.", 1)));
}

TEST(chooseSpecularValues, HandValuesWinOverTheFitAndAreNotCached) {
  lumevo_test::TempDir dir;
  Options options;
  options.specularIntensity = 0.3;
  options.specularPower = 16;
  // Both passes share one directory, so the check after the loop covers the two runs together.
  // Asking for a fit as well adds one line on the error stream but changes neither the values nor
  // the report.
  for (bool fit : {false, true}) {
    SCOPED_TRACE(fit ? "with --fit-specular" : "alone");
    options.fitSpecular = fit;
    const Choice run = choose(options, dir.path() + "dome.");
    EXPECT_EQ(run.intensity, 0.3);
    EXPECT_EQ(run.power, 16);
    EXPECT_EQ(run.output.out,
              "Specular Intensity: 0.3 (set by hand)\n"
              "Specular Power: 16 (set by hand)\n\n");
    EXPECT_EQ(lumevo_test::lineCount(run.output.err), fit ? 1 : 0)
        << run.output.err;
  }
  EXPECT_FALSE(pathExists(specularCachePath(dir.path() + "dome.", 1)));
}

TEST(chooseSpecularValues, LightScalesAloneOnlyWarn) {
  lumevo_test::TempDir dir;
  Options options;
  options.fitLightScales = true;
  const Choice run = choose(options, dir.path() + "dome.");
  EXPECT_EQ(run.intensity, 0.5);
  EXPECT_EQ(lumevo_test::lineCount(run.output.err), 1);
  EXPECT_TRUE(contains(run.output.err, "--fit-specular"));
}

// The runs below form a chain: each starts from the cache the previous one left, so reordering or
// removing a step changes what the later ones test.
TEST(chooseSpecularValues, FitIsCachedReadBackAndRefittedWhenItsInputsChange) {
  lumevo_test::TempDir dir;
  const std::string prefix = dir.path() + "dome.";
  const std::string cache = specularCachePath(prefix, 1);
  Options options;
  options.fitSpecular = true;

  const Choice first = choose(options, prefix);
  EXPECT_EQ(first.output.err, "");
  EXPECT_TRUE(contains(first.output.out,
                       "Fitting the specular intensity and power to the "
                       "photographs.\nSpecular Intensity: "))
      << first.output.out;
  EXPECT_TRUE(contains(first.output.out, "\nSpecular RMS residual: "));
  // The images are rounded to 8 bits, so the fit is held to a tolerance of 5% on intensity (0.38
  // to 0.42) and 10% on power (21.6 to 26.4).
  EXPECT_NEAR(first.intensity, 0.4, 0.02);
  EXPECT_NEAR(first.power, 24, 2.4);
  ASSERT_TRUE(pathExists(cache));

  const Choice second = choose(options, prefix);
  EXPECT_EQ(second.output.err, "");
  EXPECT_TRUE(contains(second.output.out,
                       "Specular intensity and power read from " + cache +
                           ".\nSpecular Intensity: "))
      << second.output.out;
  EXPECT_FALSE(contains(second.output.out, "Fitting"));
  // Exact equality is intended: the cache has to return the same doubles that were fitted, not
  // values rounded for printing.
  EXPECT_EQ(second.intensity, first.intensity);
  EXPECT_EQ(second.power, first.power);

  // Brighter photographs: the record no longer matches.
  std::vector<cv::Mat> brighter;
  // The product is a new matrix, so the shared inputs stay untouched. It saturates: 200 becomes
  // 220, while 240 becomes 255 rather than 264.
  for (const cv::Mat& image : inputs().images) brighter.push_back(image * 1.1);
  const Choice third = choose(options, prefix, brighter);
  EXPECT_EQ(lumevo_test::lineCount(third.output.err), 1) << third.output.err;
  EXPECT_TRUE(
      contains(third.output.err, "Warning: The specular cache " + cache));
  EXPECT_TRUE(contains(third.output.out, "Fitting"));
  EXPECT_NE(third.intensity, first.intensity);

  // The light scales are part of the record too.
  options.fitLightScales = true;
  const Choice fourth = choose(options, prefix, brighter);
  EXPECT_EQ(lumevo_test::lineCount(fourth.output.err), 1) << fourth.output.err;
  EXPECT_TRUE(contains(fourth.output.out, "\nLight scales: "));

  // A damaged cache is refitted and replaced.
  std::ofstream(cache, std::ios::trunc) << "garbage: [";
  const Choice fifth = choose(options, prefix, brighter);
  EXPECT_EQ(lumevo_test::lineCount(fifth.output.err), 1) << fifth.output.err;
  EXPECT_TRUE(contains(fifth.output.out, "Fitting"));
  // A silent sixth run shows that the fifth replaced the damaged file; otherwise the warning would
  // appear again.
  EXPECT_EQ(choose(options, prefix, brighter).output.err, "");
}

// The percentage a warning about the lights' brightness gives, -1 without.
int spreadPercentIn(const std::string& err) {
  const std::string lead = "Warning: The lights differ in brightness by up to ";
  const size_t at = err.find(lead);
  if (at == std::string::npos) return -1;
  // atoi stops at the first character that is not a digit, so "15%" yields 15. Text without a
  // number there yields 0, which stays distinct from the -1 for a missing warning.
  return std::atoi(err.c_str() + at + lead.size());
}

// Lights of unequal brightness: the default fit solves the scales itself,
// says so on every run, read back or not, and shares its cache with a run
// that asks for them.
TEST(chooseSpecularValues, UnequalLightsSwitchTheScalesOnAndShareTheirCache) {
  lumevo_test::TempDir dir;
  const std::string prefix = dir.path() + "dome.";
  const std::string cache = specularCachePath(prefix, 1);
  // The twelve scales add up to 12, so their mean is 1 and the largest departures are 1.15 and
  // 0.85. That is the 15 percent expected from the warning below, within one point.
  const std::vector<double> scales = {
      1.15, 0.9, 1.05, 0.85, 1.1, 0.95, 1.0, 1.1, 0.9, 1.05, 0.95, 1.0};
  const std::vector<cv::Mat> images = renderInputs(scales).images;
  Options options;
  options.fitSpecular = true;

  const Choice first = choose(options, prefix, images);
  EXPECT_EQ(lumevo_test::lineCount(first.output.err), 1) << first.output.err;
  EXPECT_NEAR(spreadPercentIn(first.output.err), 15, 1) << first.output.err;
  EXPECT_TRUE(contains(first.output.err, "--fit-light-scales"));
  EXPECT_TRUE(contains(first.output.out, "Fitting"));
  EXPECT_TRUE(contains(first.output.out, "\nLight scales: "))
      << first.output.out;
  EXPECT_NEAR(first.intensity, 0.4, 0.02);
  EXPECT_NEAR(first.power, 24, 2.4);

  const Choice second = choose(options, prefix, images);
  // Comparing the whole text checks that a run served from the cache repeats the same warning,
  // percentage included.
  EXPECT_EQ(second.output.err, first.output.err);
  EXPECT_TRUE(contains(second.output.out, "read from " + cache))
      << second.output.out;
  EXPECT_TRUE(contains(second.output.out, "\nLight scales: "));
  EXPECT_EQ(second.intensity, first.intensity);
  EXPECT_EQ(second.power, first.power);

  // Asking for the scales explicitly removes the warning, yet the record written without that
  // option must still be accepted.
  options.fitLightScales = true;
  const Choice third = choose(options, prefix, images);
  EXPECT_EQ(third.output.err, "");
  EXPECT_TRUE(contains(third.output.out, "read from " + cache))
      << third.output.out;
  EXPECT_EQ(third.intensity, first.intensity);
  EXPECT_EQ(third.power, first.power);
}

TEST(chooseSpecularValues, AFitThatCannotBeMadeKeepsTheValues) {
  lumevo_test::TempDir dir;
  Options options;
  options.fitSpecular = true;
  // The twelve entries share one zero-filled buffer, which is enough because the test just needs
  // images with no signal to fit.
  const std::vector<cv::Mat> black(
      12, cv::Mat::zeros(inputs().normals.size(), CV_8UC3));
  const Choice run = choose(options, dir.path() + "dome.", black);
  EXPECT_EQ(run.intensity, 0.5);
  EXPECT_EQ(run.power, 2.0);
  EXPECT_EQ(lumevo_test::lineCount(run.output.err), 1) << run.output.err;
  EXPECT_TRUE(contains(run.output.out,
                       "The render keeps specular intensity 0.5 and power 2."))
      << run.output.out;
  // A failed fit must leave no record behind, or a later run could read it back as a result.
  EXPECT_FALSE(pathExists(specularCachePath(dir.path() + "dome.", 1)));
}

}  // namespace

namespace {

// The same dome without a lobe: nothing there measures a power.
TEST(chooseSpecularValues, APowerThePhotographsDoNotDetermineKeepsTheDefaults) {
  lumevo_test::TempDir dir;
  const std::vector<cv::Mat> matte =
      lumevo_synth::renderBumpyDome(
          lumevo_synth::makeLightDirections(12, 4), 160, 120, 4)
          .images;
  Options options;
  options.fitSpecular = true;
  for (const char* pass : {"fitted", "read from the cache"}) {
    SCOPED_TRACE(pass);
    const Choice run = choose(options, dir.path() + "dome.", matte);
    EXPECT_EQ(run.intensity, 0.5);
    EXPECT_EQ(run.power, 2.0);
    EXPECT_EQ(run.output.err, "");
    EXPECT_TRUE(contains(run.output.out, "Specular power not determined: "))
        << run.output.out;
    EXPECT_TRUE(contains(run.output.out,
                         "; the render keeps intensity 0.5 and power 2.\n"))
        << run.output.out;
    EXPECT_FALSE(contains(run.output.out, "Specular Power: "))
        << run.output.out;
  }
}

}  // namespace
