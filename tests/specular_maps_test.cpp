#include "specular_maps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "psm_synth.hpp"
#include "shading_model.hpp"
#include "thread_pool.hpp"

namespace {

constexpr int kCols = 160;
constexpr int kRows = 120;

struct Lobe {
  double intensity, power;
};

// The dome under 12 lights, its left half with one lobe and its right half
// with another, through the shared shading formula and 8-bit quantisation.
struct TwoLobes {
  Lobe left{0.2, 8}, right{0.6, 64};
  cv::Mat normals, lights, mask;
  std::vector<cv::Mat> images;
  // The largest lobe any light shows at each pixel under its own power, and
  // under the widest the maps try around a global power of 24.
  cv::Mat seen, seenWide;
};

// `wide` is the power the widest rung of the maps will try.
TwoLobes renderTwoLobes(
    Lobe left, Lobe right, double tiltMin, double tiltMax, double wide) {
  {
    TwoLobes t;
    t.left = left;
    t.right = right;
    const std::vector<cv::Vec3f> lights =
        lumevo_synth::makeLightDirections(12, 2, tiltMin, tiltMax);
    const lumevo_synth::ObjectSet set =
        lumevo_synth::renderBumpyDome(lights, kCols, kRows, 2);
    t.normals = set.normals;
    t.mask = set.mask;
    t.lights.create(12, 3, CV_32F);
    t.seen = cv::Mat::zeros(kRows, kCols, CV_64F);
    t.seenWide = cv::Mat::zeros(kRows, kCols, CV_64F);
    for (int i = 0; i < 12; ++i) {
      for (int c = 0; c < 3; ++c) t.lights.at<float>(i, c) = lights[i][c];
      const double l[3] = {lights[i][0], lights[i][1], lights[i][2]};
      cv::Mat image(kRows, kCols, CV_8UC3);
      for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
          const Lobe& lobe = c < kCols / 2 ? t.left : t.right;
          const cv::Vec3f& nf = set.normals.at<cv::Vec3f>(r, c);
          const double n[3] = {nf[0], nf[1], nf[2]};
          const double cosine = shading::lambertCosine(n, l);
          const double mirror =
              shading::mirrorCosineTowardsCamera(n, l, cosine);
          double& seen = t.seen.at<double>(r, c);
          seen =
              std::max(seen, shading::specularLobe(cosine, mirror, lobe.power));
          const double wideP = wide;
          double& seenWide = t.seenWide.at<double>(r, c);
          seenWide =
              std::max(seenWide, shading::specularLobe(cosine, mirror, wideP));
          for (int k = 0; k < 3; ++k) {
            image.at<cv::Vec3b>(r, c)[k] = cv::saturate_cast<uchar>(
                255.0 * shading::shade(static_cast<double>(
                                           set.albedo.at<cv::Vec3f>(r, c)[k]),
                                       cosine,
                                       mirror,
                                       lobe.intensity,
                                       lobe.power));
          }
        }
      }
      t.images.push_back(image);
    }
    return t;
  }
}

const TwoLobes& twoLobes() {
  static const TwoLobes built =
      renderTwoLobes({0.2, 8}, {0.6, 64}, 15, 40, 6.0);
  return built;
}

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::nth_element(
      values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Where a pixel's lights see its lobe the map finds that lobe, on either side
// of the global values; outside the mask the global values stay.
TEST(estimateSpecularMaps, FindsEachPixelsOwnLobeOnEitherSideOfTheGlobalOne) {
  const TwoLobes& t = twoLobes();
  ThreadPool pool(4);
  SpecularMapSettings settings;
  settings.globalIntensity = 0.4;
  settings.globalPower = 24;
  settings.noise = 1.0 / 255;
  const cv::Mat map = estimateSpecularMaps(
      t.normals, t.lights, t.images, t.mask, settings, pool);
  ASSERT_EQ(map.type(), CV_32FC2);
  ASSERT_EQ(map.size(), t.normals.size());
  std::vector<double> leftI, leftP, rightI, rightP;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      const cv::Vec2f v = map.at<cv::Vec2f>(r, c);
      if (t.mask.at<uchar>(r, c) == 0) {
        ASSERT_EQ(v, cv::Vec2f(0.4f, 24.0f)) << r << ", " << c;
      } else if (t.seen.at<double>(r, c) > 0.5) {
        (c < kCols / 2 ? leftI : rightI).push_back(v[0]);
        (c < kCols / 2 ? leftP : rightP).push_back(v[1]);
      }
    }
  }
  ASSERT_GT(leftI.size(), 20u);
  ASSERT_GT(rightI.size(), 20u);
  EXPECT_NEAR(median(leftI), t.left.intensity, 0.1 * t.left.intensity);
  EXPECT_NEAR(median(leftP), t.left.power, 0.25 * t.left.power);
  EXPECT_NEAR(median(rightI), t.right.intensity, 0.1 * t.right.intensity);
  EXPECT_NEAR(median(rightP), t.right.power, 0.25 * t.right.power);
}

// Lights far off the camera axis: on the dome's flat top no rung's lobe
// reaches the camera, so the pixels there keep the global values, while the
// slopes that mirror a light into the camera show their own.
TEST(estimateSpecularMaps, PixelsThatShowNoLobeKeepTheGlobalValues) {
  const TwoLobes t = renderTwoLobes({0.5, 64}, {0.5, 64}, 60, 70, 16.0);
  ThreadPool pool(4);
  SpecularMapSettings settings;
  settings.globalIntensity = 0.3;
  settings.globalPower = 64;
  settings.noise = 1.0 / 255;
  const cv::Mat map = estimateSpecularMaps(
      t.normals, t.lights, t.images, t.mask, settings, pool);
  ASSERT_FALSE(map.empty());
  int unseen = 0;
  std::vector<double> seenI;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      if (t.mask.at<uchar>(r, c) == 0) continue;
      const cv::Vec2f v = map.at<cv::Vec2f>(r, c);
      if (t.seenWide.at<double>(r, c) < 0.002) {
        EXPECT_NEAR(v[0], 0.3, 0.02) << r << ", " << c;
        EXPECT_NEAR(v[1], 64.0, 6.4) << r << ", " << c;
        ++unseen;
      } else if (t.seen.at<double>(r, c) > 0.5) {
        seenI.push_back(v[0]);
      }
    }
  }
  EXPECT_GT(unseen, 100);
  ASSERT_GT(seenI.size(), 10u);
  EXPECT_NEAR(median(seenI), 0.5, 0.05);
}

TEST(estimateSpecularMaps, InputsThatDoNotFitGiveNoMap) {
  const TwoLobes& t = twoLobes();
  ThreadPool pool(2);
  const SpecularMapSettings settings;
  std::vector<cv::Mat> eleven(t.images.begin(), t.images.end() - 1);
  cv::Mat halfNormals(kRows / 2, kCols / 2, CV_32FC3, cv::Scalar(0, 0, 1));
  EXPECT_TRUE(
      estimateSpecularMaps(t.normals, t.lights, eleven, t.mask, settings, pool)
          .empty());
  EXPECT_TRUE(estimateSpecularMaps(
                  halfNormals, t.lights, t.images, t.mask, settings, pool)
                  .empty());
  EXPECT_TRUE(
      estimateSpecularMaps(
          t.normals, t.lights, t.images, cv::Mat(3, 3, CV_8UC1), settings, pool)
          .empty());
}

}  // namespace
