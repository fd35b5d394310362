#include "png_bytes.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <mutex>
#include <opencv2/imgcodecs.hpp>

#include "opencv_codecs.hpp"
#include "thread_pool.hpp"

namespace exports {

namespace {

// What OpenCV's PNG encoder asks of libpng and zlib when no parameter is
// given: the Sub filter on every row, zlib's fastest level with run-length
// matches only, its default memory level, a 32 KiB window, and IDAT chunks
// of libpng's 8 KiB buffer.
constexpr int kLevel = 1;
constexpr int kMemLevel = 8;
constexpr int kWindowBits = 15;
constexpr unsigned char kSubFilter = 1;
constexpr std::size_t kIdatBytes = 8192;
// zlib ends a block when its symbol buffer, 1 << (memLevel + 6) entries,
// holds one less than its size.
constexpr std::size_t kBlockSymbols = (std::size_t(1) << (kMemLevel + 6)) - 1;
constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 258;
// Up to this many filtered bytes libpng narrows the window, which changes
// the stream's header.
constexpr std::size_t kNarrowWindow = 16384;
// Below this size an image is encoded on one thread as fast.
constexpr std::size_t kSmallest = std::size_t(1) << 20;

void forRange(ThreadPool* pool,
              std::size_t count,
              const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  if (pool == nullptr || pool->size() == 1 || count == 1) {
    body(0, count);
    return;
  }
  pool->parallelFor(0, static_cast<int>(count), [&](int begin, int end) {
    body(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
  });
}

// Calls `symbol(i)` at the start of every symbol of zlib's run-length parse
// that starts in [from, to): a match of the previous byte, 3 to 258 long,
// where the next three bytes repeat it, else one literal. `from` and `to`
// are where a byte differs from the one before (or the ends), which no
// match spans, so the parse of a piece is that of the whole stream.
template <typename Symbol>
void walkSymbols(const std::uint8_t* data,
                 std::size_t size,
                 std::size_t from,
                 std::size_t to,
                 Symbol&& symbol) {
  std::size_t i = from;
  while (i < to) {
    symbol(i);
    std::size_t length = 1;
    if (i > 0 && size - i >= kMinMatch) {
      const std::uint8_t previous = data[i - 1];
      if (data[i] == previous && data[i + 1] == previous &&
          data[i + 2] == previous) {
        const std::size_t longest = std::min(kMaxMatch, size - i);
        length = kMinMatch;
        while (length < longest && data[i + length] == previous) ++length;
      }
    }
    i += length;
  }
}

// The first position at or after `at` where a byte differs from the one
// before it, or `size`.
std::size_t nextBreak(const std::uint8_t* data,
                      std::size_t size,
                      std::size_t at) {
  if (at == 0) return 0;
  while (at < size && data[at] == data[at - 1]) ++at;
  return at;
}

// The rows as libpng sees them: samples in RGB(A) order, 16-bit ones most
// significant byte first, each row led by its filter byte and Sub-filtered.
// A picture's rows in OpenCV's layout (blue first), from a matrix or made
// one at a time into `scratch` by whoever has the picture.
struct RowSource {
  int rows = 0;
  int cols = 0;
  int type = 0;
  std::function<const std::uint8_t*(int r, std::vector<std::uint8_t>& scratch)>
      row;
  int channels() const { return CV_MAT_CN(type); }
  int depth() const { return CV_MAT_DEPTH(type); }
  std::size_t rowBytes() const {
    return static_cast<std::size_t>(cols) * CV_ELEM_SIZE(type);
  }
};

RowSource rowsOf(const cv::Mat& image) {
  RowSource source;
  source.rows = image.rows;
  source.cols = image.cols;
  source.type = image.type();
  source.row = [&image](int r, std::vector<std::uint8_t>&) {
    return image.ptr<std::uint8_t>(r);
  };
  return source;
}

std::vector<std::uint8_t> filteredRows(const RowSource& image,
                                       ThreadPool* pool) {
  const int channels = image.channels();
  const int sampleBytes = image.depth() == CV_16U ? 2 : 1;
  const std::size_t pixelBytes =
      static_cast<std::size_t>(channels) * sampleBytes;
  const std::size_t rowBytes = pixelBytes * image.cols;
  std::vector<std::uint8_t> out((rowBytes + 1) * image.rows);
  // Colour images, the exports' own, take a loop of their own: each byte
  // less the byte of the pixel before it, the first pixel's as it is.
  auto colour8 = [&](const std::uint8_t* in, std::uint8_t* o) {
    std::uint8_t before[3] = {0, 0, 0};
    for (int x = 0; x < image.cols; ++x, in += 3, o += 3) {
      const std::uint8_t rgb[3] = {in[2], in[1], in[0]};
      for (int k = 0; k < 3; ++k) {
        o[k] = static_cast<std::uint8_t>(rgb[k] - before[k]);
        before[k] = rgb[k];
      }
    }
  };
  auto colour16 = [&](const std::uint16_t* in, std::uint8_t* o) {
    std::uint8_t before[6] = {0, 0, 0, 0, 0, 0};
    for (int x = 0; x < image.cols; ++x, in += 3, o += 6) {
      const std::uint8_t bytes[6] = {static_cast<std::uint8_t>(in[2] >> 8),
                                     static_cast<std::uint8_t>(in[2] & 0xff),
                                     static_cast<std::uint8_t>(in[1] >> 8),
                                     static_cast<std::uint8_t>(in[1] & 0xff),
                                     static_cast<std::uint8_t>(in[0] >> 8),
                                     static_cast<std::uint8_t>(in[0] & 0xff)};
      for (int k = 0; k < 6; ++k) {
        o[k] = static_cast<std::uint8_t>(bytes[k] - before[k]);
        before[k] = bytes[k];
      }
    }
  };
  forRange(pool,
           static_cast<std::size_t>(image.rows),
           [&](std::size_t y0, std::size_t y1) {
             std::vector<std::uint8_t> row(rowBytes), scratch;
             for (std::size_t y = y0; y < y1; ++y) {
               const int r = static_cast<int>(y);
               const std::uint8_t* in = image.row(r, scratch);
               std::uint8_t* o = &out[y * (rowBytes + 1)];
               o[0] = kSubFilter;
               if (channels == 3 && sampleBytes == 1) {
                 colour8(in, o + 1);
                 continue;
               }
               if (channels == 3 && sampleBytes == 2) {
                 colour16(reinterpret_cast<const std::uint16_t*>(in), o + 1);
                 continue;
               }
               for (int x = 0; x < image.cols; ++x) {
                 for (int c = 0; c < channels; ++c) {
                   // BGR(A) to RGB(A); grey stays.
                   const int from = channels >= 3 && c < 3 ? 2 - c : c;
                   std::uint8_t* p = &row[x * pixelBytes + c * sampleBytes];
                   if (sampleBytes == 2) {
                     const std::uint16_t v =
                         reinterpret_cast<const std::uint16_t*>(
                             in)[x * channels + from];
                     p[0] = static_cast<std::uint8_t>(v >> 8);
                     p[1] = static_cast<std::uint8_t>(v & 0xff);
                   } else {
                     p[0] = in[x * channels + from];
                   }
                 }
               }
               for (std::size_t i = 0; i < rowBytes; ++i) {
                 o[1 + i] = i < pixelBytes ? row[i]
                                           : static_cast<std::uint8_t>(
                                                 row[i] - row[i - pixelBytes]);
               }
             }
           });
  return out;
}

// One block deflated alone: its bits, the first `bits` of `bytes`, least
// significant first as deflate packs them.
struct BlockBits {
  std::vector<std::uint8_t> bytes;
  std::size_t bits = 0;
  bool stored = false;
  uLong adler = 1;
  bool failed = false;
};

bool deflateBlock(z_stream& stream,
                  const std::uint8_t* data,
                  std::size_t start,
                  std::size_t end,
                  std::vector<std::uint8_t>& scratch,
                  BlockBits& block) {
  if (deflateReset(&stream) != Z_OK) return false;
  // The byte before the block is all the history a run-length match reads.
  if (start > 0 && deflateSetDictionary(&stream, data + start - 1, 1) != Z_OK)
    return false;
  const std::size_t length = end - start;
  const std::size_t room = deflateBound(&stream, length) + 64;
  if (scratch.size() < room) scratch.assign(room, 0);
  stream.next_in = const_cast<Bytef*>(data + start);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = scratch.data();
  stream.avail_out = static_cast<uInt>(scratch.size());
  // The block ends where zlib's would, without the alignment a flush adds;
  // its last bits wait in zlib until the empty block of a sync flush pushes
  // them out.
  if (deflate(&stream, Z_BLOCK) != Z_OK || stream.avail_in != 0) return false;
  unsigned pending = 0;
  int bits = 0;
  if (deflatePending(&stream, &pending, &bits) != Z_OK || pending != 0)
    return false;
  const std::size_t whole = stream.total_out;
  if (deflate(&stream, Z_SYNC_FLUSH) != Z_OK || stream.avail_out == 0)
    return false;
  block.bits = whole * 8 + static_cast<std::size_t>(bits);
  block.bytes.assign(scratch.begin(),
                     scratch.begin() + whole + (bits > 0 ? 1 : 0));
  if (bits > 0)
    block.bytes.back() &= static_cast<std::uint8_t>((1u << bits) - 1);
  // Bits 1 and 2 of a block's header are its type; 0 is stored.
  block.stored = ((block.bytes[0] >> 1) & 3) == 0;
  block.adler = adler32(1, data + start, static_cast<uInt>(length));
  return true;
}

// Writes the `bits` bits of `source` at bit `offset` of `out`, whose bytes
// the writer does not share with a neighbour; the first and last bytes,
// which it may share, are returned to be or-ed in by the caller.
void placeBits(const std::uint8_t* source,
               std::size_t bits,
               std::size_t offset,
               std::uint8_t* out,
               std::uint8_t& first,
               std::uint8_t& last,
               std::size_t& count) {
  const unsigned shift = offset % 8;
  count = (shift + bits + 7) / 8;
  const std::size_t sourceBytes = (bits + 7) / 8;
  std::uint8_t* at = out + offset / 8;
  for (std::size_t j = 0; j < count; ++j) {
    unsigned value = 0;
    if (j < sourceBytes) value |= static_cast<unsigned>(source[j]) << shift;
    if (shift > 0 && j > 0 && j - 1 < sourceBytes)
      value |= static_cast<unsigned>(source[j - 1]) >> (8 - shift);
    const std::uint8_t byte = static_cast<std::uint8_t>(value & 0xff);
    if (j == 0) {
      first = byte;
    } else if (j + 1 == count) {
      last = byte;
    } else {
      at[j] = byte;
    }
  }
}

void putBigEndian(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// The zlib stream of `data` in blocks; false when a block would be stored
// (its bytes then depend on where the serial stream's window stands) or
// zlib failed.
bool zlibStream(const std::uint8_t* data,
                std::size_t size,
                ThreadPool* pool,
                std::vector<std::uint8_t>& out) {
  const png_detail::Blocks found = png_detail::findBlocks(data, size, pool);
  const std::vector<std::size_t>& starts = found.starts;
  const std::size_t count = starts.size();
  std::vector<BlockBits> blocks(count);
  std::atomic<bool> failed(false);
  forRange(pool, count, [&](std::size_t b0, std::size_t b1) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (deflateInit2(
            &stream, kLevel, Z_DEFLATED, -kWindowBits, kMemLevel, Z_RLE) !=
        Z_OK) {
      failed = true;
      return;
    }
    std::vector<std::uint8_t> scratch;
    for (std::size_t b = b0; b < b1 && !failed; ++b) {
      const std::size_t end = b + 1 < count ? starts[b + 1] : size;
      if (!deflateBlock(stream, data, starts[b], end, scratch, blocks[b]) ||
          blocks[b].stored) {
        failed = true;
      }
    }
    deflateEnd(&stream);
  });
  if (failed) return false;

  // The last block carries the final flag; after a full last block zlib
  // adds an empty final one of the fixed codes (flag, type 01, end code).
  BlockBits tail;
  if (!found.fullLast) {
    blocks.back().bytes[0] |= 1;
  } else {
    tail.bytes = {0x03, 0x00};
    tail.bits = 10;
    blocks.push_back(std::move(tail));
  }
  std::vector<std::size_t> offsets(blocks.size() + 1, 0);
  for (std::size_t b = 0; b < blocks.size(); ++b)
    offsets[b + 1] = offsets[b] + blocks[b].bits;
  const std::size_t deflateBytes = (offsets.back() + 7) / 8;
  out.assign(2 + deflateBytes + 4, 0);
  // The header of a 32 KiB window at the fastest level.
  out[0] = 0x78;
  out[1] = 0x01;
  std::vector<std::uint8_t> firsts(blocks.size()), lasts(blocks.size());
  std::vector<std::size_t> counts(blocks.size());
  forRange(pool, blocks.size(), [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      placeBits(blocks[b].bytes.data(),
                blocks[b].bits,
                offsets[b],
                out.data() + 2,
                firsts[b],
                lasts[b],
                counts[b]);
    }
  });
  uLong adler = 1;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::uint8_t* at = out.data() + 2 + offsets[b] / 8;
    at[0] |= firsts[b];
    if (counts[b] > 1) at[counts[b] - 1] |= lasts[b];
    if (b < count) {
      const std::size_t end = b + 1 < count ? starts[b + 1] : size;
      adler = adler32_combine(
          adler, blocks[b].adler, static_cast<z_off_t>(end - starts[b]));
    }
  }
  putBigEndian(out.data() + 2 + deflateBytes,
               static_cast<std::uint32_t>(adler));
  return true;
}

// The PNG file around a zlib stream: signature, header, the stream in IDAT
// chunks of libpng's size, end.
void pngFile(const RowSource& image,
             const std::vector<std::uint8_t>& stream,
             ThreadPool* pool,
             std::vector<unsigned char>& png) {
  const std::size_t chunks = (stream.size() + kIdatBytes - 1) / kIdatBytes;
  png.assign(8 + 25 + chunks * 12 + stream.size() + 12, 0);
  static const std::uint8_t kSignature[8] = {
      0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::memcpy(png.data(), kSignature, 8);
  std::uint8_t* header = png.data() + 8;
  putBigEndian(header, 13);
  std::memcpy(header + 4, "IHDR", 4);
  putBigEndian(header + 8, static_cast<std::uint32_t>(image.cols));
  putBigEndian(header + 12, static_cast<std::uint32_t>(image.rows));
  header[16] = image.depth() == CV_16U ? 16 : 8;
  const int channels = image.channels();
  header[17] = channels == 1 ? 0 : channels == 3 ? 2 : 6;
  putBigEndian(header + 21,
               static_cast<std::uint32_t>(crc32(0, header + 4, 17)));
  std::uint8_t* body = header + 25;
  forRange(pool, chunks, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t from = c * kIdatBytes;
      const std::size_t length = std::min(kIdatBytes, stream.size() - from);
      std::uint8_t* chunk = body + c * (kIdatBytes + 12);
      putBigEndian(chunk, static_cast<std::uint32_t>(length));
      std::memcpy(chunk + 4, "IDAT", 4);
      std::memcpy(chunk + 8, stream.data() + from, length);
      putBigEndian(chunk + 8 + length,
                   static_cast<std::uint32_t>(crc32(0, chunk + 4, length + 4)));
    }
  });
  std::uint8_t* end = png.data() + png.size() - 12;
  std::memcpy(end + 4, "IEND", 4);
  putBigEndian(end + 8, static_cast<std::uint32_t>(crc32(0, end + 4, 4)));
}

bool encodeWithOpenCv(const cv::Mat& image, std::vector<unsigned char>& png) {
  bool encoded = false;
  try {
    encoded = lazy_cv::imencode(".png", image, png);
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded) png.clear();
  return encoded;
}

bool blocksApply(const RowSource& image) {
  return image.rows > 0 && image.cols > 0 &&
         (image.depth() == CV_8U || image.depth() == CV_16U) &&
         (image.channels() == 1 || image.channels() == 3 ||
          image.channels() == 4);
}

// The images the blocks take are encoded by libpng here, to the bytes
// OpenCV's encoder makes with the same library, so that a run need not load
// OpenCV's codecs for them; OpenCV encodes the rest.
bool encodeWithLibpngOrOpenCv(const cv::Mat& image,
                              std::vector<unsigned char>& png) {
  if (blocksApply(rowsOf(image)) && png_detail::encodeWithLibpng(image, png))
    return true;
  return encodeWithOpenCv(image, png);
}

bool encodeInBlocks(const RowSource& image,
                    ThreadPool* pool,
                    std::size_t smallest,
                    std::vector<unsigned char>& png) {
  if (!blocksApply(image)) return false;
  const std::size_t filteredSize =
      (image.rowBytes() + 1) * static_cast<std::size_t>(image.rows);
  if (filteredSize < smallest || filteredSize <= kNarrowWindow) return false;
  const std::vector<std::uint8_t> filtered = filteredRows(image, pool);
  std::vector<std::uint8_t> stream;
  if (!zlibStream(filtered.data(), filtered.size(), pool, stream)) return false;
  pngFile(image, stream, pool, png);
  return true;
}

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void noFlush(png_structp) {}

void ignoreWarning(png_structp, png_const_charp) {}

[[noreturn]] void stopEncoding(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

// The one-shot encode, apart so that nothing with a destructor lives in
// the frame a library error jumps back to.
bool writeRows(png_structp png,
               png_infop info,
               const cv::Mat& image,
               png_bytep* rows) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, kLevel);
  png_set_compression_mem_level(png, kMemLevel);
  png_set_compression_window_bits(png, kWindowBits);
  png_set_compression_strategy(png, Z_RLE);
  const int channels = image.channels();
  png_set_IHDR(png,
               info,
               static_cast<png_uint_32>(image.cols),
               static_cast<png_uint_32>(image.rows),
               image.depth() == CV_16U ? 16 : 8,
               channels == 1   ? PNG_COLOR_TYPE_GRAY
               : channels == 3 ? PNG_COLOR_TYPE_RGB
                               : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  // 16-bit samples are held in the host's order and written most
  // significant byte first.
  const std::uint16_t one = 1;
  if (*reinterpret_cast<const std::uint8_t*>(&one) == 1) png_set_swap(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// Whether this process's zlib gives, for a small image of runs and noise in
// many blocks, the bytes joined blocks give against libpng's own encoder
// with the settings above; checked once.
bool blocksMatchOpenCv() {
  static std::once_flag once;
  static bool matches = false;
  std::call_once(once, [] {
    cv::Mat image(96, 160, CV_8UC3);
    cv::RNG random(7);
    for (int y = 0; y < image.rows; ++y) {
      for (int x = 0; x < image.cols * 3; ++x) {
        image.ptr<std::uint8_t>(y)[x] =
            (x / 40 + y / 24) % 3 == 0
                ? 0
                : static_cast<std::uint8_t>((x + y) / 3 + random.uniform(0, 3));
      }
    }
    std::vector<unsigned char> joined, reference;
    matches = encodeInBlocks(rowsOf(image), nullptr, 0, joined) &&
              png_detail::encodeWithLibpng(image, reference) &&
              joined == reference;
  });
  return matches;
}

}  // namespace

namespace png_detail {

bool encodeWithLibpng(const cv::Mat& image, std::vector<unsigned char>& png) {
  png.clear();
  if (!blocksApply(rowsOf(image))) return false;
  png_structp writer = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, nullptr, stopEncoding, ignoreWarning);
  if (writer == nullptr) return false;
  png_infop info = png_create_info_struct(writer);
  bool written = false;
  if (info != nullptr) {
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.rows));
    for (int y = 0; y < image.rows; ++y)
      rows[y] = const_cast<png_bytep>(image.ptr<png_byte>(y));
    png_set_write_fn(writer, &png, appendBytes, noFlush);
    written = writeRows(writer, info, image, rows.data());
  }
  png_destroy_write_struct(&writer, &info);
  if (!written) png.clear();
  return written;
}

Blocks findBlocks(const std::uint8_t* data,
                  std::size_t size,
                  ThreadPool* pool) {
  Blocks blocks;
  if (size == 0) return blocks;
  const std::size_t pieces =
      pool == nullptr ? 1 : static_cast<std::size_t>(4 * pool->size());
  std::vector<std::size_t> bounds(pieces + 1, size);
  for (std::size_t p = 0; p < pieces; ++p) bounds[p] = p * (size / pieces);
  // Each piece begins at the first break at or after its nominal start; a
  // piece inside one long run is empty.
  forRange(pool, pieces, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p)
      bounds[p] = nextBreak(data, size, bounds[p]);
  });
  for (std::size_t p = pieces; p-- > 1;)
    bounds[p - 1] = std::min(bounds[p - 1], bounds[p]);
  std::vector<std::size_t> symbols(pieces + 1, 0);
  forRange(pool, pieces, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p) {
      std::size_t n = 0;
      walkSymbols(
          data, size, bounds[p], bounds[p + 1], [&](std::size_t) { ++n; });
      symbols[p + 1] = n;
    }
  });
  for (std::size_t p = 0; p < pieces; ++p) symbols[p + 1] += symbols[p];
  std::vector<std::vector<std::size_t>> found(pieces);
  forRange(pool, pieces, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p) {
      std::size_t index = symbols[p];
      walkSymbols(data, size, bounds[p], bounds[p + 1], [&](std::size_t at) {
        if (index++ % kBlockSymbols == 0) found[p].push_back(at);
      });
    }
  });
  for (const std::vector<std::size_t>& piece : found)
    blocks.starts.insert(blocks.starts.end(), piece.begin(), piece.end());
  blocks.fullLast = symbols[pieces] % kBlockSymbols == 0;
  return blocks;
}

bool encodePngInBlocks(const cv::Mat& image,
                       ThreadPool* pool,
                       std::size_t smallest,
                       std::vector<unsigned char>& png) {
  png.clear();
  if (blocksMatchOpenCv() && encodeInBlocks(rowsOf(image), pool, smallest, png))
    return true;
  png.clear();
  encodeWithLibpngOrOpenCv(image, png);
  return false;
}

}  // namespace png_detail

bool encodePng(const cv::Mat& image,
               ThreadPool* pool,
               std::vector<unsigned char>& png) {
  png_detail::encodePngInBlocks(image, pool, kSmallest, png);
  return !png.empty();
}

bool encodePng(int rows,
               int cols,
               int type,
               const PngRow& row,
               ThreadPool* pool,
               std::vector<unsigned char>& png) {
  png.clear();
  RowSource source;
  source.rows = rows;
  source.cols = cols;
  source.type = type;
  source.row = [&](int r, std::vector<std::uint8_t>& scratch) {
    scratch.resize(source.rowBytes());
    row(r, scratch.data());
    return static_cast<const std::uint8_t*>(scratch.data());
  };
  if (blocksMatchOpenCv() && encodeInBlocks(source, pool, kSmallest, png))
    return true;
  // What the blocks cannot reproduce is encoded by OpenCV from the whole
  // picture, made here.
  png.clear();
  if (rows <= 0 || cols <= 0) return false;
  cv::Mat image(rows, cols, type);
  for (int r = 0; r < rows; ++r) row(r, image.ptr<std::uint8_t>(r));
  encodeWithLibpngOrOpenCv(image, png);
  return !png.empty();
}

}  // namespace exports
