#pragma once

// The file formats behind loadBMP_custom and loadDDS, parsed without OpenGL so
// that they can be tested without a context and fuzzed. Both parsers read
// from a stream the caller opened in binary mode and closes; the path is used
// only in messages. Neither reads outside its buffers, and neither allocates
// more than the stream actually holds, whatever sizes a header announces.

#include <cstddef>
#include <cstdio>
#include <vector>

// An uncompressed 24-bit BMP: rows from the bottom row of the picture up,
// width x 3 bytes each in blue, green, red order, every row padded to a
// multiple of 4 bytes.
struct BMPImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> data;  // exactly height padded rows
};

// Reads the 54-byte header and the pixel rows. Prints "Not a correct BMP file"
// on standard output for a short header, a wrong signature, compression other
// than 0, a depth other than 24 bits or a width or height that is not
// positive (top-down files are not read). Prints one line on standard error
// when the declared image size is smaller than the padded rows, or when the
// file ends before them. Returns false on each of these.
bool parseBMP(FILE* file, const char* imagepath, BMPImage& image);

// Internal formats of the three S3TC codes; the values of
// GL_COMPRESSED_RGBA_S3TC_DXT{1,3,5}_EXT (DXT1 as RGBA, not RGB).
const unsigned int FOURCC_DXT1 = 0x31545844;  // "DXT1" little-endian
const unsigned int FOURCC_DXT3 = 0x33545844;
const unsigned int FOURCC_DXT5 = 0x35545844;
const unsigned int DDS_FORMAT_DXT1 = 0x83F1;
const unsigned int DDS_FORMAT_DXT3 = 0x83F2;
const unsigned int DDS_FORMAT_DXT5 = 0x83F3;

// One mip-map level: its size in pixels and its bytes within DDSImage::buffer.
struct DDSLevel {
  unsigned int width = 0;
  unsigned int height = 0;
  size_t offset = 0;
  size_t size = 0;
};

struct DDSImage {
  unsigned int width = 0;  // of level 0, as the header gives them
  unsigned int height = 0;
  unsigned int linearSize = 0;
  unsigned int mipMapCount = 0;
  unsigned int fourCC = 0;
  unsigned int format = 0;     // one of DDS_FORMAT_*
  unsigned int blockSize = 0;  // bytes per 4 x 4 block: 8 for DXT1, else 16
  std::vector<unsigned char> buffer;
  std::vector<DDSLevel> levels;  // the levels to upload, largest first
};

// Reads the magic, the 124-byte header and the image data (twice the linear
// size when there is more than one level, else the linear size), and lays out
// the mip-map chain. A wrong magic or a FourCC other than DXT1, DXT3 and DXT5
// returns false silently. A short header, a chain whose levels do not fit in
// the linear-size budget (a linear size of 0 or too small) or a file that ends
// before the last level's data prints one line on standard error and returns
// false.
bool parseDDS(FILE* file, const char* imagepath, DDSImage& image);
