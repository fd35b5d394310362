#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include "file_sink.hpp"
#include "json_text.hpp"
#include "mesh_files.hpp"
#include "relief_walk.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the mesh files are written in the host's byte order");

using exports::append;
using exports::FileSink;
using exports::formatFloat;

bool writeMeshGlb(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const std::vector<unsigned char>& texturePng,
                  const cv::Mat& objectMask,
                  MeshCounts* counts,
                  std::string* why,
                  const cv::Mat& breaks) {
  grid_mesh::ReliefWalk grid(heightMap, normalMap, objectMask, breaks);
  if (!grid.check(why)) return false;
  float low[3], high[3];
  const MeshCounts total = grid.count(low, high);
  if (counts) *counts = total;

  const std::uint64_t vertices = total.vertices;
  const std::uint64_t positionBytes = vertices * 12;
  const std::uint64_t normalBytes = vertices * 12;
  const std::uint64_t uvBytes = vertices * 8;
  const std::uint64_t indexBytes = total.triangles * 12;
  const std::uint64_t imageBytes = texturePng.size();
  const std::uint64_t binBytes =
      positionBytes + normalBytes + uvBytes + indexBytes + imageBytes;
  const std::uint64_t binPadded = (binBytes + 3) / 4 * 4;
  const bool hasMesh = total.triangles > 0;
  const bool hasImage = imageBytes > 0;

  std::ostringstream json;
  json << "{\"asset\":{\"version\":\"2.0\",\"generator\":\"lumevo\"},"
          "\"scene\":0,";
  if (!hasMesh) {
    // Every triangle is masked out: a valid file with an empty scene.
    json << "\"scenes\":[{}]}";
  } else {
    std::uint64_t offset = 0;
    auto view = [&](std::uint64_t length, int target) {
      std::ostringstream v;
      v << "{\"buffer\":0,\"byteOffset\":" << offset
        << ",\"byteLength\":" << length;
      if (target != 0) v << ",\"target\":" << target;
      v << "}";
      offset += length;
      return v.str();
    };
    json << "\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
            "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,"
            "\"NORMAL\":1,\"TEXCOORD_0\":2},\"indices\":3,\"material\":0,"
            "\"mode\":4}]}],";
    json << "\"materials\":[{\"pbrMetallicRoughness\":{";
    if (hasImage) {
      json << "\"baseColorTexture\":{\"index\":0},";
    } else {
      json << "\"baseColorFactor\":[0.5,0.5,0.5,1],";
    }
    json << "\"metallicFactor\":0,\"roughnessFactor\":1}}],";
    if (hasImage) {
      // Linear filtering with mipmaps and repeat, as the renderer samples.
      json << "\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987,"
              "\"wrapS\":10497,\"wrapT\":10497}],"
              "\"textures\":[{\"sampler\":0,\"source\":0}],"
              "\"images\":[{\"bufferView\":4,\"mimeType\":\"image/png\"}],";
    }
    json << "\"buffers\":[{\"byteLength\":" << binBytes << "}],";
    json << "\"bufferViews\":[" << view(positionBytes, 34962) << ","
         << view(normalBytes, 34962) << "," << view(uvBytes, 34962) << ","
         << view(indexBytes, 34963);
    if (hasImage) json << "," << view(imageBytes, 0);
    json << "],";
    json << "\"accessors\":["
         << "{\"bufferView\":0,\"componentType\":5126,\"count\":" << vertices
         << ",\"type\":\"VEC3\",\"min\":[" << formatFloat(low[0]) << ","
         << formatFloat(low[1]) << "," << formatFloat(low[2]) << "],\"max\":["
         << formatFloat(high[0]) << "," << formatFloat(high[1]) << ","
         << formatFloat(high[2]) << "]},"
         << "{\"bufferView\":1,\"componentType\":5126,\"count\":" << vertices
         << ",\"type\":\"VEC3\"},"
         << "{\"bufferView\":2,\"componentType\":5126,\"count\":" << vertices
         << ",\"type\":\"VEC2\"},"
         << "{\"bufferView\":3,\"componentType\":5125,\"count\":"
         << total.triangles * 3 << ",\"type\":\"SCALAR\"}]}";
  }
  std::string text = json.str();
  while (text.size() % 4 != 0) text += ' ';
  const std::uint64_t fileBytes =
      12 + 8 + text.size() + (hasMesh ? 8 + binPadded : 0);
  if (fileBytes > std::numeric_limits<std::uint32_t>::max()) {
    if (why) *why = "the mesh is too large for one glTF binary file";
    return false;
  }

  return exports::writeStreamed(path, why, [&](FileSink& sink) {
    const std::uint32_t fileHeader[3] = {
        0x46546C67u, 2u, static_cast<std::uint32_t>(fileBytes)};
    sink.put(fileHeader, sizeof fileHeader);
    const std::uint32_t jsonHeader[2] = {
        static_cast<std::uint32_t>(text.size()), 0x4E4F534Au};
    sink.put(jsonHeader, sizeof jsonHeader);
    sink.put(text.data(), text.size());
    if (!hasMesh) return;
    const std::uint32_t binHeader[2] = {static_cast<std::uint32_t>(binPadded),
                                        0x004E4942u};
    sink.put(binHeader, sizeof binHeader);

    const float rows = grid.rowScale();
    const float cols = static_cast<float>(grid.cols());
    int currentRow = -1;
    const float* h = nullptr;
    const cv::Vec3f* n = nullptr;
    auto select = [&](int y) {
      if (y == currentRow) return;
      currentRow = y;
      h = grid.heightRow(y);
      n = grid.normalRow(y);
    };
    grid.forEachVertex([&](int x, int y) {
      select(y);
      char* at = sink.reserve(12);
      at = append(at, grid_mesh::positionX(grid.rows(), grid.cols(), x));
      at = append(at, grid_mesh::positionY(grid.rows(), y));
      append(at, h[grid_mesh::pixelCol(grid.cols(), x)] / rows);
    });
    currentRow = -1;
    grid.forEachVertex([&](int x, int y) {
      select(y);
      // glTF asks for unit normals; an unsolved pixel faces the camera.
      const cv::Vec3f& m = n[grid_mesh::pixelCol(grid.cols(), x)];
      float v[3] = {m[1], -m[0], m[2]};
      const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (std::isfinite(length) && length > 0.0f) {
        for (float& component : v) component /= length;
      } else {
        v[0] = v[1] = 0.0f;
        v[2] = 1.0f;
      }
      sink.put(v, sizeof v);
    });
    grid.forEachVertex([&](int x, int y) {
      char* at = sink.reserve(8);
      at = append(at, static_cast<float>(x) / cols);
      append(at, 1.0f - static_cast<float>(y) / rows);
    });
    grid.forEachTriangle(
        [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
          char* at = sink.reserve(12);
          at = append(at, a);
          at = append(at, b);
          append(at, c);
        });
    sink.put(texturePng.data(), texturePng.size());
    const char zeros[3] = {0, 0, 0};
    sink.put(zeros, binPadded - binBytes);
  });
}
