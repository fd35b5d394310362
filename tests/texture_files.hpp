#pragma once

// Small BMP and DDS files built in memory, for the texture-loader tests and as
// seeds for the parser fuzzers. Header-only so both can use it.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace texture_files {

using Bytes = std::vector<unsigned char>;

inline void putUint16(Bytes& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<unsigned char>(value);
  bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

inline void putUint32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// The blue, green, red bytes of BMP pixel (x, row), row counted in file order
// (the bottom row of the picture first). Distinct for every pixel of a small
// image, so a shifted or sheared read shows.
inline std::array<unsigned char, 3> bmpTexel(int x, int row) {
  return {static_cast<unsigned char>(10 + 20 * x + row),
          static_cast<unsigned char>(200 - 30 * row + x),
          static_cast<unsigned char>(7 * x + 11 * row + 1)};
}

// Padding and gap bytes, which a correct reader never uploads.
const unsigned char kFiller = 0xEE;

struct BMPOptions {
  int32_t width = 4;
  int32_t height = 2;
  uint16_t bitsPerPixel = 24;
  uint32_t compression = 0;
  uint32_t dataOffsetField = 54;  // the header's value; 0 means 54
  uint32_t imageSizeField = 0;    // 0 means computed
  size_t pixelBytes =
      SIZE_MAX;  // bytes of pixel data written; SIZE_MAX: every row
  char signature[2] = {'B', 'M'};
};

inline size_t bmpRowSize(int32_t width) {
  return (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
}

// A BITMAPINFOHEADER file. Pixel data starts at the data offset (54 when the
// field is 0); the bytes between the header and it are filler. A data offset
// past 1 MiB is left pointing past the end of a header-only file.
inline Bytes makeBMP(const BMPOptions& options) {
  const size_t kFarOffset = 1 << 20;
  if (options.dataOffsetField > kFarOffset) {
    BMPOptions header = options;
    header.dataOffsetField = 54;
    header.pixelBytes = 0;
    Bytes bytes = makeBMP(header);
    putUint32(bytes, 10, options.dataOffsetField);
    return bytes;
  }
  const size_t dataStart =
      options.dataOffsetField == 0 ? 54 : options.dataOffsetField;
  Bytes bytes(dataStart < 54 ? 54 : dataStart, kFiller);
  bytes[0] = static_cast<unsigned char>(options.signature[0]);
  bytes[1] = static_cast<unsigned char>(options.signature[1]);
  putUint32(bytes, 6, 0);
  putUint32(bytes, 10, options.dataOffsetField);
  putUint32(bytes, 14, 40);
  putUint32(bytes, 18, static_cast<uint32_t>(options.width));
  putUint32(bytes, 22, static_cast<uint32_t>(options.height));
  putUint16(bytes, 26, 1);
  putUint16(bytes, 28, options.bitsPerPixel);
  putUint32(bytes, 30, options.compression);
  putUint32(bytes, 34, options.imageSizeField);
  putUint32(bytes, 38, 2835);
  putUint32(bytes, 42, 2835);
  putUint32(bytes, 46, 0);
  putUint32(bytes, 50, 0);

  Bytes pixels;
  const int32_t rows = options.height < 0 ? -options.height : options.height;
  if (options.width > 0 && options.width < 4096 && rows < 4096) {
    for (int32_t row = 0; row < rows; ++row) {
      const size_t start = pixels.size();
      for (int32_t x = 0; x < options.width; ++x) {
        for (unsigned char c : bmpTexel(x, row)) pixels.push_back(c);
      }
      pixels.resize(start + bmpRowSize(options.width), kFiller);
    }
  }
  if (options.pixelBytes != SIZE_MAX)
    pixels.resize(options.pixelBytes, kFiller);
  bytes.resize(dataStart);
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  if (bytes.size() < 54) bytes.resize(54, kFiller);
  putUint32(bytes, 2, static_cast<uint32_t>(bytes.size()));
  return bytes;
}

const uint32_t kFourCCDXT1 = 0x31545844;
const uint32_t kFourCCDXT3 = 0x33545844;
const uint32_t kFourCCDXT5 = 0x35545844;
const uint32_t kFourCCDX10 = 0x30315844;

inline uint32_t blockSizeOf(uint32_t fourCC) {
  return fourCC == kFourCCDXT1 ? 8 : 16;
}

// Bytes of the chain the loader uploads: levels halve, sides stop at 1.
inline size_t chainSize(uint32_t fourCC,
                        uint32_t width,
                        uint32_t height,
                        uint32_t mipMapCount) {
  size_t total = 0;
  for (uint32_t level = 0; level < mipMapCount && (width != 0 || height != 0);
       ++level) {
    total += static_cast<size_t>((width + 3) / 4) * ((height + 3) / 4) *
             blockSizeOf(fourCC);
    width = width / 2 == 0 ? 1 : width / 2;
    height = height / 2 == 0 ? 1 : height / 2;
  }
  return total;
}

// The 565 colour of every texel of mip-map level `level` in makeDDS files:
// red, green, blue in turn, so each level can be told apart when read back.
inline uint16_t levelColour565(uint32_t level) {
  const uint16_t colours[3] = {0xF800, 0x07E0, 0x001F};
  return colours[level % 3];
}

// The alpha every texel decodes to: DXT1 has none (opaque in four-colour
// mode), DXT3 stores 4 bits (0x8 reads as 0x88), DXT5 the endpoint 0x40.
inline unsigned char levelAlpha(uint32_t fourCC) {
  return fourCC == kFourCCDXT1 ? 255 : fourCC == kFourCCDXT3 ? 0x88 : 0x40;
}

// One 4 x 4 block whose 16 texels all decode to the given colour.
inline Bytes solidBlock(uint32_t fourCC, uint16_t colour565) {
  Bytes block;
  if (fourCC == kFourCCDXT3) {
    block.assign(8, 0x88);
  } else if (fourCC == kFourCCDXT5) {
    block = {0x40, 0x00, 0, 0, 0, 0, 0, 0};  // alpha0, alpha1, all indices 0
  }
  // colour0 > colour1 selects four-colour mode; index 0 everywhere.
  block.push_back(static_cast<unsigned char>(colour565));
  block.push_back(static_cast<unsigned char>(colour565 >> 8));
  block.push_back(0);
  block.push_back(0);
  block.push_back(0);
  block.push_back(0);
  block.push_back(0);
  block.push_back(0);
  return block;
}

struct DDSOptions {
  uint32_t width = 8;
  uint32_t height = 8;
  uint32_t mipMapCount = 1;
  uint32_t fourCC = kFourCCDXT1;
  uint32_t linearSize = UINT32_MAX;  // UINT32_MAX: the size of level 0
  size_t dataBytes = SIZE_MAX;       // SIZE_MAX: the whole chain
  std::string magic = "DDS ";
};

// A DDS file with the magic, a 124-byte header and solid-colour blocks for
// each level of the chain (levelColour565 per level).
inline Bytes makeDDS(const DDSOptions& options) {
  Bytes bytes(128, 0);
  for (size_t i = 0; i < 4 && i < options.magic.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(options.magic[i]);
  }
  const uint32_t block = blockSizeOf(options.fourCC);
  const uint32_t level0 =
      ((options.width + 3) / 4) * ((options.height + 3) / 4) * block;
  putUint32(bytes, 4, 124);
  putUint32(
      bytes,
      8,
      0x000A1007);  // caps, height, width, pixel format, mip count, linear size
  putUint32(bytes, 12, options.height);
  putUint32(bytes, 16, options.width);
  putUint32(bytes,
            20,
            options.linearSize == UINT32_MAX ? level0 : options.linearSize);
  putUint32(bytes, 28, options.mipMapCount);
  putUint32(bytes, 76, 32);
  putUint32(bytes, 80, 0x4);  // DDPF_FOURCC
  putUint32(bytes, 84, options.fourCC);
  putUint32(bytes, 108, 0x401008);

  Bytes data;
  uint32_t width = options.width;
  uint32_t height = options.height;
  for (uint32_t level = 0;
       level < options.mipMapCount && (width != 0 || height != 0) &&
       data.size() < (1u << 20);
       ++level) {
    const size_t blocks =
        static_cast<size_t>((width + 3) / 4) * ((height + 3) / 4);
    const Bytes one = solidBlock(options.fourCC, levelColour565(level));
    for (size_t b = 0; b < blocks; ++b)
      data.insert(data.end(), one.begin(), one.end());
    width = width / 2 == 0 ? 1 : width / 2;
    height = height / 2 == 0 ? 1 : height / 2;
  }
  if (options.dataBytes != SIZE_MAX) data.resize(options.dataBytes, 0);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

inline bool writeFile(const std::string& path, const Bytes& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written =
      fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && written;
}

}  // namespace texture_files
