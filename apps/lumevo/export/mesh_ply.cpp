/*
 * Writes the relief mesh as a binary PLY file: a text header, then the vertex records, then the
 * faces. The header states both totals, so the mesh is checked and counted before a byte goes out.
 * One kind of emitter makes the vertex bytes both for the full mesh, in bands, and for a
 * simplified one, walked serially, so both carry the same values at a corner.
 */
#include <cstdint>
#include <sstream>

#include "file_sink.hpp"
#include "mesh_bands.hpp"
#include "mesh_files.hpp"
#include "mesh_simplify.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the mesh files are written in the host's byte order");

using exports::append;
using exports::FileSink;

namespace {

// Six floats and three colour bytes, 6 * 4 + 3, with no padding; it must match the properties in
// the header and what vertexEmitter writes.
constexpr std::size_t kVertexBytes = 27;
// The count byte and three 32-bit indices: 1 + 3 * 4.
constexpr std::size_t kFaceBytes = 13;

char* putFace(char* at, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  at[0] = 3;
  at = append(at + 1, a);
  at = append(at, b);
  return append(at, c);
}

}  // namespace

bool writeMeshPly(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const cv::Mat& texture,
                  const cv::Mat& objectMask,
                  MeshCounts* counts,
                  std::string* why,
                  const cv::Mat& breaks,
                  const grid_mesh::SimplifiedRelief* simplified,
                  ThreadPool* pool) {
  // The full mesh is walked in bands on the pool; a simplified one, a list
  // already in memory, one vertex after another.
  grid_mesh::MeshWalk mesh(
      heightMap, normalMap, objectMask, breaks, simplified);
  grid_mesh::ReliefWalk full(heightMap, normalMap, objectMask, breaks);
  if (!full.check(why)) return false;
  if (simplified != nullptr && !mesh.check(why)) return false;
  float low[3], high[3];
  const MeshCounts total = simplified != nullptr
                               ? mesh.count(low, high)
                               : full.countRows(low, high, pool);
  if (counts) *counts = total;

  // A texture of another type is not an error; the vertices become mid grey, as with an empty one.
  const bool coloured = texture.type() == CV_8UC3 && !texture.empty();
  // Nearest texel of each pixel column and row, for a texture of another size.
  std::vector<int> texelCol(full.cols());
  for (int c = 0; c < full.cols(); ++c) {
    // As c is below full.cols(), the result stays below texture.cols: column 7 of 400 in a texture
    // 100 wide is 7 * 100 / 400 = 1. The product is taken in 64 bits because it can exceed an int.
    texelCol[c] =
        coloured
            ? static_cast<int>(std::int64_t(c) * texture.cols / full.cols())
            : 0;
  }

  // One vertex's bytes; each band has its own, which remembers the row.
  auto vertexEmitter = [&] {
    return [&,
            currentRow = -1,
            h = static_cast<const float*>(nullptr),
            n = static_cast<const cv::Vec3f*>(nullptr),
            t = static_cast<const cv::Vec3b*>(nullptr),
            py = 0.0f](char* at, int x, int y) mutable {
      if (y != currentRow) {
        currentRow = y;
        h = full.heightRow(y);
        n = full.normalRow(y);
        py = grid_mesh::positionY(full.rows(), y);
        if (coloured) {
          // pixelRow flips the bottom-up corner row to a map row first: with 400 rows, y = 0 is
          // row 399, and in a texture 100 high that is texel row 99.
          const int r = static_cast<int>(
              std::int64_t(grid_mesh::pixelRow(full.rows(), y)) * texture.rows /
              full.rows());
          t = texture.ptr<cv::Vec3b>(r);
        }
      }
      const int c = grid_mesh::pixelCol(full.cols(), x);
      at = append(at, grid_mesh::positionX(full.rows(), full.cols(), x));
      at = append(at, py);
      at = append(at, h[c] / full.rowScale());
      // Not scaled to length 1, unlike the normals of the glTF writer.
      at = append(at, n[c][1]);
      at = append(at, -n[c][0]);
      at = append(at, n[c][2]);
      const cv::Vec3b colour =
          coloured ? t[texelCol[c]] : cv::Vec3b(128, 128, 128);
      // OpenCV keeps blue first, the file wants red first.
      at[0] = static_cast<char>(colour[2]);
      at[1] = static_cast<char>(colour[1]);
      at[2] = static_cast<char>(colour[0]);
      return at + 3;
    };
  };

  std::ostringstream header;
  header << "ply\n"
            "format binary_little_endian 1.0\n"
            "comment lumevo relief: x right, y up, z towards the camera; one "
            "unit is the image height\n"
            "element vertex "
         << total.vertices
         << "\n"
            "property float x\nproperty float y\nproperty float z\n"
            "property float nx\nproperty float ny\nproperty float nz\n"
            "property uchar red\nproperty uchar green\nproperty uchar blue\n"
            "element face "
         << total.triangles
         << "\n"
            "property list uchar uint vertex_indices\n"
            "end_header\n";
  const std::string head = header.str();

  return exports::writeStreamed(path, why, [&](FileSink& sink) {
    sink.put(head.data(), head.size());
    if (simplified == nullptr) {
      exports::putVertexBands(sink, full, pool, kVertexBytes, vertexEmitter);
      exports::putTriangleBands(sink, full, pool, kFaceBytes, putFace);
      return;
    }
    // One emitter serves the serial walk; reserve gives each record its place, so the returned
    // pointer is not used.
    auto vertex = vertexEmitter();
    mesh.forEachVertex(
        [&](int x, int y) { vertex(sink.reserve(kVertexBytes), x, y); });
    mesh.forEachTriangle(
        [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
          putFace(sink.reserve(kFaceBytes), a, b, c);
        });
  });
}
