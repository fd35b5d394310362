#pragma once

#include <opencv2/core.hpp>
#include <vector>

class ThreadPool;

// Published classical estimators, built from their papers' descriptions to
// measure lumevo's own against them. They are not product options: slower,
// and (on the scenes measured) not better. Each takes the lights (N x 3
// CV_32F), one grey image per light (CV_8UC1 or CV_16UC1, read on 0..1 of
// the full scale) and a mask (CV_8U, non-zero inside), and returns unit
// normals (CV_32FC3, (0, 0, 1) outside).
namespace classical_normals {

// Ikehata, Wipf, Matsushita and Aizawa (2012): y = L n + e per pixel with e
// sparse (shadows and highlights alike), solved by sparse Bayesian learning:
// each observation's outlier term has its own prior variance, learned by EM
// with n marginalised under a flat prior; noise variance `noise`.
cv::Mat sparseBayesian(const cv::Mat& lights,
                       const std::vector<cv::Mat>& grey,
                       const cv::Mat& mask,
                       ThreadPool& pool,
                       double noise = 1e-6,
                       int iterations = 100);

// Wu, Ganesh, Shi, Matsushita, Wang and Ma (2010): the observation matrix
// of all pixels is a rank-3 (Lambertian) matrix plus a sparse one; shadows,
// taken as observations below `shadow` of the full scale, are missing
// entries. Solved by the inexact augmented Lagrange multiplier method for
// min |A|_* + lambda |E|_1 subject to P(D) = P(A + E) on the observed
// entries; the normals are those of A under the known lights.
cv::Mat lowRankSparse(const cv::Mat& lights,
                      const std::vector<cv::Mat>& grey,
                      const cv::Mat& mask,
                      ThreadPool& pool,
                      double shadow = 0.01,
                      int iterations = 200);

}  // namespace classical_normals
