#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// The relief mesh over a rows x cols map, the one layout that the renderer,
// its coarse drawing while the camera moves, both mesh writers and the
// oblique tool share.
//
// Corners: (rows + 1) x (cols + 1), numbered row-major from the bottom row
// of the picture up, index y * (cols + 1) + x for 0 <= x <= cols, 0 <= y <=
// rows. Corner (x, y) takes its normal, height and colour from pixel
// (rows - 1 - min(y, rows - 1), min(x, cols - 1)) of the maps, which are read
// as they are (row 0 at the top) and never changed.
//
// World position of corner (x, y): ((x - cols/2) / rows, (y - rows/2) / rows,
// height / rows), halves truncated, x to the right, y up, z towards the
// camera; the mesh is 1 tall. Texture coordinate (x / cols, 1 - y / rows).
// Normal: the map's (a, b, c) as (b, -a, c), unnormalised.
//
// Triangles: two counter-clockwise per cell, cell (x, y) giving corners
// (v, v + 1, w + 1) and (w + 1, w, v) with v = y * (cols + 1) + x and
// w = v + cols + 1, cells row-major from the bottom. A decimated mesh of
// step k has the same corners and takes every k-th grid line (the last row
// and column of corners always included), wound the same way.
//
// A corner is "kept" when the mask (CV_8U of the maps' size, empty = all)
// is non-zero at its pixel; a triangle is kept when all three corners are
// and, with a break map (surface_breaks.hpp, CV_8U of the maps' size; empty
// = none), no break lies along its two sides that follow the grid lines: the
// lower triangle of a cell has its bottom and right sides there, the upper
// one its top and left sides. A decimated cell's sides cover several pixel
// steps; a break on any of them counts. Its slanted side joins two corners
// that its other sides join already.

namespace grid_mesh {

// Pixel (row, column) of the maps that corner (x, y) takes.
inline int pixelRow(int rows, int y) {
  return rows - 1 - (y < rows ? y : rows - 1);
}
inline int pixelCol(int cols, int x) { return x < cols ? x : cols - 1; }

// World x and y of a corner, exactly the renderer's arithmetic.
inline float positionX(int rows, int cols, int x) {
  return static_cast<float>(x - cols / 2) / static_cast<float>(rows);
}
inline float positionY(int rows, int y) {
  return static_cast<float>(y - rows / 2) / static_cast<float>(rows);
}

// True when `mask` is empty or a CV_8UC1 map of rows x cols; with `why`
// the reason otherwise.
bool maskFits(const cv::Mat& mask,
              int rows,
              int cols,
              std::string* why = nullptr);

// True when `breaks` is empty or a CV_8UC1 map of rows x cols; with `why`
// the reason otherwise.
bool breaksFit(const cv::Mat& breaks,
               int rows,
               int cols,
               std::string* why = nullptr);

// Whether a break crosses the lower and the upper triangle of the cell
// between corner columns x0 < x1 and corner rows y0 < y1 (as above); both
// false without a break map. The map must fit.
void cellBreaks(const cv::Mat& breaks,
                int rows,
                int cols,
                int x0,
                int x1,
                int y0,
                int y1,
                bool& lower,
                bool& upper);

// The triangle list of step `step` (1 = full) with every triangle that has a
// corner outside `mask` or crosses a break left out, in the order above. A
// step below 1, an empty grid, a mask or break map that does not fit or a
// grid of more corners than 32-bit indices can number give an empty list.
std::vector<unsigned int> triangles(int rows,
                                    int cols,
                                    int step = 1,
                                    const cv::Mat& mask = cv::Mat(),
                                    const cv::Mat& breaks = cv::Mat());

// The part of the full list (step 1, the mask and breaks as in triangles())
// that the cell rows firstRow <= y < endRow give, in the same order, so that
// bands written one after another make triangles(rows, cols, 1, mask,
// breaks). bandTriangleCount is its length in triangles; bandTriangles
// writes its indices from `out` on and returns the end of what it wrote. A
// band outside 0..rows, or a grid for which triangles() is empty, gives
// nothing, and bandFits is false for it.
bool bandFits(int rows,
              int cols,
              const cv::Mat& mask,
              const cv::Mat& breaks,
              int firstRow,
              int endRow);
std::size_t bandTriangleCount(int rows,
                              int cols,
                              const cv::Mat& mask,
                              const cv::Mat& breaks,
                              int firstRow,
                              int endRow);
unsigned int* bandTriangles(int rows,
                            int cols,
                            const cv::Mat& mask,
                            const cv::Mat& breaks,
                            int firstRow,
                            int endRow,
                            unsigned int* out);

// Smallest step whose decimated list (with the mask, when given) holds at
// most triangleBudget triangles; at least 1, and no more than the grid's
// longer side even when that list is still over the budget. An empty grid
// or a mask that does not fit (no triangles at any step) gives 1.
int decimationStepFor(int rows,
                      int cols,
                      std::size_t triangleBudget,
                      const cv::Mat& mask = cv::Mat(),
                      const cv::Mat& breaks = cv::Mat());

// Corner arrays of the whole grid, in corner order, for an upload: three
// floats of position, two of texture coordinate, three of normal per corner.
// A height map that is not CV_32FC1 of the normal map's size gives z = 0.
// The normal map must be a non-empty CV_32FC3 (otherwise false and nothing
// is written).
bool cornerArrays(const cv::Mat& normalMap,
                  const cv::Mat& heightMap,
                  std::vector<float>& positions,
                  std::vector<float>& uvs,
                  std::vector<float>& normals);

}  // namespace grid_mesh
