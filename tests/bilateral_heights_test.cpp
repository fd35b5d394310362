#include "bilateral_heights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>

#include "height_error.hpp"
#include "poisson_heights.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "shape_synth.hpp"
#include "stage_runs.hpp"
#include "surface_breaks.hpp"
#include "test_support.hpp"

namespace {

constexpr int kWidth = 192;
constexpr int kHeight = 128;

void gradientsOf(const cv::Mat& normals, cv::Mat& p, cv::Mat& q) {
  p.create(normals.size(), CV_32F);
  q.create(normals.size(), CV_32F);
  for (int y = 0; y < normals.rows; ++y) {
    for (int x = 0; x < normals.cols; ++x) {
      const cv::Vec3f n = normals.at<cv::Vec3f>(y, x);
      p.at<float>(y, x) = n[0] / n[2];
      q.at<float>(y, x) = n[1] / n[2];
    }
  }
}

// The shapes' true normals and heights, without photographs.
lumevo_synth::ObjectSet shape(const std::string& name) {
  lumevo_synth::ObjectSet set;
  EXPECT_TRUE(lumevo_synth::renderEdgeShape(name, {}, kWidth, kHeight, set));
  return set;
}

int brokenSteps(const cv::Mat& breaks) {
  int count = 0;
  for (auto it = breaks.begin<uchar>(); it != breaks.end<uchar>(); ++it) {
    count += (*it & surface_breaks::kRight) != 0;
    count += (*it & surface_breaks::kDown) != 0;
  }
  return count;
}

// A sphere standing proud of its plate: its rim's normals are all but
// parallel to the image plane, and the plate pulls on it across the jump.
// The bilateral fit keeps the sphere's shape and marks the jump all round.
TEST(bilateralHeights, SphereStandsApartFromItsPlate) {
  const lumevo_synth::ObjectSet set = shape("sphere-plate");
  cv::Mat p, q, breaks;
  gradientsOf(set.normals, p, q);
  const cv::Mat h = bilateralHeights(p, q, set.mask, &breaks);
  ASSERT_EQ(h.size(), p.size());
  const cv::Mat sphere = set.heights > 1.0f;
  const HeightError e = heightError(h, set.heights, sphere);
  EXPECT_NEAR(e.scale, 1.0, 0.03);
  EXPECT_LT(e.tiltDegrees, 0.5);
  EXPECT_LT(e.rmsPercent, 2.0);

  // Every broken step lies on the sphere's silhouette (its last ring of
  // pixels, grazing, has no slope of its own), and the silhouette is mostly
  // broken.
  cv::Mat rim;
  cv::morphologyEx(sphere,
                   rim,
                   cv::MORPH_GRADIENT,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
  int onRim = 0;
  for (int y = 0; y < breaks.rows; ++y) {
    for (int x = 0; x < breaks.cols; ++x) {
      if (breaks.at<uchar>(y, x) == 0) continue;
      EXPECT_TRUE(rim.at<uchar>(y, x)) << "break at " << x << ", " << y;
      ++onRim;
    }
  }
  const double radius = 0.3 * kHeight;
  EXPECT_GT(onRim, 0.5 * 2.0 * CV_PI * radius);
}

// Shapes without an occluding edge: the bilateral fit must not break them
// and must find them at their true scale.
TEST(bilateralHeights, StatueOfCreasesComesOutWhole) {
  const lumevo_synth::ObjectSet set = shape("statue");
  cv::Mat p, q, breaks;
  gradientsOf(set.normals, p, q);
  const cv::Mat h = bilateralHeights(p, q, set.mask, &breaks);
  const HeightError e = heightError(h, set.heights, set.mask);
  EXPECT_NEAR(e.scale, 1.0, 0.03);
  EXPECT_LT(e.tiltDegrees, 1.5);
  EXPECT_LT(e.rmsPercent, 3.5);
  // Creases and rims may break a little, the body may not.
  EXPECT_LT(brokenSteps(breaks), cv::countNonZero(set.mask) / 100);
}

// A large map is fitted coarse to fine, each level from the one below with
// its early rounds solved loosely. Forced down to small maps of odd sizes
// here (the halves do not tile them), over one and over three coarser
// levels, the shapes must come out as the fit from scratch has them: the
// sphere (the plate's offset under it is free once the rim breaks) and the
// statue at the same scale, upright, the rim broken and the statue whole.
TEST(bilateralHeights, CoarseToFineLandsWhereTheDirectFitDoes) {
  struct Case {
    const char* shape;
    bool sphereOnly;
    double tilt, rms;
    bool rimBroken;
  };
  const Case cases[] = {{"sphere-plate", true, 0.5, 2.0, true},
                        {"statue", false, 1.5, 3.5, false}};
  const int width = kWidth - 1, height = kHeight - 1;
  for (const Case& c : cases) {
    lumevo_synth::ObjectSet set;
    ASSERT_TRUE(lumevo_synth::renderEdgeShape(c.shape, {}, width, height, set));
    cv::Mat p, q;
    gradientsOf(set.normals, p, q);
    const cv::Mat region =
        c.sphereOnly ? cv::Mat(set.heights > 1.0f) : set.mask;
    BilateralSettings settings;
    settings.coarseStart = size_t(width) * height;
    const HeightError direct =
        heightError(bilateralHeights(p, q, set.mask, nullptr, settings),
                    set.heights,
                    region);
    for (const int divisor : {3, 20}) {
      SCOPED_TRACE(std::string(c.shape) + " / " + std::to_string(divisor));
      settings.coarseStart = size_t(width) * height / divisor;
      cv::Mat breaks;
      const cv::Mat h = bilateralHeights(p, q, set.mask, &breaks, settings);
      ASSERT_EQ(h.size(), p.size());
      const HeightError e = heightError(h, set.heights, region);
      EXPECT_NEAR(e.scale, direct.scale, 0.01);
      EXPECT_NEAR(e.scale, 1.0, 0.03);
      EXPECT_LT(e.tiltDegrees, c.tilt);
      EXPECT_LT(e.rmsPercent, c.rms);
      const double rimLength = 2.0 * CV_PI * 0.3 * height;
      if (c.rimBroken)
        EXPECT_GT(brokenSteps(breaks), 0.5 * rimLength);
      else
        EXPECT_LT(brokenSteps(breaks), cv::countNonZero(set.mask) / 100);
    }
  }
}

TEST(bilateralHeights, SmoothDomeMatchesPoissonWithoutBreaks) {
  const lumevo_synth::ObjectSet set = lumevo_synth::renderBumpyDome(
      lumevo_synth::makeLightDirections(3, 1), kWidth, kHeight, 3);
  cv::Mat p, q, breaks;
  gradientsOf(set.normals, p, q);
  const cv::Mat h = bilateralHeights(p, q, set.mask, &breaks);
  EXPECT_EQ(brokenSteps(breaks), 0);
  const HeightError e = heightError(h, set.heights, set.mask);
  EXPECT_NEAR(e.scale, 1.0, 0.02);
  EXPECT_LT(e.rmsUntiltedPercent, 1.0);
  // Both stand on the same zero ground.
  const cv::Mat poisson = poissonHeights(p, q, set.mask);
  EXPECT_LT(cv::norm(h, poisson, cv::NORM_INF, set.mask), 0.02 * e.range);
}

// A patch of normals facing away or lying in the image plane (a shadowed
// pupil) carries no slope: it is filled from its surroundings, with no step
// in it or around it larger than the sphere's own.
TEST(bilateralHeights, PatchOfGrazingNormalsIsFilledNotTorn) {
  lumevo_synth::ObjectSet set = shape("sphere-plate");
  std::mt19937 random(4);
  std::uniform_real_distribution<float> side(-1.0f, 1.0f);
  const cv::Rect patch(kWidth / 2 - 6, kHeight / 2 - 4, 12, 8);
  for (int y = patch.y; y < patch.br().y; ++y) {
    for (int x = patch.x; x < patch.br().x; ++x) {
      set.normals.at<cv::Vec3f>(y, x) = cv::normalize(
          cv::Vec3f(side(random), side(random), 0.05f * side(random)));
    }
  }
  cv::Mat p, q, breaks;
  gradientsOf(set.normals, p, q);
  const cv::Mat h = bilateralHeights(p, q, set.mask, &breaks);
  cv::Mat around = cv::Mat::zeros(h.size(), CV_8U);
  around(cv::Rect(patch.x - 4, patch.y - 4, patch.width + 8, patch.height + 8))
      .setTo(255);
  EXPECT_LT(largestUnmarkedJump(h, around, breaks, 5.0), 5.0);
  EXPECT_TRUE(cv::checkRange(h));
}

TEST(bilateralHeights, PartsOfTheMaskStandOnZeroGroundAndOutsideIsZero) {
  const cv::Mat p = cv::Mat::zeros(40, 60, CV_32F);
  cv::Mat q(40, 60, CV_32F, cv::Scalar(-0.5f));  // rising to the right
  cv::Mat mask = cv::Mat::zeros(40, 60, CV_8U);
  mask(cv::Rect(5, 5, 20, 30)).setTo(255);
  mask(cv::Rect(35, 5, 20, 30)).setTo(255);
  const cv::Mat h = bilateralHeights(p, q, mask);
  ASSERT_EQ(h.type(), CV_32F);
  EXPECT_EQ(cv::countNonZero((h != 0) & (mask == 0)), 0);
  for (const cv::Rect part :
       {cv::Rect(5, 5, 20, 30), cv::Rect(35, 5, 20, 30)}) {
    cv::Mat border = cv::Mat::zeros(mask.size(), CV_8U);
    cv::rectangle(border, part.tl(), part.br() - cv::Point(1, 1), 255);
    EXPECT_NEAR(cv::mean(h, border)[0], 0.0, 1e-3);
    // A plane of slope 0.5 along the columns, exactly.
    EXPECT_NEAR(h.at<float>(part.y + 3, part.x + 10) -
                    h.at<float>(part.y + 3, part.x + 9),
                0.5,
                1e-3);
  }
}

// Degenerate domains: nothing inside, a single pixel, gradients that are not
// finite. Each gives finite zeros where nothing can be fitted.
TEST(bilateralHeights, DegenerateDomainsGiveZeros) {
  const cv::Mat g(6, 7, CV_32F, cv::Scalar(0.3f));
  cv::Mat breaks;
  cv::Mat h = bilateralHeights(g, g, cv::Mat::zeros(6, 7, CV_8U), &breaks);
  ASSERT_EQ(h.size(), g.size());
  EXPECT_EQ(cv::countNonZero(h), 0);
  EXPECT_EQ(cv::countNonZero(breaks), 0);
  h = bilateralHeights(cv::Mat(1, 1, CV_32F, cv::Scalar(2.0f)),
                       cv::Mat(1, 1, CV_32F, cv::Scalar(-1.0f)));
  ASSERT_EQ(h.size(), cv::Size(1, 1));
  EXPECT_EQ(h.at<float>(0, 0), 0.0f);
  cv::Mat holes = g.clone();
  holes.at<float>(2, 3) = std::numeric_limits<float>::quiet_NaN();
  holes.at<float>(4, 1) = std::numeric_limits<float>::infinity();
  h = bilateralHeights(holes, g, cv::Mat(), &breaks);
  EXPECT_TRUE(cv::checkRange(h));
  EXPECT_EQ(h.at<float>(2, 3), 0.0f);
}

TEST(bilateralHeights, InputsThatDoNotFitGiveEmpty) {
  const cv::Mat g = cv::Mat::zeros(4, 5, CV_32F);
  struct Case {
    const char* what;
    cv::Mat p, q, mask;
  } cases[] = {
      {"empty", cv::Mat(), cv::Mat(), cv::Mat()},
      {"sizes", g, cv::Mat::zeros(5, 4, CV_32F), cv::Mat()},
      {"doubles",
       cv::Mat::zeros(4, 5, CV_64F),
       cv::Mat::zeros(4, 5, CV_64F),
       cv::Mat()},
      {"mask size", g, g, cv::Mat::zeros(5, 5, CV_8U)},
      {"mask type", g, g, cv::Mat::zeros(4, 5, CV_32F)},
  };
  for (const Case& c : cases) {
    Reporter reporter;
    ReportRecorder recorder(reporter);
    cv::Mat breaks;
    const cv::Mat h = bilateralHeights(
        c.p, c.q, c.mask, &breaks, BilateralSettings(), reporter);
    EXPECT_TRUE(h.empty()) << c.what;
    const std::string err = recorder.text(ReportKind::kError);
    EXPECT_EQ(lumevo_test::lineCount(err), 1) << c.what << ": " << err;
    EXPECT_EQ(recorder.text(), err) << c.what;
  }
}

// The smoothing never averages across a break: a step of 10 stays a step,
// while the plain pixels around it are smoothed as the stage smooths.
TEST(smoothWithinBreaks, KeepsBrokenStepsAndSmoothsTheRest) {
  cv::Mat h(20, 20, CV_32F);
  std::mt19937 random(2);
  std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x)
      h.at<float>(y, x) = (x >= 10 ? 10.0f : 0.0f) + noise(random);
  cv::Mat breaks = cv::Mat::zeros(20, 20, CV_8U);
  breaks.col(9).setTo(surface_breaks::kRight);
  cv::Mat smoothed = h.clone();
  smoothWithinBreaks(smoothed, cv::Mat(), breaks);
  for (int y = 0; y < 20; ++y) {
    EXPECT_LT(smoothed.at<float>(y, 9), 0.2f);
    EXPECT_GT(smoothed.at<float>(y, 10), 9.8f);
  }
  // Away from the break and the frame's edge, the 3 x 3 Gaussian itself.
  cv::Mat blurred;
  cv::GaussianBlur(h, blurred, cv::Size(3, 3), 0, 0);
  EXPECT_NEAR(smoothed.at<float>(5, 4), blurred.at<float>(5, 4), 1e-5);
  // Without breaks the step is smoothed like any other.
  cv::Mat plain = h.clone();
  smoothWithinBreaks(plain, cv::Mat(), cv::Mat());
  EXPECT_NEAR(plain.at<float>(5, 9), blurred.at<float>(5, 9), 1e-5);
}

}  // namespace

namespace {

// The whole stage on photographs of the sphere on its plate: the robust
// normals of the rendered set, the bilateral heights, the break map in the
// result and the stage's smoothing, which must not smear the jump.
TEST(runPhotometricStage, BilateralRunBreaksAtTheSphereAndKeepsItsJump) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 160;
  options.height = 120;
  options.object = "sphere";
  options.shape = "sphere-plate";
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const lumevo_test::LoadRun loaded =
      lumevo_test::loadRun(dir.path(), "sphere");
  ASSERT_TRUE(loaded.loaded) << loaded.why;
  PhotometricSettings settings;
  settings.useMask = true;
  settings.normals = NormalEstimator::kRobust;
  settings.integrator = HeightIntegrator::kBilateral;
  const lumevo_test::StageRun run =
      lumevo_test::stageRun(loaded.sets, settings);
  ASSERT_TRUE(run.ran) << run.why;
  const StageResult& r = run.result;
  ASSERT_EQ(r.discontinuities.type(), CV_8U);
  ASSERT_EQ(r.discontinuities.size(), r.heightMap.size());
  EXPECT_EQ(cv::norm(r.heightMap, cv::NORM_INF, r.mask == 0), 0.0);

  cv::FileStorage truth(dir.path() + "2017-12-04/sphere/sphere.truth.yml",
                        cv::FileStorage::READ);
  cv::Mat heights;
  truth["heights"] >> heights;
  const cv::Mat sphere = heights > 1.0f;
  const HeightError e = heightError(r.heightMap, heights, sphere);
  EXPECT_NEAR(e.scale, 1.0, 0.1);
  EXPECT_LT(e.tiltDegrees, 2.0);
  // Most of the silhouette is marked, and the smoothed heights still step
  // across it: no unmarked step on the plate or the sphere is large.
  const double radius = 0.3 * options.height;
  int marked = 0;
  for (auto it = r.discontinuities.begin<uchar>();
       it != r.discontinuities.end<uchar>();
       ++it) {
    marked += *it != 0;
  }
  EXPECT_GT(marked, 2.0 * CV_PI * radius * 0.5);
  EXPECT_LT(largestUnmarkedJump(r.heightMap, r.mask, r.discontinuities, 5.0),
            5.0);
}

}  // namespace
