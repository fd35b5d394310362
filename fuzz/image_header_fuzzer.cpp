// Feeds arbitrary bytes to the image header probe, which reads every image
// before its decoder does: it must read only what lies in the file, and
// whatever it accepts must name its format.

#include <cstdint>

#include "fuzz/fuzz_stream.hpp"
#include "image_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = openInput(data, size, "rb");
  if (file == nullptr) return 0;
  DeclaredImage image;
  const bool known = probeImageHeader(file, image);
  fclose(file);
  FUZZ_EXPECT(known != image.format.empty());
  if (!known) FUZZ_EXPECT(image.width == 0 && image.height == 0);
  return 0;
}
