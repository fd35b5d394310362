/*
 * Turns photographs of a chrome sphere into one unit light direction per photograph. Measuring
 * reads the pixels inside the sphere's box and reduces them to moments and flags without reporting
 * anything; a second step turns these numbers into a surface normal, mirrors the view direction
 * about it and reports problems. Measurements can therefore be made ahead and still be reported in
 * the order of the lights. Normals and lights hold the row offset first, the column offset second
 * and the direction towards the camera third. A zero vector marks failure, and one such light
 * empties the whole matrix.
 */
#include "light_directions.hpp"

#include <cmath>
#include <opencv2/imgproc.hpp>

namespace {

// The calibration images are 8-bit grey; colour photographs handed in by a
// caller are reduced to grey the way cv::imread would have.
cv::Mat greyOf(const cv::Mat& image) {
  // Grey input is returned as a header on the same pixels, so the result must not be written to. A
  // type handled by no branch gives an empty image, which measureSphereHighlight tests for.
  if (image.type() == CV_8UC1 || image.type() == CV_16UC1) return image;
  cv::Mat grey;
  if (image.type() == CV_8UC3 || image.type() == CV_16UC3)
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  if (image.type() == CV_8UC4 || image.type() == CV_16UC4)
    cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
  return grey;
}

// Saturated: above 254 of 255, at the photograph's depth (above 254 x 257
// of 65535, so that a 16-bit copy of an 8-bit photograph saturates where
// the photograph does).
constexpr double kSaturatedAbove8 = 254;
// 254 x 257 = 65278, while a full 255 becomes 255 x 257 = 65535 and lies above it.
constexpr double kSaturatedAbove16 = 254.0 * 257.0;

}  // namespace

// Takes whole pixels relative to the box's corner and one radius for both axes. With r = 50, the
// pixel cx = 80, cy = 50 gives a = 0, b = 0.6 and a third component of 0.8.
cv::Vec3f sphereNormalAt(int cx, int cy, float r, bool& clamped) {
  float a = (static_cast<float>(cy) - r) / r;
  float b = (static_cast<float>(cx) - r) / r;
  const float rr = a * a + b * b;
  clamped = rr > 1.0f;
  if (clamped) {
    const float length = std::sqrt(rr);
    a /= length;
    b /= length;
    return cv::Vec3f(a, b, 0.0f);
  }
  return cv::Vec3f(a, b, std::sqrt(1.0f - rr));
}

namespace {

// Offsets are in units of the radius. Beyond 1 the point is pulled back to the rim, which also
// keeps the square root's argument from going negative.
cv::Vec3f unitNormal(double a, double b, bool& clamped) {
  const double rr = a * a + b * b;
  clamped = rr > 1.0;
  if (clamped) {
    const double length = std::sqrt(rr);
    return cv::Vec3f(
        static_cast<float>(a / length), static_cast<float>(b / length), 0.0f);
  }
  return cv::Vec3f(static_cast<float>(a),
                   static_cast<float>(b),
                   static_cast<float>(std::sqrt(1.0 - rr)));
}

}  // namespace

// Pixel centres count here: a box 100 wide has columns 0 to 99, so its centre is 49.5 and its
// radius 50, and cx = 79.5 gives 0.6. Each axis has its own radius, so a box that is not square is
// treated as an ellipse.
cv::Vec3f sphereNormalAtSubPixel(double cx,
                                 double cy,
                                 cv::Size box,
                                 bool& clamped) {
  return unitNormal((cy - 0.5 * (box.height - 1)) / (0.5 * box.height),
                    (cx - 0.5 * (box.width - 1)) / (0.5 * box.width),
                    clamped);
}

// Divides by both radii, so the outline must be valid; its centre is relative to the box's corner,
// as cx and cy are.
cv::Vec3f sphereNormalAtOutline(double cx,
                                double cy,
                                const SphereOutline& outline,
                                bool& clamped) {
  return unitNormal((cy - outline.centreY) / outline.radiusY,
                    (cx - outline.centreX) / outline.radiusX,
                    clamped);
}

// Finds the centre and radii from the moments of the mask's largest region in the box. Each early
// return hands back the outline as constructed.
SphereOutline sphereOutlineOf(const cv::Mat& mask, cv::Rect sphereBoundingBox) {
  SphereOutline outline;
  const cv::Rect box = sphereBoundingBox & cv::Rect(0, 0, mask.cols, mask.rows);
  if (mask.type() != CV_8UC1 || box.width < 4 || box.height < 4) return outline;
  const cv::Mat inBox = mask(box);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(
      inBox != 0, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  // The index one past the end stands for no contour found.
  size_t largest = contours.size();
  double largestArea = 0;
  for (size_t i = 0; i < contours.size(); ++i) {
    const double area = cv::contourArea(contours[i]);
    if (area > largestArea) {
      largest = i;
      largestArea = area;
    }
  }
  if (largest == contours.size() || largestArea < 16) return outline;
  // Holes and specks inside the box neither move the centre nor shrink the
  // radius: the region is filled before its pixels are weighted.
  cv::Mat region = cv::Mat::zeros(inBox.size(), CV_8UC1);
  cv::drawContours(
      region, contours, static_cast<int>(largest), 255, cv::FILLED);
  cv::Mat weighted;
  // Grey values along the edge are kept as weights, so partly covered pixels count in part. Pixels
  // outside the region become 0, and zero pixels inside it are raised to 255 below.
  inBox.copyTo(weighted, region);
  const cv::Mat lifted = (inBox == 0) & (region != 0);
  weighted.setTo(255, lifted);
  const cv::Moments m = cv::moments(weighted, false);
  if (m.m00 <= 0) return outline;
  outline.centreX = m.m10 / m.m00;
  outline.centreY = m.m01 / m.m00;
  // A filled ellipse with half-axis R has variance R * R / 4 along that axis, hence twice the
  // root: a variance of 625 gives a radius of 50.
  outline.radiusX = 2.0 * std::sqrt(m.mu20 / m.m00);
  outline.radiusY = 2.0 * std::sqrt(m.mu02 / m.m00);
  outline.valid = outline.radiusX > 1.0 && outline.radiusY > 1.0;
  return outline;
}

namespace {

bool boxInside(cv::Rect box, cv::Size frame) {
  return box.width > 0 && box.height > 0 &&
         (box & cv::Rect(cv::Point(0, 0), frame)) == box;
}

}  // namespace

SphereHighlight measureSphereHighlight(const cv::Mat& calibrationImage,
                                       cv::Rect sphereBoundingBox) {
  SphereHighlight h;
  h.frame = calibrationImage.size();
  const cv::Rect& box = sphereBoundingBox;
  // Cropping the image to a box that reaches outside it would throw, so this test comes before any
  // use of grey(box).
  if (!boxInside(box, h.frame)) return h;
  const cv::Mat grey = greyOf(calibrationImage);
  // True for every type greyOf accepts, the 16-bit ones included.
  h.eightBit = !grey.empty();
  if (!h.eightBit) return h;
  // Thresholding only the box gives the same pixels inside it as
  // thresholding the whole photograph, at a fraction of the cost.
  cv::Mat saturated;
  if (grey.depth() == CV_16U) {
    cv::compare(grey(box), kSaturatedAbove16, saturated, cv::CMP_GT);
  } else {
    cv::threshold(
        grey(box), saturated, kSaturatedAbove8, 255, cv::THRESH_BINARY);
  }
  // Selected pixels weigh 255 each; the factor cancels in m10 / m00 and m01 / m00, which give the
  // centroid relative to the box's corner.
  cv::Moments m = cv::moments(saturated, false);
  h.saturated = m.m00 != 0;
  if (!h.saturated) {
    // Without a saturated pixel, those equal to the maximum stand in, so the moments must be taken
    // again. An all-black box returns before that with m00 unset.
    cv::minMaxLoc(grey(box), nullptr, &h.brightest);
    if (h.brightest == 0) return h;
    cv::compare(grey(box), h.brightest, saturated, cv::CMP_EQ);
    m = cv::moments(saturated, false);
  }
  h.m00 = m.m00;
  h.m10 = m.m10;
  h.m01 = m.m01;
  h.shape = measureHighlightShape(saturated);
  return h;
}

cv::Vec3f lightDirectionFromHighlight(const SphereHighlight& highlight,
                                      cv::Rect sphereBoundingBox,
                                      const std::string& lightName,
                                      Reporter& reporter,
                                      bool subPixel,
                                      const SphereOutline& outline) {
  const cv::Rect& box = sphereBoundingBox;
  // These tests follow the order in which measureSphereHighlight gives up, since fields after that
  // point are not filled. Passing them all means m00 is not zero, which the divisions below need.
  if (!boxInside(box, highlight.frame)) {
    reporter.error() << "Error: The sphere bounding box (x = " << box.x
                     << ", y = " << box.y << ", " << box.width << " x "
                     << box.height
                     << ") does not lie inside the calibration image of "
                     << lightName << " (" << highlight.frame.width << " x "
                     << highlight.frame.height
                     << "), so its direction cannot be found." << std::endl;
    return cv::Vec3f(0, 0, 0);
  }
  if (!highlight.eightBit) {
    reporter.error()
        << "Error: The calibration image of " << lightName
        << " is not an 8-bit image, so its direction cannot be found."
        << std::endl;
    return cv::Vec3f(0, 0, 0);
  }

  const float r = static_cast<float>(box.width) / 2.0f;
  if (!highlight.saturated) {
    if (highlight.brightest == 0) {
      reporter.error() << "Error: The chrome sphere has no lit pixel under "
                       << lightName << ", so its direction cannot be found."
                       << std::endl;
      return cv::Vec3f(0, 0, 0);
    }
    reporter.warning()
        << "Warning: The chrome sphere has no saturated pixel under "
        << lightName << "; its brightest pixels (value " << highlight.brightest
        << ") are taken as the highlight." << std::endl;
  }
  bool clamped = false;
  // The outline is used only in sub-pixel mode and when valid; otherwise the box serves as the
  // sphere. In whole-pixel mode the centroid is truncated, so 79.7 becomes 79.
  const cv::Vec3f n =
      subPixel && outline.valid
          ? sphereNormalAtOutline(highlight.m10 / highlight.m00,
                                  highlight.m01 / highlight.m00,
                                  outline,
                                  clamped)
      : subPixel
          ? sphereNormalAtSubPixel(highlight.m10 / highlight.m00,
                                   highlight.m01 / highlight.m00,
                                   box.size(),
                                   clamped)
          : sphereNormalAt(static_cast<int>(highlight.m10 / highlight.m00),
                           static_cast<int>(highlight.m01 / highlight.m00),
                           r,
                           clamped);
  if (clamped) {
    reporter.warning()
        << "Warning: The highlight of " << lightName
        << " lies outside the circle of the chrome sphere; it is moved "
           "to the rim."
        << std::endl;
  }
  // Mirror reflection of the view direction (0, 0, 1) about n.
  cv::Vec3f light(
      2.0f * n[2] * n[0], 2.0f * n[2] * n[1], 2.0f * n[2] * n[2] - 1.0f);
  // The normal (0, 0.6, 0.8) gives (0, 0.96, 0.28), already of length 1, so the division only
  // removes rounding error. A normal moved to the rim has third component 0 and gives (0, 0, -1).
  return light / static_cast<float>(cv::norm(light));
}

cv::Vec3f getLightDirectionFromSphere(const cv::Mat& calibrationImage,
                                      cv::Rect sphereBoundingBox,
                                      const std::string& lightName,
                                      Reporter& reporter) {
  return lightDirectionFromHighlight(
      measureSphereHighlight(calibrationImage, sphereBoundingBox),
      sphereBoundingBox,
      lightName,
      reporter);
}

cv::Vec3f getLightDirectionFromSphere(const cv::Mat& calibrationImage,
                                      cv::Rect sphereBoundingBox,
                                      Reporter& reporter) {
  return getLightDirectionFromSphere(
      calibrationImage, sphereBoundingBox, "this light", reporter);
}

namespace {

// Calls lightOf in order and stores light i in row i. The first failure ends the loop, so later
// lights are neither computed nor reported, though lines for earlier ones are already out.
template <typename LightOf>
cv::Mat lightDirectionsOf(int count,
                          const LightOf& lightOf,
                          Reporter& reporter) {
  cv::Mat lightDirections(count, 3, CV_32F);
  for (int i = 0; i < lightDirections.rows; ++i) {
    const cv::Vec3f v = lightOf(i, "light " + std::to_string(i + 1));
    if (v == cv::Vec3f(0, 0, 0)) return cv::Mat();
    for (int c = 0; c < 3; ++c) lightDirections.at<float>(i, c) = v[c];
    reporter.info() << "Light " << (i + 1) << " position: x = " << v[0]
                    << ", y = " << v[1] << ", z = " << v[2] << "\n";
  }
  reporter.info() << "\n";
  return lightDirections;
}

}  // namespace

// Copying the vector copies image headers, not pixels. Each image is measured just before its
// direction is reported.
cv::Mat getLightDirections(std::vector<cv::Mat> calibrationImages,
                           cv::Rect sphereBoundingBox,
                           Reporter& reporter) {
  return lightDirectionsOf(
      static_cast<int>(calibrationImages.size()),
      [&](int i, const std::string& name) {
        return getLightDirectionFromSphere(
            calibrationImages[i], sphereBoundingBox, name, reporter);
      },
      reporter);
}

// Needs no pixels, only the measurements, which must have been taken with this same box because
// their centroids are relative to its corner.
cv::Mat getLightDirectionsFromHighlights(
    const std::vector<SphereHighlight>& highlights,
    cv::Rect sphereBoundingBox,
    Reporter& reporter,
    bool subPixel,
    const SphereOutline& outline) {
  return lightDirectionsOf(
      static_cast<int>(highlights.size()),
      [&](int i, const std::string& name) {
        return lightDirectionFromHighlight(highlights[i],
                                           sphereBoundingBox,
                                           name,
                                           reporter,
                                           subPixel,
                                           outline);
      },
      reporter);
}
