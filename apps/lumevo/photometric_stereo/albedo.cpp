#include "albedo.hpp"

#include <opencv2/core/utility.hpp>
#include <vector>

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

namespace {

// The terms of one row: each light's colour, weight and direction, found
// once per row instead of once per pixel and light.
struct RowTerms {
  std::vector<const cv::Vec3b*> eight;
  std::vector<const cv::Vec3w*> deep;
  std::vector<const uchar*> levels;  // 8-bit weights (null: none, or float)
  std::vector<const float*> reals;   // float weights (null: none, or 8-bit)
};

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
  std::vector<double> l0(n), l1(n), l2(n);
  for (int i = 0; i < n; ++i) {
    const float* l = lightDirections.ptr<float>(i);
    l0[i] = l[0];
    l1[i] = l[1];
    l2[i] = l[2];
  }
  // An 8-bit level v read as v / 255.0, each quotient computed once: the
  // divisions were most of the work.
  double byLevel[256];
  for (int v = 0; v < 256; ++v) byLevel[v] = v / 255.0;
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    RowTerms terms;
    terms.eight.assign(n, nullptr);
    terms.deep.assign(n, nullptr);
    terms.levels.assign(n, nullptr);
    terms.reals.assign(n, nullptr);
    for (int r = range.start; r < range.end; ++r) {
      for (int i = 0; i < n; ++i) {
        if (deep)
          terms.deep[i] = colourImages[i].ptr<cv::Vec3w>(r);
        else
          terms.eight[i] = colourImages[i].ptr<cv::Vec3b>(r);
        if (!weights.empty()) {
          if (weights[i].type() == CV_32FC1)
            terms.reals[i] = weights[i].ptr<float>(r);
          else
            terms.levels[i] = weights[i].ptr<uchar>(r);
        }
      }
      const cv::Vec3f* normal = normalMap.ptr<cv::Vec3f>(r);
      const uchar* inside = mask.empty() ? nullptr : mask.ptr<uchar>(r);
      cv::Vec3f* out = albedo.ptr<cv::Vec3f>(r);
      for (int c = 0; c < cols; ++c) {
        if (inside != nullptr && inside[c] == 0) {
          out[c] = cv::Vec3f(0, 0, 0);
          continue;
        }
        const double n0 = normal[c][0], n1 = normal[c][1], n2 = normal[c][2];
        double numerator[3] = {0, 0, 0};
        double denominator = 0;
        for (int i = 0; i < n; ++i) {
          const double shading = n0 * l0[i] + n1 * l1[i] + n2 * l2[i];
          if (!(shading > 0)) continue;
          double weight = 1.0;
          if (terms.levels[i] != nullptr) {
            weight = byLevel[terms.levels[i][c]];
            if (!(weight > 0)) continue;
          } else if (terms.reals[i] != nullptr) {
            weight = terms.reals[i][c];
            if (!(weight > 0)) continue;
          }
          if (deep) {
            const cv::Vec3w& value = terms.deep[i][c];
            for (int k = 0; k < 3; ++k)
              numerator[k] += weight * shading * (value[k] / 65535.0);
          } else {
            const cv::Vec3b& value = terms.eight[i][c];
            for (int k = 0; k < 3; ++k)
              numerator[k] += weight * shading * byLevel[value[k]];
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
