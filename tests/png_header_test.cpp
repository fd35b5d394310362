#include "png_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "decoder_grey.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::TempDir;

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string bigEndian(uint32_t v) {
  return std::string{static_cast<char>(v >> 24),
                     static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A chunk with a zero CRC: the reader does not check it, the decoder would.
std::string chunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<uint32_t>(data.size())) + type + data +
         std::string(4, '\0');
}

// The header of an encoded file, and what is left of it when cut short or
// changed.
TEST(readPngHeader, SizeAndFieldsFromTheHeaderChunk) {
  TempDir dir;
  const std::string path = dir.path() + "image.png";
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(7, 13, CV_16UC3, cv::Scalar(1))));
  const std::string png = bytesOf(path);
  struct Case {
    const char* what;
    std::string bytes;
    bool read;
    bool fields;
  };
  for (const Case& c :
       {Case{"whole file", png, true, true},
        Case{"header chunk only", png.substr(0, 33), true, true},
        Case{"cut before the fields", png.substr(0, 24), true, false},
        Case{"cut inside the size", png.substr(0, 23), false, false},
        Case{"no signature", "GIF89a" + png.substr(6), false, false},
        Case{"another chunk first",
             png.substr(0, 12) + "IDAT" + png.substr(16),
             false,
             false},
        Case{"empty", "", false, false}}) {
    writeBytes(path, c.bytes);
    PngHeader header;
    std::string why;
    EXPECT_EQ(readPngHeader(path, header, &why), c.read) << c.what;
    if (!c.read) {
      EXPECT_FALSE(why.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(header.width, 13u) << c.what;
    EXPECT_EQ(header.height, 7u) << c.what;
    EXPECT_EQ(header.hasFields, c.fields) << c.what;
    if (c.fields) {
      EXPECT_EQ(header.bitDepth, 16) << c.what;
      EXPECT_EQ(header.colourType, 2) << c.what;
    }
  }
  PngHeader header;
  std::string why;
  EXPECT_FALSE(readPngHeader(dir.path() + "missing.png", header, &why));
  EXPECT_EQ(why, "missing");
  EXPECT_FALSE(readPngHeader(dir.path(), header, &why));
  EXPECT_EQ(why, "not a regular file");
}

// The chunks before the image data, however far they reach: a colour
// profile larger than the first read is read whole, and counts in the
// colour signature; a file whose chunks run past its end, or declare more
// than the reader takes, is refused.
TEST(readPngChunksBeforeImage, ReadsEveryChunkBeforeTheImageData) {
  TempDir dir;
  const std::string path = dir.path() + "image.png";
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(5, 6, CV_8UC3, cv::Scalar(1, 2, 3))));
  const std::string png = bytesOf(path);
  const std::string head = png.substr(0, 33);  // signature and header chunk
  const std::string rest = png.substr(33);     // from the image data on
  const std::string profile(200 * 1024, 'p');
  struct Case {
    const char* what;
    std::string bytes;
    bool read;
    std::vector<std::string> types;
  };
  for (const Case& c :
       {Case{"plain", png, true, {"IHDR"}},
        Case{"large profile",
             head + chunk("iCCP", profile) + chunk("gAMA", "abcd") + rest,
             true,
             {"IHDR", "iCCP", "gAMA"}},
        Case{"cut inside a chunk",
             head + chunk("iCCP", profile).substr(0, 1000),
             false,
             {}},
        Case{"chunk over a mebibyte",
             head + chunk("iCCP", std::string((1 << 20) + 1, 'p')) + rest,
             false,
             {}},
        Case{"second header", head + png.substr(8, 25) + rest, false, {}}}) {
    writeBytes(path, c.bytes);
    PngHeader header;
    std::vector<PngChunk> chunks;
    EXPECT_EQ(readPngChunksBeforeImage(path, header, chunks), c.read)
        << c.what;
    std::vector<std::string> types;
    for (const PngChunk& k : chunks) types.push_back(k.type);
    EXPECT_EQ(types, c.types) << c.what;
    if (c.read) EXPECT_EQ(header.width, 6u) << c.what;
  }
  writeBytes(path, png);
  const std::string plain = pngColourSignature(path);
  writeBytes(path, head + chunk("iCCP", profile) + rest);
  const std::string withProfile = pngColourSignature(path);
  EXPECT_FALSE(plain.empty());
  EXPECT_NE(withProfile, plain);
  EXPECT_NE(withProfile.find(profile), std::string::npos);
}

}  // namespace
