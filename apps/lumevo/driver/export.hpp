#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// What a run hands to the exports. The maps are the ones the renderer is
// given, before its mesh builder flips them: row 0 is the top of the picture.
// Only the first four are required; the rest have defaults that reproduce
// the plain pipeline.
struct RunResults {
  cv::Mat heightMap;        // CV_32F, pixel units, higher = closer
  cv::Mat normalMap;        // CV_32FC3, light-matrix frame (row, column, z)
  cv::Mat texture;          // CV_8UC3, blue-green-red, any size
  cv::Mat lightDirections;  // N x 3 CV_32F, light-matrix frame

  // Colour photographs for the albedo (CV_8UC3, the maps' size, one per
  // light) and, when a robust solve left some observations out, their weights
  // (see computeAlbedo). Ignored when `albedo` is given.
  std::vector<cv::Mat> colourModelImages;
  std::vector<cv::Mat> albedoWeights;
  cv::Mat albedo;  // CV_32FC3 blue-green-red; empty: computed here

  // Light i came from the calibration photograph lightImages[i] and lit the
  // object in modelImages[i]; either list may be empty.
  std::vector<std::string> lightImages;
  std::vector<std::string> modelImages;

  // CV_8U of the maps' size, non-zero on the object; empty = the whole frame.
  // Outside it heights.exr holds NaN, the albedo is 0 and no mesh triangle
  // has a corner there.
  cv::Mat objectMask;

  // The shading the renderer uses, written to material.json.
  double specularIntensity = 0.5;
  double specularPower = 2.0;
};

// Writes normals.exr, normals.png, heights.exr, albedo.exr, albedo.png,
// texture.png, lights.json, material.json, mesh.ply and mesh.glb into
// `directory` (created when missing), each atomically: a reader sees the old
// file or the whole new one. One line on standard output per file written;
// one line on standard error per file that could not be, and then false. A
// failed file does not stop the others.
bool exportResults(const std::string& directory, const RunResults& results);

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
struct MeshCounts {
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
};

// Binary little-endian PLY: float x y z, float nx ny nz (the map's normal
// (a, b, c) as (b, -a, c), as stored), uchar red green blue (the texture at
// the vertex's pixel, scaled to the map's size), then faces as a uchar count
// and three uint indices. False with `why` when nothing was written.
bool writeMeshPly(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const cv::Mat& texture,
                  const cv::Mat& objectMask,
                  MeshCounts* counts = nullptr,
                  std::string* why = nullptr);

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
                  std::string* why = nullptr);
