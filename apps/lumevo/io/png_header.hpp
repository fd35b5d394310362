#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the program reads of a PNG file before (or instead of) decoding it:
// the header's fields and the chunks that precede the image data. Every read
// goes through readFileBytes, so a FIFO or a device in place of a photograph
// is refused at once instead of blocking the run.

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  // The header's five field bytes after the size (bit depth, colour type,
  // compression, filter, interlace); false when the file ends before them.
  bool hasFields = false;
  uint8_t bitDepth = 0;
  uint8_t colourType = 0;
  uint8_t compression = 0;
  uint8_t filter = 0;
  uint8_t interlace = 0;
};

// One chunk as it stands in the file (its CRC is not checked).
struct PngChunk {
  std::string type;
  std::string data;
};

// The size (and, when the file holds them, the other fields) from the header
// chunk, which the format puts first. False, with `why`, when the file cannot
// be read or does not start like a PNG.
bool readPngHeader(const std::string& path,
                   PngHeader& header,
                   std::string* why = nullptr);

// The header and every chunk before the first image data, in file order,
// the header chunk first. Chunks before the image data are few and small: a
// file that declares a chunk over a mebibyte, or more than 64 of them before
// its image data, is refused, as is one whose first chunk is not a whole
// header or that has a second one.
bool readPngChunksBeforeImage(const std::string& path,
                              PngHeader& header,
                              std::vector<PngChunk>& chunks,
                              std::string* why = nullptr);
