#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "mesh_files.hpp"
#include "reporter.hpp"

class ThreadPool;

// What a run hands to the exports: the request of the export stage. The maps
// are read as the stages made them, row 0 at the top of the picture, and
// never changed.
// Only the first four are required; the rest have defaults that reproduce
// the plain pipeline.
struct RunResults {
  cv::Mat heightMap;        // CV_32F, pixel units, higher = closer
  cv::Mat normalMap;        // CV_32FC3, light-matrix frame (row, column, z)
  cv::Mat texture;          // CV_8UC3, blue-green-red, any size
  cv::Mat lightDirections;  // N x 3 CV_32F, light-matrix frame

  // A PNG file the texture may have come from (the texture file of the
  // stage); when it holds exactly the texture's pixels its bytes are
  // exported as they are instead of the texture being encoded again. Empty:
  // encoded.
  std::string textureFile;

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
  // The brightness (r, g, b) each photograph was divided by, N x 3 CV_32F;
  // empty when they were taken as they are.
  cv::Mat lightIntensities;

  // CV_8U of the maps' size, non-zero on the object; empty = the whole frame.
  // Outside it heights.exr holds NaN, the albedo is 0 and no mesh triangle
  // has a corner there.
  cv::Mat objectMask;

  // CV_8U of the maps' size, the steps where the heights break
  // (surface_breaks.hpp); empty = none. When given, discontinuities.png
  // shows them and no mesh triangle crosses one.
  cv::Mat discontinuities;

  // Height error in pixels that mesh.ply and mesh.glb may be simplified to
  // (mesh_simplify.hpp), the simplification on the pool of the export; 0 =
  // the full grid.
  double meshError = 0.0;

  // The shading the renderer uses, written to material.json and, converted,
  // to mesh.glb's material.
  double specularIntensity = 0.5;
  double specularPower = 2.0;
  // Per-pixel specular intensity and power (CV_32FC2 of the maps' size), or
  // empty; when given they are written to specular.exr and drive mesh.glb's
  // roughness and specular textures.
  cv::Mat specularMap;
};

// Writes normals.exr, normals.png, heights.exr, albedo.exr, albedo.png,
// texture.png, lights.json, material.json, mesh.ply and mesh.glb (and
// discontinuities.png when there is a break map, and specular.exr with a
// specular map) into
// `directory` (created when missing), each atomically: a reader sees the old
// file or the whole new one. One information line per file written; one
// error line per file that could not be, and then false. A failed file does
// not stop the others.
bool exportResults(const std::string& directory,
                   const RunResults& results,
                   Reporter& reporter = consoleReporter());

// The same, the files written side by side on the tasks of `pool` (and the
// EXR files compressed on as many of OpenEXR's threads): the same files, the
// same bytes and the same lines in the same order. Called from the owner's
// thread, not from a task of `pool`.
bool exportResults(const std::string& directory,
                   const RunResults& results,
                   ThreadPool& pool,
                   Reporter& reporter = consoleReporter());
