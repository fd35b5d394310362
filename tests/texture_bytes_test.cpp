#include "texture_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "export.hpp"
#include "png_chunks.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

using lumevo_test::TempDir;

// OpenCV reads this once, at its first EXR call.
const bool kExrEnabled = [] {
  setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
  return true;
}();

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::vector<unsigned char>& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()),
             static_cast<std::streamsize>(b.size()));
}

cv::Mat drawnTexture() {
  cv::Mat texture(29, 41, CV_8UC3);
  for (int r = 0; r < texture.rows; ++r) {
    for (int c = 0; c < texture.cols; ++c) {
      texture.at<cv::Vec3b>(r, c) =
          cv::Vec3b(static_cast<uchar>(7 * r + c),
                    static_cast<uchar>(11 * c),
                    static_cast<uchar>((r * c) % 256));
    }
  }
  return texture;
}

std::vector<unsigned char> png(const cv::Mat& image,
                               const std::vector<int>& parameters = {}) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(".png", image, bytes, parameters));
  return bytes;
}

struct FileCase {
  const char* name;
  // The bytes put at the texture file's path (nothing: no file).
  std::function<std::vector<unsigned char>(const cv::Mat& texture)> file;
  bool taken;
};

class texturePngBytes : public ::testing::TestWithParam<FileCase> {};

// The file's bytes are taken only when they decode to exactly the texture;
// any other file, or none, gives the texture encoded afresh. The file that
// matches is stored uncompressed, so taking it shows in the bytes. On a
// pool, which encodes first and compares bytes, the outcome is the same.
TEST_P(texturePngBytes, TakesOnlyAFileOfTheSamePixels) {
  const cv::Mat texture = drawnTexture();
  TempDir dir;
  const std::string path = dir.path() + "dome.texture1.png";
  const std::vector<unsigned char> file = GetParam().file(texture);
  if (!file.empty()) writeFile(path, file);
  ThreadPool threads(4);
  for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &threads}) {
    SCOPED_TRACE(pool ? "on a pool" : "on the caller");
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(exports::texturePngBytes(texture, path, bytes, pool));
    if (GetParam().taken) {
      EXPECT_TRUE(bytes == file);
    } else {
      EXPECT_TRUE(bytes == png(texture));
    }
    EXPECT_EQ(
        cv::norm(
            cv::imdecode(bytes, cv::IMREAD_UNCHANGED), texture, cv::NORM_INF),
        0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    texturePngBytes,
    ::testing::Values(
        FileCase{"SamePixels",
                 [](const cv::Mat& t) {
                   return png(t, {cv::IMWRITE_PNG_COMPRESSION, 0});
                 },
                 true},
        FileCase{"TheDefaultEncoding",
                 [](const cv::Mat& t) { return png(t); },
                 true},
        FileCase{"NoFile",
                 [](const cv::Mat&) { return std::vector<unsigned char>(); },
                 false},
        FileCase{"OnePixelOff",
                 [](const cv::Mat& t) {
                   cv::Mat other = t.clone();
                   other.at<cv::Vec3b>(28, 40)[1] ^= 1;
                   return png(other, {cv::IMWRITE_PNG_COMPRESSION, 0});
                 },
                 false},
        FileCase{"SixteenBitsOfTheSamePixels",
                 [](const cv::Mat& t) {
                   cv::Mat deep;
                   t.convertTo(deep, CV_16UC3, 257.0);
                   return png(deep);
                 },
                 false},
        FileCase{"WithAnAlphaChannel",
                 [](const cv::Mat& t) {
                   cv::Mat four;
                   cv::cvtColor(t, four, cv::COLOR_BGR2BGRA);
                   return png(four);
                 },
                 false},
        FileCase{"Truncated",
                 [](const cv::Mat& t) {
                   std::vector<unsigned char> b =
                       png(t, {cv::IMWRITE_PNG_COMPRESSION, 0});
                   b.resize(b.size() - 20);
                   return b;
                 },
                 false},
        FileCase{"AJpegOfThatName",
                 [](const cv::Mat& t) {
                   std::vector<unsigned char> b;
                   cv::imencode(".jpg", t, b);
                   return b;
                 },
                 false}),
    [](const ::testing::TestParamInfo<FileCase>& info) {
      return std::string(info.param.name);
    });

// Files of the texture's pixels that the codecs decode otherwise than plain
// colour (a transparent colour key), or that libpng warns about (a damaged
// ancillary chunk): taken exactly when OpenCV's decode gives the texture,
// and with OpenCV's warnings on standard error, as when it decoded them all.
TEST(texturePngBytesOfOtherKinds, TakesWhatOpenCvDecodesToTheTexture) {
  const cv::Mat texture = drawnTexture();
  const std::vector<unsigned char> plain =
      png(texture, {cv::IMWRITE_PNG_COMPRESSION, 0});
  const std::string text(plain.begin(), plain.end());
  const struct {
    const char* name;
    png_chunks::Chunk chunk;
    bool staleCrc;
  } kinds[] = {
      {"ColourKey", {"tRNS", std::string("\0\7\0\0\0\0", 6), 0}, false},
      {"DamagedText", {"tEXt", std::string("Comment\0x", 9), 0}, true},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<png_chunks::Chunk> chunks = png_chunks::split(text);
    png_chunks::Chunk chunk = kind.chunk;
    chunk.crc = png_chunks::crcOf(chunk) ^ (kind.staleCrc ? 1u : 0u);
    chunks.insert(chunks.begin() + png_chunks::find(chunks, "IDAT"), chunk);
    const std::string joined = png_chunks::join(chunks);
    const std::vector<unsigned char> file(joined.begin(), joined.end());
    TempDir dir;
    const std::string path = dir.path() + "dome.texture1.png";
    writeFile(path, file);
    cv::Mat decoded;
    const std::string expectedErr = lumevo_test::captureStderr(
        [&] { decoded = cv::imdecode(file, cv::IMREAD_UNCHANGED); });
    const bool same = decoded.type() == texture.type() &&
                      decoded.size() == texture.size() &&
                      cv::norm(decoded, texture, cv::NORM_INF) == 0;
    std::vector<unsigned char> bytes;
    const std::string err = lumevo_test::captureStderr([&] {
      EXPECT_TRUE(exports::texturePngBytes(texture, path, bytes, nullptr));
    });
    EXPECT_EQ(bytes == file, same);
    EXPECT_EQ(err, expectedErr);
  }
}

TEST(texturePngBytesWithoutATexture, IsFalseWithNoBytes) {
  std::vector<unsigned char> bytes{1, 2, 3};
  EXPECT_FALSE(exports::texturePngBytes(cv::Mat(), "", bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(exports::texturePngBytes(
      cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)), "", bytes));
  EXPECT_TRUE(bytes.empty());
}

// Through the export, the file's bytes are texture.png and, where there is
// no albedo to colour the glTF material, the image the glTF binary embeds.
TEST(exportResultsWithATextureFile, WritesTheFilesBytesTwice) {
  const cv::Mat texture = drawnTexture();
  TempDir dir;
  const std::string path = dir.path() + "dome.texture1.png";
  const std::vector<unsigned char> file =
      png(texture, {cv::IMWRITE_PNG_COMPRESSION, 0});
  writeFile(path, file);
  RunResults results;
  results.heightMap = cv::Mat(texture.size(), CV_32F, cv::Scalar(1));
  results.normalMap = cv::Mat(texture.size(), CV_32FC3, cv::Scalar(0, 0, 1));
  results.texture = texture;
  results.lightDirections = (cv::Mat_<float>(1, 3) << 0, 0, 1);
  results.textureFile = path;
  const lumevo_test::Output said =
      lumevo_test::reportedBy([&](Reporter& reporter) {
        // Without colour photographs the albedo's two files fail.
        EXPECT_FALSE(exportResults(dir.path() + "out", results, reporter));
      });
  EXPECT_EQ(lumevo_test::lineCount(said.err), 2) << said.err;
  const std::string expected(file.begin(), file.end());
  EXPECT_TRUE(readFile(dir.path() + "out/texture.png") == expected);
  EXPECT_NE(readFile(dir.path() + "out/mesh.glb").find(expected),
            std::string::npos);
}

}  // namespace
