#include "poisson_heights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <random>

#include "bilateral_heights.hpp"
#include "heights.hpp"
#include "opencv_on_pool.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

// Gradients whose step means are exactly the differences of `heights`: along
// each column p is chosen so that -(p(y) + p(y + 1)) / 2 = h(y + 1) - h(y),
// and q likewise along each row. The least-squares solution is then the
// heights themselves, up to an offset per connected part.
void exactGradients(const cv::Mat& heights, cv::Mat& p, cv::Mat& q) {
  p.create(heights.size(), CV_32F);
  q.create(heights.size(), CV_32F);
  for (int x = 0; x < heights.cols; ++x) {
    p.at<float>(0, x) = 0.1f;
    for (int y = 0; y + 1 < heights.rows; ++y) {
      p.at<float>(y + 1, x) =
          -2.0f * (heights.at<float>(y + 1, x) - heights.at<float>(y, x)) -
          p.at<float>(y, x);
    }
  }
  for (int y = 0; y < heights.rows; ++y) {
    q.at<float>(y, 0) = -0.2f;
    for (int x = 0; x + 1 < heights.cols; ++x) {
      q.at<float>(y, x + 1) =
          -2.0f * (heights.at<float>(y, x + 1) - heights.at<float>(y, x)) -
          q.at<float>(y, x);
    }
  }
}

cv::Mat smoothField(int rows, int cols, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  cv::Mat h(rows, cols, CV_32F);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) h.at<float>(y, x) = value(random);
  cv::GaussianBlur(h, h, cv::Size(0, 0), 1.5);
  return h;
}

// Largest difference after removing the best offset over `where`.
double offsetFreeError(const cv::Mat& a,
                       const cv::Mat& b,
                       const cv::Mat& where) {
  cv::Mat d = a - b;
  d -= cv::mean(d, where)[0];
  d = cv::abs(d);
  double worst = 0;
  cv::minMaxLoc(d, nullptr, &worst, nullptr, nullptr, where);
  return worst;
}

struct Size {
  int rows, cols;
};

class FrameSizes : public ::testing::TestWithParam<Size> {};

// Every route recovers exactly integrable heights, and the two transform
// routes agree with the masked solver on a full mask.
TEST_P(FrameSizes, RecoversExactlyIntegrableHeights) {
  const Size size = GetParam();
  const cv::Mat truth = smoothField(size.rows, size.cols, 3);
  cv::Mat p, q;
  exactGradients(truth, p, q);
  const cv::Mat all(truth.size(), CV_8U, cv::Scalar(255));
  const cv::Mat cosine = poisson_detail::frameHeights(p, q, false);
  const cv::Mat mirrored = poisson_detail::frameHeights(p, q, true);
  int iterations = 0;
  const cv::Mat masked = poisson_detail::maskedHeights(p, q, all, &iterations);
  const double kTolerance = 2e-3;  // px, on heights of a few px
  EXPECT_LT(offsetFreeError(cosine, truth, all), kTolerance);
  EXPECT_LT(offsetFreeError(mirrored, truth, all), kTolerance);
  EXPECT_LT(offsetFreeError(masked, truth, all), kTolerance)
      << iterations << " iterations";
  EXPECT_NEAR(cv::mean(cosine)[0], 0.0, 1e-4);
  EXPECT_NEAR(cv::mean(mirrored)[0], 0.0, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(EvenOddAndPrime,
                         FrameSizes,
                         ::testing::Values(Size{64, 48},
                                           Size{63, 47},
                                           Size{1, 17},
                                           Size{31, 1},
                                           Size{97, 61},
                                           Size{120, 160}));

// Two separate parts and a hole: each part comes back exactly, sits on a
// zero border, and everything outside is 0.
TEST(poissonHeights, MaskedPartsComeBackExactlyOnZeroBorders) {
  const cv::Mat truth = smoothField(80, 100, 5);
  cv::Mat p, q;
  exactGradients(truth, p, q);
  cv::Mat mask = cv::Mat::zeros(truth.size(), CV_8U);
  cv::circle(mask, cv::Point(30, 40), 22, cv::Scalar(255), -1);
  cv::circle(mask, cv::Point(30, 40), 6, cv::Scalar(0), -1);
  cv::rectangle(mask, cv::Rect(62, 10, 30, 60), cv::Scalar(200), -1);
  // The rectangle's gradients are not the truth's outside the mask: any
  // value there must not matter.
  p.setTo(1e6, mask == 0);
  q.setTo(-1e6, mask == 0);
  const cv::Mat h = poissonHeights(p, q, mask);
  ASSERT_EQ(h.size(), truth.size());
  cv::Mat labels;
  const int parts = cv::connectedComponents(mask != 0, labels, 4);
  ASSERT_EQ(parts, 3);
  for (int label = 1; label < parts; ++label) {
    const cv::Mat part = labels == label;
    EXPECT_LT(offsetFreeError(h, truth, part), 2e-3) << "part " << label;
    cv::Mat inner;
    // The border as the solver takes it: a 4-neighbour outside.
    cv::erode(part,
              inner,
              cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3)));
    const cv::Mat border = part & ~inner;
    EXPECT_NEAR(cv::mean(h, border)[0], 0.0, 1e-4) << "part " << label;
  }
  EXPECT_EQ(cv::countNonZero((h != 0) & (mask == 0)), 0);
}

// The masked solvers cut their loops into blocks of rows and sum the blocks
// in a fixed order: on one thread or many, a map large enough to be shared
// out (with parts on the frame's edge and noisy, uneven gradients) comes
// back with the same bytes, and so do the bilateral heights and breaks.
TEST(poissonHeights, MaskedHeightsDoNotDependOnTheThreadCount) {
  const int rows = 420, cols = 530;
  const cv::Mat truth = smoothField(rows, cols, 9);
  cv::Mat p, q;
  exactGradients(truth, p, q);
  cv::Mat noise(rows, cols, CV_32FC2);
  cv::randn(noise, 0.0, 0.3);
  cv::Mat channels[2];
  cv::split(noise, channels);
  p += channels[0];
  q += channels[1];
  cv::Mat mask = cv::Mat::zeros(rows, cols, CV_8U);
  cv::circle(mask, cv::Point(200, 210), 190, cv::Scalar(255), -1);
  cv::rectangle(mask, cv::Rect(420, 0, 110, 300), cv::Scalar(255), -1);
  cv::line(mask, cv::Point(0, 200), cv::Point(400, 220), cv::Scalar(0), 3);
  struct Run {
    cv::Mat poisson, bilateral, breaks;
  };
  auto runOn = [&](int threads) {
    ThreadPool pool(threads);
    OpenCvOnPool onPool(pool);
    Run run;
    run.poisson = poissonHeights(p, q, mask);
    run.bilateral = bilateralHeights(p, q, mask, &run.breaks);
    return run;
  };
  const Run one = runOn(1);
  ASSERT_EQ(one.poisson.size(), mask.size());
  ASSERT_EQ(one.bilateral.size(), mask.size());
  auto same = [](const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           std::equal(a.datastart, a.dataend, b.datastart);
  };
  for (const int threads : {3, 8}) {
    const Run many = runOn(threads);
    EXPECT_TRUE(same(one.poisson, many.poisson)) << threads << " threads";
    EXPECT_TRUE(same(one.bilateral, many.bilateral)) << threads << " threads";
    EXPECT_TRUE(same(one.breaks, many.breaks)) << threads << " threads";
  }
}

cv::Mat gradientsOf(const cv::Mat& normals, int channel) {
  cv::Mat g(normals.size(), CV_32F);
  for (int y = 0; y < g.rows; ++y)
    for (int x = 0; x < g.cols; ++x) {
      const cv::Vec3f n = normals.at<cv::Vec3f>(y, x);
      g.at<float>(y, x) = n[channel] / n[2];
    }
  return g;
}

// The synthesised dome at its true scale: the FFT path halves it, the
// Poisson solve does not, on the whole frame and inside the dome's mask.
TEST(poissonHeights, SynthesisedDomeAtTrueScale) {
  const auto lights = lumevo_synth::makeLightDirections(12, 1);
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(lights, 320, 240, 1);
  const cv::Mat p = gradientsOf(set.normals, 0),
                q = gradientsOf(set.normals, 1);
  double top = 0;
  cv::minMaxLoc(set.heights, nullptr, &top);
  struct Case {
    const char* name;
    cv::Mat heights, where;
  };
  const cv::Mat all(set.heights.size(), CV_8U, cv::Scalar(255));
  const Case cases[] = {
      {"fft", globalHeights(p, q), all},
      {"poisson, frame", poissonHeights(p, q), all},
      {"poisson, mask", poissonHeights(p, q, set.mask), set.mask}};
  for (const Case& c : cases) {
    // Scale and RMS after removing the best offset over the region.
    const cv::Scalar meanTruth = cv::mean(set.heights, c.where);
    const cv::Scalar meanFound = cv::mean(c.heights, c.where);
    cv::Mat t = set.heights - meanTruth[0], f = c.heights - meanFound[0];
    t.setTo(0, c.where == 0);
    f.setTo(0, c.where == 0);
    const double scale = t.dot(f) / t.dot(t);
    const double rms =
        cv::norm(f, t) / std::sqrt(double(cv::countNonZero(c.where)));
    std::cout << "dome 320 x 240, peak " << top << " px, " << c.name
              << ": scale " << scale << ", RMS " << rms << " px" << std::endl;
    if (std::string(c.name) == "fft") {
      EXPECT_LT(scale, 0.6);
    } else {
      EXPECT_NEAR(scale, 1.0, 0.02) << c.name;
      EXPECT_LT(rms, 0.5) << c.name;
    }
  }
}

TEST(poissonHeights, InputsThatDoNotFitGiveEmpty) {
  const cv::Mat g = cv::Mat::zeros(4, 5, CV_32F);
  struct Case {
    cv::Mat p, q, mask;
  };
  const Case cases[] = {{cv::Mat(), cv::Mat(), cv::Mat()},
                        {g, cv::Mat::zeros(4, 4, CV_32F), cv::Mat()},
                        {cv::Mat::zeros(4, 5, CV_64F), g, cv::Mat()},
                        {g, g, cv::Mat::zeros(4, 4, CV_8U)},
                        {g, g, cv::Mat::zeros(4, 5, CV_32F)}};
  for (const Case& c : cases) {
    Reporter reporter;
    ReportRecorder recorder(reporter);
    const cv::Mat h = poissonHeights(c.p, c.q, c.mask, reporter);
    EXPECT_TRUE(h.empty());
    const std::string err = recorder.text(ReportKind::kError);
    EXPECT_EQ(lumevo_test::lineCount(err), 1) << err;
    EXPECT_EQ(recorder.text(), err);
  }
  // An empty mask region: nothing to solve, all zeros.
  const cv::Mat h = poissonHeights(g, g, cv::Mat::zeros(4, 5, CV_8U));
  ASSERT_EQ(h.size(), g.size());
  EXPECT_EQ(cv::countNonZero(h), 0);
}

}  // namespace
