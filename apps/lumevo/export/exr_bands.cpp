#include "exr_bands.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include "file_io.hpp"
#include "thread_pool.hpp"

namespace exports {

namespace {

// OpenEXR compresses ZIP files in blocks of this many rows.
constexpr int kBlockRows = 16;

// An output stream on a file created for it alone whose every write is
// checked: OpenEXR writes the table of block offsets while the file is
// closed, where a failure of its own stream would go unseen. A failed write
// is remembered (and later ones dropped) rather than thrown, and finish()
// reports it.
class CheckedStream : public Imf::OStream {
 public:
  explicit CheckedStream(const std::string& path)
      : Imf::OStream(path.c_str()),
        fd_(::open(
            path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {
    ok_ = fd_ >= 0;
    buffer_.reserve(kCapacity);
  }
  ~CheckedStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(const char c[], int n) override {
    if (n <= 0) return;
    if (buffer_.size() + static_cast<std::size_t>(n) > kCapacity) flush();
    if (static_cast<std::size_t>(n) >= kCapacity) {
      put(c, static_cast<std::size_t>(n));
      return;
    }
    buffer_.insert(buffer_.end(), c, c + n);
  }
  uint64_t tellp() override { return position_ + buffer_.size(); }
  void seekp(uint64_t position) override {
    flush();
    position_ = position;
  }

  bool finish() {
    flush();
    if (fd_ >= 0 && ::close(fd_) != 0) ok_ = false;
    fd_ = -1;
    return ok_;
  }

 private:
  static constexpr std::size_t kCapacity = std::size_t(1) << 22;

  void flush() {
    put(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void put(const char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (ok_ && done < size) {
      const ssize_t n = ::pwrite(
          fd_, bytes + done, size - done, static_cast<off_t>(position_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    position_ += size;
  }

  int fd_ = -1;
  bool ok_ = false;
  uint64_t position_ = 0;
  std::vector<char> buffer_;
};

// OpenCV's header: the defaults of a header of this size (ZIP, increasing
// rows) and float channels named as OpenCV names them.
Imf::Header headerFor(int rows, int cols, int channels) {
  Imf::Header header(cols, rows);
  if (channels == 3) {
    header.channels().insert("R", Imf::Channel(Imf::FLOAT));
    header.channels().insert("G", Imf::Channel(Imf::FLOAT));
    header.channels().insert("B", Imf::Channel(Imf::FLOAT));
  } else {
    header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
  }
  return header;
}

// Points the file's channels at rows whose row `firstRow` starts at `rows`.
void frameAt(Imf::OutputFile& file,
             const char* rows,
             int firstRow,
             std::size_t rowBytes,
             int channels) {
  char* base = const_cast<char*>(rows) - firstRow * rowBytes;
  const std::size_t pixel = sizeof(float) * channels;
  Imf::FrameBuffer frame;
  if (channels == 3) {
    frame.insert("B", Imf::Slice(Imf::FLOAT, base, pixel, rowBytes));
    frame.insert("G", Imf::Slice(Imf::FLOAT, base + 4, pixel, rowBytes));
    frame.insert("R", Imf::Slice(Imf::FLOAT, base + 8, pixel, rowBytes));
  } else {
    frame.insert("Y", Imf::Slice(Imf::FLOAT, base, pixel, rowBytes));
  }
  file.setFrameBuffer(frame);
}

// Runs `body(file)` on an OpenEXR file written into the temporary file of
// `path`, renamed into place when every byte went out.
template <typename Body>
bool writeExrFile(const std::string& path,
                  const Imf::Header& header,
                  std::string* why,
                  Body&& body) {
  return writeFileAtomically(
      path,
      [&](const std::string& temporary) {
        CheckedStream stream(temporary);
        try {
          Imf::OutputFile file(stream, header);
          body(file);
        } catch (const std::exception&) {
          stream.finish();
          return false;
        }
        return stream.finish();
      },
      why);
}

}  // namespace

bool writeFloatExr(const std::string& path,
                   int rows,
                   int cols,
                   int channels,
                   const ExrRows& fill,
                   ThreadPool* pool,
                   std::string* why) {
  if (rows <= 0 || cols <= 0 || (channels != 1 && channels != 3)) {
    if (why) *why = "the image could not be encoded";
    return false;
  }
  // Two blocks for each of OpenEXR's threads, which it compresses side by
  // side; the band is refilled while none of them runs.
  const int bandRows = kBlockRows * std::max(1, 2 * Imf::globalThreadCount());
  const std::size_t rowBytes = sizeof(float) * channels * cols;
  std::vector<float> band(static_cast<std::size_t>(std::min(bandRows, rows)) *
                          channels * cols);
  const bool written =
      writeExrFile(path, headerFor(rows, cols, channels), why, [&](auto& file) {
        for (int y0 = 0; y0 < rows; y0 += bandRows) {
          const int y1 = std::min(rows, y0 + bandRows);
          auto part = [&](int from, int to) {
            fill(
                y0 + from,
                y0 + to,
                band.data() + static_cast<std::size_t>(from) * channels * cols);
          };
          if (pool == nullptr) {
            part(0, y1 - y0);
          } else {
            pool->parallelFor(0, y1 - y0, part);
          }
          frameAt(file,
                  reinterpret_cast<const char*>(band.data()),
                  y0,
                  rowBytes,
                  channels);
          file.writePixels(y1 - y0);
        }
      });
  if (!written && why && why->empty()) *why = "the image could not be encoded";
  return written;
}

bool writeFloatExr(const std::string& path,
                   const cv::Mat& image,
                   std::string* why) {
  if (image.empty() || (image.type() != CV_32FC1 && image.type() != CV_32FC3)) {
    if (why) *why = "the image could not be encoded";
    return false;
  }
  const int channels = image.channels();
  return writeExrFile(
      path, headerFor(image.rows, image.cols, channels), why, [&](auto& file) {
        frameAt(file,
                reinterpret_cast<const char*>(image.data),
                0,
                image.step[0],
                channels);
        file.writePixels(image.rows);
      });
}

}  // namespace exports
