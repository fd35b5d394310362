/*
 * Renders photometric-stereo photographs with known ground truth and writes them to disk as a data
 * set. One list of light directions drives both a chrome sphere, whose highlights reveal the
 * lights, and an object shaded from a height map and an albedo. renderShaded is the common path
 * for the dome and the plain Lambertian case: it derives normals from the heights, then shades
 * each pixel per light, with optional cast shadows, specular lobe, exposure and 16-bit depth.
 * writePsmDataSet runs the stages in order and stops at the first failure, leaving the files
 * already written in place.
 */
#include "psm_synth.hpp"

#include "shading_model.hpp"
#include "shape_synth.hpp"

#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "shading_model.hpp"

namespace lumevo_synth {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Angular radius of the light source as seen from the sphere; it sets the
// size of the saturated highlight (a few pixels on a 230-pixel sphere).
constexpr double kLightSourceRadius = 1.5 * kPi / 180.0;

// The vector must not be zero, since its length is the divisor.
cv::Vec3f normalised(const cv::Vec3f& v) {
  return v / static_cast<float>(cv::norm(v));
}

uint8_t toByte(double value) {
  return static_cast<uint8_t>(
      std::lround(std::min(255.0, std::max(0.0, value))));
}

// A value of 0..1 of full scale, exposed and rounded at the depth.
template <typename Sample>
Sample toSample(double value, double exposure) {
  // Full scale follows from the sample size. A 16-bit value of 0.5 at exposure 1/16 becomes 65535
  // * 0.03125, rounded to 2048. Clamping comes before the cast, so overexposed values saturate
  // instead of wrapping.
  const double full = sizeof(Sample) == 1 ? 255.0 : 65535.0;
  return static_cast<Sample>(
      std::lround(std::min(full, std::max(0.0, full * exposure * value))));
}

// Sample must match the depth of the image, because at<> reinterprets the stored bytes without
// converting them.
template <typename Sample>
void putPixel(
    cv::Mat& image, int y, int x, const double (&value)[3], double exposure) {
  cv::Vec<Sample, 3>& pixel = image.at<cv::Vec<Sample, 3>>(y, x);
  for (int c = 0; c < 3; ++c) pixel[c] = toSample<Sample>(value[c], exposure);
}

}  // namespace

std::vector<cv::Vec3f> makeLightDirections(int count, unsigned seed) {
  return makeLightDirections(count, seed, 15.0, 40.0);
}

std::vector<cv::Vec3f> makeLightDirections(int count,
                                           unsigned seed,
                                           double tiltMin,
                                           double tiltMax) {
  // Each light takes one jitter and then one tilt from the same generator. This order fixes which
  // directions belong to a seed.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> jitter(-0.25, 0.25);
  std::uniform_real_distribution<double> tilt(tiltMin, tiltMax);
  std::vector<cv::Vec3f> lights;
  for (int k = 0; k < count; ++k) {
    // The jitter is at most a quarter of the spacing. With 12 lights, 30 degrees apart, each moves
    // by up to 7.5 degrees, so neighbours stay at least 15 degrees apart in azimuth.
    const double azimuth =
        2.0 * kPi * (k + jitter(random)) / std::max(count, 1);
    const double theta = tilt(random) * kPi / 180.0;
    // Unit length by construction. A tilt of 30 degrees at azimuth 0 gives (0.5, 0, 0.866), which
    // leans down the rows.
    lights.emplace_back(static_cast<float>(std::sin(theta) * std::cos(azimuth)),
                        static_cast<float>(std::sin(theta) * std::sin(azimuth)),
                        static_cast<float>(std::cos(theta)));
  }
  return lights;
}

double phongLobe(const cv::Vec3f& n,
                 const cv::Vec3f& l,
                 double intensity,
                 double power) {
  // The renderer's own lobe, so that the photographs hold what the fit and
  // the picture assume.
  const double nd[3] = {n[0], n[1], n[2]};
  const double ld[3] = {l[0], l[1], l[2]};
  const double cosine = shading::lambertCosine(nd, ld);
  const double mirror = shading::mirrorCosineTowardsCamera(nd, ld, cosine);
  // The negated comparison also returns 0 for a cosine that is NaN.
  if (!(cosine > 0.0)) return 0.0;
  return intensity * shading::specularLobe(cosine, mirror, power);
}

namespace {

// castShadowAt with the field's highest point `top` given.
bool blocked(
    const cv::Mat& heights, double top, int y, int x, const cv::Vec3f& light) {
  // Length of the light's direction within the image; a light along the camera axis has none, so
  // nothing can block it and the divisions below are skipped.
  const double planar = std::hypot(static_cast<double>(light[0]), light[1]);
  if (planar < 1e-9) return false;
  // One pixel along the image per step; the ray rises light[2] / planar.
  const double dy = light[0] / planar, dx = light[1] / planar,
               rise = light[2] / planar;
  const double start = heights.at<float>(y, x);
  // Below this margin the bilinear samples of a smooth lit slope would shade
  // the slope itself.
  constexpr double kMargin = 0.05;
  // From height 10 with a rise of 1 per pixel and a top of 25, the ray passes the top at step 16
  // and the pixel is lit. A ray that stays lower ends at the first obstacle or at the border, and
  // leaving the field counts as lit.
  for (int step = 1;; ++step) {
    const double ray = start + step * rise;
    if (ray > top) return false;
    const double fy = y + step * dy, fx = x + step * dx;
    if (fy < 0 || fx < 0 || fy > heights.rows - 1 || fx > heights.cols - 1)
      return false;
    // The cast rounds down because fy and fx are not negative here. On the last row or column the
    // second neighbour is clamped to the first and has weight 0.
    const int y0 = static_cast<int>(fy), x0 = static_cast<int>(fx);
    const int y1 = std::min(y0 + 1, heights.rows - 1),
              x1 = std::min(x0 + 1, heights.cols - 1);
    const double ty = fy - y0, tx = fx - x0;
    // Bilinear height under the ray: first along the columns within the two rows, then between the
    // rows. Interpolating avoids the steps that nearest-pixel sampling would put on a smooth
    // slope.
    const double h = (1 - ty) * ((1 - tx) * heights.at<float>(y0, x0) +
                                 tx * heights.at<float>(y0, x1)) +
                     ty * ((1 - tx) * heights.at<float>(y1, x0) +
                           tx * heights.at<float>(y1, x1));
    if (h > ray + kMargin) return true;
  }
}

}  // namespace

bool castShadowAt(const cv::Mat& heights,
                  int y,
                  int x,
                  const cv::Vec3f& light) {
  // Scans the whole field on each call. renderShaded finds the top once and calls blocked
  // directly, which is the way to go for many pixels.
  double top = 0;
  cv::minMaxLoc(heights, nullptr, &top);
  return blocked(heights, top, y, x, light);
}

cv::Point2f mirrorHighlight(const cv::Vec3f& light,
                            cv::Point2f centre,
                            float radius) {
  // A mirror sends the light to the camera where its normal halves the angle between them. A light
  // tilted 30 degrees to the right needs a normal tilted 15, so at radius 100 the highlight is
  // 25.9 pixels right of the centre. A light along (0, 0, -1) has no half vector.
  const cv::Vec3f half = normalised(normalised(light) + cv::Vec3f(0, 0, 1));
  // Directions are (row, column) but points are (x, y), hence the swapped indices.
  return cv::Point2f(centre.x + half[1] * radius, centre.y + half[0] * radius);
}

ChromeSet renderChromeSphere(const std::vector<cv::Vec3f>& lights,
                             int width,
                             int height) {
  ChromeSet set;
  // Off the pixel grid on purpose, as a real sphere would be.
  set.centre = cv::Point2f(width * 0.5f + 0.3f, height * 0.5f - 0.4f);
  // About 230.6 pixels for a 512-pixel image.
  set.radius = 0.45f * std::min(width, height) + 0.2f;
  set.mask = cv::Mat::zeros(height, width, CV_8UC1);
  // Comparing cosines spares an arc cosine per pixel; a larger cosine means a smaller angle.
  const double cosSource = std::cos(kLightSourceRadius);
  for (const cv::Vec3f& light : lights) {
    const cv::Vec3f l = normalised(light);
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(6, 6, 6));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // (a, b, z) is the unit normal of the sphere at this pixel, with a along the rows and b
        // along the columns.
        const double a = (y - set.centre.y) / set.radius;
        const double b = (x - set.centre.x) / set.radius;
        const double rr = a * a + b * b;
        if (rr > 1.0) continue;
        // Written again with the same value for each light; the mask stays empty if there are no
        // lights.
        set.mask.at<uint8_t>(y, x) = 255;
        // z is also the cosine between normal and view direction, so the reflection below is 2 * z
        // * n - v.
        const double z = std::sqrt(1.0 - rr);
        // Reflection of the view direction (0, 0, 1) about the normal.
        const double r0 = 2.0 * z * a, r1 = 2.0 * z * b, r2 = 2.0 * z * z - 1.0;
        const double alignment = r0 * l[0] + r1 * l[1] + r2 * l[2];
        cv::Vec3b& pixel = image.at<cv::Vec3b>(y, x);
        // The reflection turns twice as fast as the normal, so 1.5 degrees of source cover 0.75
        // degrees of normal, about 3 pixels around a highlight near the centre.
        if (alignment >= cosSource) {
          pixel = cv::Vec3b(255, 255, 255);
        } else {
          // From 18 at the rim to 68 in the middle, far below the 255 of the highlight, so that a
          // threshold separates the two.
          const uint8_t body = toByte(18.0 + 50.0 * z * z);
          pixel = cv::Vec3b(body, body, static_cast<uint8_t>(body * 0.9));
        }
      }
    }
    set.images.push_back(image);
    set.highlights.push_back(mirrorHighlight(l, set.centre, set.radius));
  }
  return set;
}

std::vector<cv::Mat> renderLambertian(const cv::Mat& heights,
                                      const cv::Mat& albedo,
                                      const std::vector<cv::Vec3f>& lights,
                                      cv::Mat& normals) {
  // Default effects select the plain 8-bit branch of renderShaded.
  return renderShaded(heights, albedo, lights, SceneEffects(), normals);
}

std::vector<cv::Mat> renderShaded(const cv::Mat& heights,
                                  const cv::Mat& albedo,
                                  const std::vector<cv::Vec3f>& lights,
                                  const SceneEffects& effects,
                                  cv::Mat& normals) {
  // Heights must be CV_32F and the albedo CV_32FC3 of the same size. `normals` is allocated here
  // and filled before any light is used.
  const int rows = heights.rows, cols = heights.cols;
  normals.create(rows, cols, CV_32FC3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      // At the borders the difference becomes one-sided and its divisor 1 instead of 2. In a field
      // a single row or column wide both neighbours coincide; the divisor is then held at 1 and
      // the slope is 0.
      const int y0 = std::max(y - 1, 0), y1 = std::min(y + 1, rows - 1);
      const int x0 = std::max(x - 1, 0), x1 = std::min(x + 1, cols - 1);
      const double hRow =
          (heights.at<float>(y1, x) - heights.at<float>(y0, x)) /
          std::max(y1 - y0, 1);
      const double hCol =
          (heights.at<float>(y, x1) - heights.at<float>(y, x0)) /
          std::max(x1 - x0, 1);
      // Surface (row, column, h): its normal towards the camera is
      // (-dh/drow, -dh/dcol, 1), normalised.
      const double length = std::sqrt(hRow * hRow + hCol * hCol + 1.0);
      // Slopes of 0.75 down the rows and 0 across give a length of 1.25 and the normal (-0.6, 0,
      // 0.8).
      normals.at<cv::Vec3f>(y, x) =
          cv::Vec3f(static_cast<float>(-hRow / length),
                    static_cast<float>(-hCol / length),
                    static_cast<float>(1.0 / length));
    }
  }
  // Found once for all lights; it lets blocked stop a ray as soon as it is above everything.
  double top = 0;
  cv::minMaxLoc(heights, nullptr, &top);
  std::vector<cv::Mat> images;
  for (const cv::Vec3f& light : lights) {
    const cv::Vec3f l = normalised(light);
    const bool deep = effects.depth == 16;
    cv::Mat image(rows, cols, deep ? CV_16UC3 : CV_8UC3);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const double shade = std::max(
            0.0, static_cast<double>(normals.at<cv::Vec3f>(y, x).dot(l)));
        const cv::Vec3f rho = albedo.at<cv::Vec3f>(y, x);
        // Sixteen bits or a changed exposure go through putPixel, which scales and rounds once.
        // Any depth other than 16 is rendered in 8 bits.
        if (deep || effects.exposure != 1.0) {
          // The ray is marched only for pixels that face the light and only when shadows are
          // wanted, since it is the costly part.
          const bool lit = shade > 0.0 && !(effects.castShadows &&
                                            blocked(heights, top, y, x, l));
          const double diffuse = lit ? shade : 0.0;
          const double specular = lit && effects.specularIntensity != 0.0
                                      ? phongLobe(normals.at<cv::Vec3f>(y, x),
                                                  l,
                                                  effects.specularIntensity,
                                                  effects.specularPower)
                                      : 0.0;
          const double value[3] = {rho[0] * diffuse + specular,
                                   rho[1] * diffuse + specular,
                                   rho[2] * diffuse + specular};
          if (deep) {
            putPixel<uint16_t>(image, y, x, value, effects.exposure);
          } else {
            putPixel<uint8_t>(image, y, x, value, effects.exposure);
          }
          continue;
        }
        // Without effects the bytes come straight from albedo times shade: 0.45 at a shade of
        // 0.866 gives 99.4, stored as 99. The order of the factors matters where exact bytes are
        // compared, because it affects rounding.
        if (!effects.castShadows && effects.specularIntensity == 0.0) {
          image.at<cv::Vec3b>(y, x) = cv::Vec3b(toByte(255.0 * rho[0] * shade),
                                                toByte(255.0 * rho[1] * shade),
                                                toByte(255.0 * rho[2] * shade));
          continue;
        }
        const bool lit = shade > 0.0 && !(effects.castShadows &&
                                          blocked(heights, top, y, x, l));
        const double diffuse = lit ? shade : 0.0;
        const double specular = lit ? phongLobe(normals.at<cv::Vec3f>(y, x),
                                                l,
                                                effects.specularIntensity,
                                                effects.specularPower)
                                    : 0.0;
        // The lobe is added without the albedo, which makes highlights white. An albedo of 0.5, a
        // diffuse of 0.8 and a lobe of 0.7 sum to 1.1, or 280.5, and are clamped to 255.
        image.at<cv::Vec3b>(y, x) =
            cv::Vec3b(toByte(255.0 * (rho[0] * diffuse + specular)),
                      toByte(255.0 * (rho[1] * diffuse + specular)),
                      toByte(255.0 * (rho[2] * diffuse + specular)));
      }
    }
    images.push_back(image);
  }
  return images;
}

ObjectSet renderBumpyDome(const std::vector<cv::Vec3f>& lights,
                          int width,
                          int height,
                          unsigned seed) {
  return renderBumpyDome(lights, width, height, seed, SceneEffects());
}

ObjectSet renderBumpyDome(const std::vector<cv::Vec3f>& lights,
                          int width,
                          int height,
                          unsigned seed,
                          const SceneEffects& effects) {
  ObjectSet set;
  std::mt19937 random(seed);
  const double cx = width * 0.5, cy = height * 0.5;
  // At 320 x 240 the dome has a radius of 100.8 pixels and, before bumps and relief, a peak of
  // about 35.3.
  const double radius = 0.42 * std::min(width, height);
  const double top = 0.35 * radius;
  struct Bump {
    double x, y, amplitude, sigma;
  };
  std::vector<Bump> bumps;
  std::uniform_real_distribution<double> place(-0.55, 0.55);
  // Negative amplitudes turn a bump into a dent.
  std::uniform_real_distribution<double> amplitude(-0.06, 0.08);
  for (int k = 0; k < 7; ++k) {
    // Braced initialisers are evaluated left to right, so x, y and amplitude are drawn in a fixed
    // order. The widths cycle through 0.07, 0.10 and 0.13 of the radius.
    bumps.push_back({cx + place(random) * radius,
                     cy + place(random) * radius,
                     amplitude(random) * radius,
                     (0.07 + 0.03 * (k % 3)) * radius});
  }
  set.heights = cv::Mat::zeros(height, width, CV_32F);
  set.mask = cv::Mat::zeros(height, width, CV_8UC1);
  set.albedo.create(height, width, CV_32FC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double dx = x - cx, dy = y - cy;
      // Squared distance from the centre, 0 there and 1 on the rim. Half way out u is 0.25, fade
      // is 0.5625 and the bare dome is at about 19.8 of its 35.3 pixels.
      const double u = (dx * dx + dy * dy) / (radius * radius);
      double h = 0.0;
      if (u < 1.0) {
        // (1 - u)^2 meets the background with zero slope, so the surface is
        // smooth everywhere and fits the periodic integration.
        const double fade = (1.0 - u) * (1.0 - u);
        h = top * fade;
        for (const Bump& bump : bumps) {
          const double ex = x - bump.x, ey = y - bump.y;
          // The fade scales the bumps as well, so that none of them leaves a step at the rim.
          h += fade * bump.amplitude *
               std::exp(-(ex * ex + ey * ey) / (2.0 * bump.sigma * bump.sigma));
        }
        set.mask.at<uint8_t>(y, x) = 255;
      }
      set.heights.at<float>(y, x) = static_cast<float>(h);
      // A painted pattern: soft stripes on the dome, a plain grey ground.
      if (u < 1.0) {
        const double stripes = 0.5 + 0.5 * std::sin(0.12 * x + 0.05 * y);
        const double rings = 0.5 + 0.5 * std::cos(6.0 * std::sqrt(u));
        // With stripes and rings both within 0..1, the channels stay between 0.25 and 0.85, so
        // diffuse light alone does not saturate at an exposure of 1.
        set.albedo.at<cv::Vec3f>(y, x) =
            cv::Vec3f(static_cast<float>(0.25 + 0.6 * rings),
                      static_cast<float>(0.35 + 0.5 * stripes),
                      static_cast<float>(0.85 - 0.4 * stripes * rings));
      } else {
        set.albedo.at<cv::Vec3f>(y, x) = cv::Vec3f(0.45f, 0.45f, 0.45f);
      }
    }
  }
  // Applied before shading, so that the normals, the shadows and the stored heights all describe
  // the same surface.
  if (effects.relief != 1.0) set.heights *= effects.relief;
  set.images =
      renderShaded(set.heights, set.albedo, lights, effects, set.normals);
  cv::Mat lit;
  // The albedo without any shading, at 230 of 255. The factor 257 maps 255 to 65535, so both
  // depths hold the same fraction of full scale.
  if (effects.depth == 16) {
    set.albedo.convertTo(lit, CV_16UC3, 230.0 * 257.0 * effects.exposure);
  } else {
    set.albedo.convertTo(lit, CV_8UC3, 230.0 * effects.exposure);
  }
  set.lightsImage = lit;
  return set;
}

bool writePsmDataSet(const std::string& root,
                     const PsmOptions& options,
                     std::string& error) {
  namespace fs = std::filesystem;
  // The chrome sphere and the object must share this list: image i of both belongs to light i.
  const std::vector<cv::Vec3f> lights = makeLightDirections(
      options.lights, options.seed, options.tiltMin, options.tiltMax);
  const std::string chromeDir = root + "2017-12-04/" + options.chrome + "/";
  const std::string objectDir = root + "2017-12-04/" + options.object + "/";
  // With an error code create_directories does not throw. A directory that could not be made shows
  // up as a failed write below.
  std::error_code made;
  fs::create_directories(chromeDir, made);
  fs::create_directories(objectDir, made);
  auto write = [&error](const std::string& path, const cv::Mat& image) {
    if (cv::imwrite(path, image)) return true;
    error = "cannot write " + path;
    return false;
  };

  const ChromeSet chrome =
      renderChromeSphere(lights, options.chromeSize, options.chromeSize);
  const std::string chromePrefix = chromeDir + options.chrome + ".";
  for (size_t i = 0; i < chrome.images.size(); ++i) {
    // A 16-bit chrome set is the 8-bit one spread over 16 bits: its
    // highlight stays saturated.
    cv::Mat image = chrome.images[i];
    // 255 * 257 = 65535, so the highlight stays at full scale. The new type gets a new buffer,
    // which leaves the images in `chrome` unchanged.
    if (options.effects.depth == 16) image.convertTo(image, CV_16UC3, 257.0);
    if (!write(chromePrefix + std::to_string(i) + ".png", image)) return false;
  }
  if (!write(chromePrefix + "mask.png", chrome.mask)) return false;

  ObjectSet object;
  const bool dome = options.shape == "dome";
  if (dome) {
    object = renderBumpyDome(
        lights, options.width, options.height, options.seed, options.effects);
  } else if (!renderEdgeShape(options.shape,
                              lights,
                              options.width,
                              options.height,
                              object)) {
    error = "unknown shape " + options.shape;
    return false;
  }
  const std::string objectPrefix = objectDir + options.object + ".";
  // The dome gets no mask image; its mask is kept in the truth file only.
  if (!dome && !write(objectPrefix + "mask.png", object.mask)) return false;
  for (size_t i = 0; i < object.images.size(); ++i) {
    if (!write(objectPrefix + std::to_string(i) + ".png", object.images[i]))
      return false;
  }
  if (!write(objectPrefix + "lights.png", object.lightsImage)) return false;

  cv::Mat lightMatrix(static_cast<int>(lights.size()), 3, CV_32F);
  // Row i holds the direction for image i, in the order row, column, towards the camera.
  for (int i = 0; i < lightMatrix.rows; ++i) {
    for (int c = 0; c < 3; ++c) lightMatrix.at<float>(i, c) = lights[i][c];
  }
  const std::string truthPath = objectPrefix + "truth.yml";
  cv::FileStorage truth(truthPath,
                        cv::FileStorage::WRITE | cv::FileStorage::BASE64);
  if (!truth.isOpened()) {
    error = "cannot write " + truthPath;
    return false;
  }
  truth << "lights" << lightMatrix << "normals" << object.normals << "heights"
        << object.heights << "mask" << object.mask;
  // Completes the file before success is reported.
  truth.release();
  return true;
}

}  // namespace lumevo_synth
