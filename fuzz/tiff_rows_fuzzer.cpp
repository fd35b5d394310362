// Feeds arbitrary bytes, as a file, to the TIFF band reader: it must read
// only what lies in the file, never print, and whatever rows it gives for a
// file the whole-image reader also decodes must be that reader's pixels.

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "file_io.hpp"
#include "fuzz/fuzz_stream.hpp"
#include "tiff_rows.hpp"

namespace {

// One file per fuzzing process, written again for every input.
const std::string& inputPath() {
  static const std::string path = [] {
    char name[] = "/tmp/lumevo-tiff-rows-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path;
}

bool writeInput(const uint8_t* data, size_t size) {
  const int fd = open(inputPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}

// Whether the file's first directory names a compression; libtiff's
// messages are already silenced by the band reader's open.
bool compressed(const std::string& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "rm");
  if (tiff == nullptr) return true;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFClose(tiff);
  return compression != COMPRESSION_NONE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // Inputs of a few kilobytes that declare a large image would spend the run
  // allocating it; the budget refuses them before any decoder does.
  setPixelBudget(1u << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!writeInput(data, size)) return 0;
  TiffRowReader reader;
  if (reader.open(inputPath()) != TiffRowStatus::kOpen) return 0;
  FUZZ_EXPECT(reader.width() > 0 && reader.height() > 0);
  FUZZ_EXPECT(reader.type() == CV_8UC3 || reader.type() == CV_16UC3);
  cv::Mat rows(reader.height(), reader.width(), reader.type());
  bool read = true;
  for (int y = 0; y < rows.rows && read; y += 7)
    read = reader.readRows(rows.rowRange(y, std::min(rows.rows, y + 7)));
  FUZZ_EXPECT(read || !reader.readRows(rows.rowRange(0, 1)));
  if (!read) return 0;
  // Damaged compressed data of a 16-bit file can decode without an error
  // and still differ between libtiff's strip and scanline decoders (and
  // OpenCV's result from both); for those files only the reading itself is
  // held here, and the layouts' pixels are held by the tests.
  if (reader.type() == CV_16UC3 && compressed(inputPath())) return 0;
  const cv::Mat whole = readImageAtDepth(inputPath(), cv::IMREAD_COLOR);
  if (whole.empty()) return 0;
  FUZZ_EXPECT(whole.size() == rows.size() && whole.type() == rows.type());
  // On some damaged files the whole-image decoder gives other pixels on
  // every call (it leaves part of its buffer unwritten); it is no reference
  // there, and the band reader's rows, the same on every read, are kept.
  const cv::Mat again = readImageAtDepth(inputPath(), cv::IMREAD_COLOR);
  if (again.size() != whole.size() || again.type() != whole.type()) return 0;
  for (int y = 0; y < whole.rows; ++y) {
    if (std::memcmp(again.ptr(y), whole.ptr(y), whole.cols * whole.elemSize()))
      return 0;
  }
  for (int y = 0; y < rows.rows; ++y)
    FUZZ_EXPECT(std::memcmp(rows.ptr(y),
                            whole.ptr(y),
                            rows.cols * rows.elemSize()) == 0);
  return 0;
}
