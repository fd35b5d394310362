#include "normal_cache.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <sstream>

#include "file_io.hpp"
#include "yaml_bounds.hpp"

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace {

constexpr char kKey[] = "normals";
// Layout of cv::FileStorage's base64 matrix data: a 24-byte header with the
// element type padded by spaces, then the raw little-endian elements, encoded
// 48 bytes (64 characters) to a line, each line indented by six spaces.
constexpr char kElementType[] = "3f";
constexpr size_t kHeaderBytes = 24;
constexpr size_t kLineBytes = 48;
constexpr size_t kLineChars = 64;
constexpr char kIndent[] = "      ";
constexpr size_t kIndentChars = 6;

constexpr size_t kLineSpan = kIndentChars + kLineChars + 1;
// A record of a thousand lights takes about 50 kB.
constexpr size_t kMaxRecordBytes = size_t(1) << 20;
constexpr char kLightsKey[] = "lightDirections";
constexpr char kEstimatorKey[] = "normalEstimator";
constexpr char kMaskKey[] = "objectMask";
// Lines encoded or decoded between two file calls: about 4.6 MB of text,
// enough that the calls cost little beside the copy they make, and few enough
// to stay in the last-level cache.
constexpr size_t kChunkLines = 65536;

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value, first character in the low byte,
// so that 3 bytes take two look-ups.
struct PairTable {
  uint16_t pair[4096];
};

const PairTable& pairTable() {
  static const PairTable table = [] {
    PairTable t;
    for (int v = 0; v < 4096; ++v) {
      t.pair[v] =
          static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[v >> 6]) |
                                (static_cast<uint8_t>(kAlphabet[v & 63]) << 8));
    }
    return t;
  }();
  return table;
}

// The cache stores the elements as they lie in memory, little-endian, and the
// base64 stream reads them most significant bit first.
uint64_t loadBigEndian(const uint8_t* bytes) {
  uint64_t v;
  std::memcpy(&v, bytes, 8);
  return __builtin_bswap64(v);
}

void storeBigEndian(uint64_t v, uint8_t* bytes) {
  v = __builtin_bswap64(v);
  std::memcpy(bytes, &v, 8);
}

// Four 12-bit values as the 8 characters they encode to, in memory order.
uint64_t charsOf(
    const PairTable& table, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  return uint64_t(table.pair[a & 4095]) |
         (uint64_t(table.pair[b & 4095]) << 16) |
         (uint64_t(table.pair[c & 4095]) << 32) |
         (uint64_t(table.pair[d & 4095]) << 48);
}

// Encodes 24 bytes into 32 characters: three 64-bit words cut into sixteen
// 12-bit values.
void encode24(const PairTable& table, const uint8_t* in, char* out) {
  const uint64_t a = loadBigEndian(in), b = loadBigEndian(in + 8),
                 c = loadBigEndian(in + 16);
  // Stored one by one: a wider reload of the four would stall on them.
  const uint64_t w0 = charsOf(table, a >> 52, a >> 40, a >> 28, a >> 16);
  const uint64_t w1 =
      charsOf(table, a >> 4, (a << 8) | (b >> 56), b >> 44, b >> 32);
  const uint64_t w2 =
      charsOf(table, b >> 20, b >> 8, (b << 4) | (c >> 60), c >> 48);
  const uint64_t w3 = charsOf(table, c >> 36, c >> 24, c >> 12, c);
  std::memcpy(out, &w0, 8);
  std::memcpy(out + 8, &w1, 8);
  std::memcpy(out + 16, &w2, 8);
  std::memcpy(out + 24, &w3, 8);
}

// For each of the 4 positions of a quartet, a character's 6 bits already
// shifted into place; characters outside the alphabet set kInvalid, so the
// OR of a line's look-ups tells at once whether any was bad.
constexpr uint32_t kInvalid = 0x80000000u;
struct QuartetTable {
  uint32_t shifted[4][256];
};

const QuartetTable& quartetTable() {
  static const QuartetTable table = [] {
    QuartetTable t;
    for (auto& position : t.shifted) {
      for (uint32_t& entry : position) entry = kInvalid;
    }
    for (int i = 0; i < 64; ++i) {
      const uint8_t c = static_cast<uint8_t>(kAlphabet[i]);
      for (int position = 0; position < 4; ++position)
        t.shifted[position][c] = uint32_t(i) << (18 - 6 * position);
    }
    return t;
  }();
  return table;
}

std::string documentHead(int rows, int cols) {
  std::ostringstream head;
  head << "%YAML:1.0\n---\n"
       << kKey << ": !!opencv-matrix\n   rows: " << rows
       << "\n   cols: " << cols << "\n   dt: \"" << kElementType
       << "\"\n   data: !!binary |\n";
  return head.str();
}

// Encodes `count` bytes (count % 3 may be non-zero only for the last line)
// and returns the end of the line written.
char* encodeLine(const uint8_t* bytes, size_t count, char* out) {
  const PairTable& table = pairTable();
  std::memcpy(out, kIndent, kIndentChars);
  out += kIndentChars;
  size_t i = 0;
  for (; i + 24 <= count; i += 24, out += 32) encode24(table, bytes + i, out);
  for (; i + 3 <= count; i += 3, out += 4) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) |
                       (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    const uint16_t chars[2] = {table.pair[v >> 12], table.pair[v & 4095]};
    std::memcpy(out, chars, 4);
  }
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

// Decodes a line of 64 characters (after its indent) into 48 bytes; false
// when a character lies outside the alphabet. Eight quartets at a time give
// 24 bytes, stored as three 64-bit words.
bool decodeFullLinePortable(const char* text, uint8_t* out) {
  const QuartetTable& table = quartetTable();
  const uint8_t* c = reinterpret_cast<const uint8_t*>(text);
  uint32_t seen = 0;
  for (size_t half = 0; half < 2; ++half, out += 24) {
    uint64_t v[8];
    for (int g = 0; g < 8; ++g, c += 4) {
      const uint32_t quartet = table.shifted[0][c[0]] | table.shifted[1][c[1]] |
                               table.shifted[2][c[2]] | table.shifted[3][c[3]];
      seen |= quartet;
      v[g] = quartet & 0xFFFFFFu;
    }
    storeBigEndian((v[0] << 40) | (v[1] << 16) | (v[2] >> 8), out);
    storeBigEndian((v[2] << 56) | (v[3] << 32) | (v[4] << 8) | (v[5] >> 16),
                   out + 8);
    storeBigEndian((v[5] << 48) | (v[6] << 24) | v[7], out + 16);
  }
  return (seen & kInvalid) == 0;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMEVO_CACHE_SSSE3 1
// decodeFullLinePortable with 16 characters to a vector. A character is sorted
// by its high nibble: within each class of high nibble the valid low nibbles
// are a run, so two 16-entry tables, indexed by either nibble, have a common
// bit exactly for the invalid characters; and within each class the valid
// characters map to consecutive values, so one offset per class (with '/'
// moved to the empty class 1) gives the 6 bits. Two multiply-adds pack four
// of them into 3 bytes. Kept to SSSE3, which every x86-64 processor of the
// last fifteen years has; the caller checks for it at run time.
__attribute__((target("ssse3"))) bool decodeFullLineSsse3(const char* text,
                                                          uint8_t* out) {
  // Bit per class of high nibble: 2 ('+', '/'), 3 (digits), 4 and 6 (letters
  // up to 'O' and 'o'), 5 and 7 (the rest of them), 0x10 for the others.
  const __m128i invalidForLow = _mm_setr_epi8(0x15,
                                              0x11,
                                              0x11,
                                              0x11,
                                              0x11,
                                              0x11,
                                              0x11,
                                              0x11,
                                              0x11,
                                              0x11,
                                              0x13,
                                              0x1A,
                                              0x1B,
                                              0x1B,
                                              0x1B,
                                              0x1A);
  const __m128i classOfHigh = _mm_setr_epi8(0x10,
                                            0x10,
                                            0x01,
                                            0x02,
                                            0x04,
                                            0x08,
                                            0x04,
                                            0x08,
                                            0x10,
                                            0x10,
                                            0x10,
                                            0x10,
                                            0x10,
                                            0x10,
                                            0x10,
                                            0x10);
  const __m128i offsetOfClass = _mm_setr_epi8(0,
                                              '?' - '/',
                                              '>' - '+',
                                              52 - '0',
                                              -'A',
                                              -'A',
                                              26 - 'a',
                                              26 - 'a',
                                              0,
                                              0,
                                              0,
                                              0,
                                              0,
                                              0,
                                              0,
                                              0);
  const __m128i nibble = _mm_set1_epi8(0x0F), slash = _mm_set1_epi8('/');
  const __m128i pairs = _mm_set1_epi16(0x0140),
                quartets = _mm_set1_epi32(0x00011000);
  const __m128i order =
      _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  __m128i invalid = _mm_setzero_si128();
  __m128i packed[4];
  for (int b = 0; b < 4; ++b) {
    const __m128i c =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * b));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(c, 4), nibble);
    const __m128i low = _mm_and_si128(c, nibble);
    invalid = _mm_or_si128(invalid,
                           _mm_and_si128(_mm_shuffle_epi8(invalidForLow, low),
                                         _mm_shuffle_epi8(classOfHigh, high)));
    const __m128i offset = _mm_shuffle_epi8(
        offsetOfClass, _mm_add_epi8(high, _mm_cmpeq_epi8(c, slash)));
    const __m128i sextets = _mm_add_epi8(c, offset);
    const __m128i twelve = _mm_maddubs_epi16(sextets, pairs);
    const __m128i word = _mm_madd_epi16(twelve, quartets);
    packed[b] = _mm_shuffle_epi8(word, order);
  }
  // The 48 bytes as three vectors, so that nothing beyond the line is
  // touched: another thread may be writing the next one.
  const __m128i bytes[3] = {
      _mm_or_si128(packed[0], _mm_slli_si128(packed[1], 12)),
      _mm_or_si128(_mm_srli_si128(packed[1], 4), _mm_slli_si128(packed[2], 8)),
      _mm_or_si128(_mm_srli_si128(packed[2], 8), _mm_slli_si128(packed[3], 4))};
  for (int v = 0; v < 3; ++v)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * v), bytes[v]);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(invalid, _mm_setzero_si128())) ==
         0xFFFF;
}

bool haveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

// Decodes `chars` characters, of which only the last quartet may end in
// '=' padding, into at least `count` bytes of `out` (room for chars / 4 * 3).
bool decodePaddedLine(const char* text,
                      size_t chars,
                      size_t count,
                      uint8_t* out) {
  const QuartetTable& table = quartetTable();
  size_t produced = 0;
  for (size_t c = 0; c < chars; c += 4) {
    const bool last = c + 4 == chars;
    const bool pad2 = last && text[c + 2] == '=' && text[c + 3] == '=';
    const bool pad3 = last && text[c + 3] == '=';
    const uint32_t v =
        table.shifted[0][static_cast<uint8_t>(text[c])] |
        table.shifted[1][static_cast<uint8_t>(text[c + 1])] |
        (pad2 ? 0 : table.shifted[2][static_cast<uint8_t>(text[c + 2])]) |
        (pad3 ? 0 : table.shifted[3][static_cast<uint8_t>(text[c + 3])]);
    if (v & kInvalid) return false;
    out[produced++] = static_cast<uint8_t>(v >> 16);
    out[produced++] = static_cast<uint8_t>(v >> 8);
    out[produced++] = static_cast<uint8_t>(v);
  }
  return produced >= count;
}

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

bool expect(const char*& text, const char* end, const char* literal) {
  const size_t length = std::strlen(literal);
  if (static_cast<size_t>(end - text) < length ||
      std::memcmp(text, literal, length) != 0) {
    return false;
  }
  text += length;
  return true;
}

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

Lines linesFor(size_t elementBytes) {
  Lines lines;
  lines.total = kHeaderBytes + elementBytes;
  lines.full = lines.total / kLineBytes;
  lines.lastBytes = lines.total % kLineBytes;
  lines.lastChars = (lines.lastBytes + 2) / 3 * 4;
  return lines;
}

// Largest plain-text document a rows x cols map can take: a float written
// out is at most 16 characters with its separator and line break, and the
// header and any further entries fit in a megabyte.
size_t plainTextCacheBytes(int rows, int cols) {
  return static_cast<size_t>(std::max(rows, 0)) *
             static_cast<size_t>(std::max(cols, 0)) * 3 * 16 +
         (size_t{1} << 20);
}

enum class FastRead { kDone, kStale, kNotThisLayout };

// Decodes a document in exactly the layout writeNormalCache produces,
// reading `file` (of `length` bytes) from its start a chunk of lines at a
// time.
FastRead readFast(std::FILE* file,
                  size_t length,
                  int rows,
                  int cols,
                  cv::Mat& normalMap,
                  std::string& why,
                  std::string& tail) {
  char head[256];
  const size_t headRead =
      std::fread(head, 1, std::min(length, sizeof head), file);
  const char* cursor = head;
  const char* end = head + headRead;
  int fileRows = 0, fileCols = 0;
  if (!expect(cursor, end, "%YAML:1.0\n---\n") || !expect(cursor, end, kKey) ||
      !expect(cursor, end, ": !!opencv-matrix\n") ||
      !parseNumberLine(cursor, end, "   rows: ", fileRows) ||
      !parseNumberLine(cursor, end, "   cols: ", fileCols) ||
      !expect(cursor, end, "   dt: \"3f\"\n   data: !!binary |\n")) {
    return FastRead::kNotThisLayout;
  }
  if (fileRows != rows || fileCols != cols) {
    why = "holds a " + std::to_string(fileCols) + " x " +
          std::to_string(fileRows) + " map, not " + std::to_string(cols) +
          " x " + std::to_string(rows);
    return FastRead::kStale;
  }
  const size_t headSize = static_cast<size_t>(cursor - head);
  const Lines lines =
      linesFor(static_cast<size_t>(rows) * cols * sizeof(cv::Vec3f));
  // What follows the map's lines is its record (see NormalCacheRecord).
  if (length - headSize < lines.textSize() ||
      length - headSize - lines.textSize() > kMaxRecordBytes) {
    return FastRead::kNotThisLayout;
  }
  const size_t tailSize = length - headSize - lines.textSize();
  if (std::fseek(file, static_cast<long>(headSize), SEEK_SET) != 0) {
    why = "cannot be read";
    return FastRead::kStale;
  }

  cv::Mat decoded(rows, cols, CV_32FC3);
  uint8_t* elements = decoded.data;
  std::array<uint8_t, kHeaderBytes> header{};
  // Decodes line `l` (text at `line`) into stream bytes [48 l, 48 l + count).
  auto decodeLine = [&](size_t l, const char* line) {
    const bool full = l < lines.full;
    const size_t chars = full ? kLineChars : lines.lastChars;
    if (std::memcmp(line, kIndent, kIndentChars) != 0 ||
        line[kIndentChars + chars] != '\n') {
      return false;
    }
    line += kIndentChars;
    const size_t first = l * kLineBytes;
    if (full && first >= kHeaderBytes) {
      return normal_cache_detail::decodeFullLine(
          line, elements + (first - kHeaderBytes), true);
    }
    // The line holding the header, and a shorter last line.
    uint8_t bytes[kLineBytes];
    const size_t count = full ? kLineBytes : lines.lastBytes;
    if (!(full ? decodeFullLinePortable(line, bytes)
               : decodePaddedLine(line, chars, count, bytes))) {
      return false;
    }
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

  const size_t chunk = kChunkLines;
  std::unique_ptr<char[]> text(new char[chunk * kLineSpan]);
  std::atomic<bool> bad(false);
  for (size_t l0 = 0; l0 < lines.count() && !bad; l0 += chunk) {
    const size_t l1 = std::min(lines.count(), l0 + chunk);
    const size_t from = lines.textEnd(l0), size = lines.textEnd(l1) - from;
    if (std::fread(text.get(), 1, size, file) != size) {
      why = "cannot be read";
      return FastRead::kStale;
    }
    cv::parallel_for_(
        cv::Range(static_cast<int>(l0), static_cast<int>(l1)),
        [&](const cv::Range& range) {
          for (int l = range.start;
               l < range.end && !bad.load(std::memory_order_relaxed);
               ++l) {
            const size_t at = static_cast<size_t>(l);
            if (!decodeLine(at, text.get() + (at - l0) * kLineSpan)) bad = true;
          }
        });
  }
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
  tail.assign(tailSize, '\0');
  if (tailSize > 0 && std::fread(&tail[0], 1, tailSize, file) != tailSize) {
    why = "cannot be read";
    return FastRead::kStale;
  }
  normalMap = decoded;
  return FastRead::kDone;
}

// The record keys of an open document; true with hasRecord false when it
// has none of them, false when they are there but malformed.
bool readRecord(const cv::FileStorage& storage,
                NormalCacheRecord& record,
                bool& hasRecord) {
  const cv::FileNode lights = storage[kLightsKey];
  const cv::FileNode estimator = storage[kEstimatorKey];
  const cv::FileNode mask = storage[kMaskKey];
  const bool any = !lights.empty() || !estimator.empty() || !mask.empty();
  hasRecord = false;
  if (!any) return true;
  if (lights.empty() || !estimator.isString() || !mask.isInt()) return false;
  cv::Mat directions;
  lights >> directions;
  if (directions.type() != CV_32F || directions.cols != 3) return false;
  record.lightDirections = directions;
  record.estimator = static_cast<std::string>(estimator);
  record.mask = static_cast<int>(mask) != 0;
  hasRecord = true;
  return true;
}

bool parseRecordText(const std::string& text,
                     NormalCacheRecord& record,
                     bool& hasRecord) {
  try {
    cv::FileStorage storage("%YAML:1.0\n---\n" + text,
                            cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (!storage.isOpened()) return false;
    return readRecord(storage, record, hasRecord) && hasRecord;
  } catch (const cv::Exception&) {
    return false;
  }
}

// The record as the YAML lines that follow the map.
std::string recordText(const NormalCacheRecord& record) {
  cv::FileStorage storage(".yml",
                          cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  storage << kLightsKey << record.lightDirections << kEstimatorKey
          << record.estimator << kMaskKey << (record.mask ? 1 : 0);
  std::string text = storage.releaseAndGetString();
  const std::string head = "%YAML:1.0\n---\n";
  if (text.compare(0, head.size(), head) == 0) text.erase(0, head.size());
  return text;
}

}  // namespace

bool normal_cache_detail::decodeFullLine(const char* text,
                                         uint8_t* out,
                                         bool vector) {
#ifdef LUMEVO_CACHE_SSSE3
  if (vector && haveSsse3()) return decodeFullLineSsse3(text, out);
#else
  (void)vector;
#endif
  return decodeFullLinePortable(text, out);
}

// The document written to `path` itself; writeNormalCache puts it there
// through a temporary file.
static bool writeNormalCacheTo(const std::string& path,
                               const cv::Mat& normalMap) {
  if (normalMap.empty() || normalMap.type() != CV_32FC3) return false;
  const cv::Mat map = normalMap.isContinuous() ? normalMap : normalMap.clone();
  const std::string head = documentHead(map.rows, map.cols);
  const Lines lines = linesFor(map.total() * map.elemSize());
  // The line holding the header, assembled once.
  uint8_t first[kLineBytes];
  std::memset(first, ' ', kHeaderBytes);
  std::memcpy(first, kElementType, 2);
  std::memcpy(first + kHeaderBytes,
              map.data,
              std::min(kLineBytes, lines.total) - kHeaderBytes);

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  // Chunks go straight to the file; the stream's own buffer would only add a
  // copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  bool written = std::fwrite(head.data(), 1, head.size(), file) == head.size();
  const size_t chunk = kChunkLines;
  std::unique_ptr<char[]> text(new char[chunk * kLineSpan]);
  for (size_t l0 = 0; written && l0 < lines.count(); l0 += chunk) {
    const size_t l1 = std::min(lines.count(), l0 + chunk);
    cv::parallel_for_(
        cv::Range(static_cast<int>(l0), static_cast<int>(l1)),
        [&](const cv::Range& range) {
          for (int l = range.start; l < range.end; ++l) {
            const size_t at = static_cast<size_t>(l) * kLineBytes;
            const size_t count = std::min(kLineBytes, lines.total - at);
            const uint8_t* source =
                at == 0 ? first : map.data + (at - kHeaderBytes);
            encodeLine(source, count, text.get() + (l - l0) * kLineSpan);
          }
        });
    const size_t size = lines.textEnd(l1) - lines.textEnd(l0);
    written = std::fwrite(text.get(), 1, size, file) == size;
  }
  return std::fclose(file) == 0 && written;
}

bool writeNormalCache(const std::string& path, const cv::Mat& normalMap) {
  if (normalMap.empty() || normalMap.type() != CV_32FC3) return false;
  // Through a temporary file and a rename, so that a reader (or a run that
  // ends during the write) never sees half a cache.
  return writeFileAtomically(path, [&](const std::string& temporary) {
    return writeNormalCacheTo(temporary, normalMap);
  });
}

bool writeNormalCache(const std::string& path,
                      const cv::Mat& normalMap,
                      const NormalCacheRecord& record) {
  if (record.lightDirections.type() != CV_32F ||
      record.lightDirections.cols != 3) {
    return false;
  }
  const std::string text = recordText(record);
  return writeFileAtomically(path, [&](const std::string& temporary) {
    if (!writeNormalCacheTo(temporary, normalMap)) return false;
    std::FILE* file = std::fopen(temporary.c_str(), "ab");
    if (file == nullptr) return false;
    const bool written =
        std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
  });
}

bool sameRecord(const NormalCacheRecord& expected,
                const NormalCacheRecord& found,
                std::string& why) {
  const cv::Mat& a = expected.lightDirections;
  const cv::Mat& b = found.lightDirections;
  // The record holds each float to nine significant digits, which gives it
  // back exactly; the margin only forgives another writer's rounding.
  constexpr double kLightTolerance = 1e-6;
  if (a.size() != b.size() || a.type() != b.type() ||
      cv::norm(a, b, cv::NORM_INF) > kLightTolerance) {
    why = "was computed with other light directions";
    return false;
  }
  if (expected.estimator != found.estimator) {
    // The name comes from the file; only the known ones are repeated, so
    // the warning stays one line.
    const bool known =
        found.estimator == "least-squares" || found.estimator == "robust";
    why = known ? "was computed by the " + found.estimator + " estimator"
                : "was computed by another estimator";
    return false;
  }
  if (expected.mask != found.mask) {
    why = found.mask ? "was computed inside an object mask"
                     : "was computed without an object mask";
    return false;
  }
  return true;
}

CacheStatus readNormalCache(const std::string& path,
                            int rows,
                            int cols,
                            cv::Mat& normalMap,
                            std::string& why) {
  NormalCacheRecord record;
  bool hasRecord = false;
  return readNormalCache(path, rows, cols, normalMap, why, record, hasRecord);
}

CacheStatus readNormalCache(const std::string& path,
                            int rows,
                            int cols,
                            cv::Mat& normalMap,
                            std::string& why,
                            NormalCacheRecord& record,
                            bool& hasRecord) {
  hasRecord = false;
  record = NormalCacheRecord();
  normalMap.release();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return CacheStatus::kMissing;
  // A FIFO or a device in its place would block the read forever.
  if (!isRegularFile(path)) {
    why = "is not a regular file";
    return CacheStatus::kStale;
  }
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
  std::string tail;
  const FastRead fast = readFast(
      file, static_cast<size_t>(length), rows, cols, normalMap, why, tail);
  std::fclose(file);
  switch (fast) {
    case FastRead::kDone:
      if (!tail.empty() && !parseRecordText(tail, record, hasRecord)) {
        normalMap.release();
        why = "holds a record that cannot be parsed";
        return CacheStatus::kStale;
      }
      return CacheStatus::kRead;
    case FastRead::kStale:
      return CacheStatus::kStale;
    case FastRead::kNotThisLayout:
      break;
  }

  // Any other document goes to OpenCV's own parser, which reports a file it
  // cannot parse by throwing; that is a stale cache here, not a failed run.
  if (!yamlWithinBounds(path, plainTextCacheBytes(rows, cols), why)) {
    return CacheStatus::kStale;
  }
  cv::Mat read;
  try {
    cv::FileStorage storage(path, cv::FileStorage::READ);
    if (!storage.isOpened()) {
      why = "cannot be parsed";
      return CacheStatus::kStale;
    }
    const cv::FileNode node = storage[kKey];
    if (node.empty() || node.isNone()) return CacheStatus::kMissing;
    if (!matrixNodeWithinBounds(node, why)) return CacheStatus::kStale;
    node >> read;
    if (!readRecord(storage, record, hasRecord)) {
      why = "holds a record that cannot be parsed";
      return CacheStatus::kStale;
    }
  } catch (const std::exception&) {
    // cv::Exception, or std::bad_alloc for a header declaring a huge matrix.
    why = "cannot be parsed";
    return CacheStatus::kStale;
  }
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
