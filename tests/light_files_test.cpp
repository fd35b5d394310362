/*
 * Writes small text and JSON files into a temporary folder, reads them through the light-file
 * readers and checks either the float matrix that comes back, one row per light, or the place and
 * reason given in the refusal. Accepted and refused forms are tables of cases, each table run by
 * one parameterised test. The last two tests go further: they synthesise a data set, run the stage
 * on it and hold the lights read from a file against those found on the chrome sphere.
 */
#include "light_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <string>

#include "psm_synth.hpp"
#include "run_documents.hpp"
#include "stage_runs.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::TempDir;

// Binary mode keeps the "\r\n" and tabs of a case exactly as typed. The stream closes on return,
// so the text is complete on disk before a reader opens the path.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The cosine is clamped because rounding can carry it just past 1 for parallel vectors, where acos
// would give NaN. Neither vector may be zero, since both lengths divide.
double angleDegrees(const cv::Vec3d& a, const cv::Vec3d& b) {
  const double c = a.dot(b) / (cv::norm(a) * cv::norm(b));
  return std::acos(std::max(-1.0, std::min(1.0, c))) * 180.0 / CV_PI;
}

// Rows of the light-direction matrix a file gives, and the frame it maps
// onto: camera-frame x (right), y (up), z (towards the camera) become
// (-y, x, z), row axis down.
struct DirectionCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold only
  // letters and digits.
  const char* name;
  const char* text;
  // Expected rows in file order, already of unit length and in the matrix frame, not the camera
  // frame of the text.
  std::vector<cv::Vec3f> rows;
};

class ReadLightDirections : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(ReadLightDirections, GivesTheMatrixRowsOfTheCameraFrame) {
  TempDir dir;
  const std::string path = dir.path() + "lights.txt";
  writeText(path, GetParam().text);
  LightFile lights;
  std::string error;
  ASSERT_TRUE(readLightDirectionsFile(path, lights, &error)) << error;
  // This must stop the test on a mismatch: the loop below indexes the expected rows by the
  // matrix's row number.
  ASSERT_EQ(lights.values.rows, static_cast<int>(GetParam().rows.size()));
  ASSERT_EQ(lights.values.type(), CV_32F);
  for (int i = 0; i < lights.values.rows; ++i) {
    const cv::Vec3f got(lights.values.at<float>(i, 0),
                        lights.values.at<float>(i, 1),
                        lights.values.at<float>(i, 2));
    // The texts are mostly not of unit length, so this holds the reader to normalising: "0 0 2"
    // has to come back as (0, 0, 1).
    EXPECT_NEAR(cv::norm(got), 1.0, 1e-6) << i;
    EXPECT_LT(cv::norm(got - GetParam().rows[i]), 1e-6) << i << ": " << got;
  }
}

// The components of (1, 0, 1) and of (1, 1, 1) once scaled to unit length: 1/sqrt(2) and
// 1/sqrt(3).
const float kHalf = static_cast<float>(std::sqrt(0.5));
const float kThird = static_cast<float>(std::sqrt(1.0 / 3.0));

// Worked through for "0 -1 1": x = 0, y = -1, z = 1 maps to (1, 0, 1), which scales to (kHalf, 0,
// kHalf). The lone 3 in the second case is a count, not a light, and commas, tabs and a carriage
// return all pass as separators. Squaring 1e308 overflows a double, so a length taken directly
// would be infinite; the expected row needs the values scaled down first. The last JSON entry has
// no "index" and is still accepted in its place.
INSTANTIATE_TEST_SUITE_P(
    Forms,
    ReadLightDirections,
    ::testing::Values(
        // A light to the right lies along the columns; one above lies
        // against the rows, which run down.
        DirectionCase{"Plain",
                      "1 0 1\n0 1 1\n0 0 1\n",
                      {{0, kHalf, kHalf}, {-kHalf, 0, kHalf}, {0, 0, 1}}},
        DirectionCase{"CountLineCommentsAndBlanks",
                      "# measured 2017\n3\n\n 0 0 2  # straight on\n"
                      "1,0,1\n\t0\t-1\t1\r\n",
                      {{0, 0, 1}, {0, kHalf, kHalf}, {kHalf, 0, kHalf}}},
        DirectionCase{"NearTheLimitsOfADouble",
                      "1e308 1e308 1e308\n",
                      {{-kThird, kThird, kThird}}},
        DirectionCase{"WorldAxesOfAJsonWithoutDirection",
                      "{\"lights\": [{\"index\": 0, \"world\": [1, 0, 1]},\n"
                      " {\"index\": 1, \"world\": [0, 1, 1]},\n"
                      " {\"world\": [0, 0, 1]}]}\n",
                      {{0, kHalf, kHalf}, {-kHalf, 0, kHalf}, {0, 0, 1}}}),
    [](const ::testing::TestParamInfo<DirectionCase>& info) {
      return std::string(info.param.name);
    });

// Each refusal names the file and the line the fault is on.
struct BadFileCase {
  const char* name;
  const char* text;
  const char* where;  // "line L"
  const char* fragment;
};

class RefusedLightDirections : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(RefusedLightDirections, NameTheFileAndLine) {
  TempDir dir;
  const std::string path = dir.path() + "light_directions.txt";
  writeText(path, GetParam().text);
  LightFile lights;
  std::string error;
  EXPECT_FALSE(readLightDirectionsFile(path, lights, &error));
  EXPECT_NE(error.find(path + " " + GetParam().where + ": "), std::string::npos)
      << error;
  EXPECT_NE(error.find(GetParam().fragment), std::string::npos) << error;
  // Several cases begin with a good light, as "Zero" does, so this also shows that a refusal
  // leaves no partly read rows behind.
  EXPECT_TRUE(lights.values.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults,
    RefusedLightDirections,
    ::testing::Values(
        BadFileCase{"Zero", "0 0 1\n0 0 0\n0 1 1\n", "line 2", "zero"},
        BadFileCase{"NotFinite", "0 0 1\n\nnan 0 1\n", "line 3", "not finite"},
        BadFileCase{"Infinite", "inf 0 1\n", "line 1", "not finite"},
        BadFileCase{"Behind", "0 0 1\n1 0 0\n", "line 2", "behind"},
        // Found by fuzzing: z is positive as a double, zero as a float.
        BadFileCase{"FloatUnderflow", "2e47 13 0.9\n", "line 1", "behind"},
        BadFileCase{"TwoNumbers", "0 0 1\n0.5 1\n", "line 2", "three numbers"},
        BadFileCase{"Word", "0 0 1\n0 0 one\n", "line 2", "three numbers"},
        BadFileCase{"CountDisagrees",
                    "3\n0 0 1\n0 1 1\n",
                    "line 1",
                    "declares 3 lights, but 2 follow"},
        BadFileCase{"JsonBehind",
                    "{\"lights\": [\n {\"direction\": [0, 0, 1]},\n"
                    " {\"direction\": [0, 0, -1]}]}",
                    "line 3",
                    "behind"},
        BadFileCase{"JsonOutOfOrder",
                    "{\"lights\": [\n {\"index\": 1, \"direction\": [0, 0, 1]}"
                    "]}",
                    "line 2",
                    "another \"index\""},
        BadFileCase{"JsonCut",
                    "{\"lights\": [\n {\"direction\": [0, 0, 1]",
                    "line 2",
                    "expected"}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) {
      return std::string(info.param.name);
    });

TEST(readLightDirectionsFile, AMissingFileIsNamed) {
  TempDir dir;
  LightFile lights;
  std::string error;
  EXPECT_FALSE(
      readLightDirectionsFile(dir.path() + "none.txt", lights, &error));
  EXPECT_NE(error.find(dir.path() + "none.txt"), std::string::npos) << error;
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(readLightDirectionsFile, DeepNestingIsRefusedNotRecursedInto) {
  TempDir dir;
  const std::string path = dir.path() + "lights.json";
  // A parser that calls itself for each bracket could run out of stack here and end the whole test
  // process, so the depth has to be limited before the text is followed to its end.
  writeText(path, "{\"lights\": " + std::string(100000, '[') + "\n");
  LightFile lights;
  std::string error;
  EXPECT_FALSE(readLightDirectionsFile(path, lights, &error));
  EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
}

TEST(lightFileMatches, ACountOtherThanThePhotographsNamesTheLastLine) {
  TempDir dir;
  const std::string path = dir.path() + "lights.txt";
  writeText(path, "0 0 1\n0 1 1\n\n1 0 1\n");
  LightFile lights;
  std::string error;
  ASSERT_TRUE(readLightDirectionsFile(path, lights, &error)) << error;
  EXPECT_TRUE(lightFileMatches(path, lights, 3, "lights", &error));
  EXPECT_FALSE(lightFileMatches(path, lights, 12, "lights", &error));
  EXPECT_NE(error.find(path + " line 4: the file gives 3 lights, but there "
                              "are 12 photographs."),
            std::string::npos)
      << error;
}

struct IntensityCase {
  const char* name;
  const char* text;
  bool accepted;
  // An empty fragment is found in any string, so for accepted cases this check passes whatever the
  // error holds.
  const char* fragment;  // of the error, or of nothing
};

class ReadLightIntensities : public ::testing::TestWithParam<IntensityCase> {};

TEST_P(ReadLightIntensities, OneOrThreePositiveValuesPerLine) {
  TempDir dir;
  const std::string path = dir.path() + "light_intensities.txt";
  writeText(path, GetParam().text);
  LightFile intensities;
  std::string error;
  EXPECT_EQ(readLightIntensitiesFile(path, intensities, &error),
            GetParam().accepted)
      << error;
  EXPECT_NE(error.find(GetParam().fragment), std::string::npos) << error;
  // All accepted cases share these expected values, so a new one must also describe a grey 0.5
  // followed by 1, 2, 3. Exact comparison works because these numbers have exact float forms.
  if (GetParam().accepted) {
    ASSERT_EQ(intensities.values.rows, 2);
    EXPECT_EQ(intensities.values.at<float>(0, 0), 0.5f);
    // A single value on a line fills all three channels, so the third column repeats the first.
    EXPECT_EQ(intensities.values.at<float>(0, 2), 0.5f);
    EXPECT_EQ(intensities.values.at<float>(1, 0), 1.0f);
    EXPECT_EQ(intensities.values.at<float>(1, 1), 2.0f);
    EXPECT_EQ(intensities.values.at<float>(1, 2), 3.0f);
  }
}

// One zero channel is enough to refuse a line, as "0 1 1" shows. 1e300 is finite as a double but
// beyond the largest float, about 3.4e38, so it gets a message of its own instead of "not finite".
INSTANTIATE_TEST_SUITE_P(
    Forms,
    ReadLightIntensities,
    ::testing::Values(
        IntensityCase{"GreyAndColour", "0.5\n1 2 3\n", true, ""},
        IntensityCase{"Commented", "# r g b\n0.5 0.5 0.5\n\n1,2,3\n", true, ""},
        IntensityCase{"Zero",
                      "1\n0 1 1\n",
                      false,
                      "line 2: the brightness "
                      "must be above 0"},
        IntensityCase{"Negative",
                      "-1\n",
                      false,
                      "line 1: the brightness "
                      "must be above 0"},
        IntensityCase{"NotFinite",
                      "1\nnan\n",
                      false,
                      "line 2: the brightness "
                      "is not finite"},
        IntensityCase{"BeyondFloat",
                      "1e300\n",
                      false,
                      "line 1: the "
                      "brightness is out"},
        IntensityCase{"TwoValues",
                      "1 2\n",
                      false,
                      "line 1: expected one "
                      "value or three"}),
    [](const ::testing::TestParamInfo<IntensityCase>& info) {
      return std::string(info.param.name);
    });

// The lights lumevo finds on its chrome sphere, exported to lights.json and
// read back, are the very matrix the sphere gave: a run from the file solves
// the very normals of the run from the sphere.
TEST(readLightDirectionsFile, ExportedChromeLightsGiveTheSameNormals) {
  TempDir root;
  lumevo_synth::PsmOptions options;
  options.width = 96;
  options.height = 72;
  options.chromeSize = 160;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(root.path(), options, error))
      << error;
  const lumevo_test::LoadRun load = lumevo_test::loadRun(root.path(), "dome");
  ASSERT_TRUE(load.loaded) << load.why;
  const lumevo_test::StageRun fromSphere = lumevo_test::stageRun(load.sets);
  ASSERT_TRUE(fromSphere.ran) << fromSphere.why;

  const std::string json = root.path() + "lights.json";
  writeText(json,
            exports::lightsJson(fromSphere.result.lightDirections, {}, {}));
  LightFile lights;
  ASSERT_TRUE(readLightDirectionsFile(json, lights, &error)) << error;
  // A largest difference of exactly 0 means the JSON must carry enough digits to restore each
  // float, and that scaling to unit length on reading must not shift a row that already has it.
  EXPECT_EQ(
      cv::norm(lights.values, fromSphere.result.lightDirections, cv::NORM_INF),
      0.0);

  // No cache of the first run may stand in for the second solve.
  const std::string prefix = root.path() + "2017-12-04/dome/dome.";
  // An absent file is no error to remove, but a file that cannot be deleted throws and fails the
  // test, so a leftover cache does not go unnoticed.
  std::filesystem::remove(prefix + "normalMap1.yml");
  std::filesystem::remove(prefix + "texture1.png");
  // The second run starts from the same loaded sets and differs only in where its lights come
  // from, so any difference in the normals would come from the file.
  LoadedSets known = load.sets;
  known.lightDirections = lights.values;
  const lumevo_test::StageRun fromFile = lumevo_test::stageRun(known);
  ASSERT_TRUE(fromFile.ran) << fromFile.why;
  // Confirms that normals were estimated in this run; without it, equal maps could simply be the
  // first run's result loaded again.
  EXPECT_NE(fromFile.output.out.find("Surface normals have been estimated."),
            std::string::npos);
  EXPECT_EQ(
      cv::norm(
          fromFile.result.normalMap, fromSphere.result.normalMap, cv::NORM_INF),
      0.0);
}

// The true lights of a synthesised set written in the camera frame, as a
// public benchmark writes them, read back as the rows the chrome sphere
// gives: a sign or axis swap between the two frames would put them tens of
// degrees apart.
TEST(readLightDirectionsFile, CameraFrameTextMatchesTheSphereEstimate) {
  TempDir root;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 48;
  options.chromeSize = 256;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(root.path(), options, error))
      << error;
  cv::FileStorage truth(root.path() + "2017-12-04/dome/dome.truth.yml",
                        cv::FileStorage::READ);
  cv::Mat trueLights;
  truth["lights"] >> trueLights;
  // The loop reads three floats from each row pointer, which checks no bounds.
  ASSERT_EQ(trueLights.cols, 3);
  std::string text = std::to_string(trueLights.rows) + "\n";
  for (int i = 0; i < trueLights.rows; ++i) {
    const float* m = trueLights.ptr<float>(i);
    // Undoes the reader's mapping: a row is (-y, x, z), so x = m[1], y = -m[0] and z = m[2]. The
    // row (0.6, 0, 0.8) is written as x = 0, y = -0.6, z = 0.8 and reads back as (0.6, 0, 0.8).
    text += std::to_string(m[1]) + " " + std::to_string(-m[0]) + " " +
            std::to_string(m[2]) + "\n";
  }
  const std::string path = root.path() + "light_directions.txt";
  writeText(path, text);
  LightFile lights;
  ASSERT_TRUE(readLightDirectionsFile(path, lights, &error)) << error;
  // std::to_string keeps six decimals, so each number may be off by 5e-7 before it is scaled
  // again; the bound leaves room for that and no more than a little rounding.
  EXPECT_LT(cv::norm(lights.values, trueLights, cv::NORM_INF), 1e-5);

  const lumevo_test::LoadRun load = lumevo_test::loadRun(root.path(), "dome");
  ASSERT_TRUE(load.loaded) << load.why;
  const lumevo_test::StageRun sphere = lumevo_test::stageRun(load.sets);
  ASSERT_TRUE(sphere.ran) << sphere.why;
  for (int i = 0; i < lights.values.rows; ++i) {
    const cv::Vec3d fromFile(lights.values.at<float>(i, 0),
                             lights.values.at<float>(i, 1),
                             lights.values.at<float>(i, 2));
    const cv::Vec3d fromSphere(sphere.result.lightDirections.at<float>(i, 0),
                               sphere.result.lightDirections.at<float>(i, 1),
                               sphere.result.lightDirections.at<float>(i, 2));
    // The sphere's lights are measured from pixels and so are only near the truth. Three degrees
    // allows for that error yet stays far below what a swapped axis or sign would cause.
    EXPECT_LT(angleDegrees(fromFile, fromSphere), 3.0) << "light " << i;
  }
}

}  // namespace
