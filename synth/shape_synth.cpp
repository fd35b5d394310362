/*
 * Renders three synthetic objects as photographs under given lights, together with their exact
 * heights, normals, albedo and mask. Each object is a closure that maps an image point to height,
 * normal and albedo, and one shared renderer turns any such closure into an ObjectSet. The
 * renderer first queries pixel centres for the true maps, because the shadow test of the
 * photographs reads the finished height map. It then queries a grid of points within each pixel,
 * once, and shades those stored samples again for each light.
 */
#include "shape_synth.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace lumevo_synth {

namespace {

// Samples per pixel side of the photographs.
constexpr int kSamples = 4;

// What the camera sees at a point of the image plane (column x, row y, in
// pixels, pixel centres at integers).
struct SurfacePoint {
  bool inside = false;
  double height = 0.0;
  // Components are ordered (row, column, z), as the ellipsoids and the terraces fill them. The
  // lights are dotted with this vector directly, so they must use the same order.
  cv::Vec3d normal{0.0, 0.0, 1.0};
  cv::Vec3d albedo{0.0, 0.0, 0.0};
};

using Surface = std::function<SurfacePoint(double x, double y)>;

// An ellipsoid with semi-axes (ax, ay, az) around (cx, cy, cz), seen from
// +z: its front half.
struct Ellipsoid {
  double cx, cy, cz, ax, ay, az;
  cv::Vec3d albedo;

  // Solves u^2 + v^2 + w^2 = 1 for the positive w, the half facing the camera. On a sphere of
  // radius 10 around the origin, x = 6, y = 0 gives rest = 0.64, s = 0.8 and h = 8. When it
  // returns false, h and n are left untouched.
  bool front(double x, double y, double& h, cv::Vec3d& n) const {
    const double u = (x - cx) / ax, v = (y - cy) / ay;
    const double rest = 1.0 - u * u - v * v;
    if (rest <= 0.0) return false;
    const double s = std::sqrt(rest);
    h = cz + az * s;
    // The gradient of (u^2 + v^2 + w^2) along (row, column, z).
    n = cv::Vec3d(v / ay, u / ax, s / az);
    n /= cv::norm(n);
    return true;
  }
};

// The front-most of several surfaces.
SurfacePoint frontMost(const std::vector<Ellipsoid>& parts,
                       double x,
                       double y) {
  SurfacePoint point;
  for (const Ellipsoid& e : parts) {
    double h = 0;
    cv::Vec3d n;
    // The first hit is taken whatever its height, so a surface below 0 still counts. Later parts
    // must be strictly higher, so on a tie the earlier one in the list stays.
    if (e.front(x, y, h, n) && (!point.inside || h > point.height)) {
      point.inside = true;
      point.height = h;
      point.normal = n;
      point.albedo = e.albedo;
    }
  }
  return point;
}

// A matte paint with soft stripes, so that the albedo varies as a real
// object's does.
cv::Vec3d painted(const cv::Vec3d& base, double x, double y) {
  const double stripe = 0.85 + 0.15 * std::sin(0.21 * x + 0.13 * y);
  return base * stripe;
}

uint8_t toByte(double value) {
  // The clamp has to precede the cast: 256 would otherwise wrap round to 0 and turn an overexposed
  // pixel black.
  return static_cast<uint8_t>(
      std::lround(std::min(255.0, std::max(0.0, value))));
}

ObjectSet render(const Surface& surface,
                 const std::vector<cv::Vec3f>& lights,
                 int width,
                 int height) {
  ObjectSet set;
  set.heights = cv::Mat::zeros(height, width, CV_32F);
  set.normals.create(height, width, CV_32FC3);
  set.albedo = cv::Mat::zeros(height, width, CV_32FC3);
  set.mask = cv::Mat::zeros(height, width, CV_8U);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const SurfacePoint s = surface(x, y);
      // The normals were created without being cleared, so background pixels need a value here,
      // before the continue skips the rest.
      set.normals.at<cv::Vec3f>(y, x) =
          s.inside ? cv::Vec3f(s.normal) : cv::Vec3f(0, 0, 1);
      if (!s.inside) continue;
      set.heights.at<float>(y, x) = static_cast<float>(s.height);
      set.albedo.at<cv::Vec3f>(y, x) = cv::Vec3f(s.albedo);
      set.mask.at<uint8_t>(y, x) = 255;
    }
  }
  // The samples of each pixel, once for every light.
  std::vector<SurfacePoint> samples(size_t(width) * height * kSamples *
                                    kSamples);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int j = 0; j < kSamples; ++j) {
        for (int i = 0; i < kSamples; ++i) {
          // The 16 samples of a pixel lie next to one another, which the shading loop's pointer
          // relies on. With four samples per side the offsets from the pixel centre are -0.375,
          // -0.125, 0.125 and 0.375.
          samples[((size_t(y) * width + x) * kSamples + j) * kSamples + i] =
              surface(x - 0.5 + (i + 0.5) / kSamples,
                      y - 0.5 + (j + 0.5) / kSamples);
        }
      }
    }
  }
  for (const cv::Vec3f& light : lights) {
    const cv::Vec3d l = cv::Vec3d(light) / cv::norm(cv::Vec3d(light));
    cv::Mat image = cv::Mat::zeros(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Shadow is decided once per pixel, not per sample, so cast shadows have hard edges while
        // the object's outline is smoothed.
        if (castShadowAt(set.heights, y, x, cv::Vec3f(l))) continue;
        cv::Vec3d sum(0, 0, 0);
        const SurfacePoint* s =
            &samples[(size_t(y) * width + x) * kSamples * kSamples];
        for (int k = 0; k < kSamples * kSamples; ++k) {
          if (s[k].inside)
            sum += s[k].albedo * std::max(0.0, s[k].normal.dot(l));
        }
        // Divides by all 16 samples, including those that missed the object: a rim pixel with 8
        // samples inside gets about half the brightness.
        sum *= 255.0 / (kSamples * kSamples);
        image.at<cv::Vec3b>(y, x) =
            cv::Vec3b(toByte(sum[0]), toByte(sum[1]), toByte(sum[2]));
      }
    }
    set.images.push_back(image);
  }
  set.albedo.convertTo(set.lightsImage, CV_8UC3, 230.0);
  return set;
}

// The plate: an inset rectangle of the frame at height 0.
bool onPlate(double x, double y, int width, int height) {
  const double mx = 0.06 * width, my = 0.06 * height;
  return x >= mx && y >= my && x <= width - 1 - mx && y <= height - 1 - my;
}

}  // namespace

std::vector<std::string> edgeShapeNames() {
  return {"sphere-plate", "steps", "statue"};
}

ObjectSet renderSphereOnPlate(const std::vector<cv::Vec3f>& lights,
                              int width,
                              int height) {
  const double r = 0.3 * std::min(width, height);
  const Ellipsoid sphere{
      0.5 * width, 0.5 * height, 0.45 * r, r, r, r, {0.7, 0.6, 0.5}};
  auto surface = [=](double x, double y) {
    SurfacePoint point;
    double h = 0;
    cv::Vec3d n;
    // The sphere is asked first because it stands above the plate wherever both cover a point.
    // Plate points keep the default height 0 and upright normal.
    if (sphere.front(x, y, h, n)) {
      point.inside = true;
      point.height = h;
      point.normal = n;
      point.albedo = painted(sphere.albedo, x, y);
    } else if (onPlate(x, y, width, height)) {
      point.inside = true;
      point.albedo = painted({0.5, 0.55, 0.6}, x, y);
    }
    return point;
  };
  return render(surface, lights, width, height);
}

ObjectSet renderSteppedBlock(const std::vector<cv::Vec3f>& lights,
                             int width,
                             int height) {
  const double x0 = 0.2 * width, x1 = 0.8 * width;
  const double y0 = 0.25 * height, y1 = 0.75 * height;
  const double rise = 0.06 * std::min(width, height);
  auto surface = [=](double x, double y) {
    SurfacePoint point;
    if (x >= x0 && x < x1 && y >= y0 && y < y1) {
      // Splits the block into thirds. With x0 = 20 and x1 = 80, x = 45 gives 3 * 25 / 60 = 1.25,
      // so terrace 1; the min keeps rounding near x1 from making a fourth.
      const int terrace =
          std::min(2, static_cast<int>(3 * (x - x0) / (x1 - x0)));
      // Each top falls towards the bottom of the picture by 0.2 pixels per
      // row: (-dh/drow, -dh/dcol, 1) = (0.2, 0, 1).
      point.inside = true;
      point.height = (terrace + 1) * rise + 0.2 * (y1 - y);
      point.normal = cv::Vec3d(0.2, 0, 1) / std::sqrt(1.04);
      point.albedo = painted({0.6, 0.5 + 0.1 * terrace, 0.4}, x, y);
    } else if (onPlate(x, y, width, height)) {
      point.inside = true;
      point.albedo = painted({0.5, 0.55, 0.6}, x, y);
    }
    return point;
  };
  return render(surface, lights, width, height);
}

ObjectSet renderStatue(const std::vector<cv::Vec3f>& lights,
                       int width,
                       int height) {
  // The unit of all the statue's proportions, chosen to fit a frame 1.5 times as wide as high: 150
  // x 100 gives s = 100.
  const double s = std::min(width / 1.5, double(height));
  const double cx = 0.5 * width, cy = 0.5 * height;
  const cv::Vec3d stone{0.62, 0.6, 0.55};
  std::vector<Ellipsoid> parts = {
      // body
      {cx, cy - 0.02 * s, 0.0, 0.3 * s, 0.16 * s, 0.14 * s, stone},
      // legs, grown out of the body (a crease where they meet it)
      {cx - 0.2 * s, cy + 0.2 * s, 0.0, 0.045 * s, 0.18 * s, 0.05 * s, stone},
      {cx - 0.1 * s, cy + 0.21 * s, 0.0, 0.045 * s, 0.18 * s, 0.05 * s, stone},
      {cx + 0.1 * s, cy + 0.21 * s, 0.0, 0.045 * s, 0.18 * s, 0.05 * s, stone},
      {cx + 0.2 * s, cy + 0.2 * s, 0.0, 0.045 * s, 0.18 * s, 0.05 * s, stone},
      // neck and head; the head's chin stands in front of the neck
      {cx + 0.28 * s, cy - 0.16 * s, 0.0, 0.07 * s, 0.14 * s, 0.09 * s, stone},
      {cx + 0.34 * s,
       cy - 0.3 * s,
       0.03 * s,
       0.1 * s,
       0.07 * s,
       0.08 * s,
       stone},
  };
  auto surface = [parts](double x, double y) {
    SurfacePoint point = frontMost(parts, x, y);
    if (point.inside) point.albedo = painted(point.albedo, x, y);
    return point;
  };
  return render(surface, lights, width, height);
}

// On an unknown name set is left as it was. The names accepted here must stay in step with
// edgeShapeNames().
bool renderEdgeShape(const std::string& name,
                     const std::vector<cv::Vec3f>& lights,
                     int width,
                     int height,
                     ObjectSet& set) {
  if (name == "sphere-plate")
    set = renderSphereOnPlate(lights, width, height);
  else if (name == "steps")
    set = renderSteppedBlock(lights, width, height);
  else if (name == "statue")
    set = renderStatue(lights, width, height);
  else
    return false;
  return true;
}

}  // namespace lumevo_synth
