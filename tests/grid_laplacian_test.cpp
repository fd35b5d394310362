#include "grid_laplacian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "opencv_on_pool.hpp"
#include "thread_pool.hpp"

namespace {

// A weighted problem with a known solution: two parts of a mask (a disc cut
// by a line, and a block beside it), step weights spread from 0.05 to 1 as
// the bilateral rounds leave them, and b = L h for a smooth h. Large enough
// (over half a million nodes) that the solver's loops run on all cores.
struct Problem {
  int rows = 0, cols = 0;
  cv::Mat mask;
  grid_laplacian::Edges edges;
  std::vector<float> truth, b;
};

// (L h)[i] for the edges' weights, summed plainly.
std::vector<float> laplacianOf(const grid_laplacian::Edges& e,
                               const std::vector<float>& h) {
  std::vector<float> out(h.size(), 0.0f);
  for (int y = 0; y < e.rows; ++y) {
    for (int x = 0; x < e.cols; ++x) {
      const size_t i = size_t(y) * e.cols + x;
      if (x + 1 < e.cols) {
        const float f = e.right[i] * (h[i] - h[i + 1]);
        out[i] += f;
        out[i + 1] -= f;
      }
      if (y + 1 < e.rows) {
        const float f = e.down[i] * (h[i] - h[i + e.cols]);
        out[i] += f;
        out[i + e.cols] -= f;
      }
    }
  }
  return out;
}

double residualNorm(const Problem& problem, const std::vector<float>& x) {
  const std::vector<float> lx = laplacianOf(problem.edges, x);
  double sum = 0;
  for (size_t i = 0; i < lx.size(); ++i) {
    const double r = double(problem.b[i]) - lx[i];
    sum += r * r;
  }
  return std::sqrt(sum);
}

Problem weightedProblem(int rows, int cols) {
  Problem problem;
  problem.rows = rows;
  problem.cols = cols;
  problem.mask = cv::Mat::zeros(rows, cols, CV_8U);
  cv::circle(problem.mask,
             cv::Point(cols * 2 / 5, rows / 2),
             rows * 2 / 5,
             cv::Scalar(255),
             -1);
  cv::line(problem.mask,
           cv::Point(0, rows / 2),
           cv::Point(cols * 3 / 4, rows / 2 + 20),
           cv::Scalar(0),
           3);
  cv::rectangle(problem.mask,
                cv::Rect(cols * 5 / 6, 10, cols / 6 - 10, rows - 20),
                cv::Scalar(255),
                -1);
  problem.edges = grid_laplacian::unitEdges(rows, cols, problem.mask);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> weight(0.05f, 1.0f);
  for (size_t i = 0; i < problem.edges.right.size(); ++i) {
    if (problem.edges.right[i] != 0.0f) problem.edges.right[i] = weight(random);
    if (problem.edges.down[i] != 0.0f) problem.edges.down[i] = weight(random);
  }
  cv::Mat field(rows, cols, CV_32F);
  std::uniform_real_distribution<float> value(-40.0f, 40.0f);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) field.at<float>(y, x) = value(random);
  cv::GaussianBlur(field, field, cv::Size(0, 0), 12.0);
  problem.truth.assign(field.begin<float>(), field.end<float>());
  problem.b = laplacianOf(problem.edges, problem.truth);
  return problem;
}

// The truth with noise of a few pixels on it, as a coarser level's heights
// scaled up start a finer one.
std::vector<float> nearStart(const Problem& problem) {
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  std::vector<float> x = problem.truth;
  for (float& v : x) v += noise(random);
  return x;
}

// Largest miss of x against the truth over the mask, each part's offset
// (free in the problem) taken out.
double largestMiss(const Problem& problem, const std::vector<float>& x) {
  cv::Mat labels;
  const int parts = cv::connectedComponents(problem.mask, labels, 4, CV_32S);
  std::vector<double> sum(parts, 0.0);
  std::vector<int> count(parts, 0);
  for (size_t i = 0; i < x.size(); ++i) {
    const int label = labels.ptr<int>()[i];
    sum[label] += double(x[i]) - problem.truth[i];
    ++count[label];
  }
  double worst = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const int label = labels.ptr<int>()[i];
    if (label == 0) continue;
    const double offset = sum[label] / count[label];
    worst = std::max(worst, std::fabs(x[i] - problem.truth[i] - offset));
  }
  return worst;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

const Problem& sharedProblem() {
  static const Problem problem = weightedProblem(700, 820);
  return problem;
}

// The in-place cycles, which the finest bilateral levels take instead of
// the conjugate gradients: every cycle brings x closer, enough of them
// reach the solution, and the result is the same bits on any number of
// threads.
TEST(gridLaplacianRelax, CyclesApproachTheSolutionOnAnyThreadCount) {
  const Problem& problem = sharedProblem();
  const std::vector<float> start = nearStart(problem);
  auto cycles = [&](int count, int threads) {
    ThreadPool pool(threads);
    OpenCvOnPool onPool(pool);
    std::vector<float> x = start;
    grid_laplacian::Workspace workspace;
    grid_laplacian::relax(
        problem.edges, problem.b.data(), x.data(), 0.0, count, workspace);
    return x;
  };
  double last = residualNorm(problem, start);
  for (const int count : {1, 2, 5}) {
    const std::vector<float> x = cycles(count, 8);
    const double now = residualNorm(problem, x);
    EXPECT_LT(now, last) << count << " cycles";
    last = now;
  }
  const std::vector<float> many = cycles(60, 8);
  EXPECT_LT(largestMiss(problem, many), 0.02 * largestMiss(problem, start));
  EXPECT_TRUE(sameBits(cycles(5, 1), cycles(5, 8)));
}

TEST(gridLaplacianRelax, ReachedToleranceAndEmptyRightSideStopAtOnce) {
  const Problem& problem = sharedProblem();
  grid_laplacian::Workspace workspace;
  // Any residual is within so loose a tolerance: one cycle, then stop.
  std::vector<float> x = nearStart(problem);
  EXPECT_EQ(grid_laplacian::relax(
                problem.edges, problem.b.data(), x.data(), 1e9, 20, workspace),
            1);
  // b = 0: nothing to fit, x untouched.
  const std::vector<float> zeros(problem.b.size(), 0.0f);
  std::vector<float> kept = nearStart(problem);
  EXPECT_EQ(grid_laplacian::relax(
                problem.edges, zeros.data(), kept.data(), 1e-6, 20, workspace),
            0);
  EXPECT_TRUE(sameBits(kept, nearStart(problem)));
}

// The solve that takes b's storage for its residual steps as the one that
// leaves b alone, from zero and from a start near the solution.
TEST(gridLaplacianSolve, OverwritingBTakesTheSameSteps) {
  const Problem& problem = sharedProblem();
  for (const bool cold : {true, false}) {
    SCOPED_TRACE(cold ? "from zero" : "from a start");
    const std::vector<float> start =
        cold ? std::vector<float>(problem.b.size(), 0.0f) : nearStart(problem);
    std::vector<float> kept = start, overwritten = start;
    std::vector<float> b = problem.b;
    grid_laplacian::Workspace workspace;
    const int steps = grid_laplacian::solve(
        problem.edges, problem.b.data(), kept.data(), 1e-5, 200, workspace);
    EXPECT_EQ(
        grid_laplacian::solveOverwriting(
            problem.edges, b.data(), overwritten.data(), 1e-5, 200, workspace),
        steps);
    EXPECT_TRUE(sameBits(kept, overwritten));
    EXPECT_LT(largestMiss(problem, kept),
              1e-2 * largestMiss(problem, nearStart(problem)));
  }
}

}  // namespace
