#include "grid_laplacian.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace grid_laplacian {

namespace {

// Coarse levels take the crossing steps of their fine blocks at half weight:
// piecewise-constant aggregation makes a coarse grid twice as stiff as the
// smooth error it has to correct.
constexpr float kCoarseWeight = 0.5f;
// A level of at most this many nodes is solved by sweeps alone.
constexpr int kCoarsestNodes = 256;
constexpr int kCoarsestSweeps = 40;
// Rows per block of the parallel loops; fixed, so that sums do not depend on
// the number of threads.
constexpr int kBlockRows = 16;

// One grid of the hierarchy: step weights to the right (wx) and downwards
// (wy) of each node, 0 where a step leaves the domain, and their sum.
struct Level {
  int rows = 0, cols = 0;
  std::vector<float> wx, wy, diag;
};

// Levels of fewer nodes than this run their loops on the calling thread:
// waking the workers costs more than the loop. Each block does the same sums
// either way, so the results do not change.
constexpr size_t kSerialNodes = size_t(1) << 15;

// Runs f over blocks of kBlockRows rows of a grid whose rows hold `width`
// nodes of work each.
template <typename F>
void forRowBlocks(int rows, int width, F&& f) {
  const int blocks = (rows + kBlockRows - 1) / kBlockRows;
  if (size_t(rows) * size_t(std::max(width, 1)) < kSerialNodes) {
    for (int k = 0; k < blocks; ++k)
      f(k, k * kBlockRows, std::min(rows, (k + 1) * kBlockRows));
    return;
  }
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
  forRowBlocks(rows, cols, [&](int k, int y0, int y1) {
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
  forRowBlocks(rows, cols, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < cols; ++x) {
        const size_t i = size_t(y) * cols + x;
        float d = level.wx[i] + level.wy[i];
        if (x > 0) d += level.wx[i - 1];
        if (y > 0) d += level.wy[i - cols];
        level.diag[i] = d;
      }
    }
  });
}

// The levels are filled in place, so that a workspace used again keeps its
// memory.
void fineLevel(const Edges& edges, Level& level) {
  level.rows = edges.rows;
  level.cols = edges.cols;
  level.wx = edges.right;
  level.wy = edges.down;
  finishDiagonal(level);
}

void coarsen(const Level& fine, Level& coarse) {
  coarse.rows = (fine.rows + 1) / 2;
  coarse.cols = (fine.cols + 1) / 2;
  const int fc = fine.cols, cc = coarse.cols;
  coarse.wx.assign(size_t(coarse.rows) * cc, 0.0f);
  coarse.wy.assign(size_t(coarse.rows) * cc, 0.0f);
  // Each coarse row gathers from its own two fine rows, in the same order
  // as a serial loop would.
  forRowBlocks(coarse.rows, 2 * fc, [&](int, int c0, int c1) {
    for (int y = 2 * c0; y < std::min(fine.rows, 2 * c1); ++y) {
      for (int x = 0; x < fc; ++x) {
        const size_t i = size_t(y) * fc + x;
        const size_t c = size_t(y / 2) * cc + x / 2;
        // A step between two blocks: the right one of an odd column, the
        // lower one of an odd row.
        if ((x & 1) == 1) coarse.wx[c] += kCoarseWeight * fine.wx[i];
        if ((y & 1) == 1) coarse.wy[c] += kCoarseWeight * fine.wy[i];
      }
    }
  });
  finishDiagonal(coarse);
}

// out = A h.
void apply(const Level& l,
           const std::vector<float>& h,
           std::vector<float>& out) {
  const int cols = l.cols;
  forRowBlocks(l.rows, l.cols, [&](int, int y0, int y1) {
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
  forRowBlocks(l.rows, l.cols, [&](int, int y0, int y1) {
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
  forRowBlocks(l.rows, l.cols, [&](int, int y0, int y1) {
    for (size_t i = size_t(y0) * l.cols; i < size_t(y1) * l.cols; ++i)
      residual[i] = b[i] - residual[i];
  });
  const Level& c = levels[at + 1];
  std::vector<float>& coarseB = scratch[3 * at + 1];
  std::vector<float>& coarseH = scratch[3 * at + 2];
  std::fill(coarseB.begin(), coarseB.end(), 0.0f);
  // Each coarse row sums its two fine rows, in the order of a serial loop.
  forRowBlocks(c.rows, 2 * l.cols, [&](int, int c0, int c1) {
    for (int y = 2 * c0; y < std::min(l.rows, 2 * c1); ++y) {
      for (int x = 0; x < l.cols; ++x) {
        coarseB[size_t(y / 2) * c.cols + x / 2] +=
            residual[size_t(y) * l.cols + x];
      }
    }
  });
  vCycle(levels, at + 1, coarseB, coarseH, scratch);
  forRowBlocks(l.rows, l.cols, [&](int, int y0, int y1) {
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

}  // namespace

Edges unitEdges(int rows, int cols, const cv::Mat& mask) {
  Edges edges;
  edges.rows = rows;
  edges.cols = cols;
  edges.right.assign(size_t(rows) * cols, 0.0f);
  edges.down.assign(size_t(rows) * cols, 0.0f);
  for (int y = 0; y < rows; ++y) {
    const uchar* m = mask.empty() ? nullptr : mask.ptr<uchar>(y);
    const uchar* below =
        mask.empty() || y + 1 >= rows ? nullptr : mask.ptr<uchar>(y + 1);
    for (int x = 0; x < cols; ++x) {
      if (m != nullptr && m[x] == 0) continue;
      const size_t i = size_t(y) * cols + x;
      if (x + 1 < cols && (m == nullptr || m[x + 1] != 0))
        edges.right[i] = 1.0f;
      if (y + 1 < rows && (m == nullptr || below[x] != 0)) edges.down[i] = 1.0f;
    }
  }
  return edges;
}

struct Workspace::Buffers {
  std::vector<Level> levels;
  std::vector<std::vector<float>> scratch;
  std::vector<float> r, z, d, ad, start;
};

Workspace::Workspace() : buffers_(std::make_unique<Buffers>()) {}
Workspace::~Workspace() = default;

int solve(const Edges& edges,
          const std::vector<float>& b,
          std::vector<float>& x,
          double tolerance,
          int maxIterations) {
  Workspace workspace;
  return solve(edges, b, x, tolerance, maxIterations, workspace);
}

int solve(const Edges& edges,
          const std::vector<float>& b,
          std::vector<float>& x,
          double tolerance,
          int maxIterations,
          Workspace& workspace) {
  const int rows = edges.rows, cols = edges.cols;
  const size_t n = size_t(rows) * cols;
  Workspace::Buffers& w = *workspace.buffers_;
  std::vector<Level>& levels = w.levels;
  if (levels.empty()) levels.emplace_back();
  fineLevel(edges, levels[0]);
  size_t count = 1;
  while (levels[count - 1].rows * levels[count - 1].cols > kCoarsestNodes &&
         (levels[count - 1].rows > 1 || levels[count - 1].cols > 1)) {
    if (levels.size() == count) levels.emplace_back();
    coarsen(levels[count - 1], levels[count]);
    ++count;
  }
  levels.resize(count);
  std::vector<std::vector<float>>& scratch = w.scratch;
  scratch.resize(3 * levels.size());
  for (size_t k = 0; k + 1 < levels.size(); ++k) {
    scratch[3 * k].resize(size_t(levels[k].rows) * levels[k].cols);
    scratch[3 * k + 1].resize(size_t(levels[k + 1].rows) * levels[k + 1].cols);
    scratch[3 * k + 2].resize(scratch[3 * k + 1].size());
  }

  x.resize(n, 0.0f);
  // Every element of these is written before it is read.
  std::vector<float>&r = w.r, &z = w.z, &d = w.d, &ad = w.ad;
  r.resize(n);
  z.resize(n);
  d.resize(n);
  ad.resize(n);
  // From zero the residual is b itself, bit for bit.
  apply(levels[0], x, r);
  for (size_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
  const double bNorm = std::sqrt(dot(b, b, rows, cols));
  const double startNorm = std::sqrt(dot(r, r, rows, cols));
  // On strongly uneven weights the preconditioner can lose its definiteness
  // and the steps run away; the start is then kept.
  std::vector<float>& start = w.start;
  start = x;
  int steps = 0;
  if (bNorm > 0 && startNorm > tolerance * bNorm) {
    vCycle(levels, 0, r, z, scratch);
    d = z;
    double rz = dot(r, z, rows, cols);
    for (steps = 1; steps <= maxIterations; ++steps) {
      apply(levels[0], d, ad);
      const double curvature = dot(d, ad, rows, cols);
      if (!(curvature > 0)) break;
      const float alpha = static_cast<float>(rz / curvature);
      forRowBlocks(rows, cols, [&](int, int y0, int y1) {
        for (size_t i = size_t(y0) * cols; i < size_t(y1) * cols; ++i) {
          x[i] += alpha * d[i];
          r[i] -= alpha * ad[i];
        }
      });
      if (std::sqrt(dot(r, r, rows, cols)) <= tolerance * bNorm) break;
      vCycle(levels, 0, r, z, scratch);
      const double next = dot(r, z, rows, cols);
      const float beta = static_cast<float>(next / rz);
      rz = next;
      forRowBlocks(rows, cols, [&](int, int y0, int y1) {
        for (size_t i = size_t(y0) * cols; i < size_t(y1) * cols; ++i)
          d[i] = z[i] + beta * d[i];
      });
    }
    if (!(std::sqrt(dot(r, r, rows, cols)) <= startNorm)) x = start;
  }
  return std::min(steps, maxIterations);
}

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

}  // namespace grid_laplacian
