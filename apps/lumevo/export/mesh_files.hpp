#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "mesh_simplify.hpp"
#include "relief_walk.hpp"

class ThreadPool;

// The relief mesh the renderer draws, streamed from the maps without a mesh
// in memory. Vertex (x, y), 0 <= x <= cols, 0 <= y <= rows counted from the
// bottom, sits at ((x - cols/2) / rows, (y - rows/2) / rows, height / rows)
// in world axes (x right, y up, z towards the camera; halves truncated) and
// takes pixel (rows - 1 - min(y, rows - 1), min(x, cols - 1)) of the maps.
// Two counter-clockwise triangles per pixel, as the renderer indexes them.
// A corner is left out when its height is not finite or the mask is zero
// at its pixel; a triangle with such a corner is dropped, and so is every
// vertex no triangle uses (the others keep their bottom-up, row-major order
// and are numbered afresh).
using MeshCounts = grid_mesh::KeptCounts;

// Binary little-endian PLY: float x y z, float nx ny nz (the map's normal
// (a, b, c) as (b, -a, c), as stored), uchar red green blue (the texture at
// the vertex's pixel, scaled to the map's size), then faces as a uchar count
// and three uint indices. False with `why` when nothing was written.
// With `simplified` (made from these very maps, mesh_simplify.hpp) the file
// holds that mesh instead: its vertices carry what the full mesh gives them
// at their corner. The same holds for both glTF writers below.
// With `pool` the full mesh's bytes are made band by band of rows on its
// threads (from a task of it too); the file is the same byte for byte.
bool writeMeshPly(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const cv::Mat& texture,
                  const cv::Mat& objectMask,
                  MeshCounts* counts = nullptr,
                  std::string* why = nullptr,
                  const cv::Mat& breaks = cv::Mat(),
                  const grid_mesh::SimplifiedRelief* simplified = nullptr,
                  ThreadPool* pool = nullptr);

// The material of a glTF mesh: PNG files' bytes (each empty when absent)
// and the factors they are scaled by. With only a base colour and the
// defaults it is the matte material of a plain export.
struct GlbMaterial {
  std::vector<unsigned char> baseColourPng;  // none: plain grey
  std::vector<unsigned char> normalPng;      // tangent-space normals
  // Roughness in green, metalness (0) in blue.
  std::vector<unsigned char> metallicRoughnessPng;
  // KHR_materials_specular, when `specular` is set; its texture's alpha
  // channel scales specularFactor per pixel.
  std::vector<unsigned char> specularPng;
  double roughnessFactor = 1.0;
  bool specular = false;
  double specularFactor = 1.0;
  double specularColourFactor = 1.0;
};

// glTF 2.0 binary: positions, unit normals, texture coordinates (u = x /
// cols, v = 1 - y / rows, v = 0 being the top row of the image) and uint
// indices, with texturePng (a PNG file's bytes) embedded as the base colour
// of a matte material; without it the material is plain grey.
bool writeMeshGlb(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const std::vector<unsigned char>& texturePng,
                  const cv::Mat& objectMask,
                  MeshCounts* counts = nullptr,
                  std::string* why = nullptr,
                  const cv::Mat& breaks = cv::Mat(),
                  const grid_mesh::SimplifiedRelief* simplified = nullptr,
                  ThreadPool* pool = nullptr);

// The same mesh, bytes for bytes, with the given material; its images follow
// the mesh's data in the binary chunk.
bool writeMeshGlb(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const GlbMaterial& material,
                  const cv::Mat& objectMask,
                  MeshCounts* counts = nullptr,
                  std::string* why = nullptr,
                  const cv::Mat& breaks = cv::Mat(),
                  const grid_mesh::SimplifiedRelief* simplified = nullptr,
                  ThreadPool* pool = nullptr);
