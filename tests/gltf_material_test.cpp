// mesh.glb's physically based material: what other programs read from it,
// checked as they would read it, and the official validator's verdict on
// every kind of export.
#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "export.hpp"
#include "material_maps.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "test_support.hpp"

namespace {

// Width and height differ on purpose of the checks below: an export that swapped them would fail
// the image size assertions, and the texel index r * kCols + c would go astray.
constexpr int kCols = 48;
constexpr int kRows = 36;

// A small bumpy dome with its photographs, as a run hands it to the exports.
RunResults domeResults() {
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 5);
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(lights, kCols, kRows, 5);
  RunResults results;
  results.heightMap = set.heights;
  results.normalMap = set.normals;
  results.texture = set.images[0];
  // One row per light, in the order of the images, with x, y and z in the three columns.
  results.lightDirections.create(12, 3, CV_32F);
  for (int i = 0; i < 12; ++i)
    for (int c = 0; c < 3; ++c)
      results.lightDirections.at<float>(i, c) = lights[i][c];
  // With no mask, no specular map and no mesh error set here, this is the whole-frame case with
  // one lobe for all pixels; tests change single fields of their own result from here.
  results.colourModelImages = set.images;
  results.specularIntensity = 0.3;
  results.specularPower = 16;
  return results;
}

// A map with the lobe changing across the frame.
cv::Mat varyingSpecularMap() {
  // Channel 0 is the intensity and grows along the columns from 0.1 to about 0.59; channel 1 is
  // the power and grows down the rows from 2 to about 99.2. Each value changes along one axis
  // only, so a transposed or channel-swapped map cannot pass for the right one.
  cv::Mat map(kRows, kCols, CV_32FC2);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      map.at<cv::Vec2f>(r, c) =
          cv::Vec2f(0.1f + 0.5f * c / kCols, 2.0f + 100.0f * r / kRows);
  return map;
}

// The export's own result travels out of the callback through the captured flag. Callers join file
// names straight onto the directory, so the path has to end in a separator.
bool exportTo(const std::string& directory, const RunResults& results) {
  bool written = false;
  lumevo_test::reportedBy(
      [&](Reporter& r) { written = exportResults(directory, results, r); });
  return written;
}

bool loadGlb(const std::string& path, tinygltf::Model& model) {
  tinygltf::TinyGLTF loader;
  std::string error, warning;
  return loader.LoadBinaryFromFile(&model, &error, &warning, path);
}

std::vector<unsigned char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

// The pointer reaches into the model's own buffer, so it lasts only as long as the model does. The
// view's stride and the component type are not looked at: callers step through tightly packed
// floats, 3 per normal and 4 per tangent.
const float* accessorFloats(const tinygltf::Model& model, int accessor) {
  const tinygltf::Accessor& a = model.accessors[accessor];
  const tinygltf::BufferView& v = model.bufferViews[a.bufferView];
  return reinterpret_cast<const float*>(model.buffers[v.buffer].data.data() +
                                        v.byteOffset + a.byteOffset);
}

// A zero vector has no direction and would divide by zero, so it becomes the normal that faces
// straight along +z.
cv::Vec3d unit(cv::Vec3d v) {
  const double length = cv::norm(v);
  return length > 0 ? v / length : cv::Vec3d(0, 0, 1);
}

// A renderer's view of the normal texture: at each texel's centre the
// interpolated normal and tangent of the quad's four corners (the file's own
// attributes), bitangent = normal x tangent (w = 1), and the texel decoded
// from 0..255 to -1..1, gives back each pixel's own normal within the
// texture's 8-bit steps.
TEST(mesh_glb, NormalTextureGivesEachPixelsNormalBackInTheFilesTangentFrame) {
  lumevo_test::TempDir dir;
  const RunResults results = domeResults();
  ASSERT_TRUE(exportTo(dir.path(), results));
  tinygltf::Model model;
  ASSERT_TRUE(loadGlb(dir.path() + "mesh.glb", model));
  ASSERT_EQ(model.materials.size(), 1u);
  const tinygltf::Material& material = model.materials[0];
  // tinygltf leaves an index at -1 when the material has no such texture, which would then index
  // the texture list out of range.
  ASSERT_GE(material.normalTexture.index, 0);
  const tinygltf::Primitive& primitive = model.meshes[0].primitives[0];
  ASSERT_TRUE(primitive.attributes.count("TANGENT"));
  const float* normals =
      accessorFloats(model, primitive.attributes.at("NORMAL"));
  const float* tangents =
      accessorFloats(model, primitive.attributes.at("TANGENT"));
  // A material names a texture, and the texture names the image that holds the pixels, hence the
  // two lookups.
  const tinygltf::Image& image =
      model.images[model.textures[material.normalTexture.index].source];
  ASSERT_EQ(image.width, kCols);
  ASSERT_EQ(image.height, kRows);
  const int channels = image.component;
  double worst = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      // Without a mask every corner is kept, bottom row first.
      const int y0 = kRows - 1 - r, y1 = kRows - r;
      // The vertices form a grid of 49 by 37, one more than the pixels each way. Pixel (0, 0) at
      // the top left has y0 = 35 and y1 = 36, so its corners are 1715, 1716, 1764 and 1765; the
      // bottom left pixel has 0, 1, 49 and 50.
      const int corners[4] = {y0 * (kCols + 1) + c,
                              y0 * (kCols + 1) + c + 1,
                              y1 * (kCols + 1) + c,
                              y1 * (kCols + 1) + c + 1};
      // At the texel's centre all four corners weigh the same, so a plain sum points the same way
      // as the average, and unit() removes the scale.
      cv::Vec3d n(0, 0, 0), t(0, 0, 0);
      for (int v : corners) {
        n += cv::Vec3d(normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]);
        t += cv::Vec3d(
            tangents[4 * v], tangents[4 * v + 1], tangents[4 * v + 2]);
        // The bitangent below is taken as n x t without a sign; a w of -1 would flip it.
        ASSERT_EQ(tangents[4 * v + 3], 1.0f);
      }
      n = unit(n);
      // The interpolated tangent need not be perpendicular to the interpolated normal, so its part
      // along n is removed first; only then are t, b and n an orthonormal frame.
      t = unit(t - t.dot(n) * n);
      const cv::Vec3d b = n.cross(t);
      const unsigned char* texel =
          &image.image[(static_cast<size_t>(r) * kCols + c) * channels];
      const cv::Vec3d ts(
          texel[0] / 127.5 - 1, texel[1] / 127.5 - 1, texel[2] / 127.5 - 1);
      const cv::Vec3d shading = unit(ts[0] * t + ts[1] * b + ts[2] * n);
      const cv::Vec3f& stored = results.normalMap.at<cv::Vec3f>(r, c);
      // Mesh y runs up while image rows run down, so the stored first component changes sign and
      // becomes y, and the second becomes x: (0.6, 0, 0.8) turns into (0, -0.6, 0.8).
      const cv::Vec3d truth = unit(cv::Vec3d(stored[1], -stored[0], stored[2]));
      // Rounding can lift the dot product of two unit vectors just above 1, where acos gives NaN;
      // std::max would then keep the old worst and drop the pixel unnoticed.
      worst = std::max(worst, std::acos(std::min(1.0, shading.dot(truth))));
    }
  }
  // The angle is in radians until here. Rounding to 8 bits moves a component by up to 1/255, about
  // 0.22 degrees, so one degree leaves room for all three components together.
  EXPECT_LT(worst * 180 / CV_PI, 1.0);
}

// The geometry is the plain export's, byte for byte: the material's data
// follows it.
TEST(mesh_glb, MaterialLeavesTheGeometryBytesAsTheyWere) {
  lumevo_test::TempDir dir;
  const RunResults results = domeResults();
  ASSERT_TRUE(exportTo(dir.path(), results));
  ASSERT_TRUE(writeMeshGlb(dir.path() + "plain.glb",
                           results.heightMap,
                           results.normalMap,
                           std::vector<unsigned char>(),
                           cv::Mat()));
  tinygltf::Model plain, rich;
  ASSERT_TRUE(loadGlb(dir.path() + "plain.glb", plain));
  ASSERT_TRUE(loadGlb(dir.path() + "mesh.glb", rich));
  // The plain export's fourth view closes its geometry, so the end of that view is the number of
  // bytes to compare.
  const tinygltf::BufferView& last = plain.bufferViews[3];
  const size_t geometry = last.byteOffset + last.byteLength;
  // Without this check memcmp could read past the end of a shorter buffer.
  ASSERT_GE(rich.buffers[0].data.size(), geometry);
  EXPECT_EQ(
      0,
      std::memcmp(
          plain.buffers[0].data.data(), rich.buffers[0].data.data(), geometry));
  // Equal bytes are not enough: each view must also start at the same place for the accessors to
  // read the same data.
  for (int view = 0; view < 4; ++view) {
    EXPECT_EQ(plain.bufferViews[view].byteOffset,
              rich.bufferViews[view].byteOffset);
  }
}

// The first two values go into the results; the others are what the file must then hold.
struct MappingCase {
  double intensity, power;
  int roughness;  // green of the metallic-roughness texture, 0..255
  double specularFactor, colourFactor;
};

class pbrMapping : public ::testing::TestWithParam<MappingCase> {};

// roughness = (2P + 1)^(-1/4); F0 = 4I / (2P + 1) = 0.04 x factor x colour,
// worked out by hand.
TEST_P(pbrMapping, PhongValuesBecomeRoughnessAndReflectance) {
  const MappingCase& m = GetParam();
  lumevo_test::TempDir dir;
  RunResults results = domeResults();
  results.specularIntensity = m.intensity;
  results.specularPower = m.power;
  ASSERT_TRUE(exportTo(dir.path(), results));
  tinygltf::Model model;
  ASSERT_TRUE(loadGlb(dir.path() + "mesh.glb", model));
  const tinygltf::Material& material = model.materials[0];
  const auto& pbr = material.pbrMetallicRoughness;
  // glTF multiplies these factors with the texture, so a roughness factor of 1 lets the texture's
  // green value stand as the roughness itself.
  EXPECT_EQ(pbr.metallicFactor, 0.0);
  EXPECT_EQ(pbr.roughnessFactor, 1.0);
  ASSERT_GE(pbr.metallicRoughnessTexture.index, 0);
  const tinygltf::Image& image =
      model.images[model.textures[pbr.metallicRoughnessTexture.index].source];
  // No specular map is set, so one lobe covers the frame and every texel must hold the same value.
  for (size_t p = 0; p < image.image.size(); p += image.component) {
    ASSERT_EQ(image.image[p + 1], m.roughness);
    ASSERT_EQ(image.image[p + 2], 0);  // metalness
  }
  ASSERT_TRUE(material.extensions.count("KHR_materials_specular"));
  const tinygltf::Value& specular =
      material.extensions.at("KHR_materials_specular");
  EXPECT_NEAR(specular.Get("specularFactor").GetNumberAsDouble(),
              m.specularFactor,
              1e-3);
  EXPECT_NEAR(specular.Get("specularColorFactor").Get(1).GetNumberAsDouble(),
              m.colourFactor,
              1e-3);
  ASSERT_GE(pbr.baseColorTexture.index, 0);
}

// For 0.3 and 16, 2P + 1 = 33: roughness is 33^(-1/4) = 0.417, or 106 of 255, and F0 = 1.2 / 33 =
// 0.0364, which is 0.9091 of 0.04. For 0.5 and 2, F0 = 2 / 5 = 0.4, ten times 0.04; the specular
// factor stops at 1, so the colour factor carries the 10.
INSTANTIATE_TEST_SUITE_P(
    Table,
    pbrMapping,
    ::testing::Values(MappingCase{0.3, 16, 106, 0.9091, 1.0},
                      // The render defaults: a bright, wide lobe.
                      MappingCase{0.5, 2, 171, 1.0, 10.0},
                      MappingCase{0.8, 128, 64, 0.3113, 1.0},
                      // A matte surface reflects nothing.
                      MappingCase{0.0, 2, 171, 0.0, 1.0}));

TEST(mesh_glb, PerPixelMapsDriveTheRoughnessAndSpecularTextures) {
  lumevo_test::TempDir dir;
  RunResults results = domeResults();
  results.specularMap = varyingSpecularMap();
  ASSERT_TRUE(exportTo(dir.path(), results));
  const cv::Mat back = exports::readSpecularExr(dir.path() + "specular.exr");
  // cv::norm needs both matrices to have the same type, so this comes first. The infinity norm is
  // the largest single difference, and zero means that the file gives every float back exactly.
  ASSERT_EQ(back.type(), CV_32FC2);
  EXPECT_EQ(cv::norm(back, results.specularMap, cv::NORM_INF), 0.0);
  tinygltf::Model model;
  ASSERT_TRUE(loadGlb(dir.path() + "mesh.glb", model));
  const tinygltf::Material& material = model.materials[0];
  const tinygltf::Image& roughness =
      model.images[model
                       .textures[material.pbrMetallicRoughness
                                     .metallicRoughnessTexture.index]
                       .source];
  const tinygltf::Value& extension =
      material.extensions.at("KHR_materials_specular");
  const int specularIndex =
      extension.Get("specularTexture").Get("index").GetNumberAsInt();
  const tinygltf::Image& specular =
      model.images[model.textures[specularIndex].source];
  // The specular strength sits in the alpha channel, which the loop reads at offset 3 of 4.
  ASSERT_EQ(specular.component, 4);
  // One colour factor serves the whole frame, so the variation between pixels has to come from the
  // texture.
  const double colour =
      extension.Get("specularColorFactor").Get(0).GetNumberAsDouble();
  // The strides sample 6 rows and 10 columns, the last row, 35, included.
  for (int r = 0; r < kRows; r += 7) {
    for (int c = 0; c < kCols; c += 5) {
      const cv::Vec2f own = results.specularMap.at<cv::Vec2f>(r, c);
      const size_t at = static_cast<size_t>(r) * kCols + c;
      // Rounding to 8 bits is off by at most half a step; the 1e-9 covers floating-point error at
      // the exact half.
      EXPECT_NEAR(roughness.image[at * roughness.component + 1] / 255.0,
                  exports::roughnessOfPower(own[1]),
                  0.5 / 255 + 1e-9);
      // The half step grows with the colour factor, since the stored alpha is scaled by 0.04 x
      // colour to give the reflectance.
      EXPECT_NEAR(0.04 * colour * specular.image[at * 4 + 3] / 255.0,
                  exports::reflectanceOfLobe(own[0], own[1]),
                  0.04 * colour * 0.5 / 255 + 1e-9);
    }
  }
}

// ---------------------------------------------------------------------------
// The official validator, run with node over every kind of export.

#ifndef LUMEVO_NODE
#define LUMEVO_NODE ""
#endif
#ifndef LUMEVO_GLTF_VALIDATOR_DIR
#define LUMEVO_GLTF_VALIDATOR_DIR ""
#endif

std::string validatorDirectory() {
  // A variable set at run time wins over the directory configured at build time, even when it is
  // set to an empty string.
  const char* set = std::getenv("LUMEVO_GLTF_VALIDATOR");
  return set != nullptr ? set : LUMEVO_GLTF_VALIDATOR_DIR;
}

bool validatorAvailable(std::string& why) {
  const std::string node = LUMEVO_NODE;
  // CMake's find_program leaves a value ending in NOTFOUND when it finds nothing, so a non-empty
  // string alone does not prove that node exists.
  if (node.empty() || node.find("NOTFOUND") != std::string::npos) {
    why = "node was not found when the tests were configured";
    return false;
  }
  // Opening the package's manifest serves as the test that the module is installed; its content is
  // not read.
  std::ifstream module(validatorDirectory() + "/gltf-validator/package.json");
  if (!module) {
    why = "gltf-validator is not installed in " + validatorDirectory() +
          " (scripts/install-deps.sh installs it)";
    return false;
  }
  return true;
}

// The validator's lines for `file`; the first reads
// "FILE errors E warnings W infos I".
std::string validate(const std::string& file) {
  // The leading assignment hands the directory to the script's environment, and the quotes keep
  // paths with spaces whole. With 2>&1 node's own error messages land in the report too, so a
  // failed start shows up in the test's output.
  const std::string command =
      "LUMEVO_GLTF_VALIDATOR='" + validatorDirectory() + "' '" + LUMEVO_NODE +
      "' '" + LUMEVO_SOURCE_DIR "/tests/gltf/validate.js' '" + file + "' 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // An empty report lacks the line the test looks for, so a pipe that could not be opened counts
  // as a failure, not as a pass.
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The exit status is not used; the verdict rests on the text alone.
  pclose(pipe);
  return out;
}

struct ExportCase {
  const char* name;
  // A plain function pointer accepts only lambdas without captures, which is why the cases below
  // fetch their mask from a function.
  void (*shape)(RunResults&);
};

class gltfValidator : public ::testing::TestWithParam<ExportCase> {};

TEST_P(gltfValidator, ReportsNoErrorAndNoWarning) {
  std::string why;
  if (!validatorAvailable(why)) {
    // A missing validator only skips the test on a developer's machine, but under CI it fails, so
    // the check cannot drop out silently there. Both macros return from the test.
    if (std::getenv("CI") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }
  lumevo_test::TempDir dir;
  RunResults results = domeResults();
  GetParam().shape(results);
  exportTo(dir.path(), results);
  const std::string report = validate(dir.path() + "mesh.glb");
  // The surrounding spaces make the counts match as whole numbers. Infos are not counted, and the
  // full report is printed on failure.
  EXPECT_NE(report.find(" errors 0 warnings 0 "), std::string::npos) << report;
}

const lumevo_synth::ObjectSet& maskSource() {
  // Rendered once, on the first call, with the same arguments as domeResults(), so the mask lies
  // on the same dome pixel for pixel. Change both together.
  static const lumevo_synth::ObjectSet set = lumevo_synth::renderBumpyDome(
      lumevo_synth::makeLightDirections(12, 5), kCols, kRows, 5);
  return set;
}

INSTANTIATE_TEST_SUITE_P(
    Exports,
    gltfValidator,
    ::testing::Values(
        ExportCase{"WholeFrame", [](RunResults&) {}},
        ExportCase{"Masked",
                   [](RunResults& r) { r.objectMask = maskSource().mask; }},
        ExportCase{"PerPixelSpecular",
                   [](RunResults& r) {
                     r.objectMask = maskSource().mask;
                     r.specularMap = varyingSpecularMap();
                   }},
        ExportCase{"EverythingMasked",
                   [](RunResults& r) {
                     // With every pixel masked out there is no object left to mesh; the file must
                     // still satisfy the validator.
                     r.objectMask = cv::Mat::zeros(kRows, kCols, CV_8UC1);
                   }},
        ExportCase{"TextureForBaseColour",
                   [](RunResults& r) { r.colourModelImages.clear(); }},
        ExportCase{
            "UnsolvedNormals",
            [](RunResults& r) {
              // Copies of a cv::Mat share their pixels, so the clone keeps the zeros written next
              // out of any other matrix that holds this data.
              r.normalMap = r.normalMap.clone();
              // The rectangle covers columns 5 to 14 and rows 5 to 12: 80 pixels whose normal has
              // no length and so cannot simply be normalized.
              r.normalMap(cv::Rect(5, 5, 10, 8)).setTo(cv::Scalar(0, 0, 0));
            }},
        ExportCase{"Simplified", [](RunResults& r) { r.meshError = 0.5; }},
        ExportCase{"SimplifiedMasked",
                   [](RunResults& r) {
                     r.objectMask = maskSource().mask;
                     r.meshError = 0.1;
                   }},
        ExportCase{"MatteDefaults",
                   [](RunResults& r) {
                     // Zero intensity gives zero reflectance whatever the power, while 4096 gives
                     // a roughness of 8193^(-1/4), about 0.105.
                     r.specularIntensity = 0.0;
                     r.specularPower = 4096;
                   }}),
    [](const ::testing::TestParamInfo<ExportCase>& info) {
      // GoogleTest appends this to the test's name, so each case name must be unique and made of
      // letters and digits.
      return std::string(info.param.name);
    });

}  // namespace
