/*
 * Renders a bumpy dome and a pillar beside it under one directional light at a time, and writes
 * the images with their ground truth. Geometry gives heights and normals by formula;
 * renderMaterialScene samples them into a height map, normals, albedo and mask, then shades each
 * masked pixel per light with a diffuse term, the microfacet lobe and noise, marching through the
 * height map for cast shadows. Pixels outside the mask stay black. writeMaterialSet looks up the
 * material, takes the lights from the data set's options and stores the result.
 */
#include "material_synth.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <random>

namespace lumevo_synth {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Needs a vector of non-zero length. The surface normals passed in have a positive z, and
// microfacetLobe returns early for a light opposite to the view.
cv::Vec3d unit(const cv::Vec3d& v) { return v / cv::norm(v); }

// The scene as a height field in pixels: a spherical cap with bumps and a
// bowl, and a pillar topped by a half sphere, standing apart.
struct Geometry {
  // Centres are (column, row); heights and radii are in pixels too. The undisturbed cap rises
  // domeRadius - domeDrop above the ground.
  double domeX, domeY, domeRadius, domeDrop;
  double bowlX, bowlY, bowlRadius, bowlDepth;
  double pillarX, pillarY, pillarRadius, pillarBase;
  struct Bump {
    double x, y, amplitude, sigma;
  };
  // A negative amplitude makes a dent.
  std::vector<Bump> bumps;

  Geometry(int width, int height, unsigned seed) {
    // Radii follow the shorter side so that the objects stay round. At 640 x 480 domeRadius is
    // 172.8 and the bare cap is 121 high, while the pillar tops out at 95 + 62.4 = 157.4, high
    // enough to shade the dome.
    const double size = std::min(width, height);
    domeX = 0.42 * width;
    domeY = 0.52 * height;
    domeRadius = 0.36 * size;
    // The sphere's centre lies below the ground, so that the rim meets it at
    // about 72 degrees, as steep as an object's silhouette gets in practice.
    domeDrop = 0.3 * domeRadius;
    bowlX = domeX + 0.3 * domeRadius;
    bowlY = domeY - 0.25 * domeRadius;
    bowlRadius = 0.32 * domeRadius;
    bowlDepth = 0.3 * domeRadius;
    pillarX = 0.82 * width;
    pillarY = 0.3 * height;
    pillarRadius = 0.13 * size;
    pillarBase = 0.55 * domeRadius;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> place(-0.6, 0.6);
    std::uniform_real_distribution<double> amplitude(-0.04, 0.05);
    for (int k = 0; k < 5; ++k) {
      // The braces evaluate left to right, so each bump draws column, row, amplitude in that
      // order; reordering the draws would change the scene a seed gives.
      bumps.push_back({domeX + place(random) * domeRadius,
                       domeY + place(random) * domeRadius,
                       amplitude(random) * domeRadius,
                       0.09 * domeRadius});
    }
  }

  // Height of the dome at (column x, row y), or a negative number off it.
  double dome(double x, double y) const {
    const double dx = x - domeX, dy = y - domeY;
    const double rr = domeRadius * domeRadius - dx * dx - dy * dy;
    const double cap = rr > 0 ? std::sqrt(rr) - domeDrop : -1.0;
    // Decided before bumps and bowl are applied, so they cannot alter the dome's outline.
    if (cap <= 0) return -1.0;
    double h = cap;
    // 1 at the top of the cap and 0 at its rim, so bumps die out towards the ground instead of
    // leaving a step there.
    const double fade = cap / (domeRadius - domeDrop);
    for (const Bump& b : bumps) {
      const double ex = x - b.x, ey = y - b.y;
      h += fade * b.amplitude *
           std::exp(-(ex * ex + ey * ey) / (2.0 * b.sigma * b.sigma));
    }
    const double bx = x - bowlX, by = y - bowlY;
    const double u = (bx * bx + by * by) / (bowlRadius * bowlRadius);
    // The squared falloff reaches zero with zero slope at u = 1, so the bowl joins the dome
    // without a crease. Halfway out u is 0.25 and the depth is 0.5625 of bowlDepth.
    if (u < 1.0) h -= bowlDepth * (1.0 - u) * (1.0 - u);
    return h;
  }

  double pillar(double x, double y) const {
    const double dx = x - pillarX, dy = y - pillarY;
    const double rr = pillarRadius * pillarRadius - dx * dx - dy * dy;
    return rr >= 0 ? pillarBase + std::sqrt(rr) : -1.0;
  }

  double at(double x, double y) const {
    // The -1 that marks a point off an object loses to the ground's 0.
    return std::max({0.0, dome(x, y), pillar(x, y)});
  }

  // Unit normal (row, column, towards the camera) of the surface a pixel
  // sees, from the analytic heights; false on the ground.
  bool normal(double x, double y, cv::Vec3d& n) const {
    // The pillar is asked first, so its normal wins where both objects cover a pixel.
    if (pillar(x, y) >= 0) {
      const double dx = x - pillarX, dy = y - pillarY;
      const double z = pillar(x, y) - pillarBase;
      // The offset from the sphere's centre is its normal. The floor on z keeps the normal facing
      // the camera at the rim, where z falls to 0.
      n = unit(cv::Vec3d(dy, dx, std::max(z, 1e-3)));
      return true;
    }
    if (dome(x, y) < 0) return false;
    const double e = 0.25;
    const double hRow = (dome(x, y + e) - dome(x, y - e)) / (2 * e);
    const double hCol = (dome(x + e, y) - dome(x - e, y)) / (2 * e);
    // A probe off the dome returned the marker -1 rather than a height, so the slope would be
    // false. Such rim pixels are left out of the mask but keep their height and can still cast
    // shadows.
    if (dome(x, y + e) < 0 || dome(x, y - e) < 0 || dome(x + e, y) < 0 ||
        dome(x - e, y) < 0)
      return false;
    n = unit(cv::Vec3d(-hRow, -hCol, 1.0));
    return true;
  }
};

// Whether the height field blocks the light on its way from (x, y, h).
bool shadowed(
    const cv::Mat& heights, double top, int x, int y, const cv::Vec3d& l) {
  const double along = std::sqrt(l[0] * l[0] + l[1] * l[1]);
  // A light straight above cannot be blocked, and along is a divisor below.
  if (along < 1e-9) return false;
  const double rise = l[2] / along;  // height gained per pixel travelled
  // Starting half a pixel above the surface keeps rounding to the nearest pixel from making a
  // surface shadow itself.
  double h = heights.at<float>(y, x) + 0.5;
  const double sr = l[0] / along, sc = l[1] / along;
  for (double t = 1.0;; t += 0.5) {
    const double yy = y + sr * t, xx = x + sc * t;
    h += 0.5 * rise;
    // Nothing is higher than top, so the ray is free from here on. The loop always ends: each step
    // moves half a pixel sideways, so a ray that neither clears top nor hits anything leaves the
    // image.
    if (h > top) return false;
    const int iy = static_cast<int>(std::lround(yy));
    const int ix = static_cast<int>(std::lround(xx));
    if (iy < 0 || ix < 0 || iy >= heights.rows || ix >= heights.cols)
      return false;
    if (heights.at<float>(iy, ix) > h) return true;
  }
}

}  // namespace

std::vector<Material> referenceMaterials() {
  return {
      {"matte", 1.0, cv::Vec3d(0, 0, 0), 0.3},
      {"plastic-sharp", 1.0, cv::Vec3d(0.04, 0.04, 0.04), 0.08},
      {"plastic-glossy", 1.0, cv::Vec3d(0.05, 0.05, 0.05), 0.2},
      {"plastic-rough", 1.0, cv::Vec3d(0.05, 0.05, 0.05), 0.4},
      // Brass-like: a weak diffuse body under a strong coloured lobe.
      {"metal-like", 0.35, cv::Vec3d(0.45, 0.6, 0.7), 0.3},
  };
}

cv::Vec3d microfacetLobe(const Material& material,
                         const cv::Vec3d& n,
                         const cv::Vec3d& l) {
  const cv::Vec3d v(0, 0, 1);
  const double nl = n.dot(l), nv = n.dot(v);
  if (nl <= 0 || nv <= 0) return cv::Vec3d(0, 0, 0);
  const cv::Vec3d h = unit(l + v);
  const double nh = std::max(0.0, n.dot(h)), vh = std::max(0.0, v.dot(h));
  const double a2 = material.roughness * material.roughness;
  const double d = nh * nh * (a2 - 1.0) + 1.0;
  // roughness must be above zero. Seen and lit head-on, the lobe reduces to specular / (4 * a2):
  // plastic-sharp gives 0.04 / 0.0256 = 1.56, which at exposure 0.8 is 1.25 and saturates.
  const double distribution = a2 / (kPi * d * d);
  const double k = material.roughness / 2.0;
  const double masking = (nl / (nl * (1 - k) + k)) * (nv / (nv * (1 - k) + k));
  const double schlick = std::pow(1.0 - vh, 5.0);
  cv::Vec3d lobe;
  for (int c = 0; c < 3; ++c) {
    const double fresnel =
        material.specular[c] + (1.0 - material.specular[c]) * schlick;
    // f = D F G / (4 n.l n.v); times pi (the white Lambertian's 1 / pi) and
    // times n.l.
    lobe[c] = kPi * distribution * fresnel * masking / (4.0 * nv);
  }
  return lobe;
}

MaterialSet renderMaterialScene(const std::vector<cv::Vec3f>& lights,
                                int width,
                                int height,
                                const MaterialScene& scene) {
  const Geometry geometry(width, height, scene.seed);
  MaterialSet set;
  set.normals = cv::Mat(height, width, CV_32FC3, cv::Scalar(0, 0, 1));
  set.albedo = cv::Mat(height, width, CV_32FC3, cv::Scalar(0, 0, 0));
  set.mask = cv::Mat::zeros(height, width, CV_8UC1);
  cv::Mat heights(height, width, CV_32F);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Stored for every pixel, masked or not, because shadowed reads heights wherever a ray
      // passes.
      heights.at<float>(y, x) = static_cast<float>(geometry.at(x, y));
      cv::Vec3d n;
      if (!geometry.normal(x, y, n)) continue;
      set.mask.at<uint8_t>(y, x) = 255;
      set.normals.at<cv::Vec3f>(y, x) = cv::Vec3f(n);
      // Painted: soft stripes and rings, never black.
      const double stripes = 0.5 + 0.5 * std::sin(0.11 * x + 0.04 * y);
      const double rings = 0.5 + 0.5 * std::cos(0.07 * (x - y));
      // Diffuse strength and exposure are baked in here, so the shading below must not apply them
      // to rho again; only the lobe still needs the exposure.
      set.albedo.at<cv::Vec3f>(y, x) = cv::Vec3f(
          cv::Vec3d(
              0.3 + 0.55 * rings, 0.4 + 0.45 * stripes, 0.8 - 0.35 * rings) *
          (scene.material.diffuse * scene.exposure));
    }
  }
  double top = 0;
  cv::minMaxLoc(heights, nullptr, &top);
  // A generator apart from the geometry's, so drawing noise does not disturb the bumps. One stream
  // runs through all images in order.
  std::mt19937 random(scene.seed * 7919u + 17u);
  std::normal_distribution<double> noise(0.0, scene.noise);
  for (const cv::Vec3f& light : lights) {
    const cv::Vec3d l = unit(cv::Vec3d(light));
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (set.mask.at<uint8_t>(y, x) == 0) continue;
        const cv::Vec3d n(set.normals.at<cv::Vec3f>(y, x));
        const double nl = n.dot(l);
        // The test on nl comes first, so surfaces turned away from the light skip the costly
        // march.
        const bool lit =
            nl > 0 && !(scene.castShadows && shadowed(heights, top, x, y, l));
        const cv::Vec3d rho(set.albedo.at<cv::Vec3f>(y, x));
        const cv::Vec3d lobe =
            lit ? microfacetLobe(scene.material, n, l) * scene.exposure
                : cv::Vec3d(0, 0, 0);
        cv::Vec3b& pixel = image.at<cv::Vec3b>(y, x);
        for (int c = 0; c < 3; ++c) {
          const double value =
              255.0 * ((lit ? rho[c] * nl : 0.0) + lobe[c]) + noise(random);
          // Clamped before the cast, since a highlight above 255 or noise below 0 would not fit in
          // eight bits. Unlit pixels get noise as well.
          pixel[c] = static_cast<uint8_t>(
              std::lround(std::min(255.0, std::max(0.0, value))));
        }
      }
    }
    set.images.push_back(image);
  }
  return set;
}

bool writeMaterialSet(const std::string& root,
                      const PsmOptions& options,
                      const std::string& material,
                      std::string& error) {
  MaterialScene scene;
  bool known = false;
  for (const Material& m : referenceMaterials()) {
    if (m.name == material) {
      scene.material = m;
      known = true;
    }
  }
  if (!known) {
    error = "unknown material " + material;
    return false;
  }
  // Size, seed, lights and tilt come from options; exposure, noise and shadows keep the defaults
  // of MaterialScene, whatever options.effects says.
  scene.seed = options.seed;
  const std::vector<cv::Vec3f> lights = makeLightDirections(
      options.lights, options.seed, options.tiltMin, options.tiltMax);
  const MaterialSet set =
      renderMaterialScene(lights, options.width, options.height, scene);
  const std::string dir = root + "2017-12-04/" + material + "/";
  std::error_code made;
  // With an error code this does not throw; a directory that could not be made shows up as a
  // failed imwrite below.
  std::filesystem::create_directories(dir, made);
  const std::string prefix = dir + material + ".";
  for (size_t i = 0; i < set.images.size(); ++i) {
    if (!cv::imwrite(prefix + std::to_string(i) + ".png", set.images[i])) {
      error = "cannot write " + prefix + std::to_string(i) + ".png";
      return false;
    }
  }
  if (!cv::imwrite(prefix + "mask.png", set.mask)) {
    error = "cannot write " + prefix + "mask.png";
    return false;
  }
  // Row i is the light of image i.
  cv::Mat lightMatrix(static_cast<int>(lights.size()), 3, CV_32F);
  for (int i = 0; i < lightMatrix.rows; ++i)
    for (int c = 0; c < 3; ++c) lightMatrix.at<float>(i, c) = lights[i][c];
  cv::FileStorage truth(prefix + "truth.yml",
                        cv::FileStorage::WRITE | cv::FileStorage::BASE64);
  if (!truth.isOpened()) {
    error = "cannot write " + prefix + "truth.yml";
    return false;
  }
  truth << "lights" << lightMatrix << "normals" << set.normals << "mask"
        << set.mask;
  return true;
}

}  // namespace lumevo_synth
