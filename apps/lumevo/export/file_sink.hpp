#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "file_io.hpp"

namespace exports {

// Buffered writes to a file created for it alone, so a 12-megapixel mesh goes
// out in a few hundred large write calls. A failed write is remembered and
// reported by finish(); later writes are dropped.
class FileSink {
 public:
  explicit FileSink(const std::string& path);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Room for n <= kCapacity bytes at the end of the buffer.
  char* reserve(std::size_t n) {
    if (used_ + n > kCapacity) flush();
    char* at = buffer_.data() + used_;
    used_ += n;
    return at;
  }
  void put(const void* data, std::size_t n) {
    const char* bytes = static_cast<const char*>(data);
    // A band of a mesh goes out as it is, rather than through the buffer.
    if (n >= kDirect) {
      flush();
      putDirect(bytes, n);
      return;
    }
    while (n > 0) {
      const std::size_t chunk = std::min(n, kCapacity);
      std::memcpy(reserve(chunk), bytes, chunk);
      bytes += chunk;
      n -= chunk;
    }
  }
  // Writes what is buffered and closes the file; true when every byte went
  // out.
  bool finish();

  // Buffers for the bands of rows a file is made in (mesh_bands.hpp), kept
  // with the file so that each of its sections reuses them.
  std::vector<std::vector<char>>& bandBuffers() { return bands_; }

  static constexpr std::size_t kCapacity = std::size_t(1) << 22;
  // From this size a put is written without being copied.
  static constexpr std::size_t kDirect = std::size_t(1) << 18;

 private:
  void flush();
  void putDirect(const char* bytes, std::size_t n);

  int fd_ = -1;
  bool ok_ = false;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::vector<std::vector<char>> bands_;
};

// Copies `value`'s bytes to `at` (the files are little-endian, as the host
// is) and returns the byte after them.
template <typename T>
char* append(char* at, const T& value) {
  std::memcpy(at, &value, sizeof value);
  return at + sizeof value;
}

// Writes `path` atomically (see writeFileAtomically) by handing body a sink
// on the temporary file; false with `why` when the file could not be
// written.
template <typename F>
bool writeStreamed(const std::string& path, std::string* why, F&& body) {
  return writeFileAtomically(
      path,
      [&](const std::string& temporary) {
        FileSink sink(temporary);
        body(sink);
        return sink.finish();
      },
      why);
}

}  // namespace exports
