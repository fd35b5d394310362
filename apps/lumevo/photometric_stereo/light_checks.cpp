/*
 * Judges whether lights, model images and chrome sphere photographs can yield usable normals, and
 * reports what speaks against it. The checks on the light matrix and the image count can report
 * errors, those on the sphere's region and highlights only warnings; the consequence of a false
 * result is left to the caller. A highlight's pixel mask is first reduced to a few numbers, these
 * are judged against the sphere's radius, and the failing lights are gathered into one line.
 * Nothing is kept between calls.
 */
#include "light_checks.hpp"

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "reporter.hpp"

// Three perpendicular unit lights give 1; the closer the lights come to one plane, the larger the
// result.
double lightCondition(const cv::Mat& lightDirections) {
  if (lightDirections.rows < 3 || lightDirections.cols != 3) {
    return std::numeric_limits<double>::infinity();
  }
  cv::Mat lights;
  lightDirections.convertTo(lights, CV_64F);
  cv::Mat w;
  cv::SVD::compute(lights, w, cv::SVD::NO_UV);
  // The singular values come in descending order, and three columns with at least three rows give
  // exactly three, so index 2 is the smallest.
  const double largest = w.at<double>(0);
  const double smallest = w.at<double>(2);
  if (!(smallest > 0.0)) return std::numeric_limits<double>::infinity();
  return largest / smallest;
}

bool lightsDetermineNormals(const cv::Mat& lightDirections,
                            Reporter& reporter) {
  const int n = lightDirections.rows;
  if (n < 3) {
    reporter.error()
        << "Error: " << n << (n == 1 ? " light direction" : " light directions")
        << " cannot determine a normal; photometric stereo needs at "
           "least three lights in independent directions."
        << std::endl;
    return false;
  }
  const double condition = lightCondition(lightDirections);
  // Negated so that NaN is rejected along with infinity. Values above 100 and below 10^4 pass with
  // the warning below.
  if (!(condition < kSingularLightCondition)) {
    reporter.error() << "Error: The " << n
                     << " light directions span fewer than three independent "
                        "directions (condition number "
                     << condition << "), so they cannot determine a normal."
                     << std::endl;
    return false;
  }
  if (condition > kPoorLightCondition) {
    reporter.warning()
        << "Warning: The light directions are poorly conditioned "
           "(condition number "
        << condition
        << "); noise in the images grows by up to that factor in the "
           "normals."
        << std::endl;
  }
  return true;
}

bool modelImagesMatchLights(const std::vector<cv::Mat>& images,
                            const cv::Mat& lightDirections,
                            Reporter& reporter) {
  // Only the counts are compared. No images and an empty matrix count as a match;
  // lightsDetermineNormals is the check that rejects that case.
  if (static_cast<int>(images.size()) == lightDirections.rows) return true;
  reporter.error() << "Error: There are " << images.size()
                   << " model images but " << lightDirections.rows
                   << " light directions; each model image needs its own light."
                   << std::endl;
  return false;
}

bool sphereRegionPlausible(const std::string& maskPath,
                           const cv::Mat& mask,
                           cv::Rect box,
                           Reporter& reporter) {
  // Without a box or an 8-bit mask there is nothing to judge, so no warning is given.
  if (box.width <= 0 || box.height <= 0 || mask.empty() ||
      mask.type() != CV_8UC1) {
    return true;
  }
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(
      mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  double area = 0.0;
  for (const std::vector<cv::Point>& contour : contours) {
    // Only the region that produced the box is measured. If no contour has exactly this box, area
    // stays 0 and the region is reported as not round.
    if (cv::boundingRect(contour) == box)
      area = std::max(area, cv::contourArea(contour));
  }
  const cv::Size frame = mask.size();
  const bool touches = box.x <= 0 || box.y <= 0 ||
                       box.x + box.width >= frame.width ||
                       box.y + box.height >= frame.height;
  const double aspect = static_cast<double>(box.width) / box.height;
  // Area of the ellipse inscribed in the box. A filled 100 x 100 square has contour area 99 x 99 =
  // 9801 against 7854, a fill of about 1.25, and fails although its aspect is 1.
  const double circle = CV_PI * box.width * box.height / 4.0;
  const double fill = area / circle;
  const bool round =
      aspect >= 1.0 / 1.1 && aspect <= 1.1 && fill >= 0.9 && fill <= 1.1;
  if (!touches && round) return true;
  std::ostringstream why;
  why.precision(2);
  why << std::fixed;
  if (touches) why << "it touches the edge of the photographs";
  if (touches && !round) why << " and ";
  if (!round) {
    why << "it is not round (sides " << box.width << " x " << box.height << ", "
        << fill * 100.0 << " % of the inscribed circle's area)";
  }
  reporter.warning() << "Warning: The region of the calibration mask "
                     << maskPath << " is not a plausible sphere: " << why.str()
                     << "; the light directions may be wrong." << std::endl;
  return false;
}

HighlightShape measureHighlightShape(const cv::Mat& selected) {
  HighlightShape shape;
  if (selected.empty() || selected.type() != CV_8UC1) return shape;
  // A highlight covers a few hundred pixels of a box of millions: the pieces
  // are labelled within the rectangle that holds them.
  const cv::Rect holding = cv::boundingRect(selected);
  if (holding.empty()) return shape;
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(
      selected(holding), labels, stats, centroids, 8, CV_32S);
  // Label 0 is the background, so it is neither counted here nor visited by the loop.
  shape.pieces = count - 1;
  int largest = 0;
  for (int i = 1; i < count; ++i) {
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    shape.pixels += area;
    if (area > shape.largestPiece) {
      shape.largestPiece = area;
      largest = i;
    }
  }
  if (largest == 0) return shape;
  // The spread of the piece itself: a speck far away moves the centroid by
  // its share only, a broad piece is the highlight.
  const cv::Moments m = cv::moments(labels == largest, true);
  // Central moments do not depend on position, so the crop to `holding` has no effect. A filled
  // disc of radius 10 gives about 10 / sqrt(2) = 7.1.
  if (m.m00 > 0) shape.spread = std::sqrt((m.mu20 + m.mu02) / m.m00);
  return shape;
}

bool isCompactHighlight(const HighlightShape& shape, double sphereRadius) {
  if (shape.pixels == 0) return true;  // no highlight: reported elsewhere
  // With 300 pixels the largest piece needs at least 270; with a sphere radius of 200 its spread
  // may reach 20.
  return shape.largestPiece >= 0.9 * shape.pixels &&
         shape.spread <= 0.1 * sphereRadius;
}

bool highlightsCompact(const std::vector<HighlightShape>& shapes,
                       double sphereRadius,
                       Reporter& reporter) {
  std::ostringstream lights;
  int scattered = 0;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (isCompactHighlight(shapes[i], sphereRadius)) continue;
    // The increment inside the test leaves out the comma before the first number: lights 2 and 5
    // print as "2, 5".
    lights << (scattered++ == 0 ? "" : ", ") << (i + 1);
  }
  if (scattered == 0) return true;
  reporter.warning() << "Warning: The highlight"
                     << (scattered == 1 ? " of light " : "s of lights ")
                     << lights.str() << (scattered == 1 ? " is" : " are")
                     << " not one compact saturated spot on the chrome sphere "
                        "(posterised or noisy photographs?); the light "
                        "directions may be wrong."
                     << std::endl;
  return false;
}
