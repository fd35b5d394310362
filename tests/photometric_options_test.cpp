/*
 * Checks how command-line arguments turn into the settings of the photometric stage. Each test
 * hands an argument list to one helper, which runs the real parser and then photometricSettings,
 * so a fault in either step shows here. The tests cover the defaults, single options and their
 * combinations, and how --best mixes with explicit options. They share no state, so their order
 * does not matter.
 */
#include "photometric_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts the arguments between a program name and an object name, as a full command line has them.
// EXPECT rather than ASSERT is needed because a function that returns a value cannot use ASSERT; a
// failed parse is therefore reported with its message and the calling test carries on.
PhotometricSettings settingsOf(const std::vector<const char*>& arguments) {
  std::vector<const char*> argv = {"lumevo"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back("buddha");
  CommandLine commandLine;
  std::string error;
  EXPECT_EQ(parseCommandLine(
                static_cast<int>(argv.size()), argv.data(), commandLine, error),
            ParseOutcome::Run)
      << error;
  return photometricSettings(commandLine.options);
}

TEST(photometricSettings, NoOptionIsTheDefaultStage) {
  const PhotometricSettings s = settingsOf({});
  EXPECT_TRUE(s.isDefault());
  EXPECT_EQ(s.texture, TextureSource::kMedian);
  EXPECT_FALSE(s.albedo);
}

TEST(photometricSettings, EachOptionReachesItsSetting) {
  struct Case {
    std::vector<const char*> arguments;
    bool mask, robust, poisson, albedoTexture, albedo;
  };
  // Both spellings, "--name value" and "--name=value", are used. Naming least-squares gives the
  // same row as the default, and --texture albedo sets two columns because that texture needs the
  // albedo computed.
  const Case cases[] = {
      {{"--mask"}, true, false, false, false, false},
      {{"--normals", "robust"}, false, true, false, false, false},
      {{"--normals=least-squares"}, false, false, false, false, false},
      {{"--integrator", "poisson"}, false, false, true, false, false},
      {{"--texture", "albedo"}, false, false, false, true, true},
      {{"--export", "/tmp/x"}, false, false, false, false, true},
      {{"--fit-specular"}, false, false, false, false, true},
      {{"--mask", "--normals", "robust", "--integrator", "poisson"},
       true,
       true,
       true,
       false,
       false}};
  for (const Case& c : cases) {
    const PhotometricSettings s = settingsOf(c.arguments);
    // front() needs at least one argument, so the empty list is tested outside this table.
    const std::string name = c.arguments.front();
    EXPECT_EQ(s.useMask, c.mask) << name;
    EXPECT_EQ(s.normals == NormalEstimator::kRobust, c.robust) << name;
    EXPECT_EQ(s.integrator == HeightIntegrator::kPoisson, c.poisson) << name;
    EXPECT_EQ(s.texture == TextureSource::kAlbedo, c.albedoTexture) << name;
    EXPECT_EQ(s.albedo, c.albedo) << name;
  }
  // The poisson column can only tell Poisson from the rest, so the bilateral integrator is
  // compared by itself.
  EXPECT_EQ(settingsOf({"--integrator=bilateral"}).integrator,
            HeightIntegrator::kBilateral);
  // Off by default and left off by --best; on only when asked for.
  EXPECT_FALSE(settingsOf({}).occludingBoundary);
  EXPECT_FALSE(settingsOf({"--best"}).occludingBoundary);
  const PhotometricSettings mended = settingsOf({"--occluding-boundary"});
  EXPECT_TRUE(mended.occludingBoundary);
  EXPECT_FALSE(mended.isDefault());
}

}  // namespace

namespace {

// --best turns on each part of the best shape, and a part given on the
// command line as well keeps its own value, whichever comes first.
TEST(photometricSettings, BestSetsEachPartUnlessGivenExplicitly) {
  struct Case {
    std::vector<const char*> arguments;
    NormalEstimator normals;
    HeightIntegrator integrator;
    bool mask, preciseLights;
  };
  // In the second row robust survives the later --best, which still supplies Poisson, the mask and
  // the precise lights. The last two rows leave --best out and show that one option moves nothing
  // else.
  const Case cases[] = {
      {{"--best"},
       NormalEstimator::kDiffuse,
       HeightIntegrator::kPoisson,
       true,
       true},
      {{"--normals", "robust", "--best"},
       NormalEstimator::kRobust,
       HeightIntegrator::kPoisson,
       true,
       true},
      {{"--best", "--normals=least-squares"},
       NormalEstimator::kLeastSquares,
       HeightIntegrator::kPoisson,
       true,
       true},
      {{"--best", "--integrator", "fft"},
       NormalEstimator::kDiffuse,
       HeightIntegrator::kFft,
       true,
       true},
      {{"--normals", "diffuse"},
       NormalEstimator::kDiffuse,
       HeightIntegrator::kFft,
       false,
       false},
      {{"--precise-lights"},
       NormalEstimator::kLeastSquares,
       HeightIntegrator::kFft,
       false,
       true},
  };
  for (const Case& c : cases) {
    const PhotometricSettings s = settingsOf(c.arguments);
    std::string name;
    // Several rows start with --best, so the whole argument list is joined to tell them apart.
    for (const char* a : c.arguments) name += std::string(a) + " ";
    EXPECT_EQ(s.normals, c.normals) << name;
    EXPECT_EQ(s.integrator, c.integrator) << name;
    EXPECT_EQ(s.useMask, c.mask) << name;
    EXPECT_EQ(s.preciseLights, c.preciseLights) << name;
    EXPECT_EQ(s.isDefault(), false) << name;
  }
}

}  // namespace
