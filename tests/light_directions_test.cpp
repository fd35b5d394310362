#include "light_directions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "psm_synth.hpp"
#include "reporter.hpp"
#include "stage_runs.hpp"
#include "test_support.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;

double angleDegrees(const cv::Vec3f& a, const cv::Vec3f& b) {
  const double c = a.dot(b) / (cv::norm(a) * cv::norm(b));
  return std::acos(std::min(1.0, std::max(-1.0, c))) * 180.0 / kPi;
}

// A dark image with a saturated block of size x size pixels (one row high
// when `oneRow`) centred at (column, row) of the box placed at `box`.
cv::Mat highlightImage(cv::Size image,
                       cv::Rect box,
                       cv::Point2f centre,
                       int size,
                       bool oneRow = false) {
  cv::Mat grey(image, CV_8UC1, cv::Scalar(20));
  const int height = oneRow ? 1 : size;
  const int x0 =
      box.x + static_cast<int>(std::floor(centre.x - (size - 1) / 2.0f));
  const int y0 =
      box.y + static_cast<int>(std::floor(centre.y - (height - 1) / 2.0f));
  grey(cv::Rect(x0, y0, size, height)).setTo(255);
  return grey;
}

// Mirror reflection of the view direction about a sphere normal.
cv::Vec3f reflected(const cv::Vec3f& n) {
  return cv::Vec3f(2 * n[2] * n[0], 2 * n[2] * n[1], 2 * n[2] * n[2] - 1);
}

struct HighlightCase {
  const char* name;
  cv::Rect box;
  cv::Point2f centre;  // in box pixels
  int size;
  bool oneRow;
  cv::Vec3f normal;  // sphere normal at the truncated centroid
};

class HighlightPosition : public ::testing::TestWithParam<HighlightCase> {};

TEST_P(HighlightPosition, GivesTheReflectedUnitDirection) {
  const HighlightCase& c = GetParam();
  const cv::Mat image =
      highlightImage(cv::Size(160, 140), c.box, c.centre, c.size, c.oneRow);
  const cv::Vec3f light = getLightDirectionFromSphere(image, c.box);
  const cv::Vec3f expected = reflected(c.normal);
  const double kTolerance = 1e-6;
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(light[k], expected[k], kTolerance) << c.name;
  EXPECT_NEAR(cv::norm(light), 1.0, kTolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes,
    HighlightPosition,
    ::testing::Values(
        // r = 50; centroid at column 80, row 50: normal (0, 0.6, 0.8).
        HighlightCase{
            "column80", {10, 5, 100, 100}, {80, 50}, 3, false, {0, 0.6f, 0.8f}},
        HighlightCase{
            "centred", {10, 5, 100, 100}, {50, 50}, 1, false, {0, 0, 1}},
        // A centroid of 80.5 columns truncates to 80.
        HighlightCase{"truncated",
                      {10, 5, 100, 100},
                      {80.5f, 50},
                      2,
                      true,
                      {0, 0.6f, 0.8f}},
        // Only the width sets r = 40; the row offset is measured from row 40
        // of a box 100 rows high, not from its middle.
        HighlightCase{
            "tall box", {20, 10, 80, 100}, {40, 64}, 1, false, {0.6f, 0, 0.8f}},
        // Row 20 of a 100-pixel box: a = -0.6 (upwards).
        HighlightCase{"upwards",
                      {10, 5, 100, 100},
                      {50, 20},
                      1,
                      false,
                      {-0.6f, 0, 0.8f}}));

// A centroid of 80.9 columns is truncated to 80, not rounded to 81: one
// saturated pixel at column 80 and nine at column 81, all centred on row 50.
// Pixels of 254 are not saturated and do not pull the centroid.
TEST(getLightDirectionFromSphere, CentroidOfValue255IsTruncatedNotRounded) {
  const cv::Rect box(10, 5, 100, 100);
  cv::Mat image(140, 160, CV_8UC1, cv::Scalar(20));
  image.at<uint8_t>(box.y + 50, box.x + 80) = 255;
  image(cv::Rect(box.x + 81, box.y + 46, 1, 9)).setTo(255);
  image(cv::Rect(box.x + 10, box.y + 85, 5, 5)).setTo(254);
  const cv::Vec3f light = getLightDirectionFromSphere(image, box);
  const cv::Vec3f expected = reflected(cv::Vec3f(0, 0.6f, 0.8f));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(light[k], expected[k], 1e-6);
}

TEST(getLightDirections, PrintsOneLinePerLightThenAnEmptyLine) {
  const cv::Rect box(10, 5, 100, 100);
  const std::vector<cv::Mat> images = {
      highlightImage(cv::Size(160, 140), box, {80, 50}, 3),
      highlightImage(cv::Size(160, 140), box, {50, 50}, 1)};
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  const cv::Mat lights = getLightDirections(images, box, reporter);
  EXPECT_EQ(recorder.text(ReportKind::kInformation),
            "Light 1 position: x = 0, y = 0.96, z = 0.28\n"
            "Light 2 position: x = 0, y = 0, z = 1\n\n");
  EXPECT_EQ(recorder.text(), recorder.text(ReportKind::kInformation));
  ASSERT_EQ(lights.size(), cv::Size(3, 2));
  ASSERT_EQ(lights.type(), CV_32F);
  EXPECT_FLOAT_EQ(lights.at<float>(0, 1), 0.96f);
  EXPECT_FLOAT_EQ(lights.at<float>(1, 2), 1.0f);
}

TEST(getLightDirections, NoImagesGiveAnEmptyMatrixAndAnEmptyLine) {
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  const cv::Mat lights =
      getLightDirections({}, cv::Rect(0, 0, 10, 10), reporter);
  EXPECT_EQ(recorder.text(), "\n");
  EXPECT_EQ(lights.rows, 0);
}

// Each light of a rendered chrome set comes back within a degree of the one
// that rendered it; the unreflected sphere normal would be off by half the
// light's angle from the camera. The sphere is large (radius 460 px) because
// the truncated centroid and the box-width circle each cost up to half a
// pixel, about 0.5 degrees of light on a sphere of half that radius.
TEST(getLightDirections, RecoversTheLightsOfASynthesisedChromeSphere) {
  const std::vector<cv::Vec3f> truth = lumevo_synth::makeLightDirections(12, 5);
  const lumevo_synth::ChromeSet set =
      lumevo_synth::renderChromeSphere(truth, 1024, 1024);
  std::vector<cv::Mat> grey;
  for (const cv::Mat& image : set.images) {
    cv::Mat g;
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    grey.push_back(g);
  }
  const cv::Rect sphere = cv::boundingRect(set.mask);
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  const cv::Mat lights = getLightDirections(grey, sphere, reporter);
  ASSERT_EQ(lights.rows, 12);
  const double kDegrees = 1.0;
  double worst = 0;
  for (int i = 0; i < 12; ++i) {
    const cv::Vec3f found(
        lights.at<float>(i, 0), lights.at<float>(i, 1), lights.at<float>(i, 2));
    const cv::Vec3f halfway = (truth[i] + cv::Vec3f(0, 0, 1)) /
                              cv::norm(truth[i] + cv::Vec3f(0, 0, 1));
    worst = std::max(worst, angleDegrees(found, truth[i]));
    EXPECT_LT(angleDegrees(found, truth[i]), kDegrees) << "light " << i + 1;
    EXPECT_GT(angleDegrees(halfway, truth[i]), 5 * kDegrees)
        << "light " << i + 1;
  }
  std::cout << "worst light error on the synthesised chrome sphere: " << worst
            << " degrees" << std::endl;
}

TEST(getLightDirections, DarkSphereOrBoxOutsideTheImageGiveEmpty) {
  const cv::Rect box(10, 5, 100, 100);
  const cv::Mat lit = highlightImage(cv::Size(160, 140), box, {50, 50}, 1);
  struct Case {
    const char* name;
    std::vector<cv::Mat> images;
    cv::Rect box;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"black sphere",
       {lit, cv::Mat::zeros(140, 160, CV_8UC1)},
       box,
       "light 2"},
      {"box past the border",
       {lit},
       cv::Rect(100, 50, 100, 100),
       "does not lie inside"},
      {"image smaller than the box",
       {cv::Mat(50, 50, CV_8UC1, cv::Scalar(255))},
       box,
       "does not lie inside"},
      {"empty box", {lit}, cv::Rect(0, 0, 0, 0), "does not lie inside"},
  };
  for (const Case& c : cases) {
    Reporter reporter;
    std::string err, all;
    cv::Mat lights = cv::Mat::ones(1, 1, CV_32F);
    {
      const ReportRecorder recorder(reporter);
      lights = getLightDirections(c.images, c.box, reporter);
      err = recorder.text(ReportKind::kError);
      all = recorder.text();
    }
    // The highlights measured once say and give the same.
    std::vector<SphereHighlight> highlights;
    for (const cv::Mat& image : c.images)
      highlights.push_back(measureSphereHighlight(image, c.box));
    {
      const ReportRecorder recorder(reporter);
      EXPECT_TRUE(
          getLightDirectionsFromHighlights(highlights, c.box, reporter).empty())
          << c.name;
      EXPECT_EQ(recorder.text(), all) << c.name;
    }
    EXPECT_TRUE(lights.empty()) << c.name;
    EXPECT_NE(err.find("Error: "), std::string::npos) << c.name;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1)
        << c.name << ": " << err;
  }
}

TEST(getLightDirectionFromSphere, UnsaturatedHighlightUsesTheBrightestPixels) {
  const cv::Rect box(10, 5, 100, 100);
  cv::Mat image = highlightImage(cv::Size(160, 140), box, {80, 50}, 3);
  image.setTo(200, image == 255);
  image.at<uint8_t>(box.y + 90, box.x + 10) = 199;  // dimmer: ignored
  std::vector<cv::Mat> images = {
      highlightImage(cv::Size(160, 140), box, {50, 50}, 1), image};
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  const cv::Mat lights = getLightDirections(images, box, reporter);
  const std::string err = recorder.text(ReportKind::kWarning);
  ASSERT_EQ(lights.rows, 2);
  EXPECT_NEAR(lights.at<float>(1, 1), 0.96f, 1e-6);
  EXPECT_NE(err.find("Warning: "), std::string::npos);
  EXPECT_NE(err.find("light 2"), std::string::npos) << err;
  EXPECT_NE(err.find("200"), std::string::npos) << err;
}

TEST(getLightDirectionFromSphere, CentroidOutsideTheCircleIsClampedToTheRim) {
  const cv::Rect box(10, 5, 100, 100);
  // The corner of the box lies outside the inscribed circle.
  const cv::Mat image = highlightImage(cv::Size(160, 140), box, {95, 95}, 3);
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  const cv::Vec3f light =
      getLightDirectionFromSphere(image, box, "light 7", reporter);
  const std::string err = recorder.text(ReportKind::kWarning);
  EXPECT_NE(err.find("Warning: "), std::string::npos);
  EXPECT_NE(err.find("light 7"), std::string::npos);
  // A normal on the rim is perpendicular to the view ray, which it reflects
  // straight back: the light lies behind the sphere.
  EXPECT_NEAR(light[2], -1.0f, 1e-6);
  EXPECT_NEAR(cv::norm(light), 1.0, 1e-6);
  bool clamped = false;
  const cv::Vec3f n = sphereNormalAt(95, 95, 50.0f, clamped);
  EXPECT_TRUE(clamped);
  EXPECT_NEAR(n[0], n[1], 1e-6);
  EXPECT_NEAR(n[0] * n[0] + n[1] * n[1], 1.0f, 1e-6);
}

}  // namespace

namespace {

// The sub-pixel lights on rendered chrome spheres of 231, 461 and 1024
// pixels across hold the truth that the truncated centroid misses by about
// a degree at the smallest size; against the box alone (no outline) the
// pixel-centre convention still removes most of the bias.
struct SphereSize {
  int frame;           // square photograph holding the sphere
  double mean, worst;  // bounds of the outline path, degrees
};

class SubPixelLights : public testing::TestWithParam<SphereSize> {};

TEST_P(SubPixelLights, HoldTheTruthOfARenderedSphere) {
  const SphereSize c = GetParam();
  double sum[3] = {0, 0, 0}, worst[3] = {0, 0, 0};
  int count = 0;
  for (unsigned seed = 5; seed < 8; ++seed) {
    const std::vector<cv::Vec3f> truth =
        lumevo_synth::makeLightDirections(12, seed);
    const lumevo_synth::ChromeSet set =
        lumevo_synth::renderChromeSphere(truth, c.frame, c.frame);
    const cv::Rect box = cv::boundingRect(set.mask);
    const SphereOutline outline = sphereOutlineOf(set.mask, box);
    ASSERT_TRUE(outline.valid);
    std::vector<SphereHighlight> highlights;
    for (const cv::Mat& image : set.images) {
      cv::Mat grey;
      cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
      highlights.push_back(measureSphereHighlight(grey, box));
    }
    Reporter reporter;
    const ReportRecorder recorder(reporter);
    const cv::Mat found[3] = {
        getLightDirectionsFromHighlights(highlights, box, reporter),
        getLightDirectionsFromHighlights(highlights, box, reporter, true),
        getLightDirectionsFromHighlights(
            highlights, box, reporter, true, outline)};
    for (int path = 0; path < 3; ++path) {
      ASSERT_EQ(found[path].rows, 12);
      for (int i = 0; i < 12; ++i) {
        const double e =
            angleDegrees(found[path].at<cv::Vec3f>(i, 0), truth[i]);
        sum[path] += e;
        worst[path] = std::max(worst[path], e);
      }
    }
    count += 12;
  }
  std::cout << "sphere of " << c.frame << " px frame: truncated "
            << sum[0] / count << " / " << worst[0] << ", box " << sum[1] / count
            << " / " << worst[1] << ", outline " << sum[2] / count << " / "
            << worst[2] << " (mean / worst degrees)" << std::endl;
  EXPECT_LT(sum[2] / count, c.mean);
  EXPECT_LT(worst[2], c.worst);
  EXPECT_LT(sum[1] / count, sum[0] / count);
  EXPECT_LT(sum[2] / count, sum[1] / count + 0.01);
}

INSTANTIATE_TEST_SUITE_P(getLightDirectionsFromHighlights,
                         SubPixelLights,
                         testing::Values(SphereSize{256, 0.35, 0.6},
                                         SphereSize{512, 0.2, 0.35},
                                         SphereSize{1137, 0.1, 0.2}));

// The outline of a mask drawn with a hole, a speck inside the box and an
// anti-aliased rim is the circle it was drawn from, per axis.
TEST(sphereOutlineOf, RecoversTheDrawnCircleDespiteHolesAndSpecks) {
  const cv::Point2d centre(100.37, 90.81);
  const double radius = 61.6;
  // Drawn at 16 times the size and averaged down: coverage as the rim value.
  cv::Mat fine = cv::Mat::zeros(180 * 16, 200 * 16, CV_8UC1);
  cv::circle(fine,
             cv::Point(cvRound((centre.x + 0.5) * 16 * 16),
                       cvRound((centre.y + 0.5) * 16 * 16)),
             cvRound(radius * 16 * 16),
             255,
             cv::FILLED,
             cv::LINE_8,
             4);
  cv::Mat mask;
  cv::resize(fine, mask, cv::Size(200, 180), 0, 0, cv::INTER_AREA);
  cv::circle(mask, cv::Point(110, 80), 6, 0, cv::FILLED);  // a hole
  mask.at<uint8_t>(32, 42) = 255;                          // a speck
  const cv::Rect box = cv::boundingRect(mask > 0);
  const SphereOutline outline = sphereOutlineOf(mask, box);
  ASSERT_TRUE(outline.valid);
  EXPECT_NEAR(box.x + outline.centreX, centre.x, 0.05);
  EXPECT_NEAR(box.y + outline.centreY, centre.y, 0.05);
  EXPECT_NEAR(outline.radiusX, radius, 0.1);
  EXPECT_NEAR(outline.radiusY, radius, 0.1);
  // Nothing to outline.
  EXPECT_FALSE(
      sphereOutlineOf(cv::Mat::zeros(20, 20, CV_8UC1), cv::Rect(0, 0, 20, 20))
          .valid);
  EXPECT_FALSE(sphereOutlineOf(mask, cv::Rect(0, 0, 2, 2)).valid);
}

// The pixel-centre convention: a centroid on the middle of an even box
// faces the camera, and the radius is each axis's own.
TEST(sphereNormalAtSubPixel, UsesPixelCentresAndEachAxisRadius) {
  bool clamped = true;
  cv::Vec3f n = sphereNormalAtSubPixel(49.5, 29.5, cv::Size(100, 60), clamped);
  EXPECT_FALSE(clamped);
  EXPECT_NEAR(n[0], 0.0f, 1e-6);
  EXPECT_NEAR(n[1], 0.0f, 1e-6);
  EXPECT_NEAR(n[2], 1.0f, 1e-6);
  // Half a radius along each axis, of 50 and of 30 pixels.
  n = sphereNormalAtSubPixel(49.5 + 25, 29.5 - 15, cv::Size(100, 60), clamped);
  EXPECT_NEAR(n[0], -0.5f, 1e-6);
  EXPECT_NEAR(n[1], 0.5f, 1e-6);
  n = sphereNormalAtSubPixel(200, 29.5, cv::Size(100, 60), clamped);
  EXPECT_TRUE(clamped);
  EXPECT_NEAR(n[1], 1.0f, 1e-6);
  EXPECT_EQ(n[2], 0.0f);
}

}  // namespace

namespace {

// Through the loader and the stage: the sets carry the outline of the
// calibration mask file, the sub-pixel lights come out nearer the truth
// the synthesiser recorded, and without a mask file there is no outline
// (the box of the whole photograph is no sphere's outline).
TEST(getLightDirectionsFromHighlights, StageUsesTheOutlineOfTheMaskFile) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 48;
  options.height = 40;
  options.chromeSize = 256;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  cv::FileStorage truthFile(dir.path() + "2017-12-04/dome/dome.truth.yml",
                            cv::FileStorage::READ);
  cv::Mat truth;
  truthFile["lights"] >> truth;
  ASSERT_EQ(truth.rows, 12);
  const lumevo_test::LoadRun load = lumevo_test::loadRun(dir.path(), "dome");
  ASSERT_TRUE(load.loaded) << load.why;
  EXPECT_TRUE(load.sets.sphereOutline.valid);
  double mean[2] = {0, 0};
  for (int precise = 0; precise < 2; ++precise) {
    PhotometricSettings settings;
    settings.preciseLights = precise == 1;
    const lumevo_test::StageRun run =
        lumevo_test::stageRun(load.sets, settings);
    ASSERT_TRUE(run.ran) << run.why;
    for (int i = 0; i < 12; ++i) {
      mean[precise] +=
          angleDegrees(run.result.lightDirections.at<cv::Vec3f>(i, 0),
                       truth.at<cv::Vec3f>(i, 0)) /
          12;
    }
  }
  EXPECT_LT(mean[1], 0.35);
  EXPECT_GT(mean[0], mean[1] + 0.5);
  std::remove((dir.path() + "2017-12-04/chrome/chrome.mask.png").c_str());
  const lumevo_test::LoadRun bare = lumevo_test::loadRun(dir.path(), "dome");
  ASSERT_TRUE(bare.loaded) << bare.why;
  EXPECT_FALSE(bare.sets.sphereOutline.valid);
}

}  // namespace
