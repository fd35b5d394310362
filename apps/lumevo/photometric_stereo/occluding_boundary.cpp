#include "occluding_boundary.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

// The last pixels of a silhouette would otherwise get gradients without
// bound; a normal this close to the image plane still says "steep" to both
// integrators without one pixel outweighing the rest.
constexpr float kMinimumZ = 0.05f;

// A box filter run twice is close to a Gaussian and costs the same at any
// width, which matters for bands a hundred pixels wide.
cv::Mat smoothWide(const cv::Mat& image, int radius) {
  cv::Mat out;
  const cv::Size size(2 * radius + 1, 2 * radius + 1);
  cv::blur(image, out, size, cv::Point(-1, -1), cv::BORDER_CONSTANT);
  cv::blur(out, out, size, cv::Point(-1, -1), cv::BORDER_CONSTANT);
  return out;
}

}  // namespace

cv::Mat occludingBoundaryNormals(const cv::Mat& normalMap,
                                 const cv::Mat& mask,
                                 const OcclusionSettings& settings) {
  cv::Mat out = normalMap.clone();
  if (normalMap.type() != CV_32FC3 || mask.empty() ||
      mask.size() != normalMap.size() || mask.type() != CV_8UC1) {
    return out;
  }
  const int rows = mask.rows, cols = mask.cols;
  const float band =
      static_cast<float>(std::max(3.0, settings.band * std::max(rows, cols)));

  // Each pixel's nearest pixel outside the mask. Only pixels the mask
  // leaves out count as outside: the frame's edge is not a contour.
  const cv::Mat inside = mask != 0;
  if (cv::countNonZero(inside) == rows * cols) return out;
  cv::Mat approximate, labels;
  cv::distanceTransform(inside,
                        approximate,
                        labels,
                        cv::DIST_L2,
                        cv::DIST_MASK_5,
                        cv::DIST_LABEL_PIXEL);
  std::vector<cv::Point> outsidePixel(rows * cols + 1);
  for (int y = 0; y < rows; ++y) {
    const uchar* in = inside.ptr<uchar>(y);
    const int* label = labels.ptr<int>(y);
    for (int x = 0; x < cols; ++x)
      if (!in[x]) outsidePixel[label[x]] = cv::Point(x, y);
  }

  // Distance to the contour (half a pixel short of the outside pixel's
  // centre) and the contour's outward normal, smoothed over the band so
  // that a pixel's direction does not jump with its nearest outside pixel.
  cv::Mat distance(mask.size(), CV_32F, cv::Scalar(-1.0f));
  cv::Mat outwardRow = cv::Mat::zeros(mask.size(), CV_32F);
  cv::Mat outwardCol = cv::Mat::zeros(mask.size(), CV_32F);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      if (!inside.at<uchar>(y, x)) continue;
      const cv::Point o = outsidePixel[labels.at<int>(y, x)];
      const float dy = static_cast<float>(o.y - y);
      const float dx = static_cast<float>(o.x - x);
      const float length = std::sqrt(dx * dx + dy * dy);
      if (length <= 0.0f || length - 0.5f >= band) continue;
      distance.at<float>(y, x) = length - 0.5f;
      outwardRow.at<float>(y, x) = dy / length;
      outwardCol.at<float>(y, x) = dx / length;
    }
  }
  const int smoothing = std::max(1, static_cast<int>(band / 4));
  outwardRow = smoothWide(outwardRow, smoothing);
  outwardCol = smoothWide(outwardCol, smoothing);

  // The curvature of the cross-section, 1 / rho, from the ring's trusted
  // normals; and how much of the ring around each place passed the test
  // of an occluding contour.
  cv::Mat curvature = cv::Mat::zeros(mask.size(), CV_32F);
  cv::Mat passed = cv::Mat::zeros(mask.size(), CV_32F);
  cv::Mat ring = cv::Mat::zeros(mask.size(), CV_32F);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const float d = distance.at<float>(y, x);
      if (d < 0.5f * band) continue;
      ring.at<float>(y, x) = 1.0f;
      const cv::Vec3f n = normalMap.at<cv::Vec3f>(y, x);
      const float oy = outwardRow.at<float>(y, x);
      const float ox = outwardCol.at<float>(y, x);
      const float on = std::sqrt(oy * oy + ox * ox);
      const float lean = std::sqrt(n[0] * n[0] + n[1] * n[1]);
      if (!(n[2] > 0.0f) || on <= 0.0f || !(lean > 0.0f)) continue;
      const float along = (n[0] * oy + n[1] * ox) / on;
      if (along < settings.minimumLean ||
          along < settings.outwardCosine * lean || along >= 1.0f) {
        continue;
      }
      passed.at<float>(y, x) = 1.0f;
      curvature.at<float>(y, x) = (1.0f - along) / d;
    }
  }
  const int reach = std::max(1, static_cast<int>(band));
  curvature = smoothWide(curvature, reach);
  passed = smoothWide(passed, reach);
  ring = smoothWide(ring, reach);

  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const float d = distance.at<float>(y, x);
      if (d < 0.0f) continue;
      const float r = ring.at<float>(y, x), pass = passed.at<float>(y, x);
      if (r <= 0.0f || pass <= 0.0f) continue;
      // Where only part of the ring nearby passed, the contour may be
      // occluding on one side of this place and not on the other.
      const float share = pass / r;
      const float gate = std::min(1.0f, std::max(0.0f, (share - 0.3f) / 0.4f));
      if (gate <= 0.0f) continue;
      const float kappa = curvature.at<float>(y, x) / pass;
      const float oy = outwardRow.at<float>(y, x);
      const float ox = outwardCol.at<float>(y, x);
      const float on = std::sqrt(oy * oy + ox * ox);
      if (on <= 0.0f) continue;
      const float sine = std::min(std::sqrt(1.0f - kMinimumZ * kMinimumZ),
                                  std::max(0.0f, 1.0f - d * kappa));
      const float ramp = 1.0f - d / band;
      const float blend = gate * ramp;
      // The photographs' failure here is a normal too frontal, not one
      // turned about the view: the estimate keeps its direction in the
      // image where it has one that faces outward, and its lean is only
      // ever raised towards the continuation's. A normal with no usable
      // direction (shadowed, facing away, inward) takes the contour's.
      const cv::Vec3f n = normalMap.at<cv::Vec3f>(y, x);
      const bool valid =
          n[2] > 0.0f && std::isfinite(n[0]) && std::isfinite(n[1]);
      const float lean = valid ? std::sqrt(n[0] * n[0] + n[1] * n[1]) : 0.0f;
      float dirRow = oy / on, dirCol = ox / on, estimatedLean = 0.0f;
      if (valid && lean > 0.0f && n[0] * oy + n[1] * ox > 0.0f) {
        dirRow = n[0] / lean;
        dirCol = n[1] / lean;
        estimatedLean = std::min(1.0f, lean / static_cast<float>(cv::norm(n)));
      }
      const float raised =
          estimatedLean + blend * std::max(0.0f, sine - estimatedLean);
      if (raised <= estimatedLean && estimatedLean > 0.0f) continue;
      const float z = std::max(kMinimumZ, std::sqrt(1.0f - raised * raised));
      const float inPlane = std::sqrt(1.0f - z * z);
      out.at<cv::Vec3f>(y, x) =
          cv::Vec3f(inPlane * dirRow, inPlane * dirCol, z);
    }
  }
  return out;
}
