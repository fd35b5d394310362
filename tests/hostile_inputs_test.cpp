// Broken and hostile inputs to lumevo, lumevo-charuco and minimisation: each
// gives a clear line and a non-zero status (or a documented fallback), never
// a crash, a hang, a file written through a link or a cache of a bad result.
// Every fixture is made here, in a fresh temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "calibration.hpp"
#include "calibration_checks.hpp"
#include "charuco_synth.hpp"
#include "common/shader.hpp"
#include "data_root.hpp"
#include "file_io.hpp"
#include "image_sets.hpp"
#include "input_checks.hpp"
#include "json_text.hpp"
#include "light_checks.hpp"
#include "minimisation_synth.hpp"
#include "normal_cache.hpp"
#include "photometric_stereo.hpp"
#include "psm_synth.hpp"
#include "shader_directory.hpp"
#include "stage_runs.hpp"
#include "test_support.hpp"
#include "texture.hpp"
#include "yaml_bounds.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::builtProgram;
using lumevo_test::captureOutput;
using lumevo_test::captureStderr;
using lumevo_test::captureStdout;
using lumevo_test::CommandResult;
using lumevo_test::lineCount;
using lumevo_test::Output;
using lumevo_test::runProgram;
using lumevo_test::ScopedEnv;
using lumevo_test::TempDir;

// Being a namespace-scope constant, this runs before main, so the OpenEXR switch is in the
// environment before a codec is asked for and child programs inherit it. The library's own log is
// silenced because many tests count the lines on standard error, where one extra message would
// fail them. The value tells whether setenv succeeded.
const bool kQuietOpenCv = [] {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  return setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1) == 0;
}();

// The stream is a temporary that dies at the end of the statement, so the file is closed and
// complete when the function returns. An existing file is cut to nothing first. A failed open or
// write is not reported, so a test notices it only through what it checks next.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened gives an empty string, just as an empty file does. Tests that
// compare with non-empty text therefore also catch a file that has vanished.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Fixtures.

uint32_t crc32(const std::string& bytes) {
  // This is the reflected CRC-32 that PNG prescribes, worked out bit by bit without a table. The
  // register starts with all ones, so leading zero bytes still change the result.
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // The term 0u - (crc & 1u) is a mask without a branch: a low bit of 1 gives 0xffffffff and
    // lets the polynomial through, a low bit of 0 gives 0 and leaves only the shift.
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  // The final inversion belongs to the checksum. Without it the decoder would refuse the chunk for
  // its CRC, and the tests would no longer reach the declared size that they are about.
  return ~crc;
}

// The most significant byte comes first, as PNG stores its integers: 100000 is 0x000186A0 and
// gives the bytes 00 01 86 A0. The braces build the string from four characters, so zero bytes are
// kept instead of ending it.
std::string bigEndian(uint32_t v) {
  return std::string{static_cast<char>(v >> 24),
                     static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// The length field counts only the data, while the checksum covers the type and the data but not
// the length. An empty chunk such as IEND thus has length 0 and a checksum over its four type
// letters.
std::string pngChunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<uint32_t>(data.size())) + type + data +
         bigEndian(crc32(type + data));
}

// A PNG of a few dozen bytes whose header declares width x height 8-bit grey
// pixels; its one data chunk is an empty zlib stream.
std::string pngDeclaring(uint32_t width, uint32_t height) {
  // IHDR data is 13 bytes: two 4-byte sides and these five, of which the first is the bit depth of
  // 8. The explicit length 5 is needed because the literal contains zero bytes, at which the plain
  // constructor would stop.
  const std::string header = bigEndian(width) + bigEndian(height) +
                             std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
         pngChunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         pngChunk("IEND", "");
}

// The picture is built on the first call and shared by all later ones. It declares 100000 x 100000
// = 10^10 pixels, above OpenCV's default limit of 2^30 pixels for one image, so a reader is
// refused by the size alone before pixel data matters.
const std::string& hugePng() {
  static const std::string png = pngDeclaring(100000, 100000);
  return png;
}

// A synthesised pair of sets (chrome and dome) below root.
struct SmallSets {
  // The sizes keep a whole run short: model photographs of 64 x 48 and chrome photographs of 128 x
  // 128. Tests rely on these numbers in expected messages, and on the default of six lights when
  // they count images against light directions.
  explicit SmallSets(int lights = 6) {
    lumevo_synth::PsmOptions options;
    options.width = 64;
    options.height = 48;
    options.chromeSize = 128;
    options.lights = lights;
    std::string error;
    written = lumevo_synth::writePsmDataSet(root.path(), options, error);
    // A constructor cannot return early through ASSERT, so a failed write is recorded here and the
    // test goes on, with the writer's reason in the output.
    EXPECT_TRUE(written) << error;
    // The fully lit photograph is taken away so that the texture comes from the lit photographs
    // alone. Tests that need a lights.png put their own in place.
    fs::remove(model() + "lights.png");
  }
  // This is a prefix and not a folder: a file name such as "3.png" or "normalMap1.yml" is appended
  // to it directly, without a slash. The part up to its last slash is the folder of the set.
  std::string model() const { return setPrefix(root.path(), "dome"); }
  std::string chrome() const { return setPrefix(root.path(), "chrome"); }

  TempDir root;
  bool written = false;
};

using lumevo_test::LoadRun;
using lumevo_test::StageRun;

// The whole sets, as loadImages gives them.
LoadRun loadSets(const SmallSets& sets, int s = 1) {
  return lumevo_test::loadRun(sets.root.path(), "dome", "chrome", s, true);
}

// Only the loaded sets are handed on, so what was printed while loading stays in the LoadRun. A
// test that wants those lines has to keep that object instead of passing a temporary.
StageRun runStage(const LoadRun& in) { return lumevo_test::stageRun(in.sets); }

std::string lumevo() { return builtProgram("apps/lumevo/lumevo"); }
std::string charucoTool() {
  return builtProgram("apps/lumevo/tools/lumevo-charuco");
}
std::string minimisation() {
  return builtProgram("apps/minimisation/minimisation");
}

// Files larger than `bytes` cannot be written while the object lives, as on
// a full disk: a write past the limit fails with EFBIG instead of raising
// SIGXFSZ.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered, so no write in between can end the process.
  // The limit holds for the whole process, every thread and every file, including files that
  // collect redirected output; children inherit it too. Keep the object's scope as small as the
  // write under test.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The copied hard limit stays as it was, because a process
    // without privileges could not raise it again and the destructor would be unable to restore
    // the old state.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The steps run in the opposite order to the constructor: the limit goes up while SIGXFSZ is
  // still ignored, and only then does the old handler return. The other way round, a write in
  // between could raise the signal with its default action, which ends the process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, previous_);
    // A stream whose write failed stays failed until cleared.
    std::cout.clear();
    std::cerr.clear();
  }
  // A copy would restore the old limit when it is destroyed, while the original is still meant to
  // hold the lowered one.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  // This is the complete limit found at construction, soft and hard, and it is put back as one
  // value.
  rlimit old_{};
  sighandler_t previous_ = SIG_DFL;
};

// What fn writes to standard error, through a pipe (which no file-size
// limit touches); standard output goes to /dev/null meanwhile.
std::string stderrThroughPipe(const std::function<void()>& fn) {
  // Text still buffered from before the call must leave through the old descriptors. Otherwise it
  // would be flushed after the redirection and appear as part of what fn wrote.
  std::cout.flush();
  std::fflush(nullptr);
  int ends[2];
  // This text matches no message a test looks for, so a pipe that cannot be made shows up as a
  // failed expectation.
  if (pipe(ends) != 0) return "pipe failed";
  // The duplicates keep the original destinations open while descriptors 1 and 2 point elsewhere;
  // they are the only way back after fn.
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  // Once the original write end is closed below, standard error is the only writer of the pipe
  // held here. That is what lets the reading thread see the end of the data when standard error is
  // put back.
  dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  ::close(devNull);
  std::string text;
  // The pipe has to be emptied while fn runs. Its capacity is limited, so a long output with
  // nobody reading would block fn in its write for good.
  std::thread drain([&] {
    char buffer[4096];
    ssize_t n;
    // A read returns 0 only when no write end is open any more, and that ends the loop. A child
    // started by fn that outlived it with the inherited standard error would keep the thread
    // waiting.
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
    }
  });
  fn();
  // The second flush has to come before the descriptors are restored, or the last buffered text
  // would go to the real output instead of the pipe.
  std::cout.flush();
  std::fflush(nullptr);
  dup2(savedOut, STDOUT_FILENO);
  // Replacing standard error closes the last write end of the pipe. This must happen before the
  // join, because the thread waits for exactly that end of file.
  dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  // The thread appends to text without a lock, so text may be read only once the thread has
  // finished.
  drain.join();
  ::close(ends[0]);
  std::cout.clear();
  std::cerr.clear();
  return text;
}

// ---------------------------------------------------------------------------
// 1. Deeply nested or oversized YAML never reaches cv::FileStorage.

struct HostileDocument {
  const char* name;
  // The whole content of the file, including its first line, since some of the documents spoil the
  // header itself.
  std::string text;
};

// The key is the one the reader under test looks up, so that most documents get past the search
// for a name and are judged by their shape. A few leave the key out because their exact bytes are
// what matters.
std::vector<HostileDocument> hostileDocuments(const std::string& key) {
  // Only opening parts are repeated: repeated("{a: ", 3) gives "{a: {a: {a: ", three maps deep and
  // never closed.
  auto repeated = [](const std::string& unit, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += unit;
    return text;
  };
  const std::string head = "%YAML:1.0\n" + key + ": ";
  // The longest repetition is 40000 x 6 characters, about 240 kB, so the nesting and not the sheer
  // size is what a scan has to notice. In "quoted closers" the bracket inside the quotes is text,
  // and a count that ignored quotes would find the document balanced. The last header asks for
  // 10^10 doubles of 8 bytes, 80 GB, with one value behind it.
  return {
      {"40000 [", head + repeated("[", 40000) + "\n"},
      {"40000 {", head + repeated("{a: ", 40000) + "\n"},
      {"40000 dashes", head + repeated("-", 40000) + "1\n"},
      {"40000 block items",
       "%YAML:1.0\n" + key + ":\n" + repeated("- ", 40000) + "1\n"},
      {"40000 keys on a line", head + repeated("b: ", 40000) + "1\n"},
      {"quoted closers", head + repeated("[\"]\", ", 40000) + "\n"},
      // Found by the fuzzer: cv::FileStorage never returns from this one.
      {"a document the parser loops on", "%YAML:1.\n o:1\n.---\n"},
      // Also found by the fuzzer: a bare value below a deeper key.
      {"a bare value the parser loops on", "%YAML:1.0\n   cols: 2\n ata-\nno"},
      // And this: brackets in a comment, then a bare "!!binary".
      {"brackets in a comment, then a bare tag",
       "%YAML:1.0\n#---f0-" + std::string(53, '{') + " 2Y[\n!!binary "},
      {"a header declaring 10^10 elements",
       head + "!!opencv-matrix\n   rows: 100000\n   cols: 100000\n   dt: d\n"
              "   data: [ 1. ]\n"},
  };
}

TEST(yamlWithinBounds, HostileCachesAreStaleAndNeverParsed) {
  TempDir dir;
  const std::string cache = dir.path() + "dome.normalMap1.yml";
  for (const HostileDocument& d : hostileDocuments("normals")) {
    writeText(cache, d.text);
    cv::Mat normals;
    std::string why;
    // A bad normal-map cache is no error: it counts as stale, with a reason, and the output stays
    // empty so that no half-read map can be used. The calibration reader below treats the same
    // documents as errors.
    EXPECT_EQ(readNormalCache(cache, 4, 4, normals, why), CacheStatus::kStale)
        << d.name;
    EXPECT_FALSE(why.empty()) << d.name;
    EXPECT_TRUE(normals.empty()) << d.name;
  }
  // The calibration files hold YAML text although their names end in .png, so plain text is
  // written here on purpose.
  const std::string calibration = dir.path() + "cameraMatrix.png";
  std::vector<HostileDocument> documents = hostileDocuments("cameraMatrix");
  // 2 << 20 is 2097152 spaces. Nothing in them is nested, so only a bound on the file's size can
  // refuse this document.
  documents.push_back({"2 MB", std::string(2 << 20, ' ')});
  for (const HostileDocument& d : documents) {
    writeText(calibration, d.text);
    // The matrix starts as a full 3 x 3 identity, so the empty result expected below has to come
    // from the reader and cannot be a leftover of the initial state.
    cv::Mat matrix = cv::Mat::eye(3, 3, CV_64F);
    const Output output = captureOutput(
        [&] { matrix = readCalibrationMatrix(calibration, "cameraMatrix"); });
    EXPECT_TRUE(matrix.empty()) << d.name;
    // Exactly one line also means that the parsing library added no message of its own.
    EXPECT_EQ(lineCount(output.err), 1) << d.name << ": " << output.err;
    EXPECT_TRUE(
        contains(output.err, "Error: The calibration file " + calibration))
        << d.name << ": " << output.err;
  }
}

// The reading scan hands the parser exactly the bytes it judged, and nothing
// of a file it refused, with the same reason as the plain scan.
TEST(yamlWithinBounds, TheReadingScanGivesWhatItScanned) {
  TempDir dir;
  const std::string path = dir.path() + "cameraMatrix.png";
  // A matrix with the single element 2, small enough to check by hand. It serves as the accepted
  // document here and is read through the calibration reader at the end of the test.
  const std::string own =
      "%YAML:1.0\n---\ncameraMatrix: !!opencv-matrix\n   rows: 1\n"
      "   cols: 1\n   dt: d\n   data: [ 2. ]\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t maximumBytes;
    bool passes;
  };
  // own.size() - 1 puts the document exactly one byte above its bound. The nested document is
  // about 40 kB, far below 1 << 20, so its refusal comes from the depth.
  const std::vector<Case> cases = {
      {"its own document", own, 1 << 20, true},
      {"larger than the bound", own, own.size() - 1, false},
      {"nested too deep",
       hostileDocuments("cameraMatrix")[0].text,
       1 << 20,
       false},
  };
  for (const Case& c : cases) {
    writeText(path, c.text);
    std::string scannedWhy, readWhy;
    // The string is filled beforehand to show that a refusal clears it. A caller that ignored the
    // result would otherwise go on with old text.
    std::string text = "left over";
    const bool scanned = yamlWithinBounds(path, c.maximumBytes, scannedWhy);
    EXPECT_EQ(readYamlWithinBounds(path, c.maximumBytes, text, readWhy),
              c.passes)
        << c.name;
    EXPECT_EQ(scanned, c.passes) << c.name;
    EXPECT_EQ(readWhy, scannedWhy) << c.name;
    EXPECT_EQ(text, c.passes ? c.text : std::string()) << c.name;
  }
  // A FIFO in the file's place is refused at once, not waited on.
  std::filesystem::remove(path);
  // A plain open of a FIFO for reading waits until a writer comes, and none does here. A scan that
  // opened the path that way would hang the test instead of returning.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string text, why;
  EXPECT_FALSE(readYamlWithinBounds(path, 1 << 20, text, why));
  EXPECT_EQ(why, "is not a regular file");
  // What the calibration reader makes of the document it was handed.
  std::filesystem::remove(path);
  writeText(path, own);
  const cv::Mat matrix = readCalibrationMatrix(path, "cameraMatrix");
  // The size is asserted before the element is read, because at() on an empty matrix would read
  // memory that does not exist.
  ASSERT_EQ(matrix.total(), 1u);
  EXPECT_EQ(matrix.at<double>(0, 0), 2.0);
}

// What the program writes itself stays well inside the bounds.
TEST(yamlWithinBounds, TheProgramsOwnDocumentsPass) {
  TempDir dir;
  cv::Mat normals(40, 30, CV_32FC3);
  cv::randu(normals, -1.0, 1.0);
  // The same map is written as decimal text and as base64, two shapes with very different line
  // lengths and characters. The scan has to accept both.
  const std::vector<std::pair<std::string, int>> writers = {
      {"plain.yml", cv::FileStorage::WRITE},
      {"base64.yml", cv::FileStorage::WRITE | cv::FileStorage::BASE64}};
  for (const auto& w : writers) {
    {
      // The storage lives in its own block because its destructor finishes and closes the file.
      // Scanned any earlier, the document could still lack its end.
      cv::FileStorage storage(dir.path() + w.first, w.second);
      storage << "normals" << normals;
    }
    std::string why;
    EXPECT_TRUE(yamlWithinBounds(dir.path() + w.first, 1 << 24, why))
        << w.first << ": " << why;
    cv::Mat read;
    EXPECT_EQ(readNormalCache(dir.path() + w.first, 40, 30, read, why),
              CacheStatus::kRead)
        << w.first << ": " << why;
  }
}

// ---------------------------------------------------------------------------
// 2. An image header declaring 100000 x 100000 pixels, wherever an image is
// read: the file is reported as unreadable, and the run goes on or stops with
// a status, never with an uncaught library exception.

struct ImageReader {
  const char* name;
  // Puts the huge PNG in place and runs the reader; returns what to check.
  std::function<void(SmallSets& sets, Output& output, bool& ok)> run;
};

// Each reader gets its own fresh sets, so a huge file put in place for one cannot change the
// result of another. The checks differ by the role of the file: a cache is replaced, an optional
// photograph is left out, and a needed input ends the set or the run.
TEST(readImage, AHeaderDeclaringTenGigapixelsIsAnUnreadableFile) {
  const std::vector<ImageReader> readers = {
      {"readImage",
       [](SmallSets& sets, Output& output, bool& ok) {
         const std::string path = sets.root.path() + "huge.png";
         writeText(path, hugePng());
         std::string why;
         cv::Mat image;
         output = captureOutput(
             [&] { image = readImage(path, cv::IMREAD_COLOR, &why); });
         ok = image.empty() && !why.empty();
       }},
      {"calibration mask",
       [](SmallSets& sets, Output& output, bool& ok) {
         writeText(sets.chrome() + "mask.png", hugePng());
         const LoadRun in = loadSets(sets);
         output = in.output;
         // An empty bounding box is how loading tells the later steps that there is no usable
         // sphere.
         ok = in.sets.sphereBoundingBox.area() == 0 &&
              contains(output.err, "Error: The calibration mask");
       }},
      {"calibration image",
       [](SmallSets& sets, Output& output, bool& ok) {
         writeText(sets.chrome() + "2.png", hugePng());
         const LoadRun in = loadSets(sets);
         output = in.output;
         // The set ends at the first file that cannot be read: with image 2 spoiled, images 0 and
         // 1 remain, hence 2.
         ok = in.sets.calibrationImages.size() == 2 &&
              contains(output.err, sets.chrome() + "2.png could not be read");
       }},
      {"model image",
       [](SmallSets& sets, Output& output, bool& ok) {
         writeText(sets.model() + "0.png", hugePng());
         const LoadRun in = loadSets(sets);
         output = in.output;
         // The spoiled file is the first of the set, so nothing comes before it and the list stays
         // empty.
         ok = in.sets.greyModelImages.empty() &&
              contains(output.err, sets.model() + "0.png could not be read");
       }},
      {"texture file",
       [](SmallSets& sets, Output& output, bool& ok) {
         writeText(sets.model() + "texture1.png", hugePng());
         const StageRun r = runStage(loadSets(sets));
         output = r.output;
         // The texture file is a cache, so an unreadable one is computed again and written over.
         // Reading it back from disk shows that the huge file is really gone and not merely
         // ignored.
         ok = r.result.texture.size() == cv::Size(64, 48) &&
              cv::imread(sets.model() + "texture1.png").size() ==
                  cv::Size(64, 48);
       }},
      {"fully lit photograph",
       [](SmallSets& sets, Output& output, bool& ok) {
         writeText(sets.model() + "lights.png", hugePng());
         const StageRun r = runStage(loadSets(sets));
         output = r.output;
         ok = r.result.texture.size() == cv::Size(64, 48) &&
              contains(output.err, "left out of the median");
       }},
      {"ChArUco photograph",
       [](SmallSets& sets, Output& output, bool& ok) {
         writeText(sets.root.path() + "charuco.0.png", hugePng());
         std::vector<cv::Mat> images;
         output = captureOutput(
             [&] { loadCharucoImages(images, sets.root.path(), "charuco"); });
         ok = images.empty() &&
              contains(output.out, "0 ChArUco images have been loaded.");
       }},
      {"lumevo-charuco detect",
       [](SmallSets& sets, Output& output, bool& ok) {
         const std::string path = sets.root.path() + "huge.png";
         writeText(path, hugePng());
         // The working directory is the temporary one, because the tool writes its result under a
         // fixed relative name. The check that no DetectedArUcoMarkers.png exists looks in that
         // same place.
         const CommandResult result =
             runProgram({charucoTool(), "detect", path}, {}, sets.root.path());
         output = {result.out, result.err};
         ok = result.status == 1 && lineCount(result.err) == 1 &&
              !fs::exists(sets.root.path() + "DetectedArUcoMarkers.png");
       }},
      {"minimisation",
       [](SmallSets& sets, Output& output, bool& ok) {
         // The program finds its inputs below data/minimisation/ in its working directory, so they
         // are written there and the program is started from the root of the sets.
         const std::string data = sets.root.path() + "data/minimisation/";
         std::string error;
         ASSERT_TRUE(lumevo_synth::writeMinimisationInputs(data, error))
             << error;
         writeText(data + "shirt.texture.png", hugePng());
         const CommandResult result =
             runProgram({minimisation()}, {}, sets.root.path());
         output = {result.out, result.err};
         ok = result.status == 1 &&
              contains(result.err, "minimisation: cannot read the texture");
       }},
  };
  for (const ImageReader& reader : readers) {
    SmallSets sets;
    Output output;
    bool ok = false;
    reader.run(sets, output, ok);
    EXPECT_TRUE(ok) << reader.name << "\nout: " << output.out
                    << "\nerr: " << output.err;
  }
}

// ---------------------------------------------------------------------------
// 3. A scale factor larger than the images.

TEST(checkScaleAgainstImages, AFactorLargerThanTheImagesIsOneErrorLine) {
  SmallSets sets;  // 64 x 48 model images
  struct Case {
    int s;
    bool accepted;
  };
  // The shorter side decides. At 48 the 48 rows still give one row; at 49 the quotient falls below
  // one pixel and nothing would be left.
  for (const Case c : {Case{1, true},
                       Case{2, true},
                       Case{48, true},
                       Case{49, false},
                       Case{481, false}}) {
    bool accepted = false;
    const std::string err = captureStderr(
        [&] { accepted = checkScaleAgainstImages(sets.model(), c.s); });
    EXPECT_EQ(accepted, c.accepted) << c.s;
    EXPECT_EQ(lineCount(err), c.accepted ? 0 : 1) << c.s << ": " << err;
  }
  const CommandResult run =
      runProgram({lumevo(), "dome", "chrome", "481"},
                 {{"LUMEVO_DATA_ROOT", sets.root.path()}});
  // Status 255 marks a command line that the program refuses, as with a bad set name or a bad
  // --specular value below. Failures later in a run give 1.
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(run.err,
            "Error: The scale factor 481 is larger than the 64 x 48 model "
            "images; it can be at most 48.\n");
  // Below the driver, the image reader guards cv::resize on its own.
  std::vector<cv::Mat> grey, colour;
  int cols = 0, rows = 0, width = 0, height = 0;
  // The function is called directly with 200, which would reduce 64 x 48 to less than one pixel
  // each way. It has to return empty lists and one message without relying on the driver's earlier
  // check.
  const Output output = captureOutput([&] {
    loadModelImages(grey, colour, sets.model(), 200, cols, rows, width, height);
  });
  EXPECT_TRUE(grey.empty());
  EXPECT_TRUE(contains(output.err, "Error: The scale factor 200 reduces"))
      << output.err;
}

// ---------------------------------------------------------------------------
// 4. minimisation without a display.

TEST(minimisation, WithoutADisplayItStopsWithOneErrorLine) {
  ASSERT_TRUE(kQuietOpenCv);
  // Two different failures are tried: no display named at all, and a display number on which no
  // server is expected to listen. WAYLAND_DISPLAY is emptied as well, so that the window library
  // cannot turn to a Wayland session of the machine running the tests.
  for (const char* display : {"", ":7391"}) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(lumevo_synth::writeMinimisationInputs(
        dir.path() + "data/minimisation/", error))
        << error;
    const CommandResult run =
        runProgram({minimisation()},
                   {{"DISPLAY", display}, {"WAYLAND_DISPLAY", ""}},
                   dir.path());
    EXPECT_EQ(run.status, 1) << display << ": " << run.err;
    EXPECT_EQ(lineCount(run.err), 1) << display << ": " << run.err;
    EXPECT_TRUE(contains(run.err, "Error: the windows need a display"))
        << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// ---------------------------------------------------------------------------
// 5. A FIFO in place of an input or a cache blocks nothing. A watchdog opens
// each FIFO for writing: that succeeds only while a reader has it open, which
// also lets a blocked reader go on, so a failure shows instead of hanging.

class FifoWatch {
 public:
  // The FIFO exists before the thread starts, and the thread starts in the constructor's body,
  // when all members are initialised. Whatever lay at the path has to be removed beforehand,
  // because mkfifo does not replace a file.
  explicit FifoWatch(std::string path) : path_(std::move(path)) {
    mkfifo(path_.c_str(), 0600);
    thread_ = std::thread([this] {
      while (!stop_) {
        // With O_NONBLOCK, opening a FIFO for writing fails at once while no reader has it open,
        // so the watchdog never blocks itself. A reader in a blocking open waits until a writer
        // arrives, so the pause of 20 ms between attempts cannot miss it.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          // A reader may have replaced the FIFO by a regular file (a cache
          // written again); only a FIFO held open by a reader counts.
          struct stat status {};
          if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
            opened_ = true;
          }
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~FifoWatch() {
    // The flag is set before the join, and the thread sees it after its present pause, so the
    // destructor takes about 20 ms at most.
    stop_ = true;
    thread_.join();
  }
  bool openedByAReader() const { return opened_; }

 private:
  std::string path_;
  // Both flags are written by one thread and read by another, which is why they are atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

// lumevo on the sets with a FIFO at model image `index`, at scale 2 so that
// the scale is checked against the first image's header too: the set
// reader's line for that file, and the set ends before it.
void runOnFifo(SmallSets& sets, int index) {
  const std::string path = sets.model() + std::to_string(index) + ".png";
  const CommandResult run =
      runProgram({lumevo(), "dome", "chrome", "2", "--no-window"},
                 {{"LUMEVO_DATA_ROOT", sets.root.path()}});
  // The line must name the file and the reason whichever index is spoiled, although other parts of
  // the program look at the first photograph before the set reader does.
  EXPECT_TRUE(contains(run.err,
                       "Warning: " + path +
                           " could not be read (not a regular file); the set "
                           "ends before it.\n"))
      << run.err;
  EXPECT_TRUE(contains(run.out,
                       std::to_string(index) + " model images have been "
                                               "loaded.\n"))
      << run.out;
  // With index 0 there is no photograph at all and with index 3 there are three for six lights, so
  // neither run can produce a result.
  EXPECT_NE(run.status, 0);
}

TEST(FifoInPlace, NoReaderOpensIt) {
  // The path is a function because the temporary directory is known only once the sets of that
  // case exist, inside the loop.
  struct Case {
    const char* name;
    std::function<std::string(SmallSets&)> path;
    std::function<void(SmallSets&)> read;
  };
  auto loadAll = [](SmallSets& sets) { loadSets(sets); };
  auto runAll = [](SmallSets& sets) { runStage(loadSets(sets)); };
  // Here the FIFO stands in the place of a cache. A cache that cannot be used costs only the time
  // to compute it again, so the run must still succeed with status 0.
  auto runProgramOn = [](SmallSets& sets) {
    const CommandResult run =
        runProgram({lumevo(), "--no-window", "dome"},
                   {{"LUMEVO_DATA_ROOT", sets.root.path()}});
    EXPECT_EQ(run.status, 0) << run.err;
  };
  const std::vector<Case> cases = {
      {"calibration mask",
       [](SmallSets& s) { return s.chrome() + "mask.png"; },
       loadAll},
      {"calibration image",
       [](SmallSets& s) { return s.chrome() + "0.png"; },
       loadAll},
      {"model image",
       [](SmallSets& s) { return s.model() + "3.png"; },
       loadAll},
      // The program reads ahead from the first model photograph's header
      // and checks the scale against it; either would wait for a writer.
      // Whatever the index, the set reader names the file in one line.
      {"first model image, through the program",
       [](SmallSets& s) { return s.model() + "0.png"; },
       [](SmallSets& s) { runOnFifo(s, 0); }},
      {"later model image, through the program",
       [](SmallSets& s) { return s.model() + "3.png"; },
       [](SmallSets& s) { runOnFifo(s, 3); }},
      {"texture",
       [](SmallSets& s) { return s.model() + "texture1.png"; },
       runAll},
      // The program reads these ahead while the photographs decode.
      {"texture, through the program",
       [](SmallSets& s) { return s.model() + "texture1.png"; },
       runProgramOn},
      {"normal-map cache, through the program",
       [](SmallSets& s) { return s.model() + "normalMap1.yml"; },
       runProgramOn},
      {"fully lit photograph",
       [](SmallSets& s) { return s.model() + "lights.png"; },
       runAll},
      {"normal-map cache",
       [](SmallSets& s) { return s.model() + "normalMap1.yml"; },
       runAll},
      {"calibration cache",
       [](SmallSets& s) { return s.root.path() + "cameraMatrix.png"; },
       [](SmallSets& s) {
         cv::Mat camera, coefficients;
         captureOutput([&] {
           readCalibrationCache(s.root.path(), camera, coefficients);
         });
       }},
      {"ChArUco photograph",
       [](SmallSets& s) { return s.root.path() + "charuco.0.png"; },
       [](SmallSets& s) {
         std::vector<cv::Mat> images;
         captureOutput(
             [&] { loadCharucoImages(images, s.root.path(), "charuco"); });
       }},
      {"shader file",
       [](SmallSets& s) { return s.root.path() + "DepthRTT.vertexshader"; },
       [](SmallSets& s) {
         std::string source;
         ReadShaderSource((s.root.path() + "DepthRTT.vertexshader").c_str(),
                          source);
       }},
  };
  for (const Case& c : cases) {
    SmallSets sets;
    const std::string path = c.path(sets);
    // The file of the data set makes room for the FIFO. Where nothing was there, as with the
    // caches, remove does nothing and does not throw.
    fs::remove(path);
    bool opened = false;
    {
      FifoWatch watch(path);
      c.read(sets);
      // The answer is taken while the watchdog still runs, right after the reader returned. The
      // block then stops the thread before the sets, and with them the directory it polls, go
      // away.
      opened = watch.openedByAReader();
    }
    EXPECT_FALSE(opened) << c.name << " was opened";
  }
}

// ---------------------------------------------------------------------------
// 7. Every file is written beside its place and renamed: a link in the way
// is replaced, not written through, and a failed write keeps the old file
// and is reported.

struct Writer {
  const char* name;
  // Writes to path; returns whether the writer says it succeeded.
  std::function<bool(const std::string& path)> write;
};

// Each writer makes a file well above 1024 bytes, which the full-disk test needs: the map holds 64
// x 64 x 12 = 49152 bytes of floats, and the matrix 4096 numbers as text.
std::vector<Writer> writers() {
  return {
      {"normal-map cache",
       [](const std::string& path) {
         return writeNormalCache(
             path, cv::Mat(64, 64, CV_32FC3, cv::Scalar(0, 0, 1)));
       }},
      {"calibration file",
       [](const std::string& path) {
         cv::Mat big(64, 64, CV_64F, cv::Scalar(1.5));
         return writeCalibrationMatrix(path, "cameraMatrix", big);
       }},
      {"image",
       [](const std::string& path) {
         cv::Mat noise(64, 64, CV_8UC3);
         // Random pixels hardly compress, so the PNG stays near its raw 64 x 64 x 3 = 12288 bytes.
         // An even picture could shrink below the limit of the full-disk test and be written after
         // all.
         cv::randu(noise, 0, 256);
         return writeImageAtomically(path, noise);
       }},
  };
}

// Renaming a finished file onto the path replaces the link itself, while opening the path for
// writing would follow the link and overwrite the victim.
TEST(AtomicWrite, ALinkInPlaceIsReplacedAndItsTargetKept) {
  for (const Writer& w : writers()) {
    TempDir dir;
    const std::string victim = dir.path() + "victim";
    const std::string path = dir.path() + "file.png";
    writeText(victim, "precious");
    fs::create_symlink(victim, path);
    bool written = false;
    captureOutput([&] { written = w.write(path); });
    EXPECT_TRUE(written) << w.name;
    EXPECT_EQ(readText(victim), "precious") << w.name;
    EXPECT_FALSE(fs::is_symlink(path)) << w.name;
    // is_regular_file follows links and would also be true for a link to the victim, so it says
    // something only together with the check for a link above it.
    EXPECT_TRUE(fs::is_regular_file(path)) << w.name;
  }
}

TEST(AtomicWrite, AFullDiskKeepsTheOldFileAndFails) {
  for (const Writer& w : writers()) {
    TempDir dir;
    const std::string path = dir.path() + "file.png";
    writeText(path, "old");
    // The flag starts as true, so the false expected below has to come from the writer.
    bool written = true;
    {
      // The limit ends with this block, before the expectations run, because a failure report
      // written to a file would run into it as well.
      FileSizeLimit limit(1024);
      captureOutput([&] { written = w.write(path); });
    }
    EXPECT_FALSE(written) << w.name;
    EXPECT_EQ(readText(path), "old") << w.name;
    // A write that fails has to remove its temporary file too; only the old file may remain in the
    // directory.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename(), "file.png")
          << w.name << " left " << entry.path();
    }
  }
}

// The pipeline's writers report a failed write in one line each and carry
// on with what they computed.
TEST(AtomicWrite, ThePipelineReportsWhatItCouldNotWrite) {
  SmallSets sets;
  LoadRun in = loadSets(sets);
  StageRun r;
  // The output is taken through a pipe because the limit of 128 bytes would cut off a capture that
  // goes through a file, and the two warnings are longer than that.
  r.output.err = stderrThroughPipe([&] {
    FileSizeLimit limit(128);
    photometricStereo(sets.model(),
                      1,
                      r.result.heightMap,
                      r.result.normalMap,
                      r.result.texture,
                      r.result.lightDirections,
                      in.sets.colourModelImages,
                      in.sets.greyModelImages,
                      in.sets.calibrationImages,
                      in.sets.sphereBoundingBox,
                      in.sets.width,
                      in.sets.height);
  });
  // Texture and normals are there although neither could be stored: the caches only save time, and
  // losing them must not cost the result.
  EXPECT_FALSE(r.result.texture.empty());
  EXPECT_FALSE(r.result.normalMap.empty());
  EXPECT_TRUE(contains(r.output.err,
                       "Warning: The texture " + sets.model() +
                           "texture1.png could not be written"))
      << r.output.err;
  EXPECT_TRUE(contains(r.output.err,
                       "Warning: The normal-map cache " + sets.model() +
                           "normalMap1.yml could not be written"))
      << r.output.err;
  // Under the final names there is nothing at all, not even a short beginning, which a later run
  // might take for a cache.
  EXPECT_FALSE(fs::exists(sets.model() + "texture1.png"));
  EXPECT_FALSE(fs::exists(sets.model() + "normalMap1.yml"));
}

// 11. The tools say "Wrote" only for a file that was written.
TEST(lumevoCharuco, AFileThatCannotBeWrittenIsAnErrorNotWrote) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* file;
  };
  const Case cases[] = {
      {"board", {"board", "880", "720"}, "ChArUco.png"},
      {"markers", {"markers"}, "ArUcoMarker2.png"},
      {"detect", {"detect", "photo.png"}, "DetectedArUcoMarkers.png"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    cv::imwrite(dir.path() + "photo.png",
                cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(200)));
    // A directory bearing the output's name makes the final rename fail. Unlike a folder without
    // write permission, this also works when the tests run as root.
    fs::create_directory(dir.path() + c.file);
    std::vector<std::string> argv = {charucoTool()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandResult run = runProgram(argv, {}, dir.path());
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    // The announcement has to follow the write, so the word may not appear at all when the tool's
    // file could not be put in place.
    EXPECT_FALSE(contains(run.out, "Wrote")) << c.name << ": " << run.out;
    EXPECT_TRUE(contains(
        run.err, std::string("Error: ") + c.file + " could not be written."))
        << c.name << ": " << run.err;
  }
  // A link in place of the board file is replaced, not written through.
  TempDir dir;
  writeText(dir.path() + "victim", "precious");
  fs::create_symlink(dir.path() + "victim", dir.path() + "ChArUco.png");
  const CommandResult run =
      runProgram({charucoTool(), "board", "880", "720"}, {}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readText(dir.path() + "victim"), "precious");
  EXPECT_EQ(cv::imread(dir.path() + "ChArUco.png").size(), cv::Size(880, 720));
}

// ---------------------------------------------------------------------------
// 8. A set name is one path component.

TEST(isSetName, OnlyOnePathComponentIsASetName) {
  // Dots are allowed inside a name and at its ends. Only the two names that are nothing but "."
  // and ".." mean a folder and are refused.
  for (const char* good : {"dome", "chrome", "a.b", "..x", "x..", "my set"}) {
    EXPECT_TRUE(isSetName(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "../dome", "a/b", "dome/", "/etc"}) {
    EXPECT_FALSE(isSetName(bad)) << bad;
  }
}

TEST(lumevoSetNames, ANameOutsideTheDataRootIsRejectedWithStatus255) {
  SmallSets sets;
  const std::string outside = sets.root.path() + "outside/";
  fs::create_directories(outside + "2017-12-04/x/x");
  // The names stand in both positions, as the model set and as the chrome set, with and without a
  // scale behind them. Both have to be checked before either is used.
  const std::vector<std::vector<std::string>> commandLines = {
      {"../dome"},
      {"a/b"},
      {".."},
      {"."},
      {""},
      {"dome", "../chrome"},
      {"dome", "chrome/", "2"},
      {"/etc", "chrome"}};
  for (const std::vector<std::string>& arguments : commandLines) {
    std::vector<std::string> argv = {lumevo()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const CommandResult run =
        runProgram(argv, {{"LUMEVO_DATA_ROOT", sets.root.path()}});
    EXPECT_EQ(run.status, 255) << arguments[0] << ": " << run.err;
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with this message. The same test is used further down.
    EXPECT_EQ(run.err.rfind("Error: The set name \"", 0), 0u) << run.err;
    // Nothing may have been loaded by then: the names are judged before the first file is opened.
    EXPECT_EQ(run.out.find("loaded"), std::string::npos) << run.out;
  }
  EXPECT_FALSE(fs::exists(sets.model() + "texture1.png"));
}

// ---------------------------------------------------------------------------
// 9. A broken model set writes no cache.

TEST(photometricStereo, ABrokenModelSetWritesNoCache) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> spoil;
  };
  // Three ways in which a numbered photograph can be there or not: cut to its first third, gone,
  // and replaced by a folder of the same name. All must have the same outcome.
  const Case cases[] = {
      {"truncated",
       [](const std::string& f) {
         const std::string bytes = readText(f);
         writeText(f, bytes.substr(0, bytes.size() / 3));
       }},
      {"missing", [](const std::string& f) { fs::remove(f); }},
      {"a directory",
       [](const std::string& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
  };
  for (const Case& c : cases) {
    SmallSets sets;
    // With photograph 3 spoiled the set ends after 0, 1 and 2, which leaves three images for six
    // light directions. That is the pair of numbers in the expected message.
    c.spoil(sets.model() + "3.png");
    const StageRun r = runStage(loadSets(sets));
    EXPECT_TRUE(contains(r.output.err,
                         "Error: There are 3 model images but 6 light "
                         "directions"))
        << c.name << ": " << r.output.err;
    EXPECT_TRUE(r.result.texture.empty()) << c.name;
    EXPECT_FALSE(fs::exists(sets.model() + "texture1.png")) << c.name;
    EXPECT_FALSE(fs::exists(sets.model() + "normalMap1.yml")) << c.name;
  }
}

// ---------------------------------------------------------------------------
// 10. The two calibration files are one cache.

TEST(readCalibrationCache, BothFilesMustHoldAPlausibleCalibration) {
  // The principal point (511.5, 383.5) is the middle of a 1024 x 768 photograph, and both focal
  // lengths are 1000 pixels, so this matrix passes as a real camera. The spoiled ones below mostly
  // change one thing about it.
  const cv::Mat camera =
      (cv::Mat_<double>(3, 3) << 1000, 0, 511.5, 0, 1000, 383.5, 0, 0, 1);
  const cv::Mat coefficients = (cv::Mat_<double>(1, 5) << -0.18, 0.08, 0, 0, 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    cv::Mat camera;               // empty: no file
    cv::Mat coefficients;         // empty: no file
    std::string cameraText = "";  // written instead when not empty
    // It is false unless a case says otherwise, so only the first case expects the cache to be
    // used.
    bool good = false;
  };
  const std::vector<Case> cases = {
      {"both good", camera, coefficients, "", true},
      {"camera alone", camera, cv::Mat()},
      {"coefficients alone", cv::Mat(), coefficients},
      {"damaged camera",
       cv::Mat(),
       coefficients,
       "%YAML:1.0\ncameraMatrix: [ 1"},
      {"camera 2 x 2", cv::Mat::eye(2, 2, CV_64F), coefficients},
      {"camera of floats",
       [&] {
         // The numbers stay the same and only the element type changes. The reader has to refuse
         // it, since code that later reads the elements as doubles would misread the memory.
         cv::Mat f;
         camera.convertTo(f, CV_32F);
         return f;
       }(),
       coefficients},
      {"camera with NaN",
       (cv::Mat_<double>(3, 3) << nan, 0, 511.5, 0, 1000, 383.5, 0, 0, 1),
       coefficients},
      {"four coefficients", camera, cv::Mat::zeros(1, 4, CV_64F)},
      {"coefficients with infinity",
       camera,
       (cv::Mat_<double>(1, 5) << 0, 0, 0, 0, 1.0 / 0.0)},
      {"focal length of 209229 pixels",
       (cv::Mat_<double>(3, 3) << 209229, 0, 511.5, 0, 209229, 383.5, 0, 0, 1),
       coefficients},
      {"fx 70, fy 685",
       (cv::Mat_<double>(3, 3) << 70, 0, 511.5, 0, 685, 383.5, 0, 0, 1),
       coefficients},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.camera.empty()) {
      ASSERT_TRUE(writeCalibrationMatrix(
          dir.path() + "cameraMatrix.png", "cameraMatrix", c.camera));
    }
    if (!c.cameraText.empty()) {
      writeText(dir.path() + "cameraMatrix.png", c.cameraText);
    }
    if (!c.coefficients.empty()) {
      ASSERT_TRUE(
          writeCalibrationMatrix(dir.path() + "distortionCoefficients.png",
                                 "distortionCoefficients",
                                 c.coefficients));
    }
    cv::Mat readCamera, readCoefficients;
    bool hit = false;
    const Output output = captureOutput([&] {
      hit = readCalibrationCache(dir.path(), readCamera, readCoefficients);
    });
    EXPECT_EQ(hit, c.good) << c.name;
    // Both outputs are checked even when only one file is bad. A good matrix must not come back
    // alone, because coefficients belong to the camera matrix they were computed with.
    EXPECT_EQ(readCamera.empty(), !c.good) << c.name;
    EXPECT_EQ(readCoefficients.empty(), !c.good) << c.name;
    EXPECT_TRUE(contains(output.err, "Warning: The calibration cache in ") ||
                c.good)
        << c.name << ": " << output.err;
    if (c.good) {
      EXPECT_EQ(output.err, "") << c.name;
    }
  }
}

// The folder holds no photographs, so the calibration fails and an empty pair is due to be written
// over the old files. With that write failing too, both old files must stay and each must be named
// in its own error.
TEST(charucoCalibration, AFullDiskLeavesTheOldPairAndIsReported) {
  TempDir root;
  const std::string directory = root.path() + "2017-12-04/charuco/";
  fs::create_directories(directory);
  // The old contents are plain words and no YAML, so they cannot pass as a cached calibration and
  // the function has to go on to the calibration itself.
  writeText(directory + "cameraMatrix.png", "old camera");
  writeText(directory + "distortionCoefficients.png", "old coefficients");
  ScopedEnv env("LUMEVO_DATA_ROOT", root.path());
  cv::Ptr<cv::aruco::CharucoBoard> board;
  cv::Mat camera, coefficients;
  Output output;
  output.err = stderrThroughPipe([&] {
    // Nothing fits: not even the empty pair a failed calibration leaves.
    FileSizeLimit limit(16);
    charucoCalibration(board, camera, coefficients);
  });
  EXPECT_EQ(readText(directory + "cameraMatrix.png"), "old camera");
  EXPECT_EQ(readText(directory + "distortionCoefficients.png"),
            "old coefficients");
  EXPECT_TRUE(contains(output.err,
                       "Error: The calibration file " + directory +
                           "cameraMatrix.png could not be written."))
      << output.err;
  EXPECT_TRUE(contains(output.err,
                       "Error: The calibration file " + directory +
                           "distortionCoefficients.png could not be "
                           "written."))
      << output.err;
}

// ---------------------------------------------------------------------------
// 12. Calibration masks.

TEST(loadImages, AMaskThatIsThereButUnreadableIsAnError) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
  };
  // In each case something with the mask's name is still there. The half file and the empty file
  // fail in the decoder, and the folder is not a file at all.
  const Case cases[] = {
      {"truncated",
       [](const std::string& f) {
         const std::string bytes = readText(f);
         writeText(f, bytes.substr(0, bytes.size() / 2));
       }},
      {"empty", [](const std::string& f) { writeText(f, ""); }},
      {"a directory",
       [](const std::string& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
  };
  for (const Case& c : cases) {
    SmallSets sets;
    c.spoil(sets.chrome() + "mask.png");
    const LoadRun in = loadSets(sets);
    EXPECT_EQ(in.sets.sphereBoundingBox.area(), 0) << c.name;
    EXPECT_TRUE(contains(in.output.err,
                         "Error: The calibration mask " + sets.chrome() +
                             "mask.png could not be read"))
        << c.name << ": " << in.output.err;
    // A mask that is not there has a different message on standard output. Showing it here would
    // send the user looking for a file that exists.
    EXPECT_FALSE(contains(in.output.out, "could not be found")) << c.name;
  }
}

TEST(getBoundingBox, TheSphereIsTheOuterContourOfTheLargestRegion) {
  // The disc has its centre at (60, 50) and radius 30, so it covers columns 30 to 90 and rows 20
  // to 80. Both ends count, which gives 61 pixels each way.
  const cv::Rect sphere(30, 20, 61, 61);
  auto disc = [&] {
    cv::Mat mask = cv::Mat::zeros(128, 128, CV_8UC1);
    cv::circle(mask, cv::Point(60, 50), 30, cv::Scalar(255), cv::FILLED);
    return mask;
  };
  struct Case {
    const char* name;
    cv::Mat mask;
  };
  cv::Mat hole = disc();
  cv::circle(hole, cv::Point(55, 45), 2, cv::Scalar(0), cv::FILLED);
  cv::Mat speck = disc();
  // The speck lies below and to the left of the disc. A box around all white pixels would reach
  // from column 5 and down to row 110.
  speck(cv::Rect(5, 110, 3, 1)).setTo(255);
  cv::Mat specks = disc();
  // These specks lie above the disc, so a scan from the top meets them first. Taking the first
  // contour instead of the largest would return one of them.
  specks(cv::Rect(120, 3, 1, 1)).setTo(255);
  specks(cv::Rect(2, 2, 2, 2)).setTo(255);
  const Case cases[] = {{"plain disc", disc()},
                        {"a 5-pixel hole inside", hole},
                        {"a 3-pixel speck outside", speck},
                        {"two specks before it", specks}};
  for (const Case& c : cases) {
    EXPECT_EQ(getBoundingBox(c.mask), sphere) << c.name;
  }
}

// The matrix is made as 100 rows by 120 columns, while messages give the width first, hence 120 x
// 100. The mask is white all over, so its size is what sets it apart, not an empty region.
TEST(loadImages, AMaskOfAnotherSizeThanTheCalibrationImagesIsRejected) {
  SmallSets sets;
  cv::imwrite(sets.chrome() + "mask.png",
              cv::Mat(100, 120, CV_8UC1, cv::Scalar(255)));
  const LoadRun in = loadSets(sets);
  EXPECT_EQ(in.sets.sphereBoundingBox.area(), 0);
  EXPECT_TRUE(contains(in.output.err,
                       "mask.png is 120 x 100, but the calibration images are "
                       "128 x 128"))
      << in.output.err;
}

// ---------------------------------------------------------------------------
// 13. Lights that cannot determine a normal.

TEST(lightsDetermineNormals, FewerThanThreeIndependentDirectionsAreAnError) {
  // Each direction becomes one row of an N x 3 float matrix, scaled to length 1.
  auto lights = [](std::vector<cv::Vec3f> rows) {
    cv::Mat m(static_cast<int>(rows.size()), 3, CV_32F);
    for (int i = 0; i < m.rows; ++i) {
      const cv::Vec3f v = cv::normalize(rows[i]);
      for (int c = 0; c < 3; ++c) m.at<float>(i, c) = v[c];
    }
    return m;
  };
  const std::vector<cv::Vec3f> spread =
      lumevo_synth::makeLightDirections(12, 3);
  // Six directions stand evenly on a narrow cone, atan(0.01) or about 0.57 degrees from the axis.
  // They do span three dimensions, but barely: the singular values are about sqrt(6) = 2.45 along
  // the axis and 0.01 x sqrt(3) = 0.017 across it, a ratio near 141.
  std::vector<cv::Vec3f> narrow;
  for (int i = 0; i < 6; ++i) {
    const double a = i * CV_PI / 3;
    narrow.push_back(cv::Vec3f(0.01f * std::cos(a), 0.01f * std::sin(a), 1.f));
  }
  struct Case {
    const char* name;
    cv::Mat lights;
    bool accepted;
    const char* line;  // start of the one line on std::cerr, or ""
  };
  // The count alone does not decide. Twelve equal lights have rank 1, and two directions repeated
  // to five rows have rank 2, so both are refused. The narrow cone has rank 3 and is accepted with
  // a warning, because its normals can be solved but magnify noise.
  const std::vector<Case> cases = {
      {"spread lights", lights(spread), true, ""},
      {"one light", lights({spread[0]}), false, "Error: 1 light direction "},
      {"two lights",
       lights({spread[0], spread[1]}),
       false,
       "Error: 2 light directions cannot"},
      {"twelve copies of one",
       lights(std::vector<cv::Vec3f>(12, spread[4])),
       false,
       "Error: The 12 light directions span fewer than three"},
      {"a white sphere: every light on the axis",
       lights(std::vector<cv::Vec3f>(12, cv::Vec3f(0, 0, 1))),
       false,
       "Error: The 12 light directions span fewer than three"},
      {"two directions many times",
       lights({spread[0], spread[1], spread[0], spread[1], spread[0]}),
       false,
       "Error: The 5 light directions span fewer than three"},
      {"lights within 0.6 degrees",
       lights(narrow),
       true,
       "Warning: The light directions are poorly conditioned (condition "
       "number "},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of the expected answer, so the expectation can hold only if
    // the function was really called and returned.
    bool accepted = !c.accepted;
    const std::string err =
        captureStderr([&] { accepted = lightsDetermineNormals(c.lights); });
    EXPECT_EQ(accepted, c.accepted) << c.name;
    if (*c.line == '\0') {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(lineCount(err), 1) << c.name << ": " << err;
      EXPECT_EQ(err.rfind(c.line, 0), 0u) << c.name << ": " << err;
    }
  }
}

// The stage stops before it caches anything from such lights.
TEST(photometricStereo, CopiesOfOnePhotographCacheNothing) {
  SmallSets sets;
  // All six chrome photographs become copies of the first, so every highlight lies at the same
  // place and gives the same direction. Without overwrite_existing the copy would throw, as the
  // targets exist.
  for (int i = 1; i < 6; ++i) {
    fs::copy_file(sets.chrome() + "0.png",
                  sets.chrome() + std::to_string(i) + ".png",
                  fs::copy_options::overwrite_existing);
  }
  const StageRun r = runStage(loadSets(sets));
  EXPECT_TRUE(r.result.lightDirections.empty());
  EXPECT_TRUE(contains(r.output.err, "span fewer than three independent"))
      << r.output.err;
  EXPECT_FALSE(fs::exists(sets.model() + "texture1.png"));
  EXPECT_FALSE(fs::exists(sets.model() + "normalMap1.yml"));
}

// ---------------------------------------------------------------------------
// 14. Sizes must agree.

TEST(loadCalibrationImages, AnImageOfAnotherSizeIsAnError) {
  SmallSets sets;
  cv::Mat other = cv::imread(sets.chrome() + "2.png");
  cv::resize(other, other, cv::Size(100, 128));
  cv::imwrite(sets.chrome() + "2.png", other);
  const LoadRun in = loadSets(sets);
  // One photograph of another size drops the whole calibration set. Ending the set there, as for
  // an unreadable file, would leave fewer highlights without saying why the sizes differ.
  EXPECT_TRUE(in.sets.calibrationImages.empty());
  EXPECT_TRUE(contains(in.output.err,
                       "Error: The calibration image " + sets.chrome() +
                           "2.png is 100 x 128, but the first "
                           "calibration image is 128 x 128."))
      << in.output.err;
}

TEST(createTexture, AFullyLitPhotographOfAnotherSizeIsLeftOut) {
  SmallSets sets;
  const LoadRun in = loadSets(sets);
  cv::Mat texture;
  captureOutput([&] {
    // The first call gives the reference: the texture of the lit photographs without a fully lit
    // one.
    texture = createTexture(sets.model(),
                            1,
                            in.sets.colourModelImages,
                            in.sets.width,
                            in.sets.height);
  });
  // The first call has stored its texture. Left in place, it would be read back by the second
  // call, which would then never look at lights.png.
  fs::remove(sets.model() + "texture1.png");
  // 40 x 30 has the same 4:3 shape as 64 x 48, so a test of the proportions alone would let it
  // pass. At scale 1 only the model size itself fits.
  cv::imwrite(sets.model() + "lights.png",
              cv::Mat(30, 40, CV_8UC3, cv::Scalar::all(255)));
  cv::Mat withLights;
  const Output output = captureOutput([&] {
    withLights = createTexture(sets.model(),
                               1,
                               in.sets.colourModelImages,
                               in.sets.width,
                               in.sets.height);
  });
  EXPECT_TRUE(contains(output.err,
                       "lights.png is 40 x 30, which does not "
                       "reduce to the model images' 64 x 48"))
      << output.err;
  // The comparison is exact: a photograph that was left out may not change a single pixel.
  EXPECT_EQ(cv::norm(withLights, texture, cv::NORM_INF), 0.0);
}

// ---------------------------------------------------------------------------
// 15. Degenerate ChArUco photographs are calibrated but not cached.

const lumevo_synth::CharucoPhotographs& charucoSet() {
  // The photographs are rendered once, on first use, and kept until the program ends. Callers get
  // a reference to the shared images and must copy one before changing it.
  static const lumevo_synth::CharucoPhotographs set =
      lumevo_synth::renderCharucoPhotographs();
  return set;
}

TEST(charucoCalibration, DegeneratePhotographSetsAreReportedNotCached) {
  const std::vector<cv::Mat>& all = charucoSet().images;
  cv::Mat smaller;
  cv::resize(all[5], smaller, cv::Size(800, 600));
  cv::Mat smaller2;
  cv::resize(all[6], smaller2, cv::Size(800, 600));
  struct Case {
    const char* name;
    std::vector<cv::Mat> photographs;
    const char* reported;
  };
  // Of six equal photographs the first counts as a view and the other five as repeats, which is
  // the 5 in the message. In the mixed set the photograph with index 1 is the first whose size
  // differs from that of photograph 0.
  const std::vector<Case> cases = {
      {"one photograph", {all[0]}, "Not enough corners for calibration"},
      {"one photograph six times",
       std::vector<cv::Mat>(6, all[3]),
       "Warning: 5 ChArUco views repeat an earlier view"},
      {"mixed sizes",
       {all[0], smaller, all[9], smaller2, all[11]},
       "Warning: ChArUco photograph 1 is 800 x 600, not 1024 x 768"},
  };
  for (const Case& c : cases) {
    TempDir root;
    const std::string directory = root.path() + "2017-12-04/charuco/";
    fs::create_directories(directory);
    for (size_t n = 0; n < c.photographs.size(); ++n) {
      cv::imwrite(directory + "charuco." + std::to_string(n) + ".png",
                  c.photographs[n]);
    }
    ScopedEnv env("LUMEVO_DATA_ROOT", root.path());
    cv::Ptr<cv::aruco::CharucoBoard> board;
    cv::Mat camera, coefficients;
    const Output output =
        captureOutput([&] { charucoCalibration(board, camera, coefficients); });
    EXPECT_TRUE(contains(output.err, c.reported))
        << c.name << ": " << output.err;
    // The caller gets no camera either, so a doubtful calibration cannot be used in this run while
    // being kept out of the cache.
    EXPECT_TRUE(camera.empty()) << c.name;
    cv::Mat cachedCamera, cachedCoefficients;
    captureOutput([&] {
      // Reading the cache the way the next run would do it shows that the folder holds no usable
      // pair, whatever files were left there.
      EXPECT_FALSE(
          readCalibrationCache(directory, cachedCamera, cachedCoefficients))
          << c.name;
    });
  }
}

TEST(isPlausibleCalibration, TheBoundsOfAKeptCalibration) {
  auto camera = [](double fx, double fy) {
    return cv::Mat(
        (cv::Mat_<double>(3, 3) << fx, 0, 511.5, 0, fy, 383.5, 0, 0, 1));
  };
  struct Case {
    const char* name;
    cv::Mat camera;
    double error;
    bool plausible;
  };
  const cv::Size size(1024, 768);
  // Focal lengths are judged against the photograph: 300 is about 0.3 of the width and passes,
  // while 51800 is about 50 widths and does not. The two focal lengths must also agree, so 700
  // with 1000 is refused in spite of an error of 0.5. The tiny error of 0.086 does not save the
  // repeated photograph.
  const std::vector<Case> cases = {
      {"the synthetic camera", camera(1000, 1000), 0.3, true},
      {"wide angle", camera(300, 300), 0.3, true},
      {"one photograph", camera(51800, 51800), 0.3, false},
      {"the same photograph fifteen times",
       camera(209229, 209229),
       0.086,
       false},
      {"another board", camera(70, 685), 36.0, false},
      {"another board, small error", camera(700, 1000), 0.5, false},
      {"a large reprojection error", camera(1000, 1000), 2.5, false},
      {"NaN error", camera(1000, 1000), std::nan(""), false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(isPlausibleCalibration(c.camera, size, c.error, why), c.plausible)
        << c.name << ": " << why;
    // The reason is filled exactly when the answer is no, so a caller can print it without a
    // further check.
    EXPECT_EQ(why.empty(), c.plausible) << c.name;
  }
}

// Real photographs of an 8 x 8 board whose markers the system's dictionary
// finds: the library calibrates them as if they showed the 11 x 9 board, and
// that result must be reported, not cached.
TEST(charucoCalibration, RealPhotographsOfAnotherBoardAreNotCached) {
  LUMEVO_REQUIRE_SHARED_DATA();
  const std::string source = lumevo_test::sharedDataDirectory() +
                             "charuco-real/photonvision-lifecam-8x8/1280x720/";
  std::vector<std::string> photographs;
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.path().extension() == ".png") photographs.push_back(entry.path());
  }
  // A directory is listed in no defined order. Sorting makes every run and every machine take the
  // same eight photographs.
  std::sort(photographs.begin(), photographs.end());
  // The check comes before the resize, which would pad a shorter list with empty names instead of
  // failing.
  ASSERT_GE(photographs.size(), 8u);
  photographs.resize(8);
  TempDir root;
  const std::string directory = root.path() + "2017-12-04/charuco/";
  fs::create_directories(directory);
  for (size_t n = 0; n < photographs.size(); ++n) {
    fs::copy_file(photographs[n],
                  directory + "charuco." + std::to_string(n) + ".png");
  }
  ScopedEnv env("LUMEVO_DATA_ROOT", root.path());
  cv::Ptr<cv::aruco::CharucoBoard> board;
  cv::Mat camera, coefficients;
  const Output output =
      captureOutput([&] { charucoCalibration(board, camera, coefficients); });
  EXPECT_TRUE(contains(output.err,
                       "Error: The camera calibration is "
                       "implausible ("))
      << output.out << output.err;
  EXPECT_TRUE(camera.empty());
  cv::Mat cachedCamera, cachedCoefficients;
  captureOutput([&] {
    EXPECT_FALSE(
        readCalibrationCache(directory, cachedCamera, cachedCoefficients))
        << output.out << output.err;
  });
}

// ---------------------------------------------------------------------------
// Shaders beside the program, and the installed tree.

TEST(shaderDirectoryFor, FindsTheBuildTreeAndTheInstalledTree) {
  TempDir dir;
  const std::string build = dir.path() + "build/apps/lumevo";
  const std::string prefix = dir.path() + "prefix";
  fs::create_directories(build + "/shaders");
  // A single character is enough as content: the search goes by the file being there and does not
  // compile it.
  writeText(build + "/shaders/ShadowMapping.vertexshader", "x");
  fs::create_directories(prefix + "/bin");
  fs::create_directories(prefix + "/share/lumevo/shaders");
  writeText(prefix + "/share/lumevo/shaders/ShadowMapping.vertexshader", "x");
  fs::create_directories(dir.path() + "bare");
  EXPECT_EQ(shaderDirectoryFor(build), build + "/shaders");
  // The expected path keeps its ".." because the function joins the parts without resolving them;
  // a resolved path would fail this comparison of text.
  EXPECT_EQ(shaderDirectoryFor(prefix + "/bin"),
            prefix + "/bin/../share/lumevo/shaders");
  // With shaders in neither place the answer is still the folder beside the program, so the later
  // error can name a definite path.
  EXPECT_EQ(shaderDirectoryFor(dir.path() + "bare"),
            dir.path() + "bare/shaders");
}

// --shaders names the directory; one without the shader files gives a
// renderer without programs, which ends the run with status 1 rather than a
// blank window.
TEST(lumevoShaders, ADirectoryWithoutTheShadersEndsTheRunWithStatus1) {
  // The shader programs are built only once a window exists, so the run needs a display to get as
  // far as this error.
  LUMEVO_REQUIRE_DISPLAY();
  SmallSets sets;
  TempDir empty;
  const CommandResult run =
      runProgram({lumevo(), "dome", "--shaders", empty.path()},
                 {{"LUMEVO_DATA_ROOT", sets.root.path()}});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(contains(run.out, "Cannot open " + empty.path() + "/DepthRTT"))
      << run.out;
  EXPECT_TRUE(contains(run.err,
                       "Error: The shader programs from " + empty.path() +
                           " could not be built: " + empty.path() +
                           "/DepthRTT.vertexshader cannot be opened."))
      << run.err;
}

TEST(install, ProgramsShadersAndReadmeGoBelowThePrefix) {
  TempDir prefix;
  const CommandResult run =
      runProgram({"/bin/sh",
                  "-c",
                  "cmake --install '" + std::string(LUMEVO_BINARY_DIR) +
                      "' --prefix '" + prefix.path() + "'"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const char* file : {"bin/lumevo",
                           "bin/lumevo-charuco",
                           "bin/minimisation",
                           "share/lumevo/shaders/DepthRTT.vertexshader",
                           "share/lumevo/shaders/DepthRTT.fragmentshader",
                           "share/lumevo/shaders/ShadowMapping.vertexshader",
                           "share/lumevo/shaders/ShadowMapping.fragmentshader",
                           "share/doc/lumevo/README.md"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix.path() + file)) << file;
  }
  // prefix.path() ends in a slash while the argument ends in "bin" without one, so the result has
  // exactly one slash before the "..".
  EXPECT_EQ(shaderDirectoryFor(prefix.path() + "bin"),
            prefix.path() + "bin/../share/lumevo/shaders");
  // The installed program runs from its new place.
  const CommandResult help =
      runProgram({prefix.path() + "bin/lumevo", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
}

// ---------------------------------------------------------------------------
// 15. Exports, caches, masks and chrome spheres that used to crash the run,
// give a wrong result without a word, or leave files behind a killed run.

// The PID of a process that has ended (and been reaped), for temporaries of
// a run that no longer exists.
long deadPid() {
  // The child leaves through _exit, which runs no exit handlers and flushes no buffers copied from
  // the test process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is reaped, an ended child remains as a zombie and its PID still counts as existing,
  // so without this wait a check for a living process would find it.
  waitpid(child, &status, 0);
  return static_cast<long>(child);
}

// A strict reader of JSON text (RFC 8259): true when `text` is one value
// and nothing else, every string well-formed UTF-8 without raw control
// characters.
class JsonChecker {
 public:
  // The checker keeps a reference, so the text has to outlive it. validJson builds and uses it
  // within one expression.
  explicit JsonChecker(const std::string& text) : s_(text) {}
  bool valid() {
    at_ = 0;
    // Blanks may follow the value but nothing else. The comma operator skips them first and then
    // compares the position with the end, so "1 2" is refused at the 2.
    return value(0) && (blanks(), at_ == s_.size());
  }

 private:
  // strchr also finds the terminating zero of its list, so a zero byte in the text would count as
  // a blank. The last condition in the loop excludes it.
  void blanks() {
    while (at_ < s_.size() && std::strchr(" \t\r\n", s_[at_]) && s_[at_]) ++at_;
  }
  // The position moves only on a match, so value can try one word after another from the same
  // place. In "trueX" the word is taken and the X is left for the caller to refuse.
  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (s_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  bool value(int depth) {
    // The limit keeps the recursion shallow. Text nested deeper than this is refused even if it is
    // well formed, which is no matter for the small files checked here.
    if (depth > 64) return false;
    blanks();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      blanks();
      // An empty object or array has to be handled before the loop, because the loop expects a
      // member first. The comma operator steps over the closing character and then gives true.
      if (at_ < s_.size() && s_[at_] == close) return ++at_, true;
      // Each pass reads one member, and after a comma another one must follow. In "[1,]" the
      // second pass meets the closing bracket, which is no value, so the text is refused.
      for (;;) {
        if (c == '{') {
          blanks();
          if (!string()) return false;
          blanks();
          if (at_ >= s_.size() || s_[at_++] != ':') return false;
        }
        if (!value(depth + 1)) return false;
        blanks();
        if (at_ >= s_.size()) return false;
        if (s_[at_] == close) return ++at_, true;
        if (s_[at_++] != ',') return false;
      }
    }
    if (c == '"') return string();
    if (literal("true") || literal("false") || literal("null")) return true;
    // Whatever is none of the other kinds must be a number, and number refuses everything that
    // does not start like one.
    return number();
  }
  bool number() {
    const std::size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    // At least one digit is required, which is what turns down a lone "-", "1." and "1e".
    auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < s_.size() &&
             std::isdigit(static_cast<unsigned char>(s_[at_])))
        ++at_;
      return at_ > from;
    };
    // A leading zero stands alone: in "012" only the 0 is taken, and the caller then finds a 1
    // where a comma, a closing bracket or the end should be.
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < s_.size() && s_[at_] == '.' && (++at_, !digits())) return false;
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return at_ > start;
  }
  bool string() {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    ++at_;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') return ++at_, true;
      // Control characters below 0x20 must be escaped in JSON. 0x7F is not among them and passes
      // as ordinary text.
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        if (at_ >= s_.size()) return false;
        const char e = s_[at_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ >= s_.size() ||
                !std::isxdigit(static_cast<unsigned char>(s_[at_])))
              return false;
          }
        } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
          // The extra test for zero is needed because strchr finds the end of its own list, so a
          // backslash before a zero byte would otherwise count as a valid escape.
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++at_;
        continue;
      }
      // Well-formed UTF-8 only (Unicode table 3-7).
      int length = 0;
      // These are the bounds of the second byte only. Some lead bytes narrow them, and later bytes
      // always lie in 80 to BF.
      unsigned char low = 0x80, high = 0xBF;
      // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes, an
      // overlong form: C0 AF would be a slash.
      if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // After E0 the second byte starts at A0, since lower ones would be overlong. After ED it
        // ends at 9F, which keeps out the surrogates: ED A0 80 would be U+D800.
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
      } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        // After F0 the second byte starts at 90, again against overlong forms. After F4 it ends at
        // 8F, so the largest code point is U+10FFFF.
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
      } else {
        return false;
      }
      // A sequence cut short by the end of the text is refused here, before the loop below would
      // read past the end.
      if (at_ + length > s_.size()) return false;
      for (int i = 1; i < length; ++i) {
        const unsigned char k = static_cast<unsigned char>(s_[at_ + i]);
        if (k < (i == 1 ? low : 0x80) || k > (i == 1 ? high : 0xBF))
          return false;
      }
      at_ += length;
    }
    // The text ended before a closing quote was found.
    return false;
  }
  const std::string& s_;
  std::size_t at_ = 0;
};

bool validJson(const std::string& text) { return JsonChecker(text).valid(); }

TEST(jsonString, AnyBytesGiveValidJsonAndKeepWhatIsText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string quoted;  // what jsonString gives, without the quotes
  };
  const std::vector<Case> cases = {
      {"ASCII", "dome", "dome"},
      {"UTF-8 passes",
       "d\xc3\xa9me \xe2\x82\xac \xf0\x9f\x98\x80",
       "d\xc3\xa9me \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"Latin-1 byte", "d\xe9me", "d\\u00e9me"},
      {"stray continuation byte", "a\x80z", "a\\u0080z"},
      {"overlong slash", "\xc0\xaf", "\\u00c0\\u00af"},
      {"surrogate half", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
      {"sequence cut short", "x\xe2\x82", "x\\u00e2\\u0082"},
      {"lead byte before ASCII", "\xe2(", "\\u00e2("},
      {"controls and quotes",
       std::string("a\"b\\c\n\t\x01\x7f", 9),
       std::string("a\\\"b\\\\c\\n\\t\\u0001\x7f")},
  };
  for (const Case& c : cases) {
    const std::string json = exports::jsonString(c.bytes);
    EXPECT_EQ(json, "\"" + c.quoted + "\"") << c.name;
    EXPECT_TRUE(validJson(json)) << c.name << ": " << json;
    // The second check puts the string where an export has it, as a value inside an object.
    EXPECT_TRUE(validJson("{\"name\": " + json + "}")) << c.name;
  }
  // The checker itself refuses what the old writer gave.
  EXPECT_FALSE(validJson("\"d\xe9me\""));
}

// A set named in Latin-1 (one byte 0xE9) exports a lights.json that any
// JSON reader takes.
TEST(lumevoExport, ASetNameThatIsNotUtf8GivesValidJson) {
  TempDir root;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 48;
  options.chromeSize = 128;
  options.lights = 6;
  // The name is also a folder and part of each file name. Linux takes file names as plain bytes,
  // so the set can be written and loaded although the name is not UTF-8.
  const std::string name = "d\xe9me";
  options.object = name;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(root.path(), options, error))
      << error;
  const std::string out = root.path() + "out/";
  const CommandResult run =
      runProgram({lumevo(), "--no-window", "--export", out, name},
                 {{"LUMEVO_DATA_ROOT", root.path()}});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string lights = readText(out + "lights.json");
  EXPECT_TRUE(validJson(lights)) << lights;
  // The byte has to be escaped in both places where it occurs in the path, the folder and the file
  // name.
  EXPECT_TRUE(contains(lights, "/d\\u00e9me/d\\u00e9me.0.png")) << lights;
  EXPECT_TRUE(validJson(readText(out + "material.json")));
}

// --export DIR that cannot be examined fails at once, before any stage, in
// one line naming the directory and the reason. (A component without search
// permission is the same error, EACCES, but the tests run as root, for whom
// every permission check passes, so it cannot be shown here.)
TEST(lumevoExport, ADirectoryThatCannotBeExaminedStopsBeforeTheStages) {
  SmallSets sets;
  const std::string base = sets.root.path();
  writeText(base + "a-file", "x");
  fs::create_symlink(base + "nowhere", base + "dangling");
  struct Case {
    const char* name;
    std::string directory;
    std::string reason;
  };
  // Each path fails in its own way: 300 characters exceed the 255 bytes that Linux file systems
  // allow for one name, a-file is no folder to go through, the link leads nowhere, and the last
  // path exists but is a file.
  const std::vector<Case> cases = {
      {"name too long",
       base + std::string(300, 'n') + "/out",
       "cannot be examined: File name too long"},
      {"through a regular file",
       base + "a-file/out",
       "cannot be examined: Not a directory"},
      {"dangling link",
       base + "dangling",
       "could not be created: it is a symbolic link to " + base +
           "nowhere, which does not exist"},
      {"a regular file", base + "a-file", "is not a directory"},
  };
  for (const Case& c : cases) {
    const CommandResult run =
        runProgram({lumevo(), "--no-window", "--export", c.directory, "dome"},
                   {{"LUMEVO_DATA_ROOT", base}});
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    EXPECT_EQ(
        run.err,
        "Error: the export directory " + c.directory + " " + c.reason + ".\n")
        << c.name;
    // Nothing was loaded, so the folder is examined before the long work and not when the first
    // export is due.
    EXPECT_FALSE(contains(run.out, "loaded")) << c.name << ": " << run.out;
  }
  EXPECT_FALSE(fs::exists(sets.model() + "normalMap1.yml"));
  // A missing directory is made, parents too.
  const CommandResult made = runProgram(
      {lumevo(), "--no-window", "--export", base + "new/deeper", "dome"},
      {{"LUMEVO_DATA_ROOT", base}});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(fs::exists(base + "new/deeper/lights.json"));
}

TEST(lumevoSpecular, ValuesTheShadingCannotDrawAreRefused) {
  SmallSets sets;
  // Each entry spoils one of the two numbers. 4e38 is a valid double but above the largest float,
  // about 3.4e38; 2000 and 1e5 fit into a float and are refused by their range. inf and nan are
  // words that number parsers accept.
  for (const char* value :
       {"1e300,2", "4e38,2", "2000,2", "0.5,1e5", "0.5,inf", "nan,2"}) {
    const CommandResult run =
        runProgram({lumevo(), "--no-window", "--specular", value, "dome"},
                   {{"LUMEVO_DATA_ROOT", sets.root.path()}});
    EXPECT_EQ(run.status, 255) << value << ": " << run.err;
    EXPECT_EQ(run.err.rfind("Error: --specular", 0), 0u) << value << run.err;
    EXPECT_FALSE(contains(run.out, "loaded")) << value;
  }
}

// A specular cache edited by hand, under its right digest: the values are
// refused with one warning and fitted again.
TEST(lumevoSpecular, ATamperedCacheIsFittedAgain) {
  SmallSets sets;
  const std::vector<std::string> argv = {
      lumevo(), "--no-window", "--fit-specular", "dome"};
  const auto env = std::vector<std::pair<std::string, std::string>>{
      {"LUMEVO_DATA_ROOT", sets.root.path()}};
  const CommandResult first = runProgram(argv, env);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string cache = sets.model() + "specular1.yml";
  const std::string good = readText(cache);
  ASSERT_TRUE(contains(good, "intensity: ")) << good;
  struct Case {
    const char* name;
    std::string from, to;
    const char* says;
  };
  // The search includes the line break before the key so that it matches only at the start of a
  // line, and the + 1 then steps over that break.
  const std::size_t at = good.find("\nintensity: ") + 1;
  // The length includes the line break at the end, and so does the replacement below, so the lines
  // after it keep their places.
  const std::string intensityLine =
      good.substr(at, good.find('\n', at) - at + 1);
  const std::size_t scalesAt = good.find("lightScales: [");
  // The list is cut from its key to the closing bracket, because it may run over several lines.
  const std::string scalesLine =
      good.substr(scalesAt, good.find(']', scalesAt) - scalesAt + 1);
  const std::vector<Case> cases = {
      {"intensity 1e30",
       intensityLine,
       "intensity: 1.0e+30\n",
       "an intensity outside"},
      {"scales NaN, -5, 1e30",
       scalesLine,
       "lightScales: [ .Nan, -5., 1.0e+30, 1., 1., 1. ]",
       "a light scale outside"},
      {"one scale too few",
       scalesLine,
       "lightScales: [ 1., 1., 1., 1., 1. ]",
       "5 light scales for 6 lights"},
  };
  for (const Case& c : cases) {
    // Every case starts again from the good text, and only one value changes. The record of the
    // inputs stays right, so the refusal has to come from the value itself.
    std::string tampered = good;
    const std::size_t where = tampered.find(c.from);
    ASSERT_NE(where, std::string::npos) << c.name;
    tampered.replace(where, c.from.size(), c.to);
    writeText(cache, tampered);
    const CommandResult run = runProgram(argv, env);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_TRUE(contains(
        run.err, "Warning: The specular cache " + cache + " holds " + c.says))
        << c.name << ": " << run.err;
    EXPECT_TRUE(contains(run.out, "Fitting the specular intensity")) << c.name;
    // The next run shows that the fitted values were stored again: it reads them without a
    // warning.
    const CommandResult next = runProgram(argv, env);
    EXPECT_EQ(next.err.find("specular cache"), std::string::npos)
        << c.name << ": " << next.err;
    EXPECT_TRUE(contains(next.out, "Specular intensity and power read from"))
        << c.name;
  }
  // Nested 100000 levels deep, which the parser would recurse into until the
  // stack ran out.
  writeText(cache, "%YAML:1.0\n---\nlightScales: " + std::string(100000, '['));
  // At 100000 levels the document is turned away by the limit of 64 before it is parsed. The run
  // then continues as with any other unusable cache.
  const CommandResult deep = runProgram(argv, env);
  EXPECT_EQ(deep.status, 0) << deep.err;
  EXPECT_TRUE(contains(deep.err,
                       "Warning: The specular cache " + cache +
                           " is nested more than 64 levels deep"))
      << deep.err;
}

// From outside: a flipped character in the normal-map cache, a cache of
// zeros and photographs replaced under the same names are each noticed in
// one warning and solved again.
TEST(lumevoNormalCache, DamageAndReplacedPhotographsAreSolvedAgain) {
  SmallSets sets;
  const std::vector<std::string> argv = {lumevo(), "--no-window", "dome"};
  const auto env = std::vector<std::pair<std::string, std::string>>{
      {"LUMEVO_DATA_ROOT", sets.root.path()}};
  ASSERT_EQ(runProgram(argv, env).status, 0);
  const std::string cache = sets.model() + "normalMap1.yml";
  const std::string good = readText(cache);
  // Each damage is followed by two runs. The first has to warn and solve again; the second must do
  // neither, which shows that the cache was replaced and not just ignored. Each step therefore
  // also leaves a good cache for the next one.
  auto solvedAgain = [&](const char* step, const std::string& says) {
    const CommandResult run = runProgram(argv, env);
    EXPECT_EQ(run.status, 0) << step << ": " << run.err;
    EXPECT_TRUE(contains(run.err,
                         "Warning: The normal-map cache " + cache + " " + says +
                             "; it is ignored and will be replaced."))
        << step << ": " << run.err;
    EXPECT_TRUE(contains(run.out, "Estimating Surface Normals.")) << step;
    const CommandResult again = runProgram(argv, env);
    EXPECT_FALSE(contains(again.err, "normal-map cache")) << step << again.err;
    EXPECT_FALSE(contains(again.out, "Estimating Surface Normals.")) << step;
  };
  std::string flipped = good;
  // The marker "!!binary |" with its line break is 11 characters long, so this position lies 60
  // characters into the encoded normals, clear of the header.
  const std::size_t data = flipped.find("!!binary |\n") + 11 + 60;
  // The character becomes a different one that is still valid base64. The document parses and
  // decodes as before, and only the checksum can tell.
  flipped[data] = flipped[data] == 'A' ? 'B' : 'A';
  writeText(cache, flipped);
  solvedAgain("flipped", "is corrupt: its normals do not match their checksum");
  // Solving again from the same photographs gives the same file byte for byte.
  EXPECT_EQ(readText(cache), good);

  {
    cv::Mat map;
    std::string why;
    // The genuine record is read and written back together with the zeros. The photographs still
    // match it, so the refusal has to come from the normals themselves.
    NormalCacheRecord record;
    bool hasRecord = false;
    ASSERT_EQ(readNormalCache(cache, 48, 64, map, why, record, hasRecord),
              CacheStatus::kRead);
    ASSERT_TRUE(
        writeNormalCache(cache, cv::Mat::zeros(48, 64, CV_32FC3), record));
  }
  solvedAgain("zeros", "holds no normal (every pixel is zero or not finite)");

  for (int i = 0; i < 6; ++i) {
    const std::string path = sets.model() + std::to_string(i) + ".png";
    cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    // Mirroring keeps names, sizes and pixel values and changes only their places, so the check
    // has to go by the content of the photographs.
    cv::flip(image, image, 1);
    ASSERT_TRUE(cv::imwrite(path, image));
  }
  solvedAgain("replaced", "was computed from other photographs");
}

// --mask that selects nothing ends the run in one line with status 1 instead
// of a mesh of no triangles: a black mask, and a mask whose one pixel falls
// between the pixels kept at scale 2.
TEST(lumevoMask, AMaskThatSelectsNoPixelIsAnError) {
  struct Case {
    const char* name;
    std::function<cv::Mat()> mask;
    const char* scale;
  };
  const std::vector<Case> cases = {
      {"black", [] { return cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)); }, "1"},
      {"one pixel lost at scale 2",
       [] {
         cv::Mat m(48, 64, CV_8UC1, cv::Scalar(0));
         // Row 21 and column 31 are both odd, so keeping every second pixel from 0 passes this one
         // by. At full size the mask would not be empty.
         m.at<uchar>(21, 31) = 255;
         return m;
       },
       "2"},
  };
  for (const Case& c : cases) {
    SmallSets sets;
    ASSERT_TRUE(cv::imwrite(sets.model() + "mask.png", c.mask()));
    const std::string out = sets.root.path() + "out/";
    const CommandResult run =
        runProgram({lumevo(),
                    "--no-window",
                    "--mask",
                    "--export",
                    out,
                    "dome",
                    "chrome",
                    c.scale},
                   {{"LUMEVO_DATA_ROOT", sets.root.path()}});
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    // The last line; the calibration step before it reports on its own.
    const std::string line =
        "Error: the object mask (" + sets.model() +
        "mask.png, or the one built from the photographs) selects no pixel. "
        "The run stops here.\n";
    // The length is asserted first because the subtraction below is unsigned. A shorter text would
    // wrap around to a huge position, and substr would throw.
    ASSERT_GE(run.err.size(), line.size()) << c.name;
    EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << c.name;
    EXPECT_FALSE(contains(run.err, "Warning:")) << c.name << ": " << run.err;
    EXPECT_FALSE(fs::exists(out + "mesh.ply")) << c.name;
  }
}

// Temporaries of the atomic writer left by runs that ended without their
// clean-up are removed before the next write into their directory; nothing
// else is.
TEST(StaleTemporaries, OnlyThoseOfDeadRunsAreRemoved) {
  TempDir dir;
  const std::string dead = std::to_string(deadPid());
  const std::string self = std::to_string(getpid());
  struct Case {
    std::string name;
    bool removed;
    // Age overrides the check of the PID: after an hour without a write, a file counts as left
    // behind even if some process has that number.
    bool old = false;  // last written an hour ago
  };
  // The pattern is a leading dot, the file name, ".tmp", the PID, a dash, a counter and the
  // extension once more. A name without an extension, such as README, ends after the counter. The
  // refused names each break one part: no dot, another extension, no counter, no PID, or a letter
  // before the PID.
  const std::vector<Case> cases = {
      {".mesh.ply.tmp" + dead + "-3.ply", true},
      {".mesh.glb.tmp" + dead + "-0.glb", true},
      {".dome.normalMap1.yml.tmp" + dead + "-12.yml", true},
      {".cameraMatrix.png.tmp" + dead + "-1.png", true},
      {".README.tmp" + dead + "-0", true},
      // PID 1 is alive: a run in progress, unless untouched for an hour.
      {".texture.png.tmp1-0.png", false},
      {".heights.exr.tmp1-4.exr", true, true},
      // This process's own.
      {".lights.json.tmp" + self + "-9.json", false},
      // Not of our naming.
      {"mesh.ply.tmp" + dead + "-3.ply", false},
      {".mesh.ply.tmp" + dead + "-3.glb", false},
      {".mesh.ply.tmp" + dead + ".ply", false},
      {".mesh.ply.tmp-3.ply", false},
      {".mesh.ply.tmpx" + dead + "-3.ply", false},
      {".notes.txt", false},
      {"mesh.ply", false},
  };
  for (const Case& c : cases) {
    writeText(dir.path() + c.name, "left");
    if (c.old) {
      // Both times, access and modification, are set 3600 seconds back, since utimensat always
      // takes the pair.
      const timespec times[2] = {{time(nullptr) - 3600, 0},
                                 {time(nullptr) - 3600, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() + c.name).c_str(), times, 0),
                0);
    }
  }
  // A link and a directory of our naming are not files we made.
  fs::create_symlink(dir.path() + "mesh.ply",
                     dir.path() + ".link.ply.tmp" + dead + "-0.ply");
  fs::create_directory(dir.path() + ".dir.ply.tmp" + dead + "-0.ply");
  // The sweep is part of writing, so one small write into the folder is enough to start it.
  ASSERT_TRUE(writeBytesAtomically(dir.path() + "new.txt", "x", 1));
  for (const Case& c : cases) {
    EXPECT_EQ(!fs::exists(dir.path() + c.name), c.removed) << c.name;
  }
  // A broken or unexpected link is asked about with is_symlink, because exists would follow it to
  // its target.
  EXPECT_TRUE(fs::is_symlink(dir.path() + ".link.ply.tmp" + dead + "-0.ply"));
  EXPECT_TRUE(fs::is_directory(dir.path() + ".dir.ply.tmp" + dead + "-0.ply"));
  EXPECT_EQ(readText(dir.path() + "new.txt"), "x");
}

// A writer killed with SIGKILL in the middle of its file leaves it; the next
// process to write into that directory removes it.
TEST(StaleTemporaries, AKilledWritersFileIsRemovedByTheNextRun) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  // The child must never return into the test framework, or the remaining tests would run twice.
  // Every way out of this block is _exit or the signal.
  if (child == 0) {
    close(ready[0]);
    writeFileAtomically(dir.path() + "mesh.ply", [&](const std::string& path) {
      // The stream is a temporary and is closed at the end of the statement, so all 65536 bytes
      // are in the file before the parent hears of it.
      std::ofstream(path) << std::string(1 << 16, 'v');
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      // Staying inside the callback keeps the writer between filling the temporary file and
      // renaming it, the very moment the test wants to interrupt.
      for (;;) pause();
      return true;
    });
    _exit(1);
  }
  // The parent gives up its own write end so that its read returns 0 if the child dies early. With
  // that end open it would wait forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // SIGKILL cannot be caught, so no clean-up of the writer can run.
  kill(child, SIGKILL);
  int status = 0;
  // The wait also reaps the child. Only then is its PID gone, which the sweep needs in order to
  // see the file as left behind.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  // One file and no more: the temporary is there and mesh.ply itself was never created.
  ASSERT_EQ(left.size(), 1u);
  long pid = 0;
  EXPECT_TRUE(isTemporaryName(left[0], &pid)) << left[0];
  EXPECT_EQ(pid, static_cast<long>(child));
  EXPECT_EQ(left[0].rfind(".mesh.ply.tmp", 0), 0u);

  // The next write has another name, mesh.glb, to show that the sweep covers the folder and not
  // just leftovers of the same file.
  ASSERT_TRUE(writeBytesAtomically(dir.path() + "mesh.glb", "g", 1));
  EXPECT_FALSE(fs::exists(dir.path() + left[0]));
  EXPECT_TRUE(fs::exists(dir.path() + "mesh.glb"));
}

// The program sweeps the folders it writes to: the set's (caches) and the
// export folder.
TEST(StaleTemporaries, TheProgramSweepsTheFoldersItWritesTo) {
  SmallSets sets;
  const std::string dead = std::to_string(deadPid());
  const std::string out = sets.root.path() + "out/";
  fs::create_directories(out);
  const std::string setDirectory =
      sets.model().substr(0, sets.model().rfind('/') + 1);
  const std::vector<std::string> stale = {
      setDirectory + ".dome.normalMap1.yml.tmp" + dead + "-0.yml",
      setDirectory + ".dome.texture1.png.tmp" + dead + "-1.png",
      out + ".mesh.ply.tmp" + dead + "-2.ply",
      out + ".mesh.glb.tmp" + dead + "-3.glb"};
  // This name begins like a temporary of mesh.ply but has no ".tmp" with a PID, so it belongs to
  // the user and must survive.
  const std::string other = out + ".mesh.ply.keep";
  for (const std::string& path : stale) writeText(path, "stale");
  writeText(other, "mine");
  const CommandResult run =
      runProgram({lumevo(), "--no-window", "--export", out, "dome"},
                 {{"LUMEVO_DATA_ROOT", sets.root.path()}});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const std::string& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(readText(other), "mine");
}

// A calibration pair records the photographs it was computed from: a pair
// from other photographs (another camera's) or one without the record is
// reported and computed again; the pair of the present photographs is used.
TEST(charucoCalibration, APairFromOtherPhotographsIsCalibratedAgain) {
  TempDir root;
  const std::string directory = root.path() + "2017-12-04/charuco/";
  fs::create_directories(directory);
  for (int i = 0; i < 2; ++i) {
    cv::Mat blank(48, 64, CV_8UC3, cv::Scalar(200, 200, 200));
    // The dot sits at column 10 in one photograph and 30 in the other, so the two differ while
    // neither shows a board.
    cv::circle(blank, cv::Point(10 + 20 * i, 20), 5, cv::Scalar(0, 0, 0), -1);
    ASSERT_TRUE(cv::imwrite(directory + "charuco." + std::to_string(i) + ".png",
                            blank));
  }
  ScopedEnv env("LUMEVO_DATA_ROOT", root.path());
  const cv::Mat camera =
      (cv::Mat_<double>(3, 3) << 100, 0, 31.5, 0, 100, 23.5, 0, 0, 1);
  const cv::Mat coefficients = (cv::Mat_<double>(1, 5) << -0.1, 0.01, 0, 0, 0);
  // The digest is taken after the photographs are written. Changing one of them later would make
  // even the matching pair count as foreign.
  const std::string present = calibrationPhotographsDigest(directory);
  struct Case {
    const char* name;
    std::string cameraRecord, coefficientsRecord;
    const char* says;  // nullptr: the pair is used
  };
  // The two files are one cache, so their records must agree. When only one of them names the
  // present photographs, the pair is treated as if it had no record.
  const std::vector<Case> cases = {
      {"present photographs", present, present, nullptr},
      {"other photographs",
       "0123456789abcdef",
       "0123456789abcdef",
       "was computed from other photographs"},
      {"no record",
       "",
       "",
       "does not record the photographs it was computed from"},
      {"one file from elsewhere",
       present,
       "0123456789abcdef",
       "does not record the photographs it was computed from"},
  };
  for (const Case& c : cases) {
    // Both files are written anew for each case, because a refused pair has been replaced by an
    // empty one at the end of the case before.
    ASSERT_TRUE(writeCalibrationMatrix(directory + "cameraMatrix.png",
                                       "cameraMatrix",
                                       camera,
                                       consoleReporter(),
                                       c.cameraRecord));
    ASSERT_TRUE(writeCalibrationMatrix(directory + "distortionCoefficients.png",
                                       "distortionCoefficients",
                                       coefficients,
                                       consoleReporter(),
                                       c.coefficientsRecord));
    cv::Ptr<cv::aruco::CharucoBoard> board;
    cv::Mat readCamera, readCoefficients;
    const Output output = captureOutput(
        [&] { charucoCalibration(board, readCamera, readCoefficients); });
    if (c.says == nullptr) {
      // Silence on both streams shows that the pair was taken as it is, without even loading the
      // photographs.
      EXPECT_EQ(output.err, "") << c.name;
      EXPECT_EQ(output.out, "") << c.name;
      EXPECT_EQ(cv::norm(readCamera, camera, cv::NORM_INF), 0.0) << c.name;
      continue;
    }
    EXPECT_TRUE(contains(output.err,
                         "Warning: The calibration cache in " + directory +
                             " " + c.says +
                             "; the camera is calibrated again."))
        << c.name << ": " << output.err;
    EXPECT_TRUE(contains(output.out, "2 ChArUco images have been loaded"))
        << c.name;
    // The blank photographs calibrate nothing: the empty pair replaces the
    // foreign one, so the next run tries again.
    EXPECT_TRUE(readCamera.empty()) << c.name;
    EXPECT_TRUE(
        readCalibrationMatrix(directory + "cameraMatrix.png", "cameraMatrix")
            .empty())
        << c.name;
  }
  // From outside: the program's calibration step says the same.
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 48;
  options.chromeSize = 128;
  options.lights = 6;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(root.path(), options, error))
      << error;
  // The data set may have brought ChArUco photographs of its own. The first two are overwritten
  // with blank ones here and the rest are removed below, so the calibration sees exactly two and
  // can find no board.
  for (int i = 0; i < 2; ++i) {
    cv::Mat blank(48, 64, CV_8UC3, cv::Scalar(200, 200, 200));
    ASSERT_TRUE(cv::imwrite(directory + "charuco." + std::to_string(i) + ".png",
                            blank));
  }
  for (int i = 2;
       fs::exists(directory + "charuco." + std::to_string(i) + ".png");
       ++i) {
    fs::remove(directory + "charuco." + std::to_string(i) + ".png");
  }
  ASSERT_TRUE(writeCalibrationMatrix(directory + "cameraMatrix.png",
                                     "cameraMatrix",
                                     camera,
                                     consoleReporter(),
                                     "0123456789abcdef"));
  ASSERT_TRUE(writeCalibrationMatrix(directory + "distortionCoefficients.png",
                                     "distortionCoefficients",
                                     coefficients,
                                     consoleReporter(),
                                     "0123456789abcdef"));
  const CommandResult run = runProgram({lumevo(), "--no-window", "dome"},
                                       {{"LUMEVO_DATA_ROOT", root.path()}});
  // The camera calibration fails on blank photographs, but the run still ends with status 0, since
  // the normals do not depend on it.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.err,
                       "Warning: The calibration cache in " + directory +
                           " was computed from other photographs; the "
                           "camera is calibrated again.\n"))
      << run.err;
}

// The chrome mask's region must look like a sphere, and each highlight like
// one small spot, or the lights are wrong without a word.
TEST(sphereRegionPlausible, ARegionThatIsNoSphereIsReported) {
  struct Case {
    const char* name;
    std::function<void(cv::Mat&)> draw;
    const char* says;  // nullptr: plausible
  };
  // The square has exactly the box of the disc, columns 50 to 150 and rows 30 to 130, so the box
  // alone cannot tell them apart. What differs is the filled share: all of the box for the square
  // and about pi / 4 = 0.785 for the disc. A mask that fails in two ways must name both reasons in
  // its one line.
  const std::vector<Case> cases = {
      {"a disc",
       [](cv::Mat& m) {
         cv::circle(m, {100, 80}, 50, 255, -1);
       },
       nullptr},
      {"white all over",
       [](cv::Mat& m) { m.setTo(255); },
       "it touches the edge of the photographs and it is not round"},
      {"a disc cut by the edge",
       [](cv::Mat& m) {
         cv::circle(m, {30, 80}, 50, 255, -1);
       },
       "it touches the edge"},
      {"a square",
       [](cv::Mat& m) {
         cv::rectangle(m, {50, 30}, {150, 130}, 255, -1);
       },
       "it is not round"},
      {"an ellipse",
       [](cv::Mat& m) {
         cv::ellipse(m, {100, 80}, {60, 35}, 0, 0, 360, 255, -1);
       },
       "it is not round"},
  };
  for (const Case& c : cases) {
    cv::Mat mask(170, 220, CV_8UC1, cv::Scalar(0));
    c.draw(mask);
    Output output;
    bool plausible = true;
    output = lumevo_test::reportedBy([&](Reporter& reporter) {
      // The same reporter goes to both calls, so the single expected line also means that finding
      // the box reported nothing.
      const cv::Rect box = getBoundingBox(mask, reporter);
      plausible = sphereRegionPlausible("m.png", mask, box, reporter);
    });
    EXPECT_EQ(plausible, c.says == nullptr) << c.name;
    if (c.says == nullptr) {
      EXPECT_EQ(output.err, "") << c.name;
    } else {
      EXPECT_EQ(lineCount(output.err), 1) << c.name << ": " << output.err;
      EXPECT_TRUE(contains(output.err,
                           "Warning: The region of the calibration mask m.png "
                           "is not a plausible sphere: " +
                               std::string(c.says)))
          << c.name << ": " << output.err;
    }
  }
}

TEST(highlightsCompact, AHighlightThatIsNoSpotIsReported) {
  const int radius = 100;
  struct Case {
    const char* name;
    std::function<void(cv::Mat&)> draw;
    bool compact;
  };
  // The sphere has radius 100. A spot of radius 4 is small beside it, while one of radius 45 fills
  // nearly half its width. A single stray pixel next to a real spot is forgiven, but a second spot
  // of equal size is not, since the direction would then point between the two.
  const std::vector<Case> cases = {
      {"a spot",
       [](cv::Mat& m) {
         cv::circle(m, {120, 80}, 4, 255, -1);
       },
       true},
      {"a spot and a speck",
       [](cv::Mat& m) {
         cv::circle(m, {120, 80}, 4, 255, -1);
         m.at<uchar>(20, 20) = 255;
       },
       true},
      // A posterised photograph: a broad band of the sphere at full white.
      {"a broad band",
       [](cv::Mat& m) {
         cv::circle(m, {100, 100}, 45, 255, -1);
       },
       false},
      {"two spots",
       [](cv::Mat& m) {
         cv::circle(m, {60, 60}, 4, 255, -1);
         cv::circle(m, {140, 140}, 4, 255, -1);
       },
       false},
      {"scattered pixels",
       [](cv::Mat& m) {
         // The 40 pixels are 4 rows and 3 columns apart, so none touches another and no part of
         // them forms a spot.
         for (int i = 0; i < 40; ++i) m.at<uchar>(10 + 4 * i, 10 + 3 * i) = 255;
       },
       false},
  };
  std::vector<HighlightShape> shapes;
  for (const Case& c : cases) {
    cv::Mat selected(2 * radius, 2 * radius, CV_8UC1, cv::Scalar(0));
    c.draw(selected);
    shapes.push_back(measureHighlightShape(selected));
    EXPECT_EQ(isCompactHighlight(shapes.back(), radius), c.compact) << c.name;
  }
  const Output output = lumevo_test::reportedBy([&](Reporter& reporter) {
    // The shapes are passed in the order of the cases. Those with index 2, 3 and 4 are not
    // compact, and the message counts lights from 1, hence 3, 4, 5.
    EXPECT_FALSE(highlightsCompact(shapes, radius, reporter));
  });
  EXPECT_EQ(output.err,
            "Warning: The highlights of lights 3, 4, 5 are not one compact "
            "saturated spot on the chrome sphere (posterised or noisy "
            "photographs?); the light directions may be wrong.\n");
}

// From outside: a chrome mask white all over and a posterised chrome set
// are each reported in a warning; the real chrome set and the synthesised
// one give neither.
TEST(lumevoChrome, ImplausibleSpheresAndHighlightsAreReported) {
  {
    // The untouched sets run first, so that the warning of the second run can be put down to the
    // changed mask.
    SmallSets sets;
    const CommandResult plain =
        runProgram({lumevo(), "--no-window", "dome"},
                   {{"LUMEVO_DATA_ROOT", sets.root.path()}});
    EXPECT_EQ(plain.status, 0);
    EXPECT_FALSE(contains(plain.err, "plausible")) << plain.err;
    EXPECT_FALSE(contains(plain.err, "compact")) << plain.err;
    // The old mask is read only for its size. A white mask of another size would be refused for
    // that and never reach the check of its shape.
    const cv::Mat mask =
        cv::imread(sets.chrome() + "mask.png", cv::IMREAD_GRAYSCALE);
    ASSERT_TRUE(cv::imwrite(sets.chrome() + "mask.png",
                            cv::Mat(mask.size(), CV_8UC1, cv::Scalar(255))));
    const CommandResult white =
        runProgram({lumevo(), "--no-window", "dome"},
                   {{"LUMEVO_DATA_ROOT", sets.root.path()}});
    EXPECT_TRUE(contains(white.err,
                         "Warning: The region of the calibration "
                         "mask " +
                             sets.chrome() +
                             "mask.png is not a plausible sphere"))
        << white.err;
  }
  {
    SmallSets sets;
    // Posterised to two levels: the lit part of the sphere turns as white
    // as the highlight.
    for (int i = 0; i < 6; ++i) {
      const std::string path = sets.chrome() + std::to_string(i) + ".png";
      cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
      image.forEach<uchar>([](uchar& v, const int*) { v = v >= 40 ? 255 : 0; });
      ASSERT_TRUE(cv::imwrite(path, image));
    }
    const CommandResult posterised =
        runProgram({lumevo(), "--no-window", "dome"},
                   {{"LUMEVO_DATA_ROOT", sets.root.path()}});
    EXPECT_TRUE(contains(posterised.err, "not one compact saturated spot"))
        << posterised.err;
  }
}

TEST(lumevoChrome, TheRealChromeSetGivesNoWarning) {
  LUMEVO_REQUIRE_SHARED_DATA();
  TempDir root;
  // The shared data is copied because a run writes its caches beside the photographs, and the
  // shared folder has to stay unchanged.
  lumevo_test::copyTree(lumevo_test::sharedDataDirectory() + "psm",
                        root.path());
  const CommandResult run = runProgram({lumevo(), "--no-window", "cat"},
                                       {{"LUMEVO_DATA_ROOT", root.path()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(contains(run.err, "plausible sphere")) << run.err;
  EXPECT_FALSE(contains(run.err, "compact")) << run.err;
  // This covers the two checks above it as well; they stand apart so that a failure names the kind
  // of warning at once.
  EXPECT_FALSE(contains(run.err, "Warning:")) << run.err;
}

// ---------------------------------------------------------------------------
// Real-data tests fail under CI when the data is missing. This probe runs
// only when this very binary is started on it (below).

TEST(DISABLED_SharedDataProbe, NeedsTheData) { LUMEVO_REQUIRE_SHARED_DATA(); }

TEST(requireSharedData, FailsUnderCiAndSkipsOtherwise) {
  // The link leads to the binary that is running, so the test starts itself again without knowing
  // where it was built. The filter admits only the probe, and so the child does not start this
  // test in turn.
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::vector<std::string> argv = {
      self,
      "--gtest_also_run_disabled_tests",
      "--gtest_filter=DISABLED_SharedDataProbe.NeedsTheData"};
  // The data folder is set to a path that does not exist, so the result is the same on machines
  // that do have the data.
  const CommandResult underCi = runProgram(
      argv, {{"CI", "true"}, {"LUMEVO_SHARED_DATA", "/nonexistent/data"}});
  EXPECT_NE(underCi.status, 0) << underCi.out;
  EXPECT_TRUE(contains(underCi.out, "not found under CI")) << underCi.out;
  // An empty CI replaces a value the test process may have inherited and counts as not being under
  // CI. A skipped test leaves the exit status at 0, so the word in the output is checked as well.
  const CommandResult outside = runProgram(
      argv, {{"CI", ""}, {"LUMEVO_SHARED_DATA", "/nonexistent/data"}});
  EXPECT_EQ(outside.status, 0) << outside.out;
  EXPECT_TRUE(contains(outside.out, "SKIPPED")) << outside.out;
}

}  // namespace
