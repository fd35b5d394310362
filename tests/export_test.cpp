/*
 * Exports small computed maps to a temporary directory, reads the files back with independent
 * readers and compares them with the maps in memory. makeMaps and resultsOf build the input, and
 * exportRecorded runs the export while collecting its messages. The meshes are judged against
 * rendererMesh, cut down by expectedMesh to the triangles that a mask and non-finite heights
 * leave. Later tests start the lumevo program itself through runWith, which controls its standard
 * input and stops a run that hangs. OpenCV's EXR support has to be switched on in the environment
 * before the first EXR file is touched.
 */
#include "export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <tiny_gltf.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <glm/glm.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "albedo.hpp"
#include "grid_mesh.hpp"
#include "normals.hpp"
#include "psm_synth.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::TempDir;

// OpenCV reads this once, at its first EXR call.
const bool kExrEnabled = [] {
  // Runs while the namespace's constants are initialised, ahead of the test bodies that read EXR
  // files. The last argument, 1, overwrites a value set outside.
  setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
  return true;
}();

constexpr double kPi = 3.14159265358979323846;

// Reads in binary mode, so byte counts and offsets in the result are those of the file. A file
// that cannot be opened comes back as an empty string, and the caller's checks on the content then
// fail.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A small relief with every map the exports take, of odd sizes so that the
// truncated halves of the mesh grid and any swapped axis show.
struct Maps {
  // An empty mask means that no pixel is masked out. makeMaps leaves it empty; a test that wants
  // one assigns it before calling resultsOf.
  cv::Mat heights, normals, texture, lights, mask;
  // One blue, green, red photograph per row of lights, in the same order.
  std::vector<cv::Mat> colour;
};

// Computes everything from the row and column by fixed formulas, so two calls with the same size
// give the same maps and a test can say which pixel a value came from.
Maps makeMaps(int rows, int cols) {
  Maps m;
  m.heights.create(rows, cols, CV_32F);
  m.normals.create(rows, cols, CV_32FC3);
  m.texture.create(rows, cols, CV_8UC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Rows and columns enter differently, so a transposed or flipped map is noticed. Row 0 runs
      // from -2 at column 0 to 0 at column 4, which gives heights below zero too.
      m.heights.at<float>(r, c) = 3.0f * std::sin(0.7f * r) + 0.5f * c - 2.0f;
      m.normals.at<cv::Vec3f>(r, c) = cv::normalize(cv::Vec3f(
          0.4f * std::sin(1.3f * c), 0.3f * std::cos(0.9f * r), 1.0f));
      // The casts wrap around on larger maps: row 9 gives 10 + 270 = 280, stored as 24. That is
      // harmless to the comparisons, which use the stored bytes.
      m.texture.at<cv::Vec3b>(r, c) =
          cv::Vec3b(static_cast<uchar>(10 + 30 * r),
                    static_cast<uchar>(250 - 20 * c),
                    static_cast<uchar>(7 * (r + c)));
    }
  }
  // The rows are unit vectors to within rounding, for example 0.25 + 0.75 = 1 for the second, so
  // the shading below is the plain cosine.
  const float lights[4][3] = {{0.f, 0.f, 1.f},
                              {0.5f, 0.f, 0.866025f},
                              {0.f, 0.6f, 0.8f},
                              {-0.3f, -0.4f, 0.866025f}};
  m.lights.create(4, 3, CV_32F);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 3; ++k) m.lights.at<float>(i, k) = lights[i][k];
    cv::Mat image(rows, cols, CV_8UC3);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const cv::Vec3f n = m.normals.at<cv::Vec3f>(r, c);
        // Lambert shading: the cosine between normal and light, with zero for a surface turned
        // away. A pixel that faces its light squarely gets (200, 120, 60), so the three channels
        // differ and a swapped channel order shows in the albedo.
        const float s = std::max(
            0.f, n.dot(cv::Vec3f(lights[i][0], lights[i][1], lights[i][2])));
        image.at<cv::Vec3b>(r, c) = cv::Vec3b(cv::saturate_cast<uchar>(200 * s),
                                              cv::saturate_cast<uchar>(120 * s),
                                              cv::saturate_cast<uchar>(60 * s));
      }
    }
    m.colour.push_back(image);
  }
  return m;
}

// The cv::Mat members share their pixels with m instead of copying them. Replacing a member of the
// result therefore leaves m as it was, and a mask assigned to m after this call does not reach the
// result.
RunResults resultsOf(const Maps& m) {
  RunResults results;
  results.heightMap = m.heights;
  results.normalMap = m.normals;
  results.texture = m.texture;
  results.lightDirections = m.lights;
  results.colourModelImages = m.colour;
  results.objectMask = m.mask;
  for (int i = 0; i < m.lights.rows; ++i) {
    // The names follow the row index, so light 2 comes from chrome.2.png; the test of lights.json
    // expects this pattern.
    results.lightImages.push_back("/data/chrome/chrome." + std::to_string(i) +
                                  ".png");
  }
  return results;
}

// The mesh every user of the grid shares (the renderer draws the same
// corners and triangles), as the oracle of what the files hold.
struct RendererMesh {
  // The three vertex arrays run in parallel: entry i of each belongs to grid vertex i. Three
  // successive indices make a triangle.
  std::vector<glm::vec3> vertices, normals;
  std::vector<glm::vec2> uvs;
  std::vector<unsigned int> indices;
};

// Unpacks the flat float arrays of grid_mesh into vectors. The mask plays no part here: this is
// the full grid, and expectedMesh does the removal.
RendererMesh rendererMesh(const Maps& m) {
  RendererMesh mesh;
  std::vector<float> positions, uvs, normals;
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_TRUE(
      grid_mesh::cornerArrays(m.normals, m.heights, positions, uvs, normals));
  for (size_t i = 0; i + 2 < positions.size(); i += 3) {
    mesh.vertices.emplace_back(
        positions[i], positions[i + 1], positions[i + 2]);
    mesh.normals.emplace_back(normals[i], normals[i + 1], normals[i + 2]);
  }
  for (size_t i = 0; i + 1 < uvs.size(); i += 2) {
    mesh.uvs.emplace_back(uvs[i], uvs[i + 1]);
  }
  mesh.indices = grid_mesh::triangles(m.normals.rows, m.normals.cols);
  return mesh;
}

// What exportResults said through its reporter: information lines, and
// warnings and errors.
struct Said {
  std::string out;
  std::string err;
};

// Uses a reporter of its own for each call, so the recorded text belongs to this export alone. The
// caller may pass no Said when the messages do not matter.
bool exportRecorded(const std::string& directory,
                    const RunResults& results,
                    Said* said = nullptr) {
  Reporter reporter;
  ReportRecorder recorder(reporter);
  const bool ok = exportResults(directory, results, reporter);
  if (said) {
    said->out = recorder.text(ReportKind::kInformation);
    // Warnings come first and errors after them, whatever order they were reported in; tests that
    // count lines do not depend on that order.
    said->err =
        recorder.text(ReportKind::kWarning) + recorder.text(ReportKind::kError);
  }
  return ok;
}

// Pixel of the maps that grid vertex `index` takes, as the renderer reads it.
cv::Point pixelOfVertex(unsigned int index, int rows, int cols) {
  // A grid of rows x cols pixels has cols + 1 vertices in a row and rows + 1 such rows, numbered
  // from the bottom left.
  const int x = static_cast<int>(index % (cols + 1));
  const int y = static_cast<int>(index / (cols + 1));
  // Vertex rows count upwards and image rows downwards, hence the flip. The extra vertex column
  // and row repeat the edge pixel. With 3 rows and 5 columns, vertex 23 has x = 5 and y = 3, which
  // clamp to 4 and 2 and give column 4 of image row 0.
  return cv::Point(std::min(x, cols - 1), rows - 1 - std::min(y, rows - 1));
}

// What the exports must hold for maps with a mask or non-finite heights:
// the renderer's triangles whose corners all survive, and those triangles'
// vertices, renumbered in their order.
struct ExpectedMesh {
  std::vector<unsigned int> keptVertices;  // renderer's vertex indices
  std::vector<unsigned int> indices;       // renumbered
};

// Works in two passes: the first keeps the triangles whose three corners are valid and marks their
// vertices, the second numbers the marked vertices. A valid vertex with no surviving triangle is
// therefore left out as well.
ExpectedMesh expectedMesh(const Maps& m, const RendererMesh& full) {
  const int rows = m.normals.rows, cols = m.normals.cols;
  // A vertex is judged by the one pixel it takes its height from. That pixel needs a finite
  // height, which rules out NaN and both infinities, and a non-zero mask value where there is a
  // mask.
  auto valid = [&](unsigned int v) {
    const cv::Point p = pixelOfVertex(v, rows, cols);
    return std::isfinite(m.heights.at<float>(p)) &&
           (m.mask.empty() || m.mask.at<uchar>(p) != 0);
  };
  std::vector<char> used(full.vertices.size(), 0);
  std::vector<unsigned int> kept;
  for (size_t t = 0; t < full.indices.size(); t += 3) {
    const unsigned int* c = &full.indices[t];
    if (valid(c[0]) && valid(c[1]) && valid(c[2])) {
      // These are still the renderer's numbers; they can be translated only after the loop, when
      // it is known which vertices remain.
      kept.insert(kept.end(), c, c + 3);
      used[c[0]] = used[c[1]] = used[c[2]] = 1;
    }
  }
  ExpectedMesh e;
  std::vector<unsigned int> number(full.vertices.size(), 0);
  for (unsigned int v = 0; v < used.size(); ++v) {
    if (!used[v]) continue;
    // The size before the push is the new number. If vertices 0, 1 and 7 are used, they become 0,
    // 1 and 2, so the original order is kept.
    number[v] = static_cast<unsigned int>(e.keptVertices.size());
    e.keptVertices.push_back(v);
  }
  for (unsigned int v : kept) e.indices.push_back(number[v]);
  return e;
}

// A binary PLY of exactly the layout the exports write.
struct Ply {
  std::string header;
  std::vector<glm::vec3> positions, normals;
  std::vector<cv::Vec3b> colours;  // red, green, blue
  std::vector<unsigned int> indices;
  // Becomes true as the last step of a complete read. Until then the arrays may be partly filled,
  // so callers check this first and print why.
  bool ok = false;
  std::string why;
};

// Accepts nothing but the expected layout, so a change in the property order, the number types or
// the file length fails here with a reason, before any vertex is compared.
Ply readPly(const std::string& path) {
  Ply ply;
  const std::string bytes = readFile(path);
  const size_t end = bytes.find("end_header\n");
  if (end == std::string::npos) {
    ply.why = "no end_header";
    return ply;
  }
  // 11 is the length of end_header with its newline; the binary body starts right after it.
  ply.header = bytes.substr(0, end + 11);
  std::smatch match;
  std::uint64_t vertices = 0, faces = 0;
  // A count that is not found stays 0. The layout built from it below then does not match the
  // header, and the file is refused there.
  if (std::regex_search(
          ply.header, match, std::regex("element vertex ([0-9]+)\n"))) {
    vertices = std::stoull(match[1]);
  }
  if (std::regex_search(
          ply.header, match, std::regex("element face ([0-9]+)\n"))) {
    faces = std::stoull(match[1]);
  }
  // The expected text is rebuilt from the counts and searched for as one piece, so an added,
  // missing or reordered property breaks the match. Lines between the format line and the first
  // element, such as comments, are allowed.
  const std::string layout =
      "element vertex " + std::to_string(vertices) +
      "\nproperty float x\nproperty float y\nproperty float z\n"
      "property float nx\nproperty float ny\nproperty float nz\n"
      "property uchar red\nproperty uchar green\nproperty uchar blue\n"
      "element face " +
      std::to_string(faces) +
      "\nproperty list uchar uint vertex_indices\nend_header\n";
  if (ply.header.rfind("ply\nformat binary_little_endian 1.0\n", 0) != 0 ||
      ply.header.find(layout) == std::string::npos) {
    ply.why = "unexpected header:\n" + ply.header;
    return ply;
  }
  const size_t body = end + 11;
  // A vertex takes 27 bytes, six floats and three colour bytes; a face takes 13, a count byte and
  // three 4-byte indices. 24 vertices and 30 faces make 648 + 390 = 1038 bytes. An exact match
  // here keeps the reads below inside the buffer.
  if (bytes.size() != body + vertices * 27 + faces * 13) {
    ply.why = "body of " + std::to_string(bytes.size() - body) + " bytes";
    return ply;
  }
  const char* at = bytes.data() + body;
  for (std::uint64_t i = 0; i < vertices; ++i, at += 27) {
    float f[6];
    // Records of 27 bytes leave the floats unaligned, so they are copied out and not read through
    // a cast pointer. The copy takes the file's little-endian bytes as they are, which fits a
    // little-endian host.
    std::memcpy(f, at, sizeof f);
    ply.positions.emplace_back(f[0], f[1], f[2]);
    ply.normals.emplace_back(f[3], f[4], f[5]);
    ply.colours.emplace_back(static_cast<uchar>(at[24]),
                             static_cast<uchar>(at[25]),
                             static_cast<uchar>(at[26]));
  }
  for (std::uint64_t i = 0; i < faces; ++i, at += 13) {
    // The size check assumed triangles; a face with another corner count would shift the records
    // after it.
    if (at[0] != 3) {
      ply.why = "a face without three corners";
      return ply;
    }
    unsigned int corner[3];
    std::memcpy(corner, at + 1, sizeof corner);
    ply.indices.insert(ply.indices.end(), corner, corner + 3);
  }
  ply.ok = true;
  return ply;
}

// Copies the elements of an accessor into a vector of T. T has to have the accessor's own layout,
// such as glm::vec3 for three floats, and the elements have to lie without gaps, since no stride
// is applied. at() throws on an index outside the model, -1 for an absent reference included.
template <typename T>
std::vector<T> accessorData(const tinygltf::Model& model, int index) {
  const tinygltf::Accessor& accessor = model.accessors.at(index);
  const tinygltf::BufferView& view = model.bufferViews.at(accessor.bufferView);
  const tinygltf::Buffer& buffer = model.buffers.at(view.buffer);
  std::vector<T> out(accessor.count);
  EXPECT_GE(view.byteLength, accessor.count * sizeof(T));
  // The two offsets add up: the view's place in the buffer and the accessor's place in the view.
  std::memcpy(out.data(),
              buffer.data.data() + view.byteOffset + accessor.byteOffset,
              accessor.count * sizeof(T));
  return out;
}

// A warning counts as a failure too, so a file that the loader merely tolerates does not pass. The
// result is returned so that the caller can stop with ASSERT_TRUE before using the model.
bool loadGlb(const std::string& path, tinygltf::Model& model) {
  tinygltf::TinyGLTF loader;
  std::string error, warning;
  const bool loaded = loader.LoadBinaryFromFile(&model, &error, &warning, path);
  EXPECT_TRUE(loaded) << error;
  EXPECT_EQ(warning, "");
  return loaded;
}

// Reads exports and the maps they came from side by side.
void expectImagesMatch(const std::string& dir, const Maps& m) {
  // normals.exr: world axes (b, -a, c) with red = x, i.e. OpenCV's blue,
  // green, red = z, y, x.
  const cv::Mat exr = cv::imread(dir + "normals.exr", cv::IMREAD_UNCHANGED);
  // An image that could not be read is an empty Mat of type CV_8UC1, so the type check also
  // catches a missing file, before at() is used on it.
  ASSERT_EQ(exr.type(), CV_32FC3);
  ASSERT_EQ(exr.size(), m.normals.size());
  const cv::Mat png = cv::imread(dir + "normals.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(png.type(), CV_16UC3);
  for (int r = 0; r < m.normals.rows; ++r) {
    for (int c = 0; c < m.normals.cols; ++c) {
      const cv::Vec3f n = m.normals.at<cv::Vec3f>(r, c);
      // Turns the normal from the light matrix's axes to the world's: (0.1, 0.2, 0.97) becomes
      // (0.2, -0.1, 0.97).
      const cv::Vec3f world(n[1], -n[0], n[2]);
      const cv::Vec3f stored = exr.at<cv::Vec3f>(r, c);
      const cv::Vec3w encoded = png.at<cv::Vec3w>(r, c);
      // Channel 2 - k undoes OpenCV's blue, green, red order: axis x is in channel 2 and z in
      // channel 0.
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(stored[2 - k], world[k]) << r << "," << c << " axis " << k;
        // The PNG maps -1..1 onto 0..65535, so a component of 0 falls on 32767.5. The margin of
        // just over one half allows for rounding to the nearest integer in either direction.
        EXPECT_NEAR(encoded[2 - k], (world[k] + 1.0) / 2.0 * 65535.0, 0.51)
            << r << "," << c << " axis " << k;
      }
    }
  }

  const cv::Mat heights = cv::imread(dir + "heights.exr", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(heights.type(), CV_32FC1);
  for (int r = 0; r < m.heights.rows; ++r) {
    for (int c = 0; c < m.heights.cols; ++c) {
      const float h = heights.at<float>(r, c);
      const float source = m.heights.at<float>(r, c);
      // Masked pixels and NaN heights are both stored as NaN, which has to be tested with isnan
      // because NaN equals nothing. An infinite height is not NaN and has to come back unchanged
      // through the other branch.
      if ((!m.mask.empty() && m.mask.at<uchar>(r, c) == 0) ||
          std::isnan(source)) {
        EXPECT_TRUE(std::isnan(h)) << r << "," << c;
      } else {
        EXPECT_EQ(h, m.heights.at<float>(r, c)) << r << "," << c;
      }
    }
  }

  // Made from the same inputs as the export's albedo, so the float file has to agree exactly: a
  // maximum norm of 0 means no channel of any pixel differs.
  const cv::Mat albedo =
      computeAlbedo(m.normals, m.lights, m.colour, {}, m.mask);
  const cv::Mat albedoExr =
      cv::imread(dir + "albedo.exr", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(albedoExr.type(), CV_32FC3);
  EXPECT_EQ(cv::norm(albedoExr, albedo, cv::NORM_INF), 0.0);
  const cv::Mat albedoPng =
      cv::imread(dir + "albedo.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(albedoPng.type(), CV_16UC3);
  cv::Mat expected16;
  // The PNG holds 0..1 as 0..65535, so values outside that range are clipped before scaling. The
  // expected values stay in floating point, and a difference of one step is allowed for rounding.
  cv::Mat clipped = cv::min(cv::max(albedo, 0.0), 1.0);
  clipped.convertTo(expected16, CV_32FC3, 65535.0);
  cv::Mat read16;
  albedoPng.convertTo(read16, CV_32FC3);
  EXPECT_LE(cv::norm(read16, expected16, cv::NORM_INF), 1.0);

  const cv::Mat texture = cv::imread(dir + "texture.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(texture.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(texture, m.texture, cv::NORM_INF), 0.0);
}

// Checks the arrays' sizes with ASSERT before the loop, which indexes them together. Those stop
// this helper only; the calling test goes on to its next check.
void expectPlyMatches(const std::string& path,
                      const Maps& m,
                      const RendererMesh& full) {
  const Ply ply = readPly(path);
  ASSERT_TRUE(ply.ok) << ply.why;
  const ExpectedMesh e = expectedMesh(m, full);
  ASSERT_EQ(ply.positions.size(), e.keptVertices.size());
  ASSERT_EQ(ply.indices, e.indices);
  const int rows = m.normals.rows, cols = m.normals.cols;
  for (size_t i = 0; i < e.keptVertices.size(); ++i) {
    const unsigned int v = e.keptVertices[i];
    // Bit for bit the renderer's vertex and its unnormalised normal.
    EXPECT_EQ(ply.positions[i], full.vertices[v]) << i;
    EXPECT_EQ(ply.normals[i], full.normals[v]) << i;
    // The texture is in OpenCV's blue, green, red order and the PLY in red, green, blue, so the
    // channels are swapped before comparing.
    const cv::Vec3b bgr = m.texture.at<cv::Vec3b>(pixelOfVertex(v, rows, cols));
    EXPECT_EQ(ply.colours[i], cv::Vec3b(bgr[2], bgr[1], bgr[0])) << i;
  }
}

// Checks the same geometry as the PLY, and also the texture coordinates, the bounds of the
// positions, and the base colour image. It reads albedo.exr from the same directory, so that file
// has to be exported first.
void expectGlbMatches(const std::string& path,
                      const Maps& m,
                      const RendererMesh& full) {
  tinygltf::Model model;
  ASSERT_TRUE(loadGlb(path, model));
  const ExpectedMesh e = expectedMesh(m, full);
  ASSERT_EQ(model.meshes.size(), 1u);
  const tinygltf::Primitive& primitive = model.meshes[0].primitives.at(0);
  EXPECT_EQ(primitive.mode, TINYGLTF_MODE_TRIANGLES);
  const auto positions =
      accessorData<glm::vec3>(model, primitive.attributes.at("POSITION"));
  const auto normals =
      accessorData<glm::vec3>(model, primitive.attributes.at("NORMAL"));
  const auto uvs =
      accessorData<glm::vec2>(model, primitive.attributes.at("TEXCOORD_0"));
  const auto indices = accessorData<unsigned int>(model, primitive.indices);
  ASSERT_EQ(positions.size(), e.keptVertices.size());
  EXPECT_EQ(indices, e.indices);
  // Start values far outside the mesh, so the first vertex replaces both. The bounds found in the
  // loop are then compared with those the file declares.
  glm::vec3 low(1e9f), high(-1e9f);
  for (size_t i = 0; i < e.keptVertices.size(); ++i) {
    const unsigned int v = e.keptVertices[i];
    EXPECT_EQ(positions[i], full.vertices[v]) << i;
    EXPECT_EQ(uvs[i], full.uvs[v]) << i;
    // glTF asks for unit normals, unlike the PLY, which keeps the renderer's lengths. The
    // normalised vectors are compared within a small margin because two square roots may round
    // differently.
    EXPECT_NEAR(
        glm::length(normals[i] - glm::normalize(full.normals[v])), 0.0f, 1e-6f)
        << i;
    low = glm::min(low, positions[i]);
    high = glm::max(high, positions[i]);
  }
  const tinygltf::Accessor& position =
      model.accessors[primitive.attributes.at("POSITION")];
  // glTF requires min and max on the position accessor. The loader keeps them as doubles, hence
  // the casts to float before the exact comparison.
  ASSERT_EQ(position.minValues.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(static_cast<float>(position.minValues[k]), low[k]);
    EXPECT_EQ(static_cast<float>(position.maxValues[k]), high[k]);
  }
  // The base colour decodes to the albedo exported beside it, clipped to
  // 8 bits, in red, green, blue; the normal and roughness textures follow.
  ASSERT_EQ(model.images.size(), 3u);
  const tinygltf::Image& image = model.images[0];
  // Cuts mesh.glb off the end of the path to get the directory, so the path passed in has to end
  // with that name.
  const cv::Mat albedo =
      cv::imread(path.substr(0, path.size() - std::string("mesh.glb").size()) +
                     "albedo.exr",
                 cv::IMREAD_UNCHANGED);
  ASSERT_EQ(albedo.type(), CV_32FC3);
  cv::Mat base;
  // convertTo rounds and saturates: 0.25 becomes 63.75 and is stored as 64, while an albedo of 1.2
  // is held at 255.
  albedo.convertTo(base, CV_8UC3, 255.0);
  ASSERT_EQ(image.width, base.cols);
  ASSERT_EQ(image.height, base.rows);
  ASSERT_GE(image.component, 3);
  const tinygltf::Material& material = model.materials.at(primitive.material);
  EXPECT_EQ(material.pbrMetallicRoughness.baseColorTexture.index, 0);
  for (int r = 0; r < image.height; ++r) {
    for (int c = 0; c < image.width; ++c) {
      // Steps by image.component, since the decoded picture may have a fourth channel. The cast to
      // size_t makes the index arithmetic wide enough for large pictures.
      const unsigned char* p =
          &image.image[(static_cast<size_t>(r) * image.width + c) *
                       image.component];
      const cv::Vec3b bgr = base.at<cv::Vec3b>(r, c);
      EXPECT_EQ(cv::Vec3b(p[2], p[1], p[0]), bgr) << r << "," << c;
    }
  }
}

struct ExportCase {
  // Becomes part of the test's name, so it has to be unique in the list and made of letters,
  // digits or underscores.
  const char* name;
  int rows, cols;
  bool masked;
  bool nonFiniteHeight;
};

class exportResultsRoundTrip : public ::testing::TestWithParam<ExportCase> {};

// Every file reads back as the maps in memory; the meshes are the
// renderer's own, less what a mask or a hole in the heights removes.
TEST_P(exportResultsRoundTrip, EveryFileReadsBackAsTheMaps) {
  const ExportCase& c = GetParam();
  Maps m = makeMaps(c.rows, c.cols);
  if (c.masked) {
    m.mask = cv::Mat(c.rows, c.cols, CV_8U, cv::Scalar(255));
    // Three kinds of gap: a disc at the top left corner, a lone pixel in the middle, and the whole
    // last column. The last one removes two vertex columns, because the extra column on the right
    // repeats the same pixels.
    cv::circle(m.mask, cv::Point(0, 0), 2, cv::Scalar(0), cv::FILLED);
    m.mask.at<uchar>(c.rows / 2, c.cols / 2) = 0;
    m.mask.col(c.cols - 1).setTo(0);
  }
  if (c.nonFiniteHeight) {
    // One hole inside the map and one at the bottom left pixel, which is the source of vertex 0.
    // With that vertex gone the remaining ones have to be renumbered from the very start.
    m.heights.at<float>(1, 2) = std::numeric_limits<float>::quiet_NaN();
    m.heights.at<float>(c.rows - 1, 0) = std::numeric_limits<float>::infinity();
  }
  TempDir dir;
  const std::string out = dir.path() + "a/b";  // created with its parent
  RunResults results = resultsOf(m);
  // Both numbers are exact in binary and short in decimal, so the text in material.json can be
  // searched for literally.
  results.specularIntensity = 0.25;
  results.specularPower = 7.5;
  Said output;
  const bool ok = exportRecorded(out, results, &output);
  ASSERT_TRUE(ok) << output.err;
  EXPECT_EQ(output.err, "");
  // A successful export reports one line for each of its ten files.
  EXPECT_EQ(lumevo_test::lineCount(output.out), 10) << output.out;
  const std::string d = out + "/";
  expectImagesMatch(d, m);

  const RendererMesh full = rendererMesh(m);
  expectPlyMatches(d + "mesh.ply", m, full);
  expectGlbMatches(d + "mesh.glb", m, full);

  const std::string material = readFile(d + "material.json");
  EXPECT_NE(material.find("\"specularIntensity\": 0.25"), std::string::npos)
      << material;
  EXPECT_NE(material.find("\"specularPower\": 7.5"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Maps,
    exportResultsRoundTrip,
    ::testing::Values(ExportCase{"OddSizes", 5, 7, false, false},
                      ExportCase{"TallerThanWide", 6, 3, false, false},
                      ExportCase{"OnePixel", 1, 1, false, false},
                      ExportCase{"Masked", 7, 9, true, false},
                      ExportCase{"HolesInTheHeights", 5, 6, false, true},
                      ExportCase{"MaskedWithHoles", 8, 8, true, true}),
    [](const ::testing::TestParamInfo<ExportCase>& info) {
      return std::string(info.param.name);
    });

// The full mesh: one vertex per pixel corner and two triangles per pixel,
// with known corners where the renderer puts them.
TEST(writeMeshPly, CountsAndKnownVerticesOfAFullGrid) {
  const int rows = 3, cols = 5;
  Maps m = makeMaps(rows, cols);
  TempDir dir;
  MeshCounts counts;
  std::string why;
  ASSERT_TRUE(writeMeshPly(dir.path() + "m.ply",
                           m.heights,
                           m.normals,
                           m.texture,
                           cv::Mat(),
                           &counts,
                           &why))
      << why;
  // 3 x 5 pixels have 4 x 6 = 24 corners, and two triangles per pixel make 30, or 90 indices.
  EXPECT_EQ(counts.vertices, 24u);
  EXPECT_EQ(counts.triangles, 30u);
  const Ply ply = readPly(dir.path() + "m.ply");
  ASSERT_TRUE(ply.ok) << ply.why;
  ASSERT_EQ(ply.positions.size(), 24u);
  ASSERT_EQ(ply.indices.size(), 90u);
  // Bottom-left corner: x = (0 - 2) / 3, y = (0 - 1) / 3, the height of the
  // bottom-left pixel (row 2, column 0) over 3 rows.
  EXPECT_EQ(
      ply.positions[0],
      glm::vec3(-2.0f / 3.0f, -1.0f / 3.0f, m.heights.at<float>(2, 0) / 3.0f));
  // Top-right corner repeats the top-right pixel (row 0, column 4).
  EXPECT_EQ(
      ply.positions[23],
      glm::vec3(3.0f / 3.0f, 2.0f / 3.0f, m.heights.at<float>(0, 4) / 3.0f));
  const cv::Vec3f n = m.normals.at<cv::Vec3f>(0, 4);
  // The normal gets the same turn to world axes as in normals.exr, and its length is kept.
  EXPECT_EQ(ply.normals[23], glm::vec3(n[1], -n[0], n[2]));
  // First cell: lower-right triangle, then upper-left, counter-clockwise.
  const std::vector<unsigned int> first(ply.indices.begin(),
                                        ply.indices.begin() + 6);
  // A vertex row holds 6 entries here, so 6 and 7 lie directly above 0 and 1.
  EXPECT_EQ(first, (std::vector<unsigned int>{0, 1, 7, 7, 6, 0}));
}

// Maps large enough that each of the mesh files' arrays is made in several
// bands of rows: the files still hold the renderer's mesh less what the mask
// and the holes remove, and an export on a pool gives every file byte for
// byte.
TEST(exportResults, MeshesOfManyBandsAreTheSameOnAPool) {
  const int rows = 520, cols = 610;
  Maps m = makeMaps(rows, cols);
  m.mask = cv::Mat(rows, cols, CV_8U, cv::Scalar(0));
  // Centred at (305, 260) with half axes of 302 and 255, so the mask keeps clear of the border and
  // the kept vertices are spread unevenly over the rows.
  cv::ellipse(m.mask,
              cv::Point(cols / 2, rows / 2),
              cv::Size(cols / 2 - 3, rows / 2 - 5),
              0,
              0,
              360,
              cv::Scalar(255),
              cv::FILLED);
  m.mask(cv::Rect(100, 200, 40, 30)).setTo(0);
  m.heights.at<float>(300, 300) = std::numeric_limits<float>::quiet_NaN();
  // Row 7 lies just inside the top of the ellipse, which begins at row 5, so this hole sits in the
  // first few kept rows and the NaN above near the centre.
  m.heights.at<float>(7, 305) = std::numeric_limits<float>::infinity();
  const RunResults results = resultsOf(m);
  TempDir dir;
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  ThreadPool pool(6);
  ASSERT_TRUE(exportResults(dir.path() + "alone", results, reporter));
  ASSERT_TRUE(exportResults(dir.path() + "pool", results, pool, reporter));
  const std::string alone = dir.path() + "alone/";
  const RendererMesh full = rendererMesh(m);
  expectPlyMatches(alone + "mesh.ply", m, full);
  expectGlbMatches(alone + "mesh.glb", m, full);
  // More than 8 MiB, which confirms that the maps are large enough for the test to mean something.
  EXPECT_GT(readFile(alone + "mesh.glb").size(), std::size_t(8) << 20);
  // The names come from the export without a pool. A file absent from the other directory reads as
  // empty and so differs from one with content.
  for (const auto& entry : std::filesystem::directory_iterator(alone)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(readFile(entry.path().string()) ==
                readFile(dir.path() + "pool/" + name))
        << name;
  }
}

TEST(writeMeshGlb, EverythingMaskedIsAnEmptySceneThatLoads) {
  Maps m = makeMaps(4, 4);
  m.mask = cv::Mat(4, 4, CV_8U, cv::Scalar(0));
  TempDir dir;
  MeshCounts counts;
  // There are no image bytes to embed, as the vector is empty; the writer has to cope with that as
  // well as with a mask that leaves nothing.
  ASSERT_TRUE(writeMeshGlb(dir.path() + "m.glb",
                           m.heights,
                           m.normals,
                           std::vector<unsigned char>(),
                           m.mask,
                           &counts));
  EXPECT_EQ(counts.triangles, 0u);
  tinygltf::Model model;
  ASSERT_TRUE(loadGlb(dir.path() + "m.glb", model));
  // An empty surface gives a scene without any mesh, since a glTF accessor has to have at least
  // one element. The PLY below keeps its full header with both counts at 0.
  EXPECT_TRUE(model.meshes.empty());
  ASSERT_TRUE(writeMeshPly(
      dir.path() + "m.ply", m.heights, m.normals, m.texture, m.mask, &counts));
  const Ply ply = readPly(dir.path() + "m.ply");
  ASSERT_TRUE(ply.ok) << ply.why;
  EXPECT_TRUE(ply.positions.empty());
  EXPECT_TRUE(ply.indices.empty());
}

// A texture of another size than the maps (one read from a file) colours
// each vertex with the texel over its pixel and is embedded unchanged.
TEST(writeMeshPly, TextureOfAnotherSizeIsSampledAtTheVertexPixel) {
  Maps m = makeMaps(4, 6);
  cv::Mat big;
  // Nearest-neighbour doubling turns each texel into a 2 x 2 block of one colour, so whichever
  // texel of the block is sampled, the result equals the small texture's pixel.
  cv::resize(m.texture, big, cv::Size(12, 8), 0, 0, cv::INTER_NEAREST);
  TempDir dir;
  ASSERT_TRUE(
      writeMeshPly(dir.path() + "m.ply", m.heights, m.normals, big, cv::Mat()));
  const Ply ply = readPly(dir.path() + "m.ply");
  ASSERT_TRUE(ply.ok) << ply.why;
  // Without a mask or holes no vertex is dropped, so position v in the file is also the renderer's
  // vertex index.
  for (size_t v = 0; v < ply.colours.size(); ++v) {
    const cv::Vec3b bgr = m.texture.at<cv::Vec3b>(
        pixelOfVertex(static_cast<unsigned int>(v), 4, 6));
    EXPECT_EQ(ply.colours[v], cv::Vec3b(bgr[2], bgr[1], bgr[0])) << v;
  }
}

// Light i's direction in both frames and the photograph it came from.
TEST(exportResults, LightsNameTheirFrameDirectionAndImage) {
  Maps m = makeMaps(3, 3);
  TempDir dir;
  RunResults results = resultsOf(m);
  // Quotes and a backslash are the characters JSON has to escape; the expected text below shows
  // each with a backslash before it.
  results.lightImages[2] = "/data/odd \"name\"\\x.png";
  ASSERT_TRUE(exportRecorded(dir.path(), results));
  const std::string json = readFile(dir.path() + "lights.json");
  // The groups are the index, the two directions and the image name with its quotes. Inside the
  // name a backslash takes the next character with it, so an escaped quote does not end the match.
  const std::regex entry(
      "\\{\"index\": ([0-9]+), \"direction\": \\[([^\\]]*)\\], \"world\": "
      "\\[([^\\]]*)\\], \"image\": (\"(?:[^\"\\\\]|\\\\.)*\")\\}");
  int count = 0;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), entry);
       it != std::sregex_iterator();
       ++it, ++count) {
    const int i = std::stoi((*it)[1]);
    EXPECT_EQ(i, count);
    float d[3], w[3];
    ASSERT_EQ(
        std::sscanf((*it)[2].str().c_str(), "%f, %f, %f", &d[0], &d[1], &d[2]),
        3);
    ASSERT_EQ(
        std::sscanf((*it)[3].str().c_str(), "%f, %f, %f", &w[0], &w[1], &w[2]),
        3);
    // Equality is exact, so the file has to print enough digits for a float to come back
    // unchanged.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(d[k], m.lights.at<float>(i, k));
    // The turn to world axes again: light 1, (0.5, 0, 0.866025), has to be listed as (0, -0.5,
    // 0.866025).
    EXPECT_EQ(w[0], d[1]);
    EXPECT_EQ(w[1], -d[0]);
    EXPECT_EQ(w[2], d[2]);
    if (i == 2) {
      EXPECT_EQ((*it)[4].str(), "\"/data/odd \\\"name\\\"\\\\x.png\"");
    } else {
      EXPECT_EQ((*it)[4].str(),
                "\"/data/chrome/chrome." + std::to_string(i) + ".png\"");
    }
  }
  // Without this the test would pass on a file in which the pattern matched nothing.
  EXPECT_EQ(count, 4) << json;
}

// Files that exist are replaced whole, and a link in their place is
// replaced rather than written through.
TEST(exportResults, ReplacesEarlierFilesAndLinks) {
  Maps m = makeMaps(3, 4);
  TempDir dir;
  const std::string outside = dir.path() + "outside.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // export starts.
  std::ofstream(outside) << "keep";
  fs::create_directories(dir.path() + "out");
  fs::create_symlink(outside, dir.path() + "out/mesh.ply");
  std::ofstream(dir.path() + "out/material.json") << "old";
  ASSERT_TRUE(exportRecorded(dir.path() + "out", resultsOf(m)));
  EXPECT_EQ(readFile(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.path() + "out/mesh.ply"));
  EXPECT_TRUE(readPly(dir.path() + "out/mesh.ply").ok);
  EXPECT_NE(readFile(dir.path() + "out/material.json").find("specularPower"),
            std::string::npos);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir.path() + "out")) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

struct RefusalCase {
  const char* name;
  // Spoils either the results or the directory just before the export. It is given the temporary
  // directory itself, below which the export goes to "out".
  std::function<void(RunResults&, const std::string& dir)> spoil;
};

class exportResultsRefuses : public ::testing::TestWithParam<RefusalCase> {};

// Inputs that cannot be exported give one line on standard error, false,
// and no file.
TEST_P(exportResultsRefuses, WithOneLineAndNoFile) {
  Maps m = makeMaps(4, 5);
  TempDir dir;
  RunResults results = resultsOf(m);
  // Runs after resultsOf and replaces whole members, so the maps in m stay intact.
  GetParam().spoil(results, dir.path());
  Said output;
  EXPECT_FALSE(exportRecorded(dir.path() + "out", results, &output));
  // One line in all, not one per file: the inputs are judged before any file is begun.
  EXPECT_EQ(lumevo_test::lineCount(output.err), 1) << output.err;
  EXPECT_EQ(output.err.rfind("Error: ", 0), 0u) << output.err;
  EXPECT_EQ(output.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs,
    exportResultsRefuses,
    ::testing::Values(RefusalCase{"HeightsOfAnotherSize",
                                  [](RunResults& r, const std::string&) {
                                    // The other maps have 4 rows and 5 columns, so only the row
                                    // count is wrong.
                                    r.heightMap =
                                        cv::Mat(3, 5, CV_32F, cv::Scalar(0));
                                  }},
                      RefusalCase{"NoNormals",
                                  [](RunResults& r, const std::string&) {
                                    r.normalMap = cv::Mat();
                                  }},
                      RefusalCase{"MaskOfAnotherType",
                                  [](RunResults& r, const std::string&) {
                                    // The size is right here; the float type is what has to be
                                    // refused.
                                    r.objectMask =
                                        cv::Mat(4, 5, CV_32F, cv::Scalar(1));
                                  }},
                      RefusalCase{"DirectoryIsAFile",
                                  [](RunResults&, const std::string& dir) {
                                    // A plain file takes the place of the export's directory, so
                                    // the directory cannot be made.
                                    std::ofstream(dir + "out") << "x";
                                  }}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
      return std::string(info.param.name);
    });

// Without the colour photographs there is no albedo: its two files are
// reported, and every other file is still written.
TEST(exportResults, MissingAlbedoInputsCostOnlyTheAlbedo) {
  Maps m = makeMaps(4, 5);
  RunResults results = resultsOf(m);
  // Leaves three photographs for four lights. Popping from the results' own vector does not change
  // m.colour.
  results.colourModelImages.pop_back();
  TempDir dir;
  Said output;
  bool ok = true;
  // The albedo's refusal is the reason given for its files, never a line of
  // its own on the console.
  const auto console = lumevo_test::captureOutput(
      [&] { ok = exportRecorded(dir.path(), results, &output); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.err, "");
  EXPECT_EQ(lumevo_test::lineCount(output.err), 2) << output.err;
  EXPECT_NE(output.err.find("albedo.exr could not be written: the albedo needs "
                            "one light per colour image"),
            std::string::npos)
      << output.err;
  // Ten files less the two of the albedo.
  EXPECT_EQ(lumevo_test::lineCount(output.out), 8);
  EXPECT_FALSE(fs::exists(dir.path() + "albedo.png"));
  // The GLB normally carries the albedo as its base colour and still has to be written without it.
  EXPECT_TRUE(fs::exists(dir.path() + "mesh.glb"));
}

// With the true lights, the exported normals of a rendered dome are its
// true normals to well within a degree, once turned back from world axes;
// the albedo comes back as the dome's colours.
TEST(exportResults, NormalsOfASynthesisedSetMatchTheTruth) {
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 3);
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(lights, 96, 72, 5);
  cv::Mat lightMatrix(12, 3, CV_32F);
  for (int i = 0; i < 12; ++i) {
    for (int k = 0; k < 3; ++k) lightMatrix.at<float>(i, k) = lights[i][k];
  }
  std::vector<cv::Mat> grey;
  for (const cv::Mat& image : set.images) {
    cv::Mat g;
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    grey.push_back(g);
  }
  // Twelve lights give twelve equations for three unknowns at a pixel, so the matrix has no
  // ordinary inverse. The SVD yields the 3 x 12 pseudo-inverse, the least-squares solution.
  cv::Mat pseudoInverse;
  cv::invert(lightMatrix, pseudoInverse, cv::DECOMP_SVD);
  cv::Mat normals(set.normals.size(), CV_32FC3, cv::Scalar::all(0));
  cv::Mat p(normals.size(), CV_32F, cv::Scalar(0));
  cv::Mat q = p.clone();
  lumevo_test::captureStdout(
      [&] { getSurfaceNormals(normals, p, q, pseudoInverse, grey); });

  RunResults results;
  // The heights are the true ones, since this test measures the normals and the albedo; the first
  // image merely fills the place of the texture.
  results.heightMap = set.heights;
  results.normalMap = normals;
  results.texture = set.images[0];
  results.lightDirections = lightMatrix;
  results.colourModelImages = set.images;
  TempDir dir;
  ASSERT_TRUE(exportRecorded(dir.path(), results));

  const cv::Mat exr =
      cv::imread(dir.path() + "normals.exr", cv::IMREAD_UNCHANGED);
  const cv::Mat albedo =
      cv::imread(dir.path() + "albedo.exr", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(exr.type(), CV_32FC3);
  ASSERT_EQ(albedo.type(), CV_32FC3);
  double angles = 0.0, albedoError = 0.0;
  int count = 0;
  for (int r = 0; r < exr.rows; ++r) {
    for (int c = 0; c < exr.cols; ++c) {
      // Pixels outside the dome have no true normal to compare with, so they stay out of both
      // averages.
      if (set.mask.at<uchar>(r, c) < 128) continue;
      // Blue, green, red = z, y, x; the light-matrix frame is (-y, x, z).
      const cv::Vec3f w = exr.at<cv::Vec3f>(r, c);
      // Undoes the turn and the channel order together: a normal (0.1, 0.2, 0.97) is stored as
      // (0.97, -0.1, 0.2) and comes back as it was.
      const cv::Vec3f found(-w[1], w[2], w[0]);
      const cv::Vec3f truth = set.normals.at<cv::Vec3f>(r, c);
      const double cosine =
          found.dot(truth) / (cv::norm(found) * cv::norm(truth));
      // Rounding can lift the cosine of two nearly equal vectors just above 1, where acos gives
      // NaN and would spoil the whole sum.
      angles += std::acos(std::clamp(cosine, -1.0, 1.0));
      albedoError +=
          cv::norm(albedo.at<cv::Vec3f>(r, c) - set.albedo.at<cv::Vec3f>(r, c),
                   cv::NORM_L1) /
          3;
      ++count;
    }
  }
  // Rules out a division by zero below and an average over too few pixels to be meaningful.
  ASSERT_GT(count, 1000);
  EXPECT_LE(angles / count * 180.0 / kPi, 1.0);
  EXPECT_LE(albedoError / count, 0.02);
}

// ---------------------------------------------------------------------------
// The program, run with its standard input closed or held open.

enum class Input { Closed, OpenPipe };

// Runs argv with the given standard input; a child still running after
// `limitSeconds` (one waiting on its input) is killed and reported as -2.
lumevo_test::CommandResult runWith(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env,
    Input input,
    int limitSeconds = 240) {
  // Output goes to temporary files and not to pipes, so the child cannot block on a full pipe
  // while the parent merely waits for it to end.
  lumevo_test::CommandResult result;
  char outName[] = "/tmp/lumevo-out-XXXXXX";
  char errName[] = "/tmp/lumevo-err-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so the names have to be writable arrays; they are used
  // again below to read and delete the files.
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  int pipeFds[2] = {-1, -1};
  if (input == Input::OpenPipe && pipe(pipeFds) != 0) return result;
  // Flushes the buffered output before the fork, so that the child does not start with a copy of
  // text still waiting to be written.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (input == Input::OpenPipe) {
      // The parent keeps the write end open and writes nothing, so a child that reads its input
      // waits there instead of seeing the end of the file. The copies in the child are closed once
      // descriptor 0 stands for the read end.
      dup2(pipeFds[0], STDIN_FILENO);
      close(pipeFds[0]);
      close(pipeFds[1]);
    } else {
      close(STDIN_FILENO);
    }
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    for (const auto& [name, value] : env) {
      // An empty value means that the variable is removed, not set to nothing; the tests use this
      // to take DISPLAY away.
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execv needs a null pointer after the last argument. The pointers refer to the strings in
    // argv, which live until the call.
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream flushing that
    // belong to the test program; 127 is the shell's status for a command that could not be run.
    _exit(127);
  }
  if (pipeFds[0] >= 0) close(pipeFds[0]);
  int status = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  bool ended = false;
  // Polls every 20 ms, because a blocking waitpid could not keep to the time limit.
  while (!ended) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // After the kill the second waitpid collects the child, so that no zombie remains. ended
      // stays false, which leads to -2 below.
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  // A child that died from a signal of its own also gives -2, since only a normal exit has a
  // status.
  result.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  close(outFd);
  close(errFd);
  result.out = readFile(outName);
  result.err = readFile(errName);
  unlink(outName);
  unlink(errName);
  return result;
}

// Gives its tests one small synthetic data set, since making it for each test would be slow. Runs
// write caches such as dome.texture1.png into that shared root, so a test must not assume that it
// starts without them.
class lumevoWithoutWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    lumevo_synth::PsmOptions options;
    options.width = 64;
    options.height = 48;
    options.chromeSize = 256;
    std::string error;
    ASSERT_TRUE(lumevo_synth::writePsmDataSet(root_->path(), options, error))
        << error;
  }
  static void TearDownTestSuite() {
    // Deleting the object is what ends the TempDir; the null pointer lets the next suite start
    // afresh.
    delete root_;
    root_ = nullptr;
  }
  static std::string lumevo() {
    return lumevo_test::builtProgram("apps/lumevo/lumevo");
  }
  static TempDir* root_;
};

TempDir* lumevoWithoutWindow::root_ = nullptr;

// Every stage and every export, no window, nothing read from the closed
// standard input; the files hold the run's maps.
TEST_F(lumevoWithoutWindow, ExportsEverythingWithStandardInputClosed) {
  TempDir out;
  const auto result =
      runWith({lumevo(), "--no-window", "dome", "--export", out.path() + "x"},
              {{"LUMEVO_DATA_ROOT", root_->path()}, {"DISPLAY", ""}},
              Input::Closed);
  ASSERT_EQ(result.status, 0) << result.err;
  // The set has no ChArUco photographs, which the calibration reports; no
  // export may fail.
  EXPECT_EQ(result.err.find(out.path()), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("GLFW"), std::string::npos);
  EXPECT_EQ(result.out.find("Rendering"), std::string::npos);
  for (const char* name : {"normals.exr",
                           "normals.png",
                           "heights.exr",
                           "albedo.exr",
                           "albedo.png",
                           "texture.png",
                           "lights.json",
                           "material.json",
                           "mesh.ply",
                           "mesh.glb"}) {
    EXPECT_NE(result.out.find("Exported " + out.path() + "x/" + name + "\n"),
              std::string::npos)
        << name;
  }
  const Ply ply = readPly(out.path() + "x/mesh.ply");
  ASSERT_TRUE(ply.ok) << ply.why;
  // A map of 64 x 48 pixels without a mask gives the full grid: 65 x 49 = 3185 vertices and 18432
  // indices.
  EXPECT_EQ(ply.positions.size(), 65u * 49u);
  EXPECT_EQ(ply.indices.size(), 6u * 64u * 48u);
  const cv::Mat texture =
      cv::imread(root_->path() + "2017-12-04/dome/dome.texture1.png");
  const cv::Mat exported = cv::imread(out.path() + "x/texture.png");
  ASSERT_FALSE(texture.empty());
  EXPECT_EQ(cv::norm(texture, exported, cv::NORM_INF), 0.0);
  const std::string material = readFile(out.path() + "x/material.json");
  // Compared as a whole, so the test also fixes the file's layout and the values of a run that
  // sets neither.
  EXPECT_EQ(material,
            "{\n  \"specularIntensity\": 0.5,\n  \"specularPower\": 2\n}\n");
  const std::string lights = readFile(out.path() + "x/lights.json");
  EXPECT_NE(lights.find("2017-12-04/chrome/chrome.11.png\""),
            std::string::npos);

  // Without --export the run ends as quietly, after the stages.
  const auto bare =
      runWith({lumevo(), "dome", "--no-window"},
              {{"LUMEVO_DATA_ROOT", root_->path()}, {"DISPLAY", ""}},
              Input::Closed);
  // Here --no-window follows the object's name, so both orders have to be accepted.
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_NE(bare.out.find("Height map has been created."), std::string::npos);
}

// Without a display the window cannot open; with standard input a pipe that
// stays open, the run must not wait for a key there, and --screenshot says
// at once what it needs.
TEST_F(lumevoWithoutWindow, NoDisplayEndsWithoutWaitingForAKey) {
  // The empty values remove both variables, so neither X11 nor Wayland is offered to the child.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"LUMEVO_DATA_ROOT", root_->path()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""}};
  TempDir out;
  const auto shot =
      runWith({lumevo(), "--screenshot", out.path() + "s.png", "dome"},
              env,
              Input::OpenPipe,
              60);
  EXPECT_EQ(shot.status, 1) << shot.err;
  EXPECT_EQ(shot.err,
            "Error: --screenshot needs a display; run it under xvfb-run where "
            "there is none.\n");
  EXPECT_EQ(shot.out, "") << "no stage ran";
  EXPECT_FALSE(fs::exists(out.path() + "s.png"));

  const auto window = runWith({lumevo(), "dome"}, env, Input::OpenPipe, 120);
  // A run that waited for a key would be killed after 120 seconds and give -2, so a status of 1
  // shows that it ended by itself.
  EXPECT_EQ(window.status, 1) << window.err;
  EXPECT_NE(window.err.find("Failed to initialise GLFW.\n"), std::string::npos);
  EXPECT_NE(window.err.find("Error: the renderer could not be set up."),
            std::string::npos);
}

// A suite of its own, for which the inherited set-up makes a new data set in the same static
// pointer. That works because one suite is torn down before the next begins.
class lumevoScreenshot : public lumevoWithoutWindow {};

// A picture that cannot be saved is a failed run, said in one line.
TEST_F(lumevoScreenshot, AFileThatCannotBeWrittenIsAFailure) {
  LUMEVO_REQUIRE_DISPLAY();
  TempDir out;
  // The directory "missing" is not created, so opening the file fails with the system message
  // expected below.
  const std::string shot = out.path() + "missing/s.png";
  const auto result = runWith({lumevo(), "--screenshot", shot, "dome"},
                              {{"LUMEVO_DATA_ROOT", root_->path()}},
                              Input::OpenPipe,
                              120);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("Error: the screenshot " + shot +
                            " could not be saved: No such file or "
                            "directory."),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("Screenshot saved"), std::string::npos);
}

// The README's command on a real object: the cat at half size.
TEST(lumevoExport, RealObjectAtHalfSize) {
  LUMEVO_REQUIRE_SHARED_DATA();
  TempDir root;
  const std::string from =
      lumevo_test::sharedDataDirectory() + "psm/2017-12-04/";
  for (const std::string set : {"chrome", "cat"}) {
    // The program stores its caches beside the photographs, so it gets a copy and the shared data
    // stay as they are.
    lumevo_test::copyTree(from + set, root.path() + "2017-12-04/" + set);
  }
  const std::string out = root.path() + "out/";
  const auto result = runWith({lumevo_test::builtProgram("apps/lumevo/lumevo"),
                               "--no-window",
                               "--export",
                               out,
                               "cat",
                               "chrome",
                               "2"},
                              {{"LUMEVO_DATA_ROOT", root.path()}},
                              Input::Closed);
  ASSERT_EQ(result.status, 0) << result.err;
  const cv::Mat normals = cv::imread(out + "normals.exr", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(normals.type(), CV_32FC3);
  EXPECT_EQ(normals.size(), cv::Size(256, 170));
  // The cat faces the camera: its normals point towards it on the whole.
  const cv::Scalar mean = cv::mean(normals);
  EXPECT_GT(mean[0], 0.5) << "z is the blue channel";
  const Ply ply = readPly(out + "mesh.ply");
  ASSERT_TRUE(ply.ok) << ply.why;
  // 256 x 170 pixels make 257 x 171 = 43947 vertices, so the scale factor reached the mesh and not
  // just the images.
  EXPECT_EQ(ply.positions.size(), 257u * 171u);
  EXPECT_EQ(ply.indices.size(), 6u * 256u * 170u);
  tinygltf::Model model;
  ASSERT_TRUE(loadGlb(out + "mesh.glb", model));
  EXPECT_EQ(model.images.at(0).width, 256);
}

}  // namespace
