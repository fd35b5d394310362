#include <cstdint>
#include <sstream>

#include "file_sink.hpp"
#include "mesh_files.hpp"
#include "mesh_simplify.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the mesh files are written in the host's byte order");

using exports::append;
using exports::FileSink;

bool writeMeshPly(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const cv::Mat& texture,
                  const cv::Mat& objectMask,
                  MeshCounts* counts,
                  std::string* why,
                  const cv::Mat& breaks,
                  const grid_mesh::SimplifiedRelief* simplified) {
  grid_mesh::MeshWalk grid(
      heightMap, normalMap, objectMask, breaks, simplified);
  if (!grid.check(why)) return false;
  float low[3], high[3];
  const MeshCounts total = grid.count(low, high);
  if (counts) *counts = total;

  const bool coloured = texture.type() == CV_8UC3 && !texture.empty();
  // Nearest texel of each pixel column and row, for a texture of another size.
  std::vector<int> texelCol(grid.cols());
  for (int c = 0; c < grid.cols(); ++c) {
    texelCol[c] =
        coloured
            ? static_cast<int>(std::int64_t(c) * texture.cols / grid.cols())
            : 0;
  }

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
    int currentRow = -1;
    const float* h = nullptr;
    const cv::Vec3f* n = nullptr;
    const cv::Vec3b* t = nullptr;
    float py = 0.0f;
    grid.forEachVertex([&](int x, int y) {
      if (y != currentRow) {
        currentRow = y;
        h = grid.heightRow(y);
        n = grid.normalRow(y);
        py = grid_mesh::positionY(grid.rows(), y);
        if (coloured) {
          const int r = static_cast<int>(
              std::int64_t(grid_mesh::pixelRow(grid.rows(), y)) * texture.rows /
              grid.rows());
          t = texture.ptr<cv::Vec3b>(r);
        }
      }
      const int c = grid_mesh::pixelCol(grid.cols(), x);
      char* at = sink.reserve(27);
      at = append(at, grid_mesh::positionX(grid.rows(), grid.cols(), x));
      at = append(at, py);
      at = append(at, h[c] / grid.rowScale());
      at = append(at, n[c][1]);
      at = append(at, -n[c][0]);
      at = append(at, n[c][2]);
      const cv::Vec3b colour =
          coloured ? t[texelCol[c]] : cv::Vec3b(128, 128, 128);
      at[0] = static_cast<char>(colour[2]);
      at[1] = static_cast<char>(colour[1]);
      at[2] = static_cast<char>(colour[0]);
    });
    grid.forEachTriangle(
        [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
          char* at = sink.reserve(13);
          at[0] = 3;
          at = append(at + 1, a);
          at = append(at, b);
          append(at, c);
        });
  });
}
