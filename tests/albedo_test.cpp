#include "albedo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "reporter.hpp"
#include "test_support.hpp"

namespace {

// A tilted plane of known colour under four lights, one of which grazes it
// from behind: the albedo comes back as the colour, unshaded, and the light
// from behind does not pull it down.
TEST(Albedo, RecoversTheColourOfAShadedPlane) {
  const cv::Vec3f n = cv::normalize(cv::Vec3f(0.3f, -0.2f, 0.9f));
  const cv::Mat normals(6, 5, CV_32FC3, cv::Scalar(n[0], n[1], n[2]));
  const float lightRows[4][3] = {{0.f, 0.f, 1.f},
                                 {0.5f, 0.f, 0.866f},
                                 {0.f, 0.6f, 0.8f},
                                 {-1.f, 0.f, 0.f}};
  cv::Mat lights(4, 3, CV_32F);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 3; ++k) lights.at<float>(i, k) = lightRows[i][k];
  const cv::Vec3f colour(0.2f, 0.5f, 0.9f);
  std::vector<cv::Mat> images;
  for (int i = 0; i < 4; ++i) {
    const float s = std::max(
        0.f,
        n.dot(cv::Vec3f(lightRows[i][0], lightRows[i][1], lightRows[i][2])));
    images.emplace_back(6,
                        5,
                        CV_8UC3,
                        cv::Scalar(std::round(255 * colour[0] * s),
                                   std::round(255 * colour[1] * s),
                                   std::round(255 * colour[2] * s)));
  }
  cv::Mat mask(6, 5, CV_8U, cv::Scalar(255));
  mask.at<uchar>(2, 3) = 0;
  const cv::Mat albedo = computeAlbedo(normals, lights, images, {}, mask);
  ASSERT_EQ(albedo.type(), CV_32FC3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(albedo.at<cv::Vec3f>(0, 0)[k], colour[k], 0.005) << k;
    EXPECT_EQ(albedo.at<cv::Vec3f>(2, 3)[k], 0.f);
  }
  // A weight of zero on every light leaves nothing to solve from.
  std::vector<cv::Mat> none(4, cv::Mat(6, 5, CV_32F, cv::Scalar(0)));
  const cv::Mat unweighted = computeAlbedo(normals, lights, images, none);
  EXPECT_EQ(unweighted.at<cv::Vec3f>(1, 1), cv::Vec3f(0, 0, 0));
}

TEST(Albedo, InputsThatDoNotFitGiveOneLineAndNothing) {
  const cv::Mat normals(4, 4, CV_32FC3, cv::Scalar(0, 0, 1));
  const cv::Mat lights(2, 3, CV_32F, cv::Scalar(0.5));
  const std::vector<cv::Mat> one = {cv::Mat(4, 4, CV_8UC3, cv::Scalar(9))};
  const std::vector<cv::Mat> wrongSize = {cv::Mat(4, 5, CV_8UC3),
                                          cv::Mat(4, 5, CV_8UC3)};
  for (const auto& images : {one, wrongSize}) {
    Reporter reporter;
    ReportRecorder recorder(reporter);
    const cv::Mat albedo =
        computeAlbedo(normals, lights, images, {}, cv::Mat(), reporter);
    EXPECT_TRUE(albedo.empty());
    const std::string err = recorder.text(ReportKind::kError);
    EXPECT_EQ(lumevo_test::lineCount(err), 1) << err;
    EXPECT_EQ(recorder.text(), err);
  }
}

}  // namespace
