#include "diffuse_normals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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

// Lights from which the start's brightest observations are found by
// sorting each column's values rather than by comparing every pair.
constexpr int kSortedFrom = 24;

// The compare-exchanges of Batcher's odd-even merge sort of `count` values,
// as pairs (first, second), first < second: after each the greater of the
// two values is at first. The network of the next power of two, less the
// exchanges with a position beyond `count`: with the positions beyond
// holding values below all others, those never move a value.
std::vector<int> sortingNetwork(int count) {
  int size = 1;
  while (size < count) size *= 2;
  std::vector<int> pairs;
  for (int p = 1; p < size; p *= 2) {
    for (int k = p; k >= 1; k /= 2) {
      for (int j = k % p; j + k < size; j += 2 * k) {
        for (int i = 0; i < std::min(k, size - j - k); ++i) {
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < count) {
            pairs.push_back(i + j);
            pairs.push_back(i + j + k);
          }
        }
      }
    }
  }
  return pairs;
}

// One row's working arrays, a light's values (or weights) contiguous over
// the columns so that every loop over the columns vectorises.
struct RowBuffers {
  RowBuffers(int lights, int cols, int lanes)
      : stride((cols + lanes - 1) / lanes * lanes),
        value(size_t(lights) * stride),
        weight(size_t(lights) * stride),
        g(3 * size_t(stride)),
        fallback(3 * size_t(stride)),
        cap(size_t(stride), 0.0f),
        ranked(size_t(lights) * lanes),
        saved(size_t(lights) * lanes),
        network(lights >= kSortedFrom ? sortingNetwork(lights)
                                      : std::vector<int>()) {}
  // Columns of each array, a whole number of blocks; the padding holds 0
  // values and is never written out.
  const int stride;
  std::vector<float> value, weight, g, fallback, cap, ranked, saved;
  // The sorting network of the lights' values, empty for few lights.
  const std::vector<int> network;
};

using RowSolver = void (*)(const Lights&,
                           const Parameters&,
                           const std::vector<const cv::Mat*>&,
                           int,
                           const uint8_t*,
                           int,
                           cv::Vec3f*,
                           float*,
                           float*,
                           uint8_t* const*,
                           RowBuffers&);

// The row kernel for AVX-512, for AVX2 with fused multiply-adds and for the
// baseline SSE2. The first two round alike (the same fused operations lane
// by lane); the baseline may differ from them in the last bits.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,avx2,fma")
namespace widest {
constexpr int W = 16;
#include "diffuse_rows.inc"
}  // namespace widest
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace wide {
constexpr int W = 8;
#include "diffuse_rows.inc"
}  // namespace wide
#pragma GCC pop_options

namespace narrow {
constexpr int W = 8;
#include "diffuse_rows.inc"
}  // namespace narrow

struct RowSolverChoice {
  RowSolver solve;
  int lanes;
};

RowSolverChoice rowSolver() {
  static const RowSolverChoice choice = [] {
    const bool avx2 =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
      return RowSolverChoice{widest::solveRow, widest::W};
    if (avx2) return RowSolverChoice{wide::solveRow, wide::W};
    return RowSolverChoice{narrow::solveRow, narrow::W};
  }();
  return choice;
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
  // The weights are cleared row by row in the loop below, on every thread,
  // rather than here on one: at many lights that was a serial pass over as
  // many bytes per pixel as there are lights.
  if (weights != nullptr) {
    weights->clear();
    for (int k = 0; k < lights.count; ++k)
      weights->push_back(cv::Mat(rows, cols, CV_8U));
  }
  std::vector<const cv::Mat*> images;
  for (const cv::Mat& image : greyModelImages) images.push_back(&image);
  const RowSolverChoice solver = rowSolver();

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
  // Working rows of each thread of the pool, made by the thread when it
  // first takes a piece and kept for its later pieces of this call.
  std::vector<std::unique_ptr<RowBuffers>> buffers(pool.size());
  const int pieces = std::min(rows, std::max(4 * pool.size(), rows / 8));
  pool.parallelFor(
      0,
      rows,
      [&](int begin, int end) {
        std::unique_ptr<RowBuffers>& slot = buffers[pool.threadIndex()];
        if (!slot)
          slot = std::make_unique<RowBuffers>(lights.count, cols, solver.lanes);
        std::vector<uint8_t*> weightRows(lights.count);
        for (int y = begin; y < end; ++y) {
          if (weights != nullptr) {
            for (int k = 0; k < lights.count; ++k)
              std::memset((*weights)[k].ptr<uint8_t>(y), 0, cols);
          }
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
          solver.solve(lights,
                       parameters,
                       images,
                       y,
                       inside,
                       cols,
                       normalMap.ptr<cv::Vec3f>(y),
                       p.ptr<float>(y),
                       q.ptr<float>(y),
                       weights != nullptr ? weightRows.data() : nullptr,
                       *slot);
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
