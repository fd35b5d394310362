/*
 * Checks the fitting of a sphere's outline, the estimation of each light's brightness from
 * photographs of a matte sphere, and the division of photographs by those brightnesses. The first
 * two work on a picture set rendered here from a known circle, known directions and known
 * brightnesses, so the answers can be compared with what went in. The division is checked on tiny
 * uniform images whose results can be worked out by hand. Refused input must give false.
 */
#include "light_intensities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "psm_synth.hpp"
#include "thread_pool.hpp"

namespace {

// A matte sphere of a tinted albedo under lights of unequal, coloured
// brightness, with an anti-aliased mask (4 x 4 samples per pixel), 8-bit.
struct MatteSphere {
  std::vector<cv::Mat> images;  // CV_8UC3
  cv::Mat mask;                 // CV_8UC1, coverage 0..255
  cv::Mat lights;               // N x 3 CV_32F, light-matrix frame
  cv::Mat intensities;          // N x 3 CV_32F, r g b
};

// The centre lies off the pixel grid, so a fit that only reaches whole pixels misses it. The
// circle spans 22.8 to 99.8 across and 9.1 to 86.1 down, inside the 124 x 100 picture.
const cv::Point2d kCentre(61.3, 47.6);
const double kRadius = 38.5;

MatteSphere renderMatteSphere() {
  MatteSphere sphere;
  const std::vector<cv::Vec3f> lights = lumevo_synth::makeLightDirections(8, 3);
  const int n = static_cast<int>(lights.size());
  sphere.lights = cv::Mat(n, 3, CV_32F);
  // Light 0 gets 0.5, 1.61 and 1.24 for r, g and b; light 1 gets 0.89, 0.52 and 1.63.
  sphere.intensities = cv::Mat(n, 3, CV_32F);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      sphere.lights.at<float>(i, c) = lights[i][c];
      // From 0.5 to about 1.6, unlike per channel.
      sphere.intensities.at<float>(i, c) =
          static_cast<float>(0.5 + 0.37 * ((i * 5 + c * 3) % 4) + 0.02 * i);
    }
  }
  const cv::Size size(124, 100);
  const double albedo[3] = {0.7, 0.6, 0.5};  // r g b
  sphere.mask = cv::Mat::zeros(size, CV_8U);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      int covered = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          // The four samples lie at -0.375, -0.125, 0.125 and 0.375 around the pixel, so whole
          // coordinates are pixel centres, as in the shading below.
          const double dx = x - 0.375 + 0.25 * sx - kCentre.x;
          const double dy = y - 0.375 + 0.25 * sy - kCentre.y;
          covered += dx * dx + dy * dy <= kRadius * kRadius;
        }
      }
      sphere.mask.at<uchar>(y, x) = static_cast<uchar>(covered * 255 / 16);
    }
  }
  for (int i = 0; i < n; ++i) {
    cv::Mat image = cv::Mat::zeros(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const double a = (y - kCentre.y) / kRadius;
        const double b = (x - kCentre.x) / kRadius;
        // Only pixel centres inside the circle are shaded, which also keeps the square root below
        // real. The images thus have a hard edge where the mask has a soft one.
        if (a * a + b * b >= 1.0) continue;
        // The first component follows the rows and the second the columns, an order the light
        // directions must share for the dot product to hold.
        const cv::Vec3d normal(a, b, std::sqrt(1.0 - a * a - b * b));
        const double shading = std::max(
            0.0,
            normal.dot(cv::Vec3d(lights[i][0], lights[i][1], lights[i][2])));
        cv::Vec3b& pixel = image.at<cv::Vec3b>(y, x);
        for (int c = 0; c < 3; ++c) {
          // The index 2 - c turns r g b into OpenCV's blue, green, red. At a shading of 1, light 7
          // would give red 255 * 0.85 * 0.7 * 1.75 = 265.5, which is held at 255.
          pixel[2 - c] = cv::saturate_cast<uchar>(
              255.0 * 0.85 * albedo[c] * sphere.intensities.at<float>(i, c) *
              shading);
        }
      }
    }
    sphere.images.push_back(image);
  }
  return sphere;
}

// Divides each channel by its mean over the lights, on a copy: a column of 1 and 3 becomes 0.5 and
// 1.5.
cv::Mat meanOne(const cv::Mat& intensities) {
  cv::Mat out = intensities.clone();
  for (int c = 0; c < 3; ++c) {
    const double mean = cv::mean(intensities.col(c))[0];
    for (int i = 0; i < out.rows; ++i) out.at<float>(i, c) /= mean;
  }
  return out;
}

TEST(fitSphereCircle, FindsTheCentreAndRadiusOfAnAntiAliasedMask) {
  const MatteSphere sphere = renderMatteSphere();
  cv::Mat mask = sphere.mask.clone();
  // A speck and a smaller blob beside the sphere are not part of it.
  mask.at<uchar>(2, 2) = 255;
  // Its centre is about 65 pixels from the sphere's, more than 38.5 + 6, so the two do not touch.
  cv::circle(mask, cv::Point(112, 88), 6, cv::Scalar(255), cv::FILLED);
  SphereCircle circle;
  ASSERT_TRUE(fitSphereCircle(mask, circle));
  EXPECT_NEAR(circle.centre.x, kCentre.x, 0.05);
  EXPECT_NEAR(circle.centre.y, kCentre.y, 0.05);
  EXPECT_NEAR(circle.radius, kRadius, 0.05);
  EXPECT_FALSE(fitSphereCircle(cv::Mat::zeros(10, 10, CV_8U), circle));
}

// The ratios of the brightnesses are recovered per channel; the sphere's
// own tint, indistinguishable from a tint common to all lights, drops out
// with the mean-1 normalisation.
TEST(estimateLightIntensities, RecoversUnequalColouredBrightnesses) {
  const MatteSphere sphere = renderMatteSphere();
  cv::Mat estimated;
  std::string why;
  ASSERT_TRUE(estimateLightIntensities(
      sphere.images, sphere.mask, sphere.lights, estimated, &why))
      << why;
  const cv::Mat expected = meanOne(sphere.intensities);
  ASSERT_EQ(estimated.size(), expected.size());
  for (int i = 0; i < expected.rows; ++i) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(
          estimated.at<float>(i, c) / expected.at<float>(i, c), 1.0, 0.01)
          << "light " << i << " channel " << c;
    }
  }
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(cv::mean(estimated.col(c))[0], 1.0, 1e-5);
}

TEST(estimateLightIntensities, RefusesWhatCannotBeMeasured) {
  const MatteSphere sphere = renderMatteSphere();
  cv::Mat estimated;
  std::string why;
  EXPECT_FALSE(estimateLightIntensities(sphere.images,
                                        sphere.mask,
                                        sphere.lights.rowRange(0, 5),
                                        estimated,
                                        &why));
  EXPECT_NE(why.find("8 photographs, but there are 5 lights"),
            std::string::npos)
      << why;
  EXPECT_FALSE(
      estimateLightIntensities(sphere.images,
                               cv::Mat::zeros(sphere.mask.size(), CV_8U),
                               sphere.lights,
                               estimated,
                               &why));
  EXPECT_NE(why.find("outlines no sphere"), std::string::npos) << why;
  // Copying the vector copies image headers, not pixels. Replacing entry 3 with a new image
  // therefore leaves the sphere's own set as it was.
  std::vector<cv::Mat> dark = sphere.images;
  dark[3] = cv::Mat::zeros(dark[3].size(), CV_8UC3);
  EXPECT_FALSE(estimateLightIntensities(
      dark, sphere.mask, sphere.lights, estimated, &why));
  EXPECT_NE(why.find("black"), std::string::npos) << why;
}

TEST(equaliseLightIntensities, DividesEachChannelRelativeToTheDimmest) {
  ThreadPool pool(2);
  LoadedSets sets;
  sets.width = 3;
  sets.height = 2;
  const cv::Mat first(2, 3, CV_8UC3, cv::Scalar(200, 100, 50));
  const cv::Mat second(2, 3, CV_8UC3, cv::Scalar(90, 180, 255));
  sets.colourModelImages = {first, second};
  sets.greyModelImages = {cv::Mat(2, 3, CV_8U, cv::Scalar(1)),
                          cv::Mat(2, 3, CV_8U, cv::Scalar(2))};
  sets.greySources = {GreySource::kHeld, GreySource::kHeld};
  // r g b of each light; the dimmest is 0.5.
  const cv::Mat intensities =
      (cv::Mat_<float>(2, 3) << 0.5, 1.0, 2.0, 1.0, 1.0, 0.5);
  LoadedSets equalised;
  std::string why;
  ASSERT_TRUE(
      equaliseLightIntensities(sets, intensities, pool, equalised, &why))
      << why;
  // Blue, green, red.
  EXPECT_EQ(equalised.colourModelImages[0].at<cv::Vec3b>(1, 2),
            cv::Vec3b(50, 50, 50));
  // The second light has factors 2, 2 and 1 in r, g and b. Red 255 / 2 = 127.5 is rounded up to
  // 128, where cutting off would give 127.
  EXPECT_EQ(equalised.colourModelImages[1].at<cv::Vec3b>(0, 0),
            cv::Vec3b(90, 90, 128));
  // The grey is that of the divided photograph, derived where needed.
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(equalised.greySources[k], GreySource::kFromColour);
    EXPECT_TRUE(equalised.greyModelImages[k].empty());
  }
  EXPECT_EQ(cv::norm(equalised.lightIntensities, intensities, cv::NORM_INF),
            0.0);
  // The sets handed in keep their pixels.
  EXPECT_EQ(sets.colourModelImages[0].at<cv::Vec3b>(0, 0),
            cv::Vec3b(200, 100, 50));
  EXPECT_EQ(sets.greyModelImages[1].at<uchar>(0, 0), 2);

  const cv::Mat tooFew = intensities.rowRange(0, 1).clone();
  EXPECT_FALSE(equaliseLightIntensities(sets, tooFew, pool, equalised, &why));
  cv::Mat zero = intensities.clone();
  // A zero in one channel of one light is enough to refuse the set, since it cannot be a divisor.
  zero.at<float>(1, 1) = 0.0f;
  EXPECT_FALSE(equaliseLightIntensities(sets, zero, pool, equalised, &why));
  EXPECT_NE(why.find("positive"), std::string::npos) << why;
}

}  // namespace
