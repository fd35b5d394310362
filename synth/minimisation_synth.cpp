/*
 * Builds a matching pair of inputs, a striped colour texture and a normal map of the same T-shirt,
 * and writes both into one directory. Each picture derives its outline from shirtMask, so at equal
 * sizes texture and normals cover the same pixels; writeMinimisationInputs therefore passes one
 * width and height to both.
 */
#include "minimisation_synth.hpp"

#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace lumevo_synth {

namespace {

// Nonzero where the shirt is. Proportions of a flat-laid T-shirt.
cv::Mat shirtMask(int width, int height) {
  cv::Mat mask(height, width, CV_8U, cv::Scalar(0));
  // Proportions are fractions of the image, so the shirt stretches with it: at 320 x 240 the body
  // spans columns 96 to 224 and rows 43 to 226.
  const auto px = [width](double f) {
    return static_cast<int>(std::lround(f * width));
  };
  const auto py = [height](double f) {
    return static_cast<int>(std::lround(f * height));
  };
  cv::rectangle(mask,
                cv::Point(px(0.30), py(0.18)),
                cv::Point(px(0.70), py(0.94)),
                cv::Scalar(255),
                cv::FILLED);
  cv::rectangle(mask,
                cv::Point(px(0.12), py(0.18)),
                cv::Point(px(0.88), py(0.40)),
                cv::Scalar(255),
                cv::FILLED);
  // Neck opening.
  cv::ellipse(mask,
              cv::Point(px(0.50), py(0.18)),
              cv::Size(px(0.08), py(0.07)),
              0,
              0,
              360,
              cv::Scalar(0),
              cv::FILLED);
  return mask;
}

}  // namespace

cv::Mat makeShirtTexture(int width, int height) {
  const cv::Vec3b backdrop(70, 70, 70);
  const cv::Vec3b navy(120, 40, 0);
  const cv::Vec3b red(0, 0, 190);
  const cv::Mat mask = shirtMask(width, height);
  cv::Mat texture(height,
                  width,
                  CV_8UC3,
                  cv::Scalar(backdrop[0], backdrop[1], backdrop[2]));
  // At height 240 a stripe is 20 rows, so rows 40 to 59 are navy and 60 to 79 red. The minimum of
  // 1 avoids a division by zero below 12 rows.
  const int stripe = std::max(1, height / 12);
  for (int y = 0; y < height; ++y) {
    const cv::Vec3b colour = (y / stripe) % 2 == 0 ? navy : red;
    for (int x = 0; x < width; ++x) {
      if (mask.at<uchar>(y, x) != 0) texture.at<cv::Vec3b>(y, x) = colour;
    }
  }
  const int radius = std::max(1, width / 80);
  // Drawn after the stripes, which would otherwise paint over the buttons.
  for (double f : {0.32, 0.47, 0.62, 0.77}) {
    cv::circle(texture,
               cv::Point(width / 2, static_cast<int>(f * height)),
               radius,
               cv::Scalar(0, 0, 0),
               cv::FILLED);
  }
  return texture;
}

cv::Mat makeShirtNormalMap(int width, int height) {
  const cv::Mat mask = shirtMask(width, height);
  cv::Mat normals(height, width, CV_32FC3, cv::Scalar(0, 0, 1));
  // Tilt about the vertical axis (theta, up to 1.75 rad = 100 degrees) along
  // slanted folds, and a gentle ripple about the horizontal axis (psi). The
  // normal (sin t cos p, sin p, cos t cos p) is of unit length by design.
  const double kPi = 3.14159265358979323846;
  // 64 pixels at width 320; the minimum keeps a fold from shrinking below 4 pixels in small
  // images.
  const double foldPeriod = std::max(4.0, width / 5.0);
  const double ripplePeriod = std::max(4.0, height / 3.0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (mask.at<uchar>(y, x) == 0) continue;
      // The 0.3 * y slants the folds, shifting them 3 columns to the left every 10 rows. Where
      // theta passes 90 degrees its cosine, and so z, turns negative and the normal points away
      // from the viewer.
      const double theta =
          1.75 * std::sin(2 * kPi * (x + 0.3 * y) / foldPeriod);
      const double psi = 0.25 * std::sin(2 * kPi * y / ripplePeriod);
      normals.at<cv::Vec3f>(y, x) =
          cv::Vec3f(static_cast<float>(std::sin(theta) * std::cos(psi)),
                    static_cast<float>(std::sin(psi)),
                    static_cast<float>(std::cos(theta) * std::cos(psi)));
    }
  }
  return normals;
}

bool writeMinimisationInputs(const std::string& directory, std::string& error) {
  const int kWidth = 320;
  const int kHeight = 240;
  // A failure here is not reported by itself but through the first imwrite.
  std::error_code made;
  std::filesystem::create_directories(directory, made);
  const std::string texturePath = directory + "shirt.texture.png";
  if (!cv::imwrite(texturePath, makeShirtTexture(kWidth, kHeight))) {
    error = "cannot write " + texturePath;
    return false;
  }
  // Full 32-bit floats: half floats would move the normals off unit length.
  const std::string normalMapPath = directory + "shirt.normalmap.exr";
  const std::vector<int> params = {cv::IMWRITE_EXR_TYPE,
                                   cv::IMWRITE_EXR_TYPE_FLOAT};
  if (!cv::imwrite(
          normalMapPath, makeShirtNormalMap(kWidth, kHeight), params)) {
    error = "cannot write " + normalMapPath +
            " (is OPENCV_IO_ENABLE_OPENEXR set before the first image call?)";
    return false;
  }
  return true;
}

}  // namespace lumevo_synth
