#include "diffuse_normals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "light_terms.hpp"
#include "thread_pool.hpp"

namespace {

using diffuse_normals_detail::Parameters;

#define LUMEVO_INLINE inline __attribute__((always_inline))

// cos^2 of the largest tilt from the camera axis a solution may have.
constexpr float kFacing2 = 0.0076f;  // cos(85 degrees)^2
// A round that moves no weight of a block by more than this changes its
// solution by far less than the noise.
constexpr float kSettled = 0.02f;

using light_terms::Lights;
using light_terms::lightsOf;

// Eight columns at a time, in GCC's vector type (two SSE registers where
// the processor has no AVX); the buffers are padded to whole vectors.
typedef float Lanes __attribute__((vector_size(32)));
typedef int Mask __attribute__((vector_size(32)));
constexpr int kLanes = 8;

LUMEVO_INLINE bool every(const Mask& m) {
  bool all = true;
  for (int j = 0; j < kLanes; ++j) all = all && m[j] != 0;
  return all;
}

// One row's working arrays, a light's values (or weights) contiguous over
// the columns so that every loop over the columns vectorises.
struct RowBuffers {
  RowBuffers(int lights, int cols)
      : stride((cols + 7) / 8 * 8),
        value(size_t(lights) * stride),
        weight(size_t(lights) * stride),
        g(3 * size_t(stride)),
        fallback(3 * size_t(stride)),
        cap(size_t(stride), 0.0f),
        ranked(size_t(lights) * kLanes),
        saved(size_t(lights) * kLanes) {}
  // Columns of each array, a whole number of vectors; the padding holds 0
  // values with 0 weights and is never written out.
  const int stride;
  std::vector<float> value, weight, g, fallback, cap, ranked, saved;
};

LUMEVO_INLINE Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
LUMEVO_INLINE void store(float* p, const Lanes& v) {
  std::memcpy(p, &v, sizeof v);
}

// Solves the weighted normal equations of every column; a column whose
// system is (nearly) singular or whose solution faces away from the camera
// keeps its g. Returns the columns that took the new solution.
LUMEVO_INLINE Mask solveBlock(
    const Lights& l, int stride, float conditioning, RowBuffers& b, int x) {
  const Lanes zero = Lanes{} + 0.0f;
  float* g0 = b.g.data();
  float* g1 = g0 + stride;
  float* g2 = g0 + 2 * stride;
  {
    Lanes s00 = zero, s01 = zero, s02 = zero, s11 = zero, s12 = zero,
          s22 = zero, r0 = zero, r1 = zero, r2 = zero;
    for (int k = 0; k < l.count; ++k) {
      const Lanes w = load(&b.weight[size_t(k) * stride + x]);
      const Lanes wv = w * load(&b.value[size_t(k) * stride + x]);
      s00 += w * l.a00[k];
      s01 += w * l.a01[k];
      s02 += w * l.a02[k];
      s11 += w * l.a11[k];
      s12 += w * l.a12[k];
      s22 += w * l.a22[k];
      r0 += wv * l.l0[k];
      r1 += wv * l.l1[k];
      r2 += wv * l.l2[k];
    }
    const Lanes c00 = s11 * s22 - s12 * s12, c01 = s02 * s12 - s01 * s22,
                c02 = s01 * s12 - s02 * s11, c11 = s00 * s22 - s02 * s02,
                c12 = s01 * s02 - s00 * s12, c22 = s00 * s11 - s01 * s01;
    const Lanes det = s00 * c00 + s01 * c01 + s02 * c02;
    const Lanes trace = s00 + s11 + s22;
    // Relative to the trace, so that the test does not depend on how many
    // lights are kept: three lights in a cone of a few degrees fall back.
    const auto solvable = det > conditioning * trace * trace * trace;
    const Lanes inverse = 1.0f / (solvable ? det : zero + 1.0f);
    const Lanes n0 = (c00 * r0 + c01 * r1 + c02 * r2) * inverse;
    const Lanes n1 = (c01 * r0 + c11 * r1 + c12 * r2) * inverse;
    const Lanes n2 = (c02 * r0 + c12 * r1 + c22 * r2) * inverse;
    const Lanes length2 = n0 * n0 + n1 * n1 + n2 * n2;
    const auto accepted =
        solvable & (n2 > zero) & (n2 * n2 >= kFacing2 * length2);
    store(g0 + x, accepted ? n0 : load(g0 + x));
    store(g1 + x, accepted ? n1 : load(g1 + x));
    store(g2 + x, accepted ? n2 : load(g2 + x));
    return accepted;
  }
}

// The square of the residual scale s for albedo^2 `albedo2`; where the
// start's own residuals are measured (parameters.adaptive > 0), s shrinks to
// that many times their root mean square, but not below the noise: lights
// and photographs that fit the model well reject a lobe's tail that the
// fixed share of the albedo lets in.
LUMEVO_INLINE Lanes scale2Of(const Parameters& parameters,
                             const Lanes& albedo2,
                             const Lanes& cap2,
                             float residual2,
                             float noise2) {
  const Lanes fixed = albedo2 * residual2 + noise2;
  if (!(parameters.adaptive > 0)) return fixed;
  return fixed < cap2 ? fixed : cap2;
}

// The biweight of every observation under the current solution, with the
// scale above the prediction and the one below it.
// Returns the largest change of a weight in each column of the block.
LUMEVO_INLINE Lanes reweightBlock(const Lights& l,
                                  const Parameters& parameters,
                                  float highlight,
                                  int stride,
                                  RowBuffers& b,
                                  int x) {
  const Lanes zero = Lanes{} + 0.0f;
  const float* g0 = b.g.data();
  const float* g1 = g0 + stride;
  const float* g2 = g0 + 2 * stride;
  const float residual2 = parameters.residualScale * parameters.residualScale;
  const float noise2 = parameters.noise * parameters.noise;
  const float above2 = 1.0f / (parameters.above * parameters.above);
  const float below2 = 1.0f / (parameters.below * parameters.below);
  Lanes change = zero;
  {
    const Lanes a = load(g0 + x), c = load(g1 + x), e = load(g2 + x);
    const Lanes inverseScale2 = 1.0f / scale2Of(parameters,
                                                a * a + c * c + e * e,
                                                load(&b.cap[x]),
                                                residual2,
                                                noise2);
    for (int k = 0; k < l.count; ++k) {
      const size_t at = size_t(k) * stride + x;
      const Lanes v = load(&b.value[at]);
      const Lanes predicted = a * l.l0[k] + c * l.l1[k] + e * l.l2[k];
      const Lanes r = v - predicted;
      const Lanes side = r > zero ? zero + above2 : zero + below2;
      Lanes t = 1.0f - r * r * inverseScale2 * side;
      t = t > zero ? t : zero;
      const Lanes w = (predicted > zero) & (v < highlight) ? t * t : zero;
      Lanes d = w - load(&b.weight[at]);
      d = d > zero ? d : -d;
      change = change > d ? change : d;
      store(&b.weight[at], w);
    }
  }
  return change;
}

// One round: the biweight of every observation under the current solution
// (as reweightBlock gives it), and in the same pass over the lights the
// normal equations of those weights, solved as solveBlock does; one pass
// instead of two keeps the round in registers. Returns the largest change
// of a weight in each column; `accepted` receives the columns that took the
// new solution.
LUMEVO_INLINE Lanes reweightAndSolveBlock(const Lights& l,
                                          const Parameters& parameters,
                                          float highlight,
                                          float conditioning,
                                          int stride,
                                          RowBuffers& b,
                                          int x) {
  const Lanes zero = Lanes{} + 0.0f;
  float* g0 = b.g.data();
  float* g1 = g0 + stride;
  float* g2 = g0 + 2 * stride;
  const float residual2 = parameters.residualScale * parameters.residualScale;
  const float noise2 = parameters.noise * parameters.noise;
  const float above2 = 1.0f / (parameters.above * parameters.above);
  const float below2 = 1.0f / (parameters.below * parameters.below);
  Lanes change = zero;
  const Lanes a = load(g0 + x), c = load(g1 + x), e = load(g2 + x);
  const Lanes inverseScale2 = 1.0f / scale2Of(parameters,
                                              a * a + c * c + e * e,
                                              load(&b.cap[x]),
                                              residual2,
                                              noise2);
  Lanes s00 = zero, s01 = zero, s02 = zero, s11 = zero, s12 = zero, s22 = zero,
        r0 = zero, r1 = zero, r2 = zero;
  for (int k = 0; k < l.count; ++k) {
    const size_t at = size_t(k) * stride + x;
    const Lanes v = load(&b.value[at]);
    const Lanes predicted = a * l.l0[k] + c * l.l1[k] + e * l.l2[k];
    const Lanes r = v - predicted;
    const Lanes side = r > zero ? zero + above2 : zero + below2;
    Lanes t = 1.0f - r * r * inverseScale2 * side;
    t = t > zero ? t : zero;
    const Lanes w = (predicted > zero) & (v < highlight) ? t * t : zero;
    Lanes d = w - load(&b.weight[at]);
    d = d > zero ? d : -d;
    change = change > d ? change : d;
    store(&b.weight[at], w);
    const Lanes wv = w * v;
    s00 += w * l.a00[k];
    s01 += w * l.a01[k];
    s02 += w * l.a02[k];
    s11 += w * l.a11[k];
    s12 += w * l.a12[k];
    s22 += w * l.a22[k];
    r0 += wv * l.l0[k];
    r1 += wv * l.l1[k];
    r2 += wv * l.l2[k];
  }
  const Lanes c00 = s11 * s22 - s12 * s12, c01 = s02 * s12 - s01 * s22,
              c02 = s01 * s12 - s02 * s11, c11 = s00 * s22 - s02 * s02,
              c12 = s01 * s02 - s00 * s12, c22 = s00 * s11 - s01 * s01;
  const Lanes det = s00 * c00 + s01 * c01 + s02 * c02;
  const Lanes trace = s00 + s11 + s22;
  const auto solvable = det > conditioning * trace * trace * trace;
  const Lanes inverse = 1.0f / (solvable ? det : zero + 1.0f);
  const Lanes n0 = (c00 * r0 + c01 * r1 + c02 * r2) * inverse;
  const Lanes n1 = (c01 * r0 + c11 * r1 + c12 * r2) * inverse;
  const Lanes n2 = (c02 * r0 + c12 * r1 + c22 * r2) * inverse;
  const Lanes length2 = n0 * n0 + n1 * n1 + n2 * n2;
  const auto accepted =
      solvable & (n2 > zero) & (n2 * n2 >= kFacing2 * length2);
  store(g0 + x, accepted ? n0 : a);
  store(g1 + x, accepted ? n1 : c);
  store(g2 + x, accepted ? n2 : e);
  return change;
}

LUMEVO_INLINE void solveRowKernel(const Lights& l,
                                  const Parameters& parameters,
                                  const std::vector<const cv::Mat*>& images,
                                  int y,
                                  const uint8_t* inside,
                                  int cols,
                                  cv::Vec3f* normal,
                                  float* p,
                                  float* q,
                                  uint8_t* const* weightRows,
                                  RowBuffers& b) {
  const int n = l.count;
  const int stride = b.stride;
  // Every depth is read on the 8-bit scale, where the thresholds are set.
  const bool sixteen = images.front()->depth() == CV_16U;
  const float highlight = diffuse_normals::kHighlight * 255.0f;
  for (int k = 0; k < n; ++k) {
    float* v = &b.value[size_t(k) * stride];
    if (sixteen) {
      const uint16_t* row = images[k]->ptr<uint16_t>(y);
      // 65535 / 255 = 257 exactly; a division keeps a value of 257 v at v.
      for (int x = 0; x < cols; ++x) v[x] = row[x] / 257.0f;
    } else {
      const uint8_t* row = images[k]->ptr<uint8_t>(y);
      for (int x = 0; x < cols; ++x) v[x] = row[x];
    }
  }
  // Eight columns at a time from here on, so that a block's values and
  // weights stay in the first-level cache through every solve.
  const Lanes zero = Lanes{} + 0.0f, one = zero + 1.0f;
  for (int x = 0; x < stride; x += kLanes) {
    // The least-squares solution of all observations, the fallback, and
    // the shadow threshold.
    Lanes f[3] = {zero, zero, zero}, brightest = zero;
    for (int k = 0; k < n; ++k) {
      const Lanes v = load(&b.value[size_t(k) * stride + x]);
      f[0] += v * l.pinv0[k];
      f[1] += v * l.pinv1[k];
      f[2] += v * l.pinv2[k];
      brightest = brightest > v ? brightest : v;
    }
    for (int c = 0; c < 3; ++c) {
      store(b.fallback.data() + size_t(c) * stride + x, f[c]);
      store(b.g.data() + size_t(c) * stride + x, f[c]);
    }
    Lanes shadowHere = brightest * parameters.shadowFraction;
    shadowHere = shadowHere > parameters.shadowFloor
                     ? shadowHere
                     : zero + parameters.shadowFloor;
    Lanes m = zero;
    for (int k = 0; k < n; ++k) {
      const size_t at = size_t(k) * stride + x;
      const Lanes v = load(&b.value[at]);
      const Lanes w = (v > shadowHere) & (v < highlight) ? one : zero;
      store(&b.weight[at], w);
      m += w;
    }
    // The brightest share of the observations between shadow and highlight
    // sits out the start: on a glossy surface it holds the lobe, which
    // would tilt the start towards the mirror direction. An observation's
    // rank is the number of kept ones brighter than it (equal values
    // ordered by light).
    Lanes dropped = m * parameters.brightShare;
    for (int j = 0; j < kLanes; ++j) dropped[j] = std::floor(dropped[j]);
    const Lanes most = m - 3.0f;
    dropped = dropped < most ? dropped : most;
    // Each pair is compared once: the brighter one counts in the other's
    // rank, as far as it is kept.
    float* rank = b.ranked.data();
    float* inRange = b.saved.data();
    std::fill(b.ranked.begin(), b.ranked.end(), 0.0f);
    for (int k = 1; k < n; ++k) {
      const Lanes vk = load(&b.value[size_t(k) * stride + x]);
      const Lanes wk = load(&b.weight[size_t(k) * stride + x]);
      Lanes rankK = load(&rank[size_t(k) * kLanes]);
      for (int j = 0; j < k; ++j) {
        const Lanes vj = load(&b.value[size_t(j) * stride + x]);
        const Lanes wj = load(&b.weight[size_t(j) * stride + x]);
        const auto jBrighter = vj >= vk;
        rankK += jBrighter ? wj : zero;
        float* rankJ = &rank[size_t(j) * kLanes];
        store(rankJ, load(rankJ) + (jBrighter ? zero : wk));
      }
      store(&rank[size_t(k) * kLanes], rankK);
    }
    for (int k = 0; k < n; ++k) {
      float* w = &b.weight[size_t(k) * stride + x];
      const Lanes kept = load(w);
      store(&inRange[size_t(k) * kLanes], kept);
      store(w, load(&rank[size_t(k) * kLanes]) >= dropped ? kept : zero);
    }
    const Mask ranked =
        solveBlock(l, stride, parameters.startConditioning, b, x);
    // Where the darker observations alone are too narrow a cone of lights
    // to start from, the start is the solve without shadows and highlights
    // (from the least-squares solution); the ranked weights stay for the
    // rounds' comparison either way.
    if (!every(ranked)) {
      Lanes start[3];
      for (int c = 0; c < 3; ++c) {
        start[c] = load(b.g.data() + size_t(c) * stride + x);
        store(b.g.data() + size_t(c) * stride + x,
              load(b.fallback.data() + size_t(c) * stride + x));
      }
      for (int k = 0; k < n; ++k) {
        float* w = &b.weight[size_t(k) * stride + x];
        store(&rank[size_t(k) * kLanes], load(w));
        store(w, load(&inRange[size_t(k) * kLanes]));
      }
      solveBlock(l, stride, 1e-4f, b, x);
      for (int c = 0; c < 3; ++c) {
        float* g = b.g.data() + size_t(c) * stride + x;
        store(g, ranked ? start[c] : load(g));
      }
      for (int k = 0; k < n; ++k) {
        store(&b.weight[size_t(k) * stride + x],
              load(&rank[size_t(k) * kLanes]));
      }
    }
    // A column whose weights have stopped moving is at its fixed point and
    // keeps its solution through the remaining rounds; a block whose
    // columns all have leaves them out. Each column's result is its own,
    // whatever its neighbours do.
    if (parameters.adaptive > 0) {
      const Lanes a = load(b.g.data() + x), c = load(b.g.data() + stride + x),
                  e = load(b.g.data() + 2 * stride + x);
      Lanes sumW = zero, sumR2 = zero;
      for (int k = 0; k < n; ++k) {
        const size_t at = size_t(k) * stride + x;
        const Lanes w = load(&b.weight[at]);
        const Lanes r =
            load(&b.value[at]) - (a * l.l0[k] + c * l.l1[k] + e * l.l2[k]);
        sumW += w;
        sumR2 += w * r * r;
      }
      Lanes freedom = sumW - 3.0f;
      freedom = freedom > one ? freedom : one;
      const Lanes measured =
          sumR2 / freedom * (parameters.adaptive * parameters.adaptive);
      const Lanes floor = zero + parameters.noise * parameters.noise;
      store(&b.cap[x], measured > floor ? measured : floor);
    }
    auto settled = zero > zero;
    for (int round = 0; round < parameters.rounds; ++round) {
      const Lanes kept[3] = {load(b.g.data() + x),
                             load(b.g.data() + stride + x),
                             load(b.g.data() + 2 * stride + x)};
      settled |= reweightAndSolveBlock(
                     l, parameters, highlight, 1e-4f, stride, b, x) <= kSettled;
      for (int c = 0; c < 3; ++c) {
        float* g = b.g.data() + size_t(c) * stride + x;
        store(g, settled ? kept[c] : load(g));
      }
      if (every(settled)) break;
    }
  }

  // Whole vectors again, so that every column is rounded alike.
  const float *g0 = b.g.data(), *g1 = g0 + stride, *g2 = g0 + 2 * stride;
  for (int x = 0; x < stride; x += kLanes) {
    const Lanes a = load(g0 + x), c = load(g1 + x), e = load(g2 + x);
    Lanes rho = a * a + c * c + e * e;
    for (int j = 0; j < kLanes; ++j) rho[j] = std::sqrt(rho[j]);
    const Lanes scale = one / (rho > zero ? rho : one);
    const Lanes n0 = a * scale, n1 = c * scale;
    Lanes n2 = e * scale;
    // A normal in the image plane is taken as facing the camera, as the
    // least-squares solve does.
    n2 = n2 == zero ? one : n2;
    const Lanes pn = n0 / n2, qn = n1 / n2;
    for (int j = 0; j < kLanes && x + j < cols; ++j) {
      const bool out = inside != nullptr && inside[x + j] == 0;
      normal[x + j] =
          out ? cv::Vec3f(0.0f, 0.0f, 1.0f) : cv::Vec3f(n0[j], n1[j], n2[j]);
      p[x + j] = out ? 0.0f : pn[j];
      q[x + j] = out ? 0.0f : qn[j];
    }
  }
  if (weightRows != nullptr) {
    // The final weights are those the last solution gives.
    for (int x = 0; x < stride; x += kLanes)
      (void)reweightBlock(l, parameters, highlight, stride, b, x);
    for (int k = 0; k < n; ++k) {
      const float* w = &b.weight[size_t(k) * stride];
      for (int x = 0; x < cols; ++x) {
        const bool out = inside != nullptr && inside[x] == 0;
        weightRows[k][x] = out ? 0 : static_cast<uint8_t>(255.0f * w[x] + 0.5f);
      }
    }
  }
}

// One row, compiled for AVX2 with fused multiply-adds and for the baseline
// SSE2; the two may differ in the last bits.
__attribute__((target("avx2,fma"))) void solveRowWide(
    const Lights& l,
    const Parameters& parameters,
    const std::vector<const cv::Mat*>& images,
    int y,
    const uint8_t* inside,
    int cols,
    cv::Vec3f* normal,
    float* p,
    float* q,
    uint8_t* const* weightRows,
    RowBuffers& b) {
  solveRowKernel(
      l, parameters, images, y, inside, cols, normal, p, q, weightRows, b);
}

void solveRowNarrow(const Lights& l,
                    const Parameters& parameters,
                    const std::vector<const cv::Mat*>& images,
                    int y,
                    const uint8_t* inside,
                    int cols,
                    cv::Vec3f* normal,
                    float* p,
                    float* q,
                    uint8_t* const* weightRows,
                    RowBuffers& b) {
  solveRowKernel(
      l, parameters, images, y, inside, cols, normal, p, q, weightRows, b);
}

bool haveWideVectors() {
  static const bool have =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}

bool inputsFit(const cv::Mat& normalMap,
               const cv::Mat& p,
               const cv::Mat& q,
               const cv::Mat& lightDirections,
               const std::vector<cv::Mat>& images,
               const cv::Mat& mask,
               Reporter& reporter) {
  if (lightDirections.empty() || lightDirections.cols != 3 ||
      lightDirections.type() != CV_32F || lightDirections.rows < 3) {
    reporter.error() << "Error: Surface normals need an N x 3 matrix of at "
                        "least three light directions."
                     << std::endl;
    return false;
  }
  if (static_cast<int>(images.size()) != lightDirections.rows) {
    reporter.error() << "Error: Surface normals need one grey image per light ("
                     << lightDirections.rows << " lights, " << images.size()
                     << " images)." << std::endl;
    return false;
  }
  const int type = images.front().type();
  for (const cv::Mat& image : images) {
    if (image.empty() || image.type() != type ||
        (type != CV_8UC1 && type != CV_16UC1) ||
        image.size() != images.front().size()) {
      reporter.error() << "Error: Surface normals need grey images of one "
                          "size and one depth (8 or 16 bits)."
                       << std::endl;
      return false;
    }
  }
  const cv::Size size = images.front().size();
  if (normalMap.type() != CV_32FC3 || normalMap.size() != size ||
      p.type() != CV_32F || p.size() != size || q.type() != CV_32F ||
      q.size() != size) {
    reporter.error() << "Error: The normal map and gradients must be float "
                        "maps of the images' size."
                     << std::endl;
    return false;
  }
  if (!mask.empty() && (mask.type() != CV_8U || mask.size() != size)) {
    reporter.error() << "Error: The object mask must be an 8-bit map of the "
                        "model images' size."
                     << std::endl;
    return false;
  }
  return true;
}

}  // namespace

bool getDiffuseSurfaceNormals(cv::Mat& normalMap,
                              cv::Mat& p,
                              cv::Mat& q,
                              const cv::Mat& lightDirections,
                              const std::vector<cv::Mat>& greyModelImages,
                              const cv::Mat& mask,
                              std::vector<cv::Mat>* weights,
                              ThreadPool& pool,
                              Reporter& reporter) {
  return diffuse_normals_detail::solve(normalMap,
                                       p,
                                       q,
                                       lightDirections,
                                       greyModelImages,
                                       mask,
                                       weights,
                                       pool,
                                       Parameters(),
                                       reporter);
}

bool diffuse_normals_detail::solve(cv::Mat& normalMap,
                                   cv::Mat& p,
                                   cv::Mat& q,
                                   const cv::Mat& lightDirections,
                                   const std::vector<cv::Mat>& greyModelImages,
                                   const cv::Mat& mask,
                                   std::vector<cv::Mat>* weights,
                                   ThreadPool& pool,
                                   const Parameters& parameters,
                                   Reporter& reporter) {
  reporter.info() << "\nEstimating Surface Normals.\n";
  if (!inputsFit(
          normalMap, p, q, lightDirections, greyModelImages, mask, reporter))
    return false;
  cv::Mat pseudoInverse;
  cv::invert(lightDirections, pseudoInverse, cv::DECOMP_SVD);
  const Lights lights = lightsOf(lightDirections, pseudoInverse);
  const int rows = normalMap.rows, cols = normalMap.cols;
  if (weights != nullptr) {
    weights->clear();
    for (int k = 0; k < lights.count; ++k)
      weights->push_back(cv::Mat::zeros(rows, cols, CV_8U));
  }
  std::vector<const cv::Mat*> images;
  for (const cv::Mat& image : greyModelImages) images.push_back(&image);
  const bool wide = haveWideVectors();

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
  // One loop over all rows in pieces of a few rows, claimed by whichever
  // thread is free: no thread waits for the slowest at a barrier between
  // progress lines (on a busy machine that wait was a third of the time).
  // A finished piece advances the progress under a lock, so the lines come
  // in order and are exactly those of a row-by-row solve.
  std::mutex progress;
  int doneRows = 0;
  const int pieces = std::min(rows, std::max(4 * pool.size(), rows / 8));
  pool.parallelFor(
      0,
      rows,
      [&](int begin, int end) {
        RowBuffers buffers(lights.count, cols);
        std::vector<uint8_t*> weightRows(lights.count);
        for (int y = begin; y < end; ++y) {
          const uint8_t* inside = mask.empty() ? nullptr : mask.ptr<uint8_t>(y);
          if (inside != nullptr && cv::countNonZero(mask.row(y)) == 0) {
            cv::Vec3f* normal = normalMap.ptr<cv::Vec3f>(y);
            for (int x = 0; x < cols; ++x) normal[x] = cv::Vec3f(0, 0, 1);
            p.row(y).setTo(0);
            q.row(y).setTo(0);
            continue;  // the weights of a row outside stay 0
          }
          if (weights != nullptr) {
            for (int k = 0; k < lights.count; ++k)
              weightRows[k] = (*weights)[k].ptr<uint8_t>(y);
          }
          (wide ? solveRowWide : solveRowNarrow)(
              lights,
              parameters,
              images,
              y,
              inside,
              cols,
              normalMap.ptr<cv::Vec3f>(y),
              p.ptr<float>(y),
              q.ptr<float>(y),
              weights != nullptr ? weightRows.data() : nullptr,
              buffers);
        }
        std::lock_guard<std::mutex> lock(progress);
        doneRows += end - begin;
        reportUpTo(
            static_cast<int>(static_cast<int64_t>(cols) * doneRows / rows));
      },
      pieces);
  reportUpTo(cols);
  return true;
}
