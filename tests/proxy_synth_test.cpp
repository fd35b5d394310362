#include "proxy_synth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "diffuse_normals.hpp"
#include "normals.hpp"
#include "reporter.hpp"
#include "thread_pool.hpp"

namespace {

constexpr double kDegrees = 180.0 / 3.14159265358979323846;

double meanAngle(const cv::Mat& found,
                 const cv::Mat& truth,
                 const cv::Mat& mask) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < truth.rows; ++y) {
    for (int x = 0; x < truth.cols; ++x) {
      if (mask.at<uint8_t>(y, x) == 0) continue;
      const cv::Vec3f a = found.at<cv::Vec3f>(y, x),
                      b = truth.at<cv::Vec3f>(y, x);
      const double c = a.dot(b) / (cv::norm(a) * cv::norm(b) + 1e-12);
      sum += std::acos(std::max(-1.0, std::min(1.0, c))) * kDegrees;
      ++count;
    }
  }
  return count > 0 ? sum / count : 180.0;
}

cv::Mat lightMatrix(const std::vector<cv::Vec3f>& lights) {
  cv::Mat m(static_cast<int>(lights.size()), 3, CV_32F);
  for (int i = 0; i < m.rows; ++i)
    for (int c = 0; c < 3; ++c) m.at<float>(i, c) = lights[size_t(i)][c];
  return m;
}

TEST(gridLights, SubsetsOfOneGridOfDistinctLampsFacingTheObject) {
  for (const int count : {96, 48, 12}) {
    const std::vector<cv::Vec3f> lights = lumevo_synth::gridLights(count);
    ASSERT_EQ(static_cast<int>(lights.size()), count);
    std::set<std::pair<int, int>> seen;
    double widest = 0;
    for (const cv::Vec3f& l : lights) {
      EXPECT_NEAR(cv::norm(l), 1.0, 1e-5);
      widest = std::max(widest, std::acos(double(l[2])) * kDegrees);
      seen.insert({static_cast<int>(std::lround(1e4 * l[0])),
                   static_cast<int>(std::lround(1e4 * l[1]))});
    }
    EXPECT_EQ(static_cast<int>(seen.size()), count) << count << " lamps";
    // Tilted enough to tell normals apart, never grazing.
    EXPECT_GT(widest, 30.0) << count;
    EXPECT_LT(widest, 45.0) << count;
  }
}

TEST(renderProxy, EveryObjectIsSixteenBitWithUnitNormalsOnItsMask) {
  const std::vector<cv::Vec3f> lights = lumevo_synth::gridLights(12);
  const std::vector<float> intensities = lumevo_synth::gridIntensities(12, 1);
  for (const std::string& object : lumevo_synth::proxyObjects()) {
    const lumevo_synth::ProxySet set =
        lumevo_synth::renderProxy(object, lights, intensities, 153, 128);
    ASSERT_EQ(set.images.size(), lights.size()) << object;
    EXPECT_GT(cv::countNonZero(set.mask), 153 * 128 / 5) << object;
    for (const cv::Mat& image : set.images) {
      EXPECT_EQ(image.type(), CV_16UC1);
      cv::Mat outside = image.clone();
      outside.setTo(0, set.mask);
      EXPECT_EQ(cv::countNonZero(outside), 0) << object;
    }
    for (int y = 0; y < 128; ++y) {
      for (int x = 0; x < 153; ++x) {
        if (set.mask.at<uint8_t>(y, x) != 0) {
          ASSERT_NEAR(cv::norm(set.normals.at<cv::Vec3f>(y, x)), 1.0, 1e-4);
        }
      }
    }
  }
  EXPECT_TRUE(
      lumevo_synth::renderProxy("teapot", lights, intensities).images.empty());
}

// The folded objects' concavities are brightened beyond what direct light
// gives them, the ball is not: the bias the estimators are measured under
// is really there.
TEST(renderProxy, ConcavitiesOfTheFoldedObjectsAreBrightened) {
  const std::vector<cv::Vec3f> lights = lumevo_synth::gridLights(12);
  const std::vector<float> ones(12, 1.0f);
  for (const auto& c :
       {std::make_pair("ball", false), std::make_pair("harvest-like", true)}) {
    const lumevo_synth::ProxySet set =
        lumevo_synth::renderProxy(c.first, lights, ones, 204, 171);
    // The least-squares fit of every pixel's observations: where light is
    // added that no normal explains, the albedo comes out too bright and
    // the residuals positive on the dim side.
    cv::Mat n(set.mask.size(), CV_32FC3), p(set.mask.size(), CV_32F),
        q(set.mask.size(), CV_32F), pinv;
    cv::invert(lightMatrix(lights), pinv, cv::DECOMP_SVD);
    Reporter quiet;
    ReportRecorder silence(quiet);
    getSurfaceNormals(n, p, q, pinv, set.images, quiet);
    const double error = meanAngle(n, set.normals, set.mask);
    std::cout << c.first << ": least squares " << error << " degrees\n";
    if (c.second) {
      EXPECT_GT(error, 10.0) << c.first;
    } else {
      EXPECT_LT(error, 6.0) << c.first;
    }
  }
}

// The benchmark-shaped ball at 16 bits under lamps of unequal brightness,
// equalised as --light-intensities does, at 12 and 96 lights: the diffuse
// solve rejects the saturating lobe and the attached shadows and stays
// well below least squares.
TEST(renderProxy, DiffuseSolvesTheGlossyBallAtEveryGridSize) {
  ThreadPool pool(3);
  for (const int count : {12, 96}) {
    const std::vector<cv::Vec3f> lights = lumevo_synth::gridLights(count);
    const std::vector<float> intensities =
        lumevo_synth::gridIntensities(count, 2);
    lumevo_synth::ProxySet set =
        lumevo_synth::renderProxy("ball", lights, intensities, 204, 171);
    const float dimmest =
        *std::min_element(intensities.begin(), intensities.end());
    for (size_t i = 0; i < set.images.size(); ++i)
      set.images[i].convertTo(set.images[i], CV_16U, dimmest / intensities[i]);
    const cv::Mat rows = lightMatrix(lights);
    const cv::Size size = set.mask.size();
    cv::Mat n(size, CV_32FC3), p(size, CV_32F), q(size, CV_32F), pinv;
    Reporter quiet;
    ReportRecorder silence(quiet);
    cv::invert(rows, pinv, cv::DECOMP_SVD);
    getSurfaceNormals(n, p, q, pinv, set.images, quiet);
    const double leastSquares = meanAngle(n, set.normals, set.mask);
    ASSERT_TRUE(getDiffuseSurfaceNormals(
        n, p, q, rows, set.images, set.mask, nullptr, pool, quiet));
    const double diffuse = meanAngle(n, set.normals, set.mask);
    EXPECT_LT(diffuse, 1.0) << count << " lights";
    EXPECT_LT(diffuse, 0.4 * leastSquares) << count << " lights";
  }
}

// Where the photographs fit the model to within their noise (true lights,
// 16 bits, many lamps), the residual scale shrinks to what the start's own
// residuals show: a lobe's tail that a fixed share of the albedo would let
// in is rejected, on the ball and on the shadowed bodies alike.
TEST(renderProxy, DiffuseScaleTightensWhereThePhotographsFitTheModel) {
  ThreadPool pool(3);
  const std::vector<cv::Vec3f> lights = lumevo_synth::gridLights(96);
  const std::vector<float> ones(96, 1.0f);
  const cv::Mat rows = lightMatrix(lights);
  for (const char* object : {"ball", "bear-like", "cat-like"}) {
    const lumevo_synth::ProxySet set =
        lumevo_synth::renderProxy(object, lights, ones, 306, 256);
    const cv::Size size = set.mask.size();
    double error[2] = {0, 0};
    for (int adaptive = 0; adaptive < 2; ++adaptive) {
      diffuse_normals_detail::Parameters parameters;
      if (adaptive == 0) parameters.adaptive = 0.0f;
      cv::Mat n(size, CV_32FC3), p(size, CV_32F), q(size, CV_32F);
      Reporter quiet;
      ReportRecorder silence(quiet);
      ASSERT_TRUE(diffuse_normals_detail::solve(n,
                                                p,
                                                q,
                                                rows,
                                                set.images,
                                                set.mask,
                                                nullptr,
                                                pool,
                                                parameters,
                                                quiet));
      error[adaptive] = meanAngle(n, set.normals, set.mask);
    }
    std::cout << object << ": fixed scale " << error[0] << ", adaptive "
              << error[1] << " degrees\n";
    EXPECT_LT(error[1], 0.85 * error[0]) << object;
  }
}

}  // namespace
