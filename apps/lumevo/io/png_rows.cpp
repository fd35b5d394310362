#include "png_rows.hpp"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "guarded_open.hpp"

namespace {

constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

uint32_t bigEndian(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Where the decoder's bytes come from: a guarded file, or bytes in memory.
struct ByteSource {
  std::FILE* file = nullptr;
  std::shared_ptr<const std::vector<unsigned char>> bytes;
  std::size_t offset = 0;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<ByteSource*>(png_get_io_ptr(png));
  const std::vector<unsigned char>& bytes = *source->bytes;
  if (source->offset > bytes.size() || bytes.size() - source->offset < length)
    png_error(png, "file cut short");
  std::memcpy(out, bytes.data() + source->offset, length);
  source->offset += length;
}

// Warnings change nothing in what is decoded; they are only noted (the
// error pointer is the reader's flag).
void noteWarning(png_structp png, png_const_charp) {
  if (auto* warned = static_cast<bool*>(png_get_error_ptr(png))) *warned = true;
}

// An error ends the decoding back at the call that met it; the caller
// reports it in the program's own words.
[[noreturn]] void stopDecoding(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

// A critical chunk (the first letter of its type in capitals) whose CRC does
// not match its type and data is an error to libpng, which the whole-image
// reader meets half way through decoding; an ancillary one is only dropped
// with a warning, so its CRC changes nothing and is not read.
bool critical(const unsigned char* type) { return (type[0] & 0x20) == 0; }

uint32_t chunkCrc(const unsigned char* typeAndData, std::size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes at most a uInt at a time.
  constexpr std::size_t kPiece = std::size_t(1) << 30;
  while (length > 0) {
    const std::size_t piece = std::min(length, kPiece);
    crc = crc32(crc, typeAndData, static_cast<uInt>(piece));
    typeAndData += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(crc);
}

// The chunks of a file, walked by their lengths, the data of the critical
// ones read for their CRC (read past the stream's buffer, with pread, so
// that the stream is left where it was): false when one runs past the end,
// a critical chunk's CRC does not match or the end chunk is never reached.
// A file refused here is one the whole-image reader cannot decode either,
// and it is refused before any of its rows is handed out.
bool fileChunksSound(std::FILE* file) {
  const int fd = ::fileno(file);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) return false;
  const off_t end = status.st_size;
  unsigned char head[8];
  if (::pread(fd, head, 8, 0) != 8 || std::memcmp(head, kSignature, 8) != 0)
    return false;
  // The type is read again with the data, as the CRC covers both.
  constexpr std::size_t kBuffer = std::size_t(1) << 16;
  std::vector<unsigned char> buffer(kBuffer);
  off_t at = 8;
  while (true) {
    if (end - at < 12 || ::pread(fd, head, 8, at) != 8) return false;
    const uint32_t length = bigEndian(head);
    if (end - at - 12 < static_cast<off_t>(length)) return false;
    if (critical(head + 4)) {
      uLong crc = crc32(0L, Z_NULL, 0);
      off_t from = at + 4;
      // Type, data and the stored CRC after them.
      std::size_t left = 4 + static_cast<std::size_t>(length);
      unsigned char stored[4];
      if (::pread(fd, stored, 4, from + static_cast<off_t>(left)) != 4)
        return false;
      while (left > 0) {
        const std::size_t piece = std::min(left, kBuffer);
        const ssize_t got = ::pread(fd, buffer.data(), piece, from);
        if (got != static_cast<ssize_t>(piece)) return false;
        crc = crc32(crc, buffer.data(), static_cast<uInt>(piece));
        from += static_cast<off_t>(piece);
        left -= piece;
      }
      if (static_cast<uint32_t>(crc) != bigEndian(stored)) return false;
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) return true;
    at += 12 + static_cast<off_t>(length);
  }
}

// What the header says, and whether a row reader gives the whole reader's
// pixels.
struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colourType = 0;
  int interlace = 0;
  bool exif = false;
};

// The calls below jump back here on a library error; nothing with a
// destructor lives in these frames.
bool readInfo(png_structp png, png_infop info, Header& header) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_info(png, info);
  png_get_IHDR(png,
               info,
               &header.width,
               &header.height,
               &header.bitDepth,
               &header.colourType,
               &header.interlace,
               nullptr,
               nullptr);
#ifdef PNG_eXIf_SUPPORTED
  png_bytep exif = nullptr;
  png_uint_32 exifLength = 0;
  header.exif = png_get_eXIf_1(png, info, &exifLength, &exif) != 0;
#endif
  return true;
}

// The whole-image reader's transformations, in its order, for a
// three-channel (colour) or one-channel (grey) target of `deep` samples.
bool setTransforms(png_structp png,
                   png_infop info,
                   const Header& header,
                   bool colour,
                   bool deep) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  if (!deep && header.bitDepth == 16)
    png_set_strip_16(png);
  else
    png_set_swap(png);
  png_set_strip_alpha(png);
  if (header.colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((header.colourType & PNG_COLOR_MASK_COLOR) == 0 && header.bitDepth < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  if ((header.colourType & PNG_COLOR_MASK_COLOR) != 0 && colour)
    png_set_bgr(png);
  else if (colour)
    png_set_gray_to_rgb(png);
  else
    png_set_rgb_to_gray(png, 1, 0.299, 0.587);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool readRowPointers(png_structp png, png_bytep* rows, int count) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_rows(png, rows, nullptr, static_cast<png_uint_32>(count));
  return true;
}

bool readEnd(png_structp png, png_infop end) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_end(png, end);
  return true;
}

void say(std::string* why, const char* reason) {
  if (why) *why = reason;
}

}  // namespace

struct PngRowReader::State {
  ByteSource source;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end = nullptr;
  std::size_t rowBytes = 0;

  ~State() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, &end);
    if (source.file != nullptr) std::fclose(source.file);
  }
};

PngRowReader::PngRowReader() = default;
PngRowReader::~PngRowReader() = default;

void PngRowReader::close() {
  state_.reset();
  failed_ = true;
}

PngRowStatus PngRowReader::open(const std::string& path,
                                PngRowMode mode,
                                std::string* why) {
  state_ = std::make_unique<State>();
  failed_ = true;
  // The budget and the reasons are those of the whole-image reader.
  if (!withinPixelBudget(path, why)) return PngRowStatus::kUnreadable;
  state_->source.file = openRegularFile(path, why);
  if (state_->source.file == nullptr) return PngRowStatus::kUnreadable;
  unsigned char head[8];
  if (std::fread(head, 1, 8, state_->source.file) != 8 ||
      std::memcmp(head, kSignature, 8) != 0) {
    // Some other format (TIFF content under a .png name): the whole-image
    // reader knows it.
    state_.reset();
    return PngRowStatus::kWholeOnly;
  }
  if (!fileChunksSound(state_->source.file) ||
      std::fseek(state_->source.file, 0, SEEK_SET) != 0) {
    state_.reset();
    say(why, "cannot be decoded");
    return PngRowStatus::kUnreadable;
  }
  return start(mode, why);
}

PngRowStatus PngRowReader::open(
    std::shared_ptr<const std::vector<unsigned char>> bytes,
    PngRowMode mode,
    std::string* why,
    bool chunksSound) {
  state_ = std::make_unique<State>();
  failed_ = true;
  if (!bytes || bytes->size() < 8 ||
      std::memcmp(bytes->data(), kSignature, 8) != 0) {
    state_.reset();
    return PngRowStatus::kWholeOnly;
  }
  if (!chunksSound && !pngChunksSound(bytes->data(), bytes->size())) {
    state_.reset();
    say(why, "cannot be decoded");
    return PngRowStatus::kUnreadable;
  }
  state_->source.bytes = std::move(bytes);
  return start(mode, why);
}

PngRowStatus PngRowReader::start(PngRowMode mode, std::string* why) {
  State& state = *state_;
  warned_ = false;
  state.png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &warned_, stopDecoding, noteWarning);
  if (state.png == nullptr) {
    state_.reset();
    return PngRowStatus::kWholeOnly;
  }
  state.info = png_create_info_struct(state.png);
  state.end = png_create_info_struct(state.png);
  if (state.info == nullptr || state.end == nullptr) {
    state_.reset();
    return PngRowStatus::kWholeOnly;
  }
  if (state.source.file != nullptr)
    png_init_io(state.png, state.source.file);
  else
    png_set_read_fn(state.png, &state.source, readFromMemory);
  Header header;
  if (!readInfo(state.png, state.info, header)) {
    state_.reset();
    say(why, "cannot be decoded");
    return PngRowStatus::kUnreadable;
  }
  // The whole-image reader's own limits; past them it is the judge.
  const uint64_t pixels = static_cast<uint64_t>(header.width) * header.height;
  if (header.interlace != PNG_INTERLACE_NONE || header.exif ||
      header.width == 0 || header.height == 0 || header.width > (1u << 20) ||
      header.height > (1u << 20) || pixels > (1ull << 30)) {
    state_.reset();
    return PngRowStatus::kWholeOnly;
  }
  const bool colour = mode == PngRowMode::kColourAtDepth;
  const bool deep = colour && header.bitDepth == 16;
  if (!setTransforms(state.png, state.info, header, colour, deep)) {
    state_.reset();
    say(why, "cannot be decoded");
    return PngRowStatus::kUnreadable;
  }
  width_ = static_cast<int>(header.width);
  height_ = static_cast<int>(header.height);
  type_ = colour ? (deep ? CV_16UC3 : CV_8UC3) : CV_8UC1;
  fileBitDepth_ = header.bitDepth;
  state.rowBytes = png_get_rowbytes(state.png, state.info);
  // Anything but the row the target holds would be read out of line.
  if (state.rowBytes !=
      static_cast<std::size_t>(width_) * CV_ELEM_SIZE(type_)) {
    state_.reset();
    return PngRowStatus::kWholeOnly;
  }
  next_ = 0;
  failed_ = false;
  return PngRowStatus::kOpen;
}

bool PngRowReader::readRows(cv::Mat rows) {
  if (failed_ || !state_ || rows.empty() || rows.type() != type_ ||
      rows.cols != width_ || rows.rows > height_ - next_) {
    failed_ = true;
    return false;
  }
  std::vector<png_bytep> pointers(static_cast<std::size_t>(rows.rows));
  for (int y = 0; y < rows.rows; ++y) pointers[y] = rows.ptr<png_byte>(y);
  if (!readRowPointers(state_->png, pointers.data(), rows.rows)) {
    close();
    return false;
  }
  next_ += rows.rows;
  if (next_ == height_) {
    const bool sound = readEnd(state_->png, state_->end);
    state_.reset();
    if (!sound) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

bool pngChunksSound(const unsigned char* bytes, std::size_t size) {
  if (size < 8 || std::memcmp(bytes, kSignature, 8) != 0) return false;
  std::size_t at = 8;
  while (true) {
    if (size - at < 12) return false;
    const uint32_t length = bigEndian(bytes + at);
    if (size - at - 12 < length) return false;
    if (critical(bytes + at + 4) &&
        chunkCrc(bytes + at + 4, 4 + static_cast<std::size_t>(length)) !=
            bigEndian(bytes + at + 8 + length)) {
      return false;
    }
    if (std::memcmp(bytes + at + 4, "IEND", 4) == 0) return true;
    at += 12 + static_cast<std::size_t>(length);
  }
}
