#include "bilateral_heights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>

#include "height_error.hpp"
#include "poisson_heights.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "shape_synth.hpp"
#include "surface_breaks.hpp"

namespace {

void gradientsOf(const cv::Mat& normals, cv::Mat& p, cv::Mat& q) {
  p.create(normals.size(), CV_32F);
  q.create(normals.size(), CV_32F);
  for (int y = 0; y < normals.rows; ++y) {
    for (int x = 0; x < normals.cols; ++x) {
      const cv::Vec3f n = normals.at<cv::Vec3f>(y, x);
      p.at<float>(y, x) = n[0] / n[2];
      q.at<float>(y, x) = n[1] / n[2];
    }
  }
}

const std::vector<cv::Vec3f>& lights() {
  static const std::vector<cv::Vec3f> l = lumevo_synth::makeLightDirections(12, 1);
  return l;
}

TEST(bilateralHeights, Explore) {
  for (const std::string& name : lumevo_synth::edgeShapeNames()) {
    lumevo_synth::ObjectSet set;
    ASSERT_TRUE(lumevo_synth::renderEdgeShape(name, lights(), 256, 170, set));
    cv::Mat p, q;
    gradientsOf(set.normals, p, q);
    cv::Mat breaks;
    const cv::Mat b = bilateralHeights(p, q, set.mask, &breaks);
    const cv::Mat po = poissonHeights(p, q, set.mask);
    cv::Mat where = set.mask.clone();
    if (name == "sphere-plate") where = set.heights > 1.0f;
    const HeightError eb = heightError(b, set.heights, where);
    const HeightError ep = heightError(po, set.heights, where);
    std::cout << name << " bilateral " << eb.scale << " " << eb.tiltDegrees
              << " " << eb.rmsPercent << " breaks "
              << cv::countNonZero(breaks) << "\n";
    std::cout << name << " poisson " << ep.scale << " " << ep.tiltDegrees
              << " " << ep.rmsPercent << "\n";
  }
}

}  // namespace
