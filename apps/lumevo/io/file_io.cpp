#include "file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <set>

#include "opencv_codecs.hpp"
#include "png_rows.hpp"

std::string writeFailureReason(int errorNumber, const std::string& fallback) {
  return errorNumber != 0 ? std::string(std::strerror(errorNumber)) : fallback;
}

namespace {

// The readings of a PNG the band reader gives exactly as the codecs do:
// grey in 8 bits and colour at the file's depth, and either of them with the
// other depth rule for a file of 8 bits or fewer per sample, where the rule
// changes nothing. The other flags (channels unchanged, or any colour) are
// left to the codecs. A PNG is 8 or 16 bits deep, so the second reading of
// readImageAtDepth never follows one made here.
bool rowModeFor(int flags, PngRowMode& mode, bool& needsShallowFile) {
  const bool atDepth = (flags & cv::IMREAD_ANYDEPTH) != 0;
  switch (flags & ~cv::IMREAD_ANYDEPTH) {
    case cv::IMREAD_GRAYSCALE:
      mode = PngRowMode::kGrey;
      needsShallowFile = atDepth;
      return true;
    case cv::IMREAD_COLOR:
      mode = PngRowMode::kColourAtDepth;
      needsShallowFile = !atDepth;
      return true;
    default:
      return false;
  }
}

// The whole image from an opened band reader; empty when the file is not
// one it gives exactly for `flags`, or anything fails.
cv::Mat readOpenedRows(PngRowReader& reader,
                       PngRowStatus opened,
                       bool needsShallowFile) {
  if (opened != PngRowStatus::kOpen) return cv::Mat();
  if (needsShallowFile && reader.fileBitDepth() > 8) return cv::Mat();
  try {
    cv::Mat image(reader.height(), reader.width(), reader.type());
    // The codecs print libpng's warnings; a file that has them is left to
    // them, so that standard error shows what it always did.
    if (reader.readRows(image) && !reader.warned()) return image;
  } catch (const std::exception&) {
    // No memory for the pixels: the codecs meet the same and say so.
  }
  return cv::Mat();
}

// A PNG read through the band reader in one band, which spares loading the
// codecs in a run on PNG photographs. Empty when the reader does not give
// this file exactly or anything fails: the codecs then judge it as they
// always did, with their own result and reasons.
cv::Mat readPngRowsWhole(const std::string& source, int flags) {
  PngRowMode mode;
  bool needsShallowFile = false;
  if (!rowModeFor(flags, mode, needsShallowFile)) return cv::Mat();
  PngRowReader reader;
  return readOpenedRows(reader, reader.open(source, mode), needsShallowFile);
}

cv::Mat decodePngRowsWhole(const std::vector<unsigned char>& bytes, int flags) {
  PngRowMode mode;
  bool needsShallowFile = false;
  if (!rowModeFor(flags, mode, needsShallowFile)) return cv::Mat();
  // The reader borrows the caller's bytes only while it is open, here.
  const std::shared_ptr<const std::vector<unsigned char>> borrowed(
      &bytes, [](const std::vector<unsigned char>*) {});
  PngRowReader reader;
  return readOpenedRows(reader, reader.open(borrowed, mode), needsShallowFile);
}

}  // namespace

cv::Mat readImage(const std::string& path, int flags, std::string* why) {
  if (!isRegularFile(path)) {
    if (why) *why = pathExists(path) ? "not a regular file" : "missing";
    return cv::Mat();
  }
  // The decoder opens what it is given by name. It is given the descriptor
  // checked here, through its /proc link, so that a FIFO put in the file's
  // place after the check is never opened; where that link cannot be read,
  // it gets the path as before.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } checked{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  // A file that cannot be opened cannot be decoded either, and its reason
  // (permission denied, most often) is the one worth giving.
  if (checked.fd < 0) {
    if (why) *why = openFailureReason(errno);
    return cv::Mat();
  }
  std::string source = path;
  if (checked.fd >= 0) {
    struct stat status {};
    if (::fstat(checked.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      if (why) *why = "not a regular file";
      return cv::Mat();
    }
    const std::string link = "/proc/self/fd/" + std::to_string(checked.fd);
    if (::access(link.c_str(), R_OK) == 0) source = link;
  }
  // The header is probed through the same descriptor as the decoder reads.
  if (!withinPixelBudget(source, why)) return cv::Mat();
  cv::Mat rows = readPngRowsWhole(source, flags);
  if (!rows.empty()) return rows;
  std::string unloaded;
  if (!lazy_cv::imageCodecsAvailable(&unloaded)) {
    if (why) *why = "cannot be decoded: " + unloaded;
    return cv::Mat();
  }
  try {
    cv::Mat image = lazy_cv::imread(source, flags);
    if (image.empty() && why) *why = "cannot be decoded";
    return image;
  } catch (const cv::Exception& failure) {
    // The condition the decoder checked ("pixels <= CV_IO_MAX_IMAGE_PIXELS"
    // for a header declaring too many pixels), without the library's
    // multi-line preamble.
    if (why) *why = "cannot be decoded: " + failure.err;
  } catch (const std::exception& failure) {
    if (why) {
      *why = failure.what();
      for (char& c : *why) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      while (!why->empty() && why->back() == ' ') why->pop_back();
    }
  } catch (...) {
    if (why) *why = "cannot be decoded";
  }
  return cv::Mat();
}

cv::Mat decodeImageBytes(const std::vector<unsigned char>& bytes,
                         int flags,
                         std::string* why) {
  if (bytes.empty()) {
    if (why) *why = "cannot be decoded";
    return cv::Mat();
  }
  // The budget holds the bytes' header as it holds a file's.
  std::FILE* header =
      ::fmemopen(const_cast<unsigned char*>(bytes.data()), bytes.size(), "rb");
  if (header != nullptr) {
    DeclaredImage declared;
    const bool known = probeImageHeader(header, declared);
    std::fclose(header);
    const uint64_t most = pixelBudget();
    if (known && declared.width != 0 &&
        declared.height > most / declared.width) {
      if (why) {
        *why = "declares " + std::to_string(declared.width) + " x " +
               std::to_string(declared.height) +
               " pixels, more than the pixel budget of " + std::to_string(most);
      }
      return cv::Mat();
    }
  }
  cv::Mat rows = decodePngRowsWhole(bytes, flags);
  if (!rows.empty()) return rows;
  std::string unloaded;
  if (!lazy_cv::imageCodecsAvailable(&unloaded)) {
    if (why) *why = "cannot be decoded: " + unloaded;
    return cv::Mat();
  }
  try {
    cv::Mat image = lazy_cv::imdecode(bytes, flags);
    if (image.empty() && why) *why = "cannot be decoded";
    return image;
  } catch (const cv::Exception& failure) {
    if (why) *why = "cannot be decoded: " + failure.err;
  } catch (...) {
    if (why) *why = "cannot be decoded";
  }
  return cv::Mat();
}

cv::Mat decodeImageBytesAtDepth(const std::vector<unsigned char>& bytes,
                                int flags,
                                std::string* why) {
  cv::Mat image = decodeImageBytes(bytes, flags | cv::IMREAD_ANYDEPTH, why);
  if (image.empty() || image.depth() == CV_8U || image.depth() == CV_16U)
    return image;
  return decodeImageBytes(bytes, flags & ~cv::IMREAD_ANYDEPTH, why);
}

cv::Mat readImageAtDepth(const std::string& path, int flags, std::string* why) {
  cv::Mat image = readImage(path, flags | cv::IMREAD_ANYDEPTH, why);
  if (image.empty() || image.depth() == CV_8U || image.depth() == CV_16U)
    return image;
  return readImage(path, flags & ~cv::IMREAD_ANYDEPTH, why);
}

namespace {

// One read(2) that survives signals: the count, 0 at the end, -1 on failure.
ssize_t readSome(int fd, unsigned char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

bool readFileBytes(const std::string& path,
                   std::size_t maxBytes,
                   std::vector<unsigned char>& bytes,
                   std::string* why) {
  bytes.clear();
  const int fd = openRegularDescriptor(path, why);
  if (fd < 0) return false;
  struct stat status {};
  ::fstat(fd, &status);
  const std::size_t size = static_cast<std::size_t>(status.st_size);
  bytes.resize(std::min(maxBytes, size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = readSome(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      ::close(fd);
      bytes.clear();
      if (why) *why = "cannot be read";
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  ::close(fd);
  return true;
}

bool readFileChunks(const std::string& path,
                    std::size_t maxBytes,
                    std::size_t chunkBytes,
                    const std::function<bool(const unsigned char* data,
                                             std::size_t size)>& consume,
                    std::string* why) {
  const int fd = openRegularDescriptor(path, why);
  if (fd < 0) return false;
  std::vector<unsigned char> chunk(std::max<std::size_t>(chunkBytes, 1));
  std::size_t total = 0;
  while (total < maxBytes) {
    const std::size_t wanted = std::min(chunk.size(), maxBytes - total);
    const ssize_t n = readSome(fd, chunk.data(), wanted);
    if (n < 0) {
      ::close(fd);
      if (why) *why = "cannot be read";
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (!consume(chunk.data(), static_cast<std::size_t>(n))) break;
  }
  ::close(fd);
  return true;
}

namespace {

// A temporary file of a run that was killed has no one left to remove it
// (a mesh temporary is over 100 MB); a temporary whose owner is alive but
// that has not been written for this long belongs to a process that only
// reuses a dead run's PID.
constexpr time_t kAbandonedTemporarySeconds = 15 * 60;

bool processAlive(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Each directory is swept once per process, before its first temporary
// file is made there.
void sweepOnce(const std::string& directory) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!swept.insert(directory).second) return;
  }
  removeStaleTemporaries(directory.empty() ? "." : directory);
}

}  // namespace

bool isTemporaryName(const std::string& name, long* pid) {
  // "." NAME ".tmp" PID "-" COUNTER EXTENSION, EXTENSION being that of NAME
  // (from its last dot, none when the dot is its first character).
  if (name.size() < 2 || name[0] != '.') return false;
  for (std::size_t at = name.rfind(".tmp"); at != std::string::npos && at > 1;
       at = name.rfind(".tmp", at - 1)) {
    const std::string base = name.substr(1, at - 1);
    std::size_t cursor = at + 4;
    const std::size_t pidStart = cursor;
    while (cursor < name.size() &&
           std::isdigit(static_cast<unsigned char>(name[cursor])))
      ++cursor;
    const std::size_t pidEnd = cursor;
    if (pidEnd == pidStart || pidEnd - pidStart > 18 || cursor >= name.size() ||
        name[cursor] != '-') {
      continue;
    }
    ++cursor;
    const std::size_t counterStart = cursor;
    while (cursor < name.size() &&
           std::isdigit(static_cast<unsigned char>(name[cursor])))
      ++cursor;
    if (cursor == counterStart) continue;
    const std::size_t dot = base.rfind('.');
    const std::string extension =
        dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
    if (name.compare(cursor, std::string::npos, extension) != 0) continue;
    if (pid) *pid = std::stol(name.substr(pidStart, pidEnd - pidStart));
    return true;
  }
  return false;
}

int removeStaleTemporaries(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return 0;
  const std::string prefix =
      directory.back() == '/' ? directory : directory + "/";
  const long self = static_cast<long>(::getpid());
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    long pid = 0;
    if (!isTemporaryName(name, &pid) || pid == self) continue;
    const std::string path = prefix + name;
    struct stat status {};
    // Only regular files: a link or a directory of that name is not ours.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
      continue;
    const bool abandoned = now - status.st_mtime > kAbandonedTemporarySeconds;
    if ((!processAlive(pid) || abandoned) && ::unlink(path.c_str()) == 0)
      ++removed;
  }
  ::closedir(listing);
  return removed;
}

namespace {

std::string temporaryPathFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string extension =
      dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  return directory + "." + name + ".tmp" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + extension;
}

}  // namespace

std::string temporaryPathBeside(const std::string& path) {
  return temporaryPathFor(path);
}

bool writeFileAtomically(
    const std::string& path,
    const std::function<bool(const std::string& temporaryPath)>& writer,
    std::string* why) {
  const std::size_t slash = path.rfind('/');
  sweepOnce(slash == std::string::npos ? std::string()
                                       : path.substr(0, slash + 1));
  const std::string temporary = temporaryPathFor(path);
  bool written = false;
  // The error number of the call that failed, kept for the reason; a writer
  // that fails without one leaves it 0.
  errno = 0;
  try {
    written = writer(temporary);
  } catch (...) {
    written = false;
  }
  int error = written ? 0 : errno;
  // A writer may report success on a short write; the file must at least be
  // a regular file that exists.
  if (written && !isRegularFile(temporary)) written = false;
  if (written) {
    if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
    error = errno;
  }
  ::unlink(temporary.c_str());
  if (why) *why = writeFailureReason(error, "the file could not be written");
  return false;
}

bool writeImageAtomically(const std::string& path,
                          const cv::Mat& image,
                          const std::vector<int>& parameters,
                          std::string* why) {
  // Encoded in memory and written here: cv::imwrite does not check that the
  // encoder's last bytes reached the disk, so a full disk could leave a
  // truncated image reported as written.
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    if (why) *why = "the name has no extension to choose an encoder";
    return false;
  }
  std::string unloaded;
  if (!lazy_cv::imageCodecsAvailable(&unloaded)) {
    if (why) *why = "the image could not be encoded: " + unloaded;
    return false;
  }
  std::vector<uchar> encoded;
  bool isEncoded = false;
  try {
    isEncoded = lazy_cv::imencode(path.substr(dot), image, encoded, parameters);
  } catch (const std::exception&) {
    isEncoded = false;
  }
  if (!isEncoded) {
    if (why) *why = "the image could not be encoded";
    return false;
  }
  return writeBytesAtomically(path, encoded.data(), encoded.size(), why);
}

bool writeBytesAtomically(const std::string& path,
                          const void* data,
                          std::size_t size,
                          std::string* why) {
  return writeFileAtomically(
      path,
      [&](const std::string& temporary) {
        const int fd = ::open(
            temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const char* bytes = static_cast<const char*>(data);
        std::size_t done = 0;
        while (done < size) {
          const ssize_t n = ::write(fd, bytes + done, size - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        const bool closed = ::close(fd) == 0;
        return done == size && closed;
      },
      why);
}
