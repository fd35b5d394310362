#include "occluding_boundary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "bilateral_heights.hpp"
#include "height_error.hpp"
#include "photometric_stage.hpp"
#include "pipeline_records.hpp"
#include "poisson_heights.hpp"
#include "reporter.hpp"
#include "thread_pool.hpp"

namespace {

constexpr int kSize = 200;
constexpr double kRadius = 80.0;
constexpr double kCentre = 99.5;
// Where the rim's normals begin to turn frontal.
constexpr double kDegradedFrom = 0.9;

// How the photographs spoil a sphere's rim (as measured on the real grey
// sphere, whose lights all stand above the camera):
enum class Rim {
  kSound,
  // the lower rim in attached shadow: its last pixels, lit by two lights or
  // fewer, have no normal, so the lower side loses height and the surface
  // leans;
  kShadowedBelow,
  // the outer tenth turns frontal, by up to 10 degrees at the silhouette
  // and 25 on the lower side, the last ring below without a normal.
  kFrontal,
};

// A sphere's normals in the stage's frame (row down, column right, z to the
// camera), its heights and its disc.
struct Sphere {
  cv::Mat normals, heights, mask;
};

Sphere sphere(Rim rim, double centreColumn = kCentre) {
  Sphere s;
  s.normals.create(kSize, kSize, CV_32FC3);
  s.heights.create(kSize, kSize, CV_32F);
  s.mask = cv::Mat::zeros(kSize, kSize, CV_8U);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double dy = (y - kCentre) / kRadius;
      const double dx = (x - centreColumn) / kRadius;
      const double r = std::sqrt(dx * dx + dy * dy);
      s.normals.at<cv::Vec3f>(y, x) = cv::Vec3f(0, 0, 1);
      s.heights.at<float>(y, x) = NAN;
      if (r >= 1.0) continue;
      s.mask.at<uchar>(y, x) = 255;
      s.heights.at<float>(y, x) =
          static_cast<float>(kRadius * std::sqrt(1.0 - r * r));
      double polar = std::asin(r);
      const bool degraded = rim == Rim::kFrontal;
      if (rim == Rim::kShadowedBelow && dy > 0 && r > 1.0 - 3.0 / kRadius) {
        s.normals.at<cv::Vec3f>(y, x) = cv::Vec3f(0, 0, 0);
        continue;
      }
      if (degraded && r > kDegradedFrom) {
        const double lower = dy > 0 ? dy / r : 0.0;
        const double t = (r - kDegradedFrom) / (1.0 - kDegradedFrom);
        polar -= (10.0 + 15.0 * lower) * CV_PI / 180.0 * t * t;
      }
      if (degraded && dy > 0 && r > 1.0 - 1.0 / kRadius) {
        s.normals.at<cv::Vec3f>(y, x) = cv::Vec3f(0, 0, 0);
        continue;
      }
      const double lean = std::sin(polar);
      s.normals.at<cv::Vec3f>(y, x) =
          r > 0 ? cv::Vec3f(static_cast<float>(lean * dy / r),
                            static_cast<float>(lean * dx / r),
                            static_cast<float>(std::cos(polar)))
                : cv::Vec3f(0, 0, 1);
    }
  }
  return s;
}

void gradientsOf(const cv::Mat& normals,
                 const cv::Mat& mask,
                 cv::Mat& p,
                 cv::Mat& q) {
  p = cv::Mat::zeros(normals.size(), CV_32F);
  q = cv::Mat::zeros(normals.size(), CV_32F);
  for (int y = 0; y < normals.rows; ++y) {
    for (int x = 0; x < normals.cols; ++x) {
      const cv::Vec3f n = normals.at<cv::Vec3f>(y, x);
      if (!mask.at<uchar>(y, x) || !(n[2] > 0)) continue;
      p.at<float>(y, x) = n[0] / n[2];
      q.at<float>(y, x) = n[1] / n[2];
    }
  }
}

HeightError integrated(const Sphere& s,
                       const cv::Mat& normals,
                       HeightIntegrator integrator) {
  cv::Mat p, q;
  gradientsOf(normals, s.mask, p, q);
  const cv::Mat h = integrator == HeightIntegrator::kPoisson
                        ? poissonHeights(p, q, s.mask)
                        : bilateralHeights(p, q, s.mask);
  return heightError(h, s.heights, s.mask);
}

double largestAngleDegrees(const cv::Mat& a, const cv::Mat& b) {
  double largest = 0;
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols; ++x) {
      const cv::Vec3f u = a.at<cv::Vec3f>(y, x), v = b.at<cv::Vec3f>(y, x);
      const double c = u.dot(v) / std::max(1e-12, cv::norm(u) * cv::norm(v));
      largest = std::max(largest, std::acos(std::min(1.0, c)) * 180 / CV_PI);
    }
  }
  return largest;
}

// Mended, both integrators find the spoilt spheres nearer their true
// radius and more upright. A rim turned frontal bit by bit leaves the ring
// the continuation is read from a little frontal too, more so below, so it
// is mended less fully than one whose last pixels were merely lost.
TEST(occludingBoundaryNormals, SpoiltRimRegainsScaleAndStandsUpright) {
  struct Case {
    const char* name;
    Rim rim;
    // Bounds measured before the mending existed, then after it.
    double scaleBelow, tiltAbove;
    double scaleErrorShare, tiltShare;
  };
  const Case cases[] = {
      {"shadowed below", Rim::kShadowedBelow, 0.975, 0.3, 0.2, 0.3},
      {"frontal", Rim::kFrontal, 0.96, 0.15, 0.7, 0.9},
  };
  for (const Case& c : cases) {
    const Sphere s = sphere(c.rim);
    const cv::Mat mended = occludingBoundaryNormals(s.normals, s.mask);
    for (const HeightIntegrator integrator :
         {HeightIntegrator::kPoisson, HeightIntegrator::kBilateral}) {
      SCOPED_TRACE(std::string(c.name) +
                   (integrator == HeightIntegrator::kPoisson ? " / poisson"
                                                             : " / bilateral"));
      const HeightError before = integrated(s, s.normals, integrator);
      const HeightError after = integrated(s, mended, integrator);
      EXPECT_LT(before.scale, c.scaleBelow);
      EXPECT_GT(before.tiltDegrees, c.tiltAbove);
      EXPECT_LT(std::fabs(after.scale - 1.0),
                c.scaleErrorShare * std::fabs(before.scale - 1.0));
      EXPECT_LT(after.tiltDegrees, c.tiltShare * before.tiltDegrees);
      EXPECT_LT(after.rmsPercent, before.rmsPercent);
    }
  }
}

// Normals that are right already stay (nearly) as they are, inside and at
// the silhouette, and integrate as before.
TEST(occludingBoundaryNormals, LeavesSoundNormalsAlone) {
  const Sphere s = sphere(Rim::kSound);
  const cv::Mat mended = occludingBoundaryNormals(s.normals, s.mask);
  EXPECT_LT(largestAngleDegrees(mended, s.normals), 3.0);
  const HeightError e = integrated(s, mended, HeightIntegrator::kPoisson);
  EXPECT_NEAR(e.scale, 1.0, 0.01);
  EXPECT_LT(e.tiltDegrees, 0.1);
}

// Borders that are not occluding contours keep their normals to the bit: a
// mask cut across a surface facing the camera (a base on its support, a
// part left out) and the frame's own edge, which the sphere runs past.
TEST(occludingBoundaryNormals, KeepsBordersThatDoNotOcclude) {
  struct Case {
    const char* name;
    Sphere input;
    cv::Rect untouched;  // where nothing may change
  };
  Sphere plate;
  plate.normals = cv::Mat(kSize, kSize, CV_32FC3, cv::Scalar(0.05, 0, 0.9987));
  plate.mask = cv::Mat::zeros(kSize, kSize, CV_8U);
  plate.mask(cv::Rect(40, 40, 120, 120)).setTo(255);
  // The sphere's centre stands 10 pixels inside the frame's right edge.
  const Sphere cut = sphere(Rim::kSound, kSize - 10.5);
  const Case cases[] = {
      {"frontal plate", plate, cv::Rect(0, 0, kSize, kSize)},
      {"frame edge", cut, cv::Rect(kSize - 3, 90, 3, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat mended =
        occludingBoundaryNormals(c.input.normals, c.input.mask);
    ASSERT_EQ(mended.size(), c.input.normals.size());
    const cv::Mat diff = mended(c.untouched) != c.input.normals(c.untouched);
    cv::Mat any;
    cv::reduce(diff.reshape(1), any, 0, cv::REDUCE_MAX);
    EXPECT_EQ(cv::countNonZero(any), 0);
  }
}

// Shared among threads, the rows come out as on one.
TEST(occludingBoundaryNormals, SameMapOnAPool) {
  const Sphere s = sphere(Rim::kFrontal);
  const cv::Mat alone = occludingBoundaryNormals(s.normals, s.mask);
  ThreadPool pool(4);
  const cv::Mat shared =
      occludingBoundaryNormals(s.normals, s.mask, OcclusionSettings(), &pool);
  EXPECT_EQ(cv::norm(alone, shared, cv::NORM_INF), 0.0);
}

// Inputs it cannot read come back as they were, never read out of bounds.
TEST(occludingBoundaryNormals, ReturnsUnfitInputsUnchanged) {
  const Sphere s = sphere(Rim::kFrontal);
  const cv::Mat wrongMask = cv::Mat::zeros(10, 10, CV_8U);
  const cv::Mat full(kSize, kSize, CV_8U, cv::Scalar(255));
  for (const cv::Mat& mask : {cv::Mat(), wrongMask, full}) {
    const cv::Mat out = occludingBoundaryNormals(s.normals, mask);
    ASSERT_EQ(out.size(), s.normals.size());
    EXPECT_EQ(cv::norm(out, s.normals, cv::NORM_INF), 0.0);
  }
  EXPECT_TRUE(occludingBoundaryNormals(cv::Mat(), s.mask).empty());
}

// The stage's setting reaches the integration: the same degraded normal map
// through the stage's heights comes out taller with it, and the stage's
// normal map is left as it was estimated.
TEST(occludingBoundaryNormals, StageSettingMendsOnlyTheHeights) {
  const Sphere s = sphere(Rim::kFrontal);
  ThreadPool pool(2);
  Reporter reporter;
  ReportRecorder recorder(reporter);
  double scale[2] = {0, 0};
  for (const bool mend : {false, true}) {
    PhotometricSettings photometric;
    photometric.useMask = true;
    photometric.integrator = HeightIntegrator::kPoisson;
    photometric.occludingBoundary = mend;
    EXPECT_FALSE(photometric.isDefault());
    StageSettings settings(photometric, reporter, pool);
    StageResult result;
    result.mask = s.mask.clone();
    const cv::Mat normals = s.normals.clone();
    ASSERT_TRUE(heightsFromNormalMap(normals, settings, result));
    EXPECT_EQ(cv::norm(normals, s.normals, cv::NORM_INF), 0.0);
    scale[mend] = heightError(result.heightMap, s.heights, s.mask).scale;
  }
  EXPECT_GT(scale[1], scale[0] + 0.01);
}

}  // namespace
