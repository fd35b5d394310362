#include "normals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <vector>

#include "decoder_grey.hpp"
#include "reporter.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// An observation in grey levels of 255: a 16-bit value v is v / 257, exact
// for the 16-bit copy (v x 257) of an 8-bit value.
inline float greyLevel(uint8_t value) { return value; }
inline float greyLevel(uint16_t value) { return value / 257.0f; }

// One pixel, in the defined arithmetic: g = pseudo-inverse x intensities in
// single precision, light by light; its length in double precision, stored
// as float; n = g / length.
template <typename Sample>
void solvePixel(const float* weights,
                int lights,
                const Sample* const* rows,
                int x,
                cv::Vec3f& normal,
                float& p,
                float& q) {
  float g0 = 0.0f, g1 = 0.0f, g2 = 0.0f;
  for (int k = 0; k < lights; ++k) {
    const float value = greyLevel(rows[k][x]);
    g0 += weights[k] * value;
    g1 += weights[lights + k] * value;
    g2 += weights[2 * lights + k] * value;
  }
  const double dot = static_cast<double>(g0) * g0 +
                     static_cast<double>(g1) * g1 +
                     static_cast<double>(g2) * g2;
  const float rho = static_cast<float>(std::sqrt(dot));
  if (rho > 0) {
    g0 /= rho;
    g1 /= rho;
    g2 /= rho;
  }
  // A normal in the image plane has no gradient; the pixel is taken as
  // facing the camera instead of dividing by zero.
  if (g2 == 0.0f) g2 = 1.0f;
  normal = cv::Vec3f(g0, g1, g2);
  p = g0 / g2;
  q = g1 / g2;
}

#if defined(__SSE2__)
// solvePixel for 8 pixels at once, operation for operation the same (no
// fused multiply-add, the same order of sums, correctly rounded division and
// root), so that the results are bit for bit those of the scalar code. The
// 24 sums stay in registers while the lights' rows are read.
struct Broadcast {
  __m128 lanes;  // one weight in every lane
};

void solveEight(const Broadcast* weights,
                int lights,
                const uint8_t* const* rows,
                int x,
                float* normal,
                float* p,
                float* q) {
  __m128 g[3][2];
  for (auto& channel : g) channel[0] = channel[1] = _mm_setzero_ps();
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < lights; ++k) {
    const __m128i bytes =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[k] + x));
    const __m128i words = _mm_unpacklo_epi8(bytes, zero);
    const __m128 value[2] = {_mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)),
                             _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero))};
    for (int c = 0; c < 3; ++c) {
      const __m128 w = weights[c * lights + k].lanes;
      for (int h = 0; h < 2; ++h)
        g[c][h] = _mm_add_ps(g[c][h], _mm_mul_ps(w, value[h]));
    }
  }
  const __m128 one = _mm_set1_ps(1.0f), zeroF = _mm_setzero_ps();
  for (int h = 0; h < 2; ++h) {
    // |g| in double precision, two pixels to a vector.
    __m128d dot[2];
    for (int half = 0; half < 2; ++half) {
      __m128d sum = _mm_setzero_pd();
      for (int c = 0; c < 3; ++c) {
        const __m128 part =
            half == 0 ? g[c][h] : _mm_movehl_ps(g[c][h], g[c][h]);
        const __m128d d = _mm_cvtps_pd(part);
        sum = c == 0 ? _mm_mul_pd(d, d) : _mm_add_pd(sum, _mm_mul_pd(d, d));
      }
      dot[half] = _mm_sqrt_pd(sum);
    }
    const __m128 rho =
        _mm_movelh_ps(_mm_cvtpd_ps(dot[0]), _mm_cvtpd_ps(dot[1]));
    const __m128 positive = _mm_cmpgt_ps(rho, zeroF);
    __m128 n[3];
    for (int c = 0; c < 3; ++c) {
      n[c] = _mm_or_ps(_mm_and_ps(positive, _mm_div_ps(g[c][h], rho)),
                       _mm_andnot_ps(positive, g[c][h]));
    }
    const __m128 flat = _mm_cmpeq_ps(n[2], zeroF);
    n[2] = _mm_or_ps(_mm_and_ps(flat, one), _mm_andnot_ps(flat, n[2]));
    _mm_storeu_ps(p + 4 * h, _mm_div_ps(n[0], n[2]));
    _mm_storeu_ps(q + 4 * h, _mm_div_ps(n[1], n[2]));
    // Interleaved as (n0, n1, n2) per pixel.
    const __m128 lo = _mm_unpacklo_ps(n[0], n[1]);  // a0 b0 a1 b1
    const __m128 hi = _mm_unpackhi_ps(n[0], n[1]);  // a2 b2 a3 b3
    const __m128 c0 = _mm_shuffle_ps(n[2], lo, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 c1 = _mm_shuffle_ps(lo, n[2], _MM_SHUFFLE(1, 1, 3, 3));
    const __m128 c2 = _mm_shuffle_ps(n[2], hi, _MM_SHUFFLE(2, 2, 2, 2));
    const __m128 c3 = _mm_shuffle_ps(hi, n[2], _MM_SHUFFLE(3, 3, 3, 3));
    float* out = normal + 12 * h;
    _mm_storeu_ps(out, _mm_shuffle_ps(lo, c0, _MM_SHUFFLE(2, 0, 1, 0)));
    _mm_storeu_ps(out + 4, _mm_shuffle_ps(c1, hi, _MM_SHUFFLE(1, 0, 2, 0)));
    _mm_storeu_ps(out + 8, _mm_shuffle_ps(c2, c3, _MM_SHUFFLE(2, 0, 2, 0)));
  }
}
#endif

}  // namespace

bool surfaceNormalInputsFit(const cv::Mat& normalMap,
                            const cv::Mat& p,
                            const cv::Mat& q,
                            const cv::Mat& pseudoInverse,
                            const std::vector<cv::Mat>& images,
                            Reporter& reporter) {
  if (images.empty()) {
    reporter.error() << "Error: Surface normals need at least one model image."
                     << std::endl;
    return false;
  }
  const int lights = pseudoInverse.cols;
  if (pseudoInverse.rows != 3 || pseudoInverse.type() != CV_32F ||
      lights != static_cast<int>(images.size())) {
    reporter.error()
        << "Error: There are " << images.size() << " model images but "
        << lights << " light directions; each model image needs its own light."
        << std::endl;
    return false;
  }
  const cv::Size size = images.front().size();
  // 16-bit grey images are taken too, all of them or none.
  const int type = images.front().type() == CV_16UC1 ? CV_16UC1 : CV_8UC1;
  for (size_t k = 0; k < images.size(); ++k) {
    if (images[k].type() != type || images[k].rows < size.height ||
        images[k].cols < size.width) {
      reporter.error() << "Error: Model image " << k << " is not an "
                       << (type == CV_16UC1 ? "16" : "8")
                       << "-bit grey image of at least " << size.width << " x "
                       << size.height << " pixels." << std::endl;
      return false;
    }
  }
  if (normalMap.type() != CV_32FC3 || normalMap.size() != size ||
      p.type() != CV_32F || p.size() != size || q.type() != CV_32F ||
      q.size() != size) {
    reporter.error()
        << "Error: The normal and gradient maps must be allocated at "
        << size.width << " x " << size.height << " pixels." << std::endl;
    return false;
  }
  return true;
}

namespace {

// The solve over grey images already checked; an empty grey image k stands
// for the decoder's grey of colour image k, derived row by row on the
// thread that solves the row.
void solveNormals(cv::Mat& normalMap,
                  cv::Mat& p,
                  cv::Mat& q,
                  const cv::Mat& pseudoInverse,
                  const std::vector<cv::Mat>& greyModelImages,
                  const std::vector<cv::Mat>& colourModelImages,
                  int rows,
                  int cols,
                  Reporter& reporter) {
  const int lights = pseudoInverse.cols;
  std::vector<float> weights(3 * lights);
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < lights; ++k)
      weights[c * lights + k] = pseudoInverse.at<float>(c, k);
  }
#if defined(__SSE2__)
  std::vector<Broadcast> broadcast(weights.size());
  for (size_t i = 0; i < weights.size(); ++i)
    broadcast[i].lanes = _mm_set1_ps(weights[i]);
#endif
  std::vector<int> derived;
  for (int k = 0; k < lights; ++k) {
    if (greyModelImages[k].empty()) derived.push_back(k);
  }

  // The solve is defined column by column, and its progress counts columns.
  // Each pixel is independent, so the rows are solved in blocks on several
  // threads (row order reads the images contiguously), and after each block
  // the counter is advanced over the share of columns that matches the share
  // of work done: the printed lines are exactly those of the column loop.
  int counter = 0;
  int reported = 0;  // columns whose progress check has been printed
  auto reportUpTo = [&](int columns) {
    for (; reported < columns; ++reported) {
      if (static_cast<int64_t>(reported) * 100 / cols > counter) {
        ++counter;
        reporter.progress() << counter << "%\n";
      }
    }
  };
  const bool deep = greyModelImages.front().empty()
                        ? colourModelImages[0].type() == CV_16UC3
                        : greyModelImages.front().type() == CV_16UC1;
  const int block = std::max(1, rows / 100);
  for (int y0 = 0; y0 < rows; y0 += block) {
    const int y1 = std::min(rows, y0 + block);
    if (deep) {
      // 16-bit grey images, held or derived row by row from their colour
      // images, read by the scalar solve.
      cv::parallel_for_(cv::Range(y0, y1), [&](const cv::Range& range) {
        std::vector<const uint16_t*> lightRows(lights);
        std::vector<uint16_t> derivedRows(derived.size() * cols);
        for (int y = range.start; y < range.end; ++y) {
          for (int k = 0; k < lights; ++k) {
            if (!greyModelImages[k].empty())
              lightRows[k] = greyModelImages[k].ptr<uint16_t>(y);
          }
          for (size_t d = 0; d < derived.size(); ++d) {
            uint16_t* row = derivedRows.data() + d * cols;
            deepGreyRow(
                colourModelImages[derived[d]].ptr<uint16_t>(y), row, cols);
            lightRows[derived[d]] = row;
          }
          cv::Vec3f* normal = normalMap.ptr<cv::Vec3f>(y);
          float* pRow = p.ptr<float>(y);
          float* qRow = q.ptr<float>(y);
          for (int x = 0; x < cols; ++x) {
            solvePixel(weights.data(),
                       lights,
                       lightRows.data(),
                       x,
                       normal[x],
                       pRow[x],
                       qRow[x]);
          }
        }
      });
      reportUpTo(static_cast<int>(static_cast<int64_t>(cols) * y1 / rows));
      continue;
    }
    cv::parallel_for_(cv::Range(y0, y1), [&](const cv::Range& range) {
      std::vector<const uint8_t*> lightRows(lights);
      std::vector<uint8_t> derivedRows(derived.size() * cols);
      for (int y = range.start; y < range.end; ++y) {
        for (int k = 0; k < lights; ++k) {
          if (!greyModelImages[k].empty())
            lightRows[k] = greyModelImages[k].ptr<uint8_t>(y);
        }
        for (size_t d = 0; d < derived.size(); ++d) {
          uint8_t* row = derivedRows.data() + d * cols;
          decoderGreyRow(
              colourModelImages[derived[d]].ptr<uint8_t>(y), row, cols);
          lightRows[derived[d]] = row;
        }
        cv::Vec3f* normal = normalMap.ptr<cv::Vec3f>(y);
        float* pRow = p.ptr<float>(y);
        float* qRow = q.ptr<float>(y);
        int x = 0;
#if defined(__SSE2__)
        for (; x + 8 <= cols; x += 8) {
          solveEight(broadcast.data(),
                     lights,
                     lightRows.data(),
                     x,
                     normal[x].val,
                     pRow + x,
                     qRow + x);
        }
#endif
        for (; x < cols; ++x) {
          solvePixel(weights.data(),
                     lights,
                     lightRows.data(),
                     x,
                     normal[x],
                     pRow[x],
                     qRow[x]);
        }
      }
    });
    reportUpTo(static_cast<int>(static_cast<int64_t>(cols) * y1 / rows));
  }
  reportUpTo(cols);
}

// Stand-ins of the grey images for the checks: an empty one that can be
// derived takes its colour image's size (a header only; never read).
std::vector<cv::Mat> greyShapes(const std::vector<cv::Mat>& grey,
                                const std::vector<cv::Mat>& colour) {
  std::vector<cv::Mat> shapes = grey;
  for (size_t k = 0; k < shapes.size(); ++k) {
    if (shapes[k].empty() && k < colour.size() && !colour[k].empty() &&
        (colour[k].type() == CV_8UC3 || colour[k].type() == CV_16UC3)) {
      shapes[k] = cv::Mat(colour[k].rows,
                          colour[k].cols,
                          colour[k].type() == CV_8UC3 ? CV_8UC1 : CV_16UC1,
                          colour[k].data,
                          0);
    }
  }
  return shapes;
}

}  // namespace

void getSurfaceNormals(cv::Mat& normalMap,
                       cv::Mat& p,
                       cv::Mat& q,
                       cv::Mat pseudoInverse,
                       std::vector<cv::Mat> greyModelImages,
                       Reporter& reporter) {
  reporter.info() << "\nEstimating Surface Normals.\n";
  if (!surfaceNormalInputsFit(
          normalMap, p, q, pseudoInverse, greyModelImages, reporter))
    return;
  solveNormals(normalMap,
               p,
               q,
               pseudoInverse,
               greyModelImages,
               std::vector<cv::Mat>(),
               greyModelImages.front().rows,
               greyModelImages.front().cols,
               reporter);
}

bool surfaceNormalInputsFit(const cv::Mat& normalMap,
                            const cv::Mat& p,
                            const cv::Mat& q,
                            const cv::Mat& pseudoInverse,
                            const std::vector<cv::Mat>& greyModelImages,
                            const std::vector<cv::Mat>& colourModelImages,
                            Reporter& reporter) {
  return surfaceNormalInputsFit(normalMap,
                                p,
                                q,
                                pseudoInverse,
                                greyShapes(greyModelImages, colourModelImages),
                                reporter);
}

void getSurfaceNormals(cv::Mat& normalMap,
                       cv::Mat& p,
                       cv::Mat& q,
                       const cv::Mat& pseudoInverse,
                       const std::vector<cv::Mat>& greyModelImages,
                       const std::vector<cv::Mat>& colourModelImages,
                       Reporter& reporter) {
  reporter.info() << "\nEstimating Surface Normals.\n";
  const std::vector<cv::Mat> shapes =
      greyShapes(greyModelImages, colourModelImages);
  if (!surfaceNormalInputsFit(normalMap, p, q, pseudoInverse, shapes, reporter))
    return;
  solveNormals(normalMap,
               p,
               q,
               pseudoInverse,
               greyModelImages,
               colourModelImages,
               shapes.front().rows,
               shapes.front().cols,
               reporter);
}

void gradientsFromNormals(const cv::Mat& normalMap, cv::Mat& p, cv::Mat& q) {
  cv::parallel_for_(cv::Range(0, normalMap.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const cv::Vec3f* normal = normalMap.ptr<cv::Vec3f>(y);
      float* pRow = p.ptr<float>(y);
      float* qRow = q.ptr<float>(y);
      for (int x = 0; x < normalMap.cols; ++x) {
        const float n2 = normal[x][2] == 0.0f ? 1.0f : normal[x][2];
        pRow[x] = normal[x][0] / n2;
        qRow[x] = normal[x][1] / n2;
      }
    }
  });
}
