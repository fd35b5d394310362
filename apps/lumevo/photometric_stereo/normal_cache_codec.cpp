#include "normal_cache_codec.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace normal_cache_detail {

namespace {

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

}  // namespace

Lines linesFor(size_t elementBytes) {
  Lines lines;
  lines.total = kHeaderBytes + elementBytes;
  lines.full = lines.total / kLineBytes;
  lines.lastBytes = lines.total % kLineBytes;
  lines.lastChars = (lines.lastBytes + 2) / 3 * 4;
  return lines;
}

void writeBlockHeader(uint8_t* out) {
  std::memset(out, ' ', kHeaderBytes);
  std::memcpy(out, kElementType, 2);
}

bool blockHeaderFits(const uint8_t* header) {
  bool fits = std::memcmp(header, kElementType, 2) == 0;
  for (size_t i = 2; i < kHeaderBytes; ++i) fits = fits && header[i] == ' ';
  return fits;
}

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

bool decodeFullLine(const char* text, uint8_t* out, bool vector) {
#ifdef LUMEVO_CACHE_SSSE3
  if (vector && haveSsse3()) return decodeFullLineSsse3(text, out);
#else
  (void)vector;
#endif
  return decodeFullLinePortable(text, out);
}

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

}  // namespace normal_cache_detail
