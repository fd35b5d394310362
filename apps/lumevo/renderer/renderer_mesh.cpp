#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>

#include "grid_mesh.hpp"
#include "renderer.hpp"
#include "thread_pool.hpp"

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

// Cell rows of the shared pattern of an unmasked full list: at 4000 columns
// six megabytes of indices stand for the 288 of the whole list.
constexpr int kPatternRows = 64;

// Cell rows of the full list that one task of the pool writes.
constexpr int kListBandRows = 32;

// Lowest and highest finite corner.
struct CornerBounds {
  bool any = false;
  glm::vec3 low{0.0f};
  glm::vec3 high{0.0f};
  void add(const glm::vec3& v) {
    low = any ? glm::min(low, v) : v;
    high = any ? glm::max(high, v) : v;
    any = true;
  }
  void merge(const CornerBounds& other) {
    if (!other.any) return;
    add(other.low);
    add(other.high);
  }
};

// Corner rows y0 <= y < y1 of the grid (heightMap empty: flat), written from
// the given pointers on, which address corner y0 * (cols + 1).
void fillCornerRows(const cv::Mat& normalMap,
                    const cv::Mat& heightMap,
                    int y0,
                    int y1,
                    glm::vec3* positions,
                    glm::vec2* uvs,
                    glm::vec3* vertexNormals,
                    CornerBounds& bounds) {
  const int rows = normalMap.rows;
  const int cols = normalMap.cols;
  const bool relief = !heightMap.empty();
  const float rowCount = static_cast<float>(rows);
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
      *positions++ = v;
      *uvs++ = glm::vec2(static_cast<float>(x) / static_cast<float>(cols),
                         1.0f - static_cast<float>(y) / rowCount);
      const cv::Vec3f& n = normalRow[c];
      *vertexNormals++ = glm::vec3(n[1], -n[0], n[2]);
      // A vertex raised by a non-finite height is not drawn; it must not
      // stretch the bounds either, or one such pixel would take every
      // shadow away.
      if (std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) {
        bounds.add(v);
      }
    }
  }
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
  if (pool != nullptr) {
    meshRows = rows;
    meshCols = cols;
    beginFullList();
    announceCreated(reporter, rows, cols);
    reporter.info() << "Indexing vertices... ";
    if (!uploadCornersOnPool(normalMap, relief ? heightMap : cv::Mat())) {
      uploadCorners(normalMap, relief ? heightMap : cv::Mat());
    }
    reporter.info() << "Vertices indexed.\n\n";
    return;
  }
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
  if (pool != nullptr) {
    beginFullList();
  } else {
    uploadTriangles(meshRows, meshCols);
  }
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
  CornerBounds bounds;
  std::vector<glm::vec3> positions;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> vertexNormals;
  for (int y0 = 0; y0 <= rows && rows > 0; y0 += kBandRows) {
    const int y1 = std::min(y0 + kBandRows, rows + 1);
    const std::size_t band = static_cast<std::size_t>(y1 - y0) * stride;
    positions.resize(band);
    uvs.resize(band);
    vertexNormals.resize(band);
    fillCornerRows(normalMap,
                   heightMap,
                   y0,
                   y1,
                   positions.data(),
                   uvs.data(),
                   vertexNormals.data(),
                   bounds);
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
  if (bounds.any) {
    // A box around the bounding sphere holds the mesh seen from any
    // direction; the margin keeps the outermost vertices off its planes.
    meshCentre = 0.5f * (bounds.low + bounds.high);
    meshRadius =
        std::max(0.5f * glm::length(bounds.high - bounds.low), 1e-3f) * 1.01f;
    heightLow = bounds.low.z;
    heightHigh = bounds.high.z;
  }
}

bool OpenGL::uploadCornersOnPool(const cv::Mat& normalMap,
                                 const cv::Mat& heightMap) {
  const int rows = normalMap.rows;
  const int cols = normalMap.cols;
  const std::size_t stride = static_cast<std::size_t>(cols) + 1;
  const std::size_t corners = static_cast<std::size_t>(rows + 1) * stride;
  const GLuint buffers[] = {
      glState.vertexBuffer, glState.uvBuffer, glState.normalBuffer};
  const std::size_t bytesPerCorner[] = {
      sizeof(glm::vec3), sizeof(glm::vec2), sizeof(glm::vec3)};
  // The pool's threads write where the GPU reads: no copy of the corners
  // exists in the process besides the buffers' own.
  void* mapped[3] = {nullptr, nullptr, nullptr};
  bool allMapped = true;
  for (int b = 0; b < 3; ++b) {
    glBindBuffer(GL_ARRAY_BUFFER, buffers[b]);
    glBufferData(
        GL_ARRAY_BUFFER, corners * bytesPerCorner[b], nullptr, GL_STATIC_DRAW);
    mapped[b] =
        glMapBufferRange(GL_ARRAY_BUFFER,
                         0,
                         corners * bytesPerCorner[b],
                         GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
    allMapped = allMapped && mapped[b] != nullptr;
  }
  CornerBounds bounds;
  if (allMapped) {
    std::mutex boundsMutex;
    auto* positions = static_cast<glm::vec3*>(mapped[0]);
    auto* uvs = static_cast<glm::vec2*>(mapped[1]);
    auto* vertexNormals = static_cast<glm::vec3*>(mapped[2]);
    pool->parallelFor(0, rows + 1, [&](int y0, int y1) {
      CornerBounds band;
      const std::size_t first = static_cast<std::size_t>(y0) * stride;
      fillCornerRows(normalMap,
                     heightMap,
                     y0,
                     y1,
                     positions + first,
                     uvs + first,
                     vertexNormals + first,
                     band);
      // The lowest and highest corner do not depend on the order in which
      // the bands arrive.
      const std::lock_guard<std::mutex> lock(boundsMutex);
      bounds.merge(band);
    });
  }
  bool intact = allMapped;
  for (int b = 0; b < 3; ++b) {
    if (mapped[b] == nullptr) continue;
    glBindBuffer(GL_ARRAY_BUFFER, buffers[b]);
    intact = glUnmapBuffer(GL_ARRAY_BUFFER) == GL_TRUE && intact;
  }
  if (!intact) return false;
  meshCentre = glm::vec3(0.0f);
  meshRadius = 1.0f;
  heightLow = heightHigh = 0.0f;
  if (bounds.any) {
    meshCentre = 0.5f * (bounds.low + bounds.high);
    meshRadius =
        std::max(0.5f * glm::length(bounds.high - bounds.low), 1e-3f) * 1.01f;
    heightLow = bounds.low.z;
    heightHigh = bounds.high.z;
  }
  return true;
}

void OpenGL::releaseFullList() {
  if (fullListMapped != nullptr) {
    glBindBuffer(GL_COPY_WRITE_BUFFER, glState.elementBuffer);
    glUnmapBuffer(GL_COPY_WRITE_BUFFER);
    fullListMapped = nullptr;
  }
  fullListOffsets.clear();
  fullListPending = -1;
}

void OpenGL::beginFullList() {
  releaseFullList();
  patternRows = 0;
  glState.indexCount = 0;
  if (!grid_mesh::bandFits(meshRows, meshCols, meshMask, meshBreaks, 0, 0)) {
    uploadTriangles(0, 0);
    return;
  }
  // A band's first corner goes to the draw as a signed 32-bit base.
  const std::size_t corners = static_cast<std::size_t>(meshRows + 1) *
                              (static_cast<std::size_t>(meshCols) + 1);
  const bool baseFits =
      corners <= static_cast<std::size_t>(std::numeric_limits<GLint>::max());
  if (meshMask.empty() && meshBreaks.empty() && baseFits) {
    // Every band of cell rows has the same triangles, shifted by its first
    // corner: one band's list drawn at each band's offset is the full list.
    patternRows = std::min(kPatternRows, meshRows);
    std::vector<unsigned int> pattern(
        3 * grid_mesh::bandTriangleCount(
                meshRows, meshCols, meshMask, meshBreaks, 0, patternRows));
    grid_mesh::bandTriangles(meshRows,
                             meshCols,
                             meshMask,
                             meshBreaks,
                             0,
                             patternRows,
                             pattern.data());
    glBindBuffer(GL_COPY_WRITE_BUFFER, glState.elementBuffer);
    glBufferData(GL_COPY_WRITE_BUFFER,
                 pattern.size() * sizeof(unsigned int),
                 pattern.data(),
                 GL_STATIC_DRAW);
    glState.indexCount = 6 * static_cast<std::size_t>(meshRows) *
                         static_cast<std::size_t>(meshCols);
    return;
  }
  // Built when asked for: a first frame can go without it.
  fullListPending = 0;
}

bool OpenGL::advanceFullMesh() {
  if (fullListPending < 0) return true;
  const int bands = (meshRows + kListBandRows - 1) / kListBandRows;
  const auto bandRows = [&](int band, int& y0, int& y1) {
    y0 = band * kListBandRows;
    y1 = std::min(y0 + kListBandRows, meshRows);
  };
  if (fullListOffsets.empty()) {
    // Each band's length first, so that every band knows where it goes.
    std::vector<std::size_t> counts(static_cast<std::size_t>(bands), 0);
    pool->parallelFor(0, bands, [&](int first, int end) {
      for (int band = first; band < end; ++band) {
        int y0 = 0, y1 = 0;
        bandRows(band, y0, y1);
        counts[static_cast<std::size_t>(band)] = grid_mesh::bandTriangleCount(
            meshRows, meshCols, meshMask, meshBreaks, y0, y1);
      }
    });
    fullListOffsets.assign(static_cast<std::size_t>(bands) + 1, 0);
    for (int band = 0; band < bands; ++band) {
      fullListOffsets[static_cast<std::size_t>(band) + 1] =
          fullListOffsets[static_cast<std::size_t>(band)] +
          counts[static_cast<std::size_t>(band)];
    }
    const std::size_t bytes = 3 * fullListOffsets.back() * sizeof(unsigned int);
    glBindBuffer(GL_COPY_WRITE_BUFFER, glState.elementBuffer);
    glBufferData(GL_COPY_WRITE_BUFFER, bytes, nullptr, GL_STATIC_DRAW);
    glState.indexCount = 3 * fullListOffsets.back();
    if (bytes == 0) {
      releaseFullList();
      return true;
    }
    fullListMapped =
        glMapBufferRange(GL_COPY_WRITE_BUFFER,
                         0,
                         bytes,
                         GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
    if (fullListMapped == nullptr) {
      // No mapping: the whole list through the client's memory instead.
      releaseFullList();
      uploadTriangles(meshRows, meshCols);
      return true;
    }
    return false;
  }
  // As many bands as the pool has threads, twice over, per call.
  const int first = fullListPending;
  const int end = std::min(bands, first + 2 * pool->size());
  auto* indices = static_cast<unsigned int*>(fullListMapped);
  pool->parallelFor(first, end, [&](int from, int to) {
    for (int band = from; band < to; ++band) {
      int y0 = 0, y1 = 0;
      bandRows(band, y0, y1);
      grid_mesh::bandTriangles(
          meshRows,
          meshCols,
          meshMask,
          meshBreaks,
          y0,
          y1,
          indices + 3 * fullListOffsets[static_cast<std::size_t>(band)]);
    }
  });
  fullListPending = end;
  if (end < bands) return false;
  glBindBuffer(GL_COPY_WRITE_BUFFER, glState.elementBuffer);
  const bool intact = glUnmapBuffer(GL_COPY_WRITE_BUFFER) == GL_TRUE;
  fullListMapped = nullptr;
  fullListOffsets.clear();
  fullListPending = -1;
  // A buffer whose contents the driver lost is filled again in one go.
  if (!intact) uploadTriangles(meshRows, meshCols);
  return true;
}

bool OpenGL::drawsFullList() const {
  return !(view.drawDecimated && glState.decimatedElementBuffer != 0 &&
           decimatedStep > 1);
}
