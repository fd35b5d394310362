// The mesh exports of a 4000 x 3000 map (12 million vertices, 24 million
// triangles), each beside a raw write of the very bytes it produced, through
// the same atomic writer, in the same run. A third pair builds the same
// glTF file with the glTF library, which needs the whole mesh in memory.
// The whole export of a run of that size, every file one after another and
// side by side on a pool of every core, is set against one raw write of all
// the bytes it produced.
//
// The normals picture of that map (16 bits, three channels) is encoded on
// the pool beside OpenCV's own encoder of the same bytes.
//
//   lumevo-bench --benchmark_filter=Mesh --benchmark_min_time=0.5
//   lumevo-bench --benchmark_filter=Export --benchmark_min_time=0.5
//   lumevo-bench --benchmark_filter=Png
//   lumevo-bench --benchmark_filter='Pool' (the meshes and the glTF material
//   on the pool)
#include <benchmark/benchmark.h>
#include <tiny_gltf.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "export.hpp"
#include "file_io.hpp"
#include "map_images.hpp"
#include "material_maps.hpp"
#include "png_bytes.hpp"
#include "thread_pool.hpp"

namespace {

constexpr int kMeshWidth = 4000;
constexpr int kMeshHeight = 3000;

// A smooth relief with its exact normals and a noisy texture (a texture of
// photographs does not compress to nothing).
struct MeshInputs {
  cv::Mat heights, normals, texture;
  std::vector<unsigned char> texturePng;
  std::string directory;
  std::string plyBytes, glbBytes, tinyGltfBytes;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool writeWithTinyGltf(const MeshInputs& in, const std::string& path);

MeshInputs& inputs() {
  static MeshInputs* made = [] {
    auto* m = new MeshInputs;
    m->heights.create(kMeshHeight, kMeshWidth, CV_32F);
    m->normals.create(kMeshHeight, kMeshWidth, CV_32FC3);
    m->texture.create(kMeshHeight, kMeshWidth, CV_8UC3);
    cv::randu(m->texture, cv::Scalar::all(0), cv::Scalar::all(24));
    for (int r = 0; r < kMeshHeight; ++r) {
      for (int c = 0; c < kMeshWidth; ++c) {
        const float a = r / 200.0f, b = c / 300.0f;
        m->heights.at<float>(r, c) = 50.0f * std::cos(a) * std::sin(b);
        // Gradient along rows and along columns of that height.
        const float p = -0.25f * std::sin(a) * std::sin(b);
        const float q = 50.0f / 300.0f * std::cos(a) * std::cos(b);
        m->normals.at<cv::Vec3f>(r, c) = cv::normalize(cv::Vec3f(-p, -q, 1.0f));
        cv::Vec3b& t = m->texture.at<cv::Vec3b>(r, c);
        t += cv::Vec3b(
            static_cast<uchar>(r / 16), static_cast<uchar>(c / 20), 96);
      }
    }
    cv::imencode(".png", m->texture, m->texturePng);
    m->directory =
        (std::filesystem::temp_directory_path() / "lumevo-mesh-bench").string();
    std::filesystem::create_directories(m->directory);
    const std::string ply = m->directory + "/reference.ply";
    const std::string glb = m->directory + "/reference.glb";
    const std::string tiny = m->directory + "/reference-library.glb";
    writeMeshPly(ply, m->heights, m->normals, m->texture, cv::Mat());
    writeMeshGlb(glb, m->heights, m->normals, m->texturePng, cv::Mat());
    writeWithTinyGltf(*m, tiny);
    m->plyBytes = readAll(ply);
    m->glbBytes = readAll(glb);
    m->tinyGltfBytes = readAll(tiny);
    std::remove(ply.c_str());
    std::remove(glb.c_str());
    std::remove(tiny.c_str());
    return m;
  }();
  return *made;
}

// The same mesh as writeMeshGlb, through the library's model: every array
// is first assembled in one buffer, which the library then serialises.
bool writeWithTinyGltf(const MeshInputs& in, const std::string& path) {
  const int rows = in.normals.rows, cols = in.normals.cols;
  const size_t vertices = size_t(rows + 1) * size_t(cols + 1);
  const size_t triangles = size_t(2) * rows * cols;
  tinygltf::Model model;
  tinygltf::Buffer buffer;
  buffer.data.resize(vertices * 32 + triangles * 12 + in.texturePng.size());
  unsigned char* at = buffer.data.data();
  float* position = reinterpret_cast<float*>(at);
  float* normal = position + 3 * vertices;
  float* uv = normal + 3 * vertices;
  float low[3] = {1e30f, 1e30f, 1e30f}, high[3] = {-1e30f, -1e30f, -1e30f};
  for (int y = 0; y <= rows; ++y) {
    const int r = rows - 1 - std::min(y, rows - 1);
    for (int x = 0; x <= cols; ++x) {
      const int c = std::min(x, cols - 1);
      const float p[3] = {static_cast<float>(x - cols / 2) / rows,
                          static_cast<float>(y - rows / 2) / rows,
                          in.heights.at<float>(r, c) / rows};
      const cv::Vec3f n = in.normals.at<cv::Vec3f>(r, c);
      for (int k = 0; k < 3; ++k) {
        *position++ = p[k];
        low[k] = std::min(low[k], p[k]);
        high[k] = std::max(high[k], p[k]);
      }
      *normal++ = n[1];
      *normal++ = -n[0];
      *normal++ = n[2];
      *uv++ = static_cast<float>(x) / cols;
      *uv++ = 1.0f - static_cast<float>(y) / rows;
    }
  }
  std::uint32_t* index = reinterpret_cast<std::uint32_t*>(uv);
  const std::uint32_t stride = cols + 1;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const std::uint32_t v = y * stride + x, w = v + stride;
      const std::uint32_t six[6] = {v, v + 1, w + 1, w + 1, w, v};
      std::memcpy(index, six, sizeof six);
      index += 6;
    }
  }
  std::memcpy(index, in.texturePng.data(), in.texturePng.size());
  model.buffers.push_back(std::move(buffer));

  const size_t lengths[5] = {vertices * 12,
                             vertices * 12,
                             vertices * 8,
                             triangles * 12,
                             in.texturePng.size()};
  size_t offset = 0;
  for (int i = 0; i < 5; ++i) {
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = offset;
    view.byteLength = lengths[i];
    if (i < 3) view.target = TINYGLTF_TARGET_ARRAY_BUFFER;
    if (i == 3) view.target = TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER;
    offset += lengths[i];
    model.bufferViews.push_back(view);
  }
  const int types[4] = {TINYGLTF_TYPE_VEC3,
                        TINYGLTF_TYPE_VEC3,
                        TINYGLTF_TYPE_VEC2,
                        TINYGLTF_TYPE_SCALAR};
  for (int i = 0; i < 4; ++i) {
    tinygltf::Accessor accessor;
    accessor.bufferView = i;
    accessor.componentType = i < 3 ? TINYGLTF_COMPONENT_TYPE_FLOAT
                                   : TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
    accessor.count = i < 3 ? vertices : triangles * 3;
    accessor.type = types[i];
    if (i == 0) {
      accessor.minValues.assign(low, low + 3);
      accessor.maxValues.assign(high, high + 3);
    }
    model.accessors.push_back(accessor);
  }
  tinygltf::Image image;
  image.bufferView = 4;
  image.mimeType = "image/png";
  model.images.push_back(image);
  tinygltf::Texture texture;
  texture.source = 0;
  model.textures.push_back(texture);
  tinygltf::Material material;
  material.pbrMetallicRoughness.baseColorTexture.index = 0;
  material.pbrMetallicRoughness.metallicFactor = 0.0;
  model.materials.push_back(material);
  tinygltf::Primitive primitive;
  primitive.attributes = {{"POSITION", 0}, {"NORMAL", 1}, {"TEXCOORD_0", 2}};
  primitive.indices = 3;
  primitive.material = 0;
  primitive.mode = TINYGLTF_MODE_TRIANGLES;
  tinygltf::Mesh mesh;
  mesh.primitives.push_back(primitive);
  model.meshes.push_back(mesh);
  tinygltf::Node node;
  node.mesh = 0;
  model.nodes.push_back(node);
  tinygltf::Scene scene;
  scene.nodes.push_back(0);
  model.scenes.push_back(scene);
  model.defaultScene = 0;
  model.asset.version = "2.0";

  return writeFileAtomically(path, [&](const std::string& temporary) {
    tinygltf::TinyGLTF writer;
    return writer.WriteGltfSceneToFile(
        &model, temporary, true, true, false, true);
  });
}

void rawWrite(benchmark::State& state,
              const std::string& bytes,
              const char* name) {
  const std::string path = inputs().directory + "/" + name;
  for (auto _ : state) {
    if (!writeBytesAtomically(path, bytes.data(), bytes.size())) {
      state.SkipWithError("the raw write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(bytes.size()));
  std::remove(path.c_str());
}

void BM_MeshPly(benchmark::State& state) {
  const MeshInputs& in = inputs();
  const std::string path = in.directory + "/mesh.ply";
  for (auto _ : state) {
    if (!writeMeshPly(path, in.heights, in.normals, in.texture, cv::Mat())) {
      state.SkipWithError("mesh.ply could not be written");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(in.plyBytes.size()));
  std::remove(path.c_str());
}

void BM_MeshPlyBaseline(benchmark::State& state) {
  rawWrite(state, inputs().plyBytes, "raw.ply");
}

// The texture's PNG is encoded once per export run and shared with
// texture.png, so it is an input here.
void BM_MeshGlb(benchmark::State& state) {
  const MeshInputs& in = inputs();
  const std::string path = in.directory + "/mesh.glb";
  for (auto _ : state) {
    if (!writeMeshGlb(path, in.heights, in.normals, in.texturePng, cv::Mat())) {
      state.SkipWithError("mesh.glb could not be written");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(in.glbBytes.size()));
  std::remove(path.c_str());
}

void BM_MeshGlbBaseline(benchmark::State& state) {
  rawWrite(state, inputs().glbBytes, "raw.glb");
}

void BM_MeshGlbLibrary(benchmark::State& state) {
  const MeshInputs& in = inputs();
  const std::string path = in.directory + "/library.glb";
  for (auto _ : state) {
    if (!writeWithTinyGltf(in, path)) {
      state.SkipWithError("the library could not write the file");
      break;
    }
  }
  std::remove(path.c_str());
}

void BM_MeshGlbLibraryBaseline(benchmark::State& state) {
  rawWrite(state, inputs().tinyGltfBytes, "raw-library.glb");
}

// The same two files on a pool of as many threads as the other kernels, as
// an export writes them: the full mesh is made band by band of rows.
void meshOnPool(benchmark::State& state, bool glb) {
  const MeshInputs& in = inputs();
  ThreadPool pool(cv::getNumThreads());
  const std::string path = in.directory + (glb ? "/pool.glb" : "/pool.ply");
  for (auto _ : state) {
    const bool written = glb ? writeMeshGlb(path,
                                            in.heights,
                                            in.normals,
                                            in.texturePng,
                                            cv::Mat(),
                                            nullptr,
                                            nullptr,
                                            cv::Mat(),
                                            nullptr,
                                            &pool)
                             : writeMeshPly(path,
                                            in.heights,
                                            in.normals,
                                            in.texture,
                                            cv::Mat(),
                                            nullptr,
                                            nullptr,
                                            cv::Mat(),
                                            nullptr,
                                            &pool);
    if (!written) {
      state.SkipWithError("the mesh could not be written");
      break;
    }
  }
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<int64_t>(glb ? in.glbBytes.size() : in.plyBytes.size()));
  std::remove(path.c_str());
}

void BM_MeshPlyPool(benchmark::State& state) { meshOnPool(state, false); }
void BM_MeshPlyPoolBaseline(benchmark::State& state) {
  rawWrite(state, inputs().plyBytes, "raw-pool.ply");
}
void BM_MeshGlbPool(benchmark::State& state) { meshOnPool(state, true); }
void BM_MeshGlbPoolBaseline(benchmark::State& state) {
  rawWrite(state, inputs().glbBytes, "raw-pool.glb");
}

// The glTF material of an export (base colour, tangent-space normals,
// roughness) made on the pool, against the same made on one thread.
void materialRun(benchmark::State& state, bool onPool) {
  const MeshInputs& in = inputs();
  cv::Mat albedo;
  in.texture.convertTo(albedo, CV_32FC3, 1.0 / 255.0);
  ThreadPool pool(onPool ? cv::getNumThreads() : 1);
  for (auto _ : state) {
    const GlbMaterial material = exports::pbrMaterial(
        albedo, in.normals, cv::Mat(), 0.3, 16.0, cv::Mat(), &pool);
    benchmark::DoNotOptimize(material.normalPng.data());
  }
}

void BM_MaterialPool(benchmark::State& state) { materialRun(state, true); }
void BM_MaterialPoolBaseline(benchmark::State& state) {
  materialRun(state, false);
}

#define LUMEVO_MESH_PAIR(name)                                   \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK(name##Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()

// A run's results at the mesh's size: its maps, a mask that leaves the
// corners out, an albedo as the stage gives it, and twelve lights.
struct ExportInputs {
  RunResults results;
  std::string bytes;  // every file of one export, end to end
};

ExportInputs& exportInputs() {
  static ExportInputs* made = [] {
    const MeshInputs& mesh = inputs();
    setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
    auto* e = new ExportInputs;
    RunResults& r = e->results;
    r.heightMap = mesh.heights;
    r.normalMap = mesh.normals;
    r.texture = mesh.texture;
    r.objectMask = cv::Mat::zeros(kMeshHeight, kMeshWidth, CV_8U);
    cv::ellipse(r.objectMask,
                cv::Point(kMeshWidth / 2, kMeshHeight / 2),
                cv::Size(kMeshWidth / 2, kMeshHeight / 2),
                0,
                0,
                360,
                cv::Scalar(255),
                cv::FILLED);
    cv::Mat noise(kMeshHeight, kMeshWidth, CV_32FC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(0.05));
    mesh.texture.convertTo(r.albedo, CV_32FC3, 1.0 / 255.0);
    r.albedo += noise;
    r.albedo.setTo(cv::Scalar::all(0), r.objectMask == 0);
    r.lightDirections.create(12, 3, CV_32F);
    for (int i = 0; i < 12; ++i) {
      const float a = static_cast<float>(i) * 0.5236f;
      r.lightDirections.at<float>(i, 0) = 0.5f * std::cos(a);
      r.lightDirections.at<float>(i, 1) = 0.5f * std::sin(a);
      r.lightDirections.at<float>(i, 2) = 0.8660254f;
      r.modelImages.push_back("dome." + std::to_string(i) + ".png");
    }
    const std::string directory = mesh.directory + "/reference-export";
    Reporter quiet;
    const ReportRecorder silenced(quiet);
    exportResults(directory, r, quiet);
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      e->bytes += readAll(entry.path().string());
    }
    std::filesystem::remove_all(directory);
    return e;
  }();
  return *made;
}

void exportRun(benchmark::State& state, ThreadPool* pool) {
  const ExportInputs& in = exportInputs();
  const std::string directory = inputs().directory + "/export";
  Reporter quiet;
  const ReportRecorder silenced(quiet);
  for (auto _ : state) {
    const bool ok = pool ? exportResults(directory, in.results, *pool, quiet)
                         : exportResults(directory, in.results, quiet);
    if (!ok) {
      state.SkipWithError("the export failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(in.bytes.size()));
  std::filesystem::remove_all(directory);
}

void BM_ExportSerial(benchmark::State& state) { exportRun(state, nullptr); }

// On as many threads as the other kernels (--threads).
void BM_ExportPool(benchmark::State& state) {
  ThreadPool pool(cv::getNumThreads());
  exportRun(state, &pool);
}

// Each export beside its own raw write, so that each ratio is of one stretch
// of the run.
void BM_ExportSerialBaseline(benchmark::State& state) {
  rawWrite(state, exportInputs().bytes, "raw-export");
}

void BM_ExportPoolBaseline(benchmark::State& state) {
  rawWrite(state, exportInputs().bytes, "raw-export");
}

const cv::Mat& normalsPicture() {
  static const cv::Mat picture =
      exports::encodeNormals16(exports::worldNormalsBgr(inputs().normals));
  return picture;
}

// The normals.png of an export, on a pool of as many threads as the other
// kernels, against cv::imencode on one thread; the bytes are checked equal.
void BM_PngNormals(benchmark::State& state) {
  const cv::Mat& picture = normalsPicture();
  ThreadPool pool(cv::getNumThreads());
  std::vector<unsigned char> png, expected;
  cv::imencode(".png", picture, expected);
  for (auto _ : state) {
    exports::encodePng(picture, &pool, png);
    benchmark::DoNotOptimize(png.data());
  }
  if (png != expected) state.SkipWithError("the bytes differ from OpenCV's");
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<int64_t>(picture.total() * picture.elemSize()));
}

void BM_PngNormalsBaseline(benchmark::State& state) {
  const cv::Mat& picture = normalsPicture();
  std::vector<unsigned char> png;
  for (auto _ : state) {
    cv::imencode(".png", picture, png);
    benchmark::DoNotOptimize(png.data());
  }
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<int64_t>(picture.total() * picture.elemSize()));
}

LUMEVO_MESH_PAIR(BM_PngNormals);
LUMEVO_MESH_PAIR(BM_MeshPly);
LUMEVO_MESH_PAIR(BM_MeshGlb);
LUMEVO_MESH_PAIR(BM_MeshPlyPool);
LUMEVO_MESH_PAIR(BM_MeshGlbPool);
LUMEVO_MESH_PAIR(BM_MaterialPool);
LUMEVO_MESH_PAIR(BM_MeshGlbLibrary);
LUMEVO_MESH_PAIR(BM_ExportSerial);
LUMEVO_MESH_PAIR(BM_ExportPool);

}  // namespace
