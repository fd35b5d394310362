#include "bilateral_heights.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "grid_laplacian.hpp"
#include "surface_breaks.hpp"

namespace {

// Each round's solve stops at this relative residual; the last one goes as
// far as the Poisson integration does. (At 1e-4 the rounds before the last
// took a third more time, all of it on one thread on the smallest level,
// and moved a statue's figures by less than 0.0001 in scale, 0.001 degrees
// and 0.001 % of its depth.)
constexpr double kRoundTolerance = 1e-3;
constexpr double kFinalTolerance = 1e-5;
constexpr int kMaxSteps = 500;
// A level started from the one below needs only to settle the detail that
// level could not hold. Its weights, taken from its start, are close to
// their fixed point, so it takes them as they are and settles its heights
// in one solve of a few multigrid cycles, in place: the conjugate gradients'
// three or four more vectors of the grid's size are the largest part of the
// memory of a camera-size map. Up to twenty rounds and a final solve to the
// tolerance moved a 2.8-megapixel statue's scale by 0.0005, its tilt by
// 0.013 degrees and its RMS by 0.04 % of its depth. Five cycles fit a small
// statue about as closely as the three conjugate-gradient steps they
// replace, in less time (three leave it about 0.3 % of its depth further
// off); with one round instead of two on the levels between, a 12-megapixel
// dome keeps its scale, tilt and RMS to 0.0001, 0.001 degrees and 0.002 %.
constexpr double kWarmCoarseTolerance = 1e-3;
constexpr double kWarmFinestTolerance = 1e-4;
constexpr int kWarmCycles = 5;
// The levels between only start the next one, which settles the detail
// again: three cycles there leave a 12-megapixel dome's and a small
// statue's figures where five do.
constexpr int kCoarseCycles = 3;
// A normal within about 6 degrees of the image plane (or facing away) says
// nothing usable about the slope: its gradient is left out and the pixel
// follows its neighbours.
constexpr float kGrazingNz = 0.1f;
// Every step keeps this much weight at each end, so that no part of the
// surface comes loose from the rest when its weights fall to nothing. It is
// also how far a step the sigmoid has all but dropped still holds the two
// sides level: at a hundredth, a statue's shadowed rims and creases, whose
// estimated normals lean with the light, tilted the whole body by more than
// half a degree; at a twentieth it stands within half a degree and the true
// occluding edges still come apart (at a tenth a sphere's rim no longer
// breaks).
constexpr float kFloor = 0.05f;

using Bytes =
    std::vector<unsigned char, grid_laplacian::LeftUnset<unsigned char>>;

// The problem on the grid, row-major: the pixels inside, and the gradients
// they are fitted to. The gradients are read where the caller keeps them
// (copied only when its rows are not contiguous), and each pixel's n_z^2 and
// predicted height differences are worked out where they are used: a few
// operations per pixel cost less than storing and streaming three more maps
// of camera size.
struct Grid {
  int rows = 0, cols = 0;
  const float* p = nullptr;
  const float* q = nullptr;
  cv::Mat ownP, ownQ;
  Bytes inside;
};

// The squared n_z of pixel i and the height differences its gradient
// predicts towards the right (-q) and downwards (-p); all 0 for a grazing
// normal, which gives no gradient and no weight.
struct Slope {
  float nz2, right, down;
};

inline Slope slopeAt(const Grid& g, size_t i) {
  const float a = g.p[i], b = g.q[i];
  // n = (p, q, 1) / |(p, q, 1)|.
  const float nz2 = 1.0f / (1.0f + a * a + b * b);
  if (nz2 < kGrazingNz * kGrazingNz) return {0.0f, 0.0f, 0.0f};
  return {nz2, -b, -a};
}

// One-sided weights of each pixel for its steps to the right and down; the
// weight of its step to the left is 1 - right and of its step up 1 - down,
// so that of each axis the two add up to 1 when both steps exist, and a lone
// step has weight 1.
struct SideWeights {
  grid_laplacian::LooseFloats right, down;
};

const float* contiguous(const cv::Mat& m, cv::Mat& own) {
  if (m.isContinuous()) return m.ptr<float>();
  own = m.clone();
  return own.ptr<float>();
}

Grid gridOf(const cv::Mat& p, const cv::Mat& q, const cv::Mat& mask) {
  Grid g;
  g.rows = p.rows;
  g.cols = p.cols;
  g.p = contiguous(p, g.ownP);
  g.q = contiguous(q, g.ownQ);
  g.inside.resize(size_t(g.rows) * g.cols);
  cv::parallel_for_(cv::Range(0, g.rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const uchar* m = mask.empty() ? nullptr : mask.ptr<uchar>(y);
      const size_t r0 = size_t(y) * g.cols;
      for (int x = 0; x < g.cols; ++x) {
        g.inside[r0 + x] = (m == nullptr || m[x] != 0) &&
                           std::isfinite(g.p[r0 + x]) &&
                           std::isfinite(g.q[r0 + x]);
      }
    }
  });
  return g;
}

// The steps of pixel i that stay inside.
struct Steps {
  bool right, left, down, up;
};

inline Steps stepsAt(const Grid& g, int y, int x, size_t i) {
  const bool in = g.inside[i] != 0;
  return {in && x + 1 < g.cols && g.inside[i + 1],
          in && x > 0 && g.inside[i - 1],
          in && y + 1 < g.rows && g.inside[i + g.cols],
          in && y > 0 && g.inside[i - g.cols]};
}

SideWeights neutralWeights(const Grid& g) {
  const size_t n = g.inside.size();
  SideWeights w;
  w.right.resize(n);
  w.down.resize(n);
  const int cols = g.cols;
  cv::parallel_for_(cv::Range(0, g.rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      for (int x = 0; x < cols; ++x) {
        const size_t i = size_t(y) * cols + x;
        const Steps s = stepsAt(g, y, x, i);
        w.right[i] = s.right ? (s.left ? 0.5f : 1.0f) : 0.0f;
        w.down[i] = s.down ? (s.up ? 0.5f : 1.0f) : 0.0f;
      }
    }
  });
  return w;
}

// The weighted Poisson problem of the present weights: each step carries the
// one-sided weights (times n_z^2) of its two ends, and is fitted to their
// weighted mean of the two pixels' predictions. The divergence takes the
// weighted sums of the predictions directly, without the division of that
// mean, and in the same pass as the weights: each step is worked out at both
// its ends, which costs less than a second pass over the maps.
struct StepFit {
  float weight, flux;
};

inline StepFit stepFit(
    float nzA, float wA, float dA, float nzB, float wB, float dB) {
  const float a = nzA * wA + kFloor;
  const float c = nzB * wB + kFloor;
  return {a + c, a * dA + c * dB};
}

void buildProblem(const Grid& g,
                  const SideWeights& w,
                  grid_laplacian::Edges& edges,
                  grid_laplacian::LooseFloats& b) {
  const int rows = g.rows, cols = g.cols;
  const size_t n = g.inside.size();
  edges.rows = rows;
  edges.cols = cols;
  edges.right.resize(n);
  edges.down.resize(n);
  b.resize(n);
  // A step i -> j fitted to d with weight W adds W d at j and takes it
  // from i.
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      for (int x = 0; x < cols; ++x) {
        const size_t i = size_t(y) * cols + x;
        float right = 0.0f, down = 0.0f, sum = 0.0f;
        const Steps s = stepsAt(g, y, x, i);
        if (g.inside[i]) {
          const Slope at = slopeAt(g, i);
          if (s.left) {
            const Slope l = slopeAt(g, i - 1);
            sum += stepFit(l.nz2,
                           w.right[i - 1],
                           l.right,
                           at.nz2,
                           1.0f - w.right[i],
                           at.right)
                       .flux;
          }
          if (s.right) {
            const Slope r = slopeAt(g, i + 1);
            const StepFit f = stepFit(at.nz2,
                                      w.right[i],
                                      at.right,
                                      r.nz2,
                                      1.0f - w.right[i + 1],
                                      r.right);
            right = f.weight;
            sum -= f.flux;
          }
          if (s.up) {
            const Slope u = slopeAt(g, i - cols);
            sum += stepFit(u.nz2,
                           w.down[i - cols],
                           u.down,
                           at.nz2,
                           1.0f - w.down[i],
                           at.down)
                       .flux;
          }
          if (s.down) {
            const Slope d = slopeAt(g, i + cols);
            const StepFit f = stepFit(at.nz2,
                                      w.down[i],
                                      at.down,
                                      d.nz2,
                                      1.0f - w.down[i + cols],
                                      d.down);
            down = f.weight;
            sum -= f.flux;
          }
        }
        edges.right[i] = right;
        edges.down[i] = down;
        b[i] = sum;
      }
    }
  });
}

float sigmoid(float t) { return 1.0f / (1.0f + std::exp(-t)); }

// New one-sided weights from the heights h. When `energy` is given it
// receives the weighted energy of h under the weights it was solved with
// (those in w before the update); without it, w need not hold any yet.
void reweight(const Grid& g,
              const float* h,
              double sharpness,
              SideWeights& w,
              double* energy) {
  const float k = static_cast<float>(sharpness);
  const int rows = g.rows, cols = g.cols;
  const size_t n = g.inside.size();
  w.right.resize(n);
  w.down.resize(n);
  std::vector<double> partial(rows, 0.0);
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      double sum = 0.0;
      for (int x = 0; x < cols; ++x) {
        const size_t i = size_t(y) * cols + x;
        const Steps s = stepsAt(g, y, x, i);
        if (!g.inside[i]) {
          w.right[i] = 0.0f;
          w.down[i] = 0.0f;
          continue;
        }
        const Slope at = slopeAt(g, i);
        // Residuals of the pixel's own prediction on each side, in pixels of
        // height: an occluding edge misses by its whole jump, however steep
        // the pixel's normal.
        const double rr = s.right ? h[i + 1] - h[i] - at.right : 0.0;
        const double rl = s.left ? h[i] - h[i - 1] - at.right : 0.0;
        const double rd = s.down ? h[i + cols] - h[i] - at.down : 0.0;
        const double ru = s.up ? h[i] - h[i - cols] - at.down : 0.0;
        if (energy != nullptr) {
          const double wr = w.right[i], wd = w.down[i];
          sum += double(at.nz2) * (wr * rr * rr + (1.0 - wr) * rl * rl +
                                   wd * rd * rd + (1.0 - wd) * ru * ru);
        }
        w.right[i] = s.right && s.left
                         ? sigmoid(k * static_cast<float>(rl * rl - rr * rr))
                         : (s.right ? 1.0f : 0.0f);
        w.down[i] = s.down && s.up
                        ? sigmoid(k * static_cast<float>(ru * ru - rd * rd))
                        : (s.down ? 1.0f : 0.0f);
      }
      partial[y] = sum;
    }
  });
  if (energy != nullptr) {
    double total = 0.0;
    for (double e : partial) total += e;
    *energy = total;
  }
}

// The first half of the break map, while the weights are at hand: the steps
// whose one-sided weights have fallen below the mark. Only these are tested
// for their jump once the heights are solved, so that the weights can go
// before the solve.
cv::Mat breakCandidates(const Grid& g,
                        const SideWeights& w,
                        const BilateralSettings& settings) {
  const int rows = g.rows, cols = g.cols;
  cv::Mat breaks(rows, cols, CV_8U);
  const float weight = static_cast<float>(settings.breakWeight);
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      uchar* out = breaks.ptr<uchar>(y);
      for (int x = 0; x < cols; ++x) {
        const size_t i = size_t(y) * cols + x;
        const Steps s = stepsAt(g, y, x, i);
        uchar bits = 0;
        if (s.right && 0.5f * (w.right[i] + (1.0f - w.right[i + 1])) < weight)
          bits |= surface_breaks::kRight;
        if (s.down && 0.5f * (w.down[i] + (1.0f - w.down[i + cols])) < weight)
          bits |= surface_breaks::kDown;
        out[x] = bits;
      }
    }
  });
  return breaks;
}

// Keeps of the candidates the steps whose heights miss the mean of their two
// pixels' gradients by at least the settings' jump.
void confirmBreaks(const Grid& g,
                   const float* h,
                   const BilateralSettings& settings,
                   cv::Mat& breaks) {
  const int rows = g.rows, cols = g.cols;
  const float jump = static_cast<float>(settings.breakJump);
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      uchar* out = breaks.ptr<uchar>(y);
      for (int x = 0; x < cols; ++x) {
        if (out[x] == 0) continue;
        const size_t i = size_t(y) * cols + x;
        const Slope at = slopeAt(g, i);
        if ((out[x] & surface_breaks::kRight) != 0) {
          const Slope r = slopeAt(g, i + 1);
          if (!(std::fabs(h[i + 1] - h[i] - 0.5f * (at.right + r.right)) >=
                jump))
            out[x] &= ~surface_breaks::kRight;
        }
        if ((out[x] & surface_breaks::kDown) != 0) {
          const Slope d = slopeAt(g, i + cols);
          if (!(std::fabs(h[i + cols] - h[i] - 0.5f * (at.down + d.down)) >=
                jump))
            out[x] &= ~surface_breaks::kDown;
        }
      }
    }
  });
}

// The problem at half the resolution, for a first guess: each 2 x 2 block
// averages the gradients of its pixels inside, doubled (a coarse pixel is
// two fine ones), and is inside when any of them is.
void halve(const cv::Mat& p,
           const cv::Mat& q,
           const cv::Mat& mask,
           cv::Mat& p2,
           cv::Mat& q2,
           cv::Mat& mask2) {
  const int rows = (p.rows + 1) / 2, cols = (p.cols + 1) / 2;
  p2.create(rows, cols, CV_32F);
  q2.create(rows, cols, CV_32F);
  mask2.create(rows, cols, CV_8U);
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      float* pOut = p2.ptr<float>(y);
      float* qOut = q2.ptr<float>(y);
      uchar* mOut = mask2.ptr<uchar>(y);
      const int fy1 = std::min(p.rows, 2 * y + 2);
      for (int x = 0; x < cols; ++x) {
        const int fx1 = std::min(p.cols, 2 * x + 2);
        float sp = 0, sq = 0;
        int n = 0, in = 0;
        for (int fy = 2 * y; fy < fy1; ++fy) {
          const float* pRow = p.ptr<float>(fy);
          const float* qRow = q.ptr<float>(fy);
          const uchar* m = mask.empty() ? nullptr : mask.ptr<uchar>(fy);
          for (int fx = 2 * x; fx < fx1; ++fx) {
            if (m != nullptr && m[fx] == 0) continue;
            const float a = pRow[fx], b = qRow[fx];
            if (!std::isfinite(a) || !std::isfinite(b)) continue;
            ++in;
            // A grazing normal's gradient is meaningless at the fine level
            // and must not swamp its block's at the coarse one.
            if (1.0f / (1.0f + a * a + b * b) < kGrazingNz * kGrazingNz)
              continue;
            sp += a;
            sq += b;
            ++n;
          }
        }
        // A block of grazing normals only stays grazing.
        pOut[x] = in == 0 ? 0.0f : n > 0 ? 2.0f * sp / n : 2.0f / kGrazingNz;
        qOut[x] = in == 0 || n == 0 ? 0.0f : 2.0f * sq / n;
        mOut[x] = in == 0 ? 0 : 255;
      }
    }
  });
}

// The fit on one level of the coarse-to-fine pyramid. A level that starts
// from the level below already has nearly its final heights, and so nearly
// its final weights: it takes its weights from that start and settles in
// one loose solve, the levels below having done most of the work. Returns
// the level's heights, set on their ground.
cv::Mat fitLevel(const cv::Mat& p,
                 const cv::Mat& q,
                 const cv::Mat& mask,
                 cv::Mat* breaks,
                 const BilateralSettings& settings,
                 Reporter& reporter,
                 bool finest) {
  // On a large map the first solve from zero takes most of the time; the
  // same problem at half the resolution, scaled up, starts it close. The
  // coarse fit runs before this level holds anything of its own.
  cv::Mat heights;
  if (size_t(p.rows) * p.cols > settings.coarseStart) {
    cv::Mat coarse;
    {
      cv::Mat p2, q2, mask2;
      halve(p, q, mask, p2, q2, mask2);
      coarse = fitLevel(p2, q2, mask2, nullptr, settings, reporter, false);
    }
    if (!coarse.empty())
      cv::resize(coarse, heights, p.size(), 0, 0, cv::INTER_LINEAR);
  }
  const bool warm = !heights.empty();
  if (!warm) heights = cv::Mat::zeros(p.rows, p.cols, CV_32F);
  float* h = heights.ptr<float>();
  const Grid grid = gridOf(p, q, mask);
  SideWeights weights;
  if (warm)
    reweight(grid, h, settings.sharpness, weights, nullptr);
  else
    weights = neutralWeights(grid);

  {
    grid_laplacian::Workspace workspace;
    grid_laplacian::Edges edges;
    grid_laplacian::LooseFloats b;
    // The last problem's weights are needed only to find the steps that may
    // break; they go before its solve.
    auto lastSolve = [&] {
      buildProblem(grid, weights, edges, b);
      if (breaks != nullptr) *breaks = breakCandidates(grid, weights, settings);
      weights = SideWeights();
      if (warm) {
        grid_laplacian::relax(
            edges,
            b.data(),
            h,
            finest ? kWarmFinestTolerance : kWarmCoarseTolerance,
            finest ? kWarmCycles : kCoarseCycles,
            workspace);
      } else {
        grid_laplacian::solve(
            edges, b.data(), h, kFinalTolerance, kMaxSteps, workspace);
      }
    };
    const int rounds = warm ? 1 : std::max(settings.rounds, 1);
    double previous = -1.0;
    for (int round = 0; round < rounds; ++round) {
      if (round + 1 == rounds) {
        lastSolve();
        break;
      }
      buildProblem(grid, weights, edges, b);
      grid_laplacian::solve(
          edges, b.data(), h, kRoundTolerance, kMaxSteps, workspace);
      double energy = 0.0;
      reweight(grid, h, settings.sharpness, weights, &energy);
      if (previous >= 0 &&
          std::fabs(previous - energy) <=
              settings.energyTolerance * std::max(previous, 1e-12)) {
        // Converged: one more solve with the weights just found, to the
        // final tolerance.
        lastSolve();
        break;
      }
      previous = energy;
    }
  }
  if (breaks != nullptr) confirmBreaks(grid, h, settings, *breaks);
  // Every level is set on its ground: the next one's start is this scaled
  // up, and a rim left at an arbitrary height blends with the zeros outside
  // into a false slope that its first weights would trust.
  {
    const cv::Mat inside(
        p.rows, p.cols, CV_8U, const_cast<uchar*>(grid.inside.data()));
    grid_laplacian::settleOnGround(heights, inside);
  }
  return heights;
}

}  // namespace

cv::Mat bilateralHeights(const cv::Mat& p,
                         const cv::Mat& q,
                         const cv::Mat& mask,
                         cv::Mat* breaks,
                         const BilateralSettings& settings,
                         Reporter& reporter) {
  if (p.empty() || p.type() != CV_32F || q.type() != CV_32F ||
      q.size() != p.size() ||
      (!mask.empty() && (mask.type() != CV_8U || mask.size() != p.size()))) {
    reporter.error()
        << "Error: The height map needs two gradient maps of one size, "
           "each of 32-bit floats, and a mask of 8 bits of that size."
        << std::endl;
    return cv::Mat();
  }
  return fitLevel(p, q, mask, breaks, settings, reporter, true);
}

void smoothWithinBreaks(cv::Mat& heights,
                        const cv::Mat& mask,
                        const cv::Mat& breaks) {
  const int rows = heights.rows, cols = heights.cols;
  auto inside = [&](int y, int x) {
    return y >= 0 && x >= 0 && y < rows && x < cols &&
           (mask.empty() || mask.ptr<uchar>(y)[x] != 0);
  };
  auto broken = [&](int y, int x, std::uint8_t bit) {
    return !breaks.empty() && (breaks.ptr<uchar>(y)[x] & bit) != 0;
  };
  // Whether the 4-neighbours (y, x) and (y + dy, x + dx) are joined.
  auto joined = [&](int y, int x, int dy, int dx) {
    if (!inside(y, x) || !inside(y + dy, x + dx)) return false;
    if (dx != 0) return !broken(y, std::min(x, x + dx), surface_breaks::kRight);
    return !broken(std::min(y, y + dy), x, surface_breaks::kDown);
  };
  const cv::Mat source = heights.clone();
  // The stage's 3 x 3 kernel: 1/4, 1/2, 1/4 along each axis.
  const float kernel[3] = {0.25f, 0.5f, 0.25f};
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      float* out = heights.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        if (!inside(y, x)) {
          out[x] = 0.0f;
          continue;
        }
        double sum = 0.0, weight = 0.0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            bool reached = dy == 0 && dx == 0;
            if (dy == 0 && dx != 0) reached = joined(y, x, 0, dx);
            if (dx == 0 && dy != 0) reached = joined(y, x, dy, 0);
            if (dy != 0 && dx != 0) {
              reached = (joined(y, x, 0, dx) && joined(y, x + dx, dy, 0)) ||
                        (joined(y, x, dy, 0) && joined(y + dy, x, 0, dx));
            }
            if (!reached) continue;
            const float k = kernel[dy + 1] * kernel[dx + 1];
            sum += k * source.ptr<float>(y + dy)[x + dx];
            weight += k;
          }
        }
        out[x] = static_cast<float>(sum / weight);
      }
    }
  });
}
