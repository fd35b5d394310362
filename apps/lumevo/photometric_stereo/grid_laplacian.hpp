#pragma once

#include <cstddef>
#include <memory>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

// The weighted Laplacian of a pixel grid and its solve, shared by the
// integrations that fit heights to gradients by least squares: every step
// between 4-neighbours carries a weight, and the normal equations of the fit
// are L h = b with L the weighted graph Laplacian.
namespace grid_laplacian {

// An allocator whose elements are left unset when a vector grows: a map of
// camera size is then first touched by the parallel loop that fills it, not
// zeroed by one thread first.
template <typename T>
struct LeftUnset : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = LeftUnset<U>;
  };
  LeftUnset() = default;
  template <typename U>
  LeftUnset(const LeftUnset<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using LooseFloats = std::vector<float, LeftUnset<float>>;

// Step weights of a rows x cols grid, row-major: right[i] joins pixel i to
// the one on its right, down[i] to the one below; 0 where there is no step
// (outside the domain, or across the frame's edge).
struct Edges {
  int rows = 0;
  int cols = 0;
  LooseFloats right;
  LooseFloats down;
};

// Weight 1 on every step whose two pixels lie in `mask` (CV_8U, non-zero =
// inside; empty = the whole frame).
Edges unitEdges(int rows, int cols, const cv::Mat& mask);

// Solves L x = b by conjugate gradients preconditioned with one symmetric
// multigrid V-cycle, from the x given (all zeros for a cold start; of the
// grid's size, like b). Stops once the residual is at most `tolerance`
// times |b|, or after `maxIterations` steps; returns the steps taken. b must
// sum to zero over each connected part of the weighted grid (a divergence
// does), or the fit has no solution and the steps run out.
int solve(const Edges& edges,
          const std::vector<float>& b,
          std::vector<float>& x,
          double tolerance,
          int maxIterations);

// The solver's hierarchy and vectors, kept from one solve to the next: a
// caller solving many problems on one grid (the rounds of a reweighting)
// saves their allocation, the largest cost of a solve that takes few steps.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // The storage itself, opaque.
  struct Buffers;

 private:
  std::unique_ptr<Buffers> buffers_;
  friend int solve(const Edges&, const float*, float*, double, int, Workspace&);
  friend int solveOverwriting(
      const Edges&, float*, float*, double, int, Workspace&);
  friend int relax(const Edges&, const float*, float*, double, int, Workspace&);
};

// As above, in `workspace`; the same steps and the same result.
int solve(const Edges& edges,
          const std::vector<float>& b,
          std::vector<float>& x,
          double tolerance,
          int maxIterations,
          Workspace& workspace);

// As above on storage the caller keeps: b and x of rows x cols elements
// each, x holding the start.
int solve(const Edges& edges,
          const float* b,
          float* x,
          double tolerance,
          int maxIterations,
          Workspace& workspace);

// As above, with b's storage taken for the residual, so that its values are
// lost: one vector of the grid's size fewer for a caller that needs b no
// more. The same steps and the same x.
int solveOverwriting(const Edges& edges,
                     float* b,
                     float* x,
                     double tolerance,
                     int maxIterations,
                     Workspace& workspace);

// Improves x towards the solution of L x = b by symmetric multigrid
// V-cycles, at most `cycles`, in place: besides the coarse grids it needs no
// storage of the grid's size, where the conjugate gradients need three
// or four more, so it suits the largest grids started close to their
// solution. Stops once the residual (as the cycle finds it after its first
// sweep) is at most `tolerance` times |b|; after a cycle that lowered it by
// less than 5 %; or when it grows, in which case that cycle ends with its
// sweeps alone. Returns the cycles taken.
int relax(const Edges& edges,
          const float* b,
          float* x,
          double tolerance,
          int cycles,
          Workspace& workspace);

// Offsets each 4-connected part of `mask` so that its border pixels (those
// with a neighbour outside the mask or on the frame's edge) have zero mean
// height, the object rising from a zero ground; every pixel outside is set
// to 0. heights is CV_32F of the mask's size.
void settleOnGround(cv::Mat& heights, const cv::Mat& mask);

}  // namespace grid_laplacian
