#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "light_checks.hpp"
#include "reporter.hpp"

// Direction towards the light that lit one chrome-sphere image, from the
// centroid of its saturated pixels inside the sphere bounding box. The sphere
// is the circle of radius box width / 2 inscribed in the box; the camera looks
// along v = (0, 0, 1), so the light lies along the mirror reflection of v
// about the sphere normal n at the highlight: 2 (n . v) n - v.
// Frame: component 0 along the image rows (down), 1 along the columns
// (right), 2 towards the camera. Unit length on success; (0, 0, 0) when the
// image has no lit pixel in the box or the box does not lie inside it (one
// error line, naming `lightName`).
cv::Vec3f getLightDirectionFromSphere(const cv::Mat& calibrationImage,
                                      cv::Rect sphereBoundingBox,
                                      const std::string& lightName,
                                      Reporter& reporter = consoleReporter());
cv::Vec3f getLightDirectionFromSphere(const cv::Mat& calibrationImage,
                                      cv::Rect sphereBoundingBox,
                                      Reporter& reporter = consoleReporter());

// The normal of the sphere model at a highlight centroid (column cx, row cy,
// in box pixels, already truncated to integers) for the radius r, in the frame
// above. A centroid outside the circle is clamped to the rim; `clamped` tells
// the caller so.
cv::Vec3f sphereNormalAt(int cx, int cy, float r, bool& clamped);

// The sub-pixel form: the centroid (column cx, row cy, in box pixels, not
// rounded) against the sphere the box holds by the pixel-centre convention,
// its centre at ((width - 1) / 2, (height - 1) / 2) and its radius width / 2
// along the columns and height / 2 along the rows, so that a box one pixel
// wider in one axis does not tilt the other.
cv::Vec3f sphereNormalAtSubPixel(double cx,
                                 double cy,
                                 cv::Size box,
                                 bool& clamped);

// The chrome sphere as its mask outlines it, in box pixels: the centre and
// the radius along each axis from the moments of the mask's largest region
// (a uniform disc of radius r has a second central moment of r^2 / 4 per
// unit area), the mask's values weighting its pixels so that an
// anti-aliased rim counts by its coverage. Invalid when the box holds no
// region of at least a few pixels across.
struct SphereOutline {
  bool valid = false;
  double centreX = 0, centreY = 0;  // column, row
  double radiusX = 0, radiusY = 0;  // along the columns, along the rows
};
SphereOutline sphereOutlineOf(const cv::Mat& mask, cv::Rect sphereBoundingBox);

// The sphere normal at a sub-pixel centroid against that outline.
cv::Vec3f sphereNormalAtOutline(double cx,
                                double cy,
                                const SphereOutline& outline,
                                bool& clamped);

// N x 3 CV_32F matrix, row i the unit direction of light i, printed one line
// per light. Empty when a light cannot be found (reported on standard error).
cv::Mat getLightDirections(std::vector<cv::Mat> calibrationImages,
                           cv::Rect sphereBoundingBox,
                           Reporter& reporter = consoleReporter());

// What getLightDirectionFromSphere reads of one chrome photograph, measured
// once so that the photograph need not be kept: its size and whether it is
// 8- or 16-bit (`eightBit`, for either), and inside the box (when the box lies
// inside the photograph) the moments of its highlight, the saturated pixels or
// else the brightest ones.
struct SphereHighlight {
  cv::Size frame;
  bool eightBit = false;
  bool saturated = false;
  double brightest = 0;  // the highlight's value when none is saturated
  double m00 = 0, m10 = 0, m01 = 0;
  // The pixels the moments were taken of, for the checks of light_checks.
  HighlightShape shape;
};
SphereHighlight measureSphereHighlight(const cv::Mat& calibrationImage,
                                       cv::Rect sphereBoundingBox);

// getLightDirectionFromSphere of the photograph the highlight was measured
// in, with the same lines on standard error.
// `subPixel` takes the centroid as it is, against the outline when one is
// given and valid (else sphereNormalAtSubPixel of the box), instead of
// truncating it against the box-width circle.
cv::Vec3f lightDirectionFromHighlight(const SphereHighlight& highlight,
                                      cv::Rect sphereBoundingBox,
                                      const std::string& lightName,
                                      Reporter& reporter = consoleReporter(),
                                      bool subPixel = false,
                                      const SphereOutline& outline = {});

// getLightDirections of the photographs the highlights were measured in.
cv::Mat getLightDirectionsFromHighlights(
    const std::vector<SphereHighlight>& highlights,
    cv::Rect sphereBoundingBox,
    Reporter& reporter = consoleReporter(),
    bool subPixel = false,
    const SphereOutline& outline = {});
