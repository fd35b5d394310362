#include "albedo.hpp"

#include <opencv2/core/utility.hpp>

#include "reporter.hpp"

namespace {

bool albedoInputsFit(const cv::Mat& normalMap,
                     const cv::Mat& lights,
                     const std::vector<cv::Mat>& images,
                     const std::vector<cv::Mat>& weights,
                     const cv::Mat& mask,
                     Reporter& reporter) {
  if (normalMap.empty() || normalMap.type() != CV_32FC3) {
    reporter.error()
        << "Error: the albedo needs a three-channel float normal map."
        << std::endl;
    return false;
  }
  if (lights.type() != CV_32FC1 || lights.cols != 3 ||
      lights.rows != static_cast<int>(images.size()) || images.empty()) {
    reporter.error() << "Error: the albedo needs one light per colour image ("
                     << lights.rows << " lights, " << images.size()
                     << " images)." << std::endl;
    return false;
  }
  for (const cv::Mat& image : images) {
    if (image.type() != images.front().type() ||
        (image.type() != CV_8UC3 && image.type() != CV_16UC3) ||
        image.size() != normalMap.size()) {
      reporter.error()
          << "Error: the albedo needs 8-bit colour images of the normal "
             "map's size."
          << std::endl;
      return false;
    }
  }
  if (!weights.empty()) {
    if (weights.size() != images.size()) {
      reporter.error() << "Error: the albedo needs one weight map per image."
                       << std::endl;
      return false;
    }
    for (const cv::Mat& weight : weights) {
      if ((weight.type() != CV_32FC1 && weight.type() != CV_8UC1) ||
          weight.size() != normalMap.size()) {
        reporter.error()
            << "Error: an albedo weight map has the wrong size or type."
            << std::endl;
        return false;
      }
    }
  }
  if (!mask.empty() &&
      (mask.type() != CV_8UC1 || mask.size() != normalMap.size())) {
    reporter.error() << "Error: the albedo mask has the wrong size or type."
                     << std::endl;
    return false;
  }
  return true;
}

}  // namespace

cv::Mat computeAlbedo(const cv::Mat& normalMap,
                      const cv::Mat& lightDirections,
                      const std::vector<cv::Mat>& colourImages,
                      const std::vector<cv::Mat>& weights,
                      const cv::Mat& mask,
                      Reporter& reporter) {
  if (!albedoInputsFit(
          normalMap, lightDirections, colourImages, weights, mask, reporter))
    return cv::Mat();
  const int rows = normalMap.rows;
  const int cols = normalMap.cols;
  const int n = lightDirections.rows;
  cv::Mat albedo(rows, cols, CV_32FC3);
  const bool deep = colourImages.front().type() == CV_16UC3;
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      const cv::Vec3f* normal = normalMap.ptr<cv::Vec3f>(r);
      const uchar* inside = mask.empty() ? nullptr : mask.ptr<uchar>(r);
      cv::Vec3f* out = albedo.ptr<cv::Vec3f>(r);
      for (int c = 0; c < cols; ++c) {
        if (inside != nullptr && inside[c] == 0) {
          out[c] = cv::Vec3f(0, 0, 0);
          continue;
        }
        double numerator[3] = {0, 0, 0};
        double denominator = 0;
        for (int i = 0; i < n; ++i) {
          const float* l = lightDirections.ptr<float>(i);
          const double shading = static_cast<double>(normal[c][0]) * l[0] +
                                 static_cast<double>(normal[c][1]) * l[1] +
                                 static_cast<double>(normal[c][2]) * l[2];
          if (!(shading > 0)) continue;
          double weight = 1.0;
          if (!weights.empty()) {
            weight = weights[i].type() == CV_32FC1
                         ? weights[i].ptr<float>(r)[c]
                         : weights[i].ptr<uchar>(r)[c] / 255.0;
            if (!(weight > 0)) continue;
          }
          if (deep) {
            const cv::Vec3w& value = colourImages[i].ptr<cv::Vec3w>(r)[c];
            for (int k = 0; k < 3; ++k)
              numerator[k] += weight * shading * (value[k] / 65535.0);
          } else {
            const cv::Vec3b& value = colourImages[i].ptr<cv::Vec3b>(r)[c];
            for (int k = 0; k < 3; ++k)
              numerator[k] += weight * shading * (value[k] / 255.0);
          }
          denominator += weight * shading * shading;
        }
        for (int k = 0; k < 3; ++k) {
          out[c][k] = denominator > 0
                          ? static_cast<float>(numerator[k] / denominator)
                          : 0.0f;
        }
      }
    }
  });
  return albedo;
}
