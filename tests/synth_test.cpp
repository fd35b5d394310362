#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "psm_synth.hpp"

namespace {

// The highlight of a mirror sphere lies where the sphere normal is the half
// vector of the light and the view direction.
TEST(renderChromeSphere, HighlightsSitWhereTheMirrorReflectsTheLight) {
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 7);
  const lumevo_synth::ChromeSet set =
      lumevo_synth::renderChromeSphere(lights, 400, 400);
  ASSERT_EQ(set.images.size(), lights.size());
  const double kPixelTolerance = 1.0;
  for (size_t i = 0; i < lights.size(); ++i) {
    cv::Mat grey, saturated;
    cv::cvtColor(set.images[i], grey, cv::COLOR_BGR2GRAY);
    cv::compare(grey, 255, saturated, cv::CMP_EQ);
    const cv::Moments m = cv::moments(saturated, true);
    ASSERT_GT(m.m00, 4) << "light " << i;
    const cv::Point2f centroid(m.m10 / m.m00, m.m01 / m.m00);
    EXPECT_LT(cv::norm(centroid - set.highlights[i]), kPixelTolerance)
        << "light " << i;
    // The half vector of a light off the axis is off the axis by half the
    // angle, so the highlight is closer to the centre than the light's own
    // projection would put it.
    const cv::Vec3f l = lights[i];
    const cv::Point2f unreflected(set.centre.x + l[1] * set.radius,
                                  set.centre.y + l[0] * set.radius);
    EXPECT_LT(cv::norm(set.highlights[i] - set.centre),
              cv::norm(unreflected - set.centre));
  }
}

TEST(makeLightDirections, UnitVectorsTowardsTheCamera) {
  for (const cv::Vec3f& l : lumevo_synth::makeLightDirections(12, 3)) {
    EXPECT_NEAR(cv::norm(l), 1.0, 1e-6);
    EXPECT_GT(l[2], 0.7f);
  }
}

TEST(renderBumpyDome, NormalsAreUnitAndImagesUnsaturated) {
  const auto lights = lumevo_synth::makeLightDirections(12, 1);
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(lights, 96, 64, 1);
  ASSERT_EQ(set.images.size(), 12u);
  for (const cv::Mat& image : set.images) {
    double maxValue = 0;
    cv::minMaxLoc(image.reshape(1), nullptr, &maxValue);
    EXPECT_LT(maxValue, 255);
  }
  for (int y = 0; y < set.normals.rows; ++y) {
    for (int x = 0; x < set.normals.cols; ++x) {
      EXPECT_NEAR(cv::norm(set.normals.at<cv::Vec3f>(y, x)), 1.0, 1e-5);
    }
  }
  double top = 0;
  cv::minMaxLoc(set.heights, nullptr, &top);
  EXPECT_GT(top, 5.0) << "the dome should have real relief";
}

}  // namespace
