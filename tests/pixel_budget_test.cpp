// The size an image declares is judged from its header before anything is
// decoded: a few bytes that declare billions of pixels are refused with one
// line instead of an allocation of gigabytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "image_header.hpp"
#include "minimisation_synth.hpp"
#include "psm_synth.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Builds small image files byte by byte that declare chosen sizes, then checks what the header
// probe, readImage and the built programs make of them. The put helpers append integers to a byte
// vector in big- or little-endian order, the Declaring functions use them to lay out one format
// each, and write() stores the result in a temporary directory. The tests work from the inside
// out: the probe alone, then readImage under a budget that can be changed, then whole programs
// judged by exit status and error output.
void putBig32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<unsigned char>(v >> s));
}
// High byte first: 3002 goes in as 0x0B, 0xBA, the cast keeping only the low eight bits of each
// part.
void putBig16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
// Low byte first, by shifting from 0 upwards: 54 becomes 0x36, 0, 0, 0.
void putLittle32(Bytes& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8)
    b.push_back(static_cast<unsigned char>(v >> s));
}
void putLittle16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}

// A PNG header and one image-data chunk of `filler` bytes: the decoder
// would allocate the declared image before finding its data short.
Bytes pngDeclaring(uint32_t width, uint32_t height, int depth, size_t filler) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A PNG chunk length counts the data alone: four bytes each for width and height and the five
  // single bytes below make 13, without the type or the CRC.
  putBig32(b, 13);
  for (char c : std::string("IHDR")) b.push_back(c);
  putBig32(b, width);
  putBig32(b, height);
  for (int v : {depth, 0, 0, 0, 0}) b.push_back(static_cast<unsigned char>(v));
  putBig32(b, 0);  // the CRC is not the probe's business
  // The length agrees with the filler, so the chunk itself is whole; only its content is too
  // little for the declared size.
  putBig32(b, static_cast<uint32_t>(filler));
  for (char c : std::string("IDAT")) b.push_back(c);
  b.insert(b.end(), filler, 0);
  putBig32(b, 0);
  return b;
}

// A JPEG whose frame header follows an application segment and fill bytes.
Bytes jpegDeclaring(uint16_t width, uint16_t height) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE1};
  // A JPEG segment length includes its own two bytes, so a reader that skips 3002 bytes from here
  // lands exactly on the fill byte.
  putBig16(b, 2 + 3000);
  b.insert(b.end(), 3000, 'x');
  b.push_back(0xFF);  // a fill byte
  b.insert(b.end(), {0xFF, 0xC2});
  // Again counting itself: 2 for the length, 1 for the precision, 4 for the two sizes, 1 for the
  // component count and 3 for the one component make 11.
  putBig16(b, 11);
  b.push_back(8);
  // JPEG stores the height before the width, the reverse of PNG.
  putBig16(b, height);
  putBig16(b, width);
  b.insert(b.end(), {1, 1, 0x11, 0});
  return b;
}

// A TIFF whose one directory lies after 5000 bytes of data, in either byte
// order; the width as a LONG, the height as a SHORT.
Bytes tiffDeclaring(uint32_t width, uint16_t height, bool little) {
  Bytes b;
  // Both lambdas append to b, so the calls below must stay in file order; the commas between them
  // keep that order too.
  auto u16 = [&](uint16_t v) { little ? putLittle16(b, v) : putBig16(b, v); };
  auto u32 = [&](uint32_t v) { little ? putLittle32(b, v) : putBig32(b, v); };
  b.push_back(little ? 'I' : 'M');
  b.push_back(little ? 'I' : 'M');
  u16(42);
  // The directory's offset from the start of the file: the 8 header bytes plus the 5000 that
  // follow. Changing the padding means changing both lines.
  u32(8 + 5000);
  b.insert(b.end(), 5000, 0);
  u16(3);
  // Each entry is 12 bytes: tag, type, count and a four-byte value. A LONG (type 4) fills the
  // value field by itself.
  u16(256), u16(4), u32(1), u32(width);
  // A SHORT (type 3) sits in the first two bytes of the value field in either byte order, so the
  // zero has to come after it.
  u16(257), u16(3), u32(1), u16(height), u16(0);
  u16(258), u16(3), u32(1), u16(16), u16(0);
  // No further directory follows.
  u32(0);
  return b;
}

Bytes bmpDeclaring(int32_t width, int32_t height) {
  Bytes b = {'B', 'M'};
  putLittle32(b, 0);
  putLittle32(b, 0);
  // Where the pixels would start: the 14-byte file header plus the 40-byte information header.
  putLittle32(b, 54);
  putLittle32(b, 40);
  putLittle32(b, static_cast<uint32_t>(width));
  // A negative height marks rows stored top down. The cast keeps its two's complement bits, and
  // the probe is expected to report -30000 as 30000.
  putLittle32(b, static_cast<uint32_t>(height));
  putLittle16(b, 1);
  putLittle16(b, 24);
  b.insert(b.end(), 24, 0);
  return b;
}

Bytes ddsDeclaring(uint32_t width, uint32_t height) {
  Bytes b = {'D', 'D', 'S', ' '};
  putLittle32(b, 124);
  putLittle32(b, 0x1007);
  putLittle32(b, height);
  putLittle32(b, width);
  // Size, flags, height and width take 16 of the 124 header bytes, leaving 108.
  b.insert(b.end(), 108, 0);
  return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Binary mode keeps the line-end bytes of the PNG signature as they are, and opening truncates, so
// a path can be written again for the next case.
void write(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TEST(ImageHeaders, TheProbeReadsTheDeclaredSizeOfEachFormat) {
  lumevo_test::TempDir dir;
  struct Case {
    const char* name;
    Bytes bytes;
    // When false, the probe must return false with a reason, and the format must be empty and both
    // sizes zero.
    bool known;
    const char* format;
    uint64_t width, height;
  };
  const Case cases[] = {
      {"PNG", pngDeclaring(30000, 20000, 16, 10), true, "PNG", 30000, 20000},
      {"JPEG behind metadata",
       jpegDeclaring(65000, 40000),
       true,
       "JPEG",
       65000,
       40000},
      {"TIFF, little-endian, directory at the end",
       tiffDeclaring(100000, 50000, true),
       true,
       "TIFF",
       100000,
       50000},
      {"TIFF, big-endian", tiffDeclaring(7, 9, false), true, "TIFF", 7, 9},
      {"BMP stored top down",
       bmpDeclaring(40000, -30000),
       true,
       "BMP",
       40000,
       30000},
      {"DDS", ddsDeclaring(16384, 16384), true, "DDS", 16384, 16384},
      {"PNM with a comment",
       text("P5\n# made by hand\n 123456 789\n255\n"),
       true,
       "PNM",
       123456,
       789},
      {"PNG cut short before its size",
       Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13},
       false,
       "",
       0,
       0},
      {"TIFF whose directory lies past the end",
       Bytes{'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0x7f},
       false,
       "",
       0,
       0},
      {"a JPEG without a frame header",
       Bytes{0xFF, 0xD8, 0xFF, 0xD9},
       false,
       "",
       0,
       0},
      {"text", text("not an image at all"), false, "", 0, 0},
  };
  for (const Case& c : cases) {
    // The name has no extension and is the same for every case, so the format can only come from
    // the bytes.
    const std::string path = dir.path() + "image";
    write(path, c.bytes);
    // Declared anew for each case, so that a size left from the previous file cannot pass for this
    // one's.
    DeclaredImage image;
    std::string why;
    EXPECT_EQ(probeImageHeader(path, image, &why), c.known) << c.name;
    EXPECT_EQ(image.format, c.format) << c.name;
    EXPECT_EQ(image.width, c.width) << c.name;
    EXPECT_EQ(image.height, c.height) << c.name;
    if (!c.known) {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
  // Files the encoders write are read as they declare themselves.
  for (const char* extension :
       {".png", ".jpg", ".tif", ".bmp", ".ppm", ".webp"}) {
    const std::string path = dir.path() + "real" + extension;
    // cv::Mat takes rows first: 37 rows of 53 columns are a width of 53 and a height of 37.
    // Unequal sides reveal a swap.
    ASSERT_TRUE(
        cv::imwrite(path, cv::Mat(37, 53, CV_8UC3, cv::Scalar(1, 2, 3))))
        << extension;
    DeclaredImage image;
    EXPECT_TRUE(probeImageHeader(path, image)) << extension;
    EXPECT_EQ(image.width, 53u) << extension;
    EXPECT_EQ(image.height, 37u) << extension;
  }
}

TEST(PixelBudget, AnImageOverTheBudgetIsRefusedBeforeItIsDecoded) {
  lumevo_test::TempDir dir;
  const std::string path = dir.path() + "wide.png";
  // 30000 x 30000 is 900000000 pixels, over the 200000000 the message names; this check needs the
  // budget still at that value.
  write(path, pngDeclaring(30000, 30000, 8, 1000));
  std::string why;
  EXPECT_TRUE(readImage(path, cv::IMREAD_COLOR, &why).empty());
  EXPECT_EQ(why,
            "declares 30000 x 30000 pixels, more than the pixel budget of "
            "200000000");

  const std::string small = dir.path() + "small.png";
  ASSERT_TRUE(cv::imwrite(small, cv::Mat(20, 30, CV_8UC1, cv::Scalar(9))));
  const uint64_t before = pixelBudget();
  // The budget is inclusive: 30 x 20 is exactly 600 pixels, which is read at 600 and refused at
  // 599.
  setPixelBudget(600);
  EXPECT_FALSE(readImage(small, cv::IMREAD_GRAYSCALE).empty());
  setPixelBudget(599);
  EXPECT_TRUE(readImage(small, cv::IMREAD_GRAYSCALE, &why).empty());
  EXPECT_EQ(why, "declares 30 x 20 pixels, more than the pixel budget of 599");
  // Later tests in the same process share the budget. The checks since it was changed are EXPECTs,
  // which do not return early, so this line is reached even when one fails.
  setPixelBudget(before);
}

// From outside: the program names the file, its size and the budget in one
// line and stops before any stage, without allocating the image; the option
// moves the budget.
TEST(PixelBudget, TheProgramRefusesAnOversizedPhotographInOneLine) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 40;
  options.height = 30;
  // A 256 x 256 calibration image has 65536 pixels, one more than the 65535 given in the second
  // case below, while a 40 x 30 photograph has only 1200.
  options.chromeSize = 256;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const std::string set = dir.path() + "2017-12-04/dome/";
  // Replaces a photograph of the finished set, so it must come after writePsmDataSet.
  write(set + "dome.3.png", pngDeclaring(30000, 30000, 8, 2600000));
  const std::string program = lumevo_test::builtProgram("apps/lumevo/lumevo");
  struct Case {
    std::vector<std::string> options;
    int status;
    // The whole expected error output; left empty, only the complaint about the option's value is
    // looked for.
    std::string err;
  };
  const std::string refused =
      "Error: The image " + set +
      "dome.3.png declares 30000 x 30000 pixels, more than the pixel budget "
      "of ";
  const Case cases[] = {
      {{}, 1, refused + "200000000 (--max-pixels sets it).\n"},
      // The calibration set is judged first.
      {{"--max-pixels", "65535"},
       1,
       "Error: The image " + dir.path() +
           "2017-12-04/chrome/chrome.mask.png declares 256 x 256 pixels, more "
           "than the pixel budget of 65535 (--max-pixels sets it).\n"},
      {{"--max-pixels=0"}, 255, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program, "--no-window"};
    // The options go before the data set's name, once as two arguments and once joined by an
    // equals sign.
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("dome");
    const lumevo_test::CommandResult result =
        lumevo_test::runProgram(argv, {{"LUMEVO_DATA_ROOT", dir.path()}});
    EXPECT_EQ(result.status, c.status) << result.err;
    if (!c.err.empty()) {
      // Equality rather than a search: any further line of error output fails the test.
      EXPECT_EQ(result.err, c.err);
    } else {
      EXPECT_NE(result.err.find("--max-pixels: expects a pixel count"),
                std::string::npos)
          << result.err;
    }
  }
}

// The other programs that decode what they are given: the detector of the
// ChArUco tool (with its own --max-pixels) and minimisation's texture.
TEST(PixelBudget, TheToolsRefuseAnOversizedImageToo) {
  lumevo_test::TempDir dir;
  const Bytes wide = pngDeclaring(30000, 30000, 8, 2600000);
  write(dir.path() + "wide.png", wide);
  std::string error;
  ASSERT_TRUE(lumevo_synth::writeMinimisationInputs(
      dir.path() + "data/minimisation/", error))
      << error;
  // Overwrites the texture among the inputs just written, so the order of the two matters.
  write(dir.path() + "data/minimisation/shirt.texture.png", wide);
  const std::string charuco =
      lumevo_test::builtProgram("apps/lumevo/tools/lumevo-charuco");
  const std::string small = dir.path() + "small.png";
  ASSERT_TRUE(cv::imwrite(small, cv::Mat(20, 30, CV_8UC3, cv::Scalar(9))));
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{charuco, "detect", dir.path() + "wide.png"},
       1,
       "lumevo-charuco: " + dir.path() +
           "wide.png could not be read as an image (declares 30000 x 30000 "
           "pixels, more than the pixel budget of 200000000).\n"},
      {{charuco, "detect", small, "--max-pixels", "599"},
       1,
       "lumevo-charuco: " + small +
           " could not be read as an image (declares 30 x 20 pixels, more "
           "than the pixel budget of 599).\n"},
      {{lumevo_test::builtProgram("apps/minimisation/minimisation")},
       1,
       "minimisation: cannot read the texture "
       "data/minimisation/shirt.texture.png (declares 30000 x 30000 pixels, "
       "more than the pixel budget of 200000000)\n"},
  };
  for (const Case& c : cases) {
    // The directory passed last is where the program runs, which is why the texture's path in the
    // third message is relative. An empty DISPLAY leaves it no X display to open.
    const lumevo_test::CommandResult result =
        lumevo_test::runProgram(c.argv, {{"DISPLAY", ""}}, dir.path());
    EXPECT_EQ(result.status, c.status) << c.argv[0];
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
