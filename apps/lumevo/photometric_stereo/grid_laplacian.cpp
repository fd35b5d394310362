#include "grid_laplacian.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Float storage left unset when it grows: its pages are first touched by the
// parallel loops that fill it, not by one thread zeroing 48 MB at a time.
class Floats {
 public:
  void resize(size_t n) {
    if (n > capacity_) {
      data_.reset(new float[n]);
      capacity_ = n;
    }
    size_ = n;
  }
  size_t size() const { return size_; }
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  float& operator[](size_t i) { return data_[i]; }
  const float& operator[](size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<float[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

// One grid of the hierarchy: step weights to the right (wx) and downwards
// (wy) of each node, 0 where a step leaves the domain. The finest level
// reads the caller's weights in place; the coarser ones own theirs. A node's
// diagonal, the sum of its four steps, is added up where it is needed from
// the weights the loop loads anyway: storing it would cost a fifth more
// memory traffic in every sweep, and as much memory as a vector.
struct Level {
  int rows = 0, cols = 0;
  const float* wx = nullptr;
  const float* wy = nullptr;
  Floats ownX, ownY;
};

// The diagonal of node i at (y, x), in the order of the sums every loop
// uses: right, down, left, up.
inline float diagAt(const Level& l, int y, int x, size_t i) {
  float d = l.wx[i] + l.wy[i];
  if (x > 0) d += l.wx[i - 1];
  if (y > 0) d += l.wy[i - l.cols];
  return d;
}

// Levels of fewer nodes than this run their loops on the calling thread:
// waking the workers costs more than the loop. Each block does the same sums
// either way, so the results do not change.
constexpr size_t kSerialNodes = size_t(1) << 19;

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

// f(begin, end) over the elements of a rows x cols grid, a block of rows at a
// time.
template <typename F>
void forElements(int rows, int cols, F&& f) {
  forRowBlocks(rows, cols, [&](int, int y0, int y1) {
    f(size_t(y0) * cols, size_t(y1) * cols);
  });
}

void fill(float* to, float value, int rows, int cols) {
  forElements(rows, cols, [&](size_t i0, size_t i1) {
    std::fill(to + i0, to + i1, value);
  });
}

void copy(const float* from, float* to, int rows, int cols) {
  forElements(rows, cols, [&](size_t i0, size_t i1) {
    std::copy(from + i0, from + i1, to + i0);
  });
}

double dot(const float* a, const float* b, int rows, int cols) {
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

// The levels are filled in place, so that a workspace used again keeps its
// memory.
void fineLevel(const Edges& edges, Level& level) {
  level.rows = edges.rows;
  level.cols = edges.cols;
  level.wx = edges.right.data();
  level.wy = edges.down.data();
}

void coarsen(const Level& fine, Level& coarse) {
  coarse.rows = (fine.rows + 1) / 2;
  coarse.cols = (fine.cols + 1) / 2;
  const int fc = fine.cols, cc = coarse.cols;
  coarse.ownX.resize(size_t(coarse.rows) * cc);
  coarse.ownY.resize(size_t(coarse.rows) * cc);
  float* wx = coarse.ownX.data();
  float* wy = coarse.ownY.data();
  coarse.wx = wx;
  coarse.wy = wy;
  // Each coarse row gathers from its own two fine rows, in the same order
  // as a serial loop would.
  forRowBlocks(coarse.rows, 2 * fc, [&](int, int c0, int c1) {
    std::fill(wx + size_t(c0) * cc, wx + size_t(c1) * cc, 0.0f);
    std::fill(wy + size_t(c0) * cc, wy + size_t(c1) * cc, 0.0f);
    for (int y = 2 * c0; y < std::min(fine.rows, 2 * c1); ++y) {
      for (int x = 0; x < fc; ++x) {
        const size_t i = size_t(y) * fc + x;
        const size_t c = size_t(y / 2) * cc + x / 2;
        // A step between two blocks: the right one of an odd column, the
        // lower one of an odd row.
        if ((x & 1) == 1) wx[c] += kCoarseWeight * fine.wx[i];
        if ((y & 1) == 1) wy[c] += kCoarseWeight * fine.wy[i];
      }
    }
  });
}

// (A h)[i] of one node.
inline float applyAt(const Level& l, const float* h, int y, int x, size_t i) {
  const int cols = l.cols;
  float v = diagAt(l, y, x, i) * h[i];
  if (x > 0) v -= l.wx[i - 1] * h[i - 1];
  if (x + 1 < cols) v -= l.wx[i] * h[i + 1];
  if (y > 0) v -= l.wy[i - cols] * h[i - cols];
  if (y + 1 < l.rows) v -= l.wy[i] * h[i + cols];
  return v;
}

// One row of A h (or of b - A h, given b) into o, the row's own storage.
// The nodes between the first and the last of the row take the same sums in
// the same order as applyAt, in a loop without the border's tests, which the
// compiler can vectorise.
template <bool kUp, bool kDown>
void applyRow(const Level& l,
              const float* b,
              const float* h,
              float* __restrict o,
              int y) {
  const int cols = l.cols;
  const size_t r0 = size_t(y) * cols;
  if (cols < 3) {
    for (int x = 0; x < cols; ++x) {
      const float v = applyAt(l, h, y, x, r0 + x);
      o[x] = b != nullptr ? b[r0 + x] - v : v;
    }
    return;
  }
  for (const int x : {0, cols - 1}) {
    const float v = applyAt(l, h, y, x, r0 + x);
    o[x] = b != nullptr ? b[r0 + x] - v : v;
  }
  const float* wx = l.wx + r0;
  const float* wy = l.wy + r0;
  const float* wyUp = kUp ? l.wy + r0 - cols : nullptr;
  const float* row = h + r0;
  const float* up = kUp ? h + r0 - cols : nullptr;
  const float* down = kDown ? h + r0 + cols : nullptr;
  if (b != nullptr) {
    const float* rb = b + r0;
    for (int x = 1; x + 1 < cols; ++x) {
      float d = wx[x] + wy[x] + wx[x - 1];
      if (kUp) d += wyUp[x];
      float v = d * row[x];
      v -= wx[x - 1] * row[x - 1];
      v -= wx[x] * row[x + 1];
      if (kUp) v -= wyUp[x] * up[x];
      if (kDown) v -= wy[x] * down[x];
      o[x] = rb[x] - v;
    }
  } else {
    for (int x = 1; x + 1 < cols; ++x) {
      float d = wx[x] + wy[x] + wx[x - 1];
      if (kUp) d += wyUp[x];
      float v = d * row[x];
      v -= wx[x - 1] * row[x - 1];
      v -= wx[x] * row[x + 1];
      if (kUp) v -= wyUp[x] * up[x];
      if (kDown) v -= wy[x] * down[x];
      o[x] = v;
    }
  }
}

inline void applyRowAt(
    const Level& l, const float* b, const float* h, float* o, int y) {
  const bool up = y > 0, down = y + 1 < l.rows;
  if (up && down)
    applyRow<true, true>(l, b, h, o, y);
  else if (up)
    applyRow<true, false>(l, b, h, o, y);
  else if (down)
    applyRow<false, true>(l, b, h, o, y);
  else
    applyRow<false, false>(l, b, h, o, y);
}

// out = A h, or b - A h when b is given.
void applyRows(const Level& l, const float* b, const float* h, float* out) {
  forRowBlocks(l.rows, l.cols, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      applyRowAt(l, b, h, out + size_t(y) * l.cols, y);
  });
}

// out = A h; returns h . A h, summed as dot() sums it, in the same pass.
double applyAndDot(const Level& l, const float* h, float* out) {
  const int rows = l.rows, cols = l.cols;
  std::vector<double> partial((rows + kBlockRows - 1) / kBlockRows, 0.0);
  forRowBlocks(rows, cols, [&](int k, int y0, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y) {
      const size_t r0 = size_t(y) * cols;
      applyRowAt(l, nullptr, h, out + r0, y);
      for (size_t i = r0; i < r0 + cols; ++i) sum += double(h[i]) * out[i];
    }
    partial[k] = sum;
  });
  double total = 0;
  for (double s : partial) total += s;
  return total;
}

// out = b - A h.
void residualOf(const Level& l, const float* b, const float* h, float* out) {
  applyRows(l, b, h, out);
}

// Gauss-Seidel on the nodes of one colour of the chequerboard in row y, one
// node.
inline void relaxAt(const Level& l, const float* b, float* h, int y, int x) {
  const int cols = l.cols;
  const size_t i = size_t(y) * cols + x;
  const float d = diagAt(l, y, x, i);
  if (d == 0.0f) return;
  float v = b[i];
  if (x > 0) v += l.wx[i - 1] * h[i - 1];
  if (x + 1 < cols) v += l.wx[i] * h[i + 1];
  if (y > 0) v += l.wy[i - cols] * h[i - cols];
  if (y + 1 < l.rows) v += l.wy[i] * h[i + cols];
  h[i] = v / d;
}

// The row's nodes of one colour: the same sums as relaxAt, the border's
// tests taken out of the loop between the row's ends. A node of no steps
// keeps its value.
template <bool kUp, bool kDown>
void relaxRowOf(const Level& l, const float* b, float* h, int y, int colour) {
  const int cols = l.cols;
  const int x0 = (y + colour) & 1;
  if (cols < 3) {
    for (int x = x0; x < cols; x += 2) relaxAt(l, b, h, y, x);
    return;
  }
  const size_t r0 = size_t(y) * cols;
  const float* wx = l.wx + r0;
  const float* wy = l.wy + r0;
  const float* wyUp = kUp ? l.wy + r0 - cols : nullptr;
  const float* rb = b + r0;
  float* __restrict row = h + r0;
  const float* __restrict up = kUp ? h + r0 - cols : nullptr;
  const float* __restrict down = kDown ? h + r0 + cols : nullptr;
  int x = x0;
  if (x == 0) {
    relaxAt(l, b, h, y, 0);
    x = 2;
  }
  // The nodes strictly inside the row; the last one, if of this colour, by
  // the general form.
  for (; x + 1 < cols; x += 2) {
    float d = wx[x] + wy[x] + wx[x - 1];
    if (kUp) d += wyUp[x];
    float v = rb[x];
    v += wx[x - 1] * row[x - 1];
    v += wx[x] * row[x + 1];
    if (kUp) v += wyUp[x] * up[x];
    if (kDown) v += wy[x] * down[x];
    row[x] = d == 0.0f ? row[x] : v / d;
  }
  if (x == cols - 1) relaxAt(l, b, h, y, x);
}

inline void relaxRow(
    const Level& l, const float* b, float* h, int y, int colour) {
  const bool up = y > 0, down = y + 1 < l.rows;
  if (up && down)
    relaxRowOf<true, true>(l, b, h, y, colour);
  else if (up)
    relaxRowOf<true, false>(l, b, h, y, colour);
  else if (down)
    relaxRowOf<false, true>(l, b, h, y, colour);
  else
    relaxRowOf<false, false>(l, b, h, y, colour);
}

// A Gauss-Seidel sweep over the nodes of colour `first`, then over the
// others. A node depends only on the other colour, so the result is that of
// two whole passes; but the second colour follows one row behind the first
// in a single pass over memory, while the rows it needs are still in cache.
// The first and last row of each block wait for their neighbouring blocks'
// first colour, and are relaxed after all blocks are through.
void sweepPair(const Level& l, const float* b, float* h, int first) {
  const int second = 1 - first;
  forRowBlocks(l.rows, l.cols, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      relaxRow(l, b, h, y, first);
      if (y - 1 > y0 && y - 1 < y1 - 1) relaxRow(l, b, h, y - 1, second);
    }
  });
  forRowBlocks(l.rows, l.cols / kBlockRows, [&](int, int y0, int y1) {
    relaxRow(l, b, h, y0, second);
    if (y1 - 1 > y0) relaxRow(l, b, h, y1 - 1, second);
  });
}

// The residual b - A h of level `at` summed onto the coarse grid's right-hand
// side; with `squares`, also the sum of its squares. Each coarse row sums the
// residuals of its two fine rows, in the order of a serial loop; a fine
// row's residual lives only while it is summed, so the residual of the whole
// grid is neither stored nor read again.
void restrictResidual(const std::vector<Level>& levels,
                      size_t at,
                      const float* b,
                      const float* h,
                      std::vector<Floats>& scratch,
                      double* squares) {
  const Level& l = levels[at];
  const Level& c = levels[at + 1];
  float* coarseB = scratch[2 * at].data();
  std::vector<double> partial((c.rows + kBlockRows - 1) / kBlockRows, 0.0);
  forRowBlocks(c.rows, 2 * l.cols, [&](int k, int c0, int c1) {
    std::vector<float> residual(l.cols);
    std::fill(
        coarseB + size_t(c0) * c.cols, coarseB + size_t(c1) * c.cols, 0.0f);
    double sum = 0;
    for (int y = 2 * c0; y < std::min(l.rows, 2 * c1); ++y) {
      applyRowAt(l, b, h, residual.data(), y);
      float* to = coarseB + size_t(y / 2) * c.cols;
      for (int x = 0; x < l.cols; ++x) to[x / 2] += residual[x];
      if (squares != nullptr)
        for (int x = 0; x < l.cols; ++x)
          sum += double(residual[x]) * residual[x];
    }
    partial[k] = sum;
  });
  if (squares != nullptr) {
    *squares = 0;
    for (double s : partial) *squares += s;
  }
}

void vCycle(const std::vector<Level>& levels,
            size_t at,
            const float* b,
            float* h,
            std::vector<Floats>& scratch);

// Solves the coarse problem that restrictResidual left and adds its solution
// to every node of level `at` that has a step.
void correct(const std::vector<Level>& levels,
             size_t at,
             float* h,
             std::vector<Floats>& scratch) {
  const Level& l = levels[at];
  const Level& c = levels[at + 1];
  float* coarseB = scratch[2 * at].data();
  float* coarseH = scratch[2 * at + 1].data();
  vCycle(levels, at + 1, coarseB, coarseH, scratch);
  forRowBlocks(l.rows, l.cols, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < l.cols; ++x) {
        const size_t i = size_t(y) * l.cols + x;
        if (diagAt(l, y, x, i) != 0.0f)
          h[i] += coarseH[size_t(y / 2) * c.cols + x / 2];
      }
    }
  });
}

// Symmetric V-cycle from h = 0: red-black before the coarse correction,
// black-red after it, so that as a preconditioner it is symmetric.
void vCycle(const std::vector<Level>& levels,
            size_t at,
            const float* b,
            float* h,
            std::vector<Floats>& scratch) {
  const Level& l = levels[at];
  fill(h, 0.0f, l.rows, l.cols);
  if (at + 1 == levels.size()) {
    for (int s = 0; s < kCoarsestSweeps; ++s) sweepPair(l, b, h, 0);
    for (int s = 0; s < kCoarsestSweeps; ++s) sweepPair(l, b, h, 1);
    return;
  }
  sweepPair(l, b, h, 0);
  restrictResidual(levels, at, b, h, scratch, nullptr);
  correct(levels, at, h, scratch);
  sweepPair(l, b, h, 1);
}

}  // namespace

Edges unitEdges(int rows, int cols, const cv::Mat& mask) {
  Edges edges;
  edges.rows = rows;
  edges.cols = cols;
  // Left unset, and first written by the loop below on all cores.
  edges.right.resize(size_t(rows) * cols);
  edges.down.resize(size_t(rows) * cols);
  forRowBlocks(rows, cols, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uchar* m = mask.empty() ? nullptr : mask.ptr<uchar>(y);
      const uchar* below =
          mask.empty() || y + 1 >= rows ? nullptr : mask.ptr<uchar>(y + 1);
      for (int x = 0; x < cols; ++x) {
        const size_t i = size_t(y) * cols + x;
        edges.right[i] = 0.0f;
        edges.down[i] = 0.0f;
        if (m != nullptr && m[x] == 0) continue;
        if (x + 1 < cols && (m == nullptr || m[x + 1] != 0))
          edges.right[i] = 1.0f;
        if (y + 1 < rows && (m == nullptr || below[x] != 0))
          edges.down[i] = 1.0f;
      }
    }
  });
  return edges;
}

struct Workspace::Buffers {
  std::vector<Level> levels;
  std::vector<Floats> scratch;
  // The preconditioned residual and the product A d are never needed at
  // once, and share their storage.
  Floats r, t, d, start;
};

Workspace::Workspace() : buffers_(std::make_unique<Buffers>()) {}

namespace {

void buildHierarchy(const Edges& edges,
                    std::vector<Level>& levels,
                    std::vector<Floats>& scratch) {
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
  scratch.resize(2 * levels.size());
  for (size_t k = 0; k + 1 < levels.size(); ++k) {
    scratch[2 * k].resize(size_t(levels[k + 1].rows) * levels[k + 1].cols);
    scratch[2 * k + 1].resize(scratch[2 * k].size());
  }
}

}  // namespace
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
  x.resize(size_t(edges.rows) * edges.cols, 0.0f);
  return solve(edges, b.data(), x.data(), tolerance, maxIterations, workspace);
}

namespace {

// Whether every element is +0.0, bit for bit.
bool allZero(const float* x, int rows, int cols) {
  std::vector<char> zero((rows + kBlockRows - 1) / kBlockRows, 1);
  forRowBlocks(rows, cols, [&](int k, int y0, int y1) {
    for (size_t i = size_t(y0) * cols; i < size_t(y1) * cols; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, x + i, sizeof bits);
      if (bits != 0) {
        zero[k] = 0;
        return;
      }
    }
  });
  return std::all_of(zero.begin(), zero.end(), [](char z) { return z != 0; });
}

// The conjugate gradients of solve(). When `consumed` is given it is b's own
// storage, which becomes the residual.
int conjugateGradients(const Edges& edges,
                       const float* b,
                       float* consumed,
                       float* x,
                       double tolerance,
                       int maxIterations,
                       Workspace::Buffers& w) {
  const int rows = edges.rows, cols = edges.cols;
  const size_t n = size_t(rows) * cols;
  buildHierarchy(edges, w.levels, w.scratch);
  const std::vector<Level>& levels = w.levels;
  std::vector<Floats>& scratch = w.scratch;
  float* h = x;
  // From zero (+0.0 everywhere) the residual is b itself, bit for bit: the
  // product A h is +0.0 at every node. Such a start is also kept without a
  // copy.
  const bool cold = allZero(h, rows, cols);
  const double bNorm = std::sqrt(dot(b, b, rows, cols));

  // Every element of these is written before it is read.
  float* r = consumed;
  if (r == nullptr) {
    w.r.resize(n);
    r = w.r.data();
    residualOf(levels[0], b, h, r);
  } else if (!cold) {
    // Row by row through a row of its own, as b is overwritten.
    forRowBlocks(rows, cols, [&](int, int y0, int y1) {
      std::vector<float> row(cols);
      for (int y = y0; y < y1; ++y) {
        applyRowAt(levels[0], b, h, row.data(), y);
        std::copy(row.begin(), row.end(), r + size_t(y) * cols);
      }
    });
  }
  w.t.resize(n);
  w.d.resize(n);
  float *t = w.t.data(), *d = w.d.data();
  double rr = dot(r, r, rows, cols);
  const double startNorm = std::sqrt(rr);
  // On strongly uneven weights the preconditioner can lose its definiteness
  // and the steps run away; the start is then kept.
  int steps = 0;
  if (bNorm > 0 && startNorm > tolerance * bNorm) {
    if (!cold) {
      w.start.resize(n);
      copy(h, w.start.data(), rows, cols);
    }
    vCycle(levels, 0, r, d, scratch);
    double rz = dot(r, d, rows, cols);
    std::vector<double> partial((rows + kBlockRows - 1) / kBlockRows);
    for (steps = 1; steps <= maxIterations; ++steps) {
      // t = A d.
      const double curvature = applyAndDot(levels[0], d, t);
      if (!(curvature > 0)) break;
      const float alpha = static_cast<float>(rz / curvature);
      forRowBlocks(rows, cols, [&](int k, int y0, int y1) {
        double sum = 0;
        for (size_t i = size_t(y0) * cols; i < size_t(y1) * cols; ++i) {
          h[i] += alpha * d[i];
          r[i] -= alpha * t[i];
          sum += double(r[i]) * r[i];
        }
        partial[k] = sum;
      });
      rr = 0;
      for (double s : partial) rr += s;
      if (std::sqrt(rr) <= tolerance * bNorm) break;
      // t = M r.
      vCycle(levels, 0, r, t, scratch);
      const double next = dot(r, t, rows, cols);
      const float beta = static_cast<float>(next / rz);
      rz = next;
      forElements(rows, cols, [&](size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; ++i) d[i] = t[i] + beta * d[i];
      });
    }
    if (!(std::sqrt(rr) <= startNorm)) {
      if (cold)
        fill(h, 0.0f, rows, cols);
      else
        copy(w.start.data(), h, rows, cols);
    }
  }
  return std::min(steps, maxIterations);
}

}  // namespace

int solve(const Edges& edges,
          const float* b,
          float* x,
          double tolerance,
          int maxIterations,
          Workspace& workspace) {
  return conjugateGradients(
      edges, b, nullptr, x, tolerance, maxIterations, *workspace.buffers_);
}

int solveOverwriting(const Edges& edges,
                     float* b,
                     float* x,
                     double tolerance,
                     int maxIterations,
                     Workspace& workspace) {
  return conjugateGradients(
      edges, b, b, x, tolerance, maxIterations, *workspace.buffers_);
}

void settleOnGround(cv::Mat& heights, const cv::Mat& mask) {
  cv::Mat inside = mask != 0, labels;
  const int parts = cv::connectedComponents(inside, labels, 4, CV_32S);
  const int rows = mask.rows, cols = mask.cols;
  // The border pixels are found on all cores, block by block, but summed in
  // the order of one pass over the rows, so that each part's offset does not
  // depend on the number of threads.
  const int blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::vector<std::vector<std::pair<int, float>>> border(blocks);
  forRowBlocks(rows, cols, [&](int k, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const int* label = labels.ptr<int>(y);
      const uchar* in = inside.ptr<uchar>(y);
      const uchar* above = y > 0 ? inside.ptr<uchar>(y - 1) : nullptr;
      const uchar* below = y + 1 < rows ? inside.ptr<uchar>(y + 1) : nullptr;
      const float* h = heights.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        if (label[x] == 0) continue;
        const bool edge = above == nullptr || below == nullptr || x == 0 ||
                          x + 1 == cols || !above[x] || !below[x] ||
                          !in[x - 1] || !in[x + 1];
        if (edge) border[k].emplace_back(label[x], h[x]);
      }
    }
  });
  std::vector<double> sum(parts, 0.0);
  std::vector<int> count(parts, 0);
  for (const auto& block : border) {
    for (const auto& [label, h] : block) {
      sum[label] += h;
      ++count[label];
    }
  }
  std::vector<double> offset(parts, 0.0);
  for (int k = 1; k < parts; ++k) offset[k] = sum[k] / std::max(count[k], 1);
  forRowBlocks(rows, cols, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      float* row = heights.ptr<float>(y);
      const int* label = labels.ptr<int>(y);
      for (int x = 0; x < cols; ++x) {
        row[x] = label[x] == 0 ? 0.0f
                               : static_cast<float>(row[x] - offset[label[x]]);
      }
    }
  });
}

namespace {
constexpr double kStalled = 0.95;
}  // namespace

int relax(const Edges& edges,
          const float* b,
          float* x,
          double tolerance,
          int cycles,
          Workspace& workspace) {
  const int rows = edges.rows, cols = edges.cols;
  Workspace::Buffers& w = *workspace.buffers_;
  buildHierarchy(edges, w.levels, w.scratch);
  const std::vector<Level>& levels = w.levels;
  std::vector<Floats>& scratch = w.scratch;
  const Level& fine = levels[0];
  const double bNorm = std::sqrt(dot(b, b, rows, cols));
  if (!(bNorm > 0)) return 0;
  double last = 0;
  int taken = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    ++taken;
    sweepPair(fine, b, x, 0);
    if (levels.size() == 1) {
      sweepPair(fine, b, x, 1);
      continue;
    }
    double squares = 0;
    restrictResidual(levels, 0, b, x, scratch, &squares);
    const double norm = std::sqrt(squares);
    // A residual that grows means the coarse correction has stopped
    // helping (strongly uneven weights can do that); the sweeps alone never
    // raise the energy, so the cycle ends with them and the solve stops.
    const bool growing = cycle > 0 && !(norm <= last);
    if (!growing) correct(levels, 0, x, scratch);
    sweepPair(fine, b, x, 1);
    if (growing || norm <= tolerance * bNorm) break;
    // A cycle that took off less than this share of the residual has met
    // what the hierarchy can correct from here (on a 12-megapixel map of
    // bilateral weights the second cycle takes 1 % off where the first took
    // 18 %): the ones after it would cost as much and change little.
    if (cycle > 0 && norm > kStalled * last) break;
    last = norm;
  }
  return taken;
}

}  // namespace grid_laplacian
