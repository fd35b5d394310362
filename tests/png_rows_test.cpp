/*
 * Checks reading a PNG a band of rows at a time against what OpenCV makes of the same file. Files
 * come from libpng through writeLayout, or from cv::imencode and are then cut or edited chunk by
 * chunk; readInBands gathers the bands into one image, and identical compares that with the
 * reference. A PngRowReader has to be opened before its size, type or rows are used. The tests
 * also hold readImage and decodeImageBytes to OpenCV's pixels, failure reasons and warnings, and
 * cover what happens when a file cannot be read by rows.
 */
#include "png_rows.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "png_chunks.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::TempDir;

// A PNG written through libpng itself, so that the layouts OpenCV's writer
// never makes (palettes, grey below 8 bits, grey with alpha, interlace,
// transparency and gamma chunks) are covered too.
struct Layout {
  // The looping tests use the name both as the file's stem and as the trace label.
  const char* name;
  int colourType;
  int bitDepth;
  bool interlaced = false;
  // The effect depends on the colour type: a palette gets one alpha per entry, the other types a
  // single colour that counts as transparent.
  bool transparency = false;
  bool gamma = false;
};

// Samples per pixel as stored in the file, not as decoded: a palette pixel is one index, so it
// shares the default with grey.
int channelsOf(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    default:
      return 1;
  }
}

// Returns void because ASSERT_NE and FAIL leave with a plain return. A fatal failure therefore
// ends only this function, and the calling test runs on to its own checks.
void writeLayout(const std::string& path,
                 const Layout& layout,
                 int width,
                 int height) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point with a non-zero value, so the setjmp
  // must come before the first call that can fail while writing.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    FAIL() << "libpng could not write " << path;
  }
  png_init_io(png, file);
  png_set_IHDR(png,
               info,
               width,
               height,
               layout.bitDepth,
               layout.colourType,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Sixteen entries are enough even for 8-bit indices, because the samples drawn below stop at 15
  // for a palette.
  std::vector<png_color> palette(16);
  std::vector<png_byte> alphas(16);
  for (int i = 0; i < 16; ++i) {
    // Each channel follows its own ramp, so swapped channels would show: entry 0 is (0, 255, 0)
    // and entry 15 is (240, 120, 225). No value leaves the range of a byte.
    palette[i] = png_color{static_cast<png_byte>(i * 16),
                           static_cast<png_byte>(255 - i * 9),
                           static_cast<png_byte>(i * i)};
    // Runs from 0, fully transparent, to 15 * 17 = 255, fully opaque.
    alphas[i] = static_cast<png_byte>(i * 17);
  }
  if (layout.colourType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, palette.data(), 16);
    if (layout.transparency)
      png_set_tRNS(png, info, alphas.data(), 16, nullptr);
  } else if (layout.transparency) {
    png_color_16 key{};
    // libpng takes the grey member for grey images and the other three for RGB, so filling in all
    // four serves both.
    key.red = key.green = key.blue = key.gray = 3;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (layout.gamma) png_set_gAMA(png, info, 1.0 / 2.2);
  // Writes the header and the chunks that precede the image data, so the palette, transparency and
  // gamma must be set before this call.
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first, while the rows below are filled low byte first;
  // libpng swaps them as it writes.
  if (layout.bitDepth == 16) png_set_swap(png);
  const int channels = channelsOf(layout.colourType);
  const int samplesPerRow = width * channels;
  // Rounds up to whole bytes: 37 one-bit samples need (37 + 7) / 8 = 5 bytes, the last of them
  // only partly used.
  const std::size_t rowBytes =
      (static_cast<std::size_t>(samplesPerRow) * layout.bitDepth + 7) / 8;
  std::vector<std::vector<png_byte>> rows(height,
                                          std::vector<png_byte>(rowBytes));
  // The seed depends only on colour type and depth, so a file is the same in every run: 8-bit RGB
  // gives 2 * 131 + 8 = 270. Layouts that differ only in their transparency or gamma chunk hold
  // the same samples.
  cv::RNG rng(layout.colourType * 131 + layout.bitDepth);
  // A palette index must stay inside the 16 entries whatever the depth; other samples use their
  // full range, 1 for one bit and 65535 for sixteen.
  const int maxValue = layout.colourType == PNG_COLOR_TYPE_PALETTE
                           ? 15
                           : (1 << layout.bitDepth) - 1;
  for (auto& row : rows) {
    for (int k = 0; k < samplesPerRow; ++k) {
      // A few grey pixels (equal channels) among the coloured ones.
      const int value = rng.uniform(0, maxValue + 1);
      if (layout.bitDepth == 16) {
        row[2 * k] = static_cast<png_byte>(value & 0xff);
        row[2 * k + 1] = static_cast<png_byte>(value >> 8);
      } else if (layout.bitDepth == 8) {
        row[k] = static_cast<png_byte>(value);
      } else {
        // The leftmost pixel sits in the highest bits of its byte. With 2 bits, sample 5 goes into
        // byte 5 / 4 = 1, shifted by (4 - 1 - 1) * 2 = 4.
        const int perByte = 8 / layout.bitDepth;
        const int shift = (perByte - 1 - k % perByte) * layout.bitDepth;
        // Or-ing the samples in relies on the rows having been created filled with zeros.
        row[k / perByte] |= static_cast<png_byte>(value << shift);
      }
    }
  }
  // png_write_image wants the whole image as an array of row pointers, which lets it make the
  // passes of an interlaced file itself.
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // libpng does not close a file handed to png_init_io. Closing it here also flushes the last
  // bytes, which the callers read back at once.
  std::fclose(file);
}

// Every row of the file read in bands of `band` rows.
cv::Mat readInBands(PngRowReader& reader, int band) {
  // Size and type come from the reader, so it must have been opened successfully first.
  cv::Mat image(reader.height(), reader.width(), reader.type());
  for (int y = 0; y < image.rows; y += band) {
    // The last band may be shorter: 23 rows in bands of 5 are read as 5, 5, 5, 5 and 3.
    const int rows = std::min(band, image.rows - y);
    // rowRange is a view of the image's own pixels, so rows written through it land in the result.
    // One failed band discards the earlier ones as well, and callers see an empty image.
    if (!reader.readRows(image.rowRange(y, y + rows))) return cv::Mat();
  }
  return image;
}

// Type and size are compared first because cv::norm raises an error on images that do not match.
// The infinity norm is the largest single difference, so it is zero only when every sample agrees.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.type() == b.type() && a.size() == b.size() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

// Interlaced layouts are left out because the band test expects each of these to open for reading
// by rows; the whole-image test appends its own.
std::vector<Layout> everyLayout() {
  return {
      {"rgb8", PNG_COLOR_TYPE_RGB, 8},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16},
      {"grey1", PNG_COLOR_TYPE_GRAY, 1},
      {"grey2", PNG_COLOR_TYPE_GRAY, 2},
      {"grey4", PNG_COLOR_TYPE_GRAY, 4},
      {"greyAlpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"greyAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {"palette4", PNG_COLOR_TYPE_PALETTE, 4},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8},
      {"paletteAlpha", PNG_COLOR_TYPE_PALETTE, 8, false, true},
      {"rgbKey", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"greyKey", PNG_COLOR_TYPE_GRAY, 8, false, true},
      {"rgbGamma", PNG_COLOR_TYPE_RGB, 8, false, false, true},
      {"rgb16Gamma", PNG_COLOR_TYPE_RGB, 16, false, false, true},
  };
}

// OpenCV's own decoder is the reference: readImage reads these files through
// the band reader too.
TEST(PngRowReader, BandsAreTheWholeReadersPixelsInEveryLayout) {
  TempDir dir;
  for (const Layout& layout : everyLayout()) {
    SCOPED_TRACE(layout.name);
    const std::string path = dir.path() + layout.name + ".png";
    // An odd width puts sub-byte rows on a partial last byte.
    writeLayout(path, layout, 37, 23);
    const cv::Mat colour =
        cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
    // Without IMREAD_ANYDEPTH the result has 8 bits even for a 16-bit file, so the grey mode is
    // held to 8-bit pixels while the colour mode keeps the stored depth.
    const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(colour.empty());
    ASSERT_FALSE(grey.empty());
    // One row at a time, a size that does not divide the 23 rows, and the whole image in one band.
    for (int band : {1, 5, 23}) {
      // Reading the bands uses a reader up to the last row, so each band size starts with new
      // ones.
      PngRowReader colourRows, greyRows;
      ASSERT_EQ(colourRows.open(path, PngRowMode::kColourAtDepth),
                PngRowStatus::kOpen);
      ASSERT_EQ(greyRows.open(path, PngRowMode::kGrey), PngRowStatus::kOpen);
      EXPECT_TRUE(identical(readInBands(colourRows, band), colour));
      EXPECT_TRUE(identical(readInBands(greyRows, band), grey));
    }
    // Two readers over the bytes read once give the same rows.
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(readFileBytes(path, 1 << 20, bytes));
    // The bytes are moved into shared, constant ownership, the form in which open takes an image
    // from memory; the local vector is not used afterwards.
    const auto shared =
        std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
    PngRowReader fromMemory;
    ASSERT_EQ(fromMemory.open(shared, PngRowMode::kGrey), PngRowStatus::kOpen);
    EXPECT_TRUE(identical(readInBands(fromMemory, 4), grey));
  }
}

// readImage and decodeImageBytes take a PNG through the band reader for the
// flags it reproduces and leave the rest to OpenCV; whichever way, every
// flag the program passes gives OpenCV's pixels, for every layout, at 8 and
// 16 bits and interlaced.
TEST(readImage, PngsGiveOpenCvsPixelsForEveryFlag) {
  // A copy of the list, extended with interlaced files, which have no band reading to test but
  // must still decode whole.
  std::vector<Layout> layouts = everyLayout();
  layouts.push_back({"adam7", PNG_COLOR_TYPE_RGB, 8, true});
  layouts.push_back({"adam7Grey16", PNG_COLOR_TYPE_GRAY, 16, true});
  const struct {
    const char* name;
    int flags;
  } readings[] = {
      {"grey", cv::IMREAD_GRAYSCALE},
      {"greyAtDepth", cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH},
      {"colour", cv::IMREAD_COLOR},
      {"colourAtDepth", cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH},
      {"unchanged", cv::IMREAD_UNCHANGED},
      {"anyColourAtDepth", cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH},
  };
  TempDir dir;
  for (const Layout& layout : layouts) {
    const std::string path = dir.path() + layout.name + ".png";
    writeLayout(path, layout, 37, 23);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(readFileBytes(path, 1 << 20, bytes));
    for (const auto& reading : readings) {
      SCOPED_TRACE(std::string(layout.name) + " " + reading.name);
      // The reference is read anew for each flag, since the flags change depth and channel count:
      // an RGBA file has four channels when unchanged and three in colour.
      const cv::Mat expected = cv::imread(path, reading.flags);
      ASSERT_FALSE(expected.empty());
      std::string why;
      EXPECT_TRUE(identical(readImage(path, reading.flags, &why), expected))
          << why;
      EXPECT_TRUE(identical(decodeImageBytes(bytes, reading.flags), expected));
      // Also compares OpenCV with itself, so a difference between its file and memory decoding
      // would not be blamed on decodeImageBytes.
      EXPECT_TRUE(identical(cv::imdecode(bytes, reading.flags), expected));
    }
    SCOPED_TRACE(layout.name);
    // The AtDepth variants are given the plain flag and must act as if IMREAD_ANYDEPTH had been
    // added, which shows in the 16-bit layouts.
    EXPECT_TRUE(identical(
        readImageAtDepth(path, cv::IMREAD_GRAYSCALE),
        cv::imread(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH)));
    EXPECT_TRUE(
        identical(decodeImageBytesAtDepth(bytes, cv::IMREAD_COLOR),
                  cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH)));
  }
}

// A damaged file fails as OpenCV fails it, with the reason it always had:
// the band reader's refusal is never the last word.
TEST(readImage, ADamagedPngFailsAsOpenCvFailsIt) {
  TempDir dir;
  cv::Mat image(40, 64, CV_8UC3);
  // Random pixels hardly compress, so half of the encoded file still ends well inside the image
  // data.
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<unsigned char> whole;
  ASSERT_TRUE(cv::imencode(".png", image, whole));
  // Three cuts: half the file; all but the 12 bytes of the end chunk (length, type and CRC, with
  // no data); and 40 bytes, which is the 8-byte signature, the 25-byte header chunk and 7 bytes of
  // the next chunk.
  const std::vector<std::vector<unsigned char>> damaged = {
      std::vector<unsigned char>(whole.begin(),
                                 whole.begin() + whole.size() / 2),
      std::vector<unsigned char>(whole.begin(), whole.end() - 12),
      std::vector<unsigned char>(whole.begin(), whole.begin() + 40),
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir.path() + std::to_string(i) + ".png";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged[i].data()),
               static_cast<std::streamsize>(damaged[i].size()));
    for (int flags : {static_cast<int>(cv::IMREAD_GRAYSCALE),
                      cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH}) {
      std::string why;
      const cv::Mat read = readImage(path, flags, &why);
      // Agreement is what counts: either the same pixels, or no image from both. The reason is
      // checked only when there is no image.
      EXPECT_TRUE(identical(read, cv::imread(path, flags)) ||
                  (read.empty() && cv::imread(path, flags).empty()));
      if (read.empty()) EXPECT_EQ(why, "cannot be decoded");
      std::string bytesWhy;
      const cv::Mat decoded = decodeImageBytes(damaged[i], flags, &bytesWhy);
      EXPECT_EQ(decoded.empty(), cv::imdecode(damaged[i], flags).empty());
      if (decoded.empty()) EXPECT_EQ(bytesWhy, "cannot be decoded");
    }
  }
}

// libpng's warnings (here an ancillary chunk with a stale CRC, which changes
// no pixel) reach standard error through OpenCV; read through readImage or
// the texture's bytes they are printed just the same.
TEST(readImage, APngThatLibpngWarnsAboutPrintsItsWarningAsBefore) {
  TempDir dir;
  const cv::Mat image(12, 9, CV_8UC3, cv::Scalar(10, 200, 30));
  std::vector<unsigned char> encoded;
  ASSERT_TRUE(cv::imencode(".png", image, encoded));
  std::vector<png_chunks::Chunk> chunks =
      png_chunks::split(std::string(encoded.begin(), encoded.end()));
  ASSERT_GE(chunks.size(), 3u);
  // The explicit length of 13 keeps the zero byte between keyword and text; built from the bare
  // literal, the string would end after "Comment".
  png_chunks::Chunk text{"tEXt", std::string("Comment\0hello", 13), 0};
  // Flipping one bit of the correct value guarantees a CRC that does not match.
  text.crc = png_chunks::crcOf(text) ^ 1;
  // Position 1 is directly behind the header chunk, which has to stay first in a PNG.
  chunks.insert(chunks.begin() + 1, text);
  const std::string file = png_chunks::join(chunks);
  const std::string path = dir.path() + "warned.png";
  std::ofstream(path, std::ios::binary).write(file.data(), file.size());
  const std::vector<unsigned char> bytes(file.begin(), file.end());
  for (int flags : {static_cast<int>(cv::IMREAD_GRAYSCALE),
                    cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH}) {
    SCOPED_TRACE(flags);
    cv::Mat expected;
    const std::string expectedErr =
        lumevo_test::captureStderr([&] { expected = cv::imread(path, flags); });
    // Without this check, two silent runs would compare equal below and the test would show
    // nothing.
    ASSERT_NE(expectedErr.find("libpng warning"), std::string::npos);
    cv::Mat read, decoded;
    // The whole captured text must match, so a warning printed twice, once by each reader, fails
    // as surely as a lost one.
    EXPECT_EQ(
        lumevo_test::captureStderr([&] { read = readImage(path, flags); }),
        expectedErr);
    EXPECT_EQ(lumevo_test::captureStderr(
                  [&] { decoded = decodeImageBytes(bytes, flags); }),
              expectedErr);
    EXPECT_TRUE(identical(read, expected));
    EXPECT_TRUE(identical(decoded, expected));
  }
}

// kWholeOnly is a referral, not a failure: the same path must still decode through readImage.
TEST(PngRowReader, WhatRowsCannotReadExactlyIsLeftToTheWholeReader) {
  TempDir dir;
  const std::string interlaced = dir.path() + "interlaced.png";
  // Adam7 spreads the pixels over seven passes across the whole image, so the top rows are not
  // complete until the last pass.
  writeLayout(interlaced, {"adam7", PNG_COLOR_TYPE_RGB, 8, true}, 20, 10);
  const std::string tiff = dir.path() + "tiff.png";
  cv::Mat image(10, 20, CV_8UC3, cv::Scalar(1, 2, 3));
  // OpenCV picks the encoder by the extension, so the image is saved as .tif and then renamed. Its
  // contents stay TIFF under a .png name.
  ASSERT_TRUE(cv::imwrite(dir.path() + "tiff.tif", image));
  std::filesystem::rename(dir.path() + "tiff.tif", tiff);
  for (const std::string& path : {interlaced, tiff}) {
    SCOPED_TRACE(path);
    PngRowReader reader;
    EXPECT_EQ(reader.open(path, PngRowMode::kColourAtDepth),
              PngRowStatus::kWholeOnly);
    EXPECT_FALSE(readImage(path, cv::IMREAD_COLOR).empty());
  }
}

TEST(PngRowReader, BrokenFilesAreRefusedOrFailWithoutReadingPastTheImage) {
  TempDir dir;
  cv::Mat image(40, 64, CV_8UC3);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<unsigned char> whole;
  ASSERT_TRUE(cv::imencode(".png", image, whole));
  auto write = [&](const std::string& name,
                   const std::vector<unsigned char>& bytes) {
    std::ofstream(dir.path() + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return dir.path() + name;
  };
  // Cut short: refused at open, as the whole reader refuses it.
  std::vector<unsigned char> cut(whole.begin(),
                                 whole.begin() + whole.size() / 2);
  const std::string shortPath = write("short.png", cut);
  // The same reader is opened again and again below, after failures as well as successes, so open
  // must not depend on what an earlier call left behind.
  PngRowReader reader;
  std::string why;
  EXPECT_EQ(reader.open(shortPath, PngRowMode::kColourAtDepth, &why),
            PngRowStatus::kUnreadable);
  EXPECT_EQ(why, "cannot be decoded");
  EXPECT_TRUE(readImage(shortPath, cv::IMREAD_COLOR).empty());
  // Missing, and a directory: the guarded open's reasons.
  EXPECT_EQ(reader.open(dir.path() + "none.png", PngRowMode::kGrey, &why),
            PngRowStatus::kUnreadable);
  EXPECT_EQ(why, "missing");
  EXPECT_EQ(reader.open(dir.path(), PngRowMode::kGrey, &why),
            PngRowStatus::kUnreadable);
  // A band past the last row, or of the wrong shape, is refused.
  const std::string good = write("good.png", whole);
  ASSERT_EQ(reader.open(good, PngRowMode::kColourAtDepth), PngRowStatus::kOpen);
  EXPECT_FALSE(reader.readRows(cv::Mat(41, 64, CV_8UC3)));
  // Opened afresh so that the next refusal is due to the band's shape and not to the failure just
  // before.
  ASSERT_EQ(reader.open(good, PngRowMode::kColourAtDepth), PngRowStatus::kOpen);
  // Four rows of the right width would fit; only the channel count, one instead of three, is
  // wrong.
  EXPECT_FALSE(reader.readRows(cv::Mat(4, 64, CV_8UC1)));
  // Over the pixel budget: the whole reader's reason.
  setPixelBudget(100);
  EXPECT_EQ(reader.open(good, PngRowMode::kGrey, &why),
            PngRowStatus::kUnreadable);
  // Restored straight after the call, since the budget is not tied to this reader and would reach
  // later tests. The check above must stay an EXPECT: an ASSERT would return before this line. The
  // image has 40 * 64 = 2560 pixels against a budget of 100.
  setPixelBudget(kDefaultPixelBudget);
  EXPECT_NE(why.find("pixel budget"), std::string::npos);
}

// Damaged image data is refused where the whole-image reader refuses it:
// at open when a critical chunk's CRC shows the damage, by the rows when only
// decompressing can (valid CRCs over a broken stream); an ancillary chunk's
// stale CRC costs nothing, for either reader. From a file and from memory.
TEST(PngRowReader, DamagedDataIsRefusedAtOpenWhenTheCrcShowsIt) {
  using png_chunks::Damage;
  TempDir dir;
  cv::Mat image(90, 70, CV_8UC3);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<unsigned char> encoded;
  ASSERT_TRUE(cv::imencode(".png", image, encoded));
  const std::string whole(encoded.begin(), encoded.end());
  // A stale CRC on a text chunk ahead of the image data.
  std::vector<png_chunks::Chunk> chunks = png_chunks::split(whole);
  // An index of at least 1 means that the image data was found and that something precedes it, so
  // the insertion below cannot displace the header chunk.
  ASSERT_GE(png_chunks::find(chunks, "IDAT"), 1);
  png_chunks::Chunk text{"tEXt", std::string("Comment\0stale", 13), 0};
  text.crc = png_chunks::crcOf(text) ^ 0x80;
  chunks.insert(chunks.begin() + png_chunks::find(chunks, "IDAT"), text);
  const std::string staleText = png_chunks::join(chunks);
  struct Case {
    const char* name;
    std::string bytes;
    // What open says; when it opens, whether the rows are whole.
    PngRowStatus opened;
    // Also the expectation for readImage, which must return an image exactly when the rows can all
    // be read.
    bool rowsRead;
  };
  const std::vector<Case> cases = {
      {"bytes flipped in the data",
       png_chunks::damaged(whole, Damage::kFlippedBytes),
       PngRowStatus::kUnreadable,
       false},
      {"data truncated",
       png_chunks::damaged(whole, Damage::kTruncatedData),
       PngRowStatus::kUnreadable,
       false},
      {"end chunk's CRC",
       png_chunks::damaged(whole, Damage::kEndCrc),
       PngRowStatus::kUnreadable,
       false},
      {"flipped under a valid CRC",
       png_chunks::damaged(whole, Damage::kFlippedWithCrc),
       PngRowStatus::kOpen,
       false},
      {"truncated under a valid CRC",
       png_chunks::damaged(whole, Damage::kTruncatedWithCrc),
       PngRowStatus::kOpen,
       false},
      {"stale CRC on a text chunk", staleText, PngRowStatus::kOpen, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "damaged.png";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    const cv::Mat decoded = readImage(path, cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.empty(), !c.rowsRead);
    const auto shared = std::make_shared<const std::vector<unsigned char>>(
        c.bytes.begin(), c.bytes.end());
    // The same bytes go through both ways of opening, which must agree on status, reason and rows.
    for (bool fromMemory : {false, true}) {
      SCOPED_TRACE(fromMemory ? "from memory" : "from the file");
      PngRowReader reader;
      std::string why;
      const PngRowStatus status =
          fromMemory ? reader.open(shared, PngRowMode::kColourAtDepth, &why)
                     : reader.open(path, PngRowMode::kColourAtDepth, &why);
      ASSERT_EQ(status, c.opened);
      if (status == PngRowStatus::kUnreadable) {
        EXPECT_EQ(why, "cannot be decoded");
        continue;
      }
      // 90 rows in bands of 8 make eleven full bands and one of 2. A single band that fails leaves
      // the result empty.
      const cv::Mat rows = readInBands(reader, 8);
      EXPECT_EQ(!rows.empty(), c.rowsRead);
      if (c.rowsRead) EXPECT_TRUE(identical(rows, decoded));
      // A failed reader stays failed.
      if (!c.rowsRead) EXPECT_FALSE(reader.readRows(cv::Mat(1, 70, CV_8UC3)));
    }
  }
}

}  // namespace
