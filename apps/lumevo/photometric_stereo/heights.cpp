#include "heights.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <vector>

#include "exact_dft.hpp"
#include "reporter.hpp"

namespace {

// First- and second-order regularisation weights of the integration.
constexpr float kLambda = 1.0f;
constexpr float kMu = 1.0f;

// sin(2 pi i / n) for every frequency index, the argument formed in double
// and the sine taken in single precision.
std::vector<float> frequencySines(int n) {
  std::vector<float> sines(n);
  for (int i = 0; i < n; ++i) {
    sines[i] = std::sin(static_cast<float>((2.0 * i) * CV_PI / n));
  }
  return sines;
}

// Height spectrum of one frequency from the gradient spectra. A surface
// raised towards the camera has p = -dh/drow, whose spectrum is -i u H with
// the sine u as the symmetric difference operator; so +i (u P + v Q) / d
// recovers H (scaled by s / d), not -H.
inline cv::Vec2f heightSpectrum(float u, float v, cv::Vec2f P, cv::Vec2f Q) {
  const float s = static_cast<float>(static_cast<double>(u) * u +
                                     static_cast<double>(v) * v);
  const float d = (1.0f + kLambda) * s + kMu * s * s;
  return cv::Vec2f(-(u * P[1] + v * Q[1]) / d, (u * P[0] + v * Q[0]) / d);
}

// The frequencies that are their own mirror: (0, 0) and, on even sides, the
// Nyquist ones. Real gradients have real spectra there, so the height
// spectrum i (u P + v Q) / d is imaginary and a real result drops it. But
// their single-precision sines are not 0 (sin(float(pi)) = -8.7e-8), d is
// about 1e-14, and the rounding noise in Im P and Im Q would come back
// multiplied by several million as a checkerboard over the whole map. They
// are set to 0, as the exact sines would give.
void clearSelfConjugateFrequencies(cv::Mat& Z) {
  for (int i : {0, Z.rows / 2}) {
    for (int j : {0, Z.cols / 2}) {
      if ((2 * i) % Z.rows == 0 && (2 * j) % Z.cols == 0)
        Z.at<cv::Vec2f>(i, j) = cv::Vec2f(0, 0);
    }
  }
}

// Runs body(start, end) over [0, count) cut into a few blocks per thread.
// Blocks never overlap and each 1-D transform sees only its own row, so the
// result does not depend on the number of threads.
template <typename Body>
void forBlocks(int count, const Body& body) {
  const int blocks = std::max(1, std::min(count, 4 * cv::getNumThreads()));
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      const int start =
          static_cast<int>(static_cast<int64_t>(count) * b / blocks);
      const int end =
          static_cast<int>(static_cast<int64_t>(count) * (b + 1) / blocks);
      if (start < end) body(start, end);
    }
  });
}

// Row transforms of a real map, columns 0 ... cols / 2 of their spectra
// only, transposed (row j of the result is column j of the row spectra).
// cv::dft on the whole map runs these row transforms first and then the
// complex transforms of the same columns; the other columns are their
// conjugate mirrors and are not needed.
cv::Mat halfRowSpectraTransposed(const cv::Mat& field) {
  const int rows = field.rows, cols = field.cols, half = cols / 2 + 1;
  cv::Mat transposed(half, rows, CV_32FC2);
  forBlocks(rows, [&](int start, int end) {
    cv::Mat spectra;
    cv::dft(field.rowRange(start, end),
            spectra,
            cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
    cv::Mat target = transposed.colRange(start, end);
    cv::transpose(spectra.colRange(0, half), target);
  });
  return transposed;
}

// The transform as cv::dft computes it when both sides are fast lengths:
// forward, the row transforms and then the column transforms; inverse with a
// real output, the column transforms of columns 0 ... cols / 2 (the only ones
// cv::dft reads), then the complex-to-real row transforms, then the scale.
// Split into independent 1-D transforms, they run on all threads and give
// bit for bit the result of the three 2-D calls.
cv::Mat plainHeights(const cv::Mat& p, const cv::Mat& q) {
  const int rows = p.rows, cols = p.cols, half = cols / 2 + 1;
  cv::Mat P = halfRowSpectraTransposed(p);
  cv::Mat Q = halfRowSpectraTransposed(q);
  const std::vector<float> u = frequencySines(rows);
  const std::vector<float> v = frequencySines(cols);
  // Per band of columns: their forward transforms, the height spectrum and
  // its inverse column transforms, written over P while the band is in
  // cache.
  forBlocks(half, [&](int start, int end) {
    cv::Mat pBand = P.rowRange(start, end), qBand = Q.rowRange(start, end);
    cv::dft(pBand, pBand, cv::DFT_ROWS);
    cv::dft(qBand, qBand, cv::DFT_ROWS);
    for (int j = start; j < end; ++j) {
      cv::Vec2f* zRow = P.ptr<cv::Vec2f>(j);
      const cv::Vec2f* qRow = Q.ptr<cv::Vec2f>(j);
      for (int i = 0; i < rows; ++i) {
        zRow[i] = heightSpectrum(u[i], v[j], zRow[i], qRow[i]);
      }
      // (0, 0) and the other self-mirrored frequencies, as
      // clearSelfConjugateFrequencies does.
      if ((2 * j) % cols == 0) {
        for (int i : {0, rows / 2}) {
          if ((2 * i) % rows == 0) zRow[i] = cv::Vec2f(0, 0);
        }
      }
    }
    cv::dft(pBand, pBand, cv::DFT_INVERSE | cv::DFT_ROWS);
  });
  Q.release();
  cv::Mat heights(rows, cols, CV_32F);
  const float scale =
      static_cast<float>(1.0 / (static_cast<double>(rows) * cols));
  forBlocks(rows, [&](int start, int end) {
    cv::Mat spectra(end - start, cols, CV_32FC2);
    cv::Mat left = spectra.colRange(0, half);
    cv::transpose(P.colRange(start, end), left);
    // The row transform reads only columns 0 ... cols / 2; the rest is their
    // conjugate mirror, so the rows hold a valid symmetric spectrum anyway.
    for (int r = 0; r < spectra.rows; ++r) {
      cv::Vec2f* row = spectra.ptr<cv::Vec2f>(r);
      for (int j = half; j < cols; ++j) {
        row[j] = cv::Vec2f(row[cols - j][0], -row[cols - j][1]);
      }
    }
    cv::Mat out = heights.rowRange(start, end);
    cv::dft(spectra, out, cv::DFT_INVERSE | cv::DFT_ROWS | cv::DFT_REAL_OUTPUT);
    out *= scale;
  });
  return heights;
}

// The single-threaded calls for maps too thin to split into rows and
// columns, where cv::dft runs a 1-D transform.
cv::Mat plainHeightsSerial(const cv::Mat& p, const cv::Mat& q) {
  const int rows = p.rows, cols = p.cols;
  cv::Mat P, Q;
  cv::dft(p, P, cv::DFT_COMPLEX_OUTPUT);
  cv::dft(q, Q, cv::DFT_COMPLEX_OUTPUT);
  const std::vector<float> u = frequencySines(rows);
  const std::vector<float> v = frequencySines(cols);
  cv::Mat Z(rows, cols, CV_32FC2);
  Z.at<cv::Vec2f>(0, 0) = cv::Vec2f(0, 0);
  for (int i = 0; i < rows; ++i) {
    const cv::Vec2f* pRow = P.ptr<cv::Vec2f>(i);
    const cv::Vec2f* qRow = Q.ptr<cv::Vec2f>(i);
    cv::Vec2f* zRow = Z.ptr<cv::Vec2f>(i);
    for (int j = (i == 0 ? 1 : 0); j < cols; ++j) {
      zRow[j] = heightSpectrum(u[i], v[j], pRow[j], qRow[j]);
    }
  }
  clearSelfConjugateFrequencies(Z);
  cv::dft(Z, Z, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  return Z;
}

// The same integration through the exact transform of any size. p and q
// travel together as one complex field p + i q; their spectra separate by
// conjugate symmetry: P(k) = (F(k) + conj F(-k)) / 2 and
// Q(k) = (F(k) - conj F(-k)) / 2i.
cv::Mat exactHeights(const cv::Mat& p, const cv::Mat& q) {
  const int rows = p.rows, cols = p.cols;
  cv::Mat F;
  cv::merge(std::vector<cv::Mat>{p, q}, F);
  exactDft2D(F, false);
  const std::vector<float> u = frequencySines(rows);
  const std::vector<float> v = frequencySines(cols);
  cv::Mat Z = cv::Mat::zeros(rows, cols, CV_32FC2);
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const cv::Vec2f* fRow = F.ptr<cv::Vec2f>(i);
      const cv::Vec2f* mirrorRow = F.ptr<cv::Vec2f>(i == 0 ? 0 : rows - i);
      cv::Vec2f* zRow = Z.ptr<cv::Vec2f>(i);
      for (int j = (i == 0 ? 1 : 0); j < cols; ++j) {
        const cv::Vec2f f = fRow[j];
        const cv::Vec2f m = mirrorRow[j == 0 ? 0 : cols - j];
        const cv::Vec2f P(0.5f * (f[0] + m[0]), 0.5f * (f[1] - m[1]));
        const cv::Vec2f Q(0.5f * (f[1] + m[1]), 0.5f * (m[0] - f[0]));
        zRow[j] = heightSpectrum(u[i], v[j], P, Q);
      }
    }
  });
  clearSelfConjugateFrequencies(Z);
  exactDft2D(Z, true);
  cv::Mat heights;
  cv::extractChannel(Z, heights, 0);
  heights *= 1.0 / (static_cast<double>(rows) * cols);
  return heights;
}

}  // namespace

cv::Mat globalHeights(cv::Mat p, cv::Mat q, Reporter& reporter) {
  if (p.empty() || p.type() != CV_32F || q.type() != CV_32F ||
      q.size() != p.size()) {
    reporter.error()
        << "Error: The height map needs two gradient maps of one size, each of "
           "32-bit floats."
        << std::endl;
    return cv::Mat();
  }
  if (isFastDftLength(p.rows) && isFastDftLength(p.cols)) {
    if (p.rows < 2 || p.cols < 2) return plainHeightsSerial(p, q);
    return plainHeights(p, q);
  }
  return exactHeights(p, q);
}
