/*
 * Decides whether a path may be opened and whether the image behind it may be decoded. Opening
 * goes through one descriptor: openRegularDescriptor opens and checks it, openRegularFile turns it
 * into a blocking stream, and the path form of probeImageHeader reads the header from that stream.
 * withinPixelBudget compares the size found there with one process-wide atomic budget.
 */
#include "guarded_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<uint64_t> budget{kDefaultPixelBudget};

}  // namespace

void setPixelBudget(uint64_t pixels) { budget = pixels; }

uint64_t pixelBudget() { return budget.load(); }

bool probeImageHeader(const std::string& path,
                      DeclaredImage& image,
                      std::string* why) {
  // Cleared here as well, since a failed open returns before the stream form of the probe, which
  // clears it too, is reached.
  image = DeclaredImage();
  std::FILE* file = openRegularFile(path, why);
  if (file == nullptr) return false;
  const bool known = probeImageHeader(file, image);
  std::fclose(file);
  if (!known && why) *why = "not a format the probe knows";
  return known;
}

bool withinPixelBudget(const std::string& path, std::string* why) {
  DeclaredImage declared;
  if (!probeImageHeader(path, declared)) return true;
  // Loaded once, so the comparison and the message use the same number. With a budget of 200000000
  // and a width of 30000 the quotient is 6666: a height of 6666 passes and 6667 is refused.
  const uint64_t most = pixelBudget();
  // Compared without forming the product, which may not fit.
  if (declared.width == 0 || declared.height <= most / declared.width)
    return true;
  if (why) {
    *why = "declares " + std::to_string(declared.width) + " x " +
           std::to_string(declared.height) +
           " pixels, more than the pixel budget of " + std::to_string(most);
  }
  return false;
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

std::string openFailureReason(int errorNumber) {
  switch (errorNumber) {
    case ENOENT:
    case ENOTDIR:
      return "missing";
    case EACCES:
    case EPERM:
      return "permission denied";
    default:
      return std::strerror(errorNumber);
  }
}

int openRegularDescriptor(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // Errors other than a refused permission are told apart by a second look at the path. A
    // dangling link fails the open with ENOENT but exists to lstat, so it counts as unreadable,
    // not missing.
    if (why) {
      *why = error == EACCES || error == EPERM
                 ? openFailureReason(error)
                 : (pathExists(path) ? "cannot be read" : "missing");
    }
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    if (why) *why = "not a regular file";
    return -1;
  }
  return fd;
}

std::FILE* openRegularFile(const std::string& path, std::string* why) {
  const int fd = openRegularDescriptor(path, why);
  if (fd < 0) return nullptr;
  // The descriptor was opened without blocking only to look at what it is;
  // the stream reads as any other.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    if (why) *why = "cannot be read";
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  // A failed fdopen leaves the descriptor open and still owned here; after success the stream owns
  // it, and fclose closes both.
  if (file == nullptr) {
    ::close(fd);
    if (why) *why = "cannot be read";
  }
  return file;
}
