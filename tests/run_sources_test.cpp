/*
 * Runs the built program on photographs from a plain folder or the data root layout, and checks
 * its exit status, messages, cache files and exported normals. Most tests write a synthetic sphere
 * folder whose true normals are known, start the program in the temporary root so that relative
 * names resolve there, and measure the angle between normals.exr and the truth. Their data root
 * points to a folder that does not exist, so a run that should need no chrome set fails if it
 * looks for one. Where a test runs the program several times, the order matters, because caches
 * left by one run are found by the next. The last test does the same with real photographs and
 * reference normals.
 */
#include "run_sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "psm_synth.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::builtProgram;
using lumevo_test::CommandResult;
using lumevo_test::runProgram;
using lumevo_test::TempDir;

// OpenCV reads this once, at its first EXR call.
const bool kExrEnabled = [] {
  // Done while the statics are initialised, ahead of the tests, since the setting is too late
  // after the first EXR call. Where OpenCV keeps its EXR codec switched off by default,
  // normals.exr could not be read without it. The constant exists just to run this code.
  setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
  return true;
}();

std::string lumevo() { return builtProgram("apps/lumevo/lumevo"); }

std::string readFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error, so a missing file shows up
  // in the comparison that uses the text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int countOf(const std::string& text, const std::string& fragment) {
  int count = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
  // "aaa". The fragments used here cannot overlap themselves.
  for (std::size_t at = text.find(fragment); at != std::string::npos;
       at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// A public benchmark's folder, synthesised: a matte sphere under 12 lights
// of unequal, coloured brightness, as 16-bit colour PNGs 001.png ...
// 012.png, with filenames.txt, light_directions.txt (x right, y up, z
// towards the camera), light_intensities.txt (r g b) and mask.png.
struct BenchmarkFolder {
  std::string directory;  // ends with '/'
  cv::Mat normals;        // CV_32FC3 true normals, world axes (x, y, z)
  // The mask eroded twice with OpenCV's default 3 by 3 square, which takes a rim two pixels wide
  // off the disc.
  cv::Mat inside;         // CV_8U, 255 where the truth is compared
  // Expected texts below spell this number out, such as "Light 12 intensity", "012.png" and "there
  // are 12 photographs", so they have to change with it.
  int lights = 12;
};

// Returns the truth together with the folder. The text files are closed when the function's
// streams go out of scope on return, so they are complete before a program is started on them.
BenchmarkFolder writeBenchmarkFolder(const std::string& root) {
  BenchmarkFolder folder;
  folder.directory = root + "ballPNG/";
  fs::create_directories(folder.directory);
  const cv::Size size(112, 96);
  const cv::Point2d centre(55.5, 47.0);
  const double radius = 40.0;
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(folder.lights, 11);
  folder.normals = cv::Mat::zeros(size, CV_32FC3);
  cv::Mat mask = cv::Mat::zeros(size, CV_8U);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      // Offsets from the centre in units of the radius, a downwards and b to the right. At x = 55,
      // y = 27 they are -0.5 and -0.0125, which gives the normal (-0.0125, 0.5, 0.866): above the
      // centre the surface faces up, hence the minus sign on a.
      const double a = (y - centre.y) / radius;
      const double b = (x - centre.x) / radius;
      // Pixels off the sphere keep a zero normal and a zero mask. The test also keeps the square
      // root below from getting a negative argument.
      if (a * a + b * b >= 1.0) continue;
      mask.at<uchar>(y, x) = 255;
      folder.normals.at<cv::Vec3f>(y, x) =
          cv::Vec3f(static_cast<float>(b),
                    static_cast<float>(-a),
                    static_cast<float>(std::sqrt(1.0 - a * a - b * b)));
    }
  }
  // The rim, where a pixel straddles the outline, is left out of the
  // comparison.
  cv::erode(mask, folder.inside, cv::Mat(), cv::Point(-1, -1), 2);
  EXPECT_TRUE(cv::imwrite(folder.directory + "mask.png", mask));
  std::ofstream names(folder.directory + "filenames.txt");
  std::ofstream directions(folder.directory + "light_directions.txt");
  std::ofstream intensities(folder.directory + "light_intensities.txt");
  for (int i = 0; i < folder.lights; ++i) {
    // Light-matrix frame (row down, column right, z) to the camera frame.
    const cv::Vec3d l(lights[i][0], lights[i][1], lights[i][2]);
    // A light of (0.3, 0.2, 0.93), pointing down and right in the image, is written as "0.2 -0.3
    // 0.93". Both sign and order have to agree with the shading below, or the files would describe
    // other lights than the ones in the pictures.
    directions << l[1] << " " << -l[0] << " " << l[2] << "\n";
    // Red rises from 0.45 to 1.55 over the twelve lights, green falls from 1.6 to 0.61 and blue
    // steps through 0.7, 1.6, 1.3 and 1.0. The ratios between channels therefore change from light
    // to light, and one common scale cannot make up for ignoring them.
    const double rgb[3] = {
        0.45 + 0.1 * i, 1.6 - 0.09 * i, 0.7 + 0.3 * ((i * 7) % 4)};
    intensities << rgb[0] << " " << rgb[1] << " " << rgb[2] << "\n";
    cv::Mat image = cv::Mat::zeros(size, CV_16UC3);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        if (mask.at<uchar>(y, x) == 0) continue;
        const cv::Vec3f n = folder.normals.at<cv::Vec3f>(y, x);
        // The dot product of the normal with the light as written to the file, (l[1], -l[0],
        // l[2]). A negative value means that the surface faces away from the light, and the pixel
        // stays black.
        const double shading =
            std::max(0.0, n[0] * l[1] - n[1] * l[0] + n[2] * l[2]);
        cv::Vec3w& pixel = image.at<cv::Vec3w>(y, x);
        for (int c = 0; c < 3; ++c) {
          // OpenCV stores blue first, so channel c of the r, g, b triple goes to 2 - c. The
          // brightest factor is 1.6, and 0.6 * 1.6 = 0.96 keeps a fully lit pixel below 65535, so
          // no highlight is clipped and the pixels stay proportional to the shading.
          pixel[2 - c] =
              cv::saturate_cast<ushort>(65535.0 * 0.6 * rgb[c] * shading);
        }
      }
    }
    char name[16];
    // Numbered from 1 and padded with zeros, so that sorting by name gives the order of the lights
    // even when filenames.txt is gone.
    std::snprintf(name, sizeof name, "%03d.png", i + 1);
    EXPECT_TRUE(cv::imwrite(folder.directory + name, image));
    names << name << "\n";
  }
  return folder;
}

// Mean angle in degrees between the exported normals and the truth.
double meanErrorDegrees(const std::string& exportDirectory,
                        const BenchmarkFolder& folder) {
  const cv::Mat exr =
      cv::imread(exportDirectory + "normals.exr", cv::IMREAD_UNCHANGED);
  EXPECT_EQ(exr.type(), CV_32FC3);
  // The largest possible angle stands for "nothing to compare", so an export that is missing or of
  // another size fails the upper bounds in the tests. An empty sphere area ends the same way
  // below.
  if (exr.size() != folder.normals.size()) return 180.0;
  double sum = 0.0;
  int count = 0;
  for (int y = 0; y < exr.rows; ++y) {
    for (int x = 0; x < exr.cols; ++x) {
      if (folder.inside.at<uchar>(y, x) == 0) continue;
      // Red, green, blue are x, y, z: the reader hands them over as blue,
      // green, red.
      const cv::Vec3f e = exr.at<cv::Vec3f>(y, x);
      const cv::Vec3d got(e[2], e[1], e[0]);
      const cv::Vec3d truth(folder.normals.at<cv::Vec3f>(y, x));
      const double c = got.dot(truth) / (cv::norm(got) * cv::norm(truth));
      // Rounding can push the cosine of two nearly equal directions just past 1, where acos gives
      // NaN, and one NaN would spoil the whole mean.
      sum += std::acos(std::max(-1.0, std::min(1.0, c))) * 180.0 / CV_PI;
      ++count;
    }
  }
  return count > 0 ? sum / count : 180.0;
}

// An empty data root: a run that read the chrome set would fail on it.
std::vector<std::pair<std::string, std::string>> emptyRoot(
    const TempDir& root) {
  return {{"LUMEVO_DATA_ROOT", root.path() + "no-such-root/"}};
}

CommandResult runBenchmark(const TempDir& root,
                           const std::vector<std::string>& extra) {
  // --mask stands without a value: the mask is expected beside the photographs as
  // ballPNG/mask.png. The lights come from the file, which is what makes the chrome set
  // unnecessary.
  std::vector<std::string> argv = {lumevo(),
                                   "--images",
                                   "ballPNG",
                                   "--lights",
                                   "ballPNG/light_directions.txt",
                                   "--mask",
                                   "--no-window"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The last argument is the folder in which relative names such as "ballPNG" and "out" are
  // resolved, so messages can be checked with the short paths that were typed.
  return runProgram(argv, emptyRoot(root), root.path());
}

// 16-bit photographs are read at 8 bits or at full depth, whichever the
// loader does; the sphere's normals are within this of the truth either way.
constexpr double kBenchmarkToleranceDegrees = 1.0;

// The benchmark folder runs as it comes, without a chrome set, and its
// light brightnesses put the normals back on the truth.
TEST(runSources, BenchmarkFolderRunsAsItComes) {
  TempDir root;
  const BenchmarkFolder folder = writeBenchmarkFolder(root.path());
  const CommandResult run = runBenchmark(root,
                                         {"--light-intensities",
                                          "ballPNG/light_intensities.txt",
                                          "--export",
                                          "out"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // A folder in its published layout should give no cause for a warning, so even a harmless one
  // fails here.
  EXPECT_EQ(run.err.find("Warning: "), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("calibration images"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("calibration mask"), std::string::npos) << run.out;
  // The last light is the one looked for, since it is printed only if the brightness file was read
  // to its end.
  EXPECT_NE(run.out.find("Light 12 intensity: r = "), std::string::npos);
  EXPECT_NE(run.out.find("The model mask has been loaded from "
                         "ballPNG/mask.png"),
            std::string::npos)
      << run.out;
  const double withIntensities = meanErrorDegrees(root.path() + "out/", folder);
  EXPECT_LT(withIntensities, kBenchmarkToleranceDegrees);

  // The caches lie beside the photographs, named after the folder, and none
  // of them is taken for a photograph on the next run.
  EXPECT_TRUE(fs::exists(folder.directory + "ballPNG.normalMap1.yml"));
  EXPECT_TRUE(fs::exists(folder.directory + "ballPNG.texture1.png"));
  // With the list gone the program has to find the photographs itself. The folder now also holds
  // mask.png and the cached texture, both PNG files, and the count of 12 checked below shows that
  // neither is taken for a photograph.
  fs::remove(folder.directory + "filenames.txt");

  // No brightnesses this time, and another export folder, so that the first run's results in out/
  // stay for the checks further down.
  const CommandResult equal = runBenchmark(root, {"--export", "plain"});
  ASSERT_EQ(equal.status, 0) << equal.out << equal.err;
  // The cache recorded the brightnesses; this run has none.
  EXPECT_NE(equal.err.find("ballPNG.normalMap1.yml was computed with light "
                           "intensities; it is ignored"),
            std::string::npos)
      << equal.err;
  EXPECT_NE(equal.out.find("12 model images have been loaded."),
            std::string::npos)
      << equal.out;
  const double withoutIntensities =
      meanErrorDegrees(root.path() + "plain/", folder);
  std::cout << "[ figures  ] benchmark folder, mean normal error: "
            << withIntensities << " degrees with --light-intensities, "
            << withoutIntensities << " degrees without\n";
  // Guards the test itself: if leaving out the brightnesses hardly mattered, the small error of
  // the first run would not show that they were used.
  EXPECT_GT(withoutIntensities, 3.0 * withIntensities);

  // lights.json names the folder's photographs and the brightnesses used.
  const std::string json = readFile(root.path() + "out/lights.json");
  // One array for each light in the first export, and no mention of intensity in the second, whose
  // run was given none.
  EXPECT_EQ(countOf(json, "\"intensity\": ["), folder.lights) << json;
  EXPECT_EQ(countOf(json, "\"image\""), 0) << json;
  EXPECT_NE(json.find("ballPNG/012.png\""), std::string::npos) << json;
  EXPECT_EQ(readFile(root.path() + "plain/lights.json").find("intensity"),
            std::string::npos);
}

// Brightnesses measured on a matte sphere photographed under the same
// lights serve as well as the file's: here the object is that sphere.
TEST(runSources, IntensitiesFromASphereFolder) {
  TempDir root;
  const BenchmarkFolder folder = writeBenchmarkFolder(root.path());
  // The same folder serves as object and as measuring sphere, so the true brightnesses are known,
  // though the program is never shown light_intensities.txt.
  const CommandResult run =
      runBenchmark(root, {"--intensities-from", "ballPNG/", "--export", "out"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("measured on ballPNG/"), std::string::npos) << run.out;
  EXPECT_LT(meanErrorDegrees(root.path() + "out/", folder),
            kBenchmarkToleranceDegrees);
}

// Each refusal is one Error line naming the file or folder it looked at,
// before any cache is written.
struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;
  // A part of the message, not always the whole line. The test counts "Error: " separately, so a
  // case may leave that prefix out.
  const char* error;
};

class RunSourcesRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RunSourcesRefusal, NamesThePath) {
  TempDir root;
  writeBenchmarkFolder(root.path());
  std::ofstream(root.path() + "ballPNG/eleven.txt") << [&] {
    const std::string all =
        readFile(root.path() + "ballPNG/light_directions.txt");
    return all.substr(all.find('\n') + 1);
  }();
  std::ofstream(root.path() + "ballPNG/bad_intensities.txt")
      << "1\n1\n1\n1\n1\n1\n1\n0 1 1\n1\n1\n1\n1\n";
  std::vector<std::string> argv = {lumevo()};
  argv.insert(
      argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const CommandResult run = runProgram(argv, emptyRoot(root), root.path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // Exactly one: a refusal must not set off further errors from later stages.
  EXPECT_EQ(countOf(run.err, "Error: "), 1) << run.err;
  EXPECT_NE(run.err.find(GetParam().error), std::string::npos) << run.err;
  // The run has to stop before the normals are stored, or a later run with corrected input could
  // find a cache made from the wrong one.
  EXPECT_FALSE(fs::exists(root.path() + "ballPNG/ballPNG.normalMap1.yml"));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs,
    RunSourcesRefusal,
    ::testing::Values(
        RefusalCase{"NoFolder",
                    {"--images", "ballJPG", "--no-window"},
                    "Error: The image folder ballJPG does not exist."},
        RefusalCase{"LightsCount",
                    {"--images",
                     "ballPNG",
                     "--lights",
                     "ballPNG/eleven.txt",
                     "--no-window"},
                    "Error: ballPNG/eleven.txt line 11: the file gives 11 "
                    "lights, but there are 12 photographs."},
        RefusalCase{"LightsMissing",
                    {"--images",
                     "ballPNG",
                     "--lights",
                     "ballPNG/none.txt",
                     "--no-window"},
                    "ballPNG/none.txt cannot be read (missing)"},
        RefusalCase{
            "LightsNotAFile",
            {"--images", "ballPNG", "--lights", "/dev/zero", "--no-window"},
            "/dev/zero cannot be read (not a regular file)"},
        RefusalCase{"IntensityZero",
                    {"--images",
                     "ballPNG",
                     "--lights",
                     "ballPNG/light_directions.txt",
                     "--light-intensities",
                     "ballPNG/bad_intensities.txt",
                     "--no-window"},
                    "Error: ballPNG/bad_intensities.txt line 8: the "
                    "brightness must be above 0."},
        RefusalCase{"MaskFileMissing",
                    {"--images", "ballPNG", "--mask-file", "ballPNG/none.png",
                     "--no-window"},
                    "Error: The mask file ballPNG/none.png is missing."},
        RefusalCase{"SphereSetMissing",
                    {"--images",
                     "ballPNG",
                     "--lights",
                     "ballPNG/light_directions.txt",
                     "--intensities-from",
                     "gray",
                     "--no-window"},
                    "no-such-root/2017-12-04/gray/gray.0.png is missing"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
      // Used in the test's name, so it has to be unique in the table and made of letters, digits
      // or underscores.
      return std::string(info.param.name);
    });

// The positional arguments keep their rule, with OBJECT optional only for
// a folder.
TEST(runSources, FolderMakesTheObjectOptional) {
  TempDir root;
  writeBenchmarkFolder(root.path());
  // Even with a folder, the values left after the options are limited: four of them are refused
  // and answered with the prompt for the object's name.
  const CommandResult tooMany =
      runProgram({lumevo(), "--images", "ballPNG", "a", "chrome", "1", "extra"},
                 emptyRoot(root),
                 root.path());
  EXPECT_EQ(tooMany.status, 255);
  EXPECT_NE(tooMany.err.find("Enter the name of the object"),
            std::string::npos);
  // Without --images there is nothing to take a name from, so leaving out OBJECT is still an
  // error.
  const CommandResult none =
      runProgram({lumevo(), "--no-window"}, emptyRoot(root), root.path());
  EXPECT_EQ(none.status, 255);
  // Neither a.txt nor the gray set exists. The message is about the two options, so the conflict
  // is found before either source is opened.
  const CommandResult both = runProgram({lumevo(),
                                         "--images",
                                         "ballPNG",
                                         "--light-intensities",
                                         "a.txt",
                                         "--intensities-from",
                                         "gray"},
                                        emptyRoot(root),
                                        root.path());
  EXPECT_EQ(both.status, 255);
  EXPECT_NE(both.err.find("Error: --light-intensities and --intensities-from "
                          "exclude each other."),
            std::string::npos)
      << both.err;
  // OBJECT names the caches of a folder.
  const CommandResult named = runProgram({lumevo(),
                                          "--images",
                                          "ballPNG",
                                          "--lights",
                                          "ballPNG/light_directions.txt",
                                          "--no-window",
                                          "ball"},
                                         emptyRoot(root),
                                         root.path());
  EXPECT_EQ(named.status, 0) << named.err;
  // With OBJECT given the cache is called ball.normalMap1.yml; the other folder runs, which leave
  // it out, get ballPNG.normalMap1.yml.
  EXPECT_TRUE(fs::exists(root.path() + "ballPNG/ball.normalMap1.yml"));
}

// --cache-dir keeps every cache of the run out of the photographs' folder;
// one that cannot be written costs one warning and the caches, not the run.
TEST(runSources, CacheFolder) {
  TempDir root;
  const BenchmarkFolder folder = writeBenchmarkFolder(root.path());
  // --fit-specular is there so that the run also produces the specular cache, the third of the
  // names checked below.
  const CommandResult first =
      runBenchmark(root, {"--cache-dir", "caches", "--fit-specular"});
  ASSERT_EQ(first.status, 0) << first.err;
  for (const char* name : {"ballPNG.normalMap1.yml",
                           "ballPNG.texture1.png",
                           "ballPNG.specular1.yml"}) {
    EXPECT_TRUE(fs::exists(root.path() + "caches/" + name)) << name;
    // Both places are checked: a cache written to the chosen folder and also beside the
    // photographs would still be wrong.
    EXPECT_FALSE(fs::exists(folder.directory + name)) << name;
  }
  // The same folder again, now holding the first run's files. The line about estimated normals
  // must be missing and the texture must come from caches/, which shows that the caches are read
  // there as well as written.
  const CommandResult second = runBenchmark(root, {"--cache-dir", "caches"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.find("Surface normals have been estimated."),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("The texture has been loaded from "
                            "caches/ballPNG.texture1.png"),
            std::string::npos)
      << second.out;

  // A regular file where a parent folder is needed: blocked/caches cannot be created below it,
  // whatever the permissions.
  std::ofstream(root.path() + "blocked") << "a file, not a folder";
  const CommandResult blocked =
      runBenchmark(root, {"--cache-dir", "blocked/caches", "--export", "out"});
  ASSERT_EQ(blocked.status, 0) << blocked.err;
  EXPECT_EQ(countOf(blocked.err, "Warning: "), 1) << blocked.err;
  EXPECT_NE(blocked.err.find("Warning: The cache folder blocked/caches "
                             "cannot be written ("),
            std::string::npos)
      << blocked.err;
  // The caches in caches/ are not used as a substitute; the normals are computed anew.
  EXPECT_NE(blocked.out.find("Surface normals have been estimated."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folder.directory + "ballPNG.normalMap1.yml"));
  // The bound is looser than the benchmark tolerance because this run is given no brightnesses. It
  // shows that the export holds usable normals, not that they are accurate.
  EXPECT_LT(meanErrorDegrees(root.path() + "out/", folder), 10.0);
}

// --data-root stands before LUMEVO_DATA_ROOT, for the layout's sets and
// for the sphere set of --intensities-from alike.
TEST(runSources, DataRootOption) {
  TempDir root;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 48;
  options.chromeSize = 128;
  std::string error;
  ASSERT_TRUE(
      lumevo_synth::writePsmDataSet(root.path() + "sets/", options, error))
      << error;
  // The camera calibration is not what this run is about.
  fs::remove_all(root.path() + "sets/2017-12-04/charuco");
  // The environment names a root that does not exist, so the run can succeed only if the option
  // wins. The option's value has no slash at its end, and the path checked below shows that one is
  // added.
  const CommandResult run = runProgram(
      {lumevo(), "--data-root", root.path() + "sets", "--no-window", "dome"},
      emptyRoot(root),
      root.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.out.find("The calibration mask has been loaded from " + root.path() +
                   "sets/2017-12-04/chrome/chrome.mask.png"),
      std::string::npos)
      << run.out;
}

// In the data root layout the caches move to --cache-dir while the object's
// own mask stays with its photographs; --mask-file names another.
TEST(runSources, LayoutCacheFolderAndMaskFile) {
  TempDir root;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 48;
  options.chromeSize = 128;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(root.path(), options, error))
      << error;
  fs::remove_all(root.path() + "2017-12-04/charuco");
  const std::string set = root.path() + "2017-12-04/dome/";
  cv::Mat truthMask;
  // Takes the mask from the truth stored with the synthetic set. The temporary FileStorage lives
  // until the end of the statement, long enough for the node to be read from it.
  cv::FileStorage(set + "dome.truth.yml", cv::FileStorage::READ)["mask"] >>
      truthMask;
  ASSERT_FALSE(truthMask.empty());
  ASSERT_TRUE(cv::imwrite(set + "dome.mask.png", truthMask));
  fs::create_directories(root.path() + "other");
  // The same outline under a second name in another folder, so the run with --mask-file can be
  // told from the first by the path it prints.
  ASSERT_TRUE(cv::imwrite(root.path() + "other/outline.png", truthMask));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"LUMEVO_DATA_ROOT", root.path()}};

  // This run has to come before the one with --mask-file, which writes its caches beside the
  // photographs; the checks that the set's folder stays free of them would fail after it.
  const CommandResult own = runProgram(
      {lumevo(), "--cache-dir", "caches", "--mask", "--no-window", "dome"},
      env,
      root.path());
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_NE(own.out.find("The model mask has been loaded from " + set +
                         "dome.mask.png"),
            std::string::npos)
      << own.out;
  EXPECT_TRUE(fs::exists(root.path() + "caches/dome.normalMap1.yml"));
  EXPECT_TRUE(fs::exists(root.path() + "caches/dome.texture1.png"));
  EXPECT_FALSE(fs::exists(set + "dome.normalMap1.yml"));
  EXPECT_FALSE(fs::exists(set + "dome.texture1.png"));

  const CommandResult named = runProgram(
      {lumevo(), "--mask-file", "other/outline.png", "--no-window", "dome"},
      env,
      root.path());
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.out.find("The model mask has been loaded from "
                           "other/outline.png"),
            std::string::npos)
      << named.out;
  // Without --cache-dir the cache goes back to the set's own folder, here too although the mask
  // came from elsewhere.
  EXPECT_TRUE(fs::exists(set + "dome.normalMap1.yml"));
}

// Median angle in degrees between exported normals and the course data's
// reference normals of buddha (x, y up, z per pixel, bottom row first),
// inside the mask.
double medianToReference(const std::string& exportDirectory,
                         const std::string& referenceFile,
                         const cv::Mat& mask) {
  // The file starts with width and height as 32-bit integers, followed by three floats per pixel,
  // all read in the machine's own byte order.
  const cv::Mat exr =
      cv::imread(exportDirectory + "normals.exr", cv::IMREAD_UNCHANGED);
  std::ifstream in(referenceFile, std::ios::binary);
  int32_t width = 0, height = 0;
  in.read(reinterpret_cast<char*>(&width), 4);
  in.read(reinterpret_cast<char*>(&height), 4);
  // If the reference cannot be opened both sizes stay 0 and do not match the export, so the
  // function gives up here with the worst angle before it reserves or reads anything.
  if (exr.cols != width || exr.rows != height || mask.size() != exr.size())
    return 180.0;
  std::vector<float> reference(static_cast<std::size_t>(width) * height * 3);
  in.read(reinterpret_cast<char*>(reference.data()),
          static_cast<std::streamsize>(reference.size() * sizeof(float)));
  std::vector<double> angles;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (mask.at<uchar>(y, x) < 128) continue;
      const float* r =
          &reference[(static_cast<std::size_t>(height - 1 - y) * width + x) *
                     3];
      const cv::Vec3f e = exr.at<cv::Vec3f>(y, x);
      // Swapped from OpenCV's blue, green, red back to x, y, z, the order in which the reference
      // already stands.
      const cv::Vec3d got(e[2], e[1], e[0]);
      const cv::Vec3d truth(r[0], r[1], r[2]);
      const double c = got.dot(truth) / (cv::norm(got) * cv::norm(truth));
      angles.push_back(std::acos(std::max(-1.0, std::min(1.0, c))) * 180.0 /
                       CV_PI);
    }
  }
  if (angles.empty()) return 180.0;
  // Puts just the middle element in its place, which is cheaper than a full sort. For an even
  // count it is the upper of the two middle values: of four angles, the third smallest.
  std::nth_element(
      angles.begin(), angles.begin() + angles.size() / 2, angles.end());
  return angles[angles.size() / 2];
}

// The course data's own lights.txt (a count line, then x y z with y up) is
// the frame the reference normals were solved in: through --lights they come
// out within a couple of degrees of the reference, much nearer than from the
// chrome estimate. The gray sphere measures lights of nearly equal
// brightness.
TEST(runSources, RealLightsFileAndGraySphere) {
  LUMEVO_REQUIRE_SHARED_DATA();
  const std::string shared = lumevo_test::sharedDataDirectory() + "psm/";
  TempDir root;
  // The runs write their caches beside the photographs, so they work on copies and leave the
  // shared data as it is.
  for (const char* set : {"buddha", "gray", "chrome"}) {
    lumevo_test::copyTree(shared + "2017-12-04/" + set,
                          root.path() + "2017-12-04/" + set);
  }
  const std::vector<std::pair<std::string, std::string>> env = {
      {"LUMEVO_DATA_ROOT", root.path()}};
  const cv::Mat mask = cv::imread(
      root.path() + "2017-12-04/buddha/buddha.mask.png", cv::IMREAD_GRAYSCALE);
  const std::string reference = shared + "reference/buddha/buddha.normals.dat";

  const CommandResult known = runProgram({lumevo(),
                                          "--lights",
                                          shared + "reference/lights.txt",
                                          "--mask",
                                          "--no-window",
                                          "--export",
                                          "known",
                                          "buddha"},
                                         env,
                                         root.path());
  ASSERT_EQ(known.status, 0) << known.err;
  // The export folder "chrome" lies directly in the root and is not the chrome photo set, which is
  // under 2017-12-04/.
  const CommandResult chrome = runProgram(
      {lumevo(), "--mask", "--no-window", "--export", "chrome", "buddha"},
      env,
      root.path());
  ASSERT_EQ(chrome.status, 0) << chrome.err;
  const double fromFile =
      medianToReference(root.path() + "known/", reference, mask);
  const double fromSphere =
      medianToReference(root.path() + "chrome/", reference, mask);
  std::cout << "[ figures  ] buddha, median angle to the reference normals: "
            << fromFile << " degrees with --lights lights.txt, " << fromSphere
            << " degrees with the chrome sphere\n";
  EXPECT_LT(fromFile, 2.5);
  // A margin, not just an order: if the file's lights gave 2.4 degrees, the chrome estimate would
  // have to be above 4.4.
  EXPECT_LT(fromFile, fromSphere - 2.0);

  const CommandResult gray = runProgram({lumevo(),
                                         "--intensities-from",
                                         "gray",
                                         "--mask",
                                         "--no-window",
                                         "buddha"},
                                        env,
                                        root.path());
  ASSERT_EQ(gray.status, 0) << gray.err;
  std::istringstream lines(gray.out);
  std::string line;
  int measured = 0;
  while (std::getline(lines, line)) {
    float r = 0, g = 0, b = 0;
    int k = 0;
    // sscanf returns how many values it filled in, so 4 means that the number and all three
    // colours were read. Other output lines stop at the first difference and are skipped.
    if (std::sscanf(line.c_str(),
                    "Light %d intensity: r = %f, g = %f, b = %f",
                    &k,
                    &r,
                    &g,
                    &b) != 4) {
      continue;
    }
    ++measured;
    // All three channels have to lie within five percent of 1, so a colour cast is caught as well
    // as a light that is brighter or dimmer as a whole.
    for (float v : {r, g, b}) {
      EXPECT_GT(v, 0.95f) << line;
      EXPECT_LT(v, 1.05f) << line;
    }
  }
  // Without this count the loop would also pass if the program changed its wording and no line
  // matched at all.
  EXPECT_EQ(measured, 12) << gray.out;
}

}  // namespace
