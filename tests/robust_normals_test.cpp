#include "robust_normals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "albedo.hpp"
#include "normals.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "test_support.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Scene {
  std::vector<cv::Mat> grey, colour;
  cv::Mat lights, truth, mask, albedo;
};

cv::Mat lightMatrix(const std::vector<cv::Vec3f>& lights) {
  cv::Mat m(static_cast<int>(lights.size()), 3, CV_32F);
  for (int i = 0; i < m.rows; ++i)
    for (int c = 0; c < 3; ++c) m.at<float>(i, c) = lights[i][c];
  return m;
}

// The bumpy dome at twice its relief under lights up to 55 degrees off the
// axis, so that it shadows itself and the ground, with a specular lobe of
// known strength and exponent.
Scene hardScene(int lights, bool shadows, double specular) {
  const std::vector<cv::Vec3f> directions =
      lumevo_synth::makeLightDirections(lights, 11, 15.0, 55.0);
  lumevo_synth::SceneEffects effects;
  effects.relief = 2.0;
  effects.castShadows = shadows;
  effects.specularIntensity = specular;
  effects.specularPower = 20.0;
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(directions, 160, 120, 4, effects);
  Scene scene;
  for (const cv::Mat& image : set.images) {
    cv::Mat g;
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    scene.grey.push_back(g);
  }
  scene.colour = set.images;
  scene.albedo = set.albedo;
  scene.lights = lightMatrix(directions);
  scene.truth = set.normals;
  scene.mask = set.mask;
  return scene;
}

struct Errors {
  double mean = 0, p90 = 0;
};

// Angular errors in degrees over the mask's pixels.
Errors angularErrors(const cv::Mat& found,
                     const cv::Mat& truth,
                     const cv::Mat& mask) {
  std::vector<double> errors;
  for (int y = 0; y < found.rows; ++y) {
    for (int x = 0; x < found.cols; ++x) {
      if (mask.at<uint8_t>(y, x) == 0) continue;
      const cv::Vec3f a = found.at<cv::Vec3f>(y, x),
                      b = truth.at<cv::Vec3f>(y, x);
      const double c = a.dot(b) / (cv::norm(a) * cv::norm(b));
      errors.push_back(std::acos(std::min(1.0, std::max(-1.0, c))) * 180 / kPi);
    }
  }
  Errors e;
  for (double v : errors) e.mean += v;
  e.mean /= errors.size();
  std::sort(errors.begin(), errors.end());
  e.p90 = errors[static_cast<size_t>(0.9 * (errors.size() - 1))];
  return e;
}

cv::Mat solveLeastSquares(const Scene& s) {
  cv::Mat pseudoInverse;
  cv::invert(s.lights, pseudoInverse, cv::DECOMP_SVD);
  cv::Mat n = cv::Mat::zeros(s.truth.size(), CV_32FC3);
  cv::Mat p = cv::Mat::zeros(s.truth.size(), CV_32F), q = p.clone();
  Reporter quiet;
  ReportRecorder silence(quiet);
  getSurfaceNormals(n, p, q, pseudoInverse, s.grey, quiet);
  return n;
}

cv::Mat solveRobust(const Scene& s,
                    const cv::Mat& mask = cv::Mat(),
                    std::vector<cv::Mat>* weights = nullptr) {
  cv::Mat n = cv::Mat::zeros(s.truth.size(), CV_32FC3);
  cv::Mat p = cv::Mat::zeros(s.truth.size(), CV_32F), q = p.clone();
  Reporter quiet;
  ReportRecorder silence(quiet);
  EXPECT_TRUE(
      getRobustSurfaceNormals(n, p, q, s.lights, s.grey, mask, weights, quiet));
  return n;
}

struct Case {
  const char* name;
  int lights;
  bool shadows;
  double specular;
  double robustMeanBound;  // degrees, over the dome
};

class HardScenes : public ::testing::TestWithParam<Case> {};

// The accuracy table: least squares against the robust estimator on the
// dome, with the true lights. Printed for the record; the robust estimator
// must beat least squares on the mean and the 90th percentile.
TEST_P(HardScenes, RobustBeatsLeastSquares) {
  const Case c = GetParam();
  const Scene s = hardScene(c.lights, c.shadows, c.specular);
  const Errors ls = angularErrors(solveLeastSquares(s), s.truth, s.mask);
  const Errors robust = angularErrors(solveRobust(s), s.truth, s.mask);
  std::cout << "normals, " << c.name << ", " << c.lights
            << " lights: least squares mean " << ls.mean << " p90 " << ls.p90
            << " degrees; robust mean " << robust.mean << " p90 " << robust.p90
            << " degrees" << std::endl;
  EXPECT_LT(robust.mean, ls.mean);
  EXPECT_LE(robust.p90, ls.p90);
  EXPECT_LT(robust.mean, c.robustMeanBound);
}

INSTANTIATE_TEST_SUITE_P(
    ShadowsAndSpecular,
    HardScenes,
    ::testing::Values(Case{"shadows and specular 0.4^20", 12, true, 0.4, 3.0},
                      Case{"shadows and specular 0.4^20", 48, true, 0.4, 2.0},
                      Case{"cast shadows", 12, true, 0.0, 3.0},
                      Case{"cast shadows", 48, true, 0.0, 3.0},
                      Case{"specular 0.4^20", 12, false, 0.4, 2.0},
                      Case{"specular 0.4^20", 48, false, 0.4, 2.0}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.shadows ? "Shadows" : "NoShadows") +
             (info.param.specular > 0 ? "Specular" : "Matte") +
             std::to_string(info.param.lights);
    });

// On a plain Lambertian set without shadows nothing is an outlier: the
// robust normals are the least-squares ones up to 8-bit rounding.
TEST(getRobustSurfaceNormals, MatchesLeastSquaresOnCleanLambertianSets) {
  const std::vector<cv::Vec3f> directions =
      lumevo_synth::makeLightDirections(12, 1);
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(directions, 96, 64, 1);
  Scene s;
  for (const cv::Mat& image : set.images) {
    cv::Mat g;
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    s.grey.push_back(g);
  }
  s.lights = lightMatrix(directions);
  s.truth = set.normals;
  const cv::Mat all(s.truth.size(), CV_8U, cv::Scalar(255));
  const Errors ls = angularErrors(solveLeastSquares(s), s.truth, all);
  const Errors robust = angularErrors(solveRobust(s), s.truth, all);
  EXPECT_LT(robust.mean, ls.mean + 0.1);
  EXPECT_LT(robust.mean, 1.0);
}

// One pixel, six lights, a known normal: a saturated highlight, a cast
// shadow (0) and an attached shadow are all left out, and the weights say
// so.
TEST(getRobustSurfaceNormals, RejectsHighlightAndShadowsOfOnePixel) {
  const cv::Vec3f n = cv::normalize(cv::Vec3f(0.3f, -0.2f, 0.9f));
  const std::vector<cv::Vec3f> lights = {
      cv::normalize(cv::Vec3f(0.5f, 0.0f, 0.8f)),
      cv::normalize(cv::Vec3f(-0.5f, 0.1f, 0.8f)),
      cv::normalize(cv::Vec3f(0.0f, 0.5f, 0.8f)),
      cv::normalize(cv::Vec3f(0.1f, -0.6f, 0.8f)),
      cv::normalize(cv::Vec3f(0.3f, 0.3f, 0.9f)),
      cv::normalize(cv::Vec3f(-0.3f, -0.3f, 0.9f)),
      cv::normalize(cv::Vec3f(-0.95f, 0.3f, 0.05f))};
  const float albedo = 200.0f;
  std::vector<cv::Mat> grey;
  for (const cv::Vec3f& l : lights) {
    const float shade = std::max(0.0f, n.dot(l));
    grey.push_back(
        cv::Mat(1, 1, CV_8U, cv::Scalar(std::round(albedo * shade))));
  }
  grey[2].setTo(255);  // highlight
  grey[4].setTo(0);    // cast shadow
  Scene s;
  s.grey = grey;
  s.lights = lightMatrix(lights);
  s.truth = cv::Mat(1, 1, CV_32FC3, cv::Scalar(n[0], n[1], n[2]));
  std::vector<cv::Mat> weights;
  const cv::Mat found = solveRobust(s, cv::Mat(), &weights);
  const double kDegrees = 1.0;
  EXPECT_LT(
      angularErrors(found, s.truth, cv::Mat(1, 1, CV_8U, cv::Scalar(1))).mean,
      kDegrees);
  ASSERT_EQ(weights.size(), lights.size());
  EXPECT_EQ(weights[2].at<uint8_t>(0, 0), 0);
  EXPECT_EQ(weights[4].at<uint8_t>(0, 0), 0);
  EXPECT_EQ(weights[6].at<uint8_t>(0, 0), 0);  // faces away from the normal
  EXPECT_GT(weights[0].at<uint8_t>(0, 0), 200);
  // Least squares bends the same pixel by far more.
  const Errors ls = angularErrors(
      solveLeastSquares(s), s.truth, cv::Mat(1, 1, CV_8U, cv::Scalar(1)));
  EXPECT_GT(ls.mean, 5.0);
}

// Mean relative error of an albedo map over the mask, all three channels.
double albedoError(const cv::Mat& found,
                   const cv::Mat& truth,
                   const cv::Mat& mask) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < found.rows; ++y) {
    for (int x = 0; x < found.cols; ++x) {
      if (mask.at<uint8_t>(y, x) == 0) continue;
      for (int c = 0; c < 3; ++c) {
        sum += std::abs(found.at<cv::Vec3f>(y, x)[c] -
                        truth.at<cv::Vec3f>(y, x)[c]) /
               truth.at<cv::Vec3f>(y, x)[c];
        ++count;
      }
    }
  }
  return sum / count;
}

// The albedo against the fixed normal: with the robust normals and their
// observation weights, the shadows and the lobe stay out of the colour.
TEST(computeAlbedo, RobustWeightsKeepShadowsAndHighlightsOut) {
  const Scene s = hardScene(12, true, 0.4);
  const cv::Mat lsAlbedo =
      computeAlbedo(solveLeastSquares(s), s.lights, s.colour);
  std::vector<cv::Mat> weights;
  const cv::Mat robust = solveRobust(s, cv::Mat(), &weights);
  const cv::Mat robustAlbedo =
      computeAlbedo(robust, s.lights, s.colour, weights);
  const double ls = albedoError(lsAlbedo, s.albedo, s.mask);
  const double weighted = albedoError(robustAlbedo, s.albedo, s.mask);
  std::cout << "albedo, shadows and specular 0.4^20, 12 lights: mean relative "
               "error least squares "
            << ls << ", robust with its weights " << weighted << std::endl;
  EXPECT_LT(weighted, 0.5 * ls);
  EXPECT_LT(weighted, 0.05);
}

// The AVX2 and SSE2 code solve the same pixels to the same normals, up to
// the rounding of fused multiply-adds.
TEST(getRobustSurfaceNormals, WideAndNarrowVectorsAgree) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
    GTEST_SKIP() << "no AVX2 and FMA here; only the SSE2 code runs";
  const Scene s = hardScene(12, true, 0.4);
  cv::Mat n[2], p[2], q[2];
  for (int wide = 0; wide < 2; ++wide) {
    n[wide] = cv::Mat::zeros(s.truth.size(), CV_32FC3);
    p[wide] = cv::Mat::zeros(s.truth.size(), CV_32F);
    q[wide] = p[wide].clone();
    Reporter quiet;
    ReportRecorder silence(quiet);
    robust_normals_detail::solve(n[wide],
                                 p[wide],
                                 q[wide],
                                 s.lights,
                                 s.grey,
                                 cv::Mat(),
                                 nullptr,
                                 wide == 1,
                                 quiet);
  }
  // A pixel whose biweight decision flips on the last bit may move; almost
  // none do.
  const double kNormalTolerance = 1e-4;
  cv::Mat difference;
  cv::absdiff(n[0], n[1], difference);
  const int moved = cv::countNonZero(difference.reshape(1) > kNormalTolerance);
  EXPECT_LT(moved, static_cast<int>(n[0].total() / 1000)) << moved;
}

TEST(getRobustSurfaceNormals, OutsideTheMaskIsFlatBackground) {
  Scene s = hardScene(12, true, 0.4);
  cv::Mat mask = cv::Mat::zeros(s.truth.size(), CV_8U);
  cv::rectangle(mask, cv::Rect(40, 30, 50, 40), cv::Scalar(1), -1);
  std::vector<cv::Mat> weights;
  const cv::Mat masked = solveRobust(s, mask, &weights);
  const cv::Mat whole = solveRobust(s);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      if (mask.at<uint8_t>(y, x)) {
        ASSERT_EQ(masked.at<cv::Vec3f>(y, x), whole.at<cv::Vec3f>(y, x));
      } else {
        ASSERT_EQ(masked.at<cv::Vec3f>(y, x), cv::Vec3f(0, 0, 1));
        for (const cv::Mat& w : weights) ASSERT_EQ(w.at<uint8_t>(y, x), 0);
      }
    }
  }
}

// Unsaturated outliers, which only the reweighting can find: a lobe well
// above the Lambertian value and a cast shadow that dims a light without
// reaching the shadow threshold. Each is weighted out and the normal stays.
TEST(getRobustSurfaceNormals, ReweightingRejectsUnsaturatedOutliers) {
  const cv::Vec3f n = cv::normalize(cv::Vec3f(-0.2f, 0.25f, 0.95f));
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 5, 15.0, 45.0);
  const float albedo = 180.0f;
  struct Outlier {
    const char* name;
    int light;
    float factor;  // of the Lambertian value
  };
  const Outlier cases[] = {
      {"lobe", 3, 1.5f}, {"dimmed", 7, 0.5f}, {"none", 0, 1.0f}};
  for (const Outlier& c : cases) {
    Scene s;
    for (size_t k = 0; k < lights.size(); ++k) {
      float value = albedo * std::max(0.0f, n.dot(lights[k]));
      if (static_cast<int>(k) == c.light) value *= c.factor;
      s.grey.push_back(cv::Mat(1, 1, CV_8U, cv::Scalar(std::round(value))));
    }
    s.lights = lightMatrix(lights);
    s.truth = cv::Mat(1, 1, CV_32FC3, cv::Scalar(n[0], n[1], n[2]));
    std::vector<cv::Mat> weights;
    const cv::Mat found = solveRobust(s, cv::Mat(), &weights);
    const cv::Mat one(1, 1, CV_8U, cv::Scalar(1));
    EXPECT_LT(angularErrors(found, s.truth, one).mean, 0.5) << c.name;
    ASSERT_EQ(weights.size(), lights.size());
    for (size_t k = 0; k < lights.size(); ++k) {
      const int w = weights[k].at<uint8_t>(0, 0);
      if (c.factor != 1.0f && static_cast<int>(k) == c.light) {
        EXPECT_EQ(w, 0) << c.name << " light " << k;
      } else {
        EXPECT_GT(w, 200) << c.name << " light " << k;
      }
    }
  }
}

// A pixel's normal and weights do not depend on its neighbours: pixels of
// the hard scene, solved again in a shuffled row (so that each meets other
// pixels in its vector and some end a row alone), come out bit for bit the
// same, in both vector widths.
TEST(getRobustSurfaceNormals, EachPixelIsSolvedAsIfAlone) {
  const Scene s = hardScene(12, true, 0.4);
  const bool wideToo =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  std::vector<cv::Point> picked;
  for (int y = 1; y < s.truth.rows; y += 7)
    for (int x = (3 * y) % 11; x < s.truth.cols; x += 13)
      picked.emplace_back(x, y);
  std::mt19937 random(3);
  std::shuffle(picked.begin(), picked.end(), random);
  const int cols = static_cast<int>(picked.size());
  std::vector<cv::Mat> row;
  for (const cv::Mat& g : s.grey) {
    cv::Mat r(1, cols, CV_8U);
    for (int i = 0; i < cols; ++i)
      r.at<uint8_t>(0, i) = g.at<uint8_t>(picked[i]);
    row.push_back(r);
  }
  for (int wide = 0; wide < (wideToo ? 2 : 1); ++wide) {
    auto solve = [&](const std::vector<cv::Mat>& grey,
                     cv::Mat& n,
                     std::vector<cv::Mat>& weights) {
      n = cv::Mat::zeros(grey.front().size(), CV_32FC3);
      cv::Mat p = cv::Mat::zeros(grey.front().size(), CV_32F), q = p.clone();
      Reporter quiet;
      ReportRecorder silence(quiet);
      robust_normals_detail::solve(
          n, p, q, s.lights, grey, cv::Mat(), &weights, wide == 1, quiet);
    };
    cv::Mat whole, shuffled;
    std::vector<cv::Mat> wholeWeights, shuffledWeights;
    solve(s.grey, whole, wholeWeights);
    solve(row, shuffled, shuffledWeights);
    for (int i = 0; i < cols; ++i) {
      ASSERT_EQ(shuffled.at<cv::Vec3f>(0, i), whole.at<cv::Vec3f>(picked[i]))
          << "wide " << wide << " at " << picked[i];
      for (size_t k = 0; k < wholeWeights.size(); ++k) {
        ASSERT_EQ(shuffledWeights[k].at<uint8_t>(0, i),
                  wholeWeights[k].at<uint8_t>(picked[i]))
            << "wide " << wide << " light " << k << " at " << picked[i];
      }
    }
  }
}

TEST(getRobustSurfaceNormals, InputsThatDoNotFitAreReported) {
  const Scene s = hardScene(12, false, 0.0);
  const cv::Size size = s.truth.size();
  struct Bad {
    const char* name;
    cv::Mat lights;
    std::vector<cv::Mat> grey;
    cv::Mat mask;
    cv::Size mapSize;
  };
  std::vector<cv::Mat> fewer(s.grey.begin(), s.grey.end() - 1);
  const Bad cases[] = {
      {"no lights", cv::Mat(), s.grey, cv::Mat(), size},
      {"light count", s.lights, fewer, cv::Mat(), size},
      {"mask size", s.lights, s.grey, cv::Mat::zeros(3, 3, CV_8U), size},
      {"map size", s.lights, s.grey, cv::Mat(), cv::Size(5, 5)}};
  for (const Bad& c : cases) {
    cv::Mat n = cv::Mat::zeros(c.mapSize, CV_32FC3);
    cv::Mat p = cv::Mat::zeros(c.mapSize, CV_32F), q = p.clone();
    Reporter reporter;
    ReportRecorder recorder(reporter);
    EXPECT_FALSE(getRobustSurfaceNormals(
        n, p, q, c.lights, c.grey, c.mask, nullptr, reporter))
        << c.name;
    const std::string err = recorder.text(ReportKind::kError);
    EXPECT_EQ(lumevo_test::lineCount(err), 1) << c.name << ": " << err;
    EXPECT_EQ(recorder.text(ReportKind::kWarning), "") << c.name;
  }
}

}  // namespace
