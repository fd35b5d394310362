#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The size an image file declares, read from its first bytes without
// decoding it, so that a file declaring billions of pixels in a few
// megabytes is refused before the decoder allocates for them.

struct DeclaredImage {
  // "PNG", "JPEG", "TIFF", "BMP", "DDS", "PNM" or "WebP".
  std::string format;
  uint64_t width = 0;
  uint64_t height = 0;
  // Bits per sample where the header states it (0 otherwise).
  int bitDepth = 0;
};

// The declared size of the image in an open file (read from its start; the
// caller opens and closes it, through openRegularFile of file_io.hpp, which
// also offers the probe by path). Only the bytes that lead to the size are
// read: the start of the file, the chain of JPEG segments up to its frame
// header (at most 256 of them), the first TIFF directory wherever it lies.
// False when the format is not one of those above or its header ends
// before the size.
bool probeImageHeader(std::FILE* file, DeclaredImage& image);
