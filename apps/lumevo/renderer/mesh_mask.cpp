/*
 * Thins a grid mesh's triangle list to the triangles whose three corners all lie on non-zero mask
 * pixels, then uploads the shorter list. hideOutsideMask leaves the filtering to
 * dropMaskedTriangles, which turns vertex numbers back into pixels, and refills the element buffer
 * only after that succeeds.
 */
#include "mesh_mask.hpp"

#include <algorithm>
#include <iostream>

#include "renderer.hpp"

bool dropMaskedTriangles(const cv::Mat& mask,
                         int rows,
                         int cols,
                         std::vector<unsigned int>& indices) {
  if (mask.type() != CV_8UC1 || mask.rows != rows || mask.cols != cols ||
      rows <= 0 || cols <= 0) {
    return false;
  }
  const unsigned int stride = static_cast<unsigned int>(cols) + 1;
  auto inside = [&](unsigned int vertex) {
    // Grid row y counts from the bottom of the picture; the extra top row
    // and right column repeat the last pixel, as in buildMesh.
    const int y = std::min(static_cast<int>(vertex / stride), rows - 1);
    // On a 2 x 3 map the stride is 4, so vertex 11 gives y = 2 and x = 3, clamped to 1 and 2: it
    // reads mask row 0, column 2.
    const int x = std::min(static_cast<int>(vertex % stride), cols - 1);
    return mask.at<uchar>(rows - 1 - y, x) != 0;
  };
  // kept never passes t, so packing in place cannot overwrite a triangle still to be read.
  size_t kept = 0;
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    if (inside(indices[t]) && inside(indices[t + 1]) &&
        inside(indices[t + 2])) {
      indices[kept++] = indices[t];
      indices[kept++] = indices[t + 1];
      indices[kept++] = indices[t + 2];
    }
  }
  indices.resize(kept);
  return true;
}

bool hideOutsideMask(OpenGL& renderer, const cv::Mat& mask) {
  if (!renderer.isUsable()) return false;
  if (!dropMaskedTriangles(mask,
                           renderer.normalMap.rows,
                           renderer.normalMap.cols,
                           renderer.indices)) {
    std::cerr << "Error: the mask does not match the mesh; every triangle is "
                 "drawn."
              << std::endl;
    return false;
  }
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, renderer.elementBuffer);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER,
               renderer.indices.size() * sizeof(unsigned int),
               renderer.indices.data(),
               GL_STATIC_DRAW);
  return true;
}
