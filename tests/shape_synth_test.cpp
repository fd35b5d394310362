#include "shape_synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "psm_synth.hpp"
#include "test_support.hpp"

namespace {

class EdgeShapes : public ::testing::TestWithParam<std::string> {};

// The truth of each shape holds together: the normals are those of the
// heights wherever both neighbours lie on the same smooth surface, the
// photographs are black off the silhouette and lit on it, and the height
// field has the jumps or creases the shape is for.
TEST_P(EdgeShapes, TruthHeightsNormalsAndPhotographsAgree) {
  const std::vector<cv::Vec3f> lights = lumevo_synth::makeLightDirections(4, 1);
  lumevo_synth::ObjectSet set;
  ASSERT_TRUE(lumevo_synth::renderEdgeShape(GetParam(), lights, 120, 80, set));
  ASSERT_EQ(set.images.size(), lights.size());
  const int inside = cv::countNonZero(set.mask);
  EXPECT_GT(inside, 120 * 80 / 8);
  EXPECT_LT(inside, 120 * 80);
  // A pixel next to the silhouette may be partly covered.
  cv::Mat near;
  cv::dilate(set.mask, near, cv::Mat());
  int compared = 0;
  double largestJump = 0;
  for (int y = 1; y + 1 < 80; ++y) {
    for (int x = 1; x + 1 < 120; ++x) {
      if (!near.at<uchar>(y, x)) {
        for (const cv::Mat& image : set.images)
          EXPECT_EQ(image.at<cv::Vec3b>(y, x), cv::Vec3b(0, 0, 0));
      }
      if (!set.mask.at<uchar>(y, x)) continue;
      const float h = set.heights.at<float>(y, x);
      const float up = set.heights.at<float>(y - 1, x),
                  down = set.heights.at<float>(y + 1, x),
                  left = set.heights.at<float>(y, x - 1),
                  right = set.heights.at<float>(y, x + 1);
      largestJump = std::max(largestJump, double(std::fabs(right - h)));
      const cv::Vec3f n = set.normals.at<cv::Vec3f>(y, x);
      EXPECT_NEAR(cv::norm(n), 1.0, 1e-5);
      // Gentle, smooth neighbourhoods only: the central differences of a
      // curved surface agree with its normal to second order.
      if (n[2] < 0.8f || std::fabs(up + down - 2 * h) > 0.2f ||
          std::fabs(left + right - 2 * h) > 0.2f ||
          !set.mask.at<uchar>(y - 1, x) || !set.mask.at<uchar>(y + 1, x) ||
          !set.mask.at<uchar>(y, x - 1) || !set.mask.at<uchar>(y, x + 1)) {
        continue;
      }
      ++compared;
      EXPECT_NEAR(n[0] / n[2], -(down - up) / 2, 0.02) << x << ", " << y;
      EXPECT_NEAR(n[1] / n[2], -(right - left) / 2, 0.02) << x << ", " << y;
    }
  }
  EXPECT_GT(compared, inside / 4);
  // Every shape has an edge whose step is more than a smooth surface of
  // these slopes would make.
  EXPECT_GT(largestJump, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Shapes,
                         EdgeShapes,
                         ::testing::ValuesIn(lumevo_synth::edgeShapeNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST(writePsmDataSet, ShapeSetsCarryTheirMaskFile) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 60;
  options.height = 40;
  options.lights = 3;
  options.chromeSize = 64;
  options.object = "block";
  options.shape = "steps";
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const cv::Mat mask = cv::imread(
      dir.path() + "2017-12-04/block/block.mask.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(mask.empty());
  cv::FileStorage truth(dir.path() + "2017-12-04/block/block.truth.yml",
                        cv::FileStorage::READ);
  cv::Mat truthMask;
  truth["mask"] >> truthMask;
  EXPECT_EQ(cv::countNonZero(mask != truthMask), 0);
  options.shape = "cube";
  EXPECT_FALSE(lumevo_synth::writePsmDataSet(dir.path(), options, error));
  EXPECT_NE(error.find("cube"), std::string::npos);
}

}  // namespace
