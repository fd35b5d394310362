#include "diffuse_normals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "thread_pool.hpp"

namespace {

using diffuse_normals_detail::Parameters;

#define LUMEVO_INLINE inline __attribute__((always_inline))

// cos^2 of the largest tilt from the camera axis a solution may have.
constexpr float kFacing2 = 0.0076f;  // cos(85 degrees)^2

struct Lights {
  int count = 0;
  std::vector<float> l0, l1, l2;
  std::vector<float> a00, a01, a02, a11, a12, a22;  // l l^T terms
  std::vector<float> pinv0, pinv1, pinv2;           // pseudo-inverse rows
};

Lights lightsOf(const cv::Mat& directions, const cv::Mat& pseudoInverse) {
  Lights l;
  l.count = directions.rows;
  for (int k = 0; k < l.count; ++k) {
    const float* d = directions.ptr<float>(k);
    l.l0.push_back(d[0]);
    l.l1.push_back(d[1]);
    l.l2.push_back(d[2]);
    l.a00.push_back(d[0] * d[0]);
    l.a01.push_back(d[0] * d[1]);
    l.a02.push_back(d[0] * d[2]);
    l.a11.push_back(d[1] * d[1]);
    l.a12.push_back(d[1] * d[2]);
    l.a22.push_back(d[2] * d[2]);
    l.pinv0.push_back(pseudoInverse.at<float>(0, k));
    l.pinv1.push_back(pseudoInverse.at<float>(1, k));
    l.pinv2.push_back(pseudoInverse.at<float>(2, k));
  }
  return l;
}

// One row's working arrays, a light's values (or weights) contiguous over
// the columns so that every loop over the columns vectorises.
struct RowBuffers {
  RowBuffers(int lights, int cols)
      : value(size_t(lights) * cols),
        weight(size_t(lights) * cols),
        sums(9 * size_t(cols)),
        g(3 * size_t(cols)),
        fallback(3 * size_t(cols)),
        shadow(cols),
        cut(cols),
        ranked(lights) {}
  std::vector<float> value, weight, sums, g, fallback, shadow, cut, ranked;
};

// Solves the weighted normal equations of every column; a column whose
// system is (nearly) singular or whose solution faces away from the camera
// keeps its g.
LUMEVO_INLINE void solveWeighted(const Lights& l,
                                 int cols,
                                 float conditioning,
                                 RowBuffers& b) {
  float* s = b.sums.data();
  std::fill(b.sums.begin(), b.sums.end(), 0.0f);
  float *s00 = s, *s01 = s + cols, *s02 = s + 2 * cols, *s11 = s + 3 * cols,
        *s12 = s + 4 * cols, *s22 = s + 5 * cols, *r0 = s + 6 * cols,
        *r1 = s + 7 * cols, *r2 = s + 8 * cols;
  for (int k = 0; k < l.count; ++k) {
    const float* v = &b.value[size_t(k) * cols];
    const float* w = &b.weight[size_t(k) * cols];
    const float a00 = l.a00[k], a01 = l.a01[k], a02 = l.a02[k],
                a11 = l.a11[k], a12 = l.a12[k], a22 = l.a22[k], l0 = l.l0[k],
                l1 = l.l1[k], l2 = l.l2[k];
    for (int x = 0; x < cols; ++x) {
      const float wx = w[x], wv = w[x] * v[x];
      s00[x] += wx * a00;
      s01[x] += wx * a01;
      s02[x] += wx * a02;
      s11[x] += wx * a11;
      s12[x] += wx * a12;
      s22[x] += wx * a22;
      r0[x] += wv * l0;
      r1[x] += wv * l1;
      r2[x] += wv * l2;
    }
  }
  float *g0 = b.g.data(), *g1 = g0 + cols, *g2 = g0 + 2 * cols;
  for (int x = 0; x < cols; ++x) {
    const float c00 = s11[x] * s22[x] - s12[x] * s12[x],
                c01 = s02[x] * s12[x] - s01[x] * s22[x],
                c02 = s01[x] * s12[x] - s02[x] * s11[x],
                c11 = s00[x] * s22[x] - s02[x] * s02[x],
                c12 = s01[x] * s02[x] - s00[x] * s12[x],
                c22 = s00[x] * s11[x] - s01[x] * s01[x];
    const float det = s00[x] * c00 + s01[x] * c01 + s02[x] * c02;
    const float trace = s00[x] + s11[x] + s22[x];
    // Relative to the trace, so that the test does not depend on how many
    // lights are kept: three lights in a cone of a few degrees fall back.
    const bool solvable = det > conditioning * trace * trace * trace;
    const float inverse = solvable ? 1.0f / det : 0.0f;
    const float n0 = (c00 * r0[x] + c01 * r1[x] + c02 * r2[x]) * inverse;
    const float n1 = (c01 * r0[x] + c11 * r1[x] + c12 * r2[x]) * inverse;
    const float n2 = (c02 * r0[x] + c12 * r1[x] + c22 * r2[x]) * inverse;
    const float length2 = n0 * n0 + n1 * n1 + n2 * n2;
    const bool accepted =
        solvable && n2 > 0.0f && n2 * n2 >= kFacing2 * length2;
    g0[x] = accepted ? n0 : g0[x];
    g1[x] = accepted ? n1 : g1[x];
    g2[x] = accepted ? n2 : g2[x];
  }
}

// The biweight of every observation under the current solution, with the
// scale above the prediction and the one below it.
LUMEVO_INLINE void reweight(const Lights& l,
                            const Parameters& parameters,
                            float highlight,
                            int cols,
                            RowBuffers& b) {
  const float* g0 = b.g.data();
  const float *g1 = g0 + cols, *g2 = g0 + 2 * cols;
  // 1 / s^2 per column, kept in the sums' space for the round.
  float* inverseScale2 = b.sums.data();
  const float residual2 = parameters.residualScale * parameters.residualScale;
  const float noise2 = parameters.noise * parameters.noise;
  for (int x = 0; x < cols; ++x) {
    const float albedo2 = g0[x] * g0[x] + g1[x] * g1[x] + g2[x] * g2[x];
    inverseScale2[x] = 1.0f / (albedo2 * residual2 + noise2);
  }
  const float above2 = 1.0f / (parameters.above * parameters.above);
  const float below2 = 1.0f / (parameters.below * parameters.below);
  for (int k = 0; k < l.count; ++k) {
    const float* v = &b.value[size_t(k) * cols];
    float* w = &b.weight[size_t(k) * cols];
    const float l0 = l.l0[k], l1 = l.l1[k], l2 = l.l2[k];
    for (int x = 0; x < cols; ++x) {
      const float predicted = g0[x] * l0 + g1[x] * l1 + g2[x] * l2;
      const float r = v[x] - predicted;
      const float side = r > 0.0f ? above2 : below2;
      float t = 1.0f - r * r * inverseScale2[x] * side;
      t = t > 0.0f ? t : 0.0f;
      w[x] = predicted > 0.0f && v[x] < highlight ? t * t : 0.0f;
    }
  }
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
  // Every depth is read on the 8-bit scale, where the thresholds are set.
  const bool sixteen = images.front()->depth() == CV_16U;
  const float scale = sixteen ? 255.0f / 65535.0f : 1.0f;
  const float highlight = diffuse_normals::kHighlight * 255.0f;
  for (int k = 0; k < n; ++k) {
    float* v = &b.value[size_t(k) * cols];
    if (sixteen) {
      const uint16_t* row = images[k]->ptr<uint16_t>(y);
      for (int x = 0; x < cols; ++x) v[x] = row[x] * scale;
    } else {
      const uint8_t* row = images[k]->ptr<uint8_t>(y);
      for (int x = 0; x < cols; ++x) v[x] = row[x];
    }
  }
  float *f0 = b.fallback.data(), *f1 = f0 + cols, *f2 = f0 + 2 * cols;
  float* brightest = b.shadow.data();
  std::fill(b.fallback.begin(), b.fallback.end(), 0.0f);
  std::fill(b.shadow.begin(), b.shadow.end(), 0.0f);
  for (int k = 0; k < n; ++k) {
    const float* v = &b.value[size_t(k) * cols];
    const float p0 = l.pinv0[k], p1 = l.pinv1[k], p2 = l.pinv2[k];
    for (int x = 0; x < cols; ++x) {
      f0[x] += p0 * v[x];
      f1[x] += p1 * v[x];
      f2[x] += p2 * v[x];
      brightest[x] = std::max(brightest[x], v[x]);
    }
  }
  float* shadow = b.shadow.data();
  for (int x = 0; x < cols; ++x) {
    shadow[x] = std::max(parameters.shadowFloor,
                         parameters.shadowFraction * brightest[x]);
  }
  // The brightest share of the observations between shadow and highlight
  // sits out the first solve: on a glossy surface it holds the lobe, which
  // would tilt the start towards the mirror direction.
  for (int x = 0; x < cols; ++x) {
    int m = 0;
    for (int k = 0; k < n; ++k) {
      const float v = b.value[size_t(k) * cols + x];
      if (v > shadow[x] && v < highlight) b.ranked[m++] = v;
    }
    const int dropped = std::min(static_cast<int>(parameters.brightShare * m),
                                 std::max(0, m - 3));
    float cut = highlight;
    if (dropped > 0) {
      std::nth_element(
          b.ranked.begin(), b.ranked.begin() + (m - dropped), b.ranked.begin() + m);
      cut = b.ranked[m - dropped];
    }
    b.cut[x] = cut;
  }
  const float* cut = b.cut.data();
  // Where the darker observations alone are too narrow a cone of lights to
  // start from, the start is the solve without shadows and highlights.
  for (int k = 0; k < n; ++k) {
    const float* v = &b.value[size_t(k) * cols];
    float* w = &b.weight[size_t(k) * cols];
    for (int x = 0; x < cols; ++x)
      w[x] = v[x] > shadow[x] && v[x] < highlight ? 1.0f : 0.0f;
  }
  std::copy(b.fallback.begin(), b.fallback.end(), b.g.begin());
  solveWeighted(l, cols, 1e-4f, b);
  for (int k = 0; k < n; ++k) {
    const float* v = &b.value[size_t(k) * cols];
    float* w = &b.weight[size_t(k) * cols];
    for (int x = 0; x < cols; ++x)
      w[x] = v[x] > shadow[x] && v[x] < highlight && v[x] < cut[x] ? 1.0f
                                                                    : 0.0f;
  }
  solveWeighted(l, cols, parameters.startConditioning, b);
  for (int round = 0; round < parameters.rounds; ++round) {
    reweight(l, parameters, highlight, cols, b);
    solveWeighted(l, cols, 1e-4f, b);
  }

  const float *g0 = b.g.data(), *g1 = g0 + cols, *g2 = g0 + 2 * cols;
  for (int x = 0; x < cols; ++x) {
    const bool out = inside != nullptr && inside[x] == 0;
    const float rho = std::sqrt(g0[x] * g0[x] + g1[x] * g1[x] + g2[x] * g2[x]);
    const float s = rho > 0.0f ? 1.0f / rho : 1.0f;
    const float n0 = g0[x] * s, n1 = g1[x] * s;
    float n2 = g2[x] * s;
    // A normal in the image plane is taken as facing the camera, as the
    // least-squares solve does.
    n2 = n2 == 0.0f ? 1.0f : n2;
    normal[x] = out ? cv::Vec3f(0.0f, 0.0f, 1.0f) : cv::Vec3f(n0, n1, n2);
    p[x] = out ? 0.0f : n0 / n2;
    q[x] = out ? 0.0f : n1 / n2;
  }
  if (weightRows != nullptr) {
    // The final weights are those the last solution gives.
    reweight(l, parameters, highlight, cols, b);
    for (int k = 0; k < n; ++k) {
      const float* w = &b.weight[size_t(k) * cols];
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
  // Blocks of rows between the progress lines, at least a few rows per
  // thread so that small images keep every thread busy.
  const int blockRows = std::max({1, rows / 100, 4 * pool.size()});
  for (int y0 = 0; y0 < rows; y0 += blockRows) {
    const int y1 = std::min(rows, y0 + blockRows);
    pool.parallelFor(y0, y1, [&](int begin, int end) {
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
    }, 0);
    reportUpTo(static_cast<int>(static_cast<int64_t>(cols) * y1 / rows));
  }
  reportUpTo(cols);
  return true;
}
