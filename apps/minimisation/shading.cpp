/*
 * Shades a texture into two float images with one GetPointLight call per texel, and later squeezes
 * such an image into 8 bits for a window. ShadeSurface checks both inputs before it allocates,
 * which keeps the at<> accesses of its loop in bounds. Its diffuse values stay far above 255 until
 * ConvertForDisplay has run on them.
 */
#include "shading.hpp"

#include <iostream>

cv::Vec3f SurfaceLightDirection() {
  return cv::Vec3f(-0.0718954f, 0.000653595f, 0.997412f);
}

bool ShadeSurface(const cv::Mat& texture,
                  const cv::Mat& normalMap,
                  cv::Mat& diffuse,
                  cv::Mat& specular) {
  // Emptied before the checks, so a reused Mat can't carry an earlier result past a failed call.
  diffuse.release();
  specular.release();
  if (texture.empty() || texture.type() != CV_8UC3) {
    std::cerr << "minimisation: the texture must be a non-empty 8-bit "
                 "three-channel image"
              << std::endl;
    return false;
  }
  if (normalMap.empty() || normalMap.type() != CV_32FC3) {
    std::cerr << "minimisation: the normal map must be a non-empty 32-bit "
                 "float three-channel image"
              << std::endl;
    return false;
  }
  if (normalMap.rows < texture.rows || normalMap.cols < texture.cols) {
    std::cerr << "minimisation: the normal map (" << normalMap.cols << " x "
              << normalMap.rows << ") is smaller than the texture ("
              << texture.cols << " x " << texture.rows << ")" << std::endl;
    return false;
  }

  const cv::Vec3f lightDirection = SurfaceLightDirection();
  diffuse.create(texture.rows, texture.cols, CV_32FC3);
  specular.create(texture.rows, texture.cols, CV_32FC3);
  for (int j = 0; j < texture.rows; ++j) {
    for (int k = 0; k < texture.cols; ++k) {
      // cv::Point takes the column first, hence (k, j) for row j.
      const cv::Point point(k, j);
      const cv::Vec3b texel = texture.at<cv::Vec3b>(point);
      PointLight light;
      light.position = lightDirection;
      light.diffuseColor = cv::Vec3f(texel[0], texel[1], texel[2]);
      // A channel of 200 at N.L = 0.5 gives 1e32, still finite in a float, while a channel of 0
      // stays 0.
      light.diffusePower = 1e30f;
      light.specularColor = cv::Vec3f(1.0f, 1.0f, 1.0f);
      light.specularPower = 1.0f;
      const Lighting lighting =
          GetPointLight(light, lightDirection, normalMap.at<cv::Vec3f>(point));
      diffuse.at<cv::Vec3f>(point) = lighting.diffuse;
      specular.at<cv::Vec3f>(point) = lighting.specular;
    }
  }
  return true;
}

void ConvertForDisplay(cv::Mat& image) {
  cv::min(image, 255.0, image);
  // The change of type allocates a new buffer, so another Mat header on the old data keeps the
  // capped floats.
  image.convertTo(image, CV_8UC3, 1.0, 0.0);
}
