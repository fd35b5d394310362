/*
 * Turns a rows by cols pixel map into an indexed triangle mesh whose corners form a grid one
 * larger in each direction. One cell walker decides which of a cell's two triangles survive the
 * mask and the break map, and both counting and index output go through it, so a count matches the
 * list written for the same arguments. Indices come as a whole list at a chosen step, or band by
 * band at full resolution into memory the caller provides. The corner arrays are built separately,
 * at full resolution, in the order those indices assume.
 */
#include "grid_mesh.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "surface_breaks.hpp"

namespace grid_mesh {

namespace {

// The grid lines a decimated mesh of `step` takes over `count` cells: every
// step-th one and always the last.
std::vector<unsigned int> gridLines(int count, int step) {
  std::vector<unsigned int> lines;
  lines.reserve(static_cast<std::size_t>(count / step) + 2);
  // The loop stops short of count, so the line pushed after it is never a duplicate: count 10 with
  // step 4 gives 0, 4, 8, 10, and count 8 gives 0, 4, 8. The last cell may thus be narrower than
  // step.
  for (int i = 0; i < count; i += step)
    lines.push_back(static_cast<unsigned>(i));
  lines.push_back(static_cast<unsigned>(count));
  return lines;
}

// Corner indices are 32-bit on the GPU and in the files; a grid with more
// corners than that cannot be indexed at all.
bool indexable(int rows, int cols) {
  // Widened to 64 bits before multiplying, since the product is what can exceed 32 bits.
  const std::uint64_t corners = static_cast<std::uint64_t>(rows + 1) *
                                static_cast<std::uint64_t>(cols + 1);
  return corners <= std::numeric_limits<std::uint32_t>::max();
}

// Walks the cells of the step-`step` grid, bottom row first, and hands
// visit(v, right, above, w, lowerKept, upperKept) the four corners of each
// with whether each of its two triangles has every corner inside the mask.
// Only the cell rows firstCell <= j < endCell of the step's grid are walked.
template <typename Visit>
void walkCells(int rows,
               int cols,
               int step,
               const cv::Mat& mask,
               const cv::Mat& breaks,
               Visit&& visit,
               std::size_t firstCell = 0,
               std::size_t endCell = static_cast<std::size_t>(-1)) {
  const std::vector<unsigned int> ys = gridLines(rows, step);
  const std::vector<unsigned int> xs = gridLines(cols, step);
  // Corners are numbered over the full-resolution grid whatever the step, so a decimated mesh
  // indexes the same corner arrays and merely skips some of their entries.
  const unsigned int stride = static_cast<unsigned int>(cols) + 1;
  const bool masked = !mask.empty();
  // The default endCell is the largest size_t, which this clamps to the number of cell rows; n
  // grid lines bound n - 1 cells.
  endCell = std::min(endCell, ys.size() - 1);
  for (std::size_t j = firstCell; j < endCell; ++j) {
    const unsigned char* low =
        masked
            ? mask.ptr<unsigned char>(pixelRow(rows, static_cast<int>(ys[j])))
            : nullptr;
    const unsigned char* high = masked ? mask.ptr<unsigned char>(pixelRow(
                                             rows, static_cast<int>(ys[j + 1])))
                                       : nullptr;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
      const unsigned int v = ys[j] * stride + xs[i];
      const unsigned int right = ys[j] * stride + xs[i + 1];
      const unsigned int w = ys[j + 1] * stride + xs[i];
      const unsigned int above = ys[j + 1] * stride + xs[i + 1];
      bool lowerKept = true;
      bool upperKept = true;
      if (masked) {
        const int left = pixelCol(cols, static_cast<int>(xs[i]));
        const int next = pixelCol(cols, static_cast<int>(xs[i + 1]));
        const bool atV = low[left] != 0;
        const bool atAbove = high[next] != 0;
        // The diagonal from v to above belongs to both triangles, so a masked-out pixel at either
        // of its ends drops both, while one at right or w drops only the triangle that has that
        // corner.
        lowerKept = atV && atAbove && low[next] != 0;
        upperKept = atV && atAbove && high[left] != 0;
      }
      // Looking up breaks scans pixels along the cell's sides, so it is skipped when the mask has
      // already removed both triangles.
      if (!breaks.empty() && (lowerKept || upperKept)) {
        bool lowerBroken = false, upperBroken = false;
        cellBreaks(breaks,
                   rows,
                   cols,
                   static_cast<int>(xs[i]),
                   static_cast<int>(xs[i + 1]),
                   static_cast<int>(ys[j]),
                   static_cast<int>(ys[j + 1]),
                   lowerBroken,
                   upperBroken);
        lowerKept = lowerKept && !lowerBroken;
        upperKept = upperKept && !upperBroken;
      }
      visit(v, right, above, w, lowerKept, upperKept);
    }
  }
}

std::size_t countTriangles(
    int rows, int cols, int step, const cv::Mat& mask, const cv::Mat& breaks) {
  if (mask.empty() && breaks.empty()) {
    const std::size_t r = static_cast<std::size_t>((rows + step - 1) / step);
    const std::size_t c = static_cast<std::size_t>((cols + step - 1) / step);
    return 2 * r * c;
  }
  std::size_t count = 0;
  walkCells(
      rows,
      cols,
      step,
      mask,
      breaks,
      [&](unsigned, unsigned, unsigned, unsigned, bool lower, bool upper) {
        count +=
            static_cast<std::size_t>(lower) + static_cast<std::size_t>(upper);
      });
  return count;
}

}  // namespace

// An empty mask means that nothing is masked and fits any size. The reason is written only on
// failure, and only if the caller passed a string for it.
bool maskFits(const cv::Mat& mask, int rows, int cols, std::string* why) {
  if (mask.empty()) return true;
  if (mask.type() == CV_8UC1 && mask.rows == rows && mask.cols == cols) {
    return true;
  }
  if (why) *why = "the object mask is not an 8-bit map of the maps' size";
  return false;
}

bool breaksFit(const cv::Mat& breaks, int rows, int cols, std::string* why) {
  if (breaks.empty()) return true;
  if (breaks.type() == CV_8UC1 && breaks.rows == rows && breaks.cols == cols) {
    return true;
  }
  if (why) *why = "the break map is not an 8-bit map of the maps' size";
  return false;
}

void cellBreaks(const cv::Mat& breaks,
                int rows,
                int cols,
                int x0,
                int x1,
                int y0,
                int y1,
                bool& lower,
                bool& upper) {
  lower = upper = false;
  if (breaks.empty()) return;
  // Corner rows count upwards and pixel rows downwards: the cell's bottom
  // side is on pixel row r0, its top on r1 <= r0.
  const int r0 = pixelRow(rows, y0), r1 = pixelRow(rows, y1);
  const int c0 = pixelCol(cols, x0), c1 = pixelCol(cols, x1);
  auto alongRow = [&](int r) {
    const std::uint8_t* b = breaks.ptr<std::uint8_t>(r);
    // The flag at column c concerns the step from c to c + 1, so c1 itself is left out: sides from
    // column 2 to 4 test columns 2 and 3. Where both corners fall on the same pixel the range is
    // empty and no break is found.
    for (int c = c0; c < c1; ++c) {
      if (b[c] & surface_breaks::kRight) return true;
    }
    return false;
  };
  auto alongColumn = [&](int c) {
    for (int r = r1; r < r0; ++r) {
      if (breaks.ptr<std::uint8_t>(r)[c] & surface_breaks::kDown) return true;
    }
    return false;
  };
  // Each triangle is tested along its two outer sides: bottom and right for the lower, top and
  // left for the upper. The shared diagonal is not tested.
  lower = alongRow(r0) || alongColumn(c1);
  upper = alongRow(r1) || alongColumn(c0);
}

// An empty list stands both for refused arguments and for a grid with nothing left to draw. On an
// unmasked 2 by 2 map at step 1 the stride is 3, so the first cell gives 0, 1, 4 and 4, 3, 0; both
// triangles wind the same way round.
std::vector<unsigned int> triangles(
    int rows, int cols, int step, const cv::Mat& mask, const cv::Mat& breaks) {
  std::vector<unsigned int> list;
  if (rows < 1 || cols < 1 || step < 1 || !indexable(rows, cols) ||
      !maskFits(mask, rows, cols) || !breaksFit(breaks, rows, cols)) {
    return list;
  }
  // Counting first costs one more look at the mask and saves the list from
  // growing to twice its size on a large map.
  list.reserve(3 * countTriangles(rows, cols, step, mask, breaks));
  walkCells(rows,
            cols,
            step,
            mask,
            breaks,
            [&](unsigned v,
                unsigned right,
                unsigned above,
                unsigned w,
                bool lower,
                bool upper) {
              if (lower) list.insert(list.end(), {v, right, above});
              if (upper) list.insert(list.end(), {above, w, v});
            });
  return list;
}

int decimationStepFor(int rows,
                      int cols,
                      std::size_t triangleBudget,
                      const cv::Mat& mask,
                      const cv::Mat& breaks) {
  if (rows < 1 || cols < 1) return 1;
  // A mask or break map that does not fit gives no triangles at any step.
  if (!maskFits(mask, rows, cols) || !breaksFit(breaks, rows, cols)) return 1;
  const int largest = std::max(rows, cols);
  int step = 1;
  // Takes the first step that meets the budget: 100 by 100 unmasked cells with a budget of 5000
  // give 20000 triangles at step 1 and 5000 at step 2, so 2 is returned. At the largest step a
  // single cell remains, and that step is returned even if its triangles still exceed the budget.
  while (step < largest &&
         countTriangles(rows, cols, step, mask, breaks) > triangleBudget) {
    ++step;
  }
  return step;
}

bool bandFits(int rows,
              int cols,
              const cv::Mat& mask,
              const cv::Mat& breaks,
              int firstRow,
              int endRow) {
  // The band's limits are checked here because they are later cast to unsigned, where a negative
  // row would become a huge one. An empty band, firstRow equal to endRow, is accepted.
  return rows >= 1 && cols >= 1 && indexable(rows, cols) &&
         maskFits(mask, rows, cols) && breaksFit(breaks, rows, cols) &&
         0 <= firstRow && firstRow <= endRow && endRow <= rows;
}

std::size_t bandTriangleCount(int rows,
                              int cols,
                              const cv::Mat& mask,
                              const cv::Mat& breaks,
                              int firstRow,
                              int endRow) {
  if (!bandFits(rows, cols, mask, breaks, firstRow, endRow)) return 0;
  if (mask.empty() && breaks.empty()) {
    return 2 * static_cast<std::size_t>(endRow - firstRow) *
           static_cast<std::size_t>(cols);
  }
  std::size_t count = 0;
  walkCells(
      rows,
      cols,
      1,
      mask,
      breaks,
      [&](unsigned, unsigned, unsigned, unsigned, bool lower, bool upper) {
        count +=
            static_cast<std::size_t>(lower) + static_cast<std::size_t>(upper);
      },
      static_cast<std::size_t>(firstRow),
      static_cast<std::size_t>(endRow));
  return count;
}

// Writes without a bounds check, so out needs room for three times bandTriangleCount of the same
// arguments. Returns the position after the last index written, or out unmoved when the band is
// refused. Indices refer to the whole grid, so consecutive bands written one after another give
// the same sequence as triangles at step 1.
unsigned int* bandTriangles(int rows,
                            int cols,
                            const cv::Mat& mask,
                            const cv::Mat& breaks,
                            int firstRow,
                            int endRow,
                            unsigned int* out) {
  if (!bandFits(rows, cols, mask, breaks, firstRow, endRow)) return out;
  walkCells(
      rows,
      cols,
      1,
      mask,
      breaks,
      [&](unsigned v,
          unsigned right,
          unsigned above,
          unsigned w,
          bool lower,
          bool upper) {
        if (lower) {
          *out++ = v;
          *out++ = right;
          *out++ = above;
        }
        if (upper) {
          *out++ = above;
          *out++ = w;
          *out++ = v;
        }
      },
      static_cast<std::size_t>(firstRow),
      static_cast<std::size_t>(endRow));
  return out;
}

bool cornerArrays(const cv::Mat& normalMap,
                  const cv::Mat& heightMap,
                  std::vector<float>& positions,
                  std::vector<float>& uvs,
                  std::vector<float>& normals) {
  if (normalMap.empty() || normalMap.type() != CV_32FC3) return false;
  const int rows = normalMap.rows;
  const int cols = normalMap.cols;
  // A height map of another type or size is not an error: the mesh is then flat, with every z at
  // 0.
  const bool relief = heightMap.type() == CV_32FC1 && heightMap.rows == rows &&
                      heightMap.cols == cols;
  const std::size_t corners =
      static_cast<std::size_t>(rows + 1) * static_cast<std::size_t>(cols + 1);
  positions.resize(3 * corners);
  uvs.resize(2 * corners);
  normals.resize(3 * corners);
  float* p = positions.data();
  float* t = uvs.data();
  float* n = normals.data();
  const float rowCount = static_cast<float>(rows);
  const float colCount = static_cast<float>(cols);
  // Bottom corner row first and cols + 1 corners to a row, which is the numbering walkCells uses;
  // changing either order alone would scramble the mesh.
  for (int y = 0; y <= rows; ++y) {
    const int r = pixelRow(rows, y);
    const cv::Vec3f* normalRow = normalMap.ptr<cv::Vec3f>(r);
    const float* heightRow = relief ? heightMap.ptr<float>(r) : nullptr;
    const float py = positionY(rows, y);
    // Texture v runs against the corner rows: 1 at the bottom row and 0 at the top, so with 4 rows
    // corner row 1 gets 0.75.
    const float v = 1.0f - static_cast<float>(y) / rowCount;
    for (int x = 0; x <= cols; ++x) {
      const int c = pixelCol(cols, x);
      // Heights are in pixels and the mesh is rows pixels per unit.
      *p++ = positionX(rows, cols, x);
      *p++ = py;
      *p++ = relief ? heightRow[c] / rowCount : 0.0f;
      *t++ = static_cast<float>(x) / colCount;
      *t++ = v;
      // The map's first component points down the image and its second to the right, hence the
      // swap and the sign: (0.6, 0, 0.8) becomes (0, -0.6, 0.8). The length is unchanged.
      const cv::Vec3f& m = normalRow[c];
      *n++ = m[1];
      *n++ = -m[0];
      *n++ = m[2];
    }
  }
  return true;
}

}  // namespace grid_mesh
