#include "albedo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// The albedo of every pixel of scattered photographs, normals (some facing
// away from every light, some not finite), masks and weights against the
// sums of the formula taken light by light in double, to the bit: the rows
// are worked eight pixels at a time where the processor allows, and a lane
// that took a term the formula skips, or a channel from the wrong byte,
// changes the last bits. The width leaves a remainder of columns.
TEST(Albedo, EveryPixelIsTheFormulasSumsToTheBit) {
  const int rows = 5, cols = 37, n = 13;
  cv::RNG rng(7);
  cv::Mat lights(n, 3, CV_32F);
  for (int i = 0; i < n; ++i) {
    cv::Vec3f l(rng.uniform(-0.8f, 0.8f),
                rng.uniform(-0.8f, 0.8f),
                rng.uniform(0.2f, 1.f));
    l = cv::normalize(l);
    for (int k = 0; k < 3; ++k) lights.at<float>(i, k) = l[k];
  }
  cv::Mat normals(rows, cols, CV_32FC3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      cv::Vec3f v(rng.uniform(-1.f, 1.f),
                  rng.uniform(-1.f, 1.f),
                  rng.uniform(-0.3f, 1.f));
      normals.at<cv::Vec3f>(y, x) = cv::normalize(v);
    }
  }
  normals.at<cv::Vec3f>(1, 3) = cv::Vec3f(NAN, 0.f, 1.f);
  normals.at<cv::Vec3f>(2, 9) = cv::Vec3f(0.f, 0.f, -1.f);
  std::vector<cv::Mat> images(n), levels(n), reals(n);
  for (int i = 0; i < n; ++i) {
    images[i].create(rows, cols, CV_8UC3);
    rng.fill(images[i], cv::RNG::UNIFORM, 0, 256);
    levels[i].create(rows, cols, CV_8U);
    rng.fill(levels[i], cv::RNG::UNIFORM, 0, 256);
    // Whole runs of zero weights, as a robust solve leaves them.
    levels[i].colRange(i % 5, i % 5 + 9).setTo(0);
    levels[i].convertTo(reals[i], CV_32F, 1 / 255.0);
  }
  cv::Mat mask(rows, cols, CV_8U, cv::Scalar(255));
  mask.colRange(8, 16).setTo(0);  // a whole block outside
  mask.at<uchar>(0, 2) = mask.at<uchar>(4, 30) = mask.at<uchar>(3, 36) = 0;
  const auto expected = [&](const std::vector<cv::Mat>& weights,
                            const cv::Mat& inside) {
    cv::Mat out(rows, cols, CV_32FC3);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const cv::Vec3f nf = normals.at<cv::Vec3f>(y, x);
        double sum[3] = {0, 0, 0}, denominator = 0;
        for (int i = 0; i < n && (inside.empty() || inside.at<uchar>(y, x));
             ++i) {
          const double shading = double(nf[0]) * lights.at<float>(i, 0) +
                                 double(nf[1]) * lights.at<float>(i, 1) +
                                 double(nf[2]) * lights.at<float>(i, 2);
          double weight = 1.0;
          if (!weights.empty()) {
            weight = weights[i].type() == CV_8U
                         ? weights[i].at<uchar>(y, x) / 255.0
                         : weights[i].at<float>(y, x);
          }
          if (!(shading > 0) || !(weight > 0)) continue;
          const cv::Vec3b v = images[i].at<cv::Vec3b>(y, x);
          for (int k = 0; k < 3; ++k)
            sum[k] += weight * shading * (v[k] / 255.0);
          denominator += weight * shading * shading;
        }
        for (int k = 0; k < 3; ++k) {
          out.at<cv::Vec3f>(y, x)[k] =
              denominator > 0 ? static_cast<float>(sum[k] / denominator) : 0.0f;
        }
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<cv::Mat> weights;
    cv::Mat mask;
  };
  const Case cases[] = {{"unweighted, whole frame", {}, cv::Mat()},
                        {"8-bit weights, masked", levels, mask},
                        {"8-bit weights, whole frame", levels, cv::Mat()},
                        {"float weights, masked", reals, mask}};
  for (const Case& c : cases) {
    const cv::Mat got =
        computeAlbedo(normals, lights, images, c.weights, c.mask);
    const cv::Mat want = expected(c.weights, c.mask);
    ASSERT_EQ(got.type(), CV_32FC3) << c.name;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const cv::Vec3f a = got.at<cv::Vec3f>(y, x),
                        b = want.at<cv::Vec3f>(y, x);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0)
            << c.name << " at " << x << ", " << y << ": " << a << " against "
            << b;
      }
    }
  }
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
