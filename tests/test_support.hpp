#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "reporter.hpp"

namespace lumevo_test {

// A fresh, empty directory below the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Ends with '/'.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ../shared/data beside the source tree (or LUMEVO_SHARED_DATA from the
// environment), ending with '/'; empty when it is not there.
std::string sharedDataDirectory();

// Copies a directory tree (cp -r semantics for the directory's contents).
void copyTree(const std::string& from, const std::string& to);

// Runs fn and returns what it wrote to std::cout / std::cerr (and to C stdio
// for the stdout capture, which goes through the file descriptor).
std::string captureStdout(const std::function<void()>& fn);
std::string captureStderr(const std::function<void()>& fn);

// True when an X display can be opened. Outside CI a test without one skips;
// under CI a missing display is a failure, so it never passes silently.
bool haveDisplay();

// True when the tests run under CI: the variable CI is set to anything but
// "", "0" or "false" (the way CI services set it: "true", "1", "yes"). The one
// rule every guard below reads, so no test can tell CI apart differently.
bool underCi();

// What a call wrote to standard output and standard error.
struct Output {
  std::string out;
  std::string err;
};

// Runs fn with both standard streams captured.
Output captureOutput(const std::function<void()>& fn);

// Runs fn with a reporter of its own, which fn hands to the code under test,
// and returns what was reported as the console would show it: progress and
// information as `out`, warnings and errors as `err`, each in the order
// said. Nothing reaches the console, so a line that does (a call that fell
// back on the console reporter) is missing here. A report beginning
// "Warning: " or "Error: " that is not of that kind fails the test.
Output reportedBy(const std::function<void(Reporter& reporter)>& fn);

// Number of line feeds in text.
int lineCount(const std::string& text);

// Result of running a program to its end.
struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the given arguments, standard input from
// /dev/null, extra environment variables (an empty value unsets one), and, when
// cwd is not empty, that working directory.
CommandResult runProgram(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env = {},
    const std::string& cwd = "");

// Makes standard input the far end of a new pseudo-terminal, as a person at
// a terminal would have it, with `typed` already typed into it (end it with
// a line feed: the terminal hands lines over whole). Returns the terminal's
// own end, to close when done, or -1 when no terminal could be made.
int terminalAsStandardInput(const std::string& typed);

// Path of a program built by this project, e.g. "apps/lumevo/lumevo".
std::string builtProgram(const std::string& relativePath);

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace lumevo_test

// Skips the test (or fails it under CI, see underCi) when no display is
// available.
#define LUMEVO_REQUIRE_DISPLAY()                                          \
  do {                                                                    \
    if (!::lumevo_test::haveDisplay()) {                                  \
      if (::lumevo_test::underCi()) {                                     \
        FAIL() << "no X display under CI; run the tests under xvfb-run";  \
      }                                                                   \
      GTEST_SKIP() << "no X display; run under xvfb-run to include this"; \
    }                                                                     \
  } while (0)

// Skips the test (or fails it under CI) when ../shared/data is not there, so
// that a CI run without the photographs never passes silently.
#define LUMEVO_REQUIRE_SHARED_DATA()                                      \
  do {                                                                    \
    if (::lumevo_test::sharedDataDirectory().empty()) {                   \
      if (::lumevo_test::underCi()) {                                     \
        FAIL() << "../shared/data not found under CI; the real-data "     \
                  "tests need it (or LUMEVO_SHARED_DATA)";                \
      }                                                                   \
      GTEST_SKIP() << "../shared/data not found; real-data test skipped"; \
    }                                                                     \
  } while (0)
