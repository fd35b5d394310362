// Feeds arbitrary bytes to the DDS parser. Every level it lays out must be a
// whole number of blocks of its size and lie inside the buffer it read.

#include <cstdint>

#include "common/texture_parser.hpp"
#include "fuzz/fuzz_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = openInput(data, size, "rb");
  if (file == nullptr) return 0;
  DDSImage image;
  const bool parsed = parseDDS(file, "fuzz.dds", image);
  fclose(file);
  if (!parsed) return 0;

  FUZZ_EXPECT(image.blockSize == 8 || image.blockSize == 16);
  FUZZ_EXPECT(image.levels.size() <= image.mipMapCount);
  FUZZ_EXPECT(image.buffer.size() <= size);
  size_t offset = 0;
  for (const DDSLevel& level : image.levels) {
    const uint64_t blocks = (static_cast<uint64_t>(level.width) + 3) / 4 *
                            ((static_cast<uint64_t>(level.height) + 3) / 4);
    FUZZ_EXPECT(level.size == blocks * image.blockSize);
    FUZZ_EXPECT(level.offset == offset);
    FUZZ_EXPECT(level.offset + level.size <= image.buffer.size());
    if (level.size > 0) {
      volatile unsigned char ends = image.buffer[level.offset] ^
                                    image.buffer[level.offset + level.size - 1];
      (void)ends;
    }
    offset += level.size;
  }
  return 0;
}
