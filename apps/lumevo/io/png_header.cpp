/*
 * Reads the start of a PNG file into a PngHeader and, on request, collects the chunks that stand
 * before the image data. readFileBytes supplies the bytes, parseHeader checks the signature and
 * the header chunk's type, and walkChunks steps through the chunks of the same buffer. When the
 * buffer ends before the walk does, readPngChunksBeforeImage reads the file again with a higher
 * limit and starts the walk afresh.
 */
#include "png_header.hpp"

#include <algorithm>
#include <cstddef>

#include "file_io.hpp"

namespace {

const unsigned char kSignature[8] = {
    0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Signature, then the header chunk's length, type, width and height.
constexpr std::size_t kSizeEnd = 24;
// ... and its five field bytes.
constexpr std::size_t kFieldsEnd = 29;

constexpr uint32_t kMaxChunk = 1u << 20;
// Image data has to begin within this many chunks. Together with the size limit this bounds how
// much of a file is held in memory.
constexpr int kMaxChunks = 64;
// Enough for the header and the colour chunks of an ordinary photograph;
// the file is read again, longer, only when its chunks reach further.
constexpr std::size_t kFirstRead = 64 * 1024;

uint32_t bigEndian(const unsigned char* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
         (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

bool fail(std::string* why, const char* reason) {
  if (why) *why = reason;
  return false;
}

bool parseHeader(const std::vector<unsigned char>& bytes,
                 PngHeader& header,
                 std::string* why) {
  if (bytes.size() < kSizeEnd ||
      !std::equal(kSignature, kSignature + 8, bytes.begin()) ||
      !std::equal(bytes.begin() + 12, bytes.begin() + 16, "IHDR")) {
    return fail(why, "not a PNG file");
  }
  header = PngHeader();
  header.width = bigEndian(&bytes[16]);
  header.height = bigEndian(&bytes[20]);
  // A file that ends after the size but before byte 29 still parses, only without these five
  // fields.
  if (bytes.size() >= kFieldsEnd) {
    header.hasFields = true;
    header.bitDepth = bytes[24];
    header.colourType = bytes[25];
    header.compression = bytes[26];
    header.filter = bytes[27];
    header.interlace = bytes[28];
  }
  return true;
}

enum class Walk { kDone, kRefused, kNeedsMore };

// The chunks of `bytes` up to the first image data.
Walk walkChunks(const std::vector<unsigned char>& bytes,
                bool wholeFile,
                std::vector<PngChunk>& chunks,
                std::size_t& needed) {
  chunks.clear();
  std::size_t at = 8;
  for (int count = 0; count < kMaxChunks; ++count) {
    // Eight bytes hold a chunk's length and type. When the file has been read whole, a longer read
    // cannot supply them, so the walk refuses.
    if (at + 8 > bytes.size()) {
      needed = at + 8;
      return wholeFile ? Walk::kRefused : Walk::kNeedsMore;
    }
    const uint32_t length = bigEndian(&bytes[at]);
    const std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    // Tested before the size limit, since image data may well exceed it and only these eight bytes
    // of it are needed. Image data as the very first chunk means there is no header chunk.
    if (type == "IDAT") return count == 0 ? Walk::kRefused : Walk::kDone;
    if (length > kMaxChunk) return Walk::kRefused;
    // The header chunk must come first, only once and with 13 bytes; a chunk of another type may
    // not come first.
    if (type == "IHDR" ? count != 0 || length != 13 : count == 0)
      return Walk::kRefused;
    // Length and type, the data, then a 4-byte checksum that is stepped over: the header chunk at
    // 8 with 13 bytes ends at 33.
    const std::size_t end = at + 8 + length + 4;
    if (end > bytes.size()) {
      needed = end;
      return wholeFile ? Walk::kRefused : Walk::kNeedsMore;
    }
    chunks.push_back(PngChunk{
        type,
        std::string(reinterpret_cast<const char*>(&bytes[at + 8]), length)});
    at = end;
  }
  return Walk::kRefused;
}

}  // namespace

bool readPngHeader(const std::string& path,
                   PngHeader& header,
                   std::string* why) {
  std::vector<unsigned char> bytes;
  if (!readFileBytes(path, kFieldsEnd, bytes, why)) return false;
  return parseHeader(bytes, header, why);
}

bool readPngChunksBeforeImage(const std::string& path,
                              PngHeader& header,
                              std::vector<PngChunk>& chunks,
                              std::string* why) {
  chunks.clear();
  std::size_t want = kFirstRead;
  // The furthest a file may need: every chunk at its largest.
  const std::size_t most =
      8 + static_cast<std::size_t>(kMaxChunks) * (12 + kMaxChunk);
  for (;;) {
    std::vector<unsigned char> bytes;
    if (!readFileBytes(path, want, bytes, why)) return false;
    if (!parseHeader(bytes, header, why)) return false;
    std::size_t needed = 0;
    // Fewer bytes than asked for means that the end of the file was reached.
    const bool wholeFile = bytes.size() < want;
    switch (walkChunks(bytes, wholeFile, chunks, needed)) {
      case Walk::kDone:
        return true;
      case Walk::kRefused:
        chunks.clear();
        return fail(why, "not a PNG file the program reads chunk by chunk");
      case Walk::kNeedsMore:
        if (want >= most) {
          chunks.clear();
          return fail(why, "not a PNG file the program reads chunk by chunk");
        }
        // At least doubles, to keep the repeated reads few, and goes further when one chunk needs
        // it: after 65536, a chunk ending at 900000 makes the next limit 900000.
        want = std::min(most, std::max(needed, 2 * want));
        break;
    }
  }
}
