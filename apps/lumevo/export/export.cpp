#include "export.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <system_error>

#include "albedo.hpp"
#include "export_writes.hpp"
#include "exr_bands.hpp"
#include "exr_threads.hpp"
#include "file_io.hpp"
#include "grid_mesh.hpp"
#include "map_images.hpp"
#include "material_maps.hpp"
#include "mesh_simplify.hpp"
#include "png_bytes.hpp"
#include "run_documents.hpp"
#include "texture_bytes.hpp"
#include "thread_pool.hpp"

namespace {

// A PNG encoded a row at a time from `row` and written atomically.
bool writeRowsPng(const std::string& path,
                  int rows,
                  int cols,
                  int type,
                  const exports::PngRow& row,
                  ThreadPool* pool,
                  std::string* why) {
  std::vector<unsigned char> png;
  if (!exports::encodePng(rows, cols, type, row, pool, png)) {
    if (why) *why = "the image could not be encoded";
    return false;
  }
  return writeBytesAtomically(path, png.data(), png.size(), why);
}

// normals.png and albedo.png, encoded from the float maps a row at a time:
// no 16-bit copy of either is held.
bool writeNormalsPng(const std::string& path,
                     const cv::Mat& normals,
                     ThreadPool* pool,
                     std::string* why) {
  return writeRowsPng(
      path,
      normals.rows,
      normals.cols,
      CV_16UC3,
      [&](int r, void* out) {
        exports::normalMapRow16(normals, r, static_cast<std::uint16_t*>(out));
      },
      pool,
      why);
}

bool writeAlbedoPng(const std::string& path,
                    const cv::Mat& albedo,
                    ThreadPool* pool,
                    std::string* why) {
  return writeRowsPng(
      path,
      albedo.rows,
      albedo.cols,
      CV_16UC(albedo.channels()),
      [&](int r, void* out) {
        exports::unitRow16(albedo, r, static_cast<std::uint16_t*>(out));
      },
      pool,
      why);
}

bool writeText(const std::string& path,
               const std::string& text,
               std::string* why) {
  return writeBytesAtomically(path, text.data(), text.size(), why);
}

// The PNG OpenCV would write, encoded on the pool.
bool writePng(const std::string& path,
              const cv::Mat& image,
              ThreadPool* pool,
              std::string* why) {
  std::vector<unsigned char> png;
  if (!exports::encodePng(image, pool, png)) {
    if (why) *why = "the image could not be encoded";
    return false;
  }
  return writeBytesAtomically(path, png.data(), png.size(), why);
}

// The heights as heights.exr holds them: not a number off the object.
void heightRows(
    const cv::Mat& heights, const cv::Mat& mask, int y0, int y1, float* out) {
  constexpr float kOff = std::numeric_limits<float>::quiet_NaN();
  for (int r = y0; r < y1; ++r, out += heights.cols) {
    const float* h = heights.ptr<float>(r);
    const std::uint8_t* m = mask.empty() ? nullptr : mask.ptr<std::uint8_t>(r);
    for (int c = 0; c < heights.cols; ++c) {
      out[c] = m != nullptr && m[c] == 0 ? kOff : h[c];
    }
  }
}

// Why the export directory is not there to write into. A link whose target
// is missing is named as such: create_directories only says "File exists".
std::string directoryFailure(const std::string& directory,
                             const std::error_code& error) {
  std::error_code ignored;
  const std::filesystem::path path(directory);
  if (std::filesystem::is_symlink(path, ignored) &&
      !std::filesystem::exists(path, ignored)) {
    const std::filesystem::path target =
        std::filesystem::read_symlink(path, ignored);
    return "it is a symbolic link to " + target.string() +
           ", which does not exist";
  }
  return error ? error.message() : std::string();
}

// Whether computeAlbedo can work on the run's inputs, and if not why, in the
// words computeAlbedo uses: a refusal becomes the reason given for the two
// albedo files rather than a line of its own, so the inputs are judged here
// and computeAlbedo is only called on inputs it takes.
bool albedoInputsFit(const RunResults& results, std::string* why) {
  const cv::Mat& normals = results.normalMap;
  const cv::Mat& lights = results.lightDirections;
  const std::vector<cv::Mat>& images = results.colourModelImages;
  const std::vector<cv::Mat>& weights = results.albedoWeights;
  auto fail = [&](const std::string& reason) {
    *why = reason;
    return false;
  };
  if (normals.empty() || normals.type() != CV_32FC3) {
    return fail("the albedo needs a three-channel float normal map");
  }
  if (lights.type() != CV_32FC1 || lights.cols != 3 ||
      lights.rows != static_cast<int>(images.size()) || images.empty()) {
    return fail("the albedo needs one light per colour image (" +
                std::to_string(lights.rows) + " lights, " +
                std::to_string(images.size()) + " images)");
  }
  for (const cv::Mat& image : images) {
    if (image.type() != images.front().type() ||
        (image.type() != CV_8UC3 && image.type() != CV_16UC3) ||
        image.size() != normals.size()) {
      return fail(
          "the albedo needs 8-bit colour images of the normal map's size");
    }
  }
  if (!weights.empty()) {
    if (weights.size() != images.size()) {
      return fail("the albedo needs one weight map per image");
    }
    for (const cv::Mat& weight : weights) {
      if ((weight.type() != CV_32FC1 && weight.type() != CV_8UC1) ||
          weight.size() != normals.size()) {
        return fail("an albedo weight map has the wrong size or type");
      }
    }
  }
  const cv::Mat& mask = results.objectMask;
  if (!mask.empty() &&
      (mask.type() != CV_8UC1 || mask.size() != normals.size())) {
    return fail("the albedo mask has the wrong size or type");
  }
  return true;
}

// The run's albedo, given or computed; false with the reason when there is
// none that fits the maps.
bool albedoOf(const RunResults& results,
              cv::Mat& albedo,
              std::string* why,
              Reporter& reporter) {
  albedo = results.albedo;
  if (albedo.empty()) {
    if (!albedoInputsFit(results, why)) return false;
    albedo = computeAlbedo(results.normalMap,
                           results.lightDirections,
                           results.colourModelImages,
                           results.albedoWeights,
                           results.objectMask,
                           reporter);
  }
  if (albedo.type() == CV_32FC3 && albedo.size() == results.normalMap.size()) {
    return true;
  }
  *why = "the albedo does not match the maps";
  return false;
}

}  // namespace

// A file begun early: written into a temporary file of the export's naming
// (removed by a later run's sweep should this one be killed), renamed into
// place when the export takes it.
struct EarlyExport::File {
  std::string name;
  std::string staged;
  std::promise<bool> outcome;
  std::future<bool> written;
  std::string why;
  bool taken = false;
};

namespace {

// The temporary files of writeFileAtomically count from 0 in an unsigned
// int; an early file's count has eleven digits, so the two never meet.
std::string stagedPath(const std::string& directory, const std::string& name) {
  static std::atomic<unsigned long long> counter{10000000000ull};
  const std::size_t dot = name.rfind('.');
  const std::string extension =
      dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  return (std::filesystem::path(directory) /
          ("." + name + ".tmp" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++) + extension))
      .string();
}

bool sameMap(const cv::Mat& a, const cv::Mat& b) {
  return a.data == b.data && a.size() == b.size() && a.type() == b.type() &&
         (a.empty() || a.step[0] == b.step[0]);
}

}  // namespace

EarlyExport::EarlyExport(const std::string& directory, ThreadPool& pool)
    : directory_(directory), pool_(pool) {}

EarlyExport::~EarlyExport() {
  discardUntaken();
  for (std::future<void>& chain : running_) chain.wait();
  if (madeDirectory_ && !exported_) {
    std::error_code ignored;
    std::filesystem::remove(directory_, ignored);  // only when empty
  }
}

namespace {

// Runs `step`, handing its outcome (or what it threw) to `outcome`.
void settleWith(std::promise<bool>& outcome,
                const std::function<bool()>& step) {
  try {
    outcome.set_value(step());
  } catch (...) {
    outcome.set_exception(std::current_exception());
  }
}

}  // namespace

void EarlyExport::begin(
    int chain,
    const std::string& name,
    std::function<bool(const std::string& path, std::string* why)> write) {
  files_.push_back(std::make_unique<File>());
  File* file = files_.back().get();
  file->name = name;
  file->staged = stagedPath(directory_, name);
  file->written = file->outcome.get_future();
  then(chain, [file, write = std::move(write)] {
    settleWith(file->outcome, [&] { return write(file->staged, &file->why); });
  });
}

void EarlyExport::then(int chain, std::function<void()> step) {
  if (chains_.size() <= static_cast<std::size_t>(chain))
    chains_.resize(chain + 1);
  chains_[chain].push_back(std::move(step));
}

void EarlyExport::launch() {
  for (std::vector<std::function<void()>>& chain : chains_) {
    if (chain.empty()) continue;
    running_.push_back(pool_.submit([steps = std::move(chain)] {
      for (const std::function<void()>& step : steps) step();
    }));
  }
  chains_.clear();
}

void EarlyExport::start(const cv::Mat& normalMap,
                        const cv::Mat& objectMask,
                        const cv::Mat& albedo,
                        const cv::Mat& texture,
                        const std::string& textureFile) {
  if (started_ || directory_.empty()) return;
  started_ = true;
  const cv::Size size = normalMap.size();
  // The export refuses these maps, so nothing is begun for them.
  if (normalMap.empty() || normalMap.type() != CV_32FC3 ||
      (!objectMask.empty() &&
       (objectMask.type() != CV_8UC1 || objectMask.size() != size))) {
    return;
  }
  std::error_code error;
  if (!std::filesystem::exists(directory_, error)) {
    madeDirectory_ = std::filesystem::create_directories(directory_, error);
  }
  std::error_code unexamined;
  if (!std::filesystem::is_directory(directory_, unexamined)) return;
  maps_.normalMap = normalMap;
  maps_.objectMask = objectMask;
  maps_.texture = texture;
  maps_.textureFile = textureFile;
  holding_ = true;
  // Only what the export's critical path needs is begun here, one step
  // after another on the whole pool: the masked solver steps in passes that
  // each wait for their slowest piece, and files compressed beside it (the
  // EXR and 16-bit PNG files, several seconds of deflate between them) made
  // every pass wait behind their pieces, slowing the heights by most of
  // their own time. Those files wait for beginDeflated.
  constexpr int kChain = 0;
  const bool albedoFits = albedo.type() == CV_32FC3 && albedo.size() == size;
  if (albedoFits) maps_.albedo = albedo;
  // The images of mesh.glb's material: the glTF file, the longest write
  // after the heights, starts with them, so they must be ready by then.
  if (albedoFits) {
    tangents_ = tangentsDone_.get_future();
    then(kChain, [this] {
      settleWith(tangentsDone_, [this] {
        exports::surfaceImages(cv::Mat(),
                               maps_.normalMap,
                               maps_.objectMask,
                               tangentImages_,
                               &pool_);
        return true;
      });
    });
    surface_ = surfaceDone_.get_future();
    then(kChain, [this] {
      settleWith(surfaceDone_, [this] {
        exports::surfaceImages(
            maps_.albedo, cv::Mat(), maps_.objectMask, surfaceImages_, &pool_);
        return true;
      });
    });
  }
  if (texture.type() == CV_8UC3 && !texture.empty()) {
    begin(kChain,
          "texture.png",
          [this](const std::string& path, std::string* why) {
            std::vector<unsigned char> png;
            if (!exports::texturePngBytes(
                    maps_.texture, maps_.textureFile, png, &pool_)) {
              *why = "there is no 8-bit colour texture";
              return false;
            }
            return writeBytesAtomically(path, png.data(), png.size(), why);
          });
  }
  launch();
}

void EarlyExport::beginDeflated() {
  if (!holding_ || deflating_) return;
  deflating_ = true;
  setExrThreads(pool_.size());
  // Each file on a task of its own: the smoothing that follows leaves most
  // cores free, and the meshes that follow it write more than they compute.
  int chain = 0;
  begin(chain++,
        "normals.exr",
        [this](const std::string& path, std::string* why) {
          return exports::writeFloatExr(
              path,
              maps_.normalMap.rows,
              maps_.normalMap.cols,
              3,
              [this](int y0, int y1, float* band) {
                exports::worldNormalRows(maps_.normalMap, y0, y1, band);
              },
              &pool_,
              why);
        });
  begin(chain++,
        "normals.png",
        [this](const std::string& path, std::string* why) {
          return writeNormalsPng(path, maps_.normalMap, &pool_, why);
        });
  if (!maps_.albedo.empty()) {
    begin(chain++,
          "albedo.exr",
          [this](const std::string& path, std::string* why) {
            return exports::writeFloatExr(path, maps_.albedo, why);
          });
    begin(chain++,
          "albedo.png",
          [this](const std::string& path, std::string* why) {
            return writeAlbedoPng(path, maps_.albedo, &pool_, why);
          });
  }
  launch();
}

EarlyExport::File* EarlyExport::taken(const std::string& name) {
  for (const std::unique_ptr<File>& file : files_) {
    if (file->name == name && !file->taken) {
      file->taken = true;
      return file.get();
    }
  }
  return nullptr;
}

void EarlyExport::discardUntaken() {
  for (const std::unique_ptr<File>& file : files_) {
    if (file->taken) continue;
    file->taken = true;
    if (file->written.valid()) file->written.wait();
    ::unlink(file->staged.c_str());
  }
}

bool exportResults(const std::string& directory,
                   const RunResults& results,
                   ThreadPool& pool,
                   Reporter& reporter) {
  EarlyExport none(std::string(), pool);
  return exportResults(directory, results, pool, none, reporter);
}

bool exportResults(const std::string& directory,
                   const RunResults& results,
                   ThreadPool& pool,
                   EarlyExport& early,
                   Reporter& reporter) {
  const cv::Mat& normals = results.normalMap;
  const cv::Mat& mask = results.objectMask;
  if (normals.empty() || normals.type() != CV_32FC3 ||
      results.heightMap.type() != CV_32FC1 ||
      results.heightMap.size() != normals.size()) {
    reporter.error() << "Error: nothing was exported: the normal and height "
                        "maps are missing or do not match."
                     << std::endl;
    return false;
  }
  if (!mask.empty() &&
      (mask.type() != CV_8UC1 || mask.size() != normals.size())) {
    reporter.error() << "Error: nothing was exported: the object mask is not "
                        "an 8-bit map of the maps' size."
                     << std::endl;
    return false;
  }
  if (results.lightDirections.type() != CV_32FC1 ||
      results.lightDirections.cols != 3) {
    reporter.error() << "Error: nothing was exported: the light directions "
                        "are not an N x 3 float matrix."
                     << std::endl;
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  std::error_code unexamined;
  if (!std::filesystem::is_directory(directory, unexamined)) {
    const std::string why = directoryFailure(directory, error);
    reporter.error() << "Error: the export directory " << directory
                     << " could not be created"
                     << (why.empty() ? std::string() : ": " + why) << "."
                     << std::endl;
    return false;
  }
  const std::filesystem::path base(directory);
  auto at = [&](const std::string& name) { return (base / name).string(); };
  auto report =
      [&](const std::string& name, bool written, const std::string& why) {
        const std::string path = at(name);
        if (written) {
          reporter.info() << "Exported " << path << "\n";
        } else {
          reporter.error() << "Error: " << path << " could not be written"
                           << (why.empty() ? std::string() : ": " + why) << "."
                           << std::endl;
        }
      };

  // What the writes read lives here until they are joined, below the
  // writes' owner, which joins them on the way out.
  const cv::Mat& breaks = results.discontinuities;
  const bool breaksFit =
      grid_mesh::breaksFit(breaks, normals.rows, normals.cols);
  cv::Mat albedo;
  const cv::Mat& specularMap = results.specularMap;
  const bool perPixelSpecular = !specularMap.empty();
  const bool specularFits =
      specularMap.type() == CV_32FC2 && specularMap.size() == normals.size();
  // Both mesh files carry the one simplification: it costs more than a write.
  const bool simplify = results.meshError > 0.0;
  grid_mesh::SimplifiedRelief simplified;
  const grid_mesh::SimplifiedRelief* mesh = nullptr;
  setExrThreads(pool.size());
  ExportWrites writes(pool);
  // Whatever the export writes, a directory made for its early files stays.
  early.exported_ = true;
  // An early file is taken only when it was made from these very maps.
  const bool earlyNormals = sameMap(early.maps_.normalMap, normals) &&
                            sameMap(early.maps_.objectMask, mask);
  auto adoptEarly = [&](int slot, const std::string& name, bool fits) {
    EarlyExport::File* file = fits ? early.taken(name) : nullptr;
    if (file == nullptr) return false;
    writes.adopt(slot, [file, path = at(name)](std::string* why) {
      if (!file->written.get()) {
        *why = file->why;
        ::unlink(file->staged.c_str());
        return false;
      }
      if (::rename(file->staged.c_str(), path.c_str()) == 0) return true;
      *why = writeFailureReason(errno, "the file could not be written");
      ::unlink(file->staged.c_str());
      return false;
    });
    return true;
  };
  auto finish = [&] {
    const bool everything = writes.finish(report);
    early.discardUntaken();
    return everything;
  };

  // The slots in the order the lines are printed; the longest writes (the
  // meshes, the EXR files) start first.
  const int normalsExr = writes.reserve("normals.exr");
  const int normalsPng = writes.reserve("normals.png");
  const int heightsExr = writes.reserve("heights.exr");
  const int breaksPng =
      breaks.empty() ? -1 : writes.reserve("discontinuities.png");
  const int albedoExr = writes.reserve("albedo.exr");
  const int albedoPng = writes.reserve("albedo.png");
  const int specularExr =
      perPixelSpecular ? writes.reserve("specular.exr") : -1;
  const int texturePngFile = writes.reserve("texture.png");
  const int lightsJson = writes.reserve("lights.json");
  const int materialJson = writes.reserve("material.json");
  const int meshPly = writes.reserve("mesh.ply");
  const int meshGlb = writes.reserve("mesh.glb");

  auto startPly = [&] {
    writes.start(meshPly, [&](std::string* why) {
      return writeMeshPly(at("mesh.ply"),
                          results.heightMap,
                          normals,
                          results.texture,
                          mask,
                          nullptr,
                          why,
                          breaks,
                          mesh,
                          &pool);
    });
  };
  const bool albedoGiven = !results.albedo.empty();
  if (!simplify && !albedoGiven) startPly();
  std::string albedoWhy;
  bool earlyAlbedo = false;
  const bool albedoFound = albedoOf(results, albedo, &albedoWhy, reporter);
  if (albedoFound)
    earlyAlbedo = earlyNormals && sameMap(early.maps_.albedo, albedo);
  // The surface images of the material begun early are waited for on this
  // thread, since no task may wait for another; they are the first steps
  // begun, so they are ready by the time the heights are.
  GlbMaterial surface;
  bool earlySurface = false;
  auto startGlb = [&] {
    earlySurface =
        earlyAlbedo && early.surface_.valid() && early.tangents_.valid();
    if (earlySurface) {
      early.surface_.get();
      early.tangents_.get();
      surface.baseColourPng.swap(early.surfaceImages_.baseColourPng);
      surface.normalPng.swap(early.tangentImages_.normalPng);
    }
    writes.start(meshGlb, [&](std::string* why) {
      // The glTF material is converted from the shading the renderer uses; its
      // base colour is the albedo, the colour without shading, or the texture
      // where there is no albedo.
      GlbMaterial material;
      const cv::Mat specular =
          perPixelSpecular && specularFits ? specularMap : cv::Mat();
      if (earlySurface) {
        material.baseColourPng.swap(surface.baseColourPng);
        material.normalPng.swap(surface.normalPng);
        exports::shadingImages(normals.size(),
                               results.specularIntensity,
                               results.specularPower,
                               specular,
                               material,
                               &pool);
      } else {
        material = exports::pbrMaterial(
            albedo.type() == CV_32FC3 && albedo.size() == normals.size()
                ? albedo
                : cv::Mat(),
            normals,
            mask,
            results.specularIntensity,
            results.specularPower,
            specular,
            &pool);
      }
      if (material.baseColourPng.empty()) {
        exports::texturePngBytes(results.texture,
                                 results.textureFile,
                                 material.baseColourPng,
                                 &pool);
      }
      return writeMeshGlb(at("mesh.glb"),
                          results.heightMap,
                          normals,
                          material,
                          mask,
                          nullptr,
                          why,
                          breaks,
                          mesh,
                          &pool);
    });
  };
  // The glTF binary is the longest write: it goes to the pool first once its
  // material is known, then mesh.ply, then the files that deflate, which
  // fill the cores the two mesh writes leave. An albedo to compute is
  // computed with mesh.ply already being written.
  if (!simplify) startGlb();
  if (!simplify && albedoGiven) startPly();
  if (!adoptEarly(normalsExr, "normals.exr", earlyNormals))
    writes.start(normalsExr, [&](std::string* why) {
      return exports::writeFloatExr(
          at("normals.exr"),
          normals.rows,
          normals.cols,
          3,
          [&](int y0, int y1, float* band) {
            exports::worldNormalRows(normals, y0, y1, band);
          },
          &pool,
          why);
    });
  writes.start(heightsExr, [&](std::string* why) {
    return exports::writeFloatExr(
        at("heights.exr"),
        normals.rows,
        normals.cols,
        1,
        [&](int y0, int y1, float* band) {
          heightRows(results.heightMap, mask, y0, y1, band);
        },
        &pool,
        why);
  });
  if (!adoptEarly(normalsPng, "normals.png", earlyNormals))
    writes.start(normalsPng, [&](std::string* why) {
      return writeNormalsPng(at("normals.png"), normals, &pool, why);
    });
  if (breaksPng >= 0) {
    if (breaksFit) {
      writes.start(breaksPng, [&](std::string* why) {
        return writePng(at("discontinuities.png"),
                        exports::encodeBreaks(breaks),
                        &pool,
                        why);
      });
    } else {
      writes.settle(breaksPng, "the break map does not match the maps");
    }
  }
  if (specularExr >= 0) {
    if (specularFits) {
      writes.start(specularExr, [&](std::string*) {
        return exports::writeSpecularExr(at("specular.exr"), specularMap);
      });
    } else {
      writes.settle(specularExr, "the specular map does not match the maps");
    }
  }
  writes.start(lightsJson, [&](std::string* why) {
    return writeText(at("lights.json"),
                     exports::lightsJson(results.lightDirections,
                                         results.lightImages,
                                         results.modelImages,
                                         results.lightIntensities),
                     why);
  });
  writes.start(materialJson, [&](std::string* why) {
    return writeText(
        at("material.json"),
        exports::materialJson(results.specularIntensity, results.specularPower),
        why);
  });

  if (albedoFound) {
    if (!adoptEarly(albedoExr, "albedo.exr", earlyAlbedo))
      writes.start(albedoExr, [&](std::string* why) {
        return exports::writeFloatExr(at("albedo.exr"), albedo, why);
      });
    if (!adoptEarly(albedoPng, "albedo.png", earlyAlbedo))
      writes.start(albedoPng, [&](std::string* why) {
        return writeAlbedoPng(at("albedo.png"), albedo, &pool, why);
      });
  } else {
    writes.settle(albedoExr, albedoWhy);
    writes.settle(albedoPng, albedoWhy);
  }
  // The texture's PNG is made (or taken from its file) on a task of its own;
  // the glTF binary, whose base colour is the albedo, needs it only where
  // there is none, and then makes the same bytes itself rather than wait.
  const bool earlyTexture = !results.texture.empty() &&
                            sameMap(early.maps_.texture, results.texture) &&
                            early.maps_.textureFile == results.textureFile;
  if (!adoptEarly(texturePngFile, "texture.png", earlyTexture))
    writes.start(texturePngFile, [&](std::string* why) {
      std::vector<unsigned char> png;
      if (!exports::texturePngBytes(
              results.texture, results.textureFile, png, &pool)) {
        *why = "there is no 8-bit colour texture";
        return false;
      }
      return writeBytesAtomically(
          at("texture.png"), png.data(), png.size(), why);
    });
  // The simplification runs here, with the other files already being
  // written, on the threads they leave free.
  if (simplify) {
    std::string why;
    const bool meshReady = grid_mesh::simplifyRelief(results.heightMap,
                                                     normals,
                                                     mask,
                                                     breaks,
                                                     results.meshError,
                                                     simplified,
                                                     &why,
                                                     &pool);
    if (meshReady) {
      mesh = &simplified;
      reporter.info() << "Simplified the mesh from "
                      << simplified.full.triangles << " to "
                      << simplified.triangles.size() / 3
                      << " triangles (height error at most "
                      << simplified.maxError << " px, RMS "
                      << simplified.rmsError << " px).\n";
      if (simplified.fullResolutionParts > 0) {
        reporter.warning()
            << "Warning: " << simplified.fullResolutionParts
            << " parts of the mesh stay at full resolution: no simpler "
               "surface there stayed within "
            << results.meshError << " px." << std::endl;
      }
      startPly();
      startGlb();
    } else {
      writes.settle(meshPly, why);
      writes.settle(meshGlb, why);
      return finish();
    }
  }
  return finish();
}

bool exportResults(const std::string& directory,
                   const RunResults& results,
                   Reporter& reporter) {
  // A pool of the calling thread alone runs each write as it is started.
  ThreadPool serial(1);
  return exportResults(directory, results, serial, reporter);
}
