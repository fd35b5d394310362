#include "robust_normals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <vector>

#include "light_terms.hpp"
#include "normals.hpp"
#include "reporter.hpp"

namespace {

using namespace robust_normals;

using light_terms::Lights;
using light_terms::lightsOf;

#define LUMEVO_INLINE inline __attribute__((always_inline))

// cos^2 of the largest tilt from the camera axis a solution may have.
constexpr float kFacing2 = 0.0076f;  // cos(85 degrees)^2

// W pixels solved together, one lane each, in GCC's vector types: eight
// lanes (AVX) where the processor has AVX2 and FMA, four (SSE) otherwise.
template <int W>
struct Vectors;
template <>
struct Vectors<8> {
  typedef float Lanes __attribute__((vector_size(32)));
  typedef int Mask __attribute__((vector_size(32)));
};
template <>
struct Vectors<4> {
  typedef float Lanes __attribute__((vector_size(16)));
  typedef int Mask __attribute__((vector_size(16)));
};

template <int W>
struct Kernel {
  typedef typename Vectors<W>::Lanes Lanes;
  typedef typename Vectors<W>::Mask Mask;

  static LUMEVO_INLINE Lanes splat(float v) { return Lanes{} + v; }

  // Each light's terms, each repeated across the lanes, so that a term is
  // one vector operand rather than a broadcast and an operation.
  enum Term {
    kL0,
    kL1,
    kL2,
    kA00,
    kA01,
    kA02,
    kA11,
    kA12,
    kA22,
    kP0,
    kP1,
    kP2
  };
  static constexpr int kTerms = 12;
  class Table {
   public:
    explicit Table(const Lights& l)
        : count(l.count), data_(size_t(l.count) * kTerms * W) {
      const std::vector<float>* terms[kTerms] = {&l.l0,
                                                 &l.l1,
                                                 &l.l2,
                                                 &l.a00,
                                                 &l.a01,
                                                 &l.a02,
                                                 &l.a11,
                                                 &l.a12,
                                                 &l.a22,
                                                 &l.pinv0,
                                                 &l.pinv1,
                                                 &l.pinv2};
      for (int k = 0; k < count; ++k)
        for (int t = 0; t < kTerms; ++t)
          for (int j = 0; j < W; ++j)
            data_[(size_t(k) * kTerms + t) * W + j] = (*terms[t])[k];
    }
    LUMEVO_INLINE Lanes get(int k, Term t) const {
      Lanes v;
      std::memcpy(&v, &data_[(size_t(k) * kTerms + t) * W], sizeof v);
      return v;
    }
    const int count;

   private:
    std::vector<float> data_;
  };

  static LUMEVO_INLINE bool all(const Mask& m) {
    int lanes[W];
    std::memcpy(lanes, &m, sizeof lanes);
    int every = -1;
    for (int v : lanes) every &= v;
    return every != 0;
  }

  // Each light's values and weights, as plain floats so that the heap needs
  // no particular alignment; loads and stores go through memcpy.
  class LaneArray {
   public:
    explicit LaneArray(int count) : data_(size_t(count) * W) {}
    LUMEVO_INLINE Lanes get(int k) const {
      Lanes v;
      std::memcpy(&v, &data_[size_t(k) * W], sizeof v);
      return v;
    }
    LUMEVO_INLINE void set(int k, const Lanes& v) {
      std::memcpy(&data_[size_t(k) * W], &v, sizeof v);
    }

   private:
    std::vector<float> data_;
  };

  struct Block {
    explicit Block(int lights) : value(lights), weight(lights), next(lights) {}
    LaneArray value, weight, next;
    Lanes g[3], fallback[3];
    Lanes shadow;
    Mask settled;  // lanes that keep the first solve and its weights
  };

  // Sums of the weighted normal equations of W pixels.
  struct Sums {
    Lanes s00, s01, s02, s11, s12, s22, r0, r1, r2;
  };

  static LUMEVO_INLINE void accumulate(
      const Table& l, int k, Lanes w, Lanes v, Sums& s) {
    const Lanes wv = w * v;
    s.s00 += w * l.get(k, kA00);
    s.s01 += w * l.get(k, kA01);
    s.s02 += w * l.get(k, kA02);
    s.s11 += w * l.get(k, kA11);
    s.s12 += w * l.get(k, kA12);
    s.s22 += w * l.get(k, kA22);
    s.r0 += wv * l.get(k, kL0);
    s.r1 += wv * l.get(k, kL1);
    s.r2 += wv * l.get(k, kL2);
  }

  // Solves the sums by cofactors. A lane whose system is (nearly) singular,
  // or whose solution tilts more than 85 degrees away from the camera (no
  // visible surface does; a few nearly coplanar lights left over give such
  // normals, and their slopes would swamp the integration), keeps
  // `previous`.
  static LUMEVO_INLINE void solveSums(const Sums& s,
                                      const Lanes (&previous)[3],
                                      Block& b) {
    const Lanes zero = splat(0.0f);
    const Lanes c00 = s.s11 * s.s22 - s.s12 * s.s12,
                c01 = s.s02 * s.s12 - s.s01 * s.s22,
                c02 = s.s01 * s.s12 - s.s02 * s.s11,
                c11 = s.s00 * s.s22 - s.s02 * s.s02,
                c12 = s.s01 * s.s02 - s.s00 * s.s12,
                c22 = s.s00 * s.s11 - s.s01 * s.s01;
    const Lanes det = s.s00 * c00 + s.s01 * c01 + s.s02 * c02;
    const Lanes trace = s.s00 + s.s11 + s.s22;
    // Relative to the trace, so that the test does not depend on how many
    // lights are kept: three lights in a cone of a few degrees fall back.
    const Mask solvable = det > 1e-4f * trace * trace * trace;
    const Lanes inverse = solvable ? 1.0f / det : zero;
    const Lanes g0 = (c00 * s.r0 + c01 * s.r1 + c02 * s.r2) * inverse;
    const Lanes g1 = (c01 * s.r0 + c11 * s.r1 + c12 * s.r2) * inverse;
    const Lanes g2 = (c02 * s.r0 + c12 * s.r1 + c22 * s.r2) * inverse;
    const Lanes length2 = g0 * g0 + g1 * g1 + g2 * g2;
    const Mask facing = (g2 > zero) & (g2 * g2 >= kFacing2 * length2);
    const Mask accepted = solvable & facing;
    const Lanes kept[3] = {previous[0], previous[1], previous[2]};
    b.g[0] = accepted ? g0 : kept[0];
    b.g[1] = accepted ? g1 : kept[1];
    b.g[2] = accepted ? g2 : kept[2];
  }

  // c^2 for the biweight of the current solution, without a square root per
  // pixel, as its inverse.
  static LUMEVO_INLINE Lanes inverseRejection2(const Block& b) {
    const Lanes albedo2 = b.g[0] * b.g[0] + b.g[1] * b.g[1] + b.g[2] * b.g[2];
    const Lanes c2 =
        (kRejection * kRejection) *
        (albedo2 * (kResidualScale * kResidualScale) + kNoise * kNoise);
    return 1.0f / c2;
  }

  // The biweight of observation k under the current solution; 0 where the
  // solution faces away from the light or the value is saturated.
  static LUMEVO_INLINE Lanes
  biweight(const Table& l, int k, Lanes v, Lanes inverseC2, const Block& b) {
    const Lanes zero = splat(0.0f), one = splat(1.0f);
    const Lanes predicted = b.g[0] * l.get(k, kL0) + b.g[1] * l.get(k, kL1) +
                            b.g[2] * l.get(k, kL2);
    const Lanes r = v - predicted;
    Lanes t = one - r * r * inverseC2;
    t = t > zero ? t : zero;
    const Mask counts = (predicted > zero) & (v < kHighlight);
    return counts ? t * t : zero;
  }

  // The weights of the first solve: 1 between the shadow threshold and the
  // highlight, 0 elsewhere.
  static LUMEVO_INLINE Lanes firstWeight(Lanes v, Lanes shadow) {
    return ((v > shadow) & (v < kHighlight)) ? splat(1.0f) : splat(0.0f);
  }

  // The first solve and the reweighting rounds of W pixels whose values are
  // in b.value; the solution is left in b.g, the final weights in b.weight
  // (b.settled marks the lanes whose final weights are the first solve's).
  static LUMEVO_INLINE void solveValues(const Table& l,
                                        Block& b,
                                        Lanes brightest,
                                        Lanes darkest) {
    const Lanes zero = splat(0.0f);
    Lanes shadow = brightest * kShadowFraction;
    shadow = shadow > kShadowFloor ? shadow : splat(kShadowFloor);
    b.shadow = shadow;
    // A pixel that keeps every light is solved by the pseudo-inverse, which
    // is its least-squares solution (the normal equations would give the
    // same up to rounding); the sums are formed only when a lane drops one.
    const Mask full = (darkest > shadow) & (brightest < kHighlight);
    if (all(full)) {
      for (int c = 0; c < 3; ++c) b.g[c] = b.fallback[c];
    } else {
      Sums s = {zero, zero, zero, zero, zero, zero, zero, zero, zero};
      for (int k = 0; k < l.count; ++k) {
        const Lanes v = b.value.get(k);
        accumulate(l, k, firstWeight(v, shadow), v, s);
      }
      solveSums(s, b.fallback, b);
      for (int c = 0; c < 3; ++c) b.g[c] = full ? b.fallback[c] : b.g[c];
    }
    // Most pixels have no outlier: where a round of reweighting would move no
    // observation's weight by more than kSettled, the solution is (to well
    // within the noise) the fixed point the rounds converge to, and it
    // stands. Only the other pixels pay for the next solve.
    Mask settled = b.settled = zero > zero;
    for (int round = 0; round < kReweightings; ++round) {
      const Lanes inverseC2 = inverseRejection2(b);
      Lanes drift = zero;
      for (int k = 0; k < l.count; ++k) {
        const Lanes v = b.value.get(k);
        const Lanes w = biweight(l, k, v, inverseC2, b);
        b.next.set(k, w);
        Lanes change =
            w - (round == 0 ? firstWeight(v, shadow) : b.weight.get(k));
        change = change > zero ? change : -change;
        drift = drift > change ? drift : change;
      }
      if (round == 0) b.settled = drift <= kSettled;
      settled |= drift <= kSettled;
      if (all(settled)) return;
      // Lanes that settled keep their solution and their weights.
      Sums s = {zero, zero, zero, zero, zero, zero, zero, zero, zero};
      for (int k = 0; k < l.count; ++k) {
        const Lanes w = b.next.get(k);
        accumulate(l, k, w, b.value.get(k), s);
        b.weight.set(k, (settled & (round > 0 ? -1 : 0)) ? b.weight.get(k) : w);
      }
      const Lanes previous[3] = {b.g[0], b.g[1], b.g[2]};
      solveSums(s, previous, b);
      for (int c = 0; c < 3; ++c) b.g[c] = settled ? previous[c] : b.g[c];
    }
  }

  // Solves `lanes` (at most W) pixels of a row starting at column x0, whose
  // values start at column vx of `values`.
  static LUMEVO_INLINE void solveBlock(const Table& l,
                                       Block& b,
                                       const float* const* values,
                                       int vx,
                                       const uint8_t* inside,
                                       int x0,
                                       int lanes,
                                       cv::Vec3f* normal,
                                       float* p,
                                       float* q,
                                       uint8_t* const* weightRows) {
    if (inside != nullptr) {
      bool any = false;
      for (int j = 0; j < lanes; ++j) any = any || inside[x0 + j] != 0;
      if (!any) {
        for (int j = 0; j < lanes; ++j) {
          normal[x0 + j] = cv::Vec3f(0.0f, 0.0f, 1.0f);
          p[x0 + j] = q[x0 + j] = 0.0f;
          if (weightRows != nullptr) {
            for (int k = 0; k < l.count; ++k) weightRows[k][x0 + j] = 0;
          }
        }
        return;
      }
    }
    const Lanes zero = splat(0.0f);
    Lanes brightest = zero, darkest = splat(255.0f);
    b.fallback[0] = b.fallback[1] = b.fallback[2] = zero;
    for (int k = 0; k < l.count; ++k) {
      // A whole block is one load; only the last of a row copies fewer
      // lanes (the rest are 0, dark pixels that settle at once; a variable
      // copy into a vector stalls on the reload).
      Lanes v = zero;
      if (lanes == W) {
        std::memcpy(&v, values[k] + vx, sizeof v);
      } else {
        std::memcpy(
            &v, values[k] + vx, sizeof(float) * static_cast<size_t>(lanes));
      }
      b.value.set(k, v);
      brightest = brightest > v ? brightest : v;
      darkest = darkest < v ? darkest : v;
      b.fallback[0] += v * l.get(k, kP0);
      b.fallback[1] += v * l.get(k, kP1);
      b.fallback[2] += v * l.get(k, kP2);
    }
    solveValues(l, b, brightest, darkest);
    // The solution is opaque from here on, so that the compiler forms the
    // normal by the same operations whichever way solveValues ended: a
    // pixel's normal must not depend on its neighbours, even in the last bit.
    asm("" : "+x"(b.g[0]), "+x"(b.g[1]), "+x"(b.g[2]));
    // n = g / |g| (g itself where |g| = 0), and a normal in the image plane
    // taken as facing the camera, as the least-squares solve does.
    float length[W];
    const Lanes squared = b.g[0] * b.g[0] + b.g[1] * b.g[1] + b.g[2] * b.g[2];
    std::memcpy(length, &squared, sizeof length);
    for (float& v : length) v = std::sqrt(v);
    Lanes rho;
    std::memcpy(&rho, length, sizeof rho);
    const Mask positive = rho > zero;
    const Lanes scale = positive ? 1.0f / rho : splat(1.0f);
    const Lanes n0 = b.g[0] * scale, n1 = b.g[1] * scale;
    Lanes n2 = b.g[2] * scale;
    n2 = n2 == zero ? splat(1.0f) : n2;
    const Lanes pn = n0 / n2, qn = n1 / n2;
    for (int j = 0; j < lanes; ++j) {
      const int x = x0 + j;
      const bool out = inside != nullptr && inside[x] == 0;
      normal[x] =
          out ? cv::Vec3f(0.0f, 0.0f, 1.0f) : cv::Vec3f(n0[j], n1[j], n2[j]);
      p[x] = out ? 0.0f : pn[j];
      q[x] = out ? 0.0f : qn[j];
    }
    if (weightRows != nullptr) {
      for (int k = 0; k < l.count; ++k) {
        const Lanes w =
            b.settled ? firstWeight(b.value.get(k), b.shadow) : b.weight.get(k);
        for (int j = 0; j < lanes; ++j) {
          const bool out = inside != nullptr && inside[x0 + j] == 0;
          weightRows[k][x0 + j] =
              out ? 0 : static_cast<uint8_t>(255.0f * w[j] + 0.5f);
        }
      }
    }
  }

  static LUMEVO_INLINE void solveRow(const Lights& l,
                                     const void* const* rows,
                                     bool deep,
                                     const uint8_t* inside,
                                     int cols,
                                     cv::Vec3f* normal,
                                     float* p,
                                     float* q,
                                     uint8_t* const* weightRows) {
    // The values as floats a stretch of the row at a time, converted in one
    // vectorised pass per light, small enough to stay in the first-level
    // cache until its blocks have read them.
    constexpr int kStretch = 32 * W;
    const Table table(l);
    Block block(l.count);
    std::vector<float> stretch(size_t(l.count) * kStretch);
    std::vector<const float*> values(l.count);
    for (int s0 = 0; s0 < cols; s0 += kStretch) {
      const int width = std::min(kStretch, cols - s0);
      for (int k = 0; k < l.count; ++k) {
        float* row = &stretch[size_t(k) * kStretch];
        if (deep) {
          // 16-bit values in grey levels of 255, so that every threshold
          // above keeps its meaning at this depth.
          const uint16_t* source = static_cast<const uint16_t*>(rows[k]) + s0;
          for (int x = 0; x < width; ++x) row[x] = source[x] / 257.0f;
        } else {
          const uint8_t* source = static_cast<const uint8_t*>(rows[k]) + s0;
          for (int x = 0; x < width; ++x) row[x] = source[x];
        }
        values[k] = row;
      }
      for (int x0 = s0; x0 < s0 + width; x0 += W) {
        solveBlock(table,
                   block,
                   values.data(),
                   x0 - s0,
                   inside,
                   x0,
                   std::min(W, cols - x0),
                   normal,
                   p,
                   q,
                   weightRows);
      }
    }
  }
};

// One row of pixels, compiled for AVX2 with fused multiply-adds (the file is
// compiled to contract them) and for the baseline SSE2; the two may differ in
// the last bits.
__attribute__((target("avx2,fma"))) void solveRowWide(
    const Lights& l,
    const void* const* rows,
    bool deep,
    const uint8_t* inside,
    int cols,
    cv::Vec3f* normal,
    float* p,
    float* q,
    uint8_t* const* weightRows) {
  Kernel<8>::solveRow(l, rows, deep, inside, cols, normal, p, q, weightRows);
}

void solveRowNarrow(const Lights& l,
                    const void* const* rows,
                    bool deep,
                    const uint8_t* inside,
                    int cols,
                    cv::Vec3f* normal,
                    float* p,
                    float* q,
                    uint8_t* const* weightRows) {
  Kernel<4>::solveRow(l, rows, deep, inside, cols, normal, p, q, weightRows);
}

bool haveWideVectors() {
  static const bool have =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}

}  // namespace

bool getRobustSurfaceNormals(cv::Mat& normalMap,
                             cv::Mat& p,
                             cv::Mat& q,
                             const cv::Mat& lightDirections,
                             const std::vector<cv::Mat>& greyModelImages,
                             const cv::Mat& mask,
                             std::vector<cv::Mat>* weights,
                             Reporter& reporter) {
  return robust_normals_detail::solve(normalMap,
                                      p,
                                      q,
                                      lightDirections,
                                      greyModelImages,
                                      mask,
                                      weights,
                                      haveWideVectors(),
                                      reporter);
}

bool robust_normals_detail::solve(cv::Mat& normalMap,
                                  cv::Mat& p,
                                  cv::Mat& q,
                                  const cv::Mat& lightDirections,
                                  const std::vector<cv::Mat>& greyModelImages,
                                  const cv::Mat& mask,
                                  std::vector<cv::Mat>* weights,
                                  bool wide,
                                  Reporter& reporter) {
  reporter.info() << "\nEstimating Surface Normals.\n";
  if (lightDirections.empty() || lightDirections.cols != 3 ||
      lightDirections.type() != CV_32F) {
    reporter.error() << "Error: Surface normals need an N x 3 matrix of light "
                        "directions."
                     << std::endl;
    return false;
  }
  cv::Mat pseudoInverse;
  cv::invert(lightDirections, pseudoInverse, cv::DECOMP_SVD);
  if (!surfaceNormalInputsFit(
          normalMap, p, q, pseudoInverse, greyModelImages, reporter))
    return false;
  if (!mask.empty() &&
      (mask.type() != CV_8U || mask.size() != normalMap.size())) {
    reporter.error() << "Error: The object mask must be an 8-bit map of the "
                        "model images' size."
                     << std::endl;
    return false;
  }
  const Lights lights = lightsOf(lightDirections, pseudoInverse);
  const bool deep = greyModelImages.front().type() == CV_16UC1;
  const int rows = normalMap.rows, cols = normalMap.cols;
  if (weights != nullptr) {
    weights->clear();
    for (int k = 0; k < lights.count; ++k)
      weights->push_back(cv::Mat::zeros(rows, cols, CV_8U));
  }

  // Progress as the least-squares solve prints it: the share of work done,
  // counted in columns.
  int counter = 0, reported = 0;
  auto reportUpTo = [&](int columns) {
    for (; reported < columns; ++reported) {
      if (static_cast<int64_t>(reported) * 100 / cols > counter) {
        ++counter;
        reporter.progress() << counter << "%\n";
      }
    }
  };
  const int blockRows = std::max(1, rows / 100);
  for (int y0 = 0; y0 < rows; y0 += blockRows) {
    const int y1 = std::min(rows, y0 + blockRows);
    cv::parallel_for_(cv::Range(y0, y1), [&](const cv::Range& range) {
      std::vector<const void*> lightRows(lights.count);
      std::vector<uint8_t*> weightRows(lights.count);
      for (int y = range.start; y < range.end; ++y) {
        for (int k = 0; k < lights.count; ++k) {
          lightRows[k] = greyModelImages[k].ptr(y);
          if (weights != nullptr) weightRows[k] = (*weights)[k].ptr<uint8_t>(y);
        }
        const uint8_t* inside = mask.empty() ? nullptr : mask.ptr<uint8_t>(y);
        (wide ? solveRowWide : solveRowNarrow)(
            lights,
            lightRows.data(),
            deep,
            inside,
            cols,
            normalMap.ptr<cv::Vec3f>(y),
            p.ptr<float>(y),
            q.ptr<float>(y),
            weights != nullptr ? weightRows.data() : nullptr);
      }
    });
    reportUpTo(static_cast<int>(static_cast<int64_t>(cols) * y1 / rows));
  }
  reportUpTo(cols);
  return true;
}
