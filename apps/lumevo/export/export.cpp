#include "export.hpp"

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

bool writeText(const std::string& path,
               const std::string& text,
               std::string* why) {
  return writeBytesAtomically(path, text.data(), text.size(), why);
}

// The PNG OpenCV would write, encoded on the pool.
bool writePng(const std::string& path,
              const cv::Mat& image,
              ThreadPool& pool,
              std::string* why) {
  std::vector<unsigned char> png;
  if (!exports::encodePng(image, &pool, png)) {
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

bool exportResults(const std::string& directory,
                   const RunResults& results,
                   ThreadPool& pool,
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
  if (!simplify) startPly();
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
  writes.start(normalsPng, [&](std::string* why) {
    return writePng(at("normals.png"),
                    exports::encodeNormalMap16(normals, &pool),
                    pool,
                    why);
  });
  if (breaksPng >= 0) {
    if (breaksFit) {
      writes.start(breaksPng, [&](std::string* why) {
        return writePng(at("discontinuities.png"),
                        exports::encodeBreaks(breaks),
                        pool,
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

  std::string albedoWhy;
  if (albedoOf(results, albedo, &albedoWhy, reporter)) {
    writes.start(albedoExr, [&](std::string* why) {
      return exports::writeFloatExr(at("albedo.exr"), albedo, why);
    });
    writes.start(albedoPng, [&](std::string* why) {
      return writePng(
          at("albedo.png"), exports::encodeUnit16(albedo, &pool), pool, why);
    });
  } else {
    writes.settle(albedoExr, albedoWhy);
    writes.settle(albedoPng, albedoWhy);
  }
  // The texture's PNG is made (or taken from its file) on a task of its own;
  // the glTF binary, whose base colour is the albedo, needs it only where
  // there is none, and then makes the same bytes itself rather than wait.
  writes.start(texturePngFile, [&](std::string* why) {
    std::vector<unsigned char> png;
    if (!exports::texturePngBytes(
            results.texture, results.textureFile, png, &pool)) {
      *why = "there is no 8-bit colour texture";
      return false;
    }
    return writeBytesAtomically(at("texture.png"), png.data(), png.size(), why);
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
    } else {
      writes.settle(meshPly, why);
      writes.settle(meshGlb, why);
      return writes.finish(report);
    }
  }
  writes.start(meshGlb, [&](std::string* why) {
    // The glTF material is converted from the shading the renderer uses; its
    // base colour is the albedo, the colour without shading, or the texture
    // where there is no albedo.
    GlbMaterial material = exports::pbrMaterial(
        albedo.type() == CV_32FC3 && albedo.size() == normals.size()
            ? albedo
            : cv::Mat(),
        normals,
        mask,
        results.specularIntensity,
        results.specularPower,
        perPixelSpecular && specularFits ? specularMap : cv::Mat(),
        &pool);
    if (material.baseColourPng.empty()) {
      exports::texturePngBytes(
          results.texture, results.textureFile, material.baseColourPng, &pool);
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

  return writes.finish(report);
}

bool exportResults(const std::string& directory,
                   const RunResults& results,
                   Reporter& reporter) {
  // A pool of the calling thread alone runs each write as it is started.
  ThreadPool serial(1);
  return exportResults(directory, results, serial, reporter);
}
