/*
 * Writes a sink's bytes to a newly created file in order, keeping a failure of open, write or
 * close in ok_ until finish() returns it.
 */
#include "file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace exports {

FileSink::FileSink(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)),
      buffer_(kCapacity) {
  ok_ = fd_ >= 0;
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileSink::finish() {
  flush();
  if (fd_ >= 0 && ::close(fd_) != 0) ok_ = false;
  // Keeps the destructor from closing the descriptor a second time.
  fd_ = -1;
  return ok_;
}

void FileSink::flush() {
  putDirect(buffer_.data(), used_);
  used_ = 0;
}

void FileSink::putDirect(const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (ok_ && done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    // An interrupted call is repeated from the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok_ = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace exports
