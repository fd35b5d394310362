/*
 * Writes the relief mesh as one glTF binary file: a file header, a JSON chunk and, when any
 * triangle is left, a binary chunk with vertices, indices and images. Sizes and bounds are counted
 * first, because the JSON in front states the offsets of data that is only streamed afterwards.
 * The layout is therefore written down twice, as buffer views and as the sequence of writes into
 * the sink, and the two must keep the same order and lengths.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>

#include "file_sink.hpp"
#include "json_text.hpp"
#include "mesh_bands.hpp"
#include "mesh_files.hpp"
#include "mesh_simplify.hpp"

// glTF binary data is little-endian, and header words and vertex values are copied from memory
// unswapped, so a big-endian host would write an unreadable file.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the mesh files are written in the host's byte order");

using exports::append;
using exports::FileSink;
using exports::formatFloat;

// Wraps the PNG in a material that keeps the default factors (roughness 1, no specular extension)
// and hands over to the general writer below. An empty texturePng leaves the base colour empty,
// which materialJson turns into grey.
bool writeMeshGlb(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const std::vector<unsigned char>& texturePng,
                  const cv::Mat& objectMask,
                  MeshCounts* counts,
                  std::string* why,
                  const cv::Mat& breaks,
                  const grid_mesh::SimplifiedRelief* simplified,
                  ThreadPool* pool) {
  GlbMaterial matte;
  matte.baseColourPng = texturePng;
  return writeMeshGlb(path,
                      heightMap,
                      normalMap,
                      matte,
                      objectMask,
                      counts,
                      why,
                      breaks,
                      simplified,
                      pool);
}

namespace {

// The images of a material in the order they are stored and numbered.
std::vector<const std::vector<unsigned char>*> imagesOf(
    const GlbMaterial& material) {
  std::vector<const std::vector<unsigned char>*> images;
  // The same order as the calls of next in materialJson; a change to one needs the other, or
  // textures would show the wrong image. The pointers refer into the material, which has to
  // outlive the list.
  for (const std::vector<unsigned char>* png : {&material.baseColourPng,
                                                &material.normalPng,
                                                &material.metallicRoughnessPng,
                                                &material.specularPng}) {
    if (!png->empty()) images.push_back(png);
  }
  return images;
}

std::string number(double value) {
  std::ostringstream text;
  text.precision(9);
  text << value;
  return text.str();
}

// The material's JSON; a plain matte one as a plain export has always
// written it.
std::string materialJson(const GlbMaterial& material) {
  // Counts only the images present, so an absent one yields -1 and takes no number: with a base
  // colour and a roughness map but no normals, base is 0, normal -1 and roughness 1.
  int image = 0;
  auto next = [&](const std::vector<unsigned char>& png) {
    return png.empty() ? -1 : image++;
  };
  const int base = next(material.baseColourPng);
  const int normal = next(material.normalPng);
  const int roughness = next(material.metallicRoughnessPng);
  const int specular = material.specular ? next(material.specularPng) : -1;
  std::ostringstream json;
  json << "\"materials\":[{\"pbrMetallicRoughness\":{";
  if (base >= 0) {
    json << "\"baseColorTexture\":{\"index\":" << base << "},";
  } else {
    json << "\"baseColorFactor\":[0.5,0.5,0.5,1],";
  }
  json << "\"metallicFactor\":0,\"roughnessFactor\":"
       << number(material.roughnessFactor);
  if (roughness >= 0)
    json << ",\"metallicRoughnessTexture\":{\"index\":" << roughness << "}";
  json << "}";
  if (normal >= 0) json << ",\"normalTexture\":{\"index\":" << normal << "}";
  if (material.specular) {
    const std::string colour = number(material.specularColourFactor);
    json << ",\"extensions\":{\"KHR_materials_specular\":{"
         << "\"specularFactor\":" << number(material.specularFactor)
         << ",\"specularColorFactor\":[" << colour << "," << colour << ","
         << colour << "]";
    if (specular >= 0)
      json << ",\"specularTexture\":{\"index\":" << specular << "}";
    json << "}}";
  }
  json << "}],";
  if (material.specular) {
    json << "\"extensionsUsed\":[\"KHR_materials_specular\"],";
  }
  return json.str();
}

}  // namespace

bool writeMeshGlb(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const GlbMaterial& material,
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
  // Built for a simplified mesh too: the emitters below read heights and normals from its rows in
  // both cases, while mesh then supplies the corners and triangles to visit.
  grid_mesh::ReliefWalk grid(heightMap, normalMap, objectMask, breaks);
  if (!grid.check(why)) return false;
  if (simplified != nullptr && !mesh.check(why)) return false;
  float low[3], high[3];
  // Counting comes before all output, since the JSON needs the totals and the bounds, and the
  // banded writing needs a grid that countRows has been through.
  const MeshCounts total = simplified != nullptr
                               ? mesh.count(low, high)
                               : grid.countRows(low, high, pool);
  if (counts) *counts = total;

  const std::uint64_t vertices = total.vertices;
  // Bytes per vertex are three floats for a position, three for a normal and two for texture
  // coordinates; a triangle takes three 32-bit indices. The 64-bit sums let an oversized mesh
  // reach the check below without wrapping at 32 bits.
  const std::uint64_t positionBytes = vertices * 12;
  const std::uint64_t normalBytes = vertices * 12;
  const std::uint64_t uvBytes = vertices * 8;
  const std::uint64_t indexBytes = total.triangles * 12;
  const std::vector<const std::vector<unsigned char>*> images =
      imagesOf(material);
  std::uint64_t imageBytes = 0;
  for (const std::vector<unsigned char>* png : images)
    imageBytes += png->size();
  // A normal texture needs the tangents it was made in; they follow the
  // mesh's own data, which stays where a plain export puts it.
  const bool hasTangents = !material.normalPng.empty();
  const std::uint64_t tangentBytes = hasTangents ? vertices * 16 : 0;
  const std::uint64_t binBytes = positionBytes + normalBytes + uvBytes +
                                 indexBytes + tangentBytes + imageBytes;
  // Chunks have to end on a multiple of four; the mesh data already does, but PNG files have any
  // length: 1001 bytes become 1004.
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
    // Each call describes the next stretch of the binary chunk and moves offset past it, so the
    // calls must run in the order the data is streamed. Target 0 leaves the field out, for images.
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
            "\"NORMAL\":1,\"TEXCOORD_0\":2"
         << (hasTangents ? ",\"TANGENT\":4" : "")
         << "},\"indices\":3,\"material\":0,\"mode\":4}]}],";
    json << materialJson(material);
    if (hasImage) {
      // Linear filtering with mipmaps and repeat, as the renderer samples.
      json << "\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987,"
              "\"wrapS\":10497,\"wrapT\":10497}],\"textures\":[";
      for (size_t i = 0; i < images.size(); ++i) {
        json << (i ? "," : "") << "{\"sampler\":0,\"source\":" << i << "}";
      }
      json << "],\"images\":[";
      // Views 0 to 3 hold positions, normals, texture coordinates and indices, and view 4 the
      // tangents if there are any, so the first image is in view 5 or 4.
      for (size_t i = 0; i < images.size(); ++i) {
        json << (i ? "," : "")
             << "{\"bufferView\":" << (hasTangents ? 5 : 4) + i
             << ",\"mimeType\":\"image/png\"}";
      }
      json << "],";
    }
    json << "\"buffers\":[{\"byteLength\":" << binBytes << "}],";
    // One statement makes four views and relies on C++17 evaluating chained << operands from left
    // to right, so that offset grows in this order.
    json << "\"bufferViews\":[" << view(positionBytes, 34962) << ","
         << view(normalBytes, 34962) << "," << view(uvBytes, 34962) << ","
         << view(indexBytes, 34963);
    if (hasTangents) json << "," << view(tangentBytes, 34962);
    for (const std::vector<unsigned char>* png : images)
      json << "," << view(png->size(), 0);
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
         << total.triangles * 3 << ",\"type\":\"SCALAR\"}";
    if (hasTangents) {
      json << ",{\"bufferView\":4,\"componentType\":5126,\"count\":" << vertices
           << ",\"type\":\"VEC4\"}";
    }
    json << "]}";
  }
  std::string text = json.str();
  while (text.size() % 4 != 0) text += ' ';
  const std::uint64_t fileBytes =
      12 + 8 + text.size() + (hasMesh ? 8 + binPadded : 0);
  // The file header stores the total length in 32 bits. The check stands before writeStreamed, so
  // an oversized mesh writes nothing.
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
    // Each band's emitters remember the row they read.
    struct RowReader {
      const grid_mesh::ReliefWalk* grid;
      int currentRow = -1;
      const float* h = nullptr;
      const cv::Vec3f* n = nullptr;
      void select(int y) {
        if (y == currentRow) return;
        currentRow = y;
        h = grid->heightRow(y);
        n = grid->normalRow(y);
      }
    };
    // A factory rather than an emitter: each band calls it for a RowReader of its own, so bands on
    // different threads do not overwrite each other's current row.
    auto position = [&] {
      return [&, row = RowReader{&grid}](char* at, int x, int y) mutable {
        row.select(y);
        at = append(at, grid_mesh::positionX(grid.rows(), grid.cols(), x));
        at = append(at, grid_mesh::positionY(grid.rows(), y));
        return append(at, row.h[grid_mesh::pixelCol(grid.cols(), x)] / rows);
      };
    };
    // glTF asks for unit normals; an unsolved pixel faces the camera.
    auto unitNormal = [&](const cv::Vec3f& m, float v[3]) {
      v[0] = m[1];
      v[1] = -m[0];
      v[2] = m[2];
      const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (std::isfinite(length) && length > 0.0f) {
        for (int k = 0; k < 3; ++k) v[k] /= length;
      } else {
        v[0] = v[1] = 0.0f;
        v[2] = 1.0f;
      }
    };
    auto normal = [&] {
      return [&, row = RowReader{&grid}](char* at, int x, int y) mutable {
        row.select(y);
        float v[3];
        unitNormal(row.n[grid_mesh::pixelCol(grid.cols(), x)], v);
        std::memcpy(at, v, sizeof v);
        return at + sizeof v;
      };
    };
    auto uv = [&] {
      return [&](char* at, int x, int y) {
        at = append(at, static_cast<float>(x) / cols);
        return append(at, 1.0f - static_cast<float>(y) / rows);
      };
    };
    auto index =
        [](char* at, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
          at = append(at, a);
          at = append(at, b);
          return append(at, c);
        };
    auto tangent = [&] {
      return [&, row = RowReader{&grid}](char* at, int x, int y) mutable {
        row.select(y);
        // The image's x axis made perpendicular to the vertex's unit normal,
        // the frame the normal texture was made in (bitangent n x t).
        float v[3];
        unitNormal(row.n[grid_mesh::pixelCol(grid.cols(), x)], v);
        // The x axis minus its part along the normal: for a normal of (0.6, 0, 0.8) that is (0.64,
        // 0, -0.48), of length 0.8, so the tangent becomes (0.8, 0, -0.6). The fourth value, 1, is
        // the sign of the bitangent.
        float t[4] = {1.0f - v[0] * v[0], -v[0] * v[1], -v[0] * v[2], 1.0f};
        float tl = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
        // The difference shrinks to nothing as the normal nears the x axis, and dividing by its
        // length would magnify rounding errors. For a normal of (1, 0, 0) the replacement is (0,
        // 0, -1); t[3] stays 1.
        if (!(tl > 1e-6f)) {
          // A normal along the x axis: the y axis crossed with it.
          t[0] = v[2];
          t[1] = 0.0f;
          t[2] = -v[0];
          tl = std::sqrt(t[0] * t[0] + t[2] * t[2]);
        }
        for (int k = 0; k < 3; ++k) t[k] /= tl;
        std::memcpy(at, t, sizeof t);
        return at + sizeof t;
      };
    };
    // Writes one attribute for the whole mesh. The vertices must come in the same order on each
    // call, since entry i of the positions, normals, texture coordinates and tangents belongs to
    // one vertex.
    auto vertices = [&](std::size_t bytes, auto makeEmitter) {
      if (simplified == nullptr) {
        exports::putVertexBands(sink, grid, pool, bytes, makeEmitter);
        return;
      }
      auto emit = makeEmitter();
      mesh.forEachVertex(
          [&](int x, int y) { emit(sink.reserve(bytes), x, y); });
    };
    vertices(12, position);
    vertices(12, normal);
    vertices(8, uv);
    if (simplified == nullptr) {
      exports::putTriangleBands(sink, grid, pool, 12, index);
    } else {
      mesh.forEachTriangle(
          [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
            index(sink.reserve(12), a, b, c);
          });
    }
    if (hasTangents) vertices(16, tangent);
    for (const std::vector<unsigned char>* png : images)
      sink.put(png->data(), png->size());
    const char zeros[3] = {0, 0, 0};
    // At most three bytes are missing to a multiple of four, which is all the array holds.
    sink.put(zeros, binPadded - binBytes);
  });
}
