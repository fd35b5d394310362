#pragma once

#include <cstddef>
#include <cstdint>

// The element data of a cv::FileStorage matrix written with its BASE64 flag:
// a 24-byte block header naming the element type, padded by spaces, then the
// raw little-endian elements, the whole stream encoded 48 bytes (64
// characters) to a line, each line indented by six spaces. The normal-map
// cache encodes and decodes this itself, because OpenCV's own codec is
// several times slower than the disk for a map of camera size.

namespace normal_cache_detail {

constexpr char kElementType[] = "3f";
constexpr size_t kHeaderBytes = 24;
constexpr size_t kLineBytes = 48;
constexpr size_t kLineChars = 64;
constexpr char kIndent[] = "      ";
constexpr size_t kIndentChars = 6;
// A full line with its indent and line feed.
constexpr size_t kLineSpan = kIndentChars + kLineChars + 1;

// Where the lines of a base64 matrix lie: stream byte 48 l starts line l.
struct Lines {
  size_t total;      // header + element bytes
  size_t full;       // lines of 48 bytes
  size_t lastBytes;  // bytes of a shorter last line, 0 if none
  size_t lastChars;
  size_t count() const { return full + (lastBytes > 0 ? 1 : 0); }
  size_t textSize() const {
    return full * kLineSpan +
           (lastBytes > 0 ? kIndentChars + lastChars + 1 : 0);
  }
  // Offset in the text just past line l - 1.
  size_t textEnd(size_t l) const {
    return l <= full ? l * kLineSpan : textSize();
  }
};

// The lines of a stream holding the block header and `elementBytes` bytes of
// elements.
Lines linesFor(size_t elementBytes);

// The block header of CV_32FC3 elements, kHeaderBytes bytes at `out`.
void writeBlockHeader(uint8_t* out);
// True when the kHeaderBytes bytes at `header` are the one writeBlockHeader
// gives.
bool blockHeaderFits(const uint8_t* header);

// Encodes `count` bytes of the stream (count % 3 may be non-zero only for the
// last line) as one indented line at `out`, line feed included, and returns
// the end of the line written.
char* encodeLine(const uint8_t* bytes, size_t count, char* out);

// Decodes one full line of the base64 data, 64 characters without indent,
// into 48 bytes; false when a character lies outside the alphabet. `vector`
// allows the SSSE3 code where the processor has it (the reader always does),
// so that a test can hold the portable code against it. Writes nothing
// beyond the 48 bytes, so that threads may decode neighbouring lines.
bool decodeFullLine(const char* text, uint8_t* out, bool vector);

// Decodes `chars` characters (a multiple of 4), of which only the last
// quartet may end in '=' padding, into `out`, which has room for
// chars / 4 * 3 bytes; false when a character lies outside the alphabet or
// fewer than `count` bytes come out.
bool decodePaddedLine(const char* text,
                      size_t chars,
                      size_t count,
                      uint8_t* out);

}  // namespace normal_cache_detail
