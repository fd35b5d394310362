#include "tiff_rows.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "file_io.hpp"

namespace {

// An 8-bit file is converted a whole strip at a time (libtiff's RGBA reader
// takes no less), so a strip of more rows than this would hold a large part
// of the image per file; such files are decoded whole instead.
constexpr uint32_t kMostStripRows = 256;

// The whole-image reader's own limits on a header; past them it is the
// judge.
constexpr uint32_t kMostSide = 1u << 20;
constexpr uint64_t kMostPixels = 1ull << 30;
// The whole-image reader refuses a strip of 1 GiB or more; a strip within
// a factor of two of that is left to it.
constexpr uint64_t kMostStripBytes = 1ull << 29;

// libtiff's messages change nothing in what is decoded, and the whole-image
// reader silences them too; the caller reports a failure in the program's
// own words. Returning 1 keeps the process-wide handlers from seeing them.
int quietHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// As quietHandler, and notes (in the bool `user` points at) a directory
// libtiff had to complete itself: its estimate of a missing field, such as
// the strips' byte counts, is where the band and whole-image reads part.
int mendingHandler(
    TIFF*, void* user, const char*, const char* format, va_list) {
  if (user != nullptr && format != nullptr &&
      std::strstr(format, "missing required") != nullptr)
    *static_cast<bool*>(user) = true;
  return 1;
}
void quietGlobalHandler(const char*, const char*, va_list) {}

// A few of libtiff's messages are still sent to the process-wide handlers,
// whose default prints them; OpenCV puts the same silent ones in place when
// it first decodes a TIFF.
void silenceGlobalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(quietGlobalHandler);
    TIFFSetWarningHandler(quietGlobalHandler);
  });
}

// The descriptor of the guarded open, read through libtiff's client
// procedures so that the file is neither mapped (mapped pages would stay
// resident and count against the run's memory) nor closed behind our back.
struct Descriptor {
  int fd = -1;
};

tmsize_t readProc(thandle_t handle, void* into, tmsize_t size) {
  const int fd = static_cast<Descriptor*>(handle)->fd;
  auto* out = static_cast<unsigned char*>(into);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::read(fd, out + done, static_cast<std::size_t>(size - done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += got;
  }
  return done;
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
  const off_t at = ::lseek(
      static_cast<Descriptor*>(handle)->fd, static_cast<off_t>(offset), whence);
  return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}

int closeProc(thandle_t) { return 0; }

toff_t sizeProc(thandle_t handle) {
  struct stat status {};
  if (::fstat(static_cast<Descriptor*>(handle)->fd, &status) != 0) return 0;
  return static_cast<toff_t>(status.st_size);
}

int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

uint64_t fileSize(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size < 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

bool knownCompression(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct TiffRowReader::State {
  Descriptor descriptor;
  TIFF* tiff = nullptr;
  bool deep = false;
  int samples = 0;
  uint32_t stripRows = 0;
  // 8-bit files: the RGBA pixels of the strip that begins at `stripStart`
  // (its rows bottom first, as libtiff's RGBA reader leaves them), or
  // none yet (-1).
  std::vector<uint32_t> strip;
  int stripStart = -1;
  int stripHeight = 0;
  // 16-bit files: one scanline of samples as stored.
  std::vector<uint16_t> line;
  // Set by libtiff's warnings (the handler keeps its address for the
  // file's lifetime) when it completed the directory itself.
  bool mended = false;

  ~State() {
    if (tiff != nullptr) TIFFClose(tiff);
    if (descriptor.fd >= 0) ::close(descriptor.fd);
  }
};

TiffRowReader::TiffRowReader() = default;
TiffRowReader::~TiffRowReader() = default;

void TiffRowReader::close() {
  state_.reset();
  failed_ = true;
}

bool looksLikeTiff(const unsigned char* head, std::size_t size) {
  if (size < 4) return false;
  const bool little = head[0] == 'I' && head[1] == 'I' &&
                      (head[2] == 42 || head[2] == 43) && head[3] == 0;
  const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 &&
                   (head[3] == 42 || head[3] == 43);
  return little || big;
}

TiffRowStatus TiffRowReader::open(const std::string& path, std::string* why) {
  state_.reset();
  failed_ = true;
  next_ = 0;
  // The budget and the reasons are those of the whole-image reader.
  if (!withinPixelBudget(path, why)) return TiffRowStatus::kUnreadable;
  std::FILE* file = openRegularFile(path, why);
  if (file == nullptr) return TiffRowStatus::kUnreadable;
  auto state = std::make_unique<State>();
  state->descriptor.fd = ::dup(::fileno(file));
  unsigned char head[4];
  const bool tiffHead =
      std::fread(head, 1, 4, file) == 4 && looksLikeTiff(head, 4);
  std::fclose(file);
  if (state->descriptor.fd < 0 || !tiffHead) return TiffRowStatus::kWholeOnly;
  if (::lseek(state->descriptor.fd, 0, SEEK_SET) != 0)
    return TiffRowStatus::kWholeOnly;

  silenceGlobalHandlers();
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return TiffRowStatus::kWholeOnly;
  TIFFOpenOptionsSetErrorHandlerExtR(options, quietHandler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, mendingHandler, &state->mended);
  // The whole-image reader opens with "r"; "m" only turns the mapping off,
  // which changes no pixel.
  state->tiff = TIFFClientOpenExt(path.c_str(),
                                  "rm",
                                  &state->descriptor,
                                  readProc,
                                  writeProc,
                                  seekProc,
                                  closeProc,
                                  sizeProc,
                                  mapProc,
                                  unmapProc,
                                  options);
  TIFFOpenOptionsFree(options);
  if (state->tiff == nullptr || state->mended) return TiffRowStatus::kWholeOnly;
  TIFF* tiff = state->tiff;

  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 0;
  uint16_t samples = 1;
  uint16_t photometric = 0;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t format = SAMPLEFORMAT_UINT;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint32_t stripRows = 0;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1 ||
      TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits) != 1 ||
      TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
    return TiffRowStatus::kWholeOnly;
  TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &stripRows);
  if (stripRows == 0 || stripRows > height) stripRows = height;

  const bool grey = photometric == PHOTOMETRIC_MINISBLACK ||
                    photometric == PHOTOMETRIC_MINISWHITE;
  const bool rgb = photometric == PHOTOMETRIC_RGB;
  const bool deep = bits == 16;
  // The whole-image reader takes a 16-bit file's samples as they are stored,
  // so a MINISWHITE one (which it does not invert) and separate planes
  // (which it reads as if they were interleaved) are left to it.
  const bool layoutKnown =
      !TIFFIsTiled(tiff) && (bits == 8 || bits == 16) &&
      format == SAMPLEFORMAT_UINT && orientation == ORIENTATION_TOPLEFT &&
      knownCompression(compression) &&
      ((grey && samples == 1) || (rgb && (samples == 3 || samples == 4))) &&
      (!deep || (photometric != PHOTOMETRIC_MINISWHITE &&
                 (planar == PLANARCONFIG_CONTIG || samples == 1))) &&
      (planar == PLANARCONFIG_CONTIG || planar == PLANARCONFIG_SEPARATE);
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (!layoutKnown || width == 0 || height == 0 || width > kMostSide ||
      height > kMostSide || pixels > kMostPixels ||
      static_cast<uint64_t>(stripRows) * width * 4 * (deep ? 2 : 1) >=
          kMostStripBytes ||
      (!deep && stripRows > kMostStripRows))
    return TiffRowStatus::kWholeOnly;
  if (!deep) {
    char message[1024];
    if (TIFFRGBAImageOK(tiff, message) != 1) return TiffRowStatus::kWholeOnly;
  } else if (TIFFScanlineSize64(tiff) !=
             static_cast<uint64_t>(width) * samples * 2) {
    return TiffRowStatus::kWholeOnly;
  }

  // Every strip must lie within the file, and an uncompressed one hold all
  // its rows: a file cut short or with a wrong byte count is one the
  // whole-image reader either refuses or fills in its own way, and it is
  // left to that reader rather than found half way through the rows.
  const uint64_t size = fileSize(state->descriptor.fd);
  const uint32_t strips = TIFFNumberOfStrips(tiff);
  const uint32_t stripsPerPlane = (height + stripRows - 1) / stripRows;
  const uint32_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
  if (strips != stripsPerPlane * planes) return TiffRowStatus::kWholeOnly;
  for (uint32_t s = 0; s < strips; ++s) {
    int failed = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, s, &failed);
    if (failed != 0) return TiffRowStatus::kWholeOnly;
    const uint64_t bytes = TIFFGetStrileByteCountWithErr(tiff, s, &failed);
    if (failed != 0 || bytes == 0 || offset > size || bytes > size - offset)
      return TiffRowStatus::kWholeOnly;
    if (compression == COMPRESSION_NONE) {
      const uint32_t first = (s % stripsPerPlane) * stripRows;
      const uint32_t rows = std::min(stripRows, height - first);
      if (bytes < TIFFVStripSize64(tiff, rows))
        return TiffRowStatus::kWholeOnly;
    }
  }

  state->deep = deep;
  state->samples = samples;
  state->stripRows = stripRows;
  if (deep)
    state->line.resize(static_cast<std::size_t>(width) * samples);
  else
    state->strip.resize(static_cast<std::size_t>(width) * stripRows);
  width_ = static_cast<int>(width);
  height_ = static_cast<int>(height);
  type_ = deep ? CV_16UC3 : CV_8UC3;
  state_ = std::move(state);
  failed_ = false;
  return TiffRowStatus::kOpen;
}

bool TiffRowReader::fillStrip(int row) {
  State& state = *state_;
  const int start = row - row % static_cast<int>(state.stripRows);
  if (start == state.stripStart) return true;
  state.stripStart = -1;
  // The whole-image reader's own call, so that every photometric and
  // sample layout libtiff converts comes out the same.
  if (TIFFReadRGBAStrip(
          state.tiff, static_cast<uint32_t>(start), state.strip.data()) != 1)
    return false;
  state.stripStart = start;
  state.stripHeight =
      std::min(static_cast<int>(state.stripRows), height_ - start);
  return true;
}

bool TiffRowReader::readRows(cv::Mat rows) {
  if (failed_ || !state_ || rows.empty() || rows.type() != type_ ||
      rows.cols != width_ || rows.rows > height_ - next_) {
    failed_ = true;
    return false;
  }
  State& state = *state_;
  for (int y = 0; y < rows.rows; ++y) {
    const int row = next_ + y;
    if (state.deep) {
      if (TIFFReadScanline(
              state.tiff, state.line.data(), static_cast<uint32_t>(row), 0) !=
          1) {
        close();
        return false;
      }
      const uint16_t* in = state.line.data();
      uint16_t* out = rows.ptr<uint16_t>(y);
      const int samples = state.samples;
      if (samples == 1) {
        for (int x = 0; x < width_; ++x, out += 3)
          out[0] = out[1] = out[2] = in[x];
      } else {
        for (int x = 0; x < width_; ++x, in += samples, out += 3) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
        }
      }
    } else {
      if (!fillStrip(row)) {
        close();
        return false;
      }
      const int within = row - state.stripStart;
      const uint32_t* in =
          state.strip.data() +
          static_cast<std::size_t>(width_) * (state.stripHeight - 1 - within);
      uint8_t* out = rows.ptr<uint8_t>(y);
      for (int x = 0; x < width_; ++x, out += 3) {
        out[0] = static_cast<uint8_t>(TIFFGetB(in[x]));
        out[1] = static_cast<uint8_t>(TIFFGetG(in[x]));
        out[2] = static_cast<uint8_t>(TIFFGetR(in[x]));
      }
    }
  }
  next_ += rows.rows;
  if (next_ == height_) state_.reset();
  return true;
}

void tiffGreyRow(const uint8_t* bgr, uint8_t* grey, int count) {
  constexpr int kShift = 14;
  constexpr int kRed = 4899;
  constexpr int kGreen = 9617;
  constexpr int kBlue = 1868;
  for (int x = 0; x < count; ++x, bgr += 3) {
    grey[x] = static_cast<uint8_t>((bgr[0] * kBlue + bgr[1] * kGreen +
                                    bgr[2] * kRed + (1 << (kShift - 1))) >>
                                   kShift);
  }
}
