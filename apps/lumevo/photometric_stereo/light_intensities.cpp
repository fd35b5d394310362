/*
 * Evens out photographs taken under unequal lights, and measures those brightnesses from a matte
 * sphere. Measuring fits a circle to the mask, derives a surface normal at each usable pixel, then
 * takes the median ratio of pixel value to expected shading per light and channel. The resulting
 * float table holds positive, finite values in red, green, blue order, as the equalising step
 * demands before it scales the photographs, stored blue first, down to the dimmest entry.
 */
#include "light_intensities.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "banded_set.hpp"
#include "decoder_grey.hpp"
#include "thread_pool.hpp"

namespace {

// Fewest lit sphere pixels a light needs for its median to mean something.
constexpr int kMinLitPixels = 50;

// Expects a CV_32F matrix of three columns, so callers establish type and shape first. A matrix
// without rows passes.
bool positiveFinite(const cv::Mat& intensities) {
  for (int i = 0; i < intensities.rows; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float v = intensities.at<float>(i, c);
      if (!std::isfinite(v) || !(v > 0.0f)) return false;
    }
  }
  return true;
}

// The value from which a photograph of this depth counts as saturated:
// 250 of 255 as the robust solve takes it, at the depth's own scale.
double saturationOf(int depth) {
  switch (depth) {
    case CV_8U:
      return 250.0;
    case CV_16U:
      // 255 * 257 = 65535 takes 8-bit white to 16-bit white, so the limit here is 64250.
      return 250.0 * 257.0;
    default:
      return 250.0;  // float photographs are held on the 0..255 scale
  }
}

// Reorders the caller's vector and needs at least one value. nth_element leaves nothing larger in
// front of the middle, so for an even count the largest value there is the other middle one: {4,
// 1, 3, 2} gives 3 and 2, hence 2.5.
double median(std::vector<float>& values) {
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + middle, values.end());
  double m = values[middle];
  if (values.size() % 2 == 0) {
    const float below =
        *std::max_element(values.begin(), values.begin() + middle);
    m = 0.5 * (m + below);
  }
  return m;
}

}  // namespace

bool equaliseLightIntensities(const LoadedSets& sets,
                              const cv::Mat& intensities,
                              ThreadPool& pool,
                              LoadedSets& equalised,
                              std::string* why) {
  const int count = sets.modelCount();
  if (intensities.type() != CV_32F || intensities.cols != 3 ||
      intensities.rows != count || !positiveFinite(intensities)) {
    if (why)
      *why = "there must be one positive, finite brightness per photograph.";
    return false;
  }
  double dimmest = 0.0;
  // One minimum serves all lights and channels, so no factor exceeds 1. With a dimmest entry of
  // 0.5, a brightness of 2.0 gives a factor of 0.25.
  cv::minMaxLoc(intensities, &dimmest);
  std::vector<cv::Scalar> factors(count);
  for (int k = 0; k < count; ++k) {
    const float* rgb = intensities.ptr<float>(k);
    // Blue, green, red: the order of the photographs' channels.
    factors[k] =
        cv::Scalar(dimmest / rgb[2], dimmest / rgb[1], dimmest / rgb[0]);
  }
  equalised = sets;
  equalised.lightIntensities = intensities.clone();
  if (sets.bandedModelSet) {
    // The photographs are divided band by band as the stage reads them.
    std::string failure;
    // `equalised` is already overwritten if this fails, so its contents count only after a true
    // return.
    if (!sets.bandedModelSet->multiplyBy(factors, &failure)) {
      if (why) *why = "the photograph " + failure + " cannot be read again.";
      return false;
    }
    sets.bandedModelSet->startReadAhead(pool);
    return true;
  }
  // Copied cv::Mat headers still share their pixels with `sets`; fresh matrices keep the results
  // apart from the source photographs.
  equalised.colourModelImages.assign(count, cv::Mat());
  equalised.greyModelImages.assign(count, cv::Mat());
  equalised.greySources.assign(count, GreySource::kHeld);
  // The vectors have their final size by now and each index writes just its own slots, so the
  // workers need no lock.
  pool.parallelFor(0, count, [&](int begin, int end) {
    for (int k = begin; k < end; ++k) {
      const cv::Mat& colour = sets.colourModelImages[k];
      cv::Mat divided;
      cv::multiply(colour, factors[k], divided);
      equalised.colourModelImages[k] = divided;
      if (divided.type() == CV_8UC3) {
        equalised.greySources[k] = GreySource::kFromColour;
      } else if (divided.channels() == 3) {
        cv::cvtColor(divided, equalised.greyModelImages[k], cv::COLOR_BGR2GRAY);
      } else {
        equalised.greyModelImages[k] = divided;
      }
    }
  });
  return true;
}

bool fitSphereCircle(const cv::Mat& mask, SphereCircle& circle) {
  if (mask.empty() || mask.channels() != 1) return false;
  cv::Mat inside = mask != 0;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(
      inside.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  if (contours.empty()) return false;
  std::size_t largest = 0;
  // Starting below zero lets a contour of zero area, such as a single pixel, still be chosen.
  double largestArea = -1.0;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    const double area = cv::contourArea(contours[i]);
    if (area > largestArea) {
      largest = i;
      largestArea = area;
    }
  }
  // Only the largest region counts: specks beside the sphere, or a label of
  // another object in the same mask, would move its centre.
  cv::Mat region = cv::Mat::zeros(mask.size(), CV_8U);
  cv::drawContours(
      region, contours, static_cast<int>(largest), 255, cv::FILLED);
  cv::Mat coverage;
  mask.convertTo(coverage, CV_32F);
  double highest = 0.0;
  // The peak is sought inside the chosen region, so 0/1 and 0/255 masks both scale to 0..1 and a
  // brighter label elsewhere has no influence. A rim pixel of 51 under a peak of 255 counts as
  // 0.2.
  cv::minMaxLoc(coverage, nullptr, &highest, nullptr, nullptr, region);
  if (!(highest > 0.0)) return false;
  coverage = coverage / highest;
  coverage.setTo(0, region == 0);
  const cv::Moments m = cv::moments(coverage, false);
  if (!(m.m00 > 0.0)) return false;
  circle.centre = cv::Point2d(m.m10 / m.m00, m.m01 / m.m00);
  // m00 is the summed coverage, an area in pixels; the radius is that of a disc of equal area, so
  // 7854 gives about 50.
  circle.radius = std::sqrt(m.m00 / CV_PI);
  return circle.radius >= 1.0;
}

bool estimateLightIntensities(const std::vector<cv::Mat>& sphereImages,
                              const cv::Mat& mask,
                              const cv::Mat& lightDirections,
                              cv::Mat& intensities,
                              std::string* why) {
  auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  const int count = static_cast<int>(sphereImages.size());
  if (lightDirections.type() != CV_32F || lightDirections.cols != 3 ||
      lightDirections.rows != count) {
    return fail("the sphere set has " + std::to_string(count) +
                " photographs, but there are " +
                std::to_string(lightDirections.rows) + " lights.");
  }
  SphereCircle circle;
  if (!fitSphereCircle(mask, circle))
    return fail("its mask outlines no sphere.");
  const cv::Size frame = mask.size();
  for (const cv::Mat& image : sphereImages) {
    if (image.size() != frame || image.channels() != 3)
      return fail("its photographs must be colour images of the mask's size.");
  }
  // The sphere's analytic normal, in the light-matrix frame (row axis down,
  // column axis right, towards the camera), at every pixel used.
  const cv::Mat inside = mask != 0;
  std::vector<cv::Point> pixels;
  std::vector<cv::Vec3d> normals;
  const double r = circle.radius;
  // Clipped to the frame to keep indexing inside the image. The box only bounds the search; the
  // radius test below decides.
  const int top = std::max(0, static_cast<int>(circle.centre.y - r));
  const int bottom =
      std::min(frame.height - 1, static_cast<int>(circle.centre.y + r) + 1);
  const int left = std::max(0, static_cast<int>(circle.centre.x - r));
  const int right =
      std::min(frame.width - 1, static_cast<int>(circle.centre.x + r) + 1);
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const double a = (y - circle.centre.y) / r;
      const double b = (x - circle.centre.x) / r;
      const double rr = a * a + b * b;
      // This also keeps 1 - rr at 0.19 or more, so the square root below is real and the normal
      // has unit length.
      if (rr > kSphereInnerFraction * kSphereInnerFraction) continue;
      if (inside.at<uchar>(y, x) == 0) continue;
      pixels.emplace_back(x, y);
      normals.emplace_back(a, b, std::sqrt(1.0 - rr));
    }
  }
  intensities = cv::Mat(count, 3, CV_32F);
  for (int i = 0; i < count; ++i) {
    const float* l = lightDirections.ptr<float>(i);
    const cv::Mat& image = sphereImages[i];
    cv::Mat values;
    image.convertTo(values, CV_32FC3);
    const double saturated = saturationOf(image.depth());
    std::vector<float> ratios[3];
    for (std::size_t k = 0; k < pixels.size(); ++k) {
      const cv::Vec3d& n = normals[k];
      // The direction is used as given, so this is a cosine only for rows of unit length.
      const double shading = n[0] * l[0] + n[1] * l[1] + n[2] * l[2];
      if (shading < kLitCosine) continue;
      const cv::Vec3f v = values.at<cv::Vec3f>(pixels[k]);
      // One saturated channel drops the pixel from all three, so the lists stay equally long and
      // counting the first is enough below.
      if (v[0] >= saturated || v[1] >= saturated || v[2] >= saturated) continue;
      // Blue, green, red in the photograph; red, green, blue in the rows.
      for (int c = 0; c < 3; ++c)
        ratios[c].push_back(static_cast<float>(v[2 - c] / shading));
    }
    if (static_cast<int>(ratios[0].size()) < kMinLitPixels) {
      return fail("light " + std::to_string(i + 1) + " lights only " +
                  std::to_string(ratios[0].size()) +
                  " unsaturated pixels of the sphere.");
    }
    for (int c = 0; c < 3; ++c)
      intensities.at<float>(i, c) = static_cast<float>(median(ratios[c]));
  }
  for (int c = 0; c < 3; ++c) {
    // Medians of 100, 200 and 300 over three lights become 0.5, 1 and 1.5.
    const double mean = cv::mean(intensities.col(c))[0];
    if (!(mean > 0.0))
      return fail("the sphere is black in one channel under every light.");
    for (int i = 0; i < count; ++i)
      intensities.at<float>(i, c) =
          static_cast<float>(intensities.at<float>(i, c) / mean);
  }
  // A light with a zero median passes the mean check when other lights are bright, so each entry
  // is tested too.
  if (!positiveFinite(intensities))
    return fail("some light leaves the sphere black.");
  return true;
}

// Reads three floats per row and numbers lights from 1, as estimateLightIntensities does in its
// messages.
void reportLightIntensities(const cv::Mat& intensities, Reporter& reporter) {
  for (int i = 0; i < intensities.rows; ++i) {
    const float* v = intensities.ptr<float>(i);
    reporter.info() << "Light " << (i + 1) << " intensity: r = " << v[0]
                    << ", g = " << v[1] << ", b = " << v[2] << "\n";
  }
  reporter.info() << "\n";
}
