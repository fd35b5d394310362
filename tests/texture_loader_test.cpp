/*
 * Checks how BMP and DDS files are parsed and turned into OpenGL textures. Option structs describe
 * a file, the builders turn them into bytes, and a test hands those bytes to a parser through a
 * memory stream or to a loader through a temporary file, comparing the result with the same
 * formulas that produced the pixels. Parser cases sit in tables run by one parameterised body per
 * format. The loader tests first run with no context, covering refusals, then inside a hidden
 * window whose texture is read back. Those last tests must run REQUIRE_GL_DISPLAY before building
 * a GLContext, and their query helpers act on whatever texture the loader left bound.
 */
#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/texture.hpp"
#include "test_support.hpp"
#include "texture_files.hpp"

namespace {

using lumevo_test::captureStderr;
using lumevo_test::captureStdout;
using lumevo_test::TempDir;
using namespace texture_files;

// A read-only memory stream over bytes, as the fuzzers feed the parsers.
class MemoryFile {
 public:
  // Keeps its own copy of the bytes because fmemopen reads from the buffer it is given, which must
  // therefore outlive the stream.
  explicit MemoryFile(const Bytes& bytes) : bytes_(bytes) {
    // An empty vector may return a null data pointer, and fmemopen treats null as a request to
    // allocate its own buffer. This byte supplies a valid address; with length 0 it is never read.
    static unsigned char none;
    file_ =
        fmemopen(bytes_.empty() ? &none : bytes_.data(), bytes_.size(), "rb");
  }
  // The stream is closed in the body, before bytes_ is destroyed, so it never refers to a freed
  // buffer. The test is needed because fclose does not accept null.
  ~MemoryFile() {
    if (file_ != nullptr) fclose(file_);
  }
  // A copy would hold the same FILE pointer and close it a second time.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  FILE* get() const { return file_; }

 private:
  Bytes bytes_;
  FILE* file_ = nullptr;
};

using lumevo_test::captureOutput;
using lumevo_test::Output;

// ---------------------------------------------------------------- BMP parser

struct BMPCase {
  const char* name;
  BMPOptions options;
  // The return value expected from parseBMP. When true, the test goes on to compare size and
  // pixels.
  bool parses;
  // The whole of stdout, compared for equality, not searched for as a fragment.
  const char* stdoutHas;  // "" for no output
  // A fragment to find in stderr, "" for no output. A non-empty one also demands that the message
  // name the file and be exactly one line.
  const char* stderrHas;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BMPCase& c, std::ostream* os) { *os << c.name; }

BMPOptions bmp(int32_t width, int32_t height) {
  BMPOptions options;
  options.width = width;
  options.height = height;
  return options;
}

// Edits its own copy, so the argument stays as it was. The change is a plain function pointer, so
// the lambdas passed in cannot capture anything; put constants in their bodies. The first
// argument's type picks between this and the DDSOptions overload.
BMPOptions with(BMPOptions options, void (*change)(BMPOptions&)) {
  change(options);
  return options;
}

const char* const kNotBMP = "Not a correct BMP file\n";

// The 5 x 3 cases turn on one sum: a row is 15 bytes, padded to 16, so three rows take 48 and a
// declared or stored size of 47 is one byte short. Options such as bitsPerPixel and compression
// change just the header field, while makeBMP still writes 24-bit rows, so those refusals must
// come from the header. For the huge dimensions makeBMP generates no rows and writes 16 filler
// bytes.
const BMPCase kBMPCases[] = {
    {"PaddedRowsWithComputedSize", bmp(5, 3), true, "", ""},
    {"WidthMultipleOfFour", bmp(8, 2), true, "", ""},
    {"OnePixel", bmp(1, 1), true, "", ""},
    {"DataOffsetZeroMeans54",
     with(bmp(3, 2), [](BMPOptions& o) { o.dataOffsetField = 0; }),
     true,
     "",
     ""},
    {"DataAfterLargerInfoHeader",
     with(bmp(3, 2), [](BMPOptions& o) { o.dataOffsetField = 138; }),
     true,
     "",
     ""},
    {"DeclaredSizeOfTheRows",
     with(bmp(5, 3), [](BMPOptions& o) { o.imageSizeField = 48; }),
     true,
     "",
     ""},
    // Some writers count bytes past the last row; they are never uploaded.
    {"DeclaredSizeBeyondTheRows",
     with(bmp(5, 3), [](BMPOptions& o) { o.imageSizeField = 50; }),
     true,
     "",
     ""},
    {"ThirtyTwoBits",
     with(bmp(4, 2), [](BMPOptions& o) { o.bitsPerPixel = 32; }),
     false,
     kNotBMP,
     ""},
    {"SixteenBits",
     with(bmp(4, 2), [](BMPOptions& o) { o.bitsPerPixel = 16; }),
     false,
     kNotBMP,
     ""},
    {"RunLengthCompressed",
     with(bmp(4, 2), [](BMPOptions& o) { o.compression = 1; }),
     false,
     kNotBMP,
     ""},
    {"BitfieldsCompressed",
     with(bmp(4, 2), [](BMPOptions& o) { o.compression = 3; }),
     false,
     kNotBMP,
     ""},
    {"WrongFirstSignatureByte",
     with(bmp(4, 2), [](BMPOptions& o) { o.signature[0] = 'b'; }),
     false,
     kNotBMP,
     ""},
    {"WrongSecondSignatureByte",
     with(bmp(4, 2), [](BMPOptions& o) { o.signature[1] = 'A'; }),
     false,
     kNotBMP,
     ""},
    {"TopDown", bmp(4, -2), false, kNotBMP, ""},
    {"ZeroHeight", bmp(4, 0), false, kNotBMP, ""},
    {"ZeroWidth", bmp(0, 2), false, kNotBMP, ""},
    {"NegativeWidth", bmp(-4, 2), false, kNotBMP, ""},
    {"DeclaredSizeShortOfTheRows",
     with(bmp(5, 3), [](BMPOptions& o) { o.imageSizeField = 47; }),
     false,
     "",
     "declares 47 bytes of pixel data, fewer than the 48"},
    {"EndsInsideTheLastRow",
     with(bmp(5, 3), [](BMPOptions& o) { o.pixelBytes = 47; }),
     false,
     "",
     "ends before its 48 bytes of pixel data"},
    {"NoPixelDataAtAll",
     with(bmp(5, 3), [](BMPOptions& o) { o.pixelBytes = 0; }),
     false,
     "",
     "ends before"},
    {"DataOffsetPastTheEnd",
     with(bmp(2, 2),
          [](BMPOptions& o) {
            // Above makeBMP's 1 MiB limit, so the result is a bare 54-byte header with this offset
            // patched in, not gigabytes of filler.
            o.dataOffsetField = 4000000000u;
            o.pixelBytes = 0;
          }),
     false,
     "",
     "ends before"},
    // Announces about 2^64 bytes of rows: refused without allocating them.
    {"HugeDimensionsInATinyFile",
     with(bmp(0x7FFFFFFF, 0x7FFFFFFF),
          [](BMPOptions& o) { o.pixelBytes = 16; }),
     false,
     "",
     "ends before"},
};

class ParseBMPTest : public testing::TestWithParam<BMPCase> {};

// Builds the file for one table row, parses it from memory with both output streams captured, then
// checks the verdict, the messages and, for accepted files, the pixels.
TEST_P(ParseBMPTest, ReadsRowsOrRefuses) {
  const BMPCase& c = GetParam();
  const Bytes file = makeBMP(c.options);
  MemoryFile stream(file);
  ASSERT_NE(stream.get(), nullptr);
  BMPImage image;
  bool parsed = false;
  const Output output = captureOutput(
      [&] { parsed = parseBMP(stream.get(), "case.bmp", image); });

  EXPECT_EQ(parsed, c.parses);
  if (*c.stdoutHas == '\0') {
    EXPECT_EQ(output.out, "");
  } else {
    EXPECT_EQ(output.out, c.stdoutHas);
  }
  // The empty expectation needs its own branch: searching for "" succeeds in any text, so an
  // unexpected message would pass unnoticed.
  if (*c.stderrHas == '\0') {
    EXPECT_EQ(output.err, "");
  } else {
    EXPECT_NE(output.err.find(c.stderrHas), std::string::npos) << output.err;
    EXPECT_NE(output.err.find("case.bmp"), std::string::npos) << output.err;
    EXPECT_EQ(output.err.back(), '\n');
    // When the first newline is also the last character, the message is a single complete line.
    EXPECT_EQ(output.err.find('\n'), output.err.size() - 1)
        << "one line: " << output.err;
  }
  // Refused cases end here; nothing is required of the image's contents after a failure.
  if (!parsed) return;

  // The size checks are ASSERTs because the loops below index image.data by these values and would
  // run outside it if they were wrong.
  ASSERT_EQ(image.width, c.options.width);
  ASSERT_EQ(image.height, c.options.height);
  const size_t rowSize = bmpRowSize(image.width);
  // The parsed data keeps its row padding: a 5 x 3 image holds 48 bytes, not 45. The case that
  // declares 50 bytes must also end up with 48.
  ASSERT_EQ(image.data.size(), rowSize * image.height);
  for (int row = 0; row < image.height; ++row) {
    for (int x = 0; x < image.width; ++x) {
      const auto texel = bmpTexel(x, row);
      for (int c3 = 0; c3 < 3; ++c3) {
        // Rows are stepped by the padded size. For 5 x 3, the green byte of pixel 4 in row 2 is at
        // 2 * 16 + 3 * 4 + 1 = 45 and must be 200 - 60 + 4 = 144. Padding bytes are not compared.
        ASSERT_EQ(image.data[row * rowSize + 3 * x + c3], texel[c3])
            << "pixel " << x << " of row " << row;
      }
    }
  }
}

// The generator turns the case name into part of the test name, so names must be unique and
// contain only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases,
                         ParseBMPTest,
                         testing::ValuesIn(kBMPCases),
                         [](const testing::TestParamInfo<BMPCase>& info) {
                           return std::string(info.param.name);
                         });

// Cuts a valid file below the 54-byte header, so its length is the one reason to refuse it.
TEST(parseBMP, ShortHeaderIsNotABMP) {
  // Nothing, half the signature, the whole signature, part of the header, and one byte short of
  // the full header.
  for (size_t length : {0, 1, 2, 30, 53}) {
    Bytes file = makeBMP(bmp(4, 2));
    file.resize(length);
    MemoryFile stream(file);
    ASSERT_NE(stream.get(), nullptr);
    BMPImage image;
    // Starts as true so the check below passes only if parseBMP really returned false.
    bool parsed = true;
    const Output output = captureOutput(
        [&] { parsed = parseBMP(stream.get(), "short.bmp", image); });
    EXPECT_FALSE(parsed) << length << " bytes";
    EXPECT_EQ(output.out, kNotBMP) << length << " bytes";
  }
}

// ---------------------------------------------------------------- DDS parser

struct Level {
  // Expected size of one mip-map level in texels and its stored size in bytes. There is no offset
  // here: the test derives it by adding up the sizes before it.
  unsigned int width, height;
  size_t size;
};

struct DDSCase {
  const char* name;
  DDSOptions options;
  bool parses;
  // Empty for refused files and also for accepted ones that have nothing to upload; parses tells
  // the two apart.
  std::vector<Level> levels;
  const char* stderrHas;  // "" for silence on both streams
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DDSCase& c, std::ostream* os) { *os << c.name; }

// Leaves linearSize and dataBytes at their defaults, so the header declares the size of level 0
// and the file holds the whole chain unless a case changes them through with.
DDSOptions dds(uint32_t fourCC,
               uint32_t width,
               uint32_t height,
               uint32_t mipMapCount) {
  DDSOptions options;
  options.fourCC = fourCC;
  options.width = width;
  options.height = height;
  options.mipMapCount = mipMapCount;
  return options;
}

DDSOptions with(DDSOptions options, void (*change)(DDSOptions&)) {
  change(options);
  return options;
}

// Sizes count 8-byte blocks of 4 x 4 texels, sides rounded up: 256 x 128 is 64 * 32 * 8 = 16384,
// and 2 x 1 still takes a full block of 8. The total is 21864 bytes, so the case that stores 21863
// ends one byte inside level 8.
const std::vector<Level> kChain256x128DXT1 = {{256, 128, 16384},
                                              {128, 64, 4096},
                                              {64, 32, 1024},
                                              {32, 16, 256},
                                              {16, 8, 64},
                                              {8, 4, 16},
                                              {4, 2, 8},
                                              {2, 1, 8},
                                              {1, 1, 8}};

// DXT3 and DXT5 blocks are 16 bytes where DXT1 has 8, so the sides stay the same and the sizes
// double. Works on a copy, leaving the shared table untouched.
std::vector<Level> doubled(std::vector<Level> levels) {
  for (Level& level : levels) level.size *= 2;
  return levels;
}

// The expectations fix the byte budget a chain may use: the linear size itself for one level,
// twice that for several. An 8 x 8 DXT1 level needs 4 * 8 = 32 bytes, so a linear size of 31 is
// refused when it stands alone. The 8 x 2 chain needs 16 + 5 * 8 = 56, exactly twice 28, and the 2
// x 8 DXT5 chain needs 32 + 3 * 16 = 80, exactly twice 40.
const DDSCase kDDSCases[] = {
    {"FullChainDXT1",
     dds(kFourCCDXT1, 256, 128, 9),
     true,
     kChain256x128DXT1,
     ""},
    {"FullChainDXT3",
     dds(kFourCCDXT3, 256, 128, 9),
     true,
     doubled(kChain256x128DXT1),
     ""},
    {"FullChainDXT5",
     dds(kFourCCDXT5, 256, 128, 9),
     true,
     doubled(kChain256x128DXT1),
     ""},
    // Twice level 0 would not hold these chains, so the linear sizes are
    // set to the chains' halves: a chain may fill its budget exactly.
    {"NonSquareChainGoesOnAtOne",
     with(dds(kFourCCDXT1, 8, 2, 6), [](DDSOptions& o) { o.linearSize = 28; }),
     true,
     {{8, 2, 16}, {4, 1, 8}, {2, 1, 8}, {1, 1, 8}, {1, 1, 8}, {1, 1, 8}},
     ""},
    {"TallChain",
     with(dds(kFourCCDXT5, 2, 8, 4), [](DDSOptions& o) { o.linearSize = 40; }),
     true,
     {{2, 8, 32}, {1, 4, 16}, {1, 2, 16}, {1, 1, 16}},
     ""},
    {"OnePixelTakesAWholeBlockDXT1",
     dds(kFourCCDXT1, 1, 1, 1),
     true,
     {{1, 1, 8}},
     ""},
    {"OnePixelTakesAWholeBlockDXT3",
     dds(kFourCCDXT3, 1, 1, 1),
     true,
     {{1, 1, 16}},
     ""},
    {"SingleLevel", dds(kFourCCDXT1, 16, 16, 1), true, {{16, 16, 128}}, ""},
    {"MipCountZeroUploadsNothing", dds(kFourCCDXT1, 16, 16, 0), true, {}, ""},
    {"ZeroSizeUploadsNothing",
     with(dds(kFourCCDXT1, 0, 0, 3), [](DDSOptions& o) { o.linearSize = 0; }),
     true,
     {},
     ""},
    {"UnknownFourCC", dds(kFourCCDX10, 8, 8, 1), false, {}, ""},
    {"UncompressedFourCCZero", dds(0, 8, 8, 1), false, {}, ""},
    {"WrongMagic",
     with(dds(kFourCCDXT1, 8, 8, 1), [](DDSOptions& o) { o.magic = "DDS_"; }),
     false,
     {},
     ""},
    {"LowerCaseMagic",
     with(dds(kFourCCDXT1, 8, 8, 1), [](DDSOptions& o) { o.magic = "dds "; }),
     false,
     {},
     ""},
    {"LinearSizeZero",
     with(dds(kFourCCDXT1, 8, 8, 1), [](DDSOptions& o) { o.linearSize = 0; }),
     false,
     {},
     "runs past the 0 bytes its linear size of 0 allows"},
    {"LinearSizeTooSmallForLevelZero",
     with(dds(kFourCCDXT1, 8, 8, 1), [](DDSOptions& o) { o.linearSize = 31; }),
     false,
     {},
     "level 0 (8 x 8) runs past"},
    // Twice a 4 x 4 level 0 is 16 bytes: room for two 8-byte levels, not three.
    {"ChainLongerThanTwiceLevelZero",
     dds(kFourCCDXT1, 4, 4, 3),
     false,
     {},
     "level 2 (1 x 1) runs past the 16 bytes"},
    {"HugeMipCount",
     dds(kFourCCDXT1, 1, 1, 0xFFFFFFFFu),
     false,
     {},
     "level 2 (1 x 1) runs past"},
    {"EndsInsideLevelZero",
     with(dds(kFourCCDXT1, 8, 8, 1), [](DDSOptions& o) { o.dataBytes = 31; }),
     false,
     {},
     "ends inside mip-map level 0"},
    {"EndsInsideALaterLevel",
     with(dds(kFourCCDXT1, 256, 128, 9),
          [](DDSOptions& o) { o.dataBytes = 21863; }),
     false,
     {},
     "ends inside mip-map level 8"},
    // Sides near 2^32 must not wrap round to a small level size.
    {"HugeSidesInATinyFile",
     with(dds(kFourCCDXT1, 0xFFFFFFFFu, 0xFFFFFFFFu, 1),
          [](DDSOptions& o) {
            o.linearSize = 0xFFFFFFFFu;
            o.dataBytes = 64;
          }),
     false,
     {},
     "runs past"},
};

class ParseDDSTest : public testing::TestWithParam<DDSCase> {};

// Same shape as the BMP test, but stdout must stay empty in every case, since DDS complaints go to
// stderr or are not made at all.
TEST_P(ParseDDSTest, LaysOutTheChainOrRefuses) {
  const DDSCase& c = GetParam();
  const Bytes file = makeDDS(c.options);
  MemoryFile stream(file);
  ASSERT_NE(stream.get(), nullptr);
  DDSImage image;
  bool parsed = false;
  const Output output = captureOutput(
      [&] { parsed = parseDDS(stream.get(), "case.dds", image); });

  EXPECT_EQ(parsed, c.parses);
  EXPECT_EQ(output.out, "");
  if (*c.stderrHas == '\0') {
    EXPECT_EQ(output.err, "");
  } else {
    EXPECT_NE(output.err.find(c.stderrHas), std::string::npos) << output.err;
    EXPECT_NE(output.err.find("case.dds"), std::string::npos) << output.err;
    EXPECT_EQ(output.err.find('\n'), output.err.size() - 1)
        << "one line: " << output.err;
  }
  if (!parsed) return;

  const unsigned int formats[] = {
      DDS_FORMAT_DXT1, DDS_FORMAT_DXT3, DDS_FORMAT_DXT5};
  // Parallel to formats: entry i here must be reported as entry i there. A new compression kind
  // needs an entry in both arrays and a larger loop bound, or its format goes unchecked.
  const uint32_t fourCCs[] = {kFourCCDXT1, kFourCCDXT3, kFourCCDXT5};
  for (int i = 0; i < 3; ++i) {
    if (c.options.fourCC == fourCCs[i]) {
      EXPECT_EQ(image.format, formats[i]);
    }
  }
  EXPECT_EQ(image.blockSize, blockSizeOf(c.options.fourCC));
  ASSERT_EQ(image.levels.size(), c.levels.size());
  // Levels must lie back to back from offset 0. In the 256 x 128 DXT1 chain, level 1 starts at
  // 16384 and level 2 at 20480.
  size_t offset = 0;
  for (size_t i = 0; i < c.levels.size(); ++i) {
    EXPECT_EQ(image.levels[i].width, c.levels[i].width) << "level " << i;
    EXPECT_EQ(image.levels[i].height, c.levels[i].height) << "level " << i;
    EXPECT_EQ(image.levels[i].size, c.levels[i].size) << "level " << i;
    EXPECT_EQ(image.levels[i].offset, offset) << "level " << i;
    offset += c.levels[i].size;
  }
  // Not an equality, because the buffer may be larger than the chain: the budget can exceed what
  // the levels use.
  EXPECT_LE(offset, image.buffer.size());
  // Each level is read from where the file stores it.
  for (size_t i = 0; i < image.levels.size(); ++i) {
    // Compares the first block of the level with the one makeDDS wrote. Neighbouring levels have
    // different colours, so an offset that landed in the level before or after would show.
    const Bytes block =
        solidBlock(c.options.fourCC, levelColour565(static_cast<uint32_t>(i)));
    const DDSLevel& level = image.levels[i];
    EXPECT_TRUE(std::equal(
        block.begin(), block.end(), image.buffer.begin() + level.offset))
        << "level " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         ParseDDSTest,
                         testing::ValuesIn(kDDSCases),
                         [](const testing::TestParamInfo<DDSCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(parseDDS, ShortHeaderIsReported) {
  // The first two lengths cannot hold the 4-byte magic; the others have it but stop short of the
  // 128 bytes of magic and header, the last by one.
  for (size_t length : {0, 3, 4, 60, 127}) {
    Bytes file = makeDDS(dds(kFourCCDXT1, 8, 8, 1));
    file.resize(length);
    MemoryFile stream(file);
    ASSERT_NE(stream.get(), nullptr);
    DDSImage image;
    bool parsed = true;
    const Output output = captureOutput(
        [&] { parsed = parseDDS(stream.get(), "short.dds", image); });
    EXPECT_FALSE(parsed) << length << " bytes";
    // Too short for the magic is a wrong magic: silent, as any other.
    EXPECT_EQ(output.err.empty(), length < 4)
        << length << " bytes: " << output.err;
  }
}

// --------------------------------------------- loaders without a GL context

// The missing-file path waits for one character; feed it from a file so the
// test never blocks, and check that exactly one character was taken.
class StdinFrom {
 public:
  // Writes the text to a file and reopens stdin on it, which changes stdin for the whole process.
  // A failed reopen shows through ok(), which tests must assert before calling a loader that reads
  // a character.
  StdinFrom(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    if (file != nullptr) {
      fputs(text.c_str(), file);
      fclose(file);
    }
    ok_ = freopen(path.c_str(), "r", stdin) != nullptr;
  }
  // Leaves stdin on /dev/null, so later reads meet end of file instead of blocking; the earlier
  // stdin is not restored. Tests declare the TempDir first, so this runs before the directory
  // object is destroyed.
  ~StdinFrom() { ok_ = freopen("/dev/null", "r", stdin) != nullptr; }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST(loadBMP_custom, MissingFileSaysSoAndWaitsForOneCharacter) {
  TempDir dir;
  StdinFrom input(dir.path() + "stdin", "xy");
  ASSERT_TRUE(input.ok());
  const std::string path = dir.path() + "missing.bmp";
  // Non-zero to begin with, so the 0 expected below must come from the loader.
  GLuint name = 1;
  const std::string out =
      captureStdout([&] { name = loadBMP_custom(path.c_str()); });
  EXPECT_EQ(name, 0u);
  EXPECT_EQ(out,
            "Reading image " + path + "\n" + path +
                " could not be opened. Are you in the right directory ? Don't "
                "forget to "
                "read the FAQ !\n");
  // The text was "xy": reading 'y' now shows that 'x' was taken. A loader that did not wait would
  // leave 'x', and one that read too much would leave end of file.
  EXPECT_EQ(getchar(), 'y');
}

TEST(loadDDS, MissingFileSaysSoAndWaitsForOneCharacter) {
  TempDir dir;
  StdinFrom input(dir.path() + "stdin", "xy");
  ASSERT_TRUE(input.ok());
  const std::string path = dir.path() + "missing.dds";
  GLuint name = 1;
  const std::string out = captureStdout([&] { name = loadDDS(path.c_str()); });
  EXPECT_EQ(name, 0u);
  // Unlike loadBMP_custom, loadDDS prints no "Reading image" line first.
  EXPECT_EQ(out,
            path +
                " could not be opened. Are you in the right directory ? Don't "
                "forget to "
                "read the FAQ !\n");
  EXPECT_EQ(getchar(), 'y');
}

// Refused files never reach OpenGL: these run with no context at all, where
// any GL call through GLEW would crash.
TEST(loadBMP_custom, RefusedFileReturnsZeroWithoutTouchingGL) {
  TempDir dir;
  const std::string path = dir.path() + "deep.bmp";
  ASSERT_TRUE(writeFile(path, makeBMP(with(bmp(4, 2), [](BMPOptions& o) {
                          o.bitsPerPixel = 32;
                        }))));
  GLuint name = 1;
  const std::string out =
      captureStdout([&] { name = loadBMP_custom(path.c_str()); });
  EXPECT_EQ(name, 0u);
  // Both lines are expected in full: the loader's announcement, then the parser's refusal.
  EXPECT_EQ(out, "Reading image " + path + "\n" + kNotBMP);
}

TEST(loadDDS, RefusedFilesReturnZeroWithoutTouchingGL) {
  TempDir dir;
  // One file per kind of refusal: an unsupported format, a wrong magic, and data cut to 8 of the
  // 32 bytes an 8 x 8 DXT1 level needs.
  const DDSOptions refused[] = {
      dds(kFourCCDX10, 8, 8, 1),
      with(dds(kFourCCDXT1, 8, 8, 1), [](DDSOptions& o) { o.magic = "XXXX"; }),
      with(dds(kFourCCDXT1, 8, 8, 1), [](DDSOptions& o) { o.dataBytes = 8; }),
  };
  for (const DDSOptions& options : refused) {
    const std::string path = dir.path() + "refused.dds";
    ASSERT_TRUE(writeFile(path, makeDDS(options)));
    GLuint name = 1;
    const Output output = captureOutput([&] { name = loadDDS(path.c_str()); });
    EXPECT_EQ(name, 0u);
    // Checks stdout alone, since the truncated file is reported on stderr.
    EXPECT_EQ(output.out, "");
  }
}

// ------------------------------------------------- uploads in a GL context

// Xvfb resets itself whenever its last client disconnects, and refuses
// connections while it does: each test process that ends, and the display
// check itself, can start a reset. So GLFW connects once per process,
// retrying for up to two seconds, and keeps the connection until exit; the
// server then stays up for the display check and the windows that follow.
bool glfwReady() {
  // The static runs the lambda once per process and remembers failure as well as success, so later
  // tests do not repeat the wait.
  static const bool ready = [] {
    const char* display = std::getenv("DISPLAY");
    // Twenty attempts 100 ms apart give the two seconds. With DISPLAY unset or empty there is no
    // server to wait for, so one attempt is enough.
    const int attempts = display != nullptr && *display != '\0' ? 20 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (glfwInit()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }();
  return ready;
}

// Connects before the display check so that the check's own disconnect is not the last one. The
// result is ignored here because the check decides what happens, and GLContext asks glfwReady
// again. The do-while makes the pair a single statement.
#define REQUIRE_GL_DISPLAY()  \
  do {                        \
    glfwReady();              \
    LUMEVO_REQUIRE_DISPLAY(); \
  } while (0)

// A hidden window with a 3.3 core context, current for the object's life.
class GLContext {
 public:
  // Each step depends on the one before: hints affect only windows created later, and glewInit
  // looks up functions through the current context. An early return leaves ok_ false, so tests
  // assert ok() before any GL call.
  GLContext() {
    if (!glfwReady()) return;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GL_TRUE);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window_ = glfwCreateWindow(64, 64, "texture loader test", nullptr, nullptr);
    if (window_ == nullptr) return;
    glfwMakeContextCurrent(window_);
    // Must be set before glewInit. It makes GLEW load entry points even where a core context does
    // not advertise them in the old extension string.
    glewExperimental = GL_TRUE;
    ok_ = glewInit() == GLEW_OK;
    // GLEW's probing can leave an error behind in a core context.
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  // Destroying the window takes its context and any textures left in it. GLFW itself is not
  // terminated, because the connection has to last until the process exits.
  ~GLContext() {
    if (window_ != nullptr) glfwDestroyWindow(window_);
  }
  GLContext(const GLContext&) = delete;
  GLContext& operator=(const GLContext&) = delete;
  bool ok() const { return ok_; }

 private:
  GLFWwindow* window_ = nullptr;
  bool ok_ = false;
};

// Reads from the texture bound to GL_TEXTURE_2D. A failed query leaves value untouched, so -1
// marks an error, whereas a level without an image has width 0.
GLint levelParameter(GLint level, GLenum name) {
  GLint value = -1;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &value);
  return value;
}

GLint textureParameter(GLenum name) {
  GLint value = -1;
  glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
  return value;
}

GLint integer(GLenum name) {
  GLint value = -1;
  glGetIntegerv(name, &value);
  return value;
}

// Checks the texture bound to GL_TEXTURE_2D against bmpTexel: texture row y is
// the file's row y.
void expectBMPTexels(int width, int height) {
  std::vector<unsigned char> texels(static_cast<size_t>(width) * height * 3);
  // Packs rows without padding to match the buffer. At the default alignment of 4, the 15-byte
  // rows of a 5 x 3 image would be spaced 16 apart and GL would write 47 bytes into a buffer of
  // 45.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // GL_BGR gives the bytes in the file's order, so they can be compared with bmpTexel directly.
  glGetTexImage(GL_TEXTURE_2D, 0, GL_BGR, GL_UNSIGNED_BYTE, texels.data());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto expected = bmpTexel(x, y);
      const unsigned char* got =
          &texels[(static_cast<size_t>(y) * width + x) * 3];
      EXPECT_EQ(got[0], expected[0]) << "blue of " << x << ", " << y;
      EXPECT_EQ(got[1], expected[1]) << "green of " << x << ", " << y;
      EXPECT_EQ(got[2], expected[2]) << "red of " << x << ", " << y;
    }
  }
}

TEST(loadBMP_custom, UploadsPaddedRowsBottomRowFirst) {
  REQUIRE_GL_DISPLAY();
  GLContext context;
  ASSERT_TRUE(context.ok());
  TempDir dir;
  const std::string path = dir.path() + "padded.bmp";
  ASSERT_TRUE(writeFile(path, makeBMP(with(bmp(5, 3), [](BMPOptions& o) {
                          // Puts 16 filler bytes between the 54-byte header and the rows, so a
                          // loader that ignored the offset would upload filler.
                          o.dataOffsetField = 70;
                        }))));

  GLuint name = 0;
  const std::string out =
      captureStdout([&] { name = loadBMP_custom(path.c_str()); });
  ASSERT_NE(name, 0u);
  EXPECT_EQ(out, "Reading image " + path + "\n");
  // The loader must leave its texture bound; the queries below depend on it.
  EXPECT_EQ(static_cast<GLuint>(integer(GL_TEXTURE_BINDING_2D)), name);
  EXPECT_EQ(levelParameter(0, GL_TEXTURE_WIDTH), 5);
  EXPECT_EQ(levelParameter(0, GL_TEXTURE_HEIGHT), 3);
  expectBMPTexels(5, 3);
  EXPECT_EQ(textureParameter(GL_TEXTURE_WRAP_S), GL_REPEAT);
  EXPECT_EQ(textureParameter(GL_TEXTURE_WRAP_T), GL_REPEAT);
  EXPECT_EQ(textureParameter(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
  EXPECT_EQ(textureParameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
  // Mip-map sides halve rounding down, so 5 gives 2 and then 1.
  EXPECT_EQ(levelParameter(1, GL_TEXTURE_WIDTH), 2) << "mip-maps generated";
  EXPECT_EQ(levelParameter(2, GL_TEXTURE_WIDTH), 1);
  // GLContext emptied the error queue at the start, so an error found here was raised during this
  // test.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  glDeleteTextures(1, &name);
}

// loadDDS leaves the unpack alignment at 1; a BMP loaded after it must not
// come out sheared, and the caller's alignment must survive.
TEST(loadBMP_custom, KeepsRowsWhateverTheUnpackAlignment) {
  REQUIRE_GL_DISPLAY();
  GLContext context;
  ASSERT_TRUE(context.ok());
  TempDir dir;
  const std::string path = dir.path() + "odd.bmp";
  ASSERT_TRUE(writeFile(path, makeBMP(bmp(3, 4))));
  // A row of three pixels is 9 bytes, stored as 12. Taken literally, these alignments would give
  // strides of 9, 10 and 16, so each would shear the image unless the loader sets its own.
  for (GLint alignment : {1, 2, 8}) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    GLuint name = 0;
    // Captured only to keep the loader's line out of the test log.
    captureStdout([&] { name = loadBMP_custom(path.c_str()); });
    ASSERT_NE(name, 0u);
    expectBMPTexels(3, 4);
    EXPECT_EQ(integer(GL_UNPACK_ALIGNMENT), alignment);
    glDeleteTextures(1, &name);
  }
}

struct UploadCase {
  const char* name;
  uint32_t fourCC;
  // What GL must report as the internal format of level 0 for this fourCC.
  GLint internalFormat;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class LoadDDSUploadTest : public testing::TestWithParam<UploadCase> {};

TEST_P(LoadDDSUploadTest, UploadsEveryLevelAsStored) {
  REQUIRE_GL_DISPLAY();
  GLContext context;
  ASSERT_TRUE(context.ok());
  const UploadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.path() + "chain.dds";
  // A non-square chain down to 1 x 1: 16 x 8, 8 x 4, 4 x 2, 2 x 1, 1 x 1.
  ASSERT_TRUE(writeFile(path, makeDDS(dds(c.fourCC, 16, 8, 5))));

  GLuint name = 0;
  const Output output = captureOutput([&] { name = loadDDS(path.c_str()); });
  ASSERT_NE(name, 0u);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(static_cast<GLuint>(integer(GL_TEXTURE_BINDING_2D)), name);
  // Pins a side effect: unlike loadBMP_custom, loadDDS leaves the alignment changed for later
  // uploads.
  EXPECT_EQ(integer(GL_UNPACK_ALIGNMENT), 1);
  EXPECT_EQ(levelParameter(0, GL_TEXTURE_INTERNAL_FORMAT), c.internalFormat);

  const GLint widths[] = {16, 8, 4, 2, 1};
  const GLint heights[] = {8, 4, 2, 1, 1};
  // Sides divided by 4, rounded up: 16 x 8 is 4 * 2 = 8 blocks, 8 x 4 is 2, and smaller levels
  // still take one. The 13 blocks come to 104 bytes in DXT1, within twice the 64 bytes of level 0.
  const GLint blocks[] = {8, 2, 1, 1, 1};
  // Red, green and blue, the 8-bit form of levelColour565. Indexed by level % 3, so levels 3 and 4
  // are red and green again.
  const unsigned char channel[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (GLint level = 0; level < 5; ++level) {
    EXPECT_EQ(levelParameter(level, GL_TEXTURE_WIDTH), widths[level])
        << "level " << level;
    EXPECT_EQ(levelParameter(level, GL_TEXTURE_HEIGHT), heights[level])
        << "level " << level;
    EXPECT_EQ(levelParameter(level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE),
              blocks[level] * static_cast<GLint>(blockSizeOf(c.fourCC)))
        << "level " << level;
    std::vector<unsigned char> rgba(static_cast<size_t>(widths[level]) *
                                    heights[level] * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Asking for RGBA makes GL decompress the blocks, so this checks the decoded texels as well as
    // the stored size.
    glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    for (size_t texel = 0; texel < rgba.size() / 4; ++texel) {
      const unsigned char* got = &rgba[texel * 4];
      ASSERT_EQ(got[0], channel[level % 3][0])
          << "level " << level << " texel " << texel;
      ASSERT_EQ(got[1], channel[level % 3][1])
          << "level " << level << " texel " << texel;
      ASSERT_EQ(got[2], channel[level % 3][2])
          << "level " << level << " texel " << texel;
      ASSERT_EQ(got[3], levelAlpha(c.fourCC))
          << "level " << level << " texel " << texel;
    }
  }
  // Level 5 was never given an image, so GL reports a width of 0.
  EXPECT_EQ(levelParameter(5, GL_TEXTURE_WIDTH), 0)
      << "no level past the count";
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  glDeleteTextures(1, &name);
}

INSTANTIATE_TEST_SUITE_P(
    Formats,
    LoadDDSUploadTest,
    testing::Values(UploadCase{"DXT1", kFourCCDXT1, 0x83F1},
                    UploadCase{"DXT3", kFourCCDXT3, 0x83F2},
                    UploadCase{"DXT5", kFourCCDXT5, 0x83F3}),
    [](const testing::TestParamInfo<UploadCase>& info) {
      return std::string(info.param.name);
    });

TEST(loadDDS, MipCountZeroGivesANameWithNoImage) {
  REQUIRE_GL_DISPLAY();
  GLContext context;
  ASSERT_TRUE(context.ok());
  TempDir dir;
  const std::string path = dir.path() + "empty.dds";
  // With a count of 0, makeDDS writes the 128 bytes of magic and header and no blocks.
  ASSERT_TRUE(writeFile(path, makeDDS(dds(kFourCCDXT1, 8, 8, 0))));
  const GLuint name = loadDDS(path.c_str());
  ASSERT_NE(name, 0u);
  // A generated name counts as a texture only once it has been bound, so this shows that the
  // loader bound it although it had no level to upload.
  EXPECT_EQ(glIsTexture(name), GL_TRUE);
  EXPECT_EQ(levelParameter(0, GL_TEXTURE_WIDTH), 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  glDeleteTextures(1, &name);
}

}  // namespace
