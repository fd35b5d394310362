// What the programs say on the command lines a new user types first: which
// lines a step prints, which it leaves out, and that a failure names the
// file and the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "data_root.hpp"
#include "psm_synth.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::builtProgram;
using lumevo_test::CommandResult;
using lumevo_test::runProgram;
using lumevo_test::TempDir;

std::string lumevo() { return builtProgram("apps/lumevo/lumevo"); }
std::string oblique() {
  return builtProgram("apps/lumevo/tools/lumevo-oblique");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A small synthetic data set: a chrome set and the dome under 6 lights, and
// no charuco/ folder, as on a first run with one's own photographs.
struct SmallSets {
  // Googletest's ASSERT macros return from the enclosing function, which a constructor does not
  // allow, so a data set that cannot be written is recorded with EXPECT and the test goes on to
  // fail at its own checks.
  SmallSets() {
    lumevo_synth::PsmOptions options;
    options.width = 64;
    options.height = 48;
    options.chromeSize = 128;
    // The refusal test below relies on this count: with six lights, 7 is the first number that
    // does not exist.
    options.lights = 6;
    std::string error;
    EXPECT_TRUE(lumevo_synth::writePsmDataSet(root.path(), options, error))
        << error;
  }
  // A prefix to which file names are joined directly, not a folder: model() + "0.png" is the first
  // photograph and model() + "normalMap1.yml" a cache of the same set.
  std::string model() const { return setPrefix(root.path(), "dome"); }
  std::string charuco() const { return root.path() + "2017-12-04/charuco"; }
  // The vector is taken by value because the program's path has to go in front of the arguments.
  // The data root is passed in the environment, so two SmallSets in one test read and cache in
  // separate places.
  CommandResult run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), lumevo());
    return runProgram(arguments, {{"LUMEVO_DATA_ROOT", root.path()}});
  }

  TempDir root;
};

// `text` of a run on `from` as a run on `to` would print it.
std::string sameRoot(std::string text,
                     const SmallSets& from,
                     const SmallSets& to) {
  const std::string& old = from.root.path();
  // The search resumes at the start of the text just put in, not behind it. That ends only if the
  // new root does not contain the old one, so `from` and `to` must be two different sets, as
  // `sets` and `twin` are.
  for (std::size_t at = text.find(old); at != std::string::npos;
       at = text.find(old, at)) {
    text.replace(at, old.size(), to.root.path());
  }
  return text;
}

// The newlines are dropped, blank lines are kept and a last line without a newline still counts:
// "a\n\nb" gives "a", "" and "b", and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

// ---------------------------------------------------------------------------
// The calibration step reports itself, and the run goes on.

TEST(calibrationStepLines, WithoutTheFolderNothingIsCachedAndTheRunEndsWell) {
  SmallSets sets;
  // The precondition of the whole test: if the synthetic set came with this folder, the checks on
  // caching below would prove nothing.
  ASSERT_FALSE(fs::exists(sets.charuco()));
  const CommandResult run = sets.run({"--no-window", "dome"});
  // Status 0 although standard error carries an "Error:" line: a calibration that finds no images
  // does not fail the run.
  EXPECT_EQ(run.status, 0) << run.err;
  // The step's own report stays...
  EXPECT_TRUE(contains(run.err, "Error: No images could be loaded.\n"))
      << run.err;
  EXPECT_TRUE(contains(run.err, "Not enough captures for calibration\n"))
      << run.err;
  EXPECT_TRUE(contains(run.out, "0 ChArUco images have been loaded.\n"));
  // ...but there is nowhere to cache into, and no line says there is.
  EXPECT_FALSE(contains(run.err, "could not be written")) << run.err;
  EXPECT_FALSE(fs::exists(sets.charuco()));
}

TEST(calibrationStepLines, AnEmptyFolderStillGetsTheEmptyCache) {
  SmallSets sets;
  // The one difference from the test above. With a folder to write into, both matrices are cached
  // even though no image was found.
  fs::create_directories(sets.charuco());
  const CommandResult run = sets.run({"--no-window", "dome"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(contains(run.err, "could not be written")) << run.err;
  EXPECT_TRUE(fs::exists(sets.charuco() + "/cameraMatrix.png"));
  EXPECT_TRUE(fs::exists(sets.charuco() + "/distortionCoefficients.png"));
}

TEST(calibrationStepLines, NoCalibrationLeavesTheStepOutAndNothingElse) {
  SmallSets sets;
  SmallSets twin;  // the same set, so that both runs compute everything
  const CommandResult with = sets.run({"--no-window", "dome"});
  const CommandResult without =
      twin.run({"--no-window", "--no-calibration", "dome"});
  ASSERT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(without.status, 0) << without.err;
  // Without the step standard error is empty, so the calibration's complaints are all that a run
  // on this set has to say there.
  EXPECT_EQ(without.err, "");
  std::string expected = with.out;
  // The blank line after the count belongs to the step and has to go with it, or the two outputs
  // would differ by one newline.
  const std::string step = "0 ChArUco images have been loaded.\n\n";
  // This has to be an ASSERT: if the text were absent, find would return npos and erase would
  // throw instead of giving a readable failure.
  ASSERT_TRUE(contains(expected, step));
  expected.erase(expected.find(step), step.size());
  EXPECT_EQ(sameRoot(without.out, twin, sets), expected);
}

// ---------------------------------------------------------------------------
// --quiet: the same run without its progress lines.

TEST(quietRun, LeavesOutExactlyTheCountersAndThePerImageLines) {
  SmallSets sets;
  SmallSets twin;  // the same set, so that both runs compute everything
  const CommandResult loud = sets.run({"--no-window", "dome"});
  const CommandResult quiet = twin.run({"--no-window", "--quiet", "dome"});
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  // regex_match needs the whole line to fit, so "40%" and "Loaded model image 3" are dropped while
  // a summary such as "6 model images have been loaded." stays in the expected text.
  const std::regex progress("^([0-9]+%|Loaded model image [0-9]+)$");
  std::string expected;
  int dropped = 0;
  for (const std::string& line : lines(loud.out)) {
    if (std::regex_match(line, progress)) {
      ++dropped;
      continue;
    }
    // getline removed the newline, so it is put back. The comparison below is therefore exact,
    // blank lines and order included.
    expected += line + "\n";
  }
  // The six photographs can account for six dropped lines, so a seventh shows that percentage
  // counters were there as well. Without this check the test would also pass on a loud run that
  // prints no progress.
  EXPECT_GT(dropped, 6) << "the loud run shows no progress to leave out";
  EXPECT_EQ(sameRoot(quiet.out, twin, sets), expected);
  // Errors and warnings are no progress: --quiet must leave standard error as it was, apart from
  // the path of the root.
  EXPECT_EQ(sameRoot(quiet.err, twin, sets), loud.err);
}

// ---------------------------------------------------------------------------
// --light beyond the lights: refused before the stage computes or caches.

TEST(lightOptionCheck, ALightBeyondTheSetStopsBeforeAnythingIsCached) {
  SmallSets sets;
  const CommandResult run = sets.run({"--no-window", "--light", "7", "dome"});
  // A bad option value ends with 255, unlike the 1 that an unreadable set gives in the tests
  // below.
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_TRUE(contains(run.err,
                       "Error: --light 7 does not exist; the lights are "
                       "numbered 1 to 6.\n"))
      << run.err;
  EXPECT_FALSE(contains(run.out, "Estimating Surface Normals"));
  // Both caches are checked on disk as well as the output, since a file left behind would be
  // picked up by a later run.
  EXPECT_FALSE(fs::exists(sets.model() + "normalMap1.yml"));
  EXPECT_FALSE(fs::exists(sets.model() + "texture1.png"));
  EXPECT_FALSE(contains(run.out, "ChArUco")) << "the calibration ran first";
}

// ---------------------------------------------------------------------------
// A set that cannot be read names its first file and the reason.

struct FirstFileCase {
  const char* name;
  // Puts the fault in place below the model set's prefix.
  void (*spoil)(const std::string& prefix);
  const char* said;
};

// Googletest finds this overload by the argument's type and uses it in failure messages. Without
// it the struct would be printed as raw bytes.
void PrintTo(const FirstFileCase& c, std::ostream* os) { *os << c.name; }

class firstModelImage : public ::testing::TestWithParam<FirstFileCase> {};

TEST_P(firstModelImage, IsNamedWithTheReasonAfterTheSpecsLine) {
  SmallSets sets;
  const std::string prefix = sets.model();
  GetParam().spoil(prefix);
  const CommandResult run =
      sets.run({"--no-window", "--no-calibration", "dome"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string first = prefix + "0.png";
  // Both lines are compared as one string, so the second has to follow the first directly, with
  // nothing printed in between.
  const std::string expected =
      "Error: No model images could be loaded.\nError: The first model image "
      "tried, " +
      first + ", " + GetParam().said + ".\n";
  EXPECT_TRUE(contains(run.err, expected)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults,
    firstModelImage,
    ::testing::Values(FirstFileCase{"Missing",
                                    [](const std::string& prefix) {
                                      fs::remove(prefix + "0.png");
                                    },
                                    "is missing"},
                      FirstFileCase{"Directory",
                                    [](const std::string& prefix) {
                                      // The photograph has to go first, because a directory cannot
                                      // be created under a name that a file still holds.
                                      fs::remove(prefix + "0.png");
                                      fs::create_directory(prefix + "0.png");
                                    },
                                    "could not be read (not a regular file)"},
                      FirstFileCase{"Fifo",
                                    [](const std::string& prefix) {
                                      // Opening a FIFO for reading waits until something opens it
                                      // for writing. Nothing does here, so the program has to look
                                      // at the file type before it opens the path, or this case
                                      // would hang.
                                      fs::remove(prefix + "0.png");
                                      ::mkfifo((prefix + "0.png").c_str(),
                                               0600);
                                    },
                                    "could not be read (not a regular file)"},
                      FirstFileCase{
                          "Undecodable",
                          [](const std::string& prefix) {
                            // The file stays a regular one and just its content is replaced, so it
                            // passes the file type check and fails later, in the decoder. The
                            // temporary stream is closed at the end of the statement, before the
                            // program runs.
                            std::ofstream(prefix + "0.png", std::ios::trunc)
                                << "not a png";
                          },
                          "could not be read (cannot be decoded)"}),
    [](const ::testing::TestParamInfo<FirstFileCase>& info) {
      // Googletest accepts only letters, digits and underscores in these names, so a new case
      // needs a name without spaces or dashes, and one that is not yet taken.
      return std::string(info.param.name);
    });

// This is registered as firstModelImage, while the cases above run as Faults/firstModelImage, so
// the plain TEST and the fixture class do not collide.
TEST(firstModelImage, AMissingSetDirectoryIsNamed) {
  TempDir root;
  const CommandResult run = runProgram({lumevo(), "--no-window", "cat"},
                                       {{"LUMEVO_DATA_ROOT", root.path()}});
  EXPECT_EQ(run.status, 1);
  // The root is empty, so the folder of "cat" is missing too. The message names the chrome set
  // because that one is looked for first.
  const std::string chrome = root.path() + "2017-12-04/chrome/";
  EXPECT_TRUE(contains(run.err,
                       "Error: No calibration images could be loaded.\n"
                       "Error: The first calibration image tried, " +
                           chrome +
                           "chrome.0.png, is missing (there is no "
                           "directory " +
                           chrome + ").\n"))
      << run.err;
}

// ---------------------------------------------------------------------------
// Something that is no file in the mask's place is not read, and said.

struct MaskCase {
  const char* name;
  void (*put)(const std::string& path);
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class maskInPlace : public ::testing::TestWithParam<MaskCase> {};

TEST_P(maskInPlace, WarnsAndBuildsTheMaskFromThePhotographs) {
  SmallSets sets;
  const std::string mask = sets.model() + "mask.png";
  fs::remove(mask);
  GetParam().put(mask);
  const CommandResult run =
      sets.run({"--no-window", "--no-calibration", "--mask", "dome"});
  // Unlike an unreadable photograph, an unusable mask is no failure: the run warns, builds its own
  // mask and ends with 0.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.err,
                       "Warning: The model mask " + mask +
                           " cannot be read (not a regular file); it is built "
                           "from the model images.\n"))
      << run.err;
  EXPECT_TRUE(contains(run.out, "The model mask has been built"));
}

INSTANTIATE_TEST_SUITE_P(
    NoFile,
    maskInPlace,
    ::testing::Values(
        MaskCase{"Fifo",
                 [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }},
        MaskCase{"Directory",
                 [](const std::string& path) { fs::create_directory(path); }},
        MaskCase{"DevZero",
                 [](const std::string& path) {
                   // The link leads to a device that delivers bytes without end, so a reader
                   // waiting for the end of the file would never finish. The check has to follow
                   // the link and judge what it points to.
                   fs::create_symlink("/dev/zero", path);
                 }}),
    [](const ::testing::TestParamInfo<MaskCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Exports that fail say why.

TEST(exportFailure, ADanglingLinkIsNamedAsOne) {
  SmallSets sets;
  TempDir out;
  const std::string link = out.path() + "results";
  const std::string target = out.path() + "gone/away";
  // The target is never created. A check for existence follows the link and finds nothing, yet
  // creating a directory under the link's name fails with "File exists", a misleading reason that
  // the last check rules out.
  fs::create_symlink(target, link);
  const CommandResult run =
      sets.run({"--no-window", "--no-calibration", "--export", link, "dome"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err,
                       "Error: the export directory " + link +
                           " could not be created: it is a symbolic link to " +
                           target + ", which does not exist.\n"))
      << run.err;
  EXPECT_FALSE(contains(run.err, "File exists")) << run.err;
}

TEST(exportFailure, AFileThatCannotBeWrittenGivesTheSystemsReason) {
  SmallSets sets;
  TempDir out;
  // A directory under the name of an output file makes opening it for writing fail whatever the
  // user's permissions, so the test gives the same result for root.
  fs::create_directory(out.path() + "lights.json");
  fs::create_directory(out.path() + "mesh.ply");
  const CommandResult run = sets.run(
      {"--no-window", "--no-calibration", "--export", out.path(), "dome"});
  EXPECT_EQ(run.status, 1);
  for (const char* name : {"lights.json", "mesh.ply"}) {
    EXPECT_TRUE(contains(run.err,
                         "Error: " + out.path() + name +
                             " could not be written: Is a directory.\n"))
        << run.err;
  }
  // The run ends with 1, but the failed files do not stop the others from being written.
  EXPECT_TRUE(fs::is_regular_file(out.path() + "normals.png"));
}

// ---------------------------------------------------------------------------
// lumevo-oblique ends as lumevo does: "Error:" lines.

TEST(obliqueMessages, EveryFailureIsAnErrorLine) {
  TempDir root;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // Mistakes on the command line end with 2 and data that cannot be loaded with 1.
    int status;
    std::string first;  // the first line of standard error
  };
  for (const Case& c :
       {Case{"NoArguments",
             {},
             2,
             "Error: lumevo-oblique needs OUT.png, YAW, PITCH and the object "
             "set."},
        Case{"BadYaw",
             {"a.png", "100", "0", "cat"},
             2,
             "Error: YAW expects degrees between -89 and 89, got '100'."},
        Case{"BadPitch",
             {"a.png", "0", "x", "cat"},
             2,
             "Error: PITCH expects degrees between -89 and 89, got 'x'."},
        Case{"BadOption",
             {"a.png", "0", "0", "--bogus", "cat"},
             2,
             "Error: unknown option --bogus."},
        Case{"NoData",
             {"a.png", "0", "0", "cat"},
             1,
             "Error: No calibration images could be loaded."}}) {
    std::vector<std::string> argv = {oblique()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandResult run =
        runProgram(argv, {{"LUMEVO_DATA_ROOT", root.path()}, {"DISPLAY", ""}});
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    // If standard error has no newline, find returns npos and substr yields the whole text, so a
    // message without a line end is still compared.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first) << c.name;
    for (const std::string& line : lines(run.err)) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      // Beside the errors, just the usage text and lines opening with a bracket are let through.
      EXPECT_TRUE(line.rfind("Error: ", 0) == 0 ||
                  line.rfind("Usage: ", 0) == 0 || line.rfind("(", 0) == 0)
          << c.name << ": " << line;
    }
  }
}

}  // namespace
