/*
 * Tests the helpers that other tests rely on: the rule that recognises CI, and the collection of
 * reports by stream and kind. The CI cases change the real environment variable through an object
 * that puts the former state back. The reporter cases run the helper inside a console capture, or
 * expect the failure it raises.
 */
#include "test_support.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// CI as the environment has it for the life of the object; nullopt unsets it.
class CiVariable {
 public:
  explicit CiVariable(const std::optional<std::string>& value) {
    const char* old = std::getenv("CI");
    // The old value is copied before the variable changes; an empty optional records that it was
    // unset, which differs from "".
    if (old != nullptr) old_ = old;
    if (value) {
      setenv("CI", value->c_str(), 1);
    } else {
      unsetenv("CI");
    }
  }
  ~CiVariable() {
    if (old_) {
      setenv("CI", old_->c_str(), 1);
    } else {
      unsetenv("CI");
    }
  }
  CiVariable(const CiVariable&) = delete;
  CiVariable& operator=(const CiVariable&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(underCi, AnyValueButEmptyZeroOrFalseMeansCi) {
  struct Case {
    std::optional<std::string> value;
    bool ci;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {"0", false},
      {"false", false},
      {"true", true},
      {"1", true},
      {"yes", true},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so CI is restored before the next case sets it.
    CiVariable ci(c.value);
    EXPECT_EQ(lumevo_test::underCi(), c.ci) << (c.value ? *c.value : "unset");
  }
}

// A reporter handed down reaches what the call reports, split by stream as
// the console would split it, and nothing reaches the console.
TEST(reportedBy, SplitsTheReportsByStreamInTheirOrder) {
  // Declared outside because the captured function returns nothing; the outer capture sees only
  // what bypassed the reporter.
  lumevo_test::Output reported;
  const lumevo_test::Output console = lumevo_test::captureOutput([&] {
    reported = lumevo_test::reportedBy([](Reporter& reporter) {
      reporter.info() << "one\n";
      reporter.warning() << "Warning: two" << std::endl;
      reporter.progress() << "three\n";
      reporter.error() << "Error: four" << std::endl;
    });
  });
  EXPECT_EQ(reported.out, "one\nthree\n");
  EXPECT_EQ(reported.err, "Warning: two\nError: four\n");
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.err, "");
}

// The macro passes only if exactly one non-fatal failure containing the given text occurs. The
// first report would land in `err` either way, so the stream alone would not reveal its wrong
// kind.
TEST(reportedBy, ALineOfTheWrongKindFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(lumevo_test::reportedBy([](Reporter& reporter) {
                            reporter.error() << "Warning: misfiled\n";
                          }),
                          "wrong kind");
  EXPECT_NONFATAL_FAILURE(lumevo_test::reportedBy([](Reporter& reporter) {
                            reporter.info() << "Error: misfiled\n";
                          }),
                          "wrong kind");
}

}  // namespace
