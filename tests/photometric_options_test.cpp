#include "photometric_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
    const std::string name = c.arguments.front();
    EXPECT_EQ(s.useMask, c.mask) << name;
    EXPECT_EQ(s.normals == NormalEstimator::kRobust, c.robust) << name;
    EXPECT_EQ(s.integrator == HeightIntegrator::kPoisson, c.poisson) << name;
    EXPECT_EQ(s.texture == TextureSource::kAlbedo, c.albedoTexture) << name;
    EXPECT_EQ(s.albedo, c.albedo) << name;
  }
  EXPECT_EQ(settingsOf({"--integrator=bilateral"}).integrator,
            HeightIntegrator::kBilateral);
}

}  // namespace
