/*
 * These tests hold the diffuse normal estimator to known answers: synthetic scenes with true
 * normals, a single hand-made pixel, refused inputs, and a real sphere whose normals follow from
 * its mask. Most of them turn lights into a matrix and photographs into grey images, solve through
 * a small wrapper that also captures the report, and measure the angle to the truth over a mask.
 * The robust estimator serves as the yardstick on the same photographs. The later tests go through
 * the whole stage on a data set in a temporary directory, which also exercises the cached normal
 * map and the written material sets.
 */
#include "diffuse_normals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "material_synth.hpp"
#include "normal_cache.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "robust_normals.hpp"
#include "stage_runs.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Angles in degrees; both stay 0 when no pixel was measured.
struct Errors {
  double mean = 0, p90 = 0;
};

// Gathers one angle per pixel with a nonzero mask, then takes the mean and the 90th percentile.
// Neither map needs unit normals, since the cosine is divided by both lengths.
Errors angularErrors(const cv::Mat& found,
                     const cv::Mat& truth,
                     const cv::Mat& mask) {
  std::vector<double> angles;
  for (int y = 0; y < truth.rows; ++y) {
    for (int x = 0; x < truth.cols; ++x) {
      if (mask.at<uint8_t>(y, x) == 0) continue;
      const cv::Vec3f a = found.at<cv::Vec3f>(y, x);
      const cv::Vec3f b = truth.at<cv::Vec3f>(y, x);
      // The small term keeps a zero vector from dividing by zero: its cosine becomes 0, so it
      // counts as 90 degrees off.
      const double c = a.dot(b) / (cv::norm(a) * cv::norm(b) + 1e-12);
      // Rounding can push the cosine of two equal directions just past 1, where acos returns NaN
      // and would spoil the mean and the sort; hence the clamp.
      angles.push_back(std::acos(std::max(-1.0, std::min(1.0, c))) * 180 / kPi);
    }
  }
  Errors e;
  for (double a : angles) e.mean += a;
  e.mean /= std::max<size_t>(1, angles.size());
  std::sort(angles.begin(), angles.end());
  // The index stays below the size for any nonempty list: 100 angles give index 90, and a single
  // angle gives index 0.
  if (!angles.empty()) e.p90 = angles[angles.size() * 9 / 10];
  return e;
}

// One row per light, in the order of the images, as 32-bit floats. Row i must belong to image i,
// because the solvers pair them by position.
cv::Mat lightMatrix(const std::vector<cv::Vec3f>& lights) {
  cv::Mat m(static_cast<int>(lights.size()), 3, CV_32F);
  for (int i = 0; i < m.rows; ++i)
    for (int c = 0; c < 3; ++c) m.at<float>(i, c) = lights[i][c];
  return m;
}

std::vector<cv::Mat> greyOf(const std::vector<cv::Mat>& colour) {
  std::vector<cv::Mat> grey;
  for (const cv::Mat& image : colour) {
    // A fresh Mat for each image matters: copying a Mat shares its pixels, so one declared outside
    // the loop would be overwritten by each conversion and leave every entry showing the last
    // image.
    cv::Mat g;
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    grey.push_back(g);
  }
  return grey;
}

// Everything one diffuse solve produces, kept together so that a test can look at the maps, the
// per-light weights and the report after a success or a refusal.
struct Solved {
  cv::Mat normals, p, q;
  std::vector<cv::Mat> weights;
  bool ok = false;
  std::string text;  // what the solve reported
};

// Runs the diffuse estimator with its own thread pool and reporter. The default empty mask solves
// every pixel.
Solved diffuse(const cv::Mat& lights,
               const std::vector<cv::Mat>& grey,
               const cv::Mat& mask = cv::Mat(),
               int threads = 3) {
  Solved s;
  // An empty image list still needs maps of some size, so they become 8 by 8.
  const cv::Size size = grey.empty() ? cv::Size(8, 8) : grey.front().size();
  // The fill of 7 is no unit normal and serves as a marker: where it survives the call, the
  // estimator has not written.
  s.normals = cv::Mat(size, CV_32FC3, cv::Scalar(7, 7, 7));
  s.p = cv::Mat(size, CV_32F, cv::Scalar(7));
  s.q = cv::Mat(size, CV_32F, cv::Scalar(7));
  ThreadPool pool(threads);
  Reporter reporter;
  // The recorder has to be attached before the solve, or the lines reported during it would be
  // missing from the text.
  const ReportRecorder recorder(reporter);
  s.ok = getDiffuseSurfaceNormals(
      s.normals, s.p, s.q, lights, grey, mask, &s.weights, pool, reporter);
  s.text = recorder.text();
  return s;
}

// The yardstick: the robust estimator on the same lights, images and mask. It asks for no weights
// and returns the normals alone.
cv::Mat robust(const cv::Mat& lights,
               const std::vector<cv::Mat>& grey,
               const cv::Mat& mask) {
  const cv::Size size = grey.front().size();
  cv::Mat n(size, CV_32FC3), p(size, CV_32F), q(size, CV_32F);
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  getRobustSurfaceNormals(n, p, q, lights, grey, mask, nullptr, reporter);
  return n;
}

// Glossy, shadowed scenes: the diffuse estimator against the robust one on
// the same photographs. Each case names a material of the reference set.
struct SceneCase {
  const char* material;
  bool shadows;
  int lights;
  double bound;  // the diffuse estimator's mean error stays below, degrees
};

// Holds no state of its own; each SceneCase becomes a separate test with its own scene.
class GlossyScene : public testing::TestWithParam<SceneCase> {};

TEST_P(GlossyScene, DiffuseBeatsRobustAndStaysNearTheTruth) {
  const SceneCase c = GetParam();
  lumevo_synth::MaterialScene scene;
  for (const lumevo_synth::Material& m : lumevo_synth::referenceMaterials())
    if (m.name == c.material) scene.material = m;
  // A name absent from the reference materials would leave the scene with its default material,
  // and the bound would then be checked against the wrong surface. This stops the test first.
  ASSERT_EQ(scene.material.name, c.material);
  scene.castShadows = c.shadows;
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(c.lights, 3, 10.0, 50.0);
  const lumevo_synth::MaterialSet set =
      lumevo_synth::renderMaterialScene(lights, 128, 128, scene);
  const std::vector<cv::Mat> grey = greyOf(set.images);
  const cv::Mat rows = lightMatrix(lights);
  const Solved d = diffuse(rows, grey, set.mask);
  ASSERT_TRUE(d.ok) << d.text;
  const Errors mine = angularErrors(d.normals, set.normals, set.mask);
  const Errors theirs =
      angularErrors(robust(rows, grey, set.mask), set.normals, set.mask);
  std::cout << c.material << (c.shadows ? ", shadows, " : ", ") << c.lights
            << " lights: diffuse " << mine.mean << " / " << mine.p90
            << ", robust " << theirs.mean << " / " << theirs.p90
            << " (mean / p90 degrees)" << std::endl;
  // Two conditions: an absolute bound chosen per material, and a relative one that allows the
  // diffuse mean to exceed the robust mean by less than 0.05 degrees.
  EXPECT_LT(mine.mean, c.bound);
  // On a matte surface without shadows there is nothing to reject, and the
  // two agree to within the noise.
  EXPECT_LT(mine.mean, theirs.mean + 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    getDiffuseSurfaceNormals,
    GlossyScene,
    testing::Values(SceneCase{"matte", false, 12, 0.6},
                    SceneCase{"matte", true, 12, 1.5},
                    SceneCase{"plastic-sharp", true, 12, 1.8},
                    SceneCase{"plastic-glossy", false, 48, 1.5},
                    SceneCase{"plastic-rough", true, 48, 2.0},
                    SceneCase{"metal-like", false, 12, 6.0},
                    SceneCase{"metal-like", true, 96, 6.0}),
    [](const testing::TestParamInfo<SceneCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must be
      // unique. The case of plastic-sharp with shadows and 12 lights becomes
      // plastic_sharp_shadows_12.
      std::string name = info.param.material;
      std::replace(name.begin(), name.end(), '-', '_');
      return name + (info.param.shadows ? "_shadows_" : "_") +
             std::to_string(info.param.lights);
    });

// A noiseless Lambertian scene is solved exactly, and a 16-bit copy of the
// same photographs (each value times 257, the full scale) gives the same
// normals: the thresholds are on the full scale of either depth.
TEST(getDiffuseSurfaceNormals, SolvesLambertianExactlyAtEitherDepth) {
  lumevo_synth::MaterialScene scene;
  scene.material = lumevo_synth::referenceMaterials().front();
  scene.castShadows = false;
  // With noise and shadows off, what separates the photographs from the model is the rounding of
  // the pixel values.
  scene.noise = 0.0;
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 2);
  const lumevo_synth::MaterialSet set =
      lumevo_synth::renderMaterialScene(lights, 96, 80, scene);
  const std::vector<cv::Mat> grey = greyOf(set.images);
  std::vector<cv::Mat> sixteen;
  for (const cv::Mat& g : grey) {
    cv::Mat wide;
    // The factor maps 255 to 65535 exactly, and every 8-bit value to a whole number, so widening
    // adds no rounding of its own.
    g.convertTo(wide, CV_16U, 257.0);
    sixteen.push_back(wide);
  }
  const cv::Mat rows = lightMatrix(lights);
  const Solved eight = diffuse(rows, grey, set.mask);
  const Solved deep = diffuse(rows, sixteen, set.mask);
  ASSERT_TRUE(eight.ok && deep.ok) << eight.text << deep.text;
  // Rounding to 8 bits is the only error left.
  EXPECT_LT(angularErrors(eight.normals, set.normals, set.mask).mean, 0.35);
  // Exact equality, not a tolerance: scaling all the images by one factor must leave each normal
  // the same to the last bit.
  EXPECT_EQ(cv::norm(deep.normals, eight.normals, cv::NORM_INF), 0.0);
}

// One pixel seen under 12 lights, with a saturated highlight under one and
// a cast shadow under another: both get weight 0 and the normal is that of
// the others.
TEST(getDiffuseSurfaceNormals, HighlightAndCastShadowGetNoWeight) {
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 4);
  // The expected direction, tilted but facing the camera; its length is divided out so that the
  // dot products below are cosines for unit lights.
  const cv::Vec3f normal = cv::normalize(cv::Vec3f(0.2f, -0.3f, 1.0f));
  std::vector<cv::Mat> grey;
  for (size_t k = 0; k < lights.size(); ++k) {
    // Lambert's law with a peak of 180 grey levels. For unit lights no diffuse value can exceed
    // that, so the 255 set for light 3 cannot come from the matte model.
    double value = 180.0 * normal.dot(lights[k]);
    if (k == 3) value = 255.0;  // highlight
    if (k == 7) value = 0.0;    // shadow
    grey.push_back(cv::Mat(1, 1, CV_8U, cv::Scalar(std::lround(value))));
  }
  const Solved s = diffuse(lightMatrix(lights), grey);
  ASSERT_TRUE(s.ok) << s.text;
  const cv::Vec3f found = s.normals.at<cv::Vec3f>(0, 0);
  // The upper clamp keeps acos defined when rounding lifts the dot product slightly above 1.
  EXPECT_LT(std::acos(std::min(1.0f, found.dot(normal))) * 180 / kPi, 0.5);
  ASSERT_EQ(s.weights.size(), lights.size());
  EXPECT_EQ(s.weights[3].at<uint8_t>(0, 0), 0);
  EXPECT_EQ(s.weights[7].at<uint8_t>(0, 0), 0);
  // Weights are stored as bytes, so above 200 means that light 0, which fits the model, keeps most
  // of its influence.
  EXPECT_GT(s.weights[0].at<uint8_t>(0, 0), 200);
  // The gradients are the normal's first two components over its third, with no change of sign.
  EXPECT_FLOAT_EQ(s.p.at<float>(0, 0), found[0] / found[2]);
  EXPECT_FLOAT_EQ(s.q.at<float>(0, 0), found[1] / found[2]);
}

// Outside the mask the normal faces the camera with zero gradients and
// weights; a pixel's result depends neither on the thread count nor on its
// neighbours (the same pixel inside a larger frame).
TEST(getDiffuseSurfaceNormals, MaskAndThreadsDoNotChangeAPixel) {
  lumevo_synth::MaterialScene scene;
  scene.material = lumevo_synth::referenceMaterials()[2];
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 3, 10.0, 50.0);
  const lumevo_synth::MaterialSet set =
      lumevo_synth::renderMaterialScene(lights, 101, 77, scene);
  const std::vector<cv::Mat> grey = greyOf(set.images);
  const cv::Mat rows = lightMatrix(lights);
  // The reference solve takes the whole frame on one thread; the masked one uses four. Any
  // difference at a shared pixel would come from the mask or from how the work is split.
  const Solved whole = diffuse(rows, grey, cv::Mat(), 1);
  const Solved masked = diffuse(rows, grey, set.mask, 4);
  ASSERT_TRUE(whole.ok && masked.ok);
  for (int y = 0; y < set.mask.rows; ++y) {
    for (int x = 0; x < set.mask.cols; ++x) {
      const bool in = set.mask.at<uint8_t>(y, x) != 0;
      const cv::Vec3f n = masked.normals.at<cv::Vec3f>(y, x);
      if (!in) {
        ASSERT_EQ(n, cv::Vec3f(0, 0, 1)) << y << "," << x;
        ASSERT_EQ(masked.p.at<float>(y, x), 0.0f);
        ASSERT_EQ(masked.weights[0].at<uint8_t>(y, x), 0);
      } else {
        // Compared for exact equality, so even a different order of floating-point additions would
        // show.
        ASSERT_EQ(n, whole.normals.at<cv::Vec3f>(y, x)) << y << "," << x;
      }
    }
  }
  // A crop shifts the columns against the vectors of eight.
  const cv::Rect crop(3, 5, 61, 40);
  std::vector<cv::Mat> cropped;
  // Cloning gives each crop its own tightly packed rows instead of a view into the larger image.
  // Column 3 of the frame becomes column 0 here, and a width of 61 leaves five pixels after seven
  // groups of eight.
  for (const cv::Mat& g : grey) cropped.push_back(g(crop).clone());
  const Solved part = diffuse(rows, cropped, cv::Mat(), 2);
  EXPECT_EQ(cv::norm(part.normals, whole.normals(crop), cv::NORM_INF), 0.0);
}

// The progress lines are those every estimator prints.
TEST(getDiffuseSurfaceNormals, ReportsAsTheRobustSolveDoes) {
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 1);
  // All twelve entries share one pixel buffer, which is harmless as the images are only read.
  std::vector<cv::Mat> grey(12, cv::Mat(150, 230, CV_8U, cv::Scalar(90)));
  const cv::Mat rows = lightMatrix(lights);
  const Solved s = diffuse(rows, grey);
  cv::Mat n(grey[0].size(), CV_32FC3), p(grey[0].size(), CV_32F), q = p.clone();
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  getRobustSurfaceNormals(n, p, q, rows, grey, cv::Mat(), nullptr, reporter);
  // The entire text must match, so a line added to or reworded in one estimator's progress has to
  // change in the other too.
  EXPECT_EQ(s.text, recorder.text());
}

// Inputs that do not fit: one error line, false, and the maps untouched.
TEST(getDiffuseSurfaceNormals, InputsThatDoNotFitAreRefused) {
  const std::vector<cv::Vec3f> twelve =
      lumevo_synth::makeLightDirections(12, 1);
  const cv::Mat rows = lightMatrix(twelve);
  const cv::Mat grey8(16, 16, CV_8U, cv::Scalar(50));
  struct Case {
    const char* what;
    cv::Mat lights;
    std::vector<cv::Mat> images;
  };
  std::vector<cv::Mat> mixed(12, grey8);
  // Replacing one element swaps only that Mat header; the other eleven still refer to the pixels
  // of grey8.
  mixed[5] = cv::Mat(16, 16, CV_16U, cv::Scalar(50));
  std::vector<cv::Mat> sized(12, grey8);
  sized[2] = cv::Mat(16, 17, CV_8U, cv::Scalar(50));
  const std::vector<Case> cases = {
      {"two lights", rows.rowRange(0, 2).clone(), {grey8, grey8}},
      {"fewer images", rows, std::vector<cv::Mat>(11, grey8)},
      {"mixed depths", rows, mixed},
      {"mixed sizes", rows, sized},
      {"colour", rows, std::vector<cv::Mat>(12, cv::Mat(16, 16, CV_8UC3))},
      {"double lights", cv::Mat(12, 3, CV_64F, cv::Scalar(0.5)), mixed},
  };
  for (const Case& c : cases) {
    const Solved s = diffuse(c.lights, c.images);
    EXPECT_FALSE(s.ok) << c.what;
    EXPECT_NE(s.text.find("Error: "), std::string::npos) << c.what;
    EXPECT_EQ(lumevo_test::lineCount(s.text), 3) << c.what << ": " << s.text;
    // The 7 is the marker that diffuse() filled in beforehand, so finding it shows that the
    // refusal came before this pixel was written.
    EXPECT_EQ(s.p.at<float>(0, 0), 7.0f) << c.what;
  }
}

// The real grey sphere against the analytic normals of its mask circle,
// through the whole stage: the diffuse estimator, with the sub-pixel lights,
// is at least as close as the robust one with the truncated lights.
TEST(getDiffuseSurfaceNormals, RealGreySphereNoWorseThanRobust) {
  LUMEVO_REQUIRE_SHARED_DATA();
  // The stage runs on copies, so whatever it writes beside the photographs stays out of the shared
  // data.
  lumevo_test::TempDir dir;
  for (const char* set : {"chrome", "gray"}) {
    std::filesystem::create_directories(dir.path() + "2017-12-04/" + set);
    lumevo_test::copyTree(
        lumevo_test::sharedDataDirectory() + "psm/2017-12-04/" + set,
        dir.path() + "2017-12-04/" + set);
  }
  const lumevo_test::LoadRun load = lumevo_test::loadRun(dir.path(), "gray");
  ASSERT_TRUE(load.loaded) << load.why;
  const cv::Mat mask = cv::imread(dir.path() + "2017-12-04/gray/gray.mask.png",
                                  cv::IMREAD_GRAYSCALE);
  // The mask is treated as a filled disc: its pixel count gives the area and its centroid the
  // centre. An area of about 31416 pixels would give a radius of 100.
  const cv::Moments m = cv::moments(mask >= 128, true);
  const double cx = m.m10 / m.m00, cy = m.m01 / m.m00,
               r = std::sqrt(m.m00 / kPi);
  cv::Mat truth(mask.size(), CV_32FC3, cv::Scalar(0, 0, 1));
  cv::Mat inside = cv::Mat::zeros(mask.size(), CV_8U);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      // Offsets from the centre in units of the radius: a runs down the rows, b along the columns.
      const double a = (y - cy) / r, b = (x - cx) / r, rr = a * a + b * b;
      // Partly covered edge pixels count towards the circle from 128 up, but only full 255 pixels
      // are measured. Dropping rr of 1 or more also keeps the square root below real.
      if (mask.at<uint8_t>(y, x) < 255 || rr >= 1) continue;
      // The first component follows the rows and the second the columns, the axes the estimated
      // maps are compared in. A pixel 0.6 radii below the centre gets (0.6, 0, 0.8).
      truth.at<cv::Vec3f>(y, x) =
          cv::Vec3f(float(a), float(b), float(std::sqrt(1 - rr)));
      inside.at<uint8_t>(y, x) = 255;
    }
  }
  PhotometricSettings robustSettings;
  robustSettings.useMask = true;
  robustSettings.normals = NormalEstimator::kRobust;
  // Copied from the robust settings, so the two runs differ only in the estimator and the light
  // precision.
  PhotometricSettings best = robustSettings;
  best.normals = NormalEstimator::kDiffuse;
  best.preciseLights = true;
  const lumevo_test::StageRun before =
      lumevo_test::stageRun(load.sets, robustSettings);
  const lumevo_test::StageRun after = lumevo_test::stageRun(load.sets, best);
  ASSERT_TRUE(before.ran && after.ran) << before.why << after.why;
  const Errors was = angularErrors(before.result.normalMap, truth, inside);
  const Errors is = angularErrors(after.result.normalMap, truth, inside);
  std::cout << "grey sphere: robust, truncated lights " << was.mean << " / "
            << was.p90 << "; diffuse, sub-pixel lights " << is.mean << " / "
            << is.p90 << " (mean / p90 degrees)" << std::endl;
  // The mean has to improve outright, while the 90th percentile may be up to 0.2 degrees worse.
  EXPECT_LT(is.mean, was.mean);
  EXPECT_LT(is.p90, was.p90 + 0.2);
}

// The stage records the estimator in its cache: a second diffuse run reads
// the map it wrote, and a robust run after it solves again.
TEST(getDiffuseSurfaceNormals, StageCachesUnderItsOwnName) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 48;
  options.chromeSize = 128;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const lumevo_test::LoadRun load = lumevo_test::loadRun(dir.path(), "dome");
  ASSERT_TRUE(load.loaded) << load.why;
  PhotometricSettings settings;
  settings.normals = NormalEstimator::kDiffuse;
  const lumevo_test::StageRun first =
      lumevo_test::stageRun(load.sets, settings);
  ASSERT_TRUE(first.ran) << first.why;
  // The directory is new, so the first run has no map to read and must announce a solve.
  EXPECT_NE(first.output.out.find("Estimating Surface Normals."),
            std::string::npos);
  const lumevo_test::StageRun second =
      lumevo_test::stageRun(load.sets, settings);
  ASSERT_TRUE(second.ran) << second.why;
  // The missing progress line is the evidence that the second run read the stored map instead of
  // solving.
  EXPECT_EQ(second.output.out.find("Estimating Surface Normals."),
            std::string::npos);
  // A difference of exactly zero shows that storing and reading the map loses no precision.
  EXPECT_EQ(
      cv::norm(first.result.normalMap, second.result.normalMap, cv::NORM_INF),
      0.0);
  // Only the estimator changes, so the stored diffuse map no longer fits, and the message on the
  // error stream has to name the estimator that made it.
  settings.normals = NormalEstimator::kRobust;
  const lumevo_test::StageRun robustRun =
      lumevo_test::stageRun(load.sets, settings);
  EXPECT_NE(robustRun.output.err.find("diffuse estimator"), std::string::npos)
      << robustRun.output.err;
}

}  // namespace

namespace {

// A glossy scene written as an object set loads beside the dome, under the
// same lights, with unit true normals on its mask; an unknown material is
// refused before anything is written.
TEST(writeMaterialSet, WritesAnObjectSetTheLoaderReads) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 48;
  options.chromeSize = 128;
  std::string error;
  // The base data set comes first; the material set is then written into the same directory with
  // the same options, which is what gives both the same lights.
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error));
  ASSERT_TRUE(
      lumevo_synth::writeMaterialSet(dir.path(), options, "metal-like", error))
      << error;
  EXPECT_FALSE(
      lumevo_synth::writeMaterialSet(dir.path(), options, "velvet", error));
  // Checks that the refusal happened before the directory for the unknown name was created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "2017-12-04/velvet"));
  const lumevo_test::LoadRun load =
      lumevo_test::loadRun(dir.path(), "metal-like");
  ASSERT_TRUE(load.loaded) << load.why;
  EXPECT_EQ(load.sets.colourModelImages.size(), 12u);
  cv::FileStorage truth(
      dir.path() + "2017-12-04/metal-like/metal-like.truth.yml",
      cv::FileStorage::READ);
  cv::Mat normals, mask;
  truth["normals"] >> normals;
  truth["mask"] >> mask;
  ASSERT_EQ(normals.size(), cv::Size(64, 48));
  // Of the 3072 pixels more than 500 must lie in the mask; with an empty one the loop below would
  // pass without testing a single normal.
  ASSERT_GT(cv::countNonZero(mask), 500);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      if (mask.at<uint8_t>(y, x) == 0) continue;
      ASSERT_NEAR(cv::norm(normals.at<cv::Vec3f>(y, x)), 1.0, 1e-5);
    }
  }
}

}  // namespace
