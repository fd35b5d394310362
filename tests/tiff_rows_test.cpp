/*
 * Compares TiffRowReader, which hands out a TIFF in bands of rows, with the reader that decodes
 * the whole image. Files are written through tiff_files, read in bands by readBanded and matched
 * byte for byte; layouts the row reader declines must come back as kWholeOnly. For the failure
 * cases a valid file is loaded as bytes, its directory is searched with findEntry, some bytes are
 * changed and the file is written back. These helpers understand only little-endian classic TIFF,
 * so they are to be given the intact bytes of a file written without bigEndian.
 */
#include "tiff_rows.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "test_support.hpp"
#include "tiff_files.hpp"

namespace {

using lumevo_test::TempDir;
using tiff_files::Layout;

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the file is complete when the
// next call opens it.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every row of the file through the reader, in bands of `band` rows (the
// last one shorter); empty when it does not open or its data fails.
cv::Mat readBanded(const std::string& path, int band, TiffRowStatus* status) {
  TiffRowReader reader;
  *status = reader.open(path);
  if (*status != TiffRowStatus::kOpen) return cv::Mat();
  cv::Mat image(reader.height(), reader.width(), reader.type());
  for (int y = 0; y < image.rows; y += band) {
    // rowRange is a view, so the rows land in image itself, whose size and type were taken from
    // the reader. With 37 rows and bands of 6, six full bands are followed by a single row.
    if (!reader.readRows(image.rowRange(y, std::min(image.rows, y + band))))
      return cv::Mat();
  }
  return image;
}

cv::Mat greyOf(const cv::Mat& bgr) {
  cv::Mat grey(bgr.size(), CV_8UC1);
  for (int y = 0; y < bgr.rows; ++y)
    tiffGreyRow(bgr.ptr<uint8_t>(y), grey.ptr<uint8_t>(y), bgr.cols);
  return grey;
}

// The assertions return from this helper only, so a caller's loop goes on to the next band height
// after a mismatch.
void expectSamePixels(const cv::Mat& a, const cv::Mat& b, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(a.type(), b.type());
  ASSERT_EQ(a.size(), b.size());
  // Rows are compared one at a time because a matrix may have padding between them; only cols *
  // elemSize bytes of each are pixels.
  for (int y = 0; y < a.rows; ++y)
    ASSERT_EQ(std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()), 0)
        << "row " << y;
}

class TiffRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  }
};

// The layouts the reader takes give the whole-image reader's pixels, in
// colour and (for 8-bit files) in grey, whatever the band height.
TEST_F(TiffRowsTest, GivesTheWholeReadersPixelsForEveryLayoutItTakes) {
  // Values follow the field order of Layout. A bare 1 is the libtiff constant for no compression,
  // no predictor or contiguous planes, depending on its place, and 1000000 rows a strip puts the
  // whole image in one strip.
  const std::vector<Layout> layouts = {
      {"8-bit RGB, uncompressed", 8, 3},
      {"8-bit RGB, LZW", 8, 3, COMPRESSION_LZW},
      {"8-bit RGB, LZW, predictor",
       8,
       3,
       COMPRESSION_LZW,
       PREDICTOR_HORIZONTAL},
      {"8-bit RGB, Deflate, one row a strip",
       8,
       3,
       COMPRESSION_ADOBE_DEFLATE,
       PREDICTOR_HORIZONTAL,
       1},
      {"8-bit RGB, PackBits, 5 rows a strip", 8, 3, COMPRESSION_PACKBITS, 1, 5},
      {"8-bit RGB, separate planes",
       8,
       3,
       COMPRESSION_LZW,
       PREDICTOR_NONE,
       7,
       PLANARCONFIG_SEPARATE},
      {"8-bit RGB, big-endian", 8, 3, COMPRESSION_NONE, 1, 3, 1, true},
      // An unassociated alpha is multiplied into the colour by libtiff.
      {"8-bit RGBA, unassociated alpha", 8, 4, COMPRESSION_LZW},
      {"8-bit RGBA, associated alpha",
       8,
       4,
       COMPRESSION_NONE,
       1,
       8,
       1,
       false,
       -1,
       EXTRASAMPLE_ASSOCALPHA},
      {"8-bit RGBA, extra sample unspecified",
       8,
       4,
       COMPRESSION_NONE,
       1,
       8,
       1,
       false,
       -1,
       EXTRASAMPLE_UNSPECIFIED},
      {"16-bit RGBA, extra sample unspecified",
       16,
       4,
       COMPRESSION_NONE,
       1,
       8,
       1,
       false,
       -1,
       EXTRASAMPLE_UNSPECIFIED},
      {"8-bit grey", 8, 1, COMPRESSION_ADOBE_DEFLATE},
      {"8-bit grey, white is zero",
       8,
       1,
       COMPRESSION_NONE,
       1,
       8,
       1,
       false,
       PHOTOMETRIC_MINISWHITE},
      {"8-bit RGB, one strip of every row, uncompressed", 8, 3, 1, 1, 1000000},
      {"16-bit RGB, uncompressed", 16, 3},
      {"16-bit RGB, LZW, predictor",
       16,
       3,
       COMPRESSION_LZW,
       PREDICTOR_HORIZONTAL},
      {"16-bit RGB, Deflate, one strip",
       16,
       3,
       COMPRESSION_ADOBE_DEFLATE,
       PREDICTOR_HORIZONTAL,
       1000000},
      {"16-bit RGB, PackBits, big-endian",
       16,
       3,
       COMPRESSION_PACKBITS,
       1,
       4,
       1,
       true},
      {"16-bit RGBA", 16, 4, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 16},
      {"16-bit grey", 16, 1, COMPRESSION_LZW},
      {"16-bit grey, separate planes of one",
       16,
       1,
       COMPRESSION_NONE,
       1,
       8,
       PLANARCONFIG_SEPARATE},
  };
  TempDir dir;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string path = dir.path() + "photograph.tif";
    // 37 rows: a last strip and a last band shorter than the others.
    ASSERT_TRUE(tiff_files::write(
        path,
        layout,
        tiff_files::patternImage(29, 37, layout.bits, layout.samples)));
    // The reference is the other decoder, not the pattern itself, since files with alpha or with
    // white as zero do not decode to the samples that were stored.
    const cv::Mat whole = readImageAtDepth(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(whole.empty());
    // With strips of 8 rows, bands of 1 split a strip, bands of 6 can straddle two (rows 6 to 11),
    // and 37 takes the file in one call.
    for (int band : {1, 6, 37}) {
      TiffRowStatus status;
      const cv::Mat banded = readBanded(path, band, &status);
      ASSERT_EQ(status, TiffRowStatus::kOpen);
      expectSamePixels(banded, whole, "colour");
      if (layout.bits == 8)
        expectSamePixels(
            greyOf(banded), readImage(path, cv::IMREAD_GRAYSCALE), "grey");
    }
  }
}

// What the reader does not match exactly is left to the whole decode.
TEST_F(TiffRowsTest, LeavesOtherLayoutsToTheWholeDecode) {
  Layout tiled{"tiled", 8, 3, COMPRESSION_LZW};
  tiled.tile = 16;
  Layout turned{"bottom row first", 8, 3};
  turned.orientation = ORIENTATION_BOTLEFT;
  Layout deepTurned{"16 bits, right to left", 16, 3};
  deepTurned.orientation = ORIENTATION_TOPRIGHT;
  Layout floating{"floating point", 8, 1};
  floating.floating = true;
  Layout deepPlanes{"16-bit separate planes", 16, 3};
  deepPlanes.planar = PLANARCONFIG_SEPARATE;
  Layout deepWhite{"16-bit, white is zero", 16, 1};
  deepWhite.photometric = PHOTOMETRIC_MINISWHITE;
  // The pattern has 310 rows so that 300 is a real strip height, giving strips of 300 and 10 rows.
  // The test above has the reader take full-height strips when they are 8-bit and uncompressed or
  // 16-bit and compressed; the compressed 8-bit kind is the one declined here.
  Layout tallStrips{
      "8-bit strips of 300 compressed rows", 8, 3, COMPRESSION_LZW};
  tallStrips.rowsPerStrip = 300;
  TempDir dir;
  for (const Layout& layout : {tiled,
                               turned,
                               deepTurned,
                               floating,
                               deepPlanes,
                               deepWhite,
                               tallStrips}) {
    SCOPED_TRACE(layout.name);
    const std::string path = dir.path() + "photograph.tif";
    ASSERT_TRUE(tiff_files::write(
        path,
        layout,
        tiff_files::patternImage(
            20, 310, layout.floating ? 8 : layout.bits, layout.samples)));
    TiffRowReader reader;
    EXPECT_EQ(reader.open(path), TiffRowStatus::kWholeOnly);
  }
  const std::string png = dir.path() + "photograph.png";
  cv::imwrite(png, tiff_files::patternImage(20, 10, 8, 3));
  TiffRowReader reader;
  EXPECT_EQ(reader.open(png), TiffRowStatus::kWholeOnly);
}

// Offsets of a little-endian classic TIFF's first directory entries, for
// the damage below.
struct Entry {
  // Stays 0 when the tag is absent, which setValue() checks for.
  uint16_t type = 0;
  uint32_t count = 0;
  std::size_t value = 0;  // where the value, or the offset of the values, is
};

uint32_t little32(const std::string& b, std::size_t at) {
  uint32_t v = 0;
  // Bytes go in from the highest down: 2C 01 00 00 gives 0x012C = 300. The cast stops a char above
  // 0x7f from being sign-extended.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

void putLittle32(std::string& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The directory's offset is at byte 4. The directory is a 2-byte count followed by 12-byte entries
// of tag (2), type (2), count (4) and value (4), so with a directory at 1000 the third entry
// starts at 1000 + 2 + 24 = 1026.
Entry findEntry(const std::string& b, uint16_t tag) {
  const std::size_t ifd = little32(b, 4);
  const int count =
      static_cast<uint8_t>(b[ifd]) | (static_cast<uint8_t>(b[ifd + 1]) << 8);
  for (int i = 0; i < count; ++i) {
    const std::size_t at = ifd + 2 + 12 * static_cast<std::size_t>(i);
    const uint16_t t = static_cast<uint16_t>(
        static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
    if (t != tag) continue;
    Entry e;
    e.type = static_cast<uint16_t>(static_cast<uint8_t>(b[at + 2]) |
                                   (static_cast<uint8_t>(b[at + 3]) << 8));
    e.count = little32(b, at + 4);
    const std::size_t size = e.type == TIFF_SHORT ? 2 : 4;
    // Values of four bytes or fewer are held in the entry itself.
    e.value = e.count * size <= 4 ? at + 8 : little32(b, at + 8);
    return e;
  }
  return Entry();
}

// Sets value k of `tag` (a strip's byte count or offset), stored as SHORT or
// LONG.
void setValue(std::string& b, uint16_t tag, uint32_t k, uint32_t value) {
  const Entry e = findEntry(b, tag);
  ASSERT_TRUE(e.type == TIFF_LONG || e.type == TIFF_SHORT) << "tag " << tag;
  ASSERT_LT(k, e.count);
  if (e.type == TIFF_LONG) {
    putLittle32(b, e.value + 4 * k, value);
  } else {
    // A SHORT ends at 65535; a larger value would lose its high bits and make a different damage
    // from the one asked for.
    ASSERT_LT(value, 65536u);
    const std::size_t at = e.value + 2 * k;
    b[at] = static_cast<char>(value);
    b[at + 1] = static_cast<char>(value >> 8);
  }
}

// A damaged file is either left to the whole decode or, where that decode
// fails on it too, refused or failed; it never gives other pixels than the
// whole decode gives, and libtiff's messages never reach the console.
TEST_F(TiffRowsTest, DamagedFilesGiveTheWholeReadersVerdict) {
  struct Damage {
    const char* name;
    Layout layout;
    std::function<void(std::string&)> change;
    TiffRowStatus status;
  };
  // The test's 30 rows at 4 a strip make 8 strips, so the strip indexes 2, 3 and 5 used below
  // exist.
  const Layout deepLzw{"", 16, 3, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 4};
  const Layout plain{"", 8, 3, COMPRESSION_NONE, 1, 4};
  // libtiff writes the directory after the strips, so cutting the file in half leaves the header
  // pointing past its end.
  const std::vector<Damage> damages = {
      {"cut in half",
       deepLzw,
       [](std::string& b) { b.resize(b.size() / 2); },
       TiffRowStatus::kWholeOnly},
      {"a strip running past the end",
       deepLzw,
       [](std::string& b) {
         // The strip begins after the 8-byte header, so a byte count equal to the file's size ends
         // beyond the file.
         setValue(
             b, TIFFTAG_STRIPBYTECOUNTS, 3, static_cast<uint32_t>(b.size()));
       },
       TiffRowStatus::kWholeOnly},
      {"a strip's data beyond the end",
       plain,
       [](std::string& b) {
         // An uncompressed strip here has 33 * 3 * 4 = 396 bytes, and only 10 are left after this
         // offset.
         setValue(
             b, TIFFTAG_STRIPOFFSETS, 2, static_cast<uint32_t>(b.size() - 10));
       },
       TiffRowStatus::kWholeOnly},
      {"an uncompressed strip's byte count short",
       plain,
       [](std::string& b) { setValue(b, TIFFTAG_STRIPBYTECOUNTS, 5, 40); },
       TiffRowStatus::kWholeOnly},
      {"a huge declared size",
       deepLzw,
       [](std::string& b) {
         // The stored type decides the new size, since 100000 does not fit a SHORT.
         const Entry w = findEntry(b, TIFFTAG_IMAGEWIDTH);
         const Entry h = findEntry(b, TIFFTAG_IMAGELENGTH);
         setValue(
             b, TIFFTAG_IMAGEWIDTH, 0, w.type == TIFF_SHORT ? 60000 : 100000);
         setValue(
             b, TIFFTAG_IMAGELENGTH, 0, h.type == TIFF_SHORT ? 60000 : 100000);
       },
       TiffRowStatus::kUnreadable},
      {"no directory at all",
       deepLzw,
       [](std::string& b) { putLittle32(b, 4, 0xfffffff0u); },
       TiffRowStatus::kWholeOnly},
  };
  TempDir dir;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string path = dir.path() + "photograph.tif";
    ASSERT_TRUE(tiff_files::write(
        path,
        damage.layout,
        tiff_files::patternImage(
            33, 30, damage.layout.bits, damage.layout.samples)));
    std::string bytes = bytesOf(path);
    damage.change(bytes);
    writeBytes(path, bytes);
    // The reader lives inside the captured block, so anything printed while it opens or closes the
    // file is caught too.
    lumevo_test::Output output = lumevo_test::captureOutput([&] {
      TiffRowReader reader;
      std::string why;
      EXPECT_EQ(reader.open(path, &why), damage.status);
      // A refusal has to match the whole reader's: that one must fail as well and give the same
      // reason.
      if (damage.status == TiffRowStatus::kUnreadable) {
        std::string wholeWhy;
        EXPECT_TRUE(
            readImageAtDepth(path, cv::IMREAD_COLOR, &wholeWhy).empty());
        EXPECT_EQ(why, wholeWhy);
      }
    });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
  }
}

// Compressed data that breaks off inside a strip is found only when its
// rows are decoded; the reader then fails and stays failed, where the whole
// decode refuses the file.
TEST_F(TiffRowsTest, CorruptCompressedDataFailsTheRowsItReaches) {
  TempDir dir;
  const std::string path = dir.path() + "photograph.tif";
  const Layout layout{"", 16, 3, COMPRESSION_LZW, PREDICTOR_NONE, 8};
  ASSERT_TRUE(
      tiff_files::write(path, layout, tiff_files::patternImage(40, 32, 16, 3)));
  std::string bytes = bytesOf(path);
  const Entry offsets = findEntry(bytes, TIFFTAG_STRIPOFFSETS);
  const Entry counts = findEntry(bytes, TIFFTAG_STRIPBYTECOUNTS);
  // At four bytes a value, 8 bytes in is value 2: the third strip, which holds rows 16 to 23.
  const uint32_t at = little32(bytes, offsets.value + 8);
  const uint32_t length = little32(bytes, counts.value + 8);
  // LZW codes of all ones from the middle of strip 2 on: no code table holds
  // them.
  for (uint32_t i = length / 4; i < length; ++i) bytes[at + i] = char(0xff);
  writeBytes(path, bytes);
  EXPECT_TRUE(readImageAtDepth(path, cv::IMREAD_COLOR).empty());
  lumevo_test::Output output = lumevo_test::captureOutput([&] {
    TiffRowReader reader;
    ASSERT_EQ(reader.open(path), TiffRowStatus::kOpen);
    // The band is as tall as a strip, so the first two calls cover rows 0 to 15 and succeed, and
    // the third starts at row 16, where the damaged strip begins.
    cv::Mat band(8, 40, CV_16UC3);
    EXPECT_TRUE(reader.readRows(band));
    EXPECT_TRUE(reader.readRows(band));
    EXPECT_FALSE(reader.readRows(band));
    EXPECT_FALSE(reader.readRows(band));
  });
  EXPECT_EQ(output.err, "");
}

// An 8-bit file is converted as the whole-image reader converts it, which
// carries on past a strip it cannot decode: the same pixels either way.
TEST_F(TiffRowsTest, CorruptEightBitDataGivesTheWholeReadersPixels) {
  TempDir dir;
  const std::string path = dir.path() + "photograph.tif";
  const Layout layout{"", 8, 3, COMPRESSION_LZW, PREDICTOR_NONE, 8};
  ASSERT_TRUE(
      tiff_files::write(path, layout, tiff_files::patternImage(40, 32, 8, 3)));
  std::string bytes = bytesOf(path);
  const Entry offsets = findEntry(bytes, TIFFTAG_STRIPOFFSETS);
  const Entry counts = findEntry(bytes, TIFFTAG_STRIPBYTECOUNTS);
  const uint32_t at = little32(bytes, offsets.value + 8);
  const uint32_t length = little32(bytes, counts.value + 8);
  for (uint32_t i = length / 4; i < length; ++i) bytes[at + i] = char(0xff);
  writeBytes(path, bytes);
  const cv::Mat whole = readImageAtDepth(path, cv::IMREAD_COLOR);
  TiffRowStatus status;
  // Bands of 5 do not line up with the strips of 8: rows 15 to 19 begin in an intact strip and end
  // in the damaged one.
  const cv::Mat banded = readBanded(path, 5, &status);
  ASSERT_EQ(status, TiffRowStatus::kOpen);
  // Both images being empty counts as agreement too, but expectSamePixels() fails on empty images,
  // hence the guard on the next line.
  ASSERT_EQ(banded.empty(), whole.empty());
  if (!whole.empty()) expectSamePixels(banded, whole, "colour");
}

}  // namespace
