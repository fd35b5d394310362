#include "albedo.hpp"

#include <immintrin.h>

#include <opencv2/core/utility.hpp>
#include <vector>

#include "reporter.hpp"

namespace {

bool albedoInputsFit(const cv::Mat& normalMap,
                     const cv::Mat& lights,
                     const std::vector<cv::Mat>& images,
                     const std::vector<cv::Mat>& weights,
                     const cv::Mat& mask,
                     Reporter& reporter) {
  if (normalMap.empty() || normalMap.type() != CV_32FC3) {
    reporter.error()
        << "Error: the albedo needs a three-channel float normal map."
        << std::endl;
    return false;
  }
  if (lights.type() != CV_32FC1 || lights.cols != 3 ||
      lights.rows != static_cast<int>(images.size()) || images.empty()) {
    reporter.error() << "Error: the albedo needs one light per colour image ("
                     << lights.rows << " lights, " << images.size()
                     << " images)." << std::endl;
    return false;
  }
  for (const cv::Mat& image : images) {
    if (image.type() != images.front().type() ||
        (image.type() != CV_8UC3 && image.type() != CV_16UC3) ||
        image.size() != normalMap.size()) {
      reporter.error()
          << "Error: the albedo needs 8-bit colour images of the normal "
             "map's size."
          << std::endl;
      return false;
    }
  }
  if (!weights.empty()) {
    if (weights.size() != images.size()) {
      reporter.error() << "Error: the albedo needs one weight map per image."
                       << std::endl;
      return false;
    }
    for (const cv::Mat& weight : weights) {
      if ((weight.type() != CV_32FC1 && weight.type() != CV_8UC1) ||
          weight.size() != normalMap.size()) {
        reporter.error()
            << "Error: an albedo weight map has the wrong size or type."
            << std::endl;
        return false;
      }
    }
  }
  if (!mask.empty() &&
      (mask.type() != CV_8UC1 || mask.size() != normalMap.size())) {
    reporter.error() << "Error: the albedo mask has the wrong size or type."
                     << std::endl;
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The terms of one row: each light's colour, weight and direction, found
// once per row instead of once per pixel and light.
struct RowTerms {
  std::vector<const cv::Vec3b*> eight;
  std::vector<const cv::Vec3w*> deep;
  std::vector<const uchar*> levels;  // 8-bit weights (null: none, or float)
  std::vector<const float*> reals;   // float weights (null: none, or 8-bit)
};

// GCC 12's intrinsics start some vectors from an undefined value it then
// warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Eight 8-bit levels (32-bit lanes) over 255 as the division gives them: the
// product by 1 / 255 corrected once by its exact remainder. That this is the
// quotient for every level is checked once before it is used (wideLevels).
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512d
levelsOver255(__m256i levels) {
  const __m512d v = _mm512_cvtepi32_pd(levels);
  const __m512d inverse = _mm512_set1_pd(1.0 / 255.0);
  const __m512d q = _mm512_mul_pd(v, inverse);
  const __m512d remainder = _mm512_fnmadd_pd(q, _mm512_set1_pd(255.0), v);
  return _mm512_fmadd_pd(remainder, inverse, q);
}

// Eight pixels at a time of an 8-bit row, unweighted or with 8-bit weights:
// each lane adds the terms of the scalar loop below in the same order with
// the same operations (no multiply-add is fused: the file is built without
// contraction), a term the scalar loop skips being left out by the lane's
// mask, so the albedo is the scalar loop's to the bit. Returns the columns
// done; the scalar loop finishes the row.
__attribute__((target("avx512f,avx512bw,avx512vl"))) int eightBitRowWide(
    const RowTerms& terms,
    const std::vector<double>& l0,
    const std::vector<double>& l1,
    const std::vector<double>& l2,
    const cv::Vec3f* normal,
    const uchar* inside,
    int cols,
    cv::Vec3f* out) {
  const int n = static_cast<int>(l0.size());
  const __m512d zero = _mm512_setzero_pd();
  // Of the 24 bytes of eight pixels widened to two vectors of 32-bit lanes,
  // the lanes of channel k: 3j + k, those past 15 taken from the second.
  __m512i pick[3];
  for (int k = 0; k < 3; ++k) {
    alignas(64) int32_t lanes[16] = {};
    for (int j = 0; j < 8; ++j) lanes[j] = 3 * j + k;
    pick[k] = _mm512_load_si512(lanes);
  }
  int c = 0;
  for (; c + 8 <= cols; c += 8) {
    __mmask8 in = 0xff;
    if (inside != nullptr) {
      const __m128i levels =
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(inside + c));
      in = static_cast<__mmask8>(
          _mm_cmpneq_epi8_mask(levels, _mm_setzero_si128()) & 0xff);
    }
    alignas(64) double nx[8], ny[8], nz[8];
    for (int j = 0; j < 8; ++j) {
      nx[j] = normal[c + j][0];
      ny[j] = normal[c + j][1];
      nz[j] = normal[c + j][2];
    }
    const __m512d n0 = _mm512_load_pd(nx), n1 = _mm512_load_pd(ny),
                  n2 = _mm512_load_pd(nz);
    __m512d sum[3] = {zero, zero, zero};
    __m512d denominator = zero;
    for (int i = 0; i < n && in != 0; ++i) {
      const __m512d shading =
          _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(n0, _mm512_set1_pd(l0[i])),
                                      _mm512_mul_pd(n1, _mm512_set1_pd(l1[i]))),
                        _mm512_mul_pd(n2, _mm512_set1_pd(l2[i])));
      __mmask8 take = _mm512_mask_cmp_pd_mask(in, shading, zero, _CMP_GT_OQ);
      if (take == 0) continue;
      // An unweighted term's weight is 1: 1 * shading is shading.
      __m512d weighted = shading;
      if (terms.levels[i] != nullptr) {
        const __m512d weight =
            levelsOver255(_mm256_cvtepu8_epi32(_mm_loadl_epi64(
                reinterpret_cast<const __m128i*>(terms.levels[i] + c))));
        take = _mm512_mask_cmp_pd_mask(take, weight, zero, _CMP_GT_OQ);
        if (take == 0) continue;
        weighted = _mm512_mul_pd(weight, shading);
      }
      const uchar* bytes = reinterpret_cast<const uchar*>(terms.eight[i] + c);
      const __m512i first = _mm512_cvtepu8_epi32(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
      const __m512i rest = _mm512_cvtepu8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 16)));
      for (int k = 0; k < 3; ++k) {
        const __m512d level = levelsOver255(_mm512_castsi512_si256(
            _mm512_permutex2var_epi32(first, pick[k], rest)));
        sum[k] = _mm512_mask_add_pd(
            sum[k], take, sum[k], _mm512_mul_pd(weighted, level));
      }
      denominator = _mm512_mask_add_pd(
          denominator, take, denominator, _mm512_mul_pd(weighted, shading));
    }
    // Outside the mask, or reached by no light, the denominator is 0.
    const __mmask8 reached = _mm512_cmp_pd_mask(denominator, zero, _CMP_GT_OQ);
    alignas(32) float channel[3][8];
    for (int k = 0; k < 3; ++k) {
      _mm256_store_ps(
          channel[k],
          _mm512_cvtpd_ps(_mm512_maskz_div_pd(reached, sum[k], denominator)));
    }
    for (int j = 0; j < 8; ++j)
      out[c + j] = cv::Vec3f(channel[0][j], channel[1][j], channel[2][j]);
  }
  return c;
}

// Whether levelsOver255 gives v / 255.0 for every 8-bit level.
__attribute__((target("avx512f,avx512bw,avx512vl"))) bool levelsExact() {
  for (int v0 = 0; v0 < 256; v0 += 8) {
    alignas(64) double got[8];
    _mm512_store_pd(
        got,
        levelsOver255(_mm256_add_epi32(
            _mm256_set1_epi32(v0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))));
    for (int j = 0; j < 8; ++j)
      if (got[j] != (v0 + j) / 255.0) return false;
  }
  return true;
}
#pragma GCC diagnostic pop

bool wideRowsAvailable() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && levelsExact();
  return available;
}

}  // namespace

cv::Mat computeAlbedo(const cv::Mat& normalMap,
                      const cv::Mat& lightDirections,
                      const std::vector<cv::Mat>& colourImages,
                      const std::vector<cv::Mat>& weights,
                      const cv::Mat& mask,
                      Reporter& reporter) {
  if (!albedoInputsFit(
          normalMap, lightDirections, colourImages, weights, mask, reporter))
    return cv::Mat();
  const int rows = normalMap.rows;
  const int cols = normalMap.cols;
  const int n = lightDirections.rows;
  cv::Mat albedo(rows, cols, CV_32FC3);
  const bool deep = colourImages.front().type() == CV_16UC3;
  std::vector<double> l0(n), l1(n), l2(n);
  for (int i = 0; i < n; ++i) {
    const float* l = lightDirections.ptr<float>(i);
    l0[i] = l[0];
    l1[i] = l[1];
    l2[i] = l[2];
  }
  // An 8-bit level v read as v / 255.0, each quotient computed once: the
  // divisions were most of the work.
  double byLevel[256];
  for (int v = 0; v < 256; ++v) byLevel[v] = v / 255.0;
  // 8-bit photographs with no weights or 8-bit ones go eight pixels at a
  // time where the processor allows.
  bool wide = !deep && wideRowsAvailable();
  for (const cv::Mat& weight : weights) wide = wide && weight.type() == CV_8UC1;
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    RowTerms terms;
    terms.eight.assign(n, nullptr);
    terms.deep.assign(n, nullptr);
    terms.levels.assign(n, nullptr);
    terms.reals.assign(n, nullptr);
    for (int r = range.start; r < range.end; ++r) {
      for (int i = 0; i < n; ++i) {
        if (deep)
          terms.deep[i] = colourImages[i].ptr<cv::Vec3w>(r);
        else
          terms.eight[i] = colourImages[i].ptr<cv::Vec3b>(r);
        if (!weights.empty()) {
          if (weights[i].type() == CV_32FC1)
            terms.reals[i] = weights[i].ptr<float>(r);
          else
            terms.levels[i] = weights[i].ptr<uchar>(r);
        }
      }
      const cv::Vec3f* normal = normalMap.ptr<cv::Vec3f>(r);
      const uchar* inside = mask.empty() ? nullptr : mask.ptr<uchar>(r);
      cv::Vec3f* out = albedo.ptr<cv::Vec3f>(r);
      const int done =
          wide ? eightBitRowWide(terms, l0, l1, l2, normal, inside, cols, out)
               : 0;
      for (int c = done; c < cols; ++c) {
        if (inside != nullptr && inside[c] == 0) {
          out[c] = cv::Vec3f(0, 0, 0);
          continue;
        }
        const double n0 = normal[c][0], n1 = normal[c][1], n2 = normal[c][2];
        double numerator[3] = {0, 0, 0};
        double denominator = 0;
        for (int i = 0; i < n; ++i) {
          const double shading = n0 * l0[i] + n1 * l1[i] + n2 * l2[i];
          if (!(shading > 0)) continue;
          double weight = 1.0;
          if (terms.levels[i] != nullptr) {
            weight = byLevel[terms.levels[i][c]];
            if (!(weight > 0)) continue;
          } else if (terms.reals[i] != nullptr) {
            weight = terms.reals[i][c];
            if (!(weight > 0)) continue;
          }
          if (deep) {
            const cv::Vec3w& value = terms.deep[i][c];
            for (int k = 0; k < 3; ++k)
              numerator[k] += weight * shading * (value[k] / 65535.0);
          } else {
            const cv::Vec3b& value = terms.eight[i][c];
            for (int k = 0; k < 3; ++k)
              numerator[k] += weight * shading * byLevel[value[k]];
          }
          denominator += weight * shading * shading;
        }
        for (int k = 0; k < 3; ++k) {
          out[c][k] = denominator > 0
                          ? static_cast<float>(numerator[k] / denominator)
                          : 0.0f;
        }
      }
    }
  });
  return albedo;
}
