/*
 * Stores a three-channel float map as a YAML document with base64 data, and reads it back only if
 * it has the size the caller expects. Because every encoded line has a fixed length, the position
 * of each line follows from its index, and both writing and reading run over the lines in
 * parallel. Reading first tries a decoder for exactly the layout written here and falls back to
 * OpenCV's parser for any other document. The constants below are shared by both directions, so a
 * change to one must keep the writer and the fast decoder in step.
 */
#include "normal_cache.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <sstream>

namespace {

// Names the node in the written document, in the fast decoder and in the lookup through OpenCV's
// parser.
constexpr char kKey[] = "normals";
// Layout of cv::FileStorage's base64 matrix data: a 24-byte header with the
// element type padded by spaces, then the raw little-endian elements, encoded
// 48 bytes (64 characters) to a line, each line indented by six spaces.
constexpr char kElementType[] = "3f";
constexpr size_t kHeaderBytes = 24;
constexpr size_t kLineBytes = 48;
constexpr size_t kLineChars = 64;
constexpr char kIndent[] = "      ";
// Has to equal the length of kIndent, since the copies and comparisons of the indent use this
// count.
constexpr size_t kIndentChars = 6;

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: 'A' gives 0, 'a' gives 26 and '/' gives 63. Every other byte gives -1,
// which the decoder recognises by its sign.
std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i)
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

// readFast expects this text piece by piece, spaces included. If only one of the two changes,
// files written here no longer take the fast path.
std::string documentHead(int rows, int cols) {
  std::ostringstream head;
  head << "%YAML:1.0\n---\n"
       << kKey << ": !!opencv-matrix\n   rows: " << rows
       << "\n   cols: " << cols << "\n   dt: \"" << kElementType
       << "\"\n   data: !!binary |\n";
  return head.str();
}

// Encodes `count` bytes (count % 3 may be non-zero only for the last line).
char* encodeLine(const uint8_t* bytes, size_t count, char* out) {
  std::memcpy(out, kIndent, kIndentChars);
  out += kIndentChars;
  size_t i = 0;
  // Three bytes become four 6-bit indices: 77, 97, 110 make 0x4D616E, which is written as TWFu.
  for (; i + 3 <= count; i += 3) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) |
                       (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // One byte left over gives two characters and two '=', two bytes give three characters and one
  // '='.
  if (i < count) {
    const uint32_t b1 = i + 1 < count ? bytes[i + 1] : 0;
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (b1 << 8);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = i + 1 < count ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  *out++ = '\n';
  return out;
}

// Reads the byte at stream position `at` of header + elements.
struct Stream {
  const uint8_t* header;
  const uint8_t* elements;
  // Joins the two buffers without copying: index 23 is the last header byte and index 24 is
  // elements[0].
  uint8_t at(size_t i) const {
    return i < kHeaderBytes ? header[i] : elements[i - kHeaderBytes];
  }
};

// Parses "<prefix><int>\n" at `text`, advancing it.
bool parseNumberLine(const char*& text,
                     const char* end,
                     const char* prefix,
                     int& value) {
  const size_t length = std::strlen(prefix);
  if (static_cast<size_t>(end - text) < length ||
      std::memcmp(text, prefix, length) != 0) {
    return false;
  }
  text += length;
  long parsed = 0;
  int digits = 0;
  // Stops after ten digits; an eleventh then stands where the newline must be and the line is
  // refused. On a refusal text may already be past the prefix, so the caller has to give up its
  // cursor.
  while (text < end && *text >= '0' && *text <= '9' && digits < 10) {
    parsed = parsed * 10 + (*text++ - '0');
    ++digits;
  }
  if (digits == 0 || text >= end || *text != '\n' || parsed > 1000000000L)
    return false;
  ++text;
  value = static_cast<int>(parsed);
  return true;
}

// Moves text past the literal only on a match; otherwise text stays where it was.
bool expect(const char*& text, const char* end, const char* literal) {
  const size_t length = std::strlen(literal);
  if (static_cast<size_t>(end - text) < length ||
      std::memcmp(text, literal, length) != 0) {
    return false;
  }
  text += length;
  return true;
}

// kStale ends the read with a reason in why, while kNotThisLayout gives no reason and sends the
// file on to OpenCV's parser.
enum class FastRead { kDone, kStale, kNotThisLayout };

// Decodes a document in exactly the layout writeNormalCache produces.
FastRead readFast(const char* text,
                  size_t size,
                  int rows,
                  int cols,
                  cv::Mat& normalMap,
                  std::string& why) {
  const char* cursor = text;
  const char* end = text + size;
  int fileRows = 0, fileCols = 0;
  if (!expect(cursor, end, "%YAML:1.0\n---\n") || !expect(cursor, end, kKey) ||
      !expect(cursor, end, ": !!opencv-matrix\n") ||
      !parseNumberLine(cursor, end, "   rows: ", fileRows) ||
      !parseNumberLine(cursor, end, "   cols: ", fileCols) ||
      !expect(cursor, end, "   dt: \"3f\"\n   data: !!binary |\n")) {
    return FastRead::kNotThisLayout;
  }
  // The head was recognised, so a different size is a definite answer and the slower parser is not
  // tried.
  if (fileRows != rows || fileCols != cols) {
    why = "holds a " + std::to_string(fileCols) + " x " +
          std::to_string(fileRows) + " map, not " + std::to_string(cols) +
          " x " + std::to_string(rows);
    return FastRead::kStale;
  }
  // Widening rows first makes the whole product size_t. A 10 x 10 map has 24 + 1200 = 1224 bytes:
  // 25 full lines and 24 bytes over, which take 32 characters.
  const size_t total =
      kHeaderBytes + static_cast<size_t>(rows) * cols * sizeof(cv::Vec3f);
  const size_t fullLines = total / kLineBytes;
  const size_t lastBytes = total % kLineBytes;
  const size_t lastChars = (lastBytes + 2) / 3 * 4;
  const size_t lineSpan = kIndentChars + kLineChars + 1;
  const size_t expected =
      fullLines * lineSpan + (lastBytes > 0 ? kIndentChars + lastChars + 1 : 0);
  // For that 10 x 10 map the body must be 25 * 71 + 39 = 1814 characters. The exact match is also
  // what keeps the unchecked line offsets below inside the buffer.
  if (static_cast<size_t>(end - cursor) != expected)
    return FastRead::kNotThisLayout;

  static const std::array<int8_t, 256> table = decodeTable();
  // Decoding goes into a separate matrix, so the caller's map is not touched unless everything
  // succeeds.
  cv::Mat decoded(rows, cols, CV_32FC3);
  uint8_t* elements = decoded.data;
  std::array<uint8_t, kHeaderBytes> header{};
  std::atomic<bool> bad(false);
  const size_t lines = fullLines + (lastBytes > 0 ? 1 : 0);
  // Decodes line `l` into stream bytes [48 l, 48 l + count).
  auto decodeLine = [&](size_t l) {
    const char* line = cursor + l * lineSpan;
    const size_t count = l < fullLines ? kLineBytes : lastBytes;
    const size_t chars = l < fullLines ? kLineChars : lastChars;
    if (std::memcmp(line, kIndent, kIndentChars) != 0 ||
        line[kIndentChars + chars] != '\n') {
      return false;
    }
    line += kIndentChars;
    uint8_t bytes[kLineBytes + 2];
    size_t produced = 0;
    for (size_t c = 0; c < chars; c += 4) {
      const int a = table[static_cast<uint8_t>(line[c])];
      const int b = table[static_cast<uint8_t>(line[c + 1])];
      const bool pad2 =
          line[c + 2] == '=' && c + 4 == chars && line[c + 3] == '=';
      const bool pad3 = line[c + 3] == '=' && c + 4 == chars;
      const int d2 = pad2 ? 0 : table[static_cast<uint8_t>(line[c + 2])];
      const int d3 = pad3 ? 0 : table[static_cast<uint8_t>(line[c + 3])];
      // A single -1 among the four makes the combined value negative, so one test covers them all.
      if ((a | b | d2 | d3) < 0) return false;
      const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) |
                         (uint32_t(d2) << 6) | uint32_t(d3);
      bytes[produced++] = static_cast<uint8_t>(v >> 16);
      bytes[produced++] = static_cast<uint8_t>(v >> 8);
      bytes[produced++] = static_cast<uint8_t>(v);
    }
    if (produced < count) return false;
    const size_t first = l * kLineBytes;
    for (size_t i = 0; i < count; ++i) {
      const size_t at = first + i;
      if (at < kHeaderBytes) {
        header[at] = bytes[i];
      } else {
        elements[at - kHeaderBytes] = bytes[i];
      }
    }
    return true;
  };
  // Lines decode to disjoint byte ranges, so the flag is the only thing the workers contend for.
  // Once it is set the others stop early, and it is read again after the loop has finished.
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(lines)), [&](const cv::Range& range) {
        for (int l = range.start;
             l < range.end && !bad.load(std::memory_order_relaxed);
             ++l) {
          if (!decodeLine(static_cast<size_t>(l))) bad = true;
        }
      });
  // The layout matched to the byte, so a character outside the alphabet or a
  // header of another type is damage, not another way of writing the map
  // (OpenCV's own parser would skip such characters and return garbage).
  bool headerFits = std::memcmp(header.data(), kElementType, 2) == 0;
  for (size_t i = 2; i < kHeaderBytes; ++i)
    headerFits = headerFits && header[i] == ' ';
  if (bad || !headerFits) {
    why = "is corrupt";
    return FastRead::kStale;
  }
  normalMap = decoded;
  return FastRead::kDone;
}

}  // namespace

// Builds the whole document in memory at its exact size and writes it with one call. Returns false
// for an empty map, another element type or a file error.
bool writeNormalCache(const std::string& path, const cv::Mat& normalMap) {
  if (normalMap.empty() || normalMap.type() != CV_32FC3) return false;
  // The encoder walks map.data as one run of bytes, so a matrix with gaps between its rows is
  // copied first.
  const cv::Mat map = normalMap.isContinuous() ? normalMap : normalMap.clone();
  const std::string head = documentHead(map.rows, map.cols);
  std::array<uint8_t, kHeaderBytes> header;
  header.fill(' ');
  std::memcpy(header.data(), kElementType, 2);
  const Stream stream{header.data(), map.data};
  const size_t total = kHeaderBytes + map.total() * map.elemSize();
  const size_t fullLines = total / kLineBytes;
  const size_t lastBytes = total % kLineBytes;
  const size_t lineSpan = kIndentChars + kLineChars + 1;
  // Has to agree to the byte with what encodeLine produces, since the buffer is allocated from it
  // and each line is placed by its offset.
  const size_t size =
      head.size() + fullLines * lineSpan +
      (lastBytes > 0 ? kIndentChars + (lastBytes + 2) / 3 * 4 + 1 : 0);
  std::unique_ptr<char[]> text(new char[size]);
  std::memcpy(text.get(), head.data(), head.size());
  char* body = text.get() + head.size();
  const size_t lines = fullLines + (lastBytes > 0 ? 1 : 0);
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(lines)), [&](const cv::Range& range) {
        uint8_t bytes[kLineBytes];
        for (int l = range.start; l < range.end; ++l) {
          const size_t first = static_cast<size_t>(l) * kLineBytes;
          const size_t count = std::min(kLineBytes, total - first);
          const uint8_t* source = bytes;
          if (first >= kHeaderBytes) {
            source = map.data + (first - kHeaderBytes);
          } else {
            for (size_t i = 0; i < count; ++i) bytes[i] = stream.at(first + i);
          }
          encodeLine(source, count, body + static_cast<size_t>(l) * lineSpan);
        }
      });
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.get(), 1, size, file) == size;
  // The file is closed even after a short write, and a failing close counts too, since buffered
  // data may only reach the file then.
  return std::fclose(file) == 0 && written;
}

// The map is released first and so stays empty unless the result is kRead. Each kStale result
// comes with a reason in why.
CacheStatus readNormalCache(const std::string& path,
                            int rows,
                            int cols,
                            cv::Mat& normalMap,
                            std::string& why) {
  normalMap.release();
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be queried also counts as
  // missing.
  if (!std::filesystem::exists(path, error)) return CacheStatus::kMissing;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    why = "cannot be opened";
    return CacheStatus::kStale;
  }
  std::fseek(file, 0, SEEK_END);
  const long length = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  if (length < 0) {
    std::fclose(file);
    why = "cannot be read";
    return CacheStatus::kStale;
  }
  std::unique_ptr<char[]> text(new char[static_cast<size_t>(length) + 1]);
  const size_t got =
      std::fread(text.get(), 1, static_cast<size_t>(length), file);
  std::fclose(file);
  if (got != static_cast<size_t>(length)) {
    why = "cannot be read";
    return CacheStatus::kStale;
  }
  switch (readFast(text.get(), got, rows, cols, normalMap, why)) {
    case FastRead::kDone:
      return CacheStatus::kRead;
    case FastRead::kStale:
      return CacheStatus::kStale;
    case FastRead::kNotThisLayout:
      break;
  }
  // Frees the text before OpenCV loads the same file again, so that two copies are not held at
  // once.
  text.reset();

  // Any other document goes to OpenCV's own parser, which reports a file it
  // cannot parse by throwing; that is a stale cache here, not a failed run.
  cv::Mat read;
  try {
    cv::FileStorage storage(path, cv::FileStorage::READ);
    if (!storage.isOpened()) {
      why = "cannot be parsed";
      return CacheStatus::kStale;
    }
    const cv::FileNode node = storage[kKey];
    // A document that parses but has no such node counts as missing, not stale.
    if (node.empty() || node.isNone()) return CacheStatus::kMissing;
    node >> read;
  } catch (const cv::Exception&) {
    why = "cannot be parsed";
    return CacheStatus::kStale;
  }
  // The parser accepts any matrix, for example one of doubles, so size and type are checked again
  // before the caller's map is set.
  if (read.rows != rows || read.cols != cols || read.type() != CV_32FC3) {
    why = "holds a " + std::to_string(read.cols) + " x " +
          std::to_string(read.rows) + " map of type " +
          cv::typeToString(read.type()) + ", not " + std::to_string(cols) +
          " x " + std::to_string(rows) + " CV_32FC3";
    return CacheStatus::kStale;
  }
  normalMap = read;
  return CacheStatus::kRead;
}
