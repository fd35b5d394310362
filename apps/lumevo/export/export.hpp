#pragma once

#include <functional>
#include <future>
#include <memory>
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

// The parts of an export that need only the normals, the mask, the albedo
// and the texture, begun while the run's heights are still being
// integrated: the images of mesh.glb's material, so that the glTF file
// starts writing with the heights, and texture.png. Files begun are written
// into hidden temporary files of the export directory, and only the
// exportResults call given this object puts them in place (in its order,
// with its lines): a run that stops before its export leaves none of them,
// and the destructor removes them (and the directory, when it made it and
// it stayed empty). The files that deflate most (the EXR and 16-bit PNG
// files) are begun only once the heights are integrated (beginDeflated):
// beside the solver they held it back by more than they took.
class EarlyExport {
 public:
  EarlyExport(const std::string& directory, ThreadPool& pool);
  ~EarlyExport();
  EarlyExport(const EarlyExport&) = delete;
  EarlyExport& operator=(const EarlyExport&) = delete;

  // Begins the files of these maps, which are shared, not copied: they must
  // stay as they are until the export. Called once, on the thread that owns
  // the pool; a map that does not fit is left to the export.
  void start(const cv::Mat& normalMap,
             const cv::Mat& objectMask,
             const cv::Mat& albedo,
             const cv::Mat& texture,
             const std::string& textureFile);

  // Begins, once the heights are integrated, the files of the maps given to
  // start that deflate most (normals.exr, normals.png, albedo.exr,
  // albedo.png): they run while the stage smooths the heights and beside
  // the meshes, not beside the solver. Nothing when start began nothing.
  void beginDeflated();

  struct File;
  struct Maps {
    cv::Mat normalMap, objectMask, albedo, texture;
    std::string textureFile;
  };

 private:
  friend bool exportResults(const std::string& directory,
                            const RunResults& results,
                            ThreadPool& pool,
                            EarlyExport& early,
                            Reporter& reporter);
  // Adds the file `name` to the chain `chain`; launch() starts the chains.
  void begin(
      int chain,
      const std::string& name,
      std::function<bool(const std::string& path, std::string* why)> write);
  void then(int chain, std::function<void()> step);
  void launch();
  File* taken(const std::string& name);
  void discardUntaken();

  std::string directory_;
  ThreadPool& pool_;
  bool started_ = false;
  bool holding_ = false;  // start took the maps
  bool deflating_ = false;
  bool madeDirectory_ = false;
  bool exported_ = false;
  Maps maps_;
  std::vector<std::unique_ptr<File>> files_;
  std::vector<std::vector<std::function<void()>>> chains_;
  std::vector<std::future<void>> running_;
  // The surface images of mesh.glb's material, when begun: the base colour
  // and, on a task of its own, the normal texture.
  std::promise<bool> surfaceDone_, tangentsDone_;
  std::future<bool> surface_;
  std::future<bool> tangents_;
  GlbMaterial surfaceImages_;
  GlbMaterial tangentImages_;
};

// exportResults with the files `early` began, each taken where it was made
// from the very maps of `results` (and made here otherwise).
bool exportResults(const std::string& directory,
                   const RunResults& results,
                   ThreadPool& pool,
                   EarlyExport& early,
                   Reporter& reporter = consoleReporter());

// The same, the files written side by side on the tasks of `pool` (and the
// EXR files compressed on as many of OpenEXR's threads): the same files, the
// same bytes and the same lines in the same order. Called from the owner's
// thread, not from a task of `pool`.
bool exportResults(const std::string& directory,
                   const RunResults& results,
                   ThreadPool& pool,
                   Reporter& reporter = consoleReporter());
