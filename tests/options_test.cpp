/*
 * Checks how the lumevo command line is read, first in-process and then through the built program.
 * Tables of argument lists go through one helper into parseCommandLine, and the outcome, the
 * positionals or the start of the error text are compared. Two further tests look at the option
 * values after a full command line and after a bare one. The program is then run as a child
 * process with its data root set to a temporary directory, so that exit status and the first line
 * of each stream can be compared. The last tests hold the help text against the option table, the
 * README and the data root in use.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using lumevo_test::builtProgram;
using lumevo_test::runProgram;

// Expected on standard error when the count of positionals is wrong, and again inside the output
// of --help, so a change of wording has to suit both.
const char kUsageFirstLine[] =
    "Enter the name of the object followed by the calibration set to use.";
// Compared with the whole first line of the help output, not searched for in it, so spacing and
// brackets must match exactly.
const char kSynopsis[] =
    "Usage: lumevo [OPTIONS] OBJECT [CALIBRATION_SET [SCALE]]";

// Cuts at the first newline and leaves the newline out: "Error: x.\nmore" gives "Error: x.".
std::string firstLine(const std::string& text) {
  // Without a newline find gives npos, and substr then returns the whole text; an empty text stays
  // empty.
  return text.substr(0, text.find('\n'));
}

// Stands in for the shell: callers list only what follows the program name. Results come back
// through the two references, so each caller passes a fresh CommandLine to see nothing of an
// earlier parse.
ParseOutcome parse(const std::vector<std::string>& arguments,
                   CommandLine& commandLine,
                   std::string& error) {
  // Slot 0 holds the program name, as in main, so {"dome"} arrives as a count of 2.
  std::vector<const char*> argv = {"lumevo"};
  // The pointers borrow the characters of the strings in arguments, which the caller keeps alive
  // until the call returns. Iterating by value instead of by reference would leave them dangling.
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());
  // Unlike main's argv, no null pointer follows the last argument, so the count alone marks the
  // end.
  return parseCommandLine(
      static_cast<int>(argv.size()), argv.data(), commandLine, error);
}

// One row of the parsing table. Which of the last two fields is compared depends on the outcome,
// so the other is only a filler in that row.
struct ParseCase {
  std::vector<std::string> arguments;
  ParseOutcome outcome;
  // Compared for Run, Help and Version alike: {"dome", "-h", "chrome"} must still give both names,
  // so a request for help does not end the parsing. Rows that expect Error leave it empty and it
  // is not looked at.
  std::vector<std::string> positionals;
  // Only a beginning, so a row may give the full message or just the option's name. An empty one
  // would match every message, so an Error row needs some text here.
  std::string errorStart;  // for Error
};

// Has no state of its own; it only gives the parameterised test its row type.
class OptionParsing : public ::testing::TestWithParam<ParseCase> {};

// Options come out wherever they stand, and the positionals keep their order,
// so the driver's positional rules see what they always saw.
TEST_P(OptionParsing, SplitsOptionsFromPositionals) {
  const ParseCase& c = GetParam();
  CommandLine commandLine;
  std::string error;
  // The parser's message is printed on a mismatch, which tells why a line expected to run was
  // refused.
  EXPECT_EQ(parse(c.arguments, commandLine, error), c.outcome) << error;
  if (c.outcome == ParseOutcome::Error) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test: "--light" must open the message, not merely occur in it.
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
  } else {
    EXPECT_EQ(commandLine.positionals, c.positionals);
  }
}

using P = std::vector<std::string>;
// Each row becomes a test of its own, numbered by its place from 0, so a row put in the middle
// shifts the numbers after it. The screenshot rows show that the last path component decides:
// "out/A.PNG" passes, while "dir.png/a" fails for its name "a", and ".png" fails because nothing
// stands before the extension.
INSTANTIATE_TEST_SUITE_P(
    CommandLines,
    OptionParsing,
    ::testing::Values(
        ParseCase{{"dome"}, ParseOutcome::Run, P{"dome"}, ""},
        ParseCase{{"--no-window", "dome"}, ParseOutcome::Run, P{"dome"}, ""},
        ParseCase{{"dome", "--export", "out", "chrome", "2"},
                  ParseOutcome::Run,
                  P{"dome", "chrome", "2"},
                  ""},
        ParseCase{{"dome", "chrome", "2", "--export=out"},
                  ParseOutcome::Run,
                  P{"dome", "chrome", "2"},
                  ""},
        // A single dash is no option: "-4" stays the scale it always was.
        ParseCase{{"dome", "chrome", "-4"},
                  ParseOutcome::Run,
                  P{"dome", "chrome", "-4"},
                  ""},
        ParseCase{{"--", "--odd-name"}, ParseOutcome::Run, P{"--odd-name"}, ""},
        ParseCase{{}, ParseOutcome::Run, P{}, ""},
        ParseCase{{"dome", "--help"}, ParseOutcome::Help, P{"dome"}, ""},
        ParseCase{{"-h"}, ParseOutcome::Help, P{}, ""},
        ParseCase{{"dome", "-h", "chrome"},
                  ParseOutcome::Help,
                  P{"dome", "chrome"},
                  ""},
        // After "--" every argument is a positional, "-h" too.
        ParseCase{{"--", "-h"}, ParseOutcome::Run, P{"-h"}, ""},
        ParseCase{{"--version"}, ParseOutcome::Version, P{}, ""},
        ParseCase{{"--version=1"},
                  ParseOutcome::Error,
                  P{},
                  "option --version takes no value"},
        // The picture is PNG whatever the case of its extension; any other
        // name is refused before the run, as a bad value.
        ParseCase{{"--screenshot", "a.png", "dome"},
                  ParseOutcome::Run,
                  P{"dome"},
                  ""},
        ParseCase{{"--screenshot=out/A.PNG", "dome"},
                  ParseOutcome::Run,
                  P{"dome"},
                  ""},
        ParseCase{{"--screenshot", "noext", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--screenshot: the picture is saved as PNG, so FILE must "
                  "end in .png, got 'noext'."},
        ParseCase{{"--screenshot", "a.jpg", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--screenshot: the picture"},
        ParseCase{{"--screenshot", "png", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--screenshot: the picture"},
        ParseCase{{"--screenshot", "dir.png/a", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--screenshot: the picture"},
        ParseCase{{"--screenshot", ".png", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--screenshot: the picture"},
        ParseCase{{"--bogus", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "unknown option --bogus"},
        ParseCase{{"dome", "--export"},
                  ParseOutcome::Error,
                  P{},
                  "option --export needs a value"},
        ParseCase{{"--no-window=yes", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "option --no-window takes no value"},
        ParseCase{{"--normals", "magic", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--normals"},
        ParseCase{{"--light=0", "dome"}, ParseOutcome::Error, P{}, "--light"},
        ParseCase{
            {"--light", "two", "dome"}, ParseOutcome::Error, P{}, "--light"},
        ParseCase{{"--specular", "0.5", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--specular"},
        ParseCase{{"--specular=-1,2", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--specular"},
        // Finite, but beyond what the single-precision shading can draw.
        ParseCase{{"--specular=1e300,2", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--specular: needs an intensity from 0 to 1000"},
        ParseCase{{"--specular=4e38,2", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--specular: needs an intensity from 0 to 1000"},
        ParseCase{{"--specular=0.5,10001", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--specular: needs an intensity from 0 to 1000 and a power "
                  "above 0 and at most 10000"},
        ParseCase{{"--specular=1000,10000", "dome"},
                  ParseOutcome::Run,
                  P{"dome"},
                  ""},
        ParseCase{{"--threads", "1", "dome"}, ParseOutcome::Run, P{"dome"}, ""},
        ParseCase{{"dome", "--threads=8"}, ParseOutcome::Run, P{"dome"}, ""},
        // 0 (one per core) is only the default; given explicitly, it is
        // refused.
        ParseCase{{"--threads=0", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--threads: expects a thread count from 1 to 1024, got '0'"},
        ParseCase{{"--threads", "many", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--threads: expects a thread count from 1 to 1024, got "
                  "'many'"},
        ParseCase{{"--threads=1025", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--threads: expects a thread count from 1 to 1024, got "
                  "'1025'"},
        ParseCase{{"--mesh-error", "0", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--mesh-error: expects a number of pixels above 0 and at "
                  "most 1000000, got '0'"},
        ParseCase{{"--mesh-error=nan", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--mesh-error: expects a number of pixels above 0"},
        ParseCase{{"--mesh-error", "0.5px", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--mesh-error: expects a number of pixels above 0"},
        ParseCase{{"--no-window", "--screenshot", "a.png", "dome"},
                  ParseOutcome::Error,
                  P{},
                  "--no-window and --screenshot"}));

// Mixes the "--name=value" and "--name value" forms with plain flags and puts the object among
// them, so a value taken from the wrong argument shows up in some field. "out dir" is one
// argument, as no shell splits it.
TEST(OptionValues, ReachTheirFields) {
  CommandLine commandLine;
  std::string error;
  ASSERT_EQ(parse({"--specular=0.25,16",
                   "dome",
                   "--light",
                   "3",
                   "--normals=robust",
                   "--integrator",
                   "poisson",
                   "--texture",
                   "albedo",
                   "--mask",
                   "--export",
                   "out dir",
                   "--threads",
                   "8",
                   "--quiet",
                   "--mesh-error=0.25",
                   "--no-calibration"},
                  commandLine,
                  error),
            ParseOutcome::Run)
      << error;
  const Options& o = commandLine.options;
  // One option fills two fields: "0.25,16" is split at the comma into intensity and power. The
  // fallback of -1 makes an unset field fail the comparison instead of being read while empty.
  EXPECT_DOUBLE_EQ(o.specularIntensity.value_or(-1), 0.25);
  EXPECT_DOUBLE_EQ(o.specularPower.value_or(-1), 16.0);
  EXPECT_EQ(o.light, 3);
  EXPECT_EQ(o.normals, "robust");
  EXPECT_EQ(o.integrator, "poisson");
  EXPECT_EQ(o.texture, "albedo");
  EXPECT_TRUE(o.mask);
  EXPECT_EQ(o.exportDirectory, "out dir");
  EXPECT_EQ(o.threads, 8);
  // The one flag here that was not given; it must stay false although its neighbours are set.
  EXPECT_FALSE(o.noWindow);
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.noCalibration);
  EXPECT_DOUBLE_EQ(o.meshError, 0.25);
}

// Pins what a run with no options gets, so changing a default in Options has to be repeated here
// on purpose.
TEST(OptionValues, DefaultsAreTheUnoptionedPipeline) {
  CommandLine commandLine;
  std::string error;
  ASSERT_EQ(parse({"dome"}, commandLine, error), ParseOutcome::Run);
  const Options& o = commandLine.options;
  EXPECT_EQ(o.normals, "least-squares");
  EXPECT_EQ(o.integrator, "fft");
  EXPECT_EQ(o.texture, "median");
  // The flags are joined, so a failure says that one of them is on but not which.
  EXPECT_FALSE(o.mask || o.noWindow || o.fitSpecular || o.help);
  EXPECT_FALSE(o.version || o.quiet || o.noCalibration);
  EXPECT_TRUE(o.exportDirectory.empty() && o.screenshotFile.empty());
  EXPECT_FALSE(o.specularIntensity.has_value());
  EXPECT_EQ(o.threads, 0) << "0: one thread per core";
}

// The program's own status and first lines, for the same table's extremes.
struct ProgramCase {
  // Without the program itself, which the test puts in front.
  std::vector<std::string> arguments;
  // In this table 0 goes with a request that was answered, 255 with a refused command line, and 1
  // with a valid one for which no images were found.
  int status;
  // Only first lines are compared, so an empty string here means that the stream printed nothing
  // or began with a line break; later lines go unchecked.
  std::string outFirst;
  std::string errFirst;
};

class OptionProgram : public ::testing::TestWithParam<ProgramCase> {};

// Covers what the parser tests cannot: which stream a message goes to, its "Error: " prefix and
// the exit status.
TEST_P(OptionProgram, StatusAndFirstLine) {
  // Keeps sets installed on the machine out of the result; the "cat" row depends on finding no
  // images. It must outlive the run below.
  lumevo_test::TempDir root;
  std::vector<std::string> argv = {builtProgram("apps/lumevo/lumevo")};
  argv.insert(
      argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const auto result = runProgram(argv, {{"LUMEVO_DATA_ROOT", root.path()}});
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  EXPECT_EQ(firstLine(result.out), GetParam().outFirst) << result.out;
  EXPECT_EQ(firstLine(result.err), GetParam().errFirst) << result.err;
}

// In the row with too many arguments, taking out --no-window leaves four positionals where the
// synopsis allows three. The scale 2 has been read by then, so its message is on standard output
// although the usage text follows on standard error.
INSTANTIATE_TEST_SUITE_P(
    CommandLines,
    OptionProgram,
    ::testing::Values(
        ProgramCase{{"--help"}, 0, kSynopsis, ""},
        ProgramCase{{"-h"}, 0, kSynopsis, ""},
        ProgramCase{{"--version"}, 0, "lumevo " LUMEVO_TEST_VERSION, ""},
        // Refused while the options are read: no stage says a word.
        ProgramCase{{"--screenshot", "noext", "dome"},
                    255,
                    "",
                    "Error: --screenshot: the picture is saved as PNG, so "
                    "FILE must end in .png, got 'noext'."},
        ProgramCase{
            {"--bogus", "dome"}, 255, "", "Error: unknown option --bogus."},
        ProgramCase{{"--mesh-error", "-1", "dome"},
                    255,
                    "",
                    "Error: --mesh-error: expects a number of pixels above 0 "
                    "and at most 1000000, got '-1'."},
        // Options do not count as arguments: this is still too many.
        ProgramCase{{"a", "--no-window", "b", "2", "c"},
                    255,
                    "The images will be scaled to 1/2 of their original "
                    "resolution in each axis.",
                    kUsageFirstLine},
        ProgramCase{{"--no-window"}, 255, "", kUsageFirstLine},
        // A valid command line without data still stops as it always did.
        ProgramCase{{"--no-window", "cat"},
                    1,
                    "",
                    "Error: No calibration images could be loaded."}));

// Ties three lists together: a row added to the option table fails here until the README names it
// as well.
TEST(OptionHelp, ListsEveryOptionOfTheTableOnceAndTheReadmeDoesToo) {
  std::ostringstream help;
  printOptionHelp(help);
  // Read from the source tree, so the test does not depend on the working directory. If the file
  // cannot be opened the text stays empty and every row fails its README check.
  std::ifstream readmeFile(std::string(LUMEVO_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << readmeFile.rdbuf();
  for (const OptionRow& row : optionTable()) {
    const std::string name = row.name;
    const std::string& text = help.str();
    // The two spaces before and the one after pick out the option's own entry: a mention within a
    // sentence has one space before it, and a longer name with the same beginning has no space at
    // that point.
    const std::size_t at = text.find("  " + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    // Starting one past the first hit finds a second entry. If there was no first hit, npos + 1
    // wraps to 0 and the whole text is searched again without success, so only the check above
    // fails.
    EXPECT_EQ(text.find("  " + name + " ", at + 1), std::string::npos) << name;
    // The closing backtick is left out so that an option written together with its value, such as
    // "`--threads N`", counts too.
    EXPECT_NE(readme.str().find("`" + name), std::string::npos)
        << name << " is not in README.md";
  }
}

// What the program itself prints for --help, not only the table's printer.
TEST(OptionHelp, TheProgramsHelpListsTheThreadCount) {
  const auto result =
      runProgram({builtProgram("apps/lumevo/lumevo"), "--help"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The leading line break requires the entry to start a line of the output.
  EXPECT_NE(result.out.find("\n  --threads N "), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Use N threads in all"), std::string::npos)
      << result.out;
}

// --help says where the sets are read from, as an absolute path, and how to
// move it: a new user's first question when the run finds no photograph.
TEST(OptionHelp, NamesTheDataRootInUseAndHowToSetIt) {
  struct Case {
    const char* name;
    std::string root;   // LUMEVO_DATA_ROOT; empty: unset
    std::string shown;  // what the help names
  };
  lumevo_test::TempDir cwd;
  // Resolves symbolic links in the temporary path, since the program may report its working
  // directory in resolved form and the expected text is compared character by character.
  const std::string canonicalCwd =
      std::filesystem::canonical(cwd.path()).string();
  // The shown path is absolute and ends in a slash in each case: "/srv/sets" gains only the slash,
  // while "mine" is joined to the working directory and becomes the canonical path plus "/mine/".
  // The test creates none of these directories, so help must not depend on their existence.
  for (const Case& c : {Case{"Default", "", canonicalCwd + "/data/"},
                        Case{"Absolute", "/srv/sets", "/srv/sets/"},
                        Case{"Relative", "mine", canonicalCwd + "/mine/"}}) {
    // The last argument sets the child's working directory, against which the default and the
    // relative root are resolved.
    const auto result =
        runProgram({builtProgram("apps/lumevo/lumevo"), "--help"},
                   {{"LUMEVO_DATA_ROOT", c.root}},
                   canonicalCwd);
    EXPECT_EQ(result.status, 0) << c.name << result.err;
    EXPECT_EQ(firstLine(result.out), kSynopsis) << c.name;
    // The label before and the line break after enclose the path, so a missing slash or anything
    // added behind it fails.
    EXPECT_NE(result.out.find("Data root: " + c.shown + "\n"),
              std::string::npos)
        << c.name << "\n"
        << result.out;
    EXPECT_NE(result.out.find("LUMEVO_DATA_ROOT"), std::string::npos);
    EXPECT_NE(result.out.find("--data-root DIR"), std::string::npos);
    // The usage text of a wrong argument count follows the synopsis.
    EXPECT_NE(result.out.find(kUsageFirstLine), std::string::npos);
  }
}

}  // namespace
