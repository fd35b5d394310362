#include "poisson_heights.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "exact_dft.hpp"
#include "reporter.hpp"

namespace {

// Right-hand side of the normal equations, one value per pixel: for every
// step between neighbours i -> j (down or right) with fitted difference g,
// +g at j and -g at i. Steps with an end outside the mask are left out.
cv::Mat divergence(const cv::Mat& p, const cv::Mat& q, const cv::Mat& mask) {
  const int rows = p.rows, cols = p.cols;
  cv::Mat b = cv::Mat::zeros(rows, cols, CV_32F);
  auto inside = [&](int y, int x) {
    return mask.empty() || mask.ptr<uchar>(y)[x] != 0;
  };
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const float* pRow = p.ptr<float>(y);
      const float* qRow = q.ptr<float>(y);
      float* bRow = b.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        if (!inside(y, x)) continue;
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

// ---- The masked solve ----

// Coarse levels take the crossing steps of their fine blocks at half weight:
// piecewise-constant aggregation makes a coarse grid twice as stiff as the
// smooth error it has to correct.
constexpr float kCoarseWeight = 0.5f;
// A level of at most this many nodes is solved by sweeps alone.
constexpr int kCoarsestNodes = 256;
constexpr int kCoarsestSweeps = 40;
// Relative residual at which the conjugate gradients stop: below the
// rounding of single-precision heights of a few thousand pixels.
constexpr double kTolerance = 1e-5;
constexpr int kMaxIterations = 500;
// Rows per block of the parallel loops; fixed, so that sums do not depend on
// the number of threads.
constexpr int kBlockRows = 16;

// One grid of the hierarchy: step weights to the right (wx) and downwards
// (wy) of each node, 0 where a step leaves the domain, and their sum.
struct Level {
  int rows = 0, cols = 0;
  std::vector<float> wx, wy, diag;
};

template <typename F>
void forRowBlocks(int rows, F&& f) {
  const int blocks = (rows + kBlockRows - 1) / kBlockRows;
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k)
      f(k, k * kBlockRows, std::min(rows, (k + 1) * kBlockRows));
  });
}

double dot(const std::vector<float>& a,
           const std::vector<float>& b,
           int rows,
           int cols) {
  std::vector<double> partial((rows + kBlockRows - 1) / kBlockRows, 0.0);
  forRowBlocks(rows, [&](int k, int y0, int y1) {
    double sum = 0;
    for (size_t i = size_t(y0) * cols; i < size_t(y1) * cols; ++i)
      sum += double(a[i]) * b[i];
    partial[k] = sum;
  });
  double total = 0;
  for (double s : partial) total += s;
  return total;
}

void finishDiagonal(Level& level) {
  const int rows = level.rows, cols = level.cols;
  level.diag.assign(size_t(rows) * cols, 0.0f);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const size_t i = size_t(y) * cols + x;
      float d = level.wx[i] + level.wy[i];
      if (x > 0) d += level.wx[i - 1];
      if (y > 0) d += level.wy[i - cols];
      level.diag[i] = d;
    }
  }
}

Level fineLevel(const cv::Mat& mask) {
  Level level;
  level.rows = mask.rows;
  level.cols = mask.cols;
  const int rows = level.rows, cols = level.cols;
  level.wx.assign(size_t(rows) * cols, 0.0f);
  level.wy.assign(size_t(rows) * cols, 0.0f);
  for (int y = 0; y < rows; ++y) {
    const uchar* m = mask.ptr<uchar>(y);
    const uchar* below = y + 1 < rows ? mask.ptr<uchar>(y + 1) : nullptr;
    for (int x = 0; x < cols; ++x) {
      if (m[x] == 0) continue;
      const size_t i = size_t(y) * cols + x;
      if (x + 1 < cols && m[x + 1] != 0) level.wx[i] = 1.0f;
      if (below != nullptr && below[x] != 0) level.wy[i] = 1.0f;
    }
  }
  finishDiagonal(level);
  return level;
}

Level coarsen(const Level& fine) {
  Level coarse;
  coarse.rows = (fine.rows + 1) / 2;
  coarse.cols = (fine.cols + 1) / 2;
  const int fc = fine.cols, cc = coarse.cols;
  coarse.wx.assign(size_t(coarse.rows) * cc, 0.0f);
  coarse.wy.assign(size_t(coarse.rows) * cc, 0.0f);
  for (int y = 0; y < fine.rows; ++y) {
    for (int x = 0; x < fc; ++x) {
      const size_t i = size_t(y) * fc + x;
      const size_t c = size_t(y / 2) * cc + x / 2;
      // A step between two blocks: the right one of an odd column, the
      // lower one of an odd row.
      if ((x & 1) == 1) coarse.wx[c] += kCoarseWeight * fine.wx[i];
      if ((y & 1) == 1) coarse.wy[c] += kCoarseWeight * fine.wy[i];
    }
  }
  finishDiagonal(coarse);
  return coarse;
}

// out = A h.
void apply(const Level& l,
           const std::vector<float>& h,
           std::vector<float>& out) {
  const int cols = l.cols;
  forRowBlocks(l.rows, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < cols; ++x) {
        const size_t i = size_t(y) * cols + x;
        float v = l.diag[i] * h[i];
        if (x > 0) v -= l.wx[i - 1] * h[i - 1];
        if (x + 1 < cols) v -= l.wx[i] * h[i + 1];
        if (y > 0) v -= l.wy[i - cols] * h[i - cols];
        if (y + 1 < l.rows) v -= l.wy[i] * h[i + cols];
        out[i] = v;
      }
    }
  });
}

// One Gauss-Seidel half sweep over the nodes of one colour of the
// chequerboard; the nodes of a colour depend only on the other colour, so
// the rows run in parallel.
void sweep(const Level& l,
           const std::vector<float>& b,
           std::vector<float>& h,
           int colour) {
  const int cols = l.cols;
  forRowBlocks(l.rows, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = (y + colour) & 1; x < cols; x += 2) {
        const size_t i = size_t(y) * cols + x;
        const float d = l.diag[i];
        if (d == 0.0f) continue;
        float v = b[i];
        if (x > 0) v += l.wx[i - 1] * h[i - 1];
        if (x + 1 < cols) v += l.wx[i] * h[i + 1];
        if (y > 0) v += l.wy[i - cols] * h[i - cols];
        if (y + 1 < l.rows) v += l.wy[i] * h[i + cols];
        h[i] = v / d;
      }
    }
  });
}

// Symmetric V-cycle from h = 0: red-black before the coarse correction,
// black-red after it, so that as a preconditioner it is symmetric.
void vCycle(const std::vector<Level>& levels,
            size_t at,
            const std::vector<float>& b,
            std::vector<float>& h,
            std::vector<std::vector<float>>& scratch) {
  const Level& l = levels[at];
  std::fill(h.begin(), h.end(), 0.0f);
  if (at + 1 == levels.size()) {
    for (int s = 0; s < kCoarsestSweeps; ++s) {
      sweep(l, b, h, 0);
      sweep(l, b, h, 1);
    }
    for (int s = 0; s < kCoarsestSweeps; ++s) {
      sweep(l, b, h, 1);
      sweep(l, b, h, 0);
    }
    return;
  }
  sweep(l, b, h, 0);
  sweep(l, b, h, 1);
  std::vector<float>& residual = scratch[3 * at];
  apply(l, h, residual);
  for (size_t i = 0; i < residual.size(); ++i) residual[i] = b[i] - residual[i];
  const Level& c = levels[at + 1];
  std::vector<float>& coarseB = scratch[3 * at + 1];
  std::vector<float>& coarseH = scratch[3 * at + 2];
  std::fill(coarseB.begin(), coarseB.end(), 0.0f);
  for (int y = 0; y < l.rows; ++y) {
    for (int x = 0; x < l.cols; ++x) {
      coarseB[size_t(y / 2) * c.cols + x / 2] +=
          residual[size_t(y) * l.cols + x];
    }
  }
  vCycle(levels, at + 1, coarseB, coarseH, scratch);
  forRowBlocks(l.rows, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < l.cols; ++x) {
        const size_t i = size_t(y) * l.cols + x;
        if (l.diag[i] != 0.0f) h[i] += coarseH[size_t(y / 2) * c.cols + x / 2];
      }
    }
  });
  sweep(l, b, h, 1);
  sweep(l, b, h, 0);
}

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

// Each connected part of the mask offset to zero mean on its border; 0
// outside.
void settleOnGround(cv::Mat& heights, const cv::Mat& mask) {
  cv::Mat inside = mask != 0, labels;
  const int parts = cv::connectedComponents(inside, labels, 4, CV_32S);
  std::vector<double> sum(parts, 0.0);
  std::vector<int> count(parts, 0);
  const int rows = mask.rows, cols = mask.cols;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const int label = labels.at<int>(y, x);
      if (label == 0) continue;
      const bool border =
          y == 0 || x == 0 || y + 1 == rows || x + 1 == cols ||
          !inside.at<uchar>(y - 1, x) || !inside.at<uchar>(y + 1, x) ||
          !inside.at<uchar>(y, x - 1) || !inside.at<uchar>(y, x + 1);
      if (border) {
        sum[label] += heights.at<float>(y, x);
        ++count[label];
      }
    }
  }
  for (int y = 0; y < rows; ++y) {
    float* row = heights.ptr<float>(y);
    for (int x = 0; x < cols; ++x) {
      const int label = labels.at<int>(y, x);
      row[x] = label == 0
                   ? 0.0f
                   : static_cast<float>(row[x] -
                                        sum[label] / std::max(count[label], 1));
    }
  }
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

cv::Mat poisson_detail::maskedHeights(const cv::Mat& p,
                                      const cv::Mat& q,
                                      const cv::Mat& mask,
                                      int* iterations) {
  const int rows = p.rows, cols = p.cols;
  const size_t n = size_t(rows) * cols;
  const cv::Mat bMat = divergence(p, q, mask);
  std::vector<float> b(bMat.begin<float>(), bMat.end<float>());

  std::vector<Level> levels;
  levels.push_back(fineLevel(mask));
  while (levels.back().rows * levels.back().cols > kCoarsestNodes &&
         (levels.back().rows > 1 || levels.back().cols > 1)) {
    levels.push_back(coarsen(levels.back()));
  }
  std::vector<std::vector<float>> scratch(3 * levels.size());
  for (size_t k = 0; k + 1 < levels.size(); ++k) {
    scratch[3 * k].resize(size_t(levels[k].rows) * levels[k].cols);
    scratch[3 * k + 1].resize(size_t(levels[k + 1].rows) * levels[k + 1].cols);
    scratch[3 * k + 2].resize(scratch[3 * k + 1].size());
  }

  std::vector<float> x(n, 0.0f), r = b, z(n), d(n), ad(n);
  const double bNorm = std::sqrt(dot(b, b, rows, cols));
  int steps = 0;
  if (bNorm > 0) {
    vCycle(levels, 0, r, z, scratch);
    d = z;
    double rz = dot(r, z, rows, cols);
    for (steps = 1; steps <= kMaxIterations; ++steps) {
      apply(levels[0], d, ad);
      const double curvature = dot(d, ad, rows, cols);
      if (!(curvature > 0)) break;
      const float alpha = static_cast<float>(rz / curvature);
      forRowBlocks(rows, [&](int, int y0, int y1) {
        for (size_t i = size_t(y0) * cols; i < size_t(y1) * cols; ++i) {
          x[i] += alpha * d[i];
          r[i] -= alpha * ad[i];
        }
      });
      if (std::sqrt(dot(r, r, rows, cols)) <= kTolerance * bNorm) break;
      vCycle(levels, 0, r, z, scratch);
      const double next = dot(r, z, rows, cols);
      const float beta = static_cast<float>(next / rz);
      rz = next;
      forRowBlocks(rows, [&](int, int y0, int y1) {
        for (size_t i = size_t(y0) * cols; i < size_t(y1) * cols; ++i)
          d[i] = z[i] + beta * d[i];
      });
    }
  }
  if (iterations != nullptr) *iterations = steps;
  cv::Mat heights(rows, cols, CV_32F);
  std::copy(x.begin(), x.end(), heights.begin<float>());
  settleOnGround(heights, mask);
  return heights;
}

cv::Mat poissonHeights(const cv::Mat& p,
                       const cv::Mat& q,
                       const cv::Mat& mask,
                       Reporter& reporter) {
  if (!gradientsFit(p, q, mask, reporter)) return cv::Mat();
  if (mask.empty()) return poisson_detail::frameHeights(p, q, false);
  return poisson_detail::maskedHeights(p, q, mask);
}
