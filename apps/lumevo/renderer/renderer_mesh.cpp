#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "grid_mesh.hpp"
#include "renderer.hpp"

namespace {

// Corner rows uploaded at a time: a few tens of megabytes of arrays at 4000
// columns, however tall the map.
constexpr int kBandRows = 256;

// Says what the mesh will be missing. False when there is nothing to build;
// `relief` tells whether the heights can raise the corners.
bool checkMaps(const cv::Mat& normalMap,
               const cv::Mat& heightMap,
               Reporter& reporter,
               bool& relief) {
  relief = false;
  if (normalMap.empty() || normalMap.type() != CV_32FC3) {
    reporter.error() << "Error: the mesh needs a non-empty three-channel "
                        "float normal map; nothing will be drawn."
                     << std::endl;
    return false;
  }
  relief = heightMap.type() == CV_32FC1 && heightMap.rows == normalMap.rows &&
           heightMap.cols == normalMap.cols;
  if (!relief) {
    reporter.error() << "Error: the height map does not match the "
                     << normalMap.cols << "x" << normalMap.rows
                     << " normal map; the mesh is flat." << std::endl;
  }
  return true;
}

void announce(Reporter& reporter, int rows, int cols) {
  reporter.info() << "Creating " << cols << "x" << rows
                  << " mesh from depth map and normals... ";
}

void announceCreated(Reporter& reporter, int rows, int cols) {
  reporter.info() << "Mesh created with " << 2 * rows * cols << " polygons.\n";
}

}  // namespace

void buildMesh(cv::Mat normalMap,
               cv::Mat heightMap,
               std::vector<glm::vec3>& vertices,
               std::vector<glm::vec2>& uvs,
               std::vector<glm::vec3>& normals,
               std::vector<unsigned int>& indices,
               Reporter& reporter) {
  vertices.clear();
  uvs.clear();
  normals.clear();
  indices.clear();
  bool relief = false;
  if (!checkMaps(normalMap, heightMap, reporter, relief)) return;
  const int rows = normalMap.rows;
  const int cols = normalMap.cols;
  announce(reporter, rows, cols);
  std::vector<float> positionArray;
  std::vector<float> uvArray;
  std::vector<float> normalArray;
  grid_mesh::cornerArrays(normalMap,
                          relief ? heightMap : cv::Mat(),
                          positionArray,
                          uvArray,
                          normalArray);
  const std::size_t corners = positionArray.size() / 3;
  vertices.reserve(corners);
  uvs.reserve(corners);
  normals.reserve(corners);
  for (std::size_t i = 0; i < corners; ++i) {
    vertices.emplace_back(positionArray[3 * i],
                          positionArray[3 * i + 1],
                          positionArray[3 * i + 2]);
    uvs.emplace_back(uvArray[2 * i], uvArray[2 * i + 1]);
    normals.emplace_back(
        normalArray[3 * i], normalArray[3 * i + 1], normalArray[3 * i + 2]);
  }
  announceCreated(reporter, rows, cols);
  reporter.info() << "Indexing vertices... ";
  indices = grid_mesh::triangles(rows, cols);
  reporter.info() << "Vertices indexed.\n\n";
}

void OpenGL::createMesh(cv::Mat normalMap, cv::Mat heightMap) {
  if (!contextReady) return;
  if (glState.vertexBuffer == 0) glGenBuffers(1, &glState.vertexBuffer);
  if (glState.uvBuffer == 0) glGenBuffers(1, &glState.uvBuffer);
  if (glState.normalBuffer == 0) glGenBuffers(1, &glState.normalBuffer);
  if (glState.elementBuffer == 0) glGenBuffers(1, &glState.elementBuffer);
  meshRows = 0;
  meshCols = 0;
  bool relief = false;
  if (!checkMaps(normalMap, heightMap, reporter, relief)) {
    uploadTriangles(0, 0);
    uploadCorners(cv::Mat(), cv::Mat());
    return;
  }
  const int rows = normalMap.rows;
  const int cols = normalMap.cols;
  announce(reporter, rows, cols);
  // The triangle list goes up first: while it is on its way both its CPU
  // and its GPU copy exist, and the corners should not be on the GPU yet.
  uploadTriangles(rows, cols);
  announceCreated(reporter, rows, cols);
  reporter.info() << "Indexing vertices... ";
  uploadCorners(normalMap, relief ? heightMap : cv::Mat());
  meshRows = rows;
  meshCols = cols;
  reporter.info() << "Vertices indexed.\n\n";
}

void OpenGL::setBreaks(const cv::Mat& breaks) {
  if (!contextReady || meshRows == 0) return;
  if (!grid_mesh::breaksFit(breaks, meshRows, meshCols)) {
    reporter.error() << "Error: the break map does not match the mesh; "
                        "triangles across breaks are drawn."
                     << std::endl;
    return;
  }
  meshBreaks = breaks;
  uploadTriangles(meshRows, meshCols);
  if (decimatedStep > 1 && glState.decimatedElementBuffer != 0) {
    const std::vector<unsigned int> list = grid_mesh::triangles(
        meshRows, meshCols, decimatedStep, meshMask, meshBreaks);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, glState.decimatedElementBuffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                 list.size() * sizeof(unsigned int),
                 list.data(),
                 GL_STATIC_DRAW);
    glState.decimatedIndexCount = list.size();
  }
}

void OpenGL::uploadTriangles(int rows, int cols) {
  std::vector<unsigned int> list;
  if (rows > 0 && cols > 0)
    list = grid_mesh::triangles(rows, cols, 1, meshMask, meshBreaks);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, glState.elementBuffer);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER,
               list.size() * sizeof(unsigned int),
               list.data(),
               GL_STATIC_DRAW);
  glState.indexCount = list.size();
}

void OpenGL::uploadCorners(const cv::Mat& normalMap, const cv::Mat& heightMap) {
  const int rows = normalMap.rows;
  const int cols = normalMap.cols;
  const bool relief = !heightMap.empty();
  const std::size_t stride = rows > 0 ? static_cast<std::size_t>(cols) + 1 : 0;
  const std::size_t corners =
      rows > 0 ? static_cast<std::size_t>(rows + 1) * stride : 0;
  const GLuint buffers[] = {
      glState.vertexBuffer, glState.uvBuffer, glState.normalBuffer};
  const std::size_t floatsPerCorner[] = {3, 2, 3};
  for (int b = 0; b < 3; ++b) {
    glBindBuffer(GL_ARRAY_BUFFER, buffers[b]);
    glBufferData(GL_ARRAY_BUFFER,
                 corners * floatsPerCorner[b] * sizeof(float),
                 nullptr,
                 GL_STATIC_DRAW);
  }
  // A vertex raised by a non-finite height is not drawn; it must not stretch
  // the bounds either, or one such pixel would take every shadow away.
  bool bounded = false;
  glm::vec3 low(0.0f);
  glm::vec3 high(0.0f);
  std::vector<glm::vec3> positions;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> vertexNormals;
  const float rowCount = static_cast<float>(rows);
  for (int y0 = 0; y0 <= rows && rows > 0; y0 += kBandRows) {
    const int y1 = std::min(y0 + kBandRows, rows + 1);
    positions.clear();
    uvs.clear();
    vertexNormals.clear();
    for (int y = y0; y < y1; ++y) {
      const int r = grid_mesh::pixelRow(rows, y);
      const cv::Vec3f* normalRow = normalMap.ptr<cv::Vec3f>(r);
      const float* heightRow = relief ? heightMap.ptr<float>(r) : nullptr;
      const float py = grid_mesh::positionY(rows, y);
      for (int x = 0; x <= cols; ++x) {
        const int c = grid_mesh::pixelCol(cols, x);
        // Heights are in pixels and the mesh is rows pixels per unit.
        const float z = relief ? heightRow[c] / rowCount : 0.0f;
        const glm::vec3 v(grid_mesh::positionX(rows, cols, x), py, z);
        positions.push_back(v);
        uvs.emplace_back(static_cast<float>(x) / static_cast<float>(cols),
                         1.0f - static_cast<float>(y) / rowCount);
        const cv::Vec3f& n = normalRow[c];
        vertexNormals.emplace_back(n[1], -n[0], n[2]);
        if (std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) {
          low = bounded ? glm::min(low, v) : v;
          high = bounded ? glm::max(high, v) : v;
          bounded = true;
        }
      }
    }
    const std::size_t first = static_cast<std::size_t>(y0) * stride;
    glBindBuffer(GL_ARRAY_BUFFER, glState.vertexBuffer);
    glBufferSubData(GL_ARRAY_BUFFER,
                    first * sizeof(glm::vec3),
                    positions.size() * sizeof(glm::vec3),
                    positions.data());
    glBindBuffer(GL_ARRAY_BUFFER, glState.uvBuffer);
    glBufferSubData(GL_ARRAY_BUFFER,
                    first * sizeof(glm::vec2),
                    uvs.size() * sizeof(glm::vec2),
                    uvs.data());
    glBindBuffer(GL_ARRAY_BUFFER, glState.normalBuffer);
    glBufferSubData(GL_ARRAY_BUFFER,
                    first * sizeof(glm::vec3),
                    vertexNormals.size() * sizeof(glm::vec3),
                    vertexNormals.data());
  }
  meshCentre = glm::vec3(0.0f);
  meshRadius = 1.0f;
  heightLow = heightHigh = 0.0f;
  if (bounded) {
    // A box around the bounding sphere holds the mesh seen from any
    // direction; the margin keeps the outermost vertices off its planes.
    meshCentre = 0.5f * (low + high);
    meshRadius = std::max(0.5f * glm::length(high - low), 1e-3f) * 1.01f;
    heightLow = low.z;
    heightHigh = high.z;
  }
}
