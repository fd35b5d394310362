// The specular fit as a run makes it: a synthesised set with a known lobe,
// the lights found on its chrome sphere, the normals of the run's estimator
// (which the highlights bend), and the fit inside the object's mask.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "photometric_fit.hpp"
#include "psm_synth.hpp"
#include "stage_runs.hpp"
#include "test_support.hpp"

namespace {

struct Lobe {
  double intensity;
  double power;
};

// If a step before the fit fails, fit keeps its default state, unsolved, and why holds that step's
// error. Otherwise why holds what the fit reported as errors, which can be read next to a failed
// check.
struct RunFit {
  SpecularFit fit;
  std::string why;
};

// One synthesised set: `seed` draws the lights' jitter, the dome's bumps and
// its texture.
RunFit fitSynthesised(const Lobe& lobe,
                      NormalEstimator estimator,
                      unsigned seed,
                      bool refineNormals = true) {
  RunFit out;
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  // The same seed gives the same set for both estimators, so their results can be compared seed by
  // seed.
  options.seed = seed;
  options.effects.specularIntensity = lobe.intensity;
  options.effects.specularPower = lobe.power;
  std::string error;
  if (!lumevo_synth::writePsmDataSet(dir.path(), options, error)) {
    out.why = error;
    return out;
  }
  const lumevo_test::LoadRun load = lumevo_test::loadRun(dir.path(), "dome");
  if (!load.loaded) {
    out.why = load.why;
    return out;
  }
  PhotometricSettings photometric;
  photometric.normals = estimator;
  const lumevo_test::StageRun stage =
      lumevo_test::stageRun(load.sets, photometric);
  // Without this return the fit would be handed the empty maps of a stage that did not finish.
  if (!stage.ran) {
    out.why = stage.why;
    return out;
  }
  cv::Mat mask;
  {
    // The mask comes from the truth file of the synthesised set, not from the run, so errors in
    // finding the object cannot affect the fit. The inner block closes the file once the mask is
    // read; the matrix owns its data and stays valid.
    cv::FileStorage truth(dir.path() + "2017-12-04/dome/dome.truth.yml",
                          cv::FileStorage::READ);
    truth["mask"] >> mask;
  }
  SpecularFitSettings settings;
  settings.refineNormals = refineNormals;
  // The fit runs inside the call and writes to out by reference, so out.fit is complete when
  // reportedBy returns.
  const lumevo_test::Output said = lumevo_test::reportedBy([&](Reporter& r) {
    out.fit = fitSpecular(stage.result.normalMap,
                          stage.result.lightDirections,
                          load.sets.colourModelImages,
                          mask,
                          settings,
                          r);
  });
  out.why = said.err;
  return out;
}

const char* nameOf(NormalEstimator estimator) {
  return estimator == NormalEstimator::kRobust ? "robust" : "least-squares";
}

struct TruthCase {
  Lobe lobe;
  NormalEstimator estimator;
};

// Gives names such as Robust_3_16 for intensity 0.3 and power 16. The point is removed by
// multiplying by ten because test names may not contain one. The cast cuts off further digits:
// 0.25 would become 2, the same as 0.2, and two cases with equal names are not allowed.
std::string caseName(const ::testing::TestParamInfo<TruthCase>& info) {
  std::ostringstream name;
  name << (info.param.estimator == NormalEstimator::kRobust ? "Robust"
                                                            : "LeastSquares")
       << "_" << static_cast<int>(info.param.lobe.intensity * 10) << "_"
       << static_cast<int>(info.param.lobe.power);
  return name.str();
}

// The same four lobes for both estimators, from weak and wide to strong and narrow. With 20 seeds
// each, the eight cases synthesise and fit 160 sets.
const std::vector<TruthCase> kCases = {
    {{0.2, 8}, NormalEstimator::kLeastSquares},
    {{0.3, 16}, NormalEstimator::kLeastSquares},
    {{0.5, 32}, NormalEstimator::kLeastSquares},
    {{0.8, 128}, NormalEstimator::kLeastSquares},
    {{0.2, 8}, NormalEstimator::kRobust},
    {{0.3, 16}, NormalEstimator::kRobust},
    {{0.5, 32}, NormalEstimator::kRobust},
    {{0.8, 128}, NormalEstimator::kRobust},
};

class specularTruth : public ::testing::TestWithParam<TruthCase> {};

// Within 5 % in the intensity and 10 % in the power on every seed, and the
// stated deviations honest: over 20 sets the truth lies within two of them
// in at least 18.
TEST_P(specularTruth, EstimateIsUnbiasedAndItsDeviationsCoverTheTruth) {
  const TruthCase& c = GetParam();
  const int seeds = 20;
  int intensityCovered = 0, powerCovered = 0;
  double worstIntensity = 0, worstPower = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RunFit run = fitSynthesised(c.lobe, c.estimator, seed);
    // An unsolved fit ends the case here, because its values would spoil the worst errors and the
    // counts.
    ASSERT_TRUE(run.fit.solved) << run.why;
    const SpecularFit& fit = run.fit;
    const double di = fit.intensity - c.lobe.intensity;
    const double dp = fit.power - c.lobe.power;
    std::cout << nameOf(c.estimator) << " " << c.lobe.intensity << "/"
              << c.lobe.power << " seed " << seed << ": " << fit.intensity
              << " +- " << fit.intensityDeviation << " / " << fit.power
              << " +- " << fit.powerDeviation << " (" << fit.iterations
              << " iterations)" << std::endl;
    EXPECT_TRUE(fit.determined) << fit.undetermined;
    // Relative error, keeping the largest over the seeds. For a lobe of 0.5 and 32, a fit of 0.52
    // and 35 gives 0.04 and about 0.094, both within the limits below.
    worstIntensity = std::max(worstIntensity, std::abs(di) / c.lobe.intensity);
    worstPower = std::max(worstPower, std::abs(dp) / c.lobe.power);
    // With a true intensity of 0.5, a fit of 0.52 with deviation 0.015 counts as covered, since
    // 0.02 is at most 0.03; with deviation 0.005 it does not.
    if (std::abs(di) <= 2 * fit.intensityDeviation) ++intensityCovered;
    if (std::abs(dp) <= 2 * fit.powerDeviation) ++powerCovered;
  }
  std::cout << "TABLE " << nameOf(c.estimator) << " " << c.lobe.intensity
            << " / " << c.lobe.power << ": worst error " << 100 * worstIntensity
            << " % / " << 100 * worstPower << " %, covered " << intensityCovered
            << " / " << powerCovered << " of " << seeds << std::endl;
  // The limits hold for the worst seed, not for the mean, so a single bad set fails the case.
  EXPECT_LE(worstIntensity, 0.05);
  EXPECT_LE(worstPower, 0.10);
  // For normally distributed errors two deviations cover about 95 %, or 19 of 20 sets; 18 leaves
  // room for chance.
  EXPECT_GE(intensityCovered, 18);
  EXPECT_GE(powerCovered, 18);
}

INSTANTIATE_TEST_SUITE_P(Pairs,
                         specularTruth,
                         ::testing::ValuesIn(kCases),
                         caseName);

}  // namespace
