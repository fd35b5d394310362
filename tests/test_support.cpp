/*
 * Support code that lets tests observe effects outside their own process state: temporary files,
 * the standard streams, child programs, terminals, displays and environment variables. Output is
 * caught by pointing file descriptors at temporary files and reading those back by name, both
 * around a function in this process and for a forked program. Reports made through a reporter are
 * instead collected as events and split into the same pair of texts. Directories and environment
 * variables are tied to objects whose destructors undo the change, while a terminal is handed to
 * the caller to close.
 */
#include "test_support.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <sstream>

namespace lumevo_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern =
      (fs::temp_directory_path() / "lumevo-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, which is why the pattern is a mutable string. On
  // failure path_ stays empty, and the destructor then removes nothing.
  char* made = mkdtemp(pattern.data());
  path_ = made != nullptr ? std::string(made) + "/" : std::string();
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    // With an error code remove_all reports a failed removal there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

std::string sharedDataDirectory() {
  const char* fromEnvironment = std::getenv("LUMEVO_SHARED_DATA");
  // The environment wins over the path compiled in. A directory given as "/data" comes back as
  // "/data/"; the empty check also has to come before back(), which needs a character.
  std::string dir =
      fromEnvironment != nullptr ? fromEnvironment : LUMEVO_SHARED_DATA;
  if (dir.empty() || !fs::is_directory(dir)) return std::string();
  if (dir.back() != '/') dir += '/';
  return dir;
}

void copyTree(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  fs::copy(from,
           to,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Shared data is read-only; the copies must be writable and removable.
  for (const auto& entry : fs::recursive_directory_iterator(to)) {
    fs::permissions(
        entry.path(), fs::perms::owner_write, fs::perm_options::add);
  }
  // The recursive iterator visits what is below `to` but not `to` itself, and entries can only be
  // removed from a directory that is writable.
  fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
}

namespace {

// The readers end a numbered set at its first missing file; OpenCV's warning
// about that expected miss would otherwise land in every captured stderr.
const bool kQuietOpenCv = [] {
  // Runs while the program's globals are initialised; the constant exists only to trigger the
  // call.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  return true;
}();

// Works on the descriptor, so it catches C++ streams, C stdio and direct writes to fd alike.
std::string captureFd(int fd,
                      std::FILE* cstream,
                      std::ostream& cppstream,
                      const std::function<void()>& fn) {
  // Text buffered before the call must leave now, or it would end up in the capture.
  cppstream.flush();
  std::fflush(cstream);
  char name[] = "/tmp/lumevo-capture-XXXXXX";
  int tmp = mkstemp(name);
  int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  // Flushed again before the descriptor is restored; otherwise the last of fn's output would go to
  // the real stream.
  cppstream.flush();
  std::fflush(cstream);
  dup2(saved, fd);
  close(saved);
  close(tmp);
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  unlink(name);
  return text.str();
}

}  // namespace

std::string captureStdout(const std::function<void()>& fn) {
  return captureFd(STDOUT_FILENO, stdout, std::cout, fn);
}

std::string captureStderr(const std::function<void()>& fn) {
  return captureFd(STDERR_FILENO, stderr, std::cerr, fn);
}

Output captureOutput(const std::function<void()>& fn) {
  Output output;
  // The captures nest without disturbing each other because each replaces a different descriptor.
  output.err = captureStderr([&] { output.out = captureStdout(fn); });
  return output;
}

Output reportedBy(const std::function<void(Reporter& reporter)>& fn) {
  Reporter reporter;
  ReportRecorder recorder(reporter);
  fn(reporter);
  Output output;
  for (const ReportEvent& event : recorder.events()) {
    const bool toError =
        event.kind == ReportKind::kWarning || event.kind == ReportKind::kError;
    (toError ? output.err : output.out) += event.text;
    // A line that calls itself a warning or an error is reported as one, so
    // that whoever reads the events by kind finds it.
    const bool saysWarning = event.text.rfind("Warning: ", 0) == 0;
    // rfind from position 0 can match only at the start, so "Error: " later in a line does not
    // count.
    const bool saysError = event.text.rfind("Error: ", 0) == 0;
    if ((saysWarning && event.kind != ReportKind::kWarning) ||
        (saysError && event.kind != ReportKind::kError)) {
      ADD_FAILURE() << "reported as the wrong kind: " << event.text;
    }
  }
  return output;
}

int lineCount(const std::string& text) {
  // Text after the last line feed is not counted: "a\nb" gives 1.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Forks and calls execv, which does not search PATH. The output goes to files rather than pipes,
// so the child cannot block on a full pipe while the parent waits.
CommandResult runProgram(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::string& cwd) {
  CommandResult result;
  char outName[] = "/tmp/lumevo-out-XXXXXX";
  char errName[] = "/tmp/lumevo-err-XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 127 stands
    // for a failed chdir as well as a failed execv.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A failed fork or a child ended by a signal leaves status at its initial -1.
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  close(outFd);
  close(errFd);
  auto slurp = [](const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    unlink(name);
    return text.str();
  };
  result.out = slurp(outName);
  result.err = slurp(errName);
  return result;
}

int terminalAsStandardInput(const std::string& typed) {
  // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return -1;
  const char* name = nullptr;
  // The order matters: the far end can be opened only once granted and unlocked, and the typed
  // text is written after stdin has been attached to it.
  if (grantpt(master) != 0 || unlockpt(master) != 0 ||
      (name = ptsname(master)) == nullptr ||
      std::freopen(name, "r", stdin) == nullptr ||
      write(master, typed.data(), typed.size()) !=
          static_cast<ssize_t>(typed.size())) {
    close(master);
    return -1;
  }
  return master;
}

std::string builtProgram(const std::string& relativePath) {
  const char* fromEnvironment = std::getenv("LUMEVO_BINARY_DIR");
  std::string dir =
      fromEnvironment != nullptr ? fromEnvironment : LUMEVO_BINARY_DIR;
  return dir + "/" + relativePath;
}

bool haveDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  // A virtual X server refuses connections for a moment while it resets after
  // its last client has left; a display that is there answers within that.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Display* display = XOpenDisplay(nullptr);
    if (display != nullptr) {
      XCloseDisplay(display);
      return true;
    }
    // Twenty failed attempts wait 100 ms each, so a display that is set but unreachable costs at
    // least two seconds.
    usleep(100 * 1000);
  }
  return false;
}

bool underCi() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  const std::string ci = value;
  // The comparison is exact, so "False" or "no" still counts as CI.
  return !ci.empty() && ci != "0" && ci != "false";
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value)
    : name_(name) {
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  // Copied before setenv, which may invalidate the pointer from getenv. had_ tells a variable that
  // was unset from one set to an empty string.
  if (had_) old_ = old;
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace lumevo_test
