/*
 * Renders grey 16-bit photographs of procedurally shaped objects under a set of lamps, together
 * with their true normals and mask. A name selects an analytic height function and a material;
 * renderProxy samples them into a height map, normals and a painted albedo that all lamps share.
 * For each lamp it then computes direct light and a specular lobe, adds a blurred bounce in
 * hollows, scales by the lamp's brightness and adds noise. Lights and intensities are paired by
 * index, so the two lists must be equally long. All randomness is derived from the seed, so equal
 * arguments repeat a scene.
 */
#include "proxy_synth.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "material_synth.hpp"

namespace lumevo_synth {

namespace {

// Heights in units of the object's half size, 0 off the object.
using HeightField = std::function<double(double u, double v)>;

// The upper half of an ellipsoid centred (cu, cv) with semi-axes au, av
// across and az up, lifted by zc; negative off its outline.
double ellipsoid(double u,
                 double v,
                 double cu,
                 double cv,
                 double au,
                 double av,
                 double az,
                 double zc) {
  const double a = (u - cu) / au, b = (v - cv) / av;
  // rr is 1 at the centre and 0 on the outline. For the ball, u = 0.54 and v = 0 give a = 0.6, rr
  // = 0.64 and a height of 0.9 * 0.8 = 0.72. The -1 outside loses a std::max against any height
  // from 0 up and lets callers detect a miss with h < 0.
  const double rr = 1.0 - a * a - b * b;
  return rr > 0 ? az * std::sqrt(rr) + zc : -1.0;
}

// A groove along the segment (u0, v0)-(u1, v1), `width` across, `depth`
// deep in its middle, V-shaped with a rounded bottom.
double groove(double u,
              double v,
              double u0,
              double v0,
              double u1,
              double v1,
              double width,
              double depth) {
  const double du = u1 - u0, dv = v1 - v0;
  // Nearest point of the segment as a fraction of its length, clamped to the end points so that
  // the groove has round ends. The end points must differ, or this divides by zero.
  const double t = std::max(
      0.0,
      std::min(1.0, ((u - u0) * du + (v - v0) * dv) / (du * du + dv * dv)));
  const double eu = u - (u0 + t * du), ev = v - (v0 + t * dv);
  const double d = std::sqrt(eu * eu + ev * ev) / width;
  // `width` is the reach to either side of the segment. The cut fades with the square of 1 - d and
  // meets the surface with zero slope at the rim: half way out, at d = 0.5, a quarter of the depth
  // is left.
  return d < 1.0 ? depth * (1.0 - d) * (1.0 - d) : 0.0;
}

struct Object {
  HeightField height;
  Material material;
  double interreflection = 0.0;  // strength of the bounce in concavities
  double texture = 0.0;          // depth of the painted albedo's pattern
};

// Shapes are the maximum of several ellipsoids, with grooves subtracted for the folded ones. An
// unknown name matches no branch and leaves `height` empty, which renderProxy tests before calling
// it. Only harvest-like depends on the seed.
Object objectNamed(const std::string& name, unsigned seed) {
  Object o;
  if (name == "ball") {
    o.height = [](double u, double v) {
      return std::max(0.0, ellipsoid(u, v, 0, 0, 0.9, 0.9, 0.9, 0));
    };
    o.material = {"ball", 0.85, cv::Vec3d(0.04, 0.04, 0.04), 0.1};
  } else if (name == "bear-like") {
    o.height = [](double u, double v) {
      double h = ellipsoid(u, v, 0, 0.25, 0.6, 0.62, 0.55, 0);
      h = std::max(h, ellipsoid(u, v, 0, -0.48, 0.38, 0.34, 0.36, 0.18));
      // s mirrors each part about the axis u = 0.
      for (const double s : {-1.0, 1.0}) {
        h = std::max(h, ellipsoid(u, v, 0.3 * s, -0.8, 0.13, 0.13, 0.12, 0.3));
        // Arms folded in front of the body: deep creases where they meet.
        h = std::max(h, ellipsoid(u, v, 0.36 * s, 0.2, 0.2, 0.34, 0.2, 0.42));
        h = std::max(h, ellipsoid(u, v, 0.33 * s, 0.78, 0.22, 0.18, 0.2, 0.1));
      }
      return std::max(0.0, h);
    };
    o.material = {"bear-like", 0.8, cv::Vec3d(0.04, 0.04, 0.04), 0.35};
    o.interreflection = 0.25;
    o.texture = 0.1;
  } else if (name == "cat-like") {
    o.height = [](double u, double v) {
      double h = ellipsoid(u, v, 0, 0.3, 0.45, 0.62, 0.45, 0);
      h = std::max(h, ellipsoid(u, v, 0, -0.5, 0.33, 0.3, 0.33, 0.16));
      for (const double s : {-1.0, 1.0}) {
        h = std::max(h, ellipsoid(u, v, 0.2 * s, -0.82, 0.1, 0.14, 0.1, 0.3));
        h = std::max(h, ellipsoid(u, v, 0.16 * s, 0.55, 0.1, 0.36, 0.12, 0.36));
      }
      h = std::max(h, ellipsoid(u, v, 0.55, 0.55, 0.08, 0.36, 0.08, 0.08));
      return std::max(0.0, h);
    };
    o.material = {"cat-like", 0.75, cv::Vec3d(0.05, 0.05, 0.05), 0.2};
    o.interreflection = 0.25;
    o.texture = 0.15;
  } else if (name == "reading-like") {
    o.height = [](double u, double v) {
      double h = ellipsoid(u, v, 0, 0, 0.55, 0.92, 0.5, 0);
      // Leaving here clips the parts added below to the silhouette of the body.
      if (h < 0) return 0.0;
      // Folds of a robe, and an open book held in front.
      h -= groove(u, v, -0.3, -0.5, -0.1, 0.8, 0.12, 0.22);
      h -= groove(u, v, 0.25, -0.4, 0.1, 0.85, 0.1, 0.2);
      h -= groove(u, v, -0.5, 0.1, 0.5, 0.3, 0.08, 0.15);
      h = std::max(h, ellipsoid(u, v, 0, -0.05, 0.35, 0.18, 0.08, 0.5));
      h = std::max(h, ellipsoid(u, v, 0, -0.68, 0.25, 0.22, 0.25, 0.35));
      // The floor keeps the surface above 0 where grooves cut deep; renderProxy takes heights of 0
      // as background, so a deep fold would otherwise punch a hole in the mask.
      return std::max(1e-3, h);
    };
    o.material = {"reading-like", 0.6, cv::Vec3d(0.25, 0.25, 0.25), 0.22};
    o.interreflection = 0.7;
    o.texture = 0.1;
  } else if (name == "harvest-like") {
    o.height = [seed](double u, double v) {
      double h = ellipsoid(u, v, 0, 0, 0.95, 0.7, 0.45, 0);
      if (h < 0) return 0.0;
      // Seeded afresh on each call, so that every (u, v) sees the same figures and grooves. A
      // generator kept between calls would give each sample a different scene.
      std::mt19937 random(seed * 31u + 7u);
      std::uniform_real_distribution<double> place(-0.7, 0.7);
      std::uniform_real_distribution<double> size(0.1, 0.2);
      // Figures crowded together: heads and bodies side by side, with deep
      // gaps and pits between them.
      for (int k = 0; k < 9; ++k) {
        // The draws run in the order cu, cv, r; reordering them changes the scene that belongs to
        // a seed.
        const double cu = place(random), cv = 0.7 * place(random);
        const double r = size(random);
        h = std::max(h, ellipsoid(u, v, cu, cv, r, 1.4 * r, r, 0.3));
      }
      for (int k = 0; k < 6; ++k) {
        const double u0 = place(random), v0 = 0.7 * place(random);
        h -= groove(u, v, u0, v0, u0 + 0.3, v0 + 0.2, 0.07, 0.2);
      }
      return std::max(1e-3, h);
    };
    o.material = {"harvest-like", 0.35, cv::Vec3d(0.55, 0.55, 0.55), 0.3};
    o.interreflection = 1.0;
    o.texture = 0.2;
  }
  return o;
}

// Whether the height field blocks the light on its way from pixel (x, y).
bool shadowed(
    const cv::Mat& heights, double top, int x, int y, const cv::Vec3d& l) {
  // Length of the light's direction within the image. A light straight along the camera axis has
  // none, cannot be blocked by a height field, and would divide by zero below.
  const double along = std::sqrt(l[0] * l[0] + l[1] * l[1]);
  if (along < 1e-9) return false;
  const double rise = l[2] / along;
  // Starting half a pixel up keeps the rounded pixel positions below from letting a lit slope
  // shade itself.
  double h = heights.at<float>(y, x) + 0.5;
  const double sr = l[0] / along, sc = l[1] / along;
  // One pixel towards the light per step, l[0] moving the row and l[1] the column. The march ends
  // as lit once the ray is above the highest point or leaves the image, and as shadowed at the
  // first pixel above the ray.
  for (double t = 1.0;; t += 1.0) {
    h += rise;
    if (h > top) return false;
    const int iy = static_cast<int>(std::lround(y + sr * t));
    const int ix = static_cast<int>(std::lround(x + sc * t));
    if (iy < 0 || ix < 0 || iy >= heights.rows || ix >= heights.cols)
      return false;
    if (heights.at<float>(iy, ix) > h) return true;
  }
}

}  // namespace

std::vector<std::string> proxyObjects() {
  return {"ball", "bear-like", "cat-like", "reading-like", "harvest-like"};
}

std::vector<cv::Vec3f> gridLights(int count) {
  // Only three layouts exist: 8 x 12 from 96 up, 8 x 6 from 48 up and 4 x 3 below that. A count of
  // 50 therefore returns 48 lights, so size the intensities by the returned list.
  const int rowStep = count >= 48 ? 1 : 2;
  const int colStep = count >= 96 ? 1 : (count >= 48 ? 2 : 4);
  std::vector<cv::Vec3f> lights;
  for (int r = 0; r < 8; r += rowStep) {
    for (int c = 0; c < 12; c += colStep) {
      // The grid's plane at unit distance, 1.5 wide and 1.0 high.
      const double col = -0.75 + 1.5 * c / 11.0 + (colStep > 1 ? 0.07 : 0.0);
      // The 0.07 recentres a thinned grid. Rows 0, 2, 4 and 6 average about -0.071 without it and
      // about -0.001 with it.
      const double row = -0.5 + 1.0 * r / 7.0 + (rowStep > 1 ? 0.07 : 0.0);
      const cv::Vec3d d(row, col, 1.0);
      lights.push_back(cv::Vec3f(d / cv::norm(d)));
    }
  }
  return lights;
}

std::vector<float> gridIntensities(int count, unsigned seed) {
  std::mt19937 random(seed * 977u + 3u);
  std::uniform_real_distribution<float> brightness(0.6f, 1.0f);
  std::vector<float> out;
  // Brightness belongs to the position in the list, not to a place on the grid: a longer list
  // begins with the same values as a shorter one.
  for (int i = 0; i < count; ++i) out.push_back(brightness(random));
  return out;
}

ProxySet renderProxy(const std::string& name,
                     const std::vector<cv::Vec3f>& lights,
                     const std::vector<float>& intensities,
                     int width,
                     int height,
                     unsigned seed) {
  ProxySet set;
  const Object object = objectNamed(name, seed);
  if (!object.height || intensities.size() != lights.size()) return set;
  // Pixels per object unit. At 612 x 512 this is 240.64, so the ball of radius 0.9 spans about 217
  // pixels from the centre.
  const double scale = 0.47 * std::min(width, height);
  const double cx = 0.5 * width, cy = 0.5 * height;
  auto heightAt = [&](double x, double y) {
    return scale * object.height((x - cx) / scale, (y - cy) / scale);
  };
  set.normals = cv::Mat(height, width, CV_32FC3, cv::Scalar(0, 0, 1));
  set.mask = cv::Mat::zeros(height, width, CV_8UC1);
  cv::Mat heights(height, width, CV_32F), albedo(height, width, CV_32F, 0.0f);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      heights.at<float>(y, x) = static_cast<float>(heightAt(x, y));
      // Slopes come from the analytic heights a quarter pixel to each side, not from the pixel
      // map, which keeps the true normals sharp at creases. Samples of 10.2 and 10.0 give a slope
      // of 0.2 / 0.5 = 0.4.
      const double e = 0.25;
      const double hs[4] = {heightAt(x, y + e),
                            heightAt(x, y - e),
                            heightAt(x + e, y),
                            heightAt(x - e, y)};
      // A pixel with a sample on the background is left out of the mask, since its slope would
      // measure the drop at the outline. Its height stays in the map and can still cast shadows.
      if (*std::min_element(hs, hs + 4) <= 0) continue;
      const cv::Vec3d n(
          -(hs[0] - hs[1]) / (2 * e), -(hs[2] - hs[3]) / (2 * e), 1.0);
      set.normals.at<cv::Vec3f>(y, x) = cv::Vec3f(n / cv::norm(n));
      set.mask.at<uint8_t>(y, x) = 255;
      const double paint = 0.5 + 0.5 * std::sin(0.05 * x + 0.09 * y) *
                                     std::cos(0.04 * (x - 2 * y));
      albedo.at<float>(y, x) = static_cast<float>(
          object.material.diffuse * (1.0 - object.texture * paint));
    }
  }
  double top = 0;
  cv::minMaxLoc(heights, nullptr, &top);
  // How far the surface lies below its surroundings, 0 on convex parts and
  // 1 in the deepest creases.
  cv::Mat concavity;
  const double sigma = 0.06 * scale;
  cv::GaussianBlur(heights, concavity, cv::Size(), sigma);
  // Depth below the blurred surroundings, full at 0.04 * scale: with scale 240.64, a point 4.8
  // pixels below them gets about 0.5.
  concavity = (concavity - heights) / (0.04 * scale);
  cv::max(concavity, 0.0, concavity);
  cv::min(concavity, 1.0, concavity);
  // Ground next to the object lies below the blurred heights and would otherwise count as a
  // crease.
  concavity.setTo(0.0f, set.mask == 0);

  // Image value of a white Lambertian surface facing a lamp of brightness 1,
  // on the 0..1 scale of full white; the sharp lobes saturate.
  const double exposure = 0.55;
  for (size_t i = 0; i < lights.size(); ++i) {
    const cv::Vec3d l = cv::Vec3d(lights[i]) / cv::norm(cv::Vec3d(lights[i]));
    cv::Mat direct(height, width, CV_32F, 0.0f),
        lobe(height, width, CV_32F, 0.0f);
    // Each task writes only its own rows and reads the shared maps. The noise is drawn later in a
    // sequential loop, so the result does not depend on how threads are scheduled.
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        for (int x = 0; x < width; ++x) {
          if (set.mask.at<uint8_t>(y, x) == 0) continue;
          const cv::Vec3d n(set.normals.at<cv::Vec3f>(y, x));
          const double nl = n.dot(l);
          if (nl <= 0 || shadowed(heights, top, x, y, l)) continue;
          direct.at<float>(y, x) =
              static_cast<float>(albedo.at<float>(y, x) * nl);
          const cv::Vec3d s = microfacetLobe(object.material, n, l);
          lobe.at<float>(y, x) = static_cast<float>((s[0] + s[1] + s[2]) / 3.0);
        }
      }
    });
    // Light the walls of a concavity throw at each other: the direct light
    // around a point, brought back in proportion to the concavity there.
    cv::Mat bounce;
    if (object.interreflection > 0) {
      cv::GaussianBlur(direct, bounce, cv::Size(), 2.0 * sigma);
      // Shadowed pixels receive this too. Blurred light 0.4, concavity 0.5, albedo 0.6 and
      // strength 1.0 add 0.12.
      bounce = bounce.mul(concavity).mul(albedo) * object.interreflection;
    } else {
      bounce = cv::Mat::zeros(height, width, CV_32F);
    }
    // A generator per light makes the noise of image i independent of how many images precede it.
    std::mt19937 random(seed * 7919u + static_cast<unsigned>(i) * 104729u);
    std::normal_distribution<double> noise(0.0, 20.0);
    cv::Mat image = cv::Mat::zeros(height, width, CV_16UC1);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (set.mask.at<uint8_t>(y, x) == 0) continue;
        // Light adding up to 0.5 under a lamp of brightness 0.8 gives 65535 * 0.55 * 0.8 * 0.5,
        // about 14418, before noise with a standard deviation of 20.
        const double value =
            65535.0 * exposure * intensities[i] *
                (direct.at<float>(y, x) + lobe.at<float>(y, x) +
                 bounce.at<float>(y, x)) +
            noise(random);
        // Clamped before the cast, because negative noise or a strong lobe would wrap around in 16
        // bits.
        image.at<uint16_t>(y, x) = static_cast<uint16_t>(
            std::lround(std::min(65535.0, std::max(0.0, value))));
      }
    }
    set.images.push_back(image);
  }
  return set;
}

}  // namespace lumevo_synth
