#include "poisson_heights.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "exact_dft.hpp"
#include "grid_laplacian.hpp"
#include "reporter.hpp"

namespace {

// Right-hand side of the normal equations, one value per pixel: for every
// step between neighbours i -> j (down or right) with fitted difference g,
// +g at j and -g at i. Steps with an end outside the mask are left out, and
// a pixel outside has 0. Row y is written at b + y * stride.
void divergenceInto(const cv::Mat& p,
                    const cv::Mat& q,
                    const cv::Mat& mask,
                    float* b,
                    size_t stride) {
  const int rows = p.rows, cols = p.cols;
  auto inside = [&](int y, int x) {
    return mask.empty() || mask.ptr<uchar>(y)[x] != 0;
  };
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const float* pRow = p.ptr<float>(y);
      const float* qRow = q.ptr<float>(y);
      float* bRow = b + size_t(y) * stride;
      for (int x = 0; x < cols; ++x) {
        if (!inside(y, x)) {
          bRow[x] = 0.0f;
          continue;
        }
        float sum = 0.0f;
        // p = -dh/drow and q = -dh/dcol: the step down from (y, x) to
        // (y + 1, x) rises by -(p(y, x) + p(y + 1, x)) / 2.
        if (y > 0 && inside(y - 1, x))
          sum += -0.5f * (p.ptr<float>(y - 1)[x] + pRow[x]);
        if (y + 1 < rows && inside(y + 1, x))
          sum -= -0.5f * (pRow[x] + p.ptr<float>(y + 1)[x]);
        if (x > 0 && inside(y, x - 1)) sum += -0.5f * (qRow[x - 1] + qRow[x]);
        if (x + 1 < cols && inside(y, x + 1))
          sum -= -0.5f * (qRow[x] + qRow[x + 1]);
        bRow[x] = sum;
      }
    }
  });
}

cv::Mat divergence(const cv::Mat& p, const cv::Mat& q, const cv::Mat& mask) {
  cv::Mat b(p.rows, p.cols, CV_32F);
  divergenceInto(p, q, mask, b.ptr<float>(), b.step1());
  return b;
}

// Eigenvalues of the path graph's Laplacian on n nodes: 2 - 2 cos(pi k / n).
std::vector<double> pathEigenvalues(int n) {
  std::vector<double> values(n);
  for (int k = 0; k < n; ++k) values[k] = 2.0 - 2.0 * std::cos(CV_PI * k / n);
  return values;
}

// The cosine transform diagonalises the Laplacian of the grid with free
// borders; cv::dct computes it fast on even sides whose halves are fast DFT
// lengths.
cv::Mat cosineSolve(const cv::Mat& b) {
  cv::Mat spectrum;
  cv::dct(b, spectrum);
  const std::vector<double> u = pathEigenvalues(b.rows);
  const std::vector<double> v = pathEigenvalues(b.cols);
  cv::parallel_for_(cv::Range(0, b.rows), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      float* row = spectrum.ptr<float>(i);
      for (int j = 0; j < b.cols; ++j) {
        const double d = u[i] + v[j];
        row[j] = d > 0 ? static_cast<float>(row[j] / d) : 0.0f;
      }
    }
  });
  cv::Mat heights;
  cv::dct(spectrum, heights, cv::DCT_INVERSE);
  return heights;
}

// Any size: the frame mirrored into a 2 rows x 2 cols periodic one, whose
// cycle Laplacian the exact DFT diagonalises. A mirrored solution meets its
// mirror image across every border, which is the free border of the frame.
cv::Mat mirroredSolve(const cv::Mat& b) {
  const int rows = b.rows, cols = b.cols;
  cv::Mat extended = cv::Mat::zeros(2 * rows, 2 * cols, CV_32FC2);
  for (int y = 0; y < 2 * rows; ++y) {
    const float* source = b.ptr<float>(y < rows ? y : 2 * rows - 1 - y);
    cv::Vec2f* row = extended.ptr<cv::Vec2f>(y);
    for (int x = 0; x < 2 * cols; ++x)
      row[x][0] = source[x < cols ? x : 2 * cols - 1 - x];
  }
  exactDft2D(extended, false);
  std::vector<double> u(2 * rows), v(2 * cols);
  for (int k = 0; k < 2 * rows; ++k)
    u[k] = 2.0 - 2.0 * std::cos(CV_PI * k / rows);
  for (int k = 0; k < 2 * cols; ++k)
    v[k] = 2.0 - 2.0 * std::cos(CV_PI * k / cols);
  for (int i = 0; i < 2 * rows; ++i) {
    cv::Vec2f* row = extended.ptr<cv::Vec2f>(i);
    for (int j = 0; j < 2 * cols; ++j) {
      const double d = u[i] + v[j];
      row[j] =
          d > 1e-12 ? row[j] * static_cast<float>(1.0 / d) : cv::Vec2f(0, 0);
    }
  }
  exactDft2D(extended, true);
  cv::Mat heights(rows, cols, CV_32F);
  const float scale = static_cast<float>(1.0 / (4.0 * rows * cols));
  for (int y = 0; y < rows; ++y) {
    const cv::Vec2f* row = extended.ptr<cv::Vec2f>(y);
    float* out = heights.ptr<float>(y);
    for (int x = 0; x < cols; ++x) out[x] = row[x][0] * scale;
  }
  return heights;
}

// Relative residual at which the conjugate gradients stop: below the
// rounding of single-precision heights of a few thousand pixels.
constexpr double kTolerance = 1e-5;
constexpr int kMaxIterations = 500;

bool gradientsFit(const cv::Mat& p,
                  const cv::Mat& q,
                  const cv::Mat& mask,
                  Reporter& reporter) {
  if (p.empty() || p.type() != CV_32F || q.type() != CV_32F ||
      q.size() != p.size() ||
      (!mask.empty() && (mask.type() != CV_8U || mask.size() != p.size()))) {
    reporter.error()
        << "Error: The height map needs two gradient maps of one size, "
           "each of 32-bit floats, and a mask of 8 bits of that size."
        << std::endl;
    return false;
  }
  return true;
}

}  // namespace

cv::Mat poisson_detail::frameHeights(const cv::Mat& p,
                                     const cv::Mat& q,
                                     bool mirrored) {
  const cv::Mat b = divergence(p, q, cv::Mat());
  const bool cosine = !mirrored && b.rows % 2 == 0 && b.cols % 2 == 0 &&
                      isFastDftLength(b.rows / 2) &&
                      isFastDftLength(b.cols / 2);
  return cosine ? cosineSolve(b) : mirroredSolve(b);
}

namespace {

// The masked solve, on headers of its own that it lets go once the
// right-hand side is built: the maps are freed then if the caller handed
// over its hold on them.
cv::Mat solveMasked(cv::Mat p,
                    cv::Mat q,
                    const cv::Mat& mask,
                    int* iterations) {
  const int rows = p.rows, cols = p.cols;
  // The heights are solved where they are returned, from zero, and the
  // divergence's storage becomes the solver's residual: at camera size each
  // vector of the grid is 48 MB.
  cv::Mat heights(rows, cols, CV_32F);
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      float* row = heights.ptr<float>(y);
      std::fill(row, row + cols, 0.0f);
    }
  });
  {
    grid_laplacian::LooseFloats b(size_t(rows) * cols);
    divergenceInto(p, q, mask, b.data(), size_t(cols));
    p.release();
    q.release();
    grid_laplacian::Workspace workspace;
    const int steps = grid_laplacian::solveOverwriting(
        grid_laplacian::unitEdges(rows, cols, mask),
        b.data(),
        heights.ptr<float>(),
        kTolerance,
        kMaxIterations,
        workspace);
    if (iterations != nullptr) *iterations = steps;
  }
  grid_laplacian::settleOnGround(heights, mask);
  return heights;
}

}  // namespace

cv::Mat poisson_detail::maskedHeights(const cv::Mat& p,
                                      const cv::Mat& q,
                                      const cv::Mat& mask,
                                      int* iterations) {
  return solveMasked(p, q, mask, iterations);
}

cv::Mat poissonHeights(const cv::Mat& p,
                       const cv::Mat& q,
                       const cv::Mat& mask,
                       Reporter& reporter) {
  if (!gradientsFit(p, q, mask, reporter)) return cv::Mat();
  if (mask.empty()) return poisson_detail::frameHeights(p, q, false);
  return poisson_detail::maskedHeights(p, q, mask);
}

cv::Mat poissonHeights(cv::Mat&& p,
                       cv::Mat&& q,
                       const cv::Mat& mask,
                       Reporter& reporter) {
  cv::Mat ownP = std::move(p), ownQ = std::move(q);
  if (!gradientsFit(ownP, ownQ, mask, reporter)) return cv::Mat();
  if (mask.empty()) return poisson_detail::frameHeights(ownP, ownQ, false);
  return solveMasked(std::move(ownP), std::move(ownQ), mask, nullptr);
}
