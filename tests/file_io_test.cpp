/*
 * Runs the file readers, the stream opener and the atomic writers on real files, and compares both
 * the data and the exact wording of each failure reason. Tests that need files make their own
 * temporary folder, fill it with a known byte pattern or a small picture, and read it back through
 * the function under test. Some cases depend on state of the whole process: the file size limit
 * and a signal handler are restored after use, the user id is changed only in a forked child, and
 * open descriptors are counted before and after.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using lumevo_test::TempDir;

// Bytes 0, 1, 2, ... 250, 0, ...: a piece out of place or doubled shows.
std::string countingBytes(std::size_t size) {
  std::string text(size, '\0');
  // The period of 251 is prime, so it does not line up with block sizes such as 4096: byte 4096 is
  // 4096 % 251 = 80, not 0, and a repeated or swapped block changes the text.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
  return text;
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the file
// is complete when the caller goes on to read it. Binary mode keeps the bytes as given.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One file size against one bound. The bound may lie below, at or above the size, and the reader
// is expected to hand over the smaller of the two.
struct ChunkCase {
  const char* name;
  std::size_t fileBytes;
  std::size_t maxBytes;
  std::size_t chunkBytes;
};

// GoogleTest finds this through the namespace of ChunkCase, so it has to stay beside the struct;
// without it a failing case is printed as raw bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class readFileChunksSizes : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(readFileChunksSizes, HandsTheFileOverInOrderInBoundedPieces) {
  const ChunkCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.path() + "data.bin";
  const std::string text = countingBytes(c.fileBytes);
  writeFile(path, text);
  std::string received;
  std::size_t largest = 0;
  std::string why;
  ASSERT_TRUE(readFileChunks(
      path,
      c.maxBytes,
      c.chunkBytes,
      [&](const unsigned char* data, std::size_t n) {
        received.append(reinterpret_cast<const char*>(data), n);
        largest = std::max(largest, n);
        return true;
      },
      &why))
      << why;
  // substr clips its count to the text, so one expression serves bounds on both sides of the file
  // size. With 100000 bytes, a bound of 70001 and pieces of at most 4096, the bound falls inside a
  // piece: 17 full ones make 69632, and 369 bytes remain.
  EXPECT_EQ(received, text.substr(0, c.maxBytes));
  // A piece size of 0 is taken for 1.
  EXPECT_LE(largest, std::max<std::size_t>(c.chunkBytes, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes,
    readFileChunksSizes,
    ::testing::Values(ChunkCase{"Empty", 0, 100, 16},
                      ChunkCase{"OneBytePieces", 1000, 5000, 1},
                      ChunkCase{"PiecesThatDoNotDivideTheFile", 1000, 5000, 7},
                      ChunkCase{"BoundInsideAPiece", 100000, 70001, 4096},
                      ChunkCase{"BoundAtTheEnd", 4096, 4096, 4096},
                      ChunkCase{"ZeroPieceSizeReadsByteWise", 10, 10, 0}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) {
      // GoogleTest builds the test's name from this, so the names must be unique and hold only
      // letters and digits.
      return std::string(info.param.name);
    });

TEST(readFileChunks, StopsWhenTheConsumerSaysSo) {
  TempDir dir;
  const std::string path = dir.path() + "data.bin";
  writeFile(path, countingBytes(10000));
  int pieces = 0;
  EXPECT_TRUE(
      readFileChunks(path, 10000, 100, [&](const unsigned char*, std::size_t) {
        // True for the first two pieces and false for the third. Stopping early still counts as
        // success, and the 10000 bytes would give at least 100 pieces if the answer were ignored.
        return ++pieces < 3;
      }));
  EXPECT_EQ(pieces, 3);
}

// Neither reader may wait for a writer on a FIFO, nor read a directory; what
// is not there is told apart from what cannot be read.
TEST(guardedReaders, RefuseWhatIsNoRegularFileAtOnce) {
  TempDir dir;
  const std::string fifo = dir.path() + "fifo";
  // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* why;
  };
  const std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {dir.path(), "not a regular file"},
      {dir.path() + "none.bin", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bool called = false;
    std::string why;
    EXPECT_FALSE(readFileChunks(
        c.path,
        100,
        10,
        [&](const unsigned char*, std::size_t) { return called = true; },
        &why));
    EXPECT_FALSE(called);
    EXPECT_EQ(why, c.why);
    // Filled beforehand, so the check below shows that a failed read empties the vector and leaves
    // no old contents to be mistaken for the file's.
    std::vector<unsigned char> bytes = {1, 2, 3};
    // Cleared before each call, or the reason left by the previous reader would satisfy the next
    // comparison.
    why.clear();
    EXPECT_FALSE(readFileBytes(c.path, 100, bytes, &why));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(why, c.why);
    why.clear();
    std::FILE* file = openRegularFile(c.path, &why);
    EXPECT_EQ(file, nullptr);
    if (file != nullptr) std::fclose(file);
    EXPECT_EQ(why, c.why);
    why.clear();
    EXPECT_TRUE(readImage(c.path, cv::IMREAD_COLOR, &why).empty());
    EXPECT_EQ(why, c.why);
  }
}

// The words of the messages for the error numbers open(2) gives; a reason
// that is not one of the program's own is the system's text.
TEST(openFailureReason, NamesMissingAndPermissionAndPassesTheRestOn) {
  struct Case {
    int errorNumber;
    // A std::string, because strerror may reuse its buffer and several of its texts are held at
    // once in the list below.
    std::string reason;
  };
  for (const Case& c : {Case{ENOENT, "missing"},
                        Case{ENOTDIR, "missing"},
                        Case{EACCES, "permission denied"},
                        Case{EPERM, "permission denied"},
                        Case{ELOOP, std::strerror(ELOOP)},
                        Case{ENAMETOOLONG, std::strerror(ENAMETOOLONG)},
                        Case{EMFILE, std::strerror(EMFILE)}}) {
    EXPECT_EQ(openFailureReason(c.errorNumber), c.reason) << c.errorNumber;
  }
  // Error number 0 means the system gave no reason, so the caller's own words are used; any other
  // number tried here takes precedence over them.
  EXPECT_EQ(writeFailureReason(0, "fallback"), "fallback");
  EXPECT_EQ(writeFailureReason(ENOSPC, "fallback"), std::strerror(ENOSPC));
}

// A photograph the user may not read is "permission denied", never "cannot
// be decoded". Root reads everything, so under root the read runs in a child
// that has given up root first.
TEST(readImage, AnUnreadableFileIsPermissionDeniedNotUndecodable) {
  TempDir dir;
  // The child must be able to pass through the folder as another user. Otherwise the folder would
  // cause the refusal, and the test would pass whatever the mode of the file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string png = dir.path() + "locked.png";
  ASSERT_TRUE(cv::imwrite(png, cv::Mat(4, 4, CV_8UC3, cv::Scalar(9, 8, 7))));
  ASSERT_EQ(::chmod(png.c_str(), 0000), 0);
  // Gives a bool instead of using EXPECT, since a failure recorded in the forked child would stay
  // in the child's copy of the test state. Only its exit code reaches the parent.
  auto reasonsMatch = [&] {
    std::string why;
    const bool refused = readImage(png, cv::IMREAD_COLOR, &why).empty();
    std::string bytesWhy;
    std::vector<unsigned char> bytes;
    const bool bytesRefused = !readFileBytes(png, 100, bytes, &bytesWhy);
    return refused && why == "permission denied" && bytesRefused &&
           bytesWhy == "permission denied";
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(reasonsMatch());
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is given up before the user, because setgid is refused once root is gone. _exit
  // skips destructors and exit handlers, so the child neither destroys its copy of dir nor runs
  // the parent's test shutdown. Code 0 means the reasons matched, 1 that they did not, 2 that root
  // could not be given up.
  if (child == 0) {
    // nobody/nogroup on Debian.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(reasonsMatch() ? 0 : 1);
  }
  int status = 0;
  // Waiting here also keeps the folder in place until the child has finished reading from it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not give up root";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "readImage or readFileBytes did not say \"permission denied\"";
}

// A write that fails says why in the system's words, and leaves no file.
TEST(writeBytesAtomically, AFailedWriteGivesTheSystemsReason) {
  TempDir dir;
  const std::string inTheWay = dir.path() + "in-the-way.bin";
  std::filesystem::create_directory(inTheWay);
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
    rlim_t sizeLimit;  // 0: none
  };
  // 65536 bytes, well past the 4096 allowed in the last case, so the limit is met during the write
  // and not at the open.
  const std::string payload(1 << 16, 'x');
  for (const Case& c :
       {Case{"DirectoryInTheWay", inTheWay, std::strerror(EISDIR), 0},
        Case{"NoSuchDirectory",
             dir.path() + "none/file.bin",
             std::strerror(ENOENT),
             0},
        Case{"FullDisk", dir.path() + "big.bin", std::strerror(EFBIG), 4096}}) {
    SCOPED_TRACE(c.name);
    std::string why;
    bool written = true;
    if (c.sizeLimit > 0) {
      // A write past the limit fails with EFBIG, as one on a full disk fails
      // with ENOSPC.
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG.
      void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit = old;
      // Only the soft limit is lowered, because an unprivileged process could not raise the hard
      // one again.
      limit.rlim_cur = c.sizeLimit;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      written =
          writeBytesAtomically(c.path, payload.data(), payload.size(), &why);
      ::setrlimit(RLIMIT_FSIZE, &old);
      // Limit and handler are both back before the checks below, as the limit covers every file
      // the process writes, a redirected test report included.
      std::signal(SIGXFSZ, previous);
    } else {
      written =
          writeBytesAtomically(c.path, payload.data(), payload.size(), &why);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(why, c.reason);
    // Holds for the directory case too: what stands at that path is still a directory, not a file
    // put in its place.
    EXPECT_FALSE(isRegularFile(c.path));
  }
  std::string why;
  // Without an extension OpenCV cannot choose an encoder. The reason has to say more than the
  // general fallback text.
  EXPECT_FALSE(writeImageAtomically(
      dir.path() + "noextension", cv::Mat(2, 2, CV_8UC3), {}, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_NE(why, "the file could not be written");
}

// The count includes the descriptor the iteration itself holds. That adds the same amount to each
// call, so only differences between two counts mean anything. Needs Linux's /proc.
int openDescriptors() {
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The image is decoded through the descriptor that was checked, and that
// descriptor is closed again whatever the decoder made of the file.
TEST(readImage, DecodesThroughTheCheckedDescriptorAndClosesIt) {
  TempDir dir;
  cv::Mat picture(7, 5, CV_8UC3);
  cv::randu(picture, 0, 255);
  const std::string png = dir.path() + "picture.png";
  ASSERT_TRUE(cv::imwrite(png, picture));
  const std::string broken = dir.path() + "broken.png";
  // Begins like the PNG signature but does not complete it, so the file opens and passes as a
  // regular file, and the failure comes from decoding.
  writeFile(broken, "\x89PNG not really");
  const int before = openDescriptors();
  // Two reads a round, so one descriptor leaked per read would raise the count by 100.
  for (int i = 0; i < 50; ++i) {
    std::string why;
    const cv::Mat read = readImage(png, cv::IMREAD_COLOR, &why);
    // Stops the test on a wrong size, since cv::norm throws when the two pictures differ in size.
    ASSERT_EQ(read.size(), picture.size()) << why;
    EXPECT_EQ(cv::norm(read, picture, cv::NORM_INF), 0.0);
    EXPECT_TRUE(readImage(broken, cv::IMREAD_COLOR, &why).empty());
    EXPECT_EQ(why, "cannot be decoded");
  }
  EXPECT_EQ(openDescriptors(), before);
}

// The stream reads a regular file whole, seeks as any stream does, and reads
// in blocking mode (the non-blocking open is only for the check).
TEST(openRegularFile, StreamsARegularFileWhole) {
  TempDir dir;
  const std::string path = dir.path() + "data.bin";
  const std::string text = countingBytes(70000);
  writeFile(path, text);
  std::string why;
  std::FILE* file = openRegularFile(path, &why);
  ASSERT_NE(file, nullptr) << why;
  EXPECT_EQ(::fcntl(::fileno(file), F_GETFL) & O_NONBLOCK, 0);
  // Close-on-exec keeps the descriptor from being inherited by programs the process starts.
  EXPECT_NE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(std::fseek(file, 0, SEEK_END), 0);
  EXPECT_EQ(std::ftell(file), static_cast<long>(text.size()));
  std::rewind(file);
  // One byte longer than the file: fread sets the end-of-file flag only when it tries to read past
  // the last byte, so a buffer of the exact size would leave feof false.
  std::string read(text.size() + 1, '\0');
  const std::size_t n = std::fread(read.data(), 1, read.size(), file);
  EXPECT_TRUE(std::feof(file));
  std::fclose(file);
  read.resize(n);
  EXPECT_EQ(read, text);
}

TEST(openRegularFile, ReadsAndSeeksARegularFile) {
  TempDir dir;
  const std::string path = dir.path() + "data.bin";
  const std::string text = countingBytes(300);
  writeFile(path, text);
  std::FILE* file = openRegularFile(path);
  ASSERT_NE(file, nullptr);
  char piece[10];
  // The ten bytes from 250 on are 250, 0, 1, ... 8, across the point where the pattern starts
  // again, so an offset wrong by one shows.
  ASSERT_EQ(std::fseek(file, 250, SEEK_SET), 0);
  EXPECT_EQ(std::fread(piece, 1, sizeof piece, file), sizeof piece);
  EXPECT_EQ(std::string(piece, sizeof piece), text.substr(250, 10));
  std::fclose(file);
}

TEST(readFileBytes, ReadsUpToTheBound) {
  TempDir dir;
  const std::string path = dir.path() + "data.bin";
  const std::string text = countingBytes(300);
  writeFile(path, text);
  // Nothing, one byte short, the exact size and far more than the file. Cutting the file at the
  // bound is a success, not an error, and a bound of 0 gives an empty vector.
  for (std::size_t bound : {std::size_t{0},
                            std::size_t{299},
                            std::size_t{300},
                            std::size_t{1} << 20}) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(readFileBytes(path, bound, bytes)) << bound;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text.substr(0, bound))
        << bound;
  }
}

}  // namespace
