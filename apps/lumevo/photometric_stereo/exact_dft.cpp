#include "exact_dft.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <vector>

namespace {

// Signals transformed together in one cv::dft call: enough to amortise the
// call, few enough that a block of buffers stays in the cache.
constexpr int kBlockSignals = 16;

using Complex = cv::Vec2f;

inline Complex multiply(Complex a, Complex b) {
  return Complex(a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0]);
}

bool isPrime(int n) {
  if (n < 2) return false;
  for (int d = 2; static_cast<int64_t>(d) * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

int64_t powerModulo(int64_t base, int64_t exponent, int64_t modulus) {
  int64_t result = 1;
  base %= modulus;
  for (; exponent > 0; exponent >>= 1) {
    if (exponent & 1) result = result * base % modulus;
    base = base * base % modulus;
  }
  return result;
}

// The smallest generator of the multiplicative group modulo the prime n.
int primitiveRoot(int n) {
  std::vector<int> factors;
  int rest = n - 1;
  for (int d = 2; static_cast<int64_t>(d) * d <= rest; ++d) {
    if (rest % d == 0) {
      factors.push_back(d);
      while (rest % d == 0) rest /= d;
    }
  }
  if (rest > 1) factors.push_back(rest);
  for (int g = 2; g < n; ++g) {
    bool generates = true;
    for (const int f : factors)
      generates = generates && powerModulo(g, (n - 1) / f, n) != 1;
    if (generates) return g;
  }
  return 1;
}

// Everything that depends only on the length and the direction.
struct Plan {
  int n = 0;
  // A prime length whose predecessor is a fast one goes through Rader's
  // cyclic convolution of length n - 1, about a quarter of the work of
  // Bluestein's (two transforms of length n - 1 instead of two of >= 2n - 1).
  bool rader = false;
  std::vector<int> gather;   // g^p mod n: input index of convolution slot p
  std::vector<int> scatter;  // g^-q mod n: output index of slot q
  bool bluestein = false;
  int m = 0;                    // convolution length of Bluestein
  std::vector<Complex> chirp;   // w_k = e^{sign i pi k^2 / n}, k < n
  std::vector<Complex> kernel;  // DFT of the conjugate chirp, scaled by 1/m
};

Plan makePlan(int n, bool inverse) {
  Plan plan;
  plan.n = n;
  if (isFastDftLength(n)) return plan;
  const double sign = inverse ? 1.0 : -1.0;
  if (isPrime(n) && isFastDftLength(n - 1)) {
    // X_0 = sum of x; for q < n - 1, X_{g^-q} = x_0 + sum_p x_{g^p} b_{q-p},
    // b_p = e^{sign 2 pi i g^-p / n}: a cyclic convolution in p.
    plan.rader = true;
    plan.m = n - 1;
    const int g = primitiveRoot(n);
    const int gInverse = static_cast<int>(powerModulo(g, n - 2, n));
    plan.gather.resize(plan.m);
    plan.scatter.resize(plan.m);
    cv::Mat kernel(1, plan.m, CV_32FC2);
    int64_t forward = 1, backward = 1;
    for (int p = 0; p < plan.m; ++p) {
      plan.gather[p] = static_cast<int>(forward);
      plan.scatter[p] = static_cast<int>(backward);
      const double angle =
          sign * 2.0 * CV_PI * static_cast<double>(backward) / n;
      kernel.at<Complex>(0, p) = Complex(static_cast<float>(std::cos(angle)),
                                         static_cast<float>(std::sin(angle)));
      forward = forward * g % n;
      backward = backward * gInverse % n;
    }
    cv::dft(kernel, kernel, 0);
    kernel *= 1.0 / plan.m;
    plan.kernel.assign(kernel.ptr<Complex>(0), kernel.ptr<Complex>(0) + plan.m);
    return plan;
  }
  plan.bluestein = true;
  plan.m = cv::getOptimalDFTSize(2 * n - 1);
  plan.chirp.resize(n);
  for (int k = 0; k < n; ++k) {
    // k^2 reduced modulo 2n keeps the angle small, so that the chirp of a
    // long signal is as exact as that of a short one.
    const int64_t k2 =
        static_cast<int64_t>(k) * k % (2 * static_cast<int64_t>(n));
    const double angle = sign * CV_PI * static_cast<double>(k2) / n;
    plan.chirp[k] = Complex(static_cast<float>(std::cos(angle)),
                            static_cast<float>(std::sin(angle)));
  }
  // The convolution kernel conj(w) spans offsets -(n-1) .. n-1; it wraps
  // around the cyclic buffer of length m without overlapping itself.
  cv::Mat kernel = cv::Mat::zeros(1, plan.m, CV_32FC2);
  Complex* b = kernel.ptr<Complex>(0);
  for (int k = 0; k < n; ++k) {
    const Complex conjugate(plan.chirp[k][0], -plan.chirp[k][1]);
    b[k] = conjugate;
    if (k > 0) b[plan.m - k] = conjugate;
  }
  cv::dft(kernel, kernel, 0);
  kernel *= 1.0 / plan.m;
  plan.kernel.assign(kernel.ptr<Complex>(0), kernel.ptr<Complex>(0) + plan.m);
  return plan;
}

// Transforms `count` signals held in the rows of `buffer` (count x width,
// width = m for Bluestein, else n); the first n elements of each row hold the
// signal on entry and its transform on return.
void transformBuffer(const Plan& plan,
                     cv::Mat& buffer,
                     cv::Mat& scratch,
                     bool inverse) {
  if (plan.rader) {
    scratch.create(buffer.rows, plan.m, CV_32FC2);
    for (int s = 0; s < buffer.rows; ++s) {
      const Complex* row = buffer.ptr<Complex>(s);
      Complex* slot = scratch.ptr<Complex>(s);
      for (int p = 0; p < plan.m; ++p) slot[p] = row[plan.gather[p]];
    }
    cv::dft(scratch, scratch, cv::DFT_ROWS);
    for (int s = 0; s < buffer.rows; ++s) {
      Complex* slot = scratch.ptr<Complex>(s);
      for (int p = 0; p < plan.m; ++p)
        slot[p] = multiply(slot[p], plan.kernel[p]);
    }
    cv::dft(scratch, scratch, cv::DFT_ROWS | cv::DFT_INVERSE);
    for (int s = 0; s < buffer.rows; ++s) {
      Complex* row = buffer.ptr<Complex>(s);
      const Complex* slot = scratch.ptr<Complex>(s);
      const Complex first = row[0];
      double sum0 = first[0], sum1 = first[1];
      for (int k = 1; k < plan.n; ++k) {
        sum0 += row[k][0];
        sum1 += row[k][1];
      }
      for (int q = 0; q < plan.m; ++q) row[plan.scatter[q]] = first + slot[q];
      row[0] = Complex(static_cast<float>(sum0), static_cast<float>(sum1));
    }
    return;
  }
  if (!plan.bluestein) {
    cv::dft(buffer, buffer, cv::DFT_ROWS | (inverse ? cv::DFT_INVERSE : 0));
    return;
  }
  for (int s = 0; s < buffer.rows; ++s) {
    Complex* row = buffer.ptr<Complex>(s);
    for (int k = 0; k < plan.n; ++k) row[k] = multiply(row[k], plan.chirp[k]);
    std::fill(row + plan.n, row + plan.m, Complex(0, 0));
  }
  cv::dft(buffer, buffer, cv::DFT_ROWS);
  for (int s = 0; s < buffer.rows; ++s) {
    Complex* row = buffer.ptr<Complex>(s);
    for (int k = 0; k < plan.m; ++k) row[k] = multiply(row[k], plan.kernel[k]);
  }
  cv::dft(buffer, buffer, cv::DFT_ROWS | cv::DFT_INVERSE);
  for (int s = 0; s < buffer.rows; ++s) {
    Complex* row = buffer.ptr<Complex>(s);
    for (int k = 0; k < plan.n; ++k) row[k] = multiply(row[k], plan.chirp[k]);
  }
}

}  // namespace

bool isFastDftLength(int n) { return n >= 1 && cv::getOptimalDFTSize(n) == n; }

void exactDftAxis(cv::Mat& data, int axis, bool inverse) {
  if (data.empty() || data.type() != CV_32FC2) return;
  const int length = axis == 1 ? data.cols : data.rows;
  const int signals = axis == 1 ? data.rows : data.cols;
  const Plan plan = makePlan(length, inverse);
  const int width = plan.bluestein ? plan.m : plan.n;
  const int blocks = (signals + kBlockSignals - 1) / kBlockSignals;
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
    cv::Mat buffer(kBlockSignals, width, CV_32FC2), scratch;
    for (int block = range.start; block < range.end; ++block) {
      const int first = block * kBlockSignals;
      const int count = std::min(kBlockSignals, signals - first);
      cv::Mat used = buffer.rowRange(0, count);
      if (axis == 1) {
        for (int s = 0; s < count; ++s) {
          std::copy_n(
              data.ptr<Complex>(first + s), length, used.ptr<Complex>(s));
        }
      } else {
        // Gathering a block of columns row by row reads whole cache lines.
        for (int y = 0; y < length; ++y) {
          const Complex* source = data.ptr<Complex>(y) + first;
          for (int s = 0; s < count; ++s) used.at<Complex>(s, y) = source[s];
        }
      }
      transformBuffer(plan, used, scratch, inverse);
      if (axis == 1) {
        for (int s = 0; s < count; ++s) {
          std::copy_n(
              used.ptr<Complex>(s), length, data.ptr<Complex>(first + s));
        }
      } else {
        for (int y = 0; y < length; ++y) {
          Complex* target = data.ptr<Complex>(y) + first;
          for (int s = 0; s < count; ++s) target[s] = used.at<Complex>(s, y);
        }
      }
    }
  });
}

void exactDft2D(cv::Mat& data, bool inverse) {
  exactDftAxis(data, 1, inverse);
  exactDftAxis(data, 0, inverse);
}
