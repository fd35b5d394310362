/*
 * Finds the width and height an image file declares by recognising its format from the first 12
 * bytes and handing over to one small parser per format. The parsers share a FileWindow, which
 * seeks to an absolute offset before it reads, so no parser depends on where an earlier read
 * stopped. A parser may have filled part of the caller's DeclaredImage when it gives up;
 * probeImageHeader clears it again on failure, so the caller sees no partial result.
 */
#include "image_header.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Reads of a file at given offsets; a read past the end gives fewer bytes.
class FileWindow {
 public:
  explicit FileWindow(std::FILE* file) : file_(file) {}
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;

  // True when all `size` bytes at `offset` were read.
  bool read(uint64_t offset, unsigned char* into, std::size_t size) {
    // fseeko takes a signed offset, so a larger value, which a damaged TIFF directory offset can
    // hold, would turn negative in the cast.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
      return false;
    return std::fread(into, 1, size, file_) == size;
  }
  // Up to `size` bytes at `offset`: how many were read.
  std::size_t readUpTo(uint64_t offset, unsigned char* into, std::size_t size) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
    return std::fread(into, 1, size, file_);
  }

 private:
  std::FILE* file_;
};

uint32_t big32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
         (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}
uint16_t big16(const unsigned char* b) {
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
uint32_t little32(const unsigned char* b) {
  return (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) |
         (uint32_t{b[1]} << 8) | uint32_t{b[0]};
}
uint16_t little16(const unsigned char* b) {
  return static_cast<uint16_t>((b[1] << 8) | b[0]);
}

bool png(FileWindow& file, DeclaredImage& image) {
  // 25 bytes reach just past the bit depth: 8 of signature, 4 of chunk length, 4 of type, then the
  // width at 16, the height at 20 and the depth at 24.
  unsigned char b[25];
  if (!file.read(0, b, sizeof b) || std::memcmp(b + 12, "IHDR", 4) != 0)
    return false;
  image.format = "PNG";
  image.width = big32(b + 16);
  image.height = big32(b + 20);
  image.bitDepth = b[24];
  return true;
}

// The frame header (SOF0..SOF15 but DHT, JPG and DAC) follows a chain of
// segments, each with its length.
bool jpeg(FileWindow& file, DeclaredImage& image) {
  // Starts behind the two bytes of the start-of-image marker, which the caller has matched.
  uint64_t at = 2;
  // A pass that only skips a fill byte or a bare marker counts towards the limit too, so a long
  // run of them cannot keep the loop going.
  for (int segment = 0; segment < 256; ++segment) {
    unsigned char b[10];
    if (!file.read(at, b, 4)) return false;
    // Fill bytes before a marker.
    if (b[0] != 0xFF) return false;
    // Moving one byte makes the second 0xFF the first byte of the next candidate: FF FF C0 is seen
    // on the next pass as FF C0.
    if (b[1] == 0xFF) {
      ++at;
      continue;
    }
    const unsigned marker = b[1];
    // These markers stand alone with no length behind them, so reading one would take the
    // following marker for a length.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) ||
        marker == 0x01) {
      at += 2;
      continue;
    }
    // The frame header has to come before the scan data and the end of the image, so past either
    // there is no size to look for.
    if (marker == 0xD9 || marker == 0xDA) return false;
    const uint16_t length = big16(b + 2);
    if (length < 2) return false;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
        marker != 0xCC) {
      // Behind the marker and the length come the sample precision, then the height before the
      // width, in two bytes each.
      if (!file.read(at + 4, b, 5)) return false;
      image.format = "JPEG";
      image.bitDepth = b[0];
      image.height = big16(b + 1);
      image.width = big16(b + 3);
      return true;
    }
    // The length counts its own two bytes but not the two of the marker: a segment at 20 with
    // length 16 puts the next one at 38.
    at += 2 + uint64_t{length};
  }
  return false;
}

// The first directory of a classic or a big TIFF: ImageWidth (256) and
// ImageLength (257), with BitsPerSample (258) when it is held in the entry.
bool tiff(FileWindow& file, const unsigned char* start, DeclaredImage& image) {
  const bool little = start[0] == 'I';
  auto u16 = [little](const unsigned char* b) {
    return little ? little16(b) : big16(b);
  };
  auto u32 = [little](const unsigned char* b) {
    return little ? little32(b) : big32(b);
  };
  // Joins two 32-bit halves; the byte order decides which half is stored first as well as the
  // order inside each.
  auto u64 = [&](const unsigned char* b) {
    const uint64_t lo = u32(little ? b : b + 4), hi = u32(little ? b + 4 : b);
    return (hi << 32) | lo;
  };
  const bool big = u16(start + 2) == 43;
  uint64_t directory = 0;
  // The classic layout: a 2-byte entry count, 12-byte entries and the value at byte 8 of an entry.
  // A big TIFF widens these to 8, 20 and 12.
  std::size_t countBytes = 2, entryBytes = 12, valueAt = 8;
  if (big) {
    unsigned char b[16];
    // The header of a big TIFF has 16 bytes with the directory's offset in the last eight, more
    // than the 12 bytes in `start`.
    if (!file.read(0, b, 16)) return false;
    directory = u64(b + 8);
    countBytes = 8;
    entryBytes = 20;
    valueAt = 12;
  } else {
    directory = u32(start + 4);
  }
  unsigned char count[8];
  if (!file.read(directory, count, countBytes)) return false;
  const uint64_t entries = big ? u64(count) : u16(count);
  // Flags rather than a test for zero, because a tag that is present with the value 0 still counts
  // as found.
  bool haveWidth = false, haveHeight = false;
  // The cap bounds the work when a damaged count claims a huge number of entries.
  for (uint64_t e = 0; e < entries && e < 4096; ++e) {
    unsigned char b[20];
    if (!file.read(directory + countBytes + e * entryBytes, b, entryBytes))
      return false;
    const uint16_t tag = u16(b), type = u16(b + 2);
    // SHORT (3), LONG (4) or LONG8 (16), the first value held in the entry.
    uint64_t value = 0;
    if (type == 3) {
      // A SHORT fills the first two bytes of the value field in both byte orders, so it must be
      // read as 16 bits: big-endian 00 64 00 00 is 100, while a 32-bit read would give 6553600.
      value = u16(b + valueAt);
    } else if (type == 4) {
      value = u32(b + valueAt);
    } else if (type == 16 && big) {
      value = u64(b + valueAt);
    } else if (tag == 256 || tag == 257) {
      // A type not read here is fatal only for the two size tags; any other entry goes on with the
      // value 0.
      return false;
    }
    if (tag == 256) {
      image.width = value;
      haveWidth = true;
    } else if (tag == 257) {
      image.height = value;
      haveHeight = true;
    } else if (tag == 258) {
      image.bitDepth = static_cast<int>(value);
    }
  }
  if (!haveWidth || !haveHeight) return false;
  image.format = "TIFF";
  return true;
}

bool bmp(FileWindow& file, DeclaredImage& image) {
  unsigned char b[30];
  if (!file.read(0, b, 18)) return false;
  // The info header begins at byte 14 with its own size, which tells the old core layout from the
  // later ones.
  const uint32_t infoSize = little32(b + 14);
  if (infoSize == 12) {
    // The old core header: 16-bit sizes.
    if (!file.read(18, b, 6)) return false;
    image.width = little16(b);
    image.height = little16(b + 2);
    image.bitDepth = little16(b + 4);
  } else {
    // Width, height, planes and bit count lie in bytes 18 to 29, which an info header starting at
    // 14 covers only if it has at least 16 bytes.
    if (infoSize < 16 || !file.read(18, b, 12)) return false;
    const int32_t width = static_cast<int32_t>(little32(b));
    const int32_t height = static_cast<int32_t>(little32(b + 4));
    // A negative height stands for rows stored top down.
    image.width = width < 0 ? 0 : static_cast<uint64_t>(width);
    // Widened to 64 bits before the negation, so the lowest height, -2147483648, becomes
    // 2147483648 instead of overflowing.
    image.height = height < 0 ? uint64_t{0} - static_cast<int64_t>(height)
                              : static_cast<uint64_t>(height);
    image.bitDepth = little16(b + 10);
  }
  image.format = "BMP";
  return true;
}

bool dds(FileWindow& file, DeclaredImage& image) {
  // The magic, the header's size and its flags take four bytes each, which puts the height at 12,
  // ahead of the width at 16.
  unsigned char b[20];
  if (!file.read(0, b, sizeof b)) return false;
  image.format = "DDS";
  image.height = little32(b + 12);
  image.width = little32(b + 16);
  return true;
}

// P1..P7 headers: whitespace-separated decimal fields with # comments. Only
// the start of the file is looked at; a header longer than that is no
// photograph's.
bool pnm(FileWindow& file, DeclaredImage& image) {
  unsigned char b[4096];
  const std::size_t size = file.readUpTo(0, b, sizeof b);
  std::size_t at = 2;
  uint64_t fields[2] = {0, 0};
  for (uint64_t& field : fields) {
    // Repeats because several comments, with white space between them, may stand before one
    // number.
    for (;;) {
      while (at < size && std::isspace(b[at])) ++at;
      if (at < size && b[at] == '#') {
        while (at < size && b[at] != '\n') ++at;
        continue;
      }
      break;
    }
    if (at >= size || !std::isdigit(b[at])) return false;
    while (at < size && std::isdigit(b[at])) {
      // Checked before the multiplication: a field no greater than this bound still fits after it
      // is multiplied by ten and a digit of up to 9 is added.
      if (field > (UINT64_MAX - 9) / 10) return false;
      field = field * 10 + static_cast<uint64_t>(b[at++] - '0');
    }
  }
  image.format = "PNM";
  image.width = fields[0];
  image.height = fields[1];
  return true;
}

bool webp(FileWindow& file, DeclaredImage& image) {
  // The type of the first chunk, at byte 12, picks the layout, and that chunk's data begins at
  // byte 20.
  unsigned char b[30];
  if (!file.read(0, b, sizeof b)) return false;
  image.format = "WebP";
  if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
    // In the lossy form a 3-byte frame tag and a 3-byte start code come before the sizes. Each
    // size is the low 14 bits of its field; the two bits above are a scaling hint and are masked
    // off.
    image.width = little16(b + 26) & 0x3FFF;
    image.height = little16(b + 28) & 0x3FFF;
  } else if (std::memcmp(b + 12, "VP8L", 4) == 0) {
    // The lossless form has one signature byte at 20, then two packed 14-bit fields that each hold
    // the size less one, so a width of 100 is stored as 99.
    const uint32_t bits = little32(b + 21);
    image.width = (bits & 0x3FFF) + 1;
    image.height = ((bits >> 14) & 0x3FFF) + 1;
  } else if (std::memcmp(b + 12, "VP8X", 4) == 0) {
    // The extended form holds the canvas size in two 24-bit fields, again less one: 1920 is stored
    // as 1919.
    image.width =
        (uint32_t{b[24]} | uint32_t{b[25]} << 8 | uint32_t{b[26]} << 16) + 1;
    image.height =
        (uint32_t{b[27]} | uint32_t{b[28]} << 8 | uint32_t{b[29]} << 16) + 1;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool probeImageHeader(std::FILE* opened, DeclaredImage& image) {
  image = DeclaredImage();
  if (opened == nullptr) return false;
  FileWindow file(opened);
  // Zeroed so that the comparisons below see defined bytes when the file is shorter than 12. Such
  // a file can still be valid: the PNM "P1 1 1 1" has only 8 bytes, so that branch does not ask
  // for `whole`.
  unsigned char start[12] = {};
  const bool whole = file.read(0, start, sizeof start);
  static const unsigned char kPng[8] = {
      0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  bool known = false;
  if (whole && std::memcmp(start, kPng, 8) == 0) {
    known = png(file, image);
  } else if (start[0] == 0xFF && start[1] == 0xD8) {
    known = jpeg(file, image);
  } else if (whole && ((start[0] == 'I' && start[1] == 'I' && start[2] == 42 &&
                        start[3] == 0) ||
                       (start[0] == 'M' && start[1] == 'M' && start[2] == 0 &&
                        start[3] == 42) ||
                       (start[0] == 'I' && start[1] == 'I' && start[2] == 43 &&
                        start[3] == 0) ||
                       (start[0] == 'M' && start[1] == 'M' && start[2] == 0 &&
                        start[3] == 43))) {
    known = tiff(file, start, image);
  } else if (start[0] == 'B' && start[1] == 'M') {
    known = bmp(file, image);
  } else if (std::memcmp(start, "DDS ", 4) == 0) {
    known = dds(file, image);
  } else if (start[0] == 'P' && start[1] >= '1' && start[1] <= '6') {
    known = pnm(file, image);
  } else if (whole && std::memcmp(start, "RIFF", 4) == 0 &&
             std::memcmp(start + 8, "WEBP", 4) == 0) {
    known = webp(file, image);
  }
  if (!known) image = DeclaredImage();
  return known;
}
