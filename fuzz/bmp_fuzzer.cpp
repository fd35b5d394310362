// Feeds arbitrary bytes to the BMP parser. What it accepts must hold every
// padded row that glTexImage2D would read.

#include <cstdint>

#include "common/texture_parser.hpp"
#include "fuzz/fuzz_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = openInput(data, size, "rb");
  if (file == nullptr) return 0;
  BMPImage image;
  const bool parsed = parseBMP(file, "fuzz.bmp", image);
  fclose(file);
  if (!parsed) return 0;

  FUZZ_EXPECT(image.width > 0 && image.height > 0);
  const uint64_t rowSize = (static_cast<uint64_t>(image.width) * 3 + 3) / 4 * 4;
  FUZZ_EXPECT(image.data.size() ==
              rowSize * static_cast<uint64_t>(image.height));
  FUZZ_EXPECT(image.data.size() <= size);
  // Touch the first and the last byte the upload reads.
  volatile unsigned char ends = image.data.front() ^ image.data.back();
  (void)ends;
  return 0;
}
