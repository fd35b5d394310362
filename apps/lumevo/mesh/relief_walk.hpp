#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "grid_mesh.hpp"

class ThreadPool;

namespace grid_mesh {

// What of the grid survives for the mesh files.
struct KeptCounts {
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
};

// The mesh writers' rule for a corner: besides the mask, a corner whose height
// is not finite has no place in a file, so it is left out like one outside the
// mask (`maskValue` null = no mask).
inline bool cornerKept(float height, const std::uint8_t* maskValue) {
  return std::isfinite(height) && (maskValue == nullptr || *maskValue != 0);
}

// The full grid of the layout in grid_mesh.hpp walked one row of corners or
// cells at a time, for writers that stream a mesh of any size to a file:
// nothing of the size of the mesh is held. Triangles come in the order of
// triangles(rows, cols, 1, mask), less those with a corner that cornerKept
// refuses; corners that no kept triangle uses are left out and the others
// are numbered afresh in corner order.
class ReliefWalk {
 public:
  // The maps are read as they are and never changed; they must outlive the
  // walk. A break map (grid_mesh.hpp) leaves out the triangles that cross
  // a break as well.
  ReliefWalk(const cv::Mat& heights,
             const cv::Mat& normals,
             const cv::Mat& mask,
             const cv::Mat& breaks = cv::Mat())
      : heights_(heights), normals_(normals), mask_(mask), breaks_(breaks) {}

  // False with a reason when the maps cannot make a mesh file: a normal map
  // that is not a non-empty CV_32FC3, heights that are not CV_32FC1 of its
  // size, a mask that does not fit, or more corners than 32-bit indices
  // number. Nothing else may be called before it succeeds.
  bool check(std::string* why);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  float rowScale() const { return static_cast<float>(rows_); }
  const float* heightRow(int y) const {
    return heights_.ptr<float>(pixelRow(rows_, y));
  }
  const cv::Vec3f* normalRow(int y) const {
    return normals_.ptr<cv::Vec3f>(pixelRow(rows_, y));
  }

  // The rows one walker works in. The walk's own calls use its own; bands
  // walked side by side each bring theirs, so that the const calls below
  // may run on several threads at once.
  struct Scratch {
    std::vector<std::uint8_t> corners, cornersAbove, used, kept, keptRow;
  };

  // used[x] for corner row y (0..rows): some kept triangle has the corner.
  const std::uint8_t* usedRow(int y) { return usedRow(y, own_); }
  const std::uint8_t* usedRow(int y, Scratch& scratch) const;

  // For cell row y (0..rows-1), kept[2x] and kept[2x + 1]: the cell's
  // triangle (x, y), (x+1, y), (x+1, y+1) and its triangle (x+1, y+1),
  // (x, y+1), (x, y) have every corner kept and cross no break.
  const std::uint8_t* keptRow(int y, std::vector<std::uint8_t>& out) {
    return keptRow(y, out, own_);
  }
  const std::uint8_t* keptRow(int y,
                              std::vector<std::uint8_t>& out,
                              Scratch& scratch) const;

  // One pass over the corners: how many vertices and triangles survive, and
  // the bounds of the surviving vertices' positions.
  KeptCounts count(float low[3], float high[3]);

  // The same counts and bounds (bit for bit: the bands' bounds are joined in
  // their order), taken band by band on `pool` (null: this thread), and the
  // rows' counts kept for the banded calls below, which need it first.
  KeptCounts countRows(float low[3], float high[3], ThreadPool* pool);

  // After countRows: the number forEachVertex gives the first kept corner of
  // corner row y (0..rows + 1, rows + 1 = every vertex), and the triangles
  // of the cell rows before cell row y (0..rows).
  std::uint64_t verticesBefore(int y) const { return verticesBefore_[y]; }
  std::uint64_t trianglesBefore(int y) const { return trianglesBefore_[y]; }

  // forEachVertex over corner rows [y0, y1) alone.
  template <typename F>
  void forEachVertexIn(int y0, int y1, Scratch& scratch, F&& f) const {
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* used = usedRow(y, scratch);
      for (int x = 0; x <= cols_; ++x) {
        if (used[x]) f(x, y);
      }
    }
  }

  // forEachTriangle over cell rows [y0, y1) alone, with the numbers of the
  // whole walk (after countRows), so that bands walked apart and joined in
  // order give the serial walk's stream.
  template <typename F>
  void forEachTriangleIn(int y0, int y1, Scratch& scratch, F&& f) const {
    std::vector<std::uint32_t> lower(cols_ + 1), upper(cols_ + 1);
    std::uint32_t next = static_cast<std::uint32_t>(verticesBefore_[y0]);
    auto number = [&](int y, std::vector<std::uint32_t>& out) {
      const std::uint8_t* used = usedRow(y, scratch);
      for (int x = 0; x <= cols_; ++x) {
        out[x] = next;
        next += used[x];
      }
    };
    number(y0, lower);
    for (int y = y0; y < y1; ++y) {
      number(y + 1, upper);
      const std::uint8_t* k = keptRow(y, scratch.keptRow, scratch);
      for (int x = 0; x < cols_; ++x) {
        const std::uint32_t v = lower[x], w = upper[x];
        const std::uint32_t v1 = lower[x + 1], w1 = upper[x + 1];
        if (k[2 * x]) f(v, v1, w1);
        if (k[2 * x + 1]) f(w1, w, v);
      }
      lower.swap(upper);
    }
  }

  // Calls f(x, y) for every surviving corner, bottom row first.
  template <typename F>
  void forEachVertex(F&& f) {
    for (int y = 0; y <= rows_; ++y) {
      const std::uint8_t* used = usedRow(y);
      for (int x = 0; x <= cols_; ++x) {
        if (used[x]) f(x, y);
      }
    }
  }

  // Calls f(a, b, c) for every surviving triangle with the numbers the
  // corners get in forEachVertex's order.
  template <typename F>
  void forEachTriangle(F&& f) {
    std::vector<std::uint32_t> lower(cols_ + 1), upper(cols_ + 1);
    std::uint32_t next = 0;
    auto number = [&](int y, std::vector<std::uint32_t>& out) {
      const std::uint8_t* used = usedRow(y);
      for (int x = 0; x <= cols_; ++x) {
        out[x] = next;
        next += used[x];
      }
    };
    number(0, lower);
    std::vector<std::uint8_t> kept;
    for (int y = 0; y < rows_; ++y) {
      number(y + 1, upper);
      const std::uint8_t* k = keptRow(y, kept);
      for (int x = 0; x < cols_; ++x) {
        const std::uint32_t v = lower[x], w = upper[x];
        const std::uint32_t v1 = lower[x + 1], w1 = upper[x + 1];
        if (k[2 * x]) f(v, v1, w1);
        if (k[2 * x + 1]) f(w1, w, v);
      }
      lower.swap(upper);
    }
  }

 private:
  void keptCorners(int y, std::vector<std::uint8_t>& out) const;

  cv::Mat heights_, normals_, mask_, breaks_;
  int rows_ = 0, cols_ = 0;
  bool everyCornerKept_ = true;
  Scratch own_;
  std::vector<std::uint8_t> keptAbove_;
  std::vector<std::uint64_t> verticesBefore_, trianglesBefore_;
};

// Bands of `bandRows` rows of [0, rows), each made by make(y0, y1, bytes)
// into a buffer of its own, several on the pool at once, and each handed to
// put(bytes) in the order of the rows, one at a time, while the next bands
// are being made: the stream put receives is that of one serial pass, and
// only a few bands are held at once. Without a pool every band is made and
// put on this thread. `buffers`, when given, holds the bands' buffers from
// one call to the next, so that the sections of one file reuse memory
// already touched rather than fault in fresh pages for every band.
void inOrderedBands(
    ThreadPool* pool,
    int rows,
    int bandRows,
    const std::function<void(int y0, int y1, std::vector<char>& bytes)>& make,
    const std::function<void(const std::vector<char>& bytes)>& put,
    std::vector<std::vector<char>>* buffers = nullptr);

// Rows per band for bands of about `bandBytes` bytes of `rowBytes` each.
int bandRowsFor(std::size_t rowBytes, std::size_t bandBytes = 1u << 20);

}  // namespace grid_mesh
