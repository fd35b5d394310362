#include "occluding_boundary.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>

#include "thread_pool.hpp"

namespace {

// The last pixels of a silhouette would otherwise get gradients without
// bound; a normal this close to the image plane still says "steep" to both
// integrators without one pixel outweighing the rest.
constexpr float kMinimumZ = 0.05f;


// A box filter run twice is close to a Gaussian and costs the same at any
// width, which matters for bands a hundred pixels wide. It runs in strips
// of a fixed height, each reading its neighbours' rows as a whole-frame
// filter would, so the result does not depend on the pool's size.
cv::Mat smoothWide(const cv::Mat& image,
                   int radius,
                   int border,
                   ThreadPool* pool) {
  constexpr int kStrip = 256;
  const cv::Size size(2 * radius + 1, 2 * radius + 1);
  const int strips = (image.rows + kStrip - 1) / kStrip;
  cv::Mat once(image.size(), CV_32F), twice(image.size(), CV_32F);
  const auto pass = [&](const cv::Mat& from, cv::Mat& to) {
    parallelForOn(pool, strips, [&](int first, int last) {
      for (int strip = first; strip < last; ++strip) {
        const cv::Range rows(strip * kStrip,
                             std::min(image.rows, (strip + 1) * kStrip));
        cv::Mat target = to.rowRange(rows);
        cv::blur(from.rowRange(rows), target, size, cv::Point(-1, -1), border);
      }
    });
  };
  pass(image, once);
  pass(once, twice);
  return twice;
}

}  // namespace

cv::Mat occludingBoundaryNormals(const cv::Mat& normalMap,
                                 const cv::Mat& mask,
                                 const OcclusionSettings& settings,
                                 ThreadPool* pool) {
  cv::Mat out = normalMap.clone();
  if (normalMap.type() != CV_32FC3 || mask.empty() ||
      mask.size() != normalMap.size() || mask.type() != CV_8UC1) {
    return out;
  }
  const int rows = mask.rows, cols = mask.cols;
  const float band =
      static_cast<float>(std::max(3.0, settings.band * std::max(rows, cols)));

  // Distance to the contour, half a pixel short of the nearest outside
  // pixel's centre. Only pixels the mask leaves out count as outside: the
  // frame's edge is not a contour.
  const cv::Mat inside = mask != 0;
  if (cv::countNonZero(inside) == rows * cols) return out;
  cv::Mat centres;
  cv::distanceTransform(inside, centres, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  cv::Mat distance(mask.size(), CV_32F, cv::Scalar(-1.0f));
  parallelForOn(pool, rows, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      for (int x = 0; x < cols; ++x) {
        const float length = centres.at<float>(y, x);
        if (length > 0.0f && length - 0.5f < band)
          distance.at<float>(y, x) = length - 0.5f;
      }
    }
  });
  // The contour's outward normal: down the slope of the mask smoothed over
  // the band. Unlike the direction to the nearest outside pixel, it does
  // not jump between neighbours, nor lean to one side where the grid has
  // ties. Beyond the frame the mask is taken to go on, so that the frame's
  // edge has no slope.
  cv::Mat covered;
  inside.convertTo(covered, CV_32F, 1.0 / 255.0);
  const cv::Mat smoothed =
      smoothWide(covered, static_cast<int>(band), cv::BORDER_REPLICATE, pool);
  cv::Mat outwardRow = cv::Mat::zeros(mask.size(), CV_32F);
  cv::Mat outwardCol = cv::Mat::zeros(mask.size(), CV_32F);
  parallelForOn(pool, rows, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      for (int x = 0; x < cols; ++x) {
        if (distance.at<float>(y, x) < 0.0f) continue;
        const float up = smoothed.at<float>(std::max(0, y - 1), x);
        const float down = smoothed.at<float>(std::min(rows - 1, y + 1), x);
        const float left = smoothed.at<float>(y, std::max(0, x - 1));
        const float right = smoothed.at<float>(y, std::min(cols - 1, x + 1));
        outwardRow.at<float>(y, x) = up - down;
        outwardCol.at<float>(y, x) = left - right;
      }
    }
  });

  // The curvature of the cross-section, 1 / rho, from the ring's trusted
  // normals; and how much of the ring around each place passed the test
  // of an occluding contour.
  cv::Mat curvature = cv::Mat::zeros(mask.size(), CV_32F);
  cv::Mat passed = cv::Mat::zeros(mask.size(), CV_32F);
  cv::Mat ring = cv::Mat::zeros(mask.size(), CV_32F);
  parallelForOn(pool, rows, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      for (int x = 0; x < cols; ++x) {
        const float d = distance.at<float>(y, x);
        if (d < 0.5f * band) continue;
        const cv::Vec3f n = normalMap.at<cv::Vec3f>(y, x);
        const float oy = outwardRow.at<float>(y, x);
        const float ox = outwardCol.at<float>(y, x);
        const float on = std::sqrt(oy * oy + ox * ox);
        const float length = static_cast<float>(cv::norm(n));
        if (!(n[2] > 0.0f) || on <= 0.0f || !(length > 0.0f)) continue;
        const float lean = std::sqrt(n[0] * n[0] + n[1] * n[1]) / length;
        // A pixel without a normal (none solved, or cleared to face the
        // camera) says nothing about the contour either way.
        if (!(lean > 1e-4f) || !std::isfinite(lean)) continue;
        ring.at<float>(y, x) = 1.0f;
        const float along = (n[0] * oy + n[1] * ox) / (on * length);
        if (along < settings.minimumLean ||
            along < settings.outwardCosine * lean || lean >= 1.0f) {
          continue;
        }
        passed.at<float>(y, x) = 1.0f;
        curvature.at<float>(y, x) = (1.0f - along) / d;
      }
    }
  });
  const int reach = std::max(1, static_cast<int>(band));
  curvature = smoothWide(curvature, reach, cv::BORDER_CONSTANT, pool);
  passed = smoothWide(passed, reach, cv::BORDER_CONSTANT, pool);
  ring = smoothWide(ring, reach, cv::BORDER_CONSTANT, pool);

  parallelForOn(pool, rows, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      for (int x = 0; x < cols; ++x) {
        const float d = distance.at<float>(y, x);
        if (d < 0.0f) continue;
        const float r = ring.at<float>(y, x), pass = passed.at<float>(y, x);
        if (r <= 0.0f || pass <= 0.0f) continue;
        // Where only part of the ring nearby passed, the contour may be
        // occluding on one side of this place and not on the other.
        const float share = pass / r;
        const float gate =
            std::min(1.0f, std::max(0.0f, (share - 0.3f) / 0.4f));
        if (gate <= 0.0f) continue;
        const float kappa = curvature.at<float>(y, x) / pass;
        const float oy = outwardRow.at<float>(y, x);
        const float ox = outwardCol.at<float>(y, x);
        const float on = std::sqrt(oy * oy + ox * ox);
        if (on <= 0.0f) continue;
        const float sine = std::min(std::sqrt(1.0f - kMinimumZ * kMinimumZ),
                                    std::max(0.0f, 1.0f - d * kappa));
        // All the way to the continuation over the band's outer half, where
        // the ring it was read from lies inside; fading out across the ring.
        const float ramp = std::min(1.0f, 2.0f * (1.0f - d / band));
        const float blend = gate * ramp;
        // The photographs' failure here is a normal too frontal, not one
        // turned about the view: the estimate keeps its direction in the
        // image where it has one that faces outward, and its lean is only
        // ever raised towards the continuation's. A normal without a usable
        // direction (none solved, cleared to face the camera, facing away or
        // inward, which no normal at an occluding contour does) takes the
        // continuation's as it is.
        const cv::Vec3f n = normalMap.at<cv::Vec3f>(y, x);
        const bool valid =
            n[2] > 0.0f && std::isfinite(n[0]) && std::isfinite(n[1]);
        const float lean = valid ? std::sqrt(n[0] * n[0] + n[1] * n[1]) : 0.0f;
        float dirRow = oy / on, dirCol = ox / on, raised = gate * sine;
        if (lean > 1e-4f && n[0] * oy + n[1] * ox > 0.0f) {
          dirRow = n[0] / lean;
          dirCol = n[1] / lean;
          const float estimatedLean =
              std::min(1.0f, lean / static_cast<float>(cv::norm(n)));
          if (sine <= estimatedLean) continue;
          raised = estimatedLean + blend * (sine - estimatedLean);
        }
        const float z = std::max(kMinimumZ, std::sqrt(1.0f - raised * raised));
        const float inPlane = std::sqrt(1.0f - z * z);
        out.at<cv::Vec3f>(y, x) =
            cv::Vec3f(inPlane * dirRow, inPlane * dirCol, z);
      }
    }
  });
  return out;
}
