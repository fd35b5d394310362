/*
 * Tests the shading of a synthetic shirt in two ways: by calling ShadeSurface and
 * ConvertForDisplay directly, and by running the built minimisation program as a child process.
 * The direct tests compare pixels with a separately built light model and check that unsuitable
 * images are refused. The program tests write generated inputs to a temporary directory, start
 * ProgramRun there, and judge the exit status and the two captured output streams. With a display,
 * xdotool finds the windows and sends keys while ImageMagick's import captures pixels, and the
 * steps must follow the program's order: diffuse window, key, specular window, key, report. Tests
 * that touch EXR files first assert kExrEnabled.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "minimisation_synth.hpp"
#include "point_light.hpp"
#include "shading.hpp"
#include "test_support.hpp"

// Declared at global scope because inside the unnamed namespace it would name a different
// variable, not the process environment.
extern char** environ;

namespace {

// OpenCV reads and writes EXR only when this is set before its first image
// call, which may come from any test of this binary.
const bool kExrEnabled = setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1) == 0;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fixture size: small enough to check every pixel, large enough for several
// folds of the synthetic shirt.
const int kWidth = 64;
// The two sides differ, so an exchange of rows and columns shows up in the size checks.
const int kHeight = 48;

// A final newline adds no extra entry: "a\nb\n" gives two lines and "" gives none, so a line count
// of 1 means exactly one message.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The light of the shading as the program describes it, built here
// independently of the code under test.
PointLight programLight(const cv::Vec3b& texel) {
  // The texel goes in unscaled, 0 to 255 in its stored channel order. With power 1e30, a channel
  // of 100 therefore leads to diffuse values near 1e32.
  PointLight light;
  light.position = cv::Vec3f(-0.0718954f, 0.000653595f, 0.997412f);
  light.diffuseColor = cv::Vec3f(texel[0], texel[1], texel[2]);
  light.diffusePower = 1e30f;
  light.specularColor = cv::Vec3f(1, 1, 1);
  light.specularPower = 1;
  return light;
}

TEST(ShadeSurface, MatchesThePointLightModelPixelByPixel) {
  ASSERT_TRUE(kExrEnabled);
  const cv::Mat texture = lumevo_synth::makeShirtTexture(kWidth, kHeight);
  const cv::Mat normalMap = lumevo_synth::makeShirtNormalMap(kWidth, kHeight);
  cv::Mat diffuse, specular;
  ASSERT_TRUE(ShadeSurface(texture, normalMap, diffuse, specular));
  ASSERT_EQ(diffuse.type(), CV_32FC3);
  ASSERT_EQ(specular.type(), CV_32FC3);
  ASSERT_EQ(diffuse.size(), texture.size());
  ASSERT_EQ(specular.size(), texture.size());

  // The same three numbers serve as the light's position in programLight. They are repeated here,
  // not taken from SurfaceLightDirection, so that a change on either side fails the comparison
  // below.
  const cv::Vec3f lightDirection(-0.0718954f, 0.000653595f, 0.997412f);
  EXPECT_EQ(SurfaceLightDirection(), lightDirection);
  // The half vector of the light and the viewer (0, 0, 1), in double.
  const cv::Vec3d half =
      cv::normalize(cv::Vec3d(lightDirection) + cv::Vec3d(0, 0, 1));

  // ConvertForDisplay replaces its argument in place, so it works on clones; the loop below still
  // needs the float originals.
  cv::Mat diffuseShown = diffuse.clone();
  cv::Mat specularShown = specular.clone();
  ConvertForDisplay(diffuseShown);
  ConvertForDisplay(specularShown);
  ASSERT_EQ(diffuseShown.type(), CV_8UC3);
  ASSERT_EQ(specularShown.type(), CV_8UC3);

  // Tallies of the cases met. They are checked after the loop so that a fixture lacking, say,
  // pixels turned from the light cannot pass by never testing them.
  int facingAway = 0, lit = 0, zeroChannels = 0, specularOnes = 0,
      specularZeros = 0;
  const double kSpecularTolerance = 1e-6;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      SCOPED_TRACE(::testing::Message()
                   << "pixel (x " << x << ", y " << y << ")");
      const cv::Vec3b texel = texture.at<cv::Vec3b>(y, x);
      const cv::Vec3f n = normalMap.at<cv::Vec3f>(y, x);
      const Lighting model =
          GetPointLight(programLight(texel), lightDirection, n);
      // Exact float equality, not a tolerance: ShadeSurface has to produce the very values
      // GetPointLight gives for the same texel and normal.
      ASSERT_EQ(diffuse.at<cv::Vec3f>(y, x), model.diffuse);
      ASSERT_EQ(specular.at<cv::Vec3f>(y, x), model.specular);

      const double nDotL = cv::Vec3d(n).dot(cv::Vec3d(lightDirection));
      // Expecting 255 for each lit non-zero channel needs a product that stays large. At nDotL
      // 1e-20, a channel of 1 with power 1e30 still comes to about 1e10, far above 255; closer to
      // grazing that would no longer hold.
      const double kVanishing = 1e-20;
      ASSERT_FALSE(nDotL > 0 && nDotL < kVanishing)
          << "fixture too close to grazing";
      (nDotL > 0 ? lit : facingAway) += 1;
      // The expected highlight is the clamped cosine between normal and half vector, in double. It
      // does not depend on nDotL, so pixels facing away from the light are held to it too.
      const double nDotH = std::min(1.0, std::max(0.0, cv::Vec3d(n).dot(half)));
      for (int c = 0; c < 3; ++c) {
        const int expected = nDotL > 0 && texel[c] != 0 ? 255 : 0;
        ASSERT_EQ(diffuseShown.at<cv::Vec3b>(y, x)[c], expected)
            << "diffuse channel " << c;
        // Counts black channels on lit pixels, where the texture alone is the cause and not the
        // direction of the light.
        zeroChannels += texel[c] == 0 && nDotL > 0;

        const float s = specular.at<cv::Vec3f>(y, x)[c];
        ASSERT_NEAR(s, nDotH, kSpecularTolerance) << "specular channel " << c;
        const int shown = specularShown.at<cv::Vec3b>(y, x)[c];
        // The highlight lies between 0 and 1 and is not scaled up for display, so rounding leaves
        // just two values: 0.6 shows as 1 and 0.4 as 0.
        ASSERT_TRUE(shown == 0 || shown == 1) << shown;
        (shown == 1 ? specularOnes : specularZeros) += 1;
      }
    }
  }
  // The fixture must show every case the images are checked for.
  EXPECT_GT(facingAway, 0);
  EXPECT_GT(lit, 0);
  EXPECT_GT(zeroChannels, 0);
  EXPECT_GT(specularOnes, 0);
  EXPECT_GT(specularZeros, 0);
}

TEST(ShadeSurface, UsesTheTopLeftOfALargerNormalMap) {
  const cv::Mat texture = lumevo_synth::makeShirtTexture(kWidth, kHeight);
  // The surplus rows and columns hold normals pointing away from the light (nDotL about -0.997),
  // which give no diffuse light. Shading that shifted or rescaled the map would mix them in and
  // differ from the exact-size result.
  cv::Mat normalMap(kHeight + 5, kWidth + 7, CV_32FC3, cv::Scalar(0, 0, -1));
  lumevo_synth::makeShirtNormalMap(kWidth, kHeight)
      .copyTo(normalMap(cv::Rect(0, 0, kWidth, kHeight)));
  cv::Mat diffuse, specular, exactDiffuse, exactSpecular;
  ASSERT_TRUE(ShadeSurface(texture, normalMap, diffuse, specular));
  // The reference map is cloned so that its rows lie next to each other in memory, whereas the
  // larger map has 7 extra pixels per row. Equal results show that rows are addressed by position.
  ASSERT_TRUE(ShadeSurface(texture,
                           normalMap(cv::Rect(0, 0, kWidth, kHeight)).clone(),
                           exactDiffuse,
                           exactSpecular));
  ASSERT_EQ(diffuse.size(), texture.size());
  EXPECT_EQ(cv::norm(diffuse, exactDiffuse, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(specular, exactSpecular, cv::NORM_INF), 0.0);
}

// Lit diffuse values are of order 1e32: far beyond int, where a plain
// conversion to 8 bits wraps to 0 instead of saturating.
TEST(ConvertForDisplay, RoundsAndSaturatesEveryValue) {
  struct Case {
    float value;
    int expected;
  };
  // 3e9 and -3e9 lie just outside the range of a 32-bit int (about 2.147e9), so they test
  // saturation at both ends. 255.4 and 254.6 meet at 255 from either side. No value ends in
  // exactly .5, so the treatment of ties is left open.
  const Case cases[] = {{7e31f, 255},
                        {3e9f, 255},
                        {255.4f, 255},
                        {254.6f, 255},
                        {254.4f, 254},
                        {1.0f, 1},
                        {0.6f, 1},
                        {0.4f, 0},
                        {0.0f, 0},
                        {-3e9f, 0}};
  cv::Mat image(1, static_cast<int>(std::size(cases)), CV_32FC3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The tested value sits in channel 0 between constant neighbours, 0 and a huge number, so a
    // mix-up between channels is noticed.
    image.at<cv::Vec3f>(0, static_cast<int>(i)) =
        cv::Vec3f(cases[i].value, 0.0f, 1e30f);
  }
  ConvertForDisplay(image);
  // The type must be confirmed before the loop, because at<cv::Vec3b> on an image still holding
  // floats would read the wrong bytes.
  ASSERT_EQ(image.type(), CV_8UC3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const cv::Vec3b pixel = image.at<cv::Vec3b>(0, static_cast<int>(i));
    EXPECT_EQ(pixel[0], cases[i].expected) << cases[i].value;
    EXPECT_EQ(pixel[1], 0);
    EXPECT_EQ(pixel[2], 255);
  }
}

struct MisfitCase {
  const char* name;
  cv::Mat texture;
  cv::Mat normalMap;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a raw
// dump of the struct's bytes.
void PrintTo(const MisfitCase& c, std::ostream* os) { *os << c.name; }

class ShadeSurfaceMisfitTest : public ::testing::TestWithParam<MisfitCase> {};

// Any of these would make the per-pixel loop read outside an image.
TEST_P(ShadeSurfaceMisfitTest, RefusesWithOneLine) {
  const MisfitCase& c = GetParam();
  // The outputs start non-empty and shaded starts true, so the expectations hold only if the call
  // really clears both images and returns false.
  cv::Mat diffuse(2, 2, CV_32FC3), specular(2, 2, CV_32FC3);
  bool shaded = true;
  const std::string err = lumevo_test::captureStderr([&] {
    shaded = ShadeSurface(c.texture, c.normalMap, diffuse, specular);
  });
  EXPECT_FALSE(shaded);
  EXPECT_TRUE(diffuse.empty());
  EXPECT_TRUE(specular.empty());
  EXPECT_EQ(splitLines(err).size(), 1u) << err;
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with";
  // otherwise it is npos. The same idiom is used for the prefix checks further down.
  EXPECT_EQ(err.rfind("minimisation: ", 0), 0u) << err;
}

// Shared by the cases below, which hold headers onto the same pixels, not copies. The row and
// column ranges are views one short of the texture: 7 of 8 rows, or 9 of 10 columns.
const cv::Mat kTexture(8, 10, CV_8UC3, cv::Scalar(10, 20, 30));
const cv::Mat kNormals(8, 10, CV_32FC3, cv::Scalar(0, 0, 1));

INSTANTIATE_TEST_SUITE_P(
    Inputs,
    ShadeSurfaceMisfitTest,
    ::testing::Values(
        MisfitCase{"FewerRows", kTexture, kNormals.rowRange(0, 7)},
        MisfitCase{"FewerColumns", kTexture, kNormals.colRange(0, 9)},
        MisfitCase{"EmptyTexture", cv::Mat(), kNormals},
        MisfitCase{"EmptyNormalMap", kTexture, cv::Mat()},
        MisfitCase{"EightBitNormalMap",
                   kTexture,
                   cv::Mat(8, 10, CV_8UC3, cv::Scalar(0))},
        MisfitCase{"OneChannelNormalMap",
                   kTexture,
                   cv::Mat(8, 10, CV_32F, cv::Scalar(1))},
        MisfitCase{
            "GreyTexture", cv::Mat(8, 10, CV_8U, cv::Scalar(9)), kNormals}),
    [](const ::testing::TestParamInfo<MisfitCase>& info) {
      // The name becomes the last part of the test's name, so it must be unique in the list and
      // made of letters, digits or underscores.
      return std::string(info.param.name);
    });

TEST(writeMinimisationInputs, WritesWhatTheProgramReads) {
  ASSERT_TRUE(kExrEnabled);
  lumevo_test::TempDir dir;
  const std::string data = dir.path() + "data/minimisation/";
  std::string error;
  ASSERT_TRUE(lumevo_synth::writeMinimisationInputs(data, error)) << error;

  // Read with the program's flags.
  const cv::Mat texture =
      cv::imread(data + "shirt.texture.png", cv::IMREAD_COLOR);
  const cv::Mat normalMap = cv::imread(data + "shirt.normalmap.exr",
                                       cv::IMREAD_ANYDEPTH | cv::IMREAD_COLOR);
  // A failed imread returns an empty Mat of single-channel 8-bit type, so these type checks also
  // catch a missing or unreadable file.
  ASSERT_EQ(texture.type(), CV_8UC3);
  ASSERT_EQ(normalMap.type(), CV_32FC3);
  ASSERT_EQ(normalMap.size(), texture.size());
  // The generator is run again at the size just read, so the test needs no copy of the file's
  // dimensions. A maximum difference of 0 means that not a single channel changed on the way
  // through the file.
  EXPECT_EQ(cv::norm(texture,
                     lumevo_synth::makeShirtTexture(texture.cols, texture.rows),
                     cv::NORM_INF),
            0.0);
  // Full floats, channels in x, y, z order as read.
  EXPECT_EQ(
      cv::norm(normalMap,
               lumevo_synth::makeShirtNormalMap(normalMap.cols, normalMap.rows),
               cv::NORM_INF),
      0.0);
  const double kUnitTolerance = 1e-6;
  for (int y = 0; y < normalMap.rows; ++y) {
    for (int x = 0; x < normalMap.cols; ++x) {
      ASSERT_NEAR(cv::norm(normalMap.at<cv::Vec3f>(y, x)), 1.0, kUnitTolerance)
          << x << ", " << y;
    }
  }
}

// --- The minimisation program itself -------------------------------------

std::string programPath() {
  return std::string(LUMEVO_BINARY_DIR) + "/apps/minimisation/minimisation";
}

// A run of the program in its own working directory, standard output and
// error going to files there. Killed when the object goes, if still running.
class ProgramRun {
 public:
  // workingDirectory must end in a slash, since file names are appended to it directly. It should
  // also be absolute: the child opens the output files after chdir, where a relative path would
  // resolve somewhere else.
  ProgramRun(const std::string& workingDirectory, bool withDisplay)
      : out_(workingDirectory + "stdout.txt"),
        err_(workingDirectory + "stderr.txt") {
    const std::string program = programPath();
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are made.
    std::vector<std::string> environment;
    // Copies the parent's environment, leaving out DISPLAY when no window may open. The "=" in the
    // prefix keeps variables whose names merely begin with DISPLAY.
    for (char** e = environ; *e != nullptr; ++e) {
      if (!withDisplay && std::string(*e).rfind("DISPLAY=", 0) == 0) continue;
      environment.push_back(*e);
    }
    // The pointers refer into the strings of environment, so they are gathered only once that
    // vector is complete; later growth could move the strings. execve needs the closing null
    // pointer.
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv wants writable characters, hence a copy with its own terminator.
    std::vector<char> path(program.begin(), program.end());
    path.push_back('\0');
    char* argv[] = {path.data(), nullptr};
    pid_ = fork();
    // The child leaves through _exit, which skips the exit handlers and the unflushed stdio
    // buffers inherited from the test process. Status 126 means that set-up failed; 127 means that
    // execve returned, which it does only on failure.
    if (pid_ == 0) {
      if (chdir(workingDirectory.c_str()) != 0) _exit(126);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0) _exit(126);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execve(path.data(), argv, envp.data());
      _exit(127);
    }
  }
  ~ProgramRun() {
    // running() collects a child that has already ended, so kill is not sent to a process id the
    // system may have reused. The waitpid after it removes the killed child from the process
    // table.
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would be a second owner, killing and waiting for the same child.
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }

  // True while the child has not exited; collects its status when it has.
  bool running() {
    // False as well when fork failed. Once a status has been collected, waitpid must not be asked
    // again for that id.
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return !exited_;
  }

  // Waits for the end until the deadline; false on time-out.
  bool waitUntil(Clock::time_point deadline) {
    // The state is tested before the deadline, so a program that has already ended counts as
    // finished even if the deadline has passed. After a failed fork the loop is skipped and the
    // result is false.
    while (running()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exited_;
  }

  // Exit status, or -1 when the program did not exit normally.
  int exitStatus() const {
    // Meaningful only after running() or waitUntil() has collected the end of the child. A program
    // ended by a signal gives -1, which no real exit status can equal.
    return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // The file is read afresh at each call, so during the run this returns what has been written to
  // it so far.
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  // Raw waitpid status, valid only while exited_ is true.
  int status_ = 0;
};

// Id of the program's window with exactly this title, or "" when it has none.
std::string findWindow(pid_t pid, const std::string& title) {
  // --all demands that process id and title both match. The title is inserted into a quoted
  // regular expression, so it must be plain text without quotes or pattern characters.
  const std::string command = "xdotool search --all --pid " +
                              std::to_string(pid) + " --name '^" + title +
                              "$' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  char line[64] = {0};
  // Only the first line is read; if several windows match, the first one listed is used.
  const bool found = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  // The id is later pasted into shell commands, where a trailing newline would cut the command in
  // two.
  std::string id = found ? line : "";
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

void pressSpace(const std::string& window) {
  const std::string command =
      "xdotool key --window " + window + " space >/dev/null 2>&1";
  // A failed key press is recorded, but the test goes on.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Polls until the program shows a window with this title; "" on time-out or
// when the program ends first.
std::string awaitWindow(ProgramRun& run,
                        const std::string& title,
                        Clock::time_point deadline) {
  // Watching the process as well as the clock ends the wait at once when the program dies, instead
  // of using up the deadline.
  while (Clock::now() < deadline && run.running()) {
    const std::string id = findWindow(run.pid(), title);
    if (!id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::string();
}

// Pixels of the window's screen contents equal to colour (blue, green, red),
// or -1 when the window cannot be captured.
int countShownPixels(const std::string& window,
                     const std::string& directory,
                     const cv::Vec3b& colour) {
  const std::string path = directory + "window.png";
  const std::string command =
      "import -window " + window + " png:" + path + " >/dev/null 2>&1";
  // -1 keeps a failed capture apart from a captured window holding no such pixel, which gives 0.
  if (std::system(command.c_str()) != 0) return -1;
  const cv::Mat shot = cv::imread(path, cv::IMREAD_COLOR);
  if (shot.empty()) return -1;
  cv::Mat equal;
  // With equal lower and upper bounds, inRange marks exact matches only.
  cv::inRange(shot,
              cv::Scalar(colour[0], colour[1], colour[2]),
              cv::Scalar(colour[0], colour[1], colour[2]),
              equal);
  return cv::countNonZero(equal);
}

// The image must be CV_8UC3, the type ConvertForDisplay leaves behind.
int countPixels(const cv::Mat& image, const cv::Vec3b& colour) {
  int count = 0;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x)
      count += image.at<cv::Vec3b>(y, x) == colour;
  }
  return count;
}

TEST(minimisation, ShowsDiffuseThenSpecularEachUntilAKeyThenReportsTheFit) {
  LUMEVO_REQUIRE_DISPLAY();
  ASSERT_EQ(std::system("command -v xdotool >/dev/null 2>&1"), 0)
      << "xdotool is needed to press the keys";
  ASSERT_EQ(std::system("command -v import >/dev/null 2>&1"), 0)
      << "ImageMagick's import is needed to see the window";
  ASSERT_TRUE(kExrEnabled);
  lumevo_test::TempDir dir;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writeMinimisationInputs(
      dir.path() + "data/minimisation/", error))
      << error;

  // One deadline covers the whole session, so the waits below share 60 seconds instead of adding
  // up.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  ProgramRun run(dir.path(), true);
  ASSERT_GT(run.pid(), 0);

  const std::string diffuse = awaitWindow(run, "diffuse", deadline);
  ASSERT_FALSE(diffuse.empty())
      << "no \"diffuse\" window; stderr: " << run.err();
  // The window shows the lit navy and red stripes saturated: (255, 255, 0)
  // and (0, 0, 255), colours that the window's own furniture does not use.
  cv::Mat expected, unusedSpecular;
  // The expected picture is computed from the same files the program reads, so the pixel counts
  // can be compared exactly.
  ASSERT_TRUE(ShadeSurface(
      cv::imread(dir.path() + "data/minimisation/shirt.texture.png",
                 cv::IMREAD_COLOR),
      cv::imread(dir.path() + "data/minimisation/shirt.normalmap.exr",
                 cv::IMREAD_ANYDEPTH | cv::IMREAD_COLOR),
      expected,
      unusedSpecular));
  ConvertForDisplay(expected);
  for (const cv::Vec3b& colour :
       {cv::Vec3b(255, 255, 0), cv::Vec3b(0, 0, 255)}) {
    const int wanted = countPixels(expected, colour);
    // If the colour were absent from the expected picture, a window still unpainted would match
    // with a count of 0.
    ASSERT_GT(wanted, 0) << colour;
    // Painting may lag behind the window's appearance.
    int shown = -1;
    // Up to 20 captures with 150 ms before each give painting at least 3 seconds, and the loop
    // stops at the first exact count.
    for (int attempt = 0;
         attempt < 20 && shown != wanted && Clock::now() < deadline;
         ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      shown = countShownPixels(diffuse, dir.path(), colour);
    }
    EXPECT_EQ(shown, wanted)
        << "pixels of colour " << colour << " in the \"diffuse\" window";
  }

  // The first window waits for its key: nothing further happens meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(run.running());
  EXPECT_TRUE(findWindow(run.pid(), "specular").empty())
      << "specular shown before a key was pressed";
  EXPECT_EQ(run.out().find("x : "), std::string::npos);

  // A key may be sent before the window is ready for it; repeat until the
  // program moves on.
  std::string specular;
  // Each press is followed by up to 2 seconds of watching for the next window, capped by the
  // overall deadline, before the key is sent again.
  while (specular.empty() && run.running() && Clock::now() < deadline) {
    pressSpace(diffuse);
    const Clock::time_point wait =
        std::min(deadline, Clock::now() + std::chrono::seconds(2));
    specular = awaitWindow(run, "specular", wait);
  }
  ASSERT_FALSE(specular.empty())
      << "no \"specular\" window after a key in \"diffuse\"; stderr: "
      << run.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(run.running()) << "the second window did not wait for its key";
  EXPECT_EQ(run.out().find("x : "), std::string::npos);

  // The result of waitUntil can be ignored, because the loop condition asks the same question
  // again and a time-out just leads to another press.
  while (run.running() && Clock::now() < deadline) {
    pressSpace(specular);
    run.waitUntil(std::min(deadline, Clock::now() + std::chrono::seconds(2)));
  }
  ASSERT_FALSE(run.running())
      << "minimisation still running after the keys; stderr: " << run.err();
  EXPECT_EQ(run.exitStatus(), 0) << run.err();

  const std::vector<std::string> lines = splitLines(run.out());
  // Three lines are the minimum for the checks below; with fewer than two, size() - 2 would wrap
  // around to a huge index.
  ASSERT_GE(lines.size(), 3u) << run.out();
  EXPECT_EQ(lines.front().rfind("iter ", 0), 0u) << run.out();
  EXPECT_EQ(lines[lines.size() - 2].rfind("Ceres Solver Report: ", 0), 0u)
      << run.out();
  const std::string& last = lines.back();
  const std::string start = "x : 0.5 -> ";
  ASSERT_EQ(last.rfind(start, 0), 0u) << last;
  const double kNearTen = 1e-4;
  // The number begins right after the 11 characters of start: "x : 0.5 -> 9.99997" yields 9.99997,
  // which is 3e-5 from 10 and passes.
  EXPECT_NEAR(std::stod(last.substr(start.size())), 10.0, kNearTen) << last;
}

struct BrokenInput {
  const char* name;
  // Applied to a directory holding good inputs.
  void (*spoil)(const std::string& directory);
  // Whether nothing but the program's own line may appear on stderr (a
  // decoder that meets a corrupt file adds its own complaint).
  bool onlyOurLine;
};

void PrintTo(const BrokenInput& c, std::ostream* os) { *os << c.name; }

class MinimisationBrokenInputTest
    : public ::testing::TestWithParam<BrokenInput> {};

// ProgramRun without a display: had the program got as far as opening a window,
// the GUI toolkit would have aborted it instead of a clean exit status 1.
TEST_P(MinimisationBrokenInputTest, ExitsWithOneLineBeforeAnyWindow) {
  ASSERT_TRUE(kExrEnabled);
  lumevo_test::TempDir dir;
  const std::string data = dir.path() + "data/minimisation/";
  std::string error;
  ASSERT_TRUE(lumevo_synth::writeMinimisationInputs(data, error)) << error;
  // Damage is done to a complete, valid set of inputs, so the case's own defect is what the
  // program trips over.
  GetParam().spoil(data);

  ProgramRun run(dir.path(), false);
  // Besides limiting the time, this wait collects the exit status that the next check reads.
  ASSERT_TRUE(run.waitUntil(Clock::now() + std::chrono::seconds(30)))
      << "minimisation did not end";
  EXPECT_EQ(run.exitStatus(), 1) << run.err();
  EXPECT_EQ(run.out(), "");
  const std::vector<std::string> lines = splitLines(run.err());
  // Counted over all lines, since a decoder's complaint may come before or after the program's own
  // message.
  int ours = 0;
  for (const std::string& line : lines)
    ours += line.rfind("minimisation: ", 0) == 0;
  EXPECT_EQ(ours, 1) << run.err();
  if (GetParam().onlyOurLine) {
    EXPECT_EQ(lines.size(), 1u) << run.err();
  }
}

void writeBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the program starts.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs,
    MinimisationBrokenInputTest,
    ::testing::Values(
        BrokenInput{"NoDataDirectory",
                    [](const std::string& d) { fs::remove_all(d); },
                    true},
        BrokenInput{
            "NoTexture",
            [](const std::string& d) { fs::remove(d + "shirt.texture.png"); },
            true},
        BrokenInput{
            "NoNormalMap",
            [](const std::string& d) { fs::remove(d + "shirt.normalmap.exr"); },
            true},
        BrokenInput{"SmallerNormalMap",
                    [](const std::string& d) {
                      // One row short of 240 at a width of 320. These sizes are fixed here, so
                      // this case and the narrower one stay misfits only while the texture from
                      // writeMinimisationInputs is larger in that direction.
                      const cv::Mat n =
                          lumevo_synth::makeShirtNormalMap(320, 239);
                      cv::imwrite(d + "shirt.normalmap.exr", n);
                    },
                    true},
        BrokenInput{"NarrowerNormalMap",
                    [](const std::string& d) {
                      const cv::Mat n =
                          lumevo_synth::makeShirtNormalMap(100, 240);
                      cv::imwrite(d + "shirt.normalmap.exr", n);
                    },
                    true},
        BrokenInput{"EightBitNormalMap",
                    [](const std::string& d) {
                      // OpenCV picks a decoder by content, not by file extension, so the PNG is
                      // read without trouble under the .exr name and fails as an 8-bit normal map.
                      fs::copy_file(d + "shirt.texture.png",
                                    d + "shirt.normalmap.exr",
                                    fs::copy_options::overwrite_existing);
                    },
                    true},
        BrokenInput{"GarbageNormalMap",
                    [](const std::string& d) {
                      writeBytes(d + "shirt.normalmap.exr",
                                 "v/1\x01 not an image");
                    },
                    false},
        BrokenInput{"TruncatedTexture",
                    [](const std::string& d) {
                      // The first 200 bytes keep the PNG signature, so the file is still
                      // recognised but ends early. readFile finishes before writeBytes empties the
                      // same file, as arguments are evaluated before the call.
                      writeBytes(
                          d + "shirt.texture.png",
                          readFile(d + "shirt.texture.png").substr(0, 200));
                    },
                    false}),
    [](const ::testing::TestParamInfo<BrokenInput>& info) {
      return std::string(info.param.name);
    });

}  // namespace
