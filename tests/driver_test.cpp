/*
 * Runs the built lumevo program as a child process and compares its exit status and output streams
 * with the expected text. A test makes a temporary directory, hands it over as LUMEVO_DATA_ROOT or
 * as the working directory, and starts the program through runProgram. The runs here are expected
 * to fail: with 255 when the argument count is wrong, and with 1 when the calibration images are
 * missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "test_support.hpp"

namespace {

using lumevo_test::builtProgram;
using lumevo_test::runProgram;

// Tests compare this with the whole of standard error, so the blank line and the final newline
// count too.
const char kUsage[] =
    "Enter the name of the object followed by the calibration set to use.\n\n"
    "The images can be scaled down by providing a number.\n"
    "For instance, entering 2 will scale the x and y axes by 1/2.\n";

const char kScaleTwo[] =
    "The images will be scaled to 1/2 of their original resolution in each "
    "axis.\n";

std::string lumevo() { return builtProgram("apps/lumevo/lumevo"); }

TEST(lumevoCommandLine, NoArgumentPrintsOnlyTheUsage) {
  lumevo_test::TempDir root;
  const auto result =
      runProgram({lumevo()}, {{"LUMEVO_DATA_ROOT", root.path()}});
  // A process status keeps eight bits, so a program that returns -1 is seen here as 255.
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kUsage);
}

struct ArgumentCase {
  std::string scale;
  bool printsScaleLine;
};

class lumevoTooManyArguments : public ::testing::TestWithParam<ArgumentCase> {};

// The scale factor is parsed before the argument count is checked, so a
// valid factor is announced even when the usage text follows.
TEST_P(lumevoTooManyArguments, ScaleLineOnlyForFactorsOfTwoOrMore) {
  lumevo_test::TempDir root;
  const auto result =
      runProgram({lumevo(), "cat", "chrome", GetParam().scale, "extra"},
                 {{"LUMEVO_DATA_ROOT", root.path()}});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, kUsage);
  if (GetParam().printsScaleLine) {
    // std::stoi skips leading blanks and stops at the first character that cannot continue the
    // number, so "  7" gives 7, "3abc" gives 3 and "2.5" gives 2, as is expected of the program.
    EXPECT_EQ(result.out,
              "The images will be scaled to 1/" +
                  std::to_string(std::stoi(GetParam().scale)) +
                  " of their original resolution in each axis.\n");
  } else {
    EXPECT_EQ(result.out, "");
  }
}

// 99999999999 does not fit a 32-bit int; it is expected to count as no number, so no scale line is
// printed.
INSTANTIATE_TEST_SUITE_P(Factors,
                         lumevoTooManyArguments,
                         ::testing::Values(ArgumentCase{"2", true},
                                           ArgumentCase{"3abc", true},
                                           ArgumentCase{"  7", true},
                                           ArgumentCase{"1", false},
                                           ArgumentCase{"0", false},
                                           ArgumentCase{"-4", false},
                                           ArgumentCase{"two", false},
                                           // The rule README states: a
                                           // leading whole number, or 1.
                                           ArgumentCase{"2x", true},
                                           ArgumentCase{"2.5", true},
                                           ArgumentCase{"+3", true},
                                           ArgumentCase{"x2", false},
                                           ArgumentCase{"99999999999", false},
                                           ArgumentCase{"", false}));

TEST(lumevoCommandLine, FourArgumentsWithScaleTwo) {
  lumevo_test::TempDir root;
  const auto result = runProgram({lumevo(), "a", "b", "2", "c"},
                                 {{"LUMEVO_DATA_ROOT", root.path()}});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, kScaleTwo);
}

// One argument: the calibration set is "chrome" below the data root, whose
// missing trailing separator is added. Without images the run cannot go on.
TEST(lumevoCommandLine, MissingDataStopsWithStatusOne) {
  lumevo_test::TempDir root;
  std::string withoutSlash = root.path();
  // path() ends in a separator, which other tests rely on when they append names; it is dropped
  // here so that the program has to add one.
  withoutSlash.pop_back();
  const auto result =
      runProgram({lumevo(), "cat"}, {{"LUMEVO_DATA_ROOT", withoutSlash}});
  EXPECT_EQ(result.status, 1);
  // rfind with position 0 matches at the start or not at all, so the mask message has to be the
  // first output.
  EXPECT_EQ(result.out.rfind("\nThe calibration mask could not be found.\n", 0),
            0u)
      << result.out;
  EXPECT_NE(result.out.find("0 calibration images have been loaded.\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("Error: No calibration images could be loaded.\n"),
            std::string::npos);
  EXPECT_EQ(result.err.find("Segmentation"), std::string::npos);
}

TEST(lumevoCommandLine, DefaultDataRootIsRelativeToTheWorkingDirectory) {
  lumevo_test::TempDir cwd;
  const std::string dir = cwd.path() + "data/2017-12-04/chrome/";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(cv::imwrite(dir + "chrome.mask.png",
                          cv::Mat(8, 8, CV_8UC1, cv::Scalar(255))));
  // The last argument is the child's working directory. The message checked below names the mask
  // by a relative path, so it was found from there.
  const auto result =
      runProgram({lumevo(), "cat"}, {{"LUMEVO_DATA_ROOT", ""}}, cwd.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("The calibration mask has been loaded from "
                            "data/2017-12-04/chrome/chrome.mask.png\n"),
            std::string::npos)
      << result.out;
}

}  // namespace
