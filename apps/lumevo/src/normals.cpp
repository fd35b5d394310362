#include "normals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <opencv2/core/utility.hpp>

namespace {

// Pixels of a row accumulated together: three runs of floats stay in the
// first-level cache beside the image bytes.
constexpr int kRun = 256;

}  // namespace

bool surfaceNormalInputsFit(const cv::Mat& normalMap,
                            const cv::Mat& p,
                            const cv::Mat& q,
                            const cv::Mat& pseudoInverse,
                            const std::vector<cv::Mat>& images) {
  if (images.empty()) {
    std::cerr << "Error: Surface normals need at least one model image."
              << std::endl;
    return false;
  }
  const int lights = pseudoInverse.cols;
  if (pseudoInverse.rows != 3 || pseudoInverse.type() != CV_32F ||
      lights != static_cast<int>(images.size())) {
    std::cerr << "Error: There are " << images.size() << " model images but "
              << lights
              << " light directions; each model image needs its own light."
              << std::endl;
    return false;
  }
  const cv::Size size = images.front().size();
  for (size_t k = 0; k < images.size(); ++k) {
    if (images[k].type() != CV_8UC1 || images[k].rows < size.height ||
        images[k].cols < size.width) {
      std::cerr << "Error: Model image " << k
                << " is not an 8-bit grey image of at least " << size.width
                << " x " << size.height << " pixels." << std::endl;
      return false;
    }
  }
  if (normalMap.type() != CV_32FC3 || normalMap.size() != size ||
      p.type() != CV_32F || p.size() != size || q.type() != CV_32F ||
      q.size() != size) {
    std::cerr << "Error: The normal and gradient maps must be allocated at "
              << size.width << " x " << size.height << " pixels." << std::endl;
    return false;
  }
  return true;
}

void getSurfaceNormals(cv::Mat& normalMap,
                       cv::Mat& p,
                       cv::Mat& q,
                       cv::Mat pseudoInverse,
                       std::vector<cv::Mat> greyModelImages) {
  std::cout << "\nEstimating Surface Normals.\n";
  if (!surfaceNormalInputsFit(normalMap, p, q, pseudoInverse, greyModelImages))
    return;

  const int lights = pseudoInverse.cols;
  const int rows = greyModelImages.front().rows;
  const int cols = greyModelImages.front().cols;
  std::vector<float> weights(3 * lights);
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < lights; ++k)
      weights[c * lights + k] = pseudoInverse.at<float>(c, k);
  }

  // The solve is defined column by column, and its progress counts columns.
  // Each pixel is independent, so the rows are solved in blocks on several
  // threads (row order reads the images contiguously), and after each block
  // the counter is advanced over the share of columns that matches the share
  // of work done: the printed lines are exactly those of the column loop.
  int counter = 0;
  int reported = 0;  // columns whose progress check has been printed
  auto reportUpTo = [&](int columns) {
    for (; reported < columns; ++reported) {
      if (static_cast<int64_t>(reported) * 100 / cols > counter) {
        ++counter;
        std::cout << counter << "%\n";
      }
    }
  };
  const int block = std::max(1, rows / 100);
  for (int y0 = 0; y0 < rows; y0 += block) {
    const int y1 = std::min(rows, y0 + block);
    cv::parallel_for_(cv::Range(y0, y1), [&](const cv::Range& range) {
      // g = pseudo-inverse x intensities, accumulated light by light over a
      // run of pixels so that the inner loops are contiguous.
      float g0[kRun], g1[kRun], g2[kRun];
      for (int y = range.start; y < range.end; ++y) {
        for (int x0 = 0; x0 < cols; x0 += kRun) {
          const int n = std::min(kRun, cols - x0);
          std::fill(g0, g0 + n, 0.0f);
          std::fill(g1, g1 + n, 0.0f);
          std::fill(g2, g2 + n, 0.0f);
          for (int k = 0; k < lights; ++k) {
            const uint8_t* intensity = greyModelImages[k].ptr<uint8_t>(y) + x0;
            const float w0 = weights[k], w1 = weights[lights + k],
                        w2 = weights[2 * lights + k];
            for (int i = 0; i < n; ++i) {
              const float value = intensity[i];
              g0[i] += w0 * value;
              g1[i] += w1 * value;
              g2[i] += w2 * value;
            }
          }
          cv::Vec3f* normal = normalMap.ptr<cv::Vec3f>(y) + x0;
          float* pRow = p.ptr<float>(y) + x0;
          float* qRow = q.ptr<float>(y) + x0;
          for (int i = 0; i < n; ++i) {
            const double dot = static_cast<double>(g0[i]) * g0[i] +
                               static_cast<double>(g1[i]) * g1[i] +
                               static_cast<double>(g2[i]) * g2[i];
            const float rho = static_cast<float>(std::sqrt(dot));
            float n0 = g0[i], n1 = g1[i], n2 = g2[i];
            if (rho > 0) {
              n0 /= rho;
              n1 /= rho;
              n2 /= rho;
            }
            // A normal in the image plane has no gradient; the pixel is
            // taken as facing the camera instead of dividing by zero.
            if (n2 == 0.0f) n2 = 1.0f;
            normal[i] = cv::Vec3f(n0, n1, n2);
            pRow[i] = n0 / n2;
            qRow[i] = n1 / n2;
          }
        }
      }
    });
    reportUpTo(static_cast<int>(static_cast<int64_t>(cols) * y1 / rows));
  }
  reportUpTo(cols);
}
