#pragma once

#include <opencv2/core.hpp>
#include <vector>

// The per-light terms the per-pixel solvers read in their inner loops, laid
// out one array per term so that a block of pixels walks each light's
// terms in order: the direction, the products of l l^T, and the light's
// column of the pseudo-inverse.
namespace light_terms {

struct Lights {
  int count = 0;
  std::vector<float> l0, l1, l2;                    // directions
  std::vector<float> a00, a01, a02, a11, a12, a22;  // l l^T terms
  std::vector<float> pinv0, pinv1, pinv2;           // pseudo-inverse rows
};

// `directions` N x 3 CV_32F, `pseudoInverse` 3 x N CV_32F.
inline Lights lightsOf(const cv::Mat& directions,
                       const cv::Mat& pseudoInverse) {
  Lights l;
  l.count = directions.rows;
  for (int k = 0; k < l.count; ++k) {
    const float* d = directions.ptr<float>(k);
    l.l0.push_back(d[0]);
    l.l1.push_back(d[1]);
    l.l2.push_back(d[2]);
    l.a00.push_back(d[0] * d[0]);
    l.a01.push_back(d[0] * d[1]);
    l.a02.push_back(d[0] * d[2]);
    l.a11.push_back(d[1] * d[1]);
    l.a12.push_back(d[1] * d[2]);
    l.a22.push_back(d[2] * d[2]);
    l.pinv0.push_back(pseudoInverse.at<float>(0, k));
    l.pinv1.push_back(pseudoInverse.at<float>(1, k));
    l.pinv2.push_back(pseudoInverse.at<float>(2, k));
  }
  return l;
}

}  // namespace light_terms
