#include "common/texture_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

uint32_t readUint32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) |
         static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
}

int32_t readInt32(const unsigned char* bytes) {
  return static_cast<int32_t>(readUint32(bytes));
}

// Reads up to count bytes, growing the buffer only as data arrives, so a size
// announced by a hostile header costs no more memory than the file holds.
// Returns the number of bytes read.
size_t readUpTo(FILE* file,
                uint64_t count,
                std::vector<unsigned char>& buffer) {
  const size_t kChunk = 64 * 1024;
  buffer.clear();
  while (buffer.size() < count) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kChunk, count - buffer.size()));
    const size_t before = buffer.size();
    buffer.resize(before + want);
    const size_t got = fread(buffer.data() + before, 1, want, file);
    buffer.resize(before + got);
    if (got < want) break;
  }
  return buffer.size();
}

bool notABMP() {
  puts("Not a correct BMP file");
  return false;
}

}  // namespace

bool parseBMP(FILE* file, const char* imagepath, BMPImage& image) {
  unsigned char header[54];
  if (fread(header, 1, 54, file) != 54) return notABMP();
  if (header[0] != 'B' || header[1] != 'M') return notABMP();
  if (readUint32(&header[0x1E]) != 0) return notABMP();
  // The 16-bit depth and the low half of the compression field, read as one
  // value; compression is already known to be 0.
  if (readUint32(&header[0x1C]) != 24) return notABMP();

  uint32_t dataPos = readUint32(&header[0x0A]);
  uint64_t imageSize = readUint32(&header[0x22]);
  const int32_t width = readInt32(&header[0x12]);
  const int32_t height = readInt32(&header[0x16]);
  if (width <= 0 || height <= 0) return notABMP();

  // What glTexImage2D reads at an unpack alignment of 4: height rows of
  // width x 3 bytes, each padded to a multiple of 4. 64-bit, so no size wraps.
  const uint64_t rowSize = (static_cast<uint64_t>(width) * 3 + 3) / 4 * 4;
  const uint64_t rowsSize = rowSize * static_cast<uint64_t>(height);
  if (imageSize == 0) {
    imageSize = rowsSize;
  } else if (imageSize < rowsSize) {
    fprintf(stderr,
            "BMP file %s declares %llu bytes of pixel data, fewer than the "
            "%llu its %d x %d "
            "pixels take\n",
            imagepath,
            static_cast<unsigned long long>(imageSize),
            static_cast<unsigned long long>(rowsSize),
            width,
            height);
    return false;
  }
  if (dataPos == 0) dataPos = 54;

  // Bytes past the last row, which a declared size may include, are never
  // uploaded and need not be in the file.
  if (fseek(file, static_cast<long>(dataPos), SEEK_SET) != 0 ||
      readUpTo(file, rowsSize, image.data) != rowsSize) {
    fprintf(
        stderr,
        "BMP file %s ends before its %llu bytes of pixel data at offset %u\n",
        imagepath,
        static_cast<unsigned long long>(rowsSize),
        dataPos);
    image.data.clear();
    return false;
  }
  image.width = width;
  image.height = height;
  return true;
}

bool parseDDS(FILE* file, const char* imagepath, DDSImage& image) {
  char filecode[4];
  if (fread(filecode, 1, 4, file) != 4 || strncmp(filecode, "DDS ", 4) != 0)
    return false;

  unsigned char header[124];
  if (fread(header, 1, 124, file) != 124) {
    fprintf(stderr, "DDS file %s ends inside its 124-byte header\n", imagepath);
    return false;
  }
  image.height = readUint32(&header[8]);
  image.width = readUint32(&header[12]);
  image.linearSize = readUint32(&header[16]);
  image.mipMapCount = readUint32(&header[24]);
  image.fourCC = readUint32(&header[80]);

  switch (image.fourCC) {
    case FOURCC_DXT1:
      image.format = DDS_FORMAT_DXT1;
      image.blockSize = 8;
      break;
    case FOURCC_DXT3:
      image.format = DDS_FORMAT_DXT3;
      image.blockSize = 16;
      break;
    case FOURCC_DXT5:
      image.format = DDS_FORMAT_DXT5;
      image.blockSize = 16;
      break;
    default:
      return false;
  }

  // The linear size is that of level 0; twice it covers a whole chain, whose
  // smaller levels add up to about a third more. Files hold only the chain,
  // so reading fewer bytes than this budget is normal.
  const uint64_t budget = image.mipMapCount > 1
                              ? static_cast<uint64_t>(image.linearSize) * 2
                              : static_cast<uint64_t>(image.linearSize);
  const size_t available = readUpTo(file, budget, image.buffer);

  // Every level after the first is at least one block, and the loop stops at
  // the first level past the bytes read, so a huge mip-map count costs no
  // more steps than the file has blocks.
  uint64_t width = image.width;
  uint64_t height = image.height;
  uint64_t offset = 0;
  for (unsigned int level = 0;
       level < image.mipMapCount && (width != 0 || height != 0);
       ++level) {
    const uint64_t size =
        ((width + 3) / 4) * ((height + 3) / 4) * image.blockSize;
    if (offset + size > budget) {
      fprintf(stderr,
              "DDS file %s: mip-map level %u (%llu x %llu) runs past the %llu "
              "bytes its linear "
              "size of %u allows\n",
              imagepath,
              level,
              static_cast<unsigned long long>(width),
              static_cast<unsigned long long>(height),
              static_cast<unsigned long long>(budget),
              image.linearSize);
      image.buffer.clear();
      image.levels.clear();
      return false;
    }
    if (offset + size > available) {
      fprintf(stderr,
              "DDS file %s ends inside mip-map level %u (%llu x %llu)\n",
              imagepath,
              level,
              static_cast<unsigned long long>(width),
              static_cast<unsigned long long>(height));
      image.buffer.clear();
      image.levels.clear();
      return false;
    }
    DDSLevel entry;
    entry.width = static_cast<unsigned int>(width);
    entry.height = static_cast<unsigned int>(height);
    entry.offset = static_cast<size_t>(offset);
    entry.size = static_cast<size_t>(size);
    image.levels.push_back(entry);
    offset += size;
    width = std::max<uint64_t>(width / 2, 1);
    height = std::max<uint64_t>(height / 2, 1);
  }
  return true;
}
