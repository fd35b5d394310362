#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "relief_walk.hpp"

class ThreadPool;

namespace grid_mesh {

// A relief mesh with fewer triangles than the full grid of relief_walk.hpp:
// a subset of its surviving corners, still in corner order (bottom row
// first, row-major), so that every kept vertex has the position, normal,
// texture coordinate and tangent the full mesh gives it, and triangles over
// them.
struct SimplifiedRelief {
  int rows = 0, cols = 0;
  // Corner numbers y * (cols + 1) + x, ascending.
  std::vector<std::uint32_t> corners;
  // Three indices into `corners` per triangle, counter-clockwise as the grid.
  std::vector<std::uint32_t> triangles;
  // The full mesh the simplification started from.
  KeptCounts full;
  // Largest and RMS vertical distance, in pixels, of the simplified surface
  // from the full mesh's heights over every corner the full mesh keeps.
  double maxError = 0.0;
  double rmsError = 0.0;
  // Parts of the grid that no simplification kept within the bound at the
  // finest level, and so stay at full resolution.
  int fullResolutionParts = 0;
};

// Vertical distance of a simplified surface from the full-resolution
// heights, sampled at every corner that the full mesh keeps (the pixel
// grid). `uncovered` counts such corners that no simplified triangle covers:
// zero for a simplification that kept the outline.
struct HeightDeviation {
  double max = 0.0;
  double rms = 0.0;
  std::uint64_t samples = 0;
  std::uint64_t uncovered = 0;
};

// Measures `simplified` against the maps it was made from (the same maps,
// mask and breaks; they must pass ReliefWalk::check, otherwise nothing is
// measured and every count is 0).
HeightDeviation heightDeviation(const SimplifiedRelief& simplified,
                                const cv::Mat& heights,
                                const cv::Mat& normals,
                                const cv::Mat& mask,
                                const cv::Mat& breaks = cv::Mat());

// Simplifies the mesh the writers would stream from these maps so that the
// surface strays at most `maxErrorPx` pixels vertically from the full
// heights at any kept corner. The grid is cut into parts that are
// simplified on their own with their sides held, measured against the
// heights and tried again tighter only where they miss the bound; parts are
// then joined four at a time and simplified again over the sides that
// separated them, each join kept only when it still holds the bound, up to
// the whole grid. A part that never holds it stays at full resolution, so
// the result always does. Vertices on the mesh's outline (the mask's
// border, holes, and the open sides that breaks leave) never move or go,
// and neither do the corners of triangles whose height changes by more
// than a few pixels across one cell (walls, which the simplifier would
// slide vertices along). With a pool the parts of a level are simplified
// on all its threads; the result is the same without. False with `why` when
// the maps cannot make a mesh (as ReliefWalk::check) or `maxErrorPx` is not
// a positive finite number.
bool simplifyRelief(const cv::Mat& heights,
                    const cv::Mat& normals,
                    const cv::Mat& mask,
                    const cv::Mat& breaks,
                    double maxErrorPx,
                    SimplifiedRelief& out,
                    std::string* why = nullptr,
                    ThreadPool* pool = nullptr);

// The mesh a writer streams: the full grid of the maps, or (with
// `simplified`, made from these very maps) that simplified mesh, walked with
// the calls of ReliefWalk so that the writers serve both alike. Without it
// every call is ReliefWalk's own, so the full mesh is written as ever.
class MeshWalk {
 public:
  // The maps and the simplified mesh must outlive the walk.
  MeshWalk(const cv::Mat& heights,
           const cv::Mat& normals,
           const cv::Mat& mask,
           const cv::Mat& breaks,
           const SimplifiedRelief* simplified)
      : grid_(heights, normals, mask, breaks), simplified_(simplified) {}

  // ReliefWalk::check, and for a simplified mesh that it is one of these
  // maps' size whose corners and indices stay within the grid and its
  // vertices. Nothing else may be called before it succeeds.
  bool check(std::string* why);

  int rows() const { return grid_.rows(); }
  int cols() const { return grid_.cols(); }
  float rowScale() const { return grid_.rowScale(); }
  const float* heightRow(int y) const { return grid_.heightRow(y); }
  const cv::Vec3f* normalRow(int y) const { return grid_.normalRow(y); }

  KeptCounts count(float low[3], float high[3]);

  template <typename F>
  void forEachVertex(F&& f) {
    if (simplified_ == nullptr) {
      grid_.forEachVertex(f);
      return;
    }
    const std::uint32_t width = static_cast<std::uint32_t>(cols()) + 1;
    for (std::uint32_t corner : simplified_->corners) {
      f(static_cast<int>(corner % width), static_cast<int>(corner / width));
    }
  }

  template <typename F>
  void forEachTriangle(F&& f) {
    if (simplified_ == nullptr) {
      grid_.forEachTriangle(f);
      return;
    }
    const std::vector<std::uint32_t>& t = simplified_->triangles;
    for (std::size_t i = 0; i + 2 < t.size(); i += 3)
      f(t[i], t[i + 1], t[i + 2]);
  }

 private:
  ReliefWalk grid_;
  const SimplifiedRelief* simplified_;
};

}  // namespace grid_mesh
