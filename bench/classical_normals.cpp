/*
 * Estimates a unit normal per masked pixel from grey images under known lights, in two independent
 * ways that share their first and last steps. The masked pixels are first gathered into a matrix
 * with a row per pixel and a column per light, along with their positions; at the end each solved
 * vector is scaled to unit length and written back at its position. One solver takes each row
 * alone and reweights its lights pass by pass, while the other splits the whole matrix into a
 * low-rank and a sparse part.
 */
#include "classical_normals.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "thread_pool.hpp"

namespace classical_normals {

namespace {

float fullScale(const cv::Mat& image) {
  return image.depth() == CV_16U ? 65535.0f : 255.0f;
}

// Observations of the masked pixels, one row of N values per pixel, and
// the pixels' positions.
cv::Mat observations(const std::vector<cv::Mat>& grey,
                     const cv::Mat& mask,
                     std::vector<cv::Point>& where) {
  where.clear();
  cv::findNonZero(mask, where);
  const int n = static_cast<int>(grey.size());
  cv::Mat d(static_cast<int>(where.size()), n, CV_32F);
  // The first image's depth sets the scale for the whole set, so the images must share one depth.
  // An 8-bit 51 becomes 51 / 255 = 0.2.
  const float scale = 1.0f / fullScale(grey.front());
  for (int i = 0; i < d.rows; ++i) {
    float* row = d.ptr<float>(i);
    for (int k = 0; k < n; ++k) {
      const cv::Point& at = where[size_t(i)];
      row[k] = scale * (grey[size_t(k)].depth() == CV_16U
                            ? grey[size_t(k)].at<uint16_t>(at)
                            : grey[size_t(k)].at<uint8_t>(at));
    }
  }
  return d;
}

// Dividing by the length drops the albedo that scales a solved vector: (0, 3, 4) gives (0, 0.6,
// 0.8). The negated test sends NaN to (0, 0, 1) as well as zero.
cv::Vec3f unitOrUp(double a, double b, double c) {
  const double length = std::sqrt(a * a + b * b + c * c);
  if (!(length > 0)) return cv::Vec3f(0, 0, 1);
  return cv::Vec3f(float(a / length), float(b / length), float(c / length));
}

// Solves the symmetric system M x = r by cofactors, m holding the upper triangle row by row: 00,
// 01, 02, 11, 12, 22. When the determinant is almost zero or NaN it returns false and leaves x
// untouched, which sparseBayesian relies on.
bool solve3(const double m[6], const double r[3], double x[3]) {
  const double c00 = m[3] * m[5] - m[4] * m[4], c01 = m[2] * m[4] - m[1] * m[5],
               c02 = m[1] * m[4] - m[2] * m[3], c11 = m[0] * m[5] - m[2] * m[2],
               c12 = m[1] * m[2] - m[0] * m[4], c22 = m[0] * m[3] - m[1] * m[1];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  if (!(std::fabs(det) > 1e-300)) return false;
  x[0] = (c00 * r[0] + c01 * r[1] + c02 * r[2]) / det;
  x[1] = (c01 * r[0] + c11 * r[1] + c12 * r[2]) / det;
  x[2] = (c02 * r[0] + c12 * r[1] + c22 * r[2]) / det;
  return true;
}

}  // namespace

cv::Mat sparseBayesian(const cv::Mat& lights,
                       const std::vector<cv::Mat>& grey,
                       const cv::Mat& mask,
                       ThreadPool& pool,
                       double noise,
                       int iterations) {
  std::vector<cv::Point> where;
  const cv::Mat d = observations(grey, mask, where);
  const int n = lights.rows;
  cv::Mat out(mask.size(), CV_32FC3, cv::Scalar(0, 0, 1));
  std::vector<double> l(size_t(n) * 3);
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) l[size_t(k) * 3 + c] = lights.at<float>(k, c);
  pool.parallelFor(
      0,
      d.rows,
      [&](int begin, int end) {
        std::vector<double> gamma(static_cast<size_t>(n)),
            w(static_cast<size_t>(n));
        for (int i = begin; i < end; ++i) {
          const float* y = d.ptr<float>(i);
          // Equal variances mean equal weights, so the first pass is plain least squares.
          std::fill(gamma.begin(), gamma.end(), 1.0);
          double x[3] = {0, 0, 1};
          for (int it = 0; it < iterations; ++it) {
            // The weighted least-squares normal under the current variances.
            double m[6] = {0, 0, 0, 0, 0, 0}, r[3] = {0, 0, 0};
            for (int k = 0; k < n; ++k) {
              const double* lk = &l[size_t(k) * 3];
              // A positive noise keeps the weight finite once a variance reaches 0: at 1e-6,
              // variance 1 weighs about 1 and variance 0 weighs 1e6.
              w[size_t(k)] = 1.0 / (noise + gamma[size_t(k)]);
              const double wk = w[size_t(k)];
              m[0] += wk * lk[0] * lk[0];
              m[1] += wk * lk[0] * lk[1];
              m[2] += wk * lk[0] * lk[2];
              m[3] += wk * lk[1] * lk[1];
              m[4] += wk * lk[1] * lk[2];
              m[5] += wk * lk[2] * lk[2];
              r[0] += wk * y[k] * lk[0];
              r[1] += wk * y[k] * lk[1];
              r[2] += wk * y[k] * lk[2];
            }
            // On failure x keeps the last solved normal, or (0, 0, 1) on the first pass.
            if (!solve3(m, r, x)) break;
            // The diagonal of L M^-1 L^T, through M^-1's columns.
            double inverse[9];
            // The inverse of a symmetric matrix is symmetric, so the columns stored here can be
            // read as rows below.
            for (int c = 0; c < 3; ++c) {
              const double e[3] = {
                  c == 0 ? 1.0 : 0.0, c == 1 ? 1.0 : 0.0, c == 2 ? 1.0 : 0.0};
              solve3(m, e, &inverse[c * 3]);
            }
            double change = 0;
            for (int k = 0; k < n; ++k) {
              const double* lk = &l[size_t(k) * 3];
              const double residual =
                  y[k] - (x[0] * lk[0] + x[1] * lk[1] + x[2] * lk[2]);
              double h = 0;
              for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                  h += lk[a] * inverse[a * 3 + b] * lk[b];
              const double g = gamma[size_t(k)], wk = w[size_t(k)];
              // The outlier's expected value is the share g / (noise + g) of the residual. Its
              // square plus its remaining variance becomes the next variance, so a light that fits
              // badly loses weight in the next pass.
              const double mean = g * wk * residual;
              const double projected = wk - wk * wk * h;
              const double next =
                  std::max(0.0, mean * mean + g - g * g * projected);
              change = std::max(change, std::fabs(next - g));
              gamma[size_t(k)] = next;
            }
            if (change < 1e-10) break;
          }
          out.at<cv::Vec3f>(where[size_t(i)]) = unitOrUp(x[0], x[1], x[2]);
        }
      },
      64);
  return out;
}

cv::Mat lowRankSparse(const cv::Mat& lights,
                      const std::vector<cv::Mat>& grey,
                      const cv::Mat& mask,
                      ThreadPool& pool,
                      double shadow,
                      int iterations) {
  std::vector<cv::Point> where;
  const cv::Mat d = observations(grey, mask, where);
  const int rows = d.rows, n = d.cols;
  cv::Mat out(mask.size(), CV_32FC3, cv::Scalar(0, 0, 1));
  if (rows == 0) return out;
  const cv::Mat observed = d >= shadow;
  cv::Mat a = cv::Mat::zeros(rows, n, CV_32F), e = a.clone(), y = a.clone();
  // Blocks of pixels, each computed on its own thread and summed.
  const int blocks = std::max(1, std::min(rows / 2048, 4 * pool.size()));
  // Contiguous ranges that cover each row once: 10000 rows in 4 blocks give 0-2500, 2500-5000 and
  // so on. The product is taken in 64 bits because 12 million rows times 256 blocks would overflow
  // an int.
  auto blockRange = [&](int b) {
    return cv::Range(int(int64_t(rows) * b / blocks),
                     int(int64_t(rows) * (b + 1) / blocks));
  };
  // Computes the N x N matrix X^T X as the sum of the blocks' own products. Each block writes only
  // its own slot and the sum runs afterwards on the calling thread, so no lock is needed.
  auto gram = [&](const cv::Mat& x) {
    std::vector<cv::Mat> parts(static_cast<size_t>(blocks));
    pool.parallelFor(
        0,
        blocks,
        [&](int begin, int end) {
          for (int b = begin; b < end; ++b) {
            cv::Mat part;
            cv::mulTransposed(x.rowRange(blockRange(b)),
                              part,
                              true,
                              cv::noArray(),
                              1.0,
                              CV_64F);
            parts[size_t(b)] = part;
          }
        },
        blocks);
    cv::Mat sum = cv::Mat::zeros(n, n, CV_64F);
    for (const cv::Mat& part : parts) sum += part;
    return sum;
  };
  // The spectral norm of D sets the first penalty, as the method's authors
  // do; lambda = 1 / sqrt(max(rows, columns)).
  cv::Mat eigenvalues, eigenvectors;
  cv::eigen(gram(d), eigenvalues, eigenvectors);
  // cv::eigen sorts eigenvalues in descending order, so the first is the squared spectral norm.
  // The floor keeps mu finite when every observation is 0.
  const double spectral = std::sqrt(std::max(1e-30, eigenvalues.at<double>(0)));
  const double lambda = 1.0 / std::sqrt(double(std::max(rows, n)));
  double mu = 1.25 / spectral;
  const double muMax = mu * 1e7, rho = 1.5;
  const double dNorm = cv::norm(d);
  cv::Mat x(rows, n, CV_32F);
  for (int it = 0; it < iterations; ++it) {
    // A: singular value thresholding of D - E + Y / mu, through the
    // eigenvectors of its Gram matrix (N is small).
    x = d - e + y * (1.0 / mu);
    cv::eigen(gram(x), eigenvalues, eigenvectors);
    cv::Mat shrink = cv::Mat::zeros(n, n, CV_64F);
    for (int k = 0; k < n; ++k) {
      const double sigma = std::sqrt(std::max(0.0, eigenvalues.at<double>(k)));
      // The first threshold, 1 / mu, is 0.8 of the spectral norm. With a norm of 50 it is 40, so
      // that singular value keeps (50 - 40) / 50 = 0.2 of itself and those up to 40 vanish.
      const double kept = sigma > 1.0 / mu ? (sigma - 1.0 / mu) / sigma : 0.0;
      if (kept == 0.0) continue;
      cv::Mat v = eigenvectors.row(k).t();
      shrink += kept * v * v.t();
    }
    cv::Mat shrinkF;
    shrink.convertTo(shrinkF, CV_32F);
    pool.parallelFor(
        0,
        blocks,
        [&](int begin, int end) {
          for (int b = begin; b < end; ++b) {
            // A header onto these rows of A; its size and type already match the product, so gemm
            // writes straight into A.
            cv::Mat part = a.rowRange(blockRange(b));
            cv::gemm(x.rowRange(blockRange(b)),
                     shrinkF,
                     1.0,
                     cv::noArray(),
                     0.0,
                     part);
          }
        },
        blocks);
    // E: soft thresholding on the observed entries; the missing ones take
    // whatever the data term leaves.
    const float threshold = float(lambda / mu);
    double residual = 0;
    for (int i = 0; i < rows; ++i) {
      const float* dr = d.ptr<float>(i);
      const float* ar = a.ptr<float>(i);
      float* er = e.ptr<float>(i);
      float* yr = y.ptr<float>(i);
      const uint8_t* o = observed.ptr<uint8_t>(i);
      for (int k = 0; k < n; ++k) {
        const float t = dr[k] - ar[k] + yr[k] / float(mu);
        // For a missing entry e takes all of t, which makes z equal -y / mu and returns the
        // multiplier to 0. Such entries add nothing to the residual beyond rounding, and the next
        // X takes its value there from A.
        er[k] = o[k] ? (t > threshold ? t - threshold
                                      : (t < -threshold ? t + threshold : 0.0f))
                     : t;
        const float z = dr[k] - ar[k] - er[k];
        yr[k] += float(mu) * z;
        residual += double(z) * z;
      }
    }
    // Growing mu lowers both thresholds and tightens D = A + E. The cap is reached after 40
    // increases, as 1.5^40 is just above 1e7.
    mu = std::min(mu * rho, muMax);
    if (std::sqrt(residual) < 1e-7 * dNorm) break;
  }
  cv::Mat pinv;
  // The 3 x N pseudo-inverse turns each row of A into the least-squares albedo-scaled normal.
  cv::invert(lights, pinv, cv::DECOMP_SVD);
  for (int i = 0; i < rows; ++i) {
    const float* ar = a.ptr<float>(i);
    double g[3] = {0, 0, 0};
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < 3; ++c) g[c] += pinv.at<float>(c, k) * ar[k];
    out.at<cv::Vec3f>(where[size_t(i)]) = unitOrUp(g[0], g[1], g[2]);
  }
  return out;
}

}  // namespace classical_normals
