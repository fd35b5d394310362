#include "heights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <tuple>
#include <vector>

#include "exact_dft.hpp"
#include "psm_synth.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The integration exactly as written for cv::dft, with the height spectrum
// +i (u P + v Q) / d and the self-mirrored frequencies cleared, as an
// independent reference for the fast path.
cv::Mat referenceHeights(const cv::Mat& p, const cv::Mat& q) {
  cv::Mat P, Q;
  cv::dft(p, P, cv::DFT_COMPLEX_OUTPUT);
  cv::dft(q, Q, cv::DFT_COMPLEX_OUTPUT);
  cv::Mat Z = cv::Mat::zeros(p.size(), CV_32FC2);
  for (int i = 0; i < p.rows; ++i) {
    for (int j = 0; j < p.cols; ++j) {
      if ((2 * i) % p.rows == 0 && (2 * j) % p.cols == 0) continue;
      const float u = std::sin(static_cast<float>((2.0 * i) * kPi / p.rows));
      const float v = std::sin(static_cast<float>((2.0 * j) * kPi / p.cols));
      const float s = static_cast<float>(double(u) * u + double(v) * v);
      const float d = 2.0f * s + s * s;
      const cv::Vec2f a = P.at<cv::Vec2f>(i, j), b = Q.at<cv::Vec2f>(i, j);
      Z.at<cv::Vec2f>(i, j) =
          cv::Vec2f(-(u * a[1] + v * b[1]) / d, (u * a[0] + v * b[0]) / d);
    }
  }
  cv::dft(Z, Z, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  return Z;
}

// Gradients of heights as the normal map defines them (p = -dh/drow,
// q = -dh/dcol), by symmetric differences on the periodic grid.
void periodicGradients(const cv::Mat& h, cv::Mat& p, cv::Mat& q) {
  p.create(h.size(), CV_32F);
  q.create(h.size(), CV_32F);
  for (int y = 0; y < h.rows; ++y) {
    for (int x = 0; x < h.cols; ++x) {
      const int yu = (y + h.rows - 1) % h.rows, yd = (y + 1) % h.rows;
      const int xl = (x + h.cols - 1) % h.cols, xr = (x + 1) % h.cols;
      p.at<float>(y, x) = -(h.at<float>(yd, x) - h.at<float>(yu, x)) / 2.0f;
      q.at<float>(y, x) = -(h.at<float>(y, xr) - h.at<float>(y, xl)) / 2.0f;
    }
  }
}

cv::Mat randomField(int rows, int cols, unsigned seed) {
  cv::Mat field(rows, cols, CV_32F);
  cv::RNG rng(seed);
  rng.fill(field, cv::RNG::UNIFORM, -1.0, 1.0);
  return field;
}

TEST(globalHeights, FlatAndDegenerateInputsGiveZeros) {
  const double kTolerance = 1e-5;
  struct Case {
    int rows, cols;
    float p, q;
  };
  // Zero gradients, a tilted plane (all in the discarded zero frequency) and
  // a single pixel, on fast and on prime sides.
  for (const Case& c : {Case{1, 1, 0.7f, -0.3f},
                        Case{16, 24, 0.f, 0.f},
                        Case{16, 24, 0.5f, 0.f},
                        Case{13, 17, 0.f, -2.f},
                        Case{31, 1, 1.f, 1.f},
                        Case{1, 29, 0.f, 3.f}}) {
    const cv::Mat h =
        globalHeights(cv::Mat(c.rows, c.cols, CV_32F, cv::Scalar(c.p)),
                      cv::Mat(c.rows, c.cols, CV_32F, cv::Scalar(c.q)));
    ASSERT_EQ(h.type(), CV_32F);
    ASSERT_EQ(h.size(), cv::Size(c.cols, c.rows));
    EXPECT_LT(cv::norm(h, cv::NORM_INF), kTolerance)
        << c.rows << " x " << c.cols;
  }
}

// A periodic mode h = cos(2 pi (k y / R + l x / C)) with symmetric-difference
// gradients integrates to h / (2 + s), s = u^2 + v^2: raised where h is
// raised, scaled by the regularisation, on fast and on prime sizes alike.
class SingleFrequency
    : public ::testing::TestWithParam<std::tuple<int, int, int, int>> {};

TEST_P(SingleFrequency, IntegratesToTheScaledHeights) {
  const auto [rows, cols, k, l] = GetParam();
  cv::Mat h(rows, cols, CV_32F);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      h.at<float>(y, x) = static_cast<float>(
          std::cos(2.0 * kPi * (double(k) * y / rows + double(l) * x / cols)));
    }
  }
  cv::Mat p, q;
  periodicGradients(h, p, q);
  const double u = std::sin(2.0 * kPi * k / rows),
               v = std::sin(2.0 * kPi * l / cols);
  const double gain = 1.0 / (2.0 + u * u + v * v);
  const cv::Mat result = globalHeights(p, q);
  const double kTolerance = 2e-4;
  EXPECT_LT(cv::norm(result, h * gain, cv::NORM_INF), kTolerance);
}

INSTANTIATE_TEST_SUITE_P(FastAndPrimeSizes,
                         SingleFrequency,
                         ::testing::Values(std::make_tuple(32, 48, 1, 0),
                                           std::make_tuple(32, 48, 0, 2),
                                           std::make_tuple(32, 48, 3, -5),
                                           std::make_tuple(31, 37, 1, 1),
                                           std::make_tuple(31, 37, -4, 2),
                                           std::make_tuple(64, 37, 5, 3),
                                           std::make_tuple(29, 40, 2, 7)));

TEST(globalHeights, ResultHasZeroMeanAndWraps) {
  const cv::Mat p = randomField(40, 30, 1), q = randomField(40, 30, 2);
  const cv::Mat h = globalHeights(p, q);
  EXPECT_NEAR(cv::mean(h)[0], 0.0, 1e-6);
  // Periodic: shifting the gradients by whole rows and columns shifts the
  // heights the same way, so the borders are linked like inner pixels. On
  // these even sides it also fails when the rounding noise of the Nyquist
  // frequencies is let through (a checkerboard that does not shift along).
  auto roll = [](const cv::Mat& m, int dy, int dx) {
    cv::Mat out(m.size(), m.type());
    for (int y = 0; y < m.rows; ++y) {
      for (int x = 0; x < m.cols; ++x) {
        out.at<float>((y + dy) % m.rows, (x + dx) % m.cols) = m.at<float>(y, x);
      }
    }
    return out;
  };
  const cv::Mat shifted = globalHeights(roll(p, 7, 11), roll(q, 7, 11));
  EXPECT_LT(cv::norm(shifted, roll(h, 7, 11), cv::NORM_INF), 1e-4);
}

// The exact-size transform of the fast path agrees with cv::dft itself on
// prime and other slow sides (where cv::dft is slow but still exact).
class ExactTransform : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ExactTransform, MatchesPlainDft) {
  const auto [rows, cols] = GetParam();
  cv::Mat complex;
  cv::merge(std::vector<cv::Mat>{randomField(rows, cols, 3),
                                 randomField(rows, cols, 4)},
            complex);
  for (bool inverse : {false, true}) {
    cv::Mat expected;
    cv::dft(complex, expected, inverse ? cv::DFT_INVERSE : 0);
    cv::Mat actual = complex.clone();
    exactDft2D(actual, inverse);
    const double kRelative = 2e-6;
    EXPECT_LT(cv::norm(actual, expected, cv::NORM_INF),
              kRelative * std::sqrt(double(rows) * cols) *
                  cv::norm(complex, cv::NORM_INF))
        << rows << " x " << cols << (inverse ? " inverse" : " forward");
  }
  const cv::Mat p = randomField(rows, cols, 5), q = randomField(rows, cols, 6);
  const cv::Mat reference = referenceHeights(p, q);
  EXPECT_LT(cv::norm(globalHeights(p, q), reference, cv::NORM_INF),
            1e-4 * std::max(1.0, cv::norm(reference, cv::NORM_INF)))
      << rows << " x " << cols;
}

INSTANTIATE_TEST_SUITE_P(SlowSides,
                         ExactTransform,
                         ::testing::Values(std::make_tuple(1, 7),
                                           std::make_tuple(2, 3),
                                           std::make_tuple(7, 1),
                                           std::make_tuple(31, 37),
                                           std::make_tuple(97, 64),
                                           std::make_tuple(60, 101),
                                           std::make_tuple(211, 127),
                                           std::make_tuple(14, 22),
                                           std::make_tuple(33, 49)));

// On fast sides the integration is split into row and column transforms on
// several threads; each element must be the very float of the three
// single-threaded 2-D cv::dft calls, whatever the sides' parity, the
// thread count and the gradients (smooth or noise).
class FastSides : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FastSides, BitIdenticalToTheTwoDimensionalTransforms) {
  const auto [rows, cols] = GetParam();
  const cv::Mat p = randomField(rows, cols, 7), q = randomField(rows, cols, 8);
  const cv::Mat reference = referenceHeights(p, q);
  const int threads = cv::getNumThreads();
  for (int use : {threads, 1, 3}) {
    cv::setNumThreads(use);
    const cv::Mat h = globalHeights(p, q);
    ASSERT_EQ(h.size(), reference.size());
    ASSERT_EQ(h.type(), CV_32F);
    EXPECT_EQ(std::memcmp(h.data, reference.data, h.total() * sizeof(float)), 0)
        << rows << " x " << cols << " on " << use
        << " threads: " << cv::norm(h, reference, cv::NORM_INF);
  }
  cv::setNumThreads(threads);
}

INSTANTIATE_TEST_SUITE_P(EvenOddAndThin,
                         FastSides,
                         ::testing::Values(std::make_tuple(1, 8),
                                           std::make_tuple(8, 1),
                                           std::make_tuple(2, 2),
                                           std::make_tuple(2, 9),
                                           std::make_tuple(15, 9),
                                           std::make_tuple(9, 16),
                                           std::make_tuple(12, 20),
                                           std::make_tuple(243, 250),
                                           std::make_tuple(300, 400),
                                           std::make_tuple(375, 512)));

// Long slow sides, one through the convolution of length n - 1 (3001, a
// prime after a fast length) and one through the chirp (2003: 2002 is slow),
// against cv::dft in double precision, whose own error is far below float's.
TEST(exactDftAxis, LongSlowSidesMatchADoublePrecisionDft) {
  for (const int cols : {3001, 2003}) {
    cv::Mat complex;
    cv::merge(
        std::vector<cv::Mat>{randomField(2, cols, 8), randomField(2, cols, 9)},
        complex);
    cv::Mat wide;
    complex.convertTo(wide, CV_64FC2);
    for (bool inverse : {false, true}) {
      cv::Mat expected;
      cv::dft(wide, expected, cv::DFT_ROWS | (inverse ? cv::DFT_INVERSE : 0));
      cv::Mat actual = complex.clone();
      exactDftAxis(actual, 1, inverse);
      actual.convertTo(actual, CV_64FC2);
      const double kRelative = 2e-6;
      EXPECT_LT(
          cv::norm(actual, expected, cv::NORM_INF),
          kRelative * std::sqrt(double(cols)) * cv::norm(complex, cv::NORM_INF))
          << cols << (inverse ? " inverse" : " forward");
    }
  }
}

TEST(exactDftAxis, TransformsOnlyTheGivenAxis) {
  cv::Mat complex;
  cv::merge(
      std::vector<cv::Mat>{randomField(19, 23, 7), randomField(19, 23, 8)},
      complex);
  cv::Mat rows = complex.clone(), columns = complex.clone();
  exactDftAxis(rows, 1, false);
  exactDftAxis(columns, 0, false);
  cv::Mat expectedRows, expectedColumns;
  cv::dft(complex, expectedRows, cv::DFT_ROWS);
  cv::dft(complex.t(), expectedColumns, cv::DFT_ROWS);
  EXPECT_LT(cv::norm(rows, expectedRows, cv::NORM_INF), 1e-4);
  EXPECT_LT(cv::norm(columns, cv::Mat(expectedColumns.t()), cv::NORM_INF),
            1e-4);
}

// The synthesised dome is raised towards the camera; its integrated heights
// must be a dome too, not a bowl.
TEST(globalHeights, SynthesisedDomeComesOutRaised) {
  const auto lights = lumevo_synth::makeLightDirections(12, 1);
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(lights, 160, 120, 1);
  cv::Mat p(set.normals.size(), CV_32F), q(set.normals.size(), CV_32F);
  for (int y = 0; y < p.rows; ++y) {
    for (int x = 0; x < p.cols; ++x) {
      const cv::Vec3f n = set.normals.at<cv::Vec3f>(y, x);
      p.at<float>(y, x) = n[0] / n[2];
      q.at<float>(y, x) = n[1] / n[2];
    }
  }
  const cv::Mat h = globalHeights(p, q);
  cv::Mat truth = set.heights - cv::mean(set.heights)[0];
  cv::Mat correlation;
  cv::matchTemplate(h, truth, correlation, cv::TM_CCOEFF_NORMED);
  const double r = correlation.at<float>(0, 0);
  // Up to an offset: the residual once both are zero-mean; and after the
  // best scale, which undoes the damping of low frequencies by 1 / (1 +
  // lambda).
  const double rms =
      cv::norm(h, truth, cv::NORM_L2) / std::sqrt(double(h.total()));
  const double scale = truth.dot(h) / h.dot(h);
  const double scaledRms =
      cv::norm(h * scale, truth, cv::NORM_L2) / std::sqrt(double(h.total()));
  double top = 0;
  cv::minMaxLoc(truth, nullptr, &top);
  std::cout << "dome 160 x 120: correlation " << r << ", peak " << top
            << " px, RMS " << rms << " px, best scale " << scale
            << ", RMS after scale " << scaledRms << " px" << std::endl;
  EXPECT_GT(r, 0.99);
  EXPECT_GT(scale, 1.5);
  EXPECT_LT(scale, 2.5);
  EXPECT_LT(scaledRms, 0.05 * top);
}

TEST(globalHeights, MismatchedGradientsGiveEmpty) {
  EXPECT_TRUE(globalHeights(cv::Mat(), cv::Mat()).empty());
  EXPECT_TRUE(
      globalHeights(cv::Mat::zeros(4, 4, CV_32F), cv::Mat::zeros(4, 5, CV_32F))
          .empty());
  EXPECT_TRUE(
      globalHeights(cv::Mat::zeros(4, 4, CV_64F), cv::Mat::zeros(4, 4, CV_64F))
          .empty());
}

}  // namespace
