#include <algorithm>
#include <iostream>
#include <opencv2/core.hpp>

#include "renderer.hpp"

void buildMesh(cv::Mat normalMap,
               cv::Mat heightMap,
               std::vector<glm::vec3>& vertices,
               std::vector<glm::vec2>& uvs,
               std::vector<glm::vec3>& normals,
               std::vector<unsigned int>& indices) {
  vertices.clear();
  uvs.clear();
  normals.clear();
  indices.clear();
  if (normalMap.empty() || normalMap.type() != CV_32FC3) {
    std::cerr << "Error: the mesh needs a non-empty three-channel float "
                 "normal map; nothing will be drawn."
              << std::endl;
    return;
  }
  const int rows = normalMap.rows;
  const int cols = normalMap.cols;
  const bool relief = heightMap.type() == CV_32FC1 && heightMap.rows == rows &&
                      heightMap.cols == cols;
  if (!relief) {
    std::cerr << "Error: the height map does not match the " << cols << "x"
              << rows << " normal map; the mesh is flat." << std::endl;
  }

  std::cout << "Creating " << cols << "x" << rows
            << " mesh from depth map and normals... ";
  // Row 0 of the maps is the top of the picture; after the flip it is the
  // bottom, which the grid builds first, at the lowest y.
  cv::flip(normalMap, normalMap, 0);
  if (relief) cv::flip(heightMap, heightMap, 0);

  const size_t vertexCount =
      static_cast<size_t>(rows + 1) * static_cast<size_t>(cols + 1);
  vertices.reserve(vertexCount);
  uvs.reserve(vertexCount);
  normals.reserve(vertexCount);
  const float rowCount = static_cast<float>(rows);
  for (int y = 0; y <= rows; ++y) {
    // The extra top row and right column of corners repeat the last pixel.
    const int r = std::min(y, rows - 1);
    const cv::Vec3f* normalRow = normalMap.ptr<cv::Vec3f>(r);
    const float* heightRow = relief ? heightMap.ptr<float>(r) : nullptr;
    for (int x = 0; x <= cols; ++x) {
      const int c = std::min(x, cols - 1);
      // Heights are in pixels and the mesh is rows pixels per unit.
      const float z = relief ? heightRow[c] / rowCount : 0.0f;
      vertices.emplace_back(static_cast<float>(x - cols / 2) / rowCount,
                            static_cast<float>(y - rows / 2) / rowCount,
                            z);
      uvs.emplace_back(static_cast<float>(x) / static_cast<float>(cols),
                       1.0f - static_cast<float>(y) / rowCount);
      const cv::Vec3f& n = normalRow[c];
      normals.emplace_back(n[1], -n[0], n[2]);
    }
  }
  std::cout << "Mesh created with " << 2 * rows * cols << " polygons.\n";

  std::cout << "Indexing vertices... ";
  indices.reserve(static_cast<size_t>(6) * rows * cols);
  const unsigned int stride = static_cast<unsigned int>(cols) + 1;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const unsigned int v =
          static_cast<unsigned int>(y) * stride + static_cast<unsigned int>(x);
      const unsigned int w = v + stride;
      indices.insert(indices.end(), {v, v + 1, w + 1, w + 1, w, v});
    }
  }
  std::cout << "Vertices indexed.\n\n";
}

void OpenGL::createMesh(cv::Mat normalMap, cv::Mat heightMap) {
  buildMesh(normalMap, heightMap, vertices, uvs, normals, indices);
}
