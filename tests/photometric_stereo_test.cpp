/*
 * Runs the photometric stereo stage on a synthesised dome and on real photographs of a grey
 * sphere, then checks its printed lines, lights, texture, normals, heights and cache files. A test
 * loads the image sets, may alter them, passes them to the stage and inspects the returned results
 * and the captured output. The synthesised tests share one directory written once for the suite,
 * and the stage leaves its texture and normal-map caches in it. Those files are deleted before
 * each test, so a run finds a cache only if an earlier step of the same test wrote it.
 */
#include "photometric_stereo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "data_root.hpp"
#include "heights.hpp"
#include "image_sets.hpp"
#include "light_directions.hpp"
#include "normal_cache_record.hpp"
#include "normals.hpp"
#include "psm_synth.hpp"
#include "stage_runs.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::captureStdout;

constexpr double kPi = 3.14159265358979323846;

using Inputs = lumevo_test::LoadRun;
using Outputs = lumevo_test::StageRun;

// The whole sets, as loadImages hands them to photometricStereo.
Inputs load(const std::string& root,
            const std::string& object,
            const std::string& chrome,
            int s) {
  // The last argument keeps the chrome photographs in the sets, which a held-once load does not.
  // MissingLightsLeaveEveryOutputEmpty needs them for the frame size of its black image.
  return lumevo_test::loadRun(root, object, chrome, s, true);
}

// The stage with the settings of a plain run, which photometricStereo is.
Outputs run(const Inputs& in) { return lumevo_test::stageRun(in.sets); }

// Averages the angle between the two normals over the masked pixels. Lengths cancel, so neither
// map has to be normalised. The three images must have the same size, and the mask needs at least
// one pixel of 128 or more, otherwise the mean is 0 / 0 and no bound holds.
double meanAngularErrorDegrees(const cv::Mat& found,
                               const cv::Mat& truth,
                               const cv::Mat& mask) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < found.rows; ++y) {
    for (int x = 0; x < found.cols; ++x) {
      if (mask.at<uint8_t>(y, x) < 128) continue;
      const cv::Vec3f a = found.at<cv::Vec3f>(y, x),
                      b = truth.at<cv::Vec3f>(y, x);
      const double c = a.dot(b) / (cv::norm(a) * cv::norm(b));
      // Rounding can push the cosine of two equal directions just past 1, where acos gives NaN,
      // hence the clamp. A zero-length normal makes c NaN; std::max then keeps its first argument,
      // -1, so the pixel counts as 180 degrees off instead of spoiling the sum.
      sum += std::acos(std::min(1.0, std::max(-1.0, c)));
      ++count;
    }
  }
  return sum / count * 180.0 / kPi;
}

// Reads in binary so that two cache files can be compared byte for byte. A file that cannot be
// opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One synthesised data set (a 1024-pixel chrome sphere, so that the
// recovered lights are good to half a degree) shared by the tests below.
class SynthesisedRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by a raw static pointer because the directory must outlive the single fixture objects;
    // TearDownTestSuite deletes it.
    dir_ = new lumevo_test::TempDir();
    lumevo_synth::PsmOptions options;
    options.width = 120;
    options.height = 90;
    options.chromeSize = 1024;
    std::string error;
    ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir_->path(), options, error))
        << error;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string root() { return dir_->path(); }
  // File names are appended to this directly, as in prefix() + "normalMap1.yml", where the digit
  // is the scale factor of the run.
  static std::string prefix() { return setPrefix(root(), "dome"); }
  // Gives each test a start without caches. The result of std::remove is ignored because the files
  // are often absent. The names cover scale factors 1 and 2 only, so a test that runs at another
  // factor has to add its own.
  void SetUp() override {
    for (const char* name :
         {"normalMap1.yml", "normalMap2.yml", "texture1.png", "texture2.png"}) {
      std::remove((prefix() + name).c_str());
    }
  }
  static lumevo_test::TempDir* dir_;
};

lumevo_test::TempDir* SynthesisedRun::dir_ = nullptr;

TEST_F(SynthesisedRun, FirstRunSolvesAndCachesSecondRunReadsTheCache) {
  const Inputs in = load(root(), "dome", "chrome", 1);
  const Outputs first = run(in);
  EXPECT_EQ(first.output.err, "");
  EXPECT_NE(first.output.out.find("Light 12 position: "), std::string::npos);
  EXPECT_NE(first.output.out.find("Median image has been calculated.\n"),
            std::string::npos);
  // The pattern spans the line break, so the first progress figure must follow the heading
  // directly.
  const size_t estimating =
      first.output.out.find("\nEstimating Surface Normals.\n1%\n");
  const size_t estimated =
      first.output.out.find("99%\nSurface normals have been estimated.\n\n");
  const size_t integrated =
      first.output.out.find("Height map has been created.\n\n");
  EXPECT_NE(estimating, std::string::npos) << first.output.out;
  EXPECT_NE(estimated, std::string::npos);
  EXPECT_LT(estimated, integrated);
  // The binary tag shows that the matrix is stored as encoded bytes rather than as decimal text.
  // The text form is tried at the end of StaleCachesAreReplaced.
  EXPECT_NE(readFile(prefix() + "normalMap1.yml").find("   data: !!binary |\n"),
            std::string::npos);
  // imread returns an empty matrix for a missing file as well as for one it cannot decode, so this
  // covers both.
  EXPECT_FALSE(cv::imread(prefix() + "texture1.png").empty());
  // cv::Size is width by height. Size and type are asserted before the norms below, which need
  // matching matrices.
  ASSERT_EQ(first.result.heightMap.size(), cv::Size(120, 90));
  ASSERT_EQ(first.result.heightMap.type(), CV_32F);

  // SetUp does not run between the two calls, so this run finds the texture and the normals that
  // the first one wrote.
  const Outputs second = run(in);
  EXPECT_EQ(second.output.err, "");
  EXPECT_EQ(second.output.out.find("Estimating"), std::string::npos);
  EXPECT_EQ(second.output.out.find("Median"), std::string::npos);
  EXPECT_NE(second.output.out.find("The texture has been loaded from " +
                                   prefix() + "texture1.png\n"),
            std::string::npos);
  EXPECT_NE(second.output.out.find("Height map has been created.\n\n"),
            std::string::npos);
  // A maximum norm of exactly 0 means that no component changed on its way through the cache file.
  EXPECT_EQ(
      cv::norm(second.result.normalMap, first.result.normalMap, cv::NORM_INF),
      0.0);
  EXPECT_EQ(
      cv::norm(second.result.heightMap, first.result.heightMap, cv::NORM_INF),
      0.0);
}

// Lights, then texture, then normals and heights; the height map handed on
// is the integration of the normals' gradients smoothed by a 3 x 3 Gaussian
// whose sigma the library derives from the kernel size (its 1-2-1 kernel),
// with borders reflected without repeating the edge pixel.
TEST_F(SynthesisedRun, StagesRunInOrderAndTheHeightsAreSmoothed) {
  const Outputs o = run(load(root(), "dome", "chrome", 1));
  const size_t lights = o.output.out.find("Light 12 position: ");
  // This line is expected because SetUp removed texture1.png; it marks the start of the texture
  // step.
  const size_t texture = o.output.out.find("The texture could not be found.");
  const size_t normals = o.output.out.find("\nEstimating Surface Normals.\n");
  const size_t heights = o.output.out.find("Height map has been created.\n\n");
  // npos is the largest size_t. Once the heights line is known to be present, the chain of strict
  // comparisons below also proves that the other three lines were found.
  ASSERT_NE(heights, std::string::npos) << o.output.out;
  EXPECT_LT(lights, texture);
  EXPECT_LT(texture, normals);
  EXPECT_LT(normals, heights);
  // Comparing up to the end of the string shows that nothing is printed after the heights line.
  EXPECT_EQ(o.output.out.compare(
                heights, std::string::npos, "Height map has been created.\n\n"),
            0);

  cv::Mat p(o.result.normalMap.size(), CV_32F),
      q(o.result.normalMap.size(), CV_32F);
  for (int y = 0; y < p.rows; ++y) {
    for (int x = 0; x < p.cols; ++x) {
      const cv::Vec3f n = o.result.normalMap.at<cv::Vec3f>(y, x);
      // The gradients are the normal's first two components over its third: (0.6, 0, 0.8) gives p
      // = 0.75 and q = 0.
      p.at<float>(y, x) = n[0] / n[2];
      q.at<float>(y, x) = n[1] / n[2];
    }
  }
  const cv::Mat raw = globalHeights(p, q);
  cv::Mat smoothed;
  // Used for both rows and columns, this weighs the centre 0.25, the four sides 0.125 and the
  // corners 0.0625. The sum is 1, so flat areas keep their height.
  const cv::Mat kernel = (cv::Mat_<float>(3, 1) << 0.25f, 0.5f, 0.25f);
  cv::sepFilter2D(raw,
                  smoothed,
                  CV_32F,
                  kernel,
                  kernel,
                  cv::Point(-1, -1),
                  0,
                  cv::BORDER_REFLECT_101);
  EXPECT_LT(cv::norm(o.result.heightMap, smoothed, cv::NORM_INF), 1e-5);
  // Without this lower bound, the check above could also pass on a surface so smooth that
  // filtering hardly changes it.
  EXPECT_GT(cv::norm(o.result.heightMap, raw, cv::NORM_INF), 1e-3);
}

TEST_F(SynthesisedRun, RecoveredLightsGiveNormalsWithinTwoDegrees) {
  const Outputs o = run(load(root(), "dome", "chrome", 1));
  cv::FileStorage truth(prefix() + "truth.yml", cv::FileStorage::READ);
  cv::Mat normals, heights, mask, lights;
  truth["normals"] >> normals;
  truth["heights"] >> heights;
  truth["mask"] >> mask;
  truth["lights"] >> lights;
  const double error =
      meanAngularErrorDegrees(o.result.normalMap, normals, mask);
  double worstLight = 0;
  for (int i = 0; i < lights.rows; ++i) {
    // The dot product is the cosine only for unit vectors, so both rows must have length 1. The
    // upper clamp catches rounding past 1.
    worstLight =
        std::max(worstLight,
                 std::acos(std::min(
                     1.0, lights.row(i).dot(o.result.lightDirections.row(i)))) *
                     180 / kPi);
  }
  // The stage's map is smoothed; the integration itself is checked against
  // the true heights up to an offset and after the best scale.
  cv::Mat p(normals.size(), CV_32F), q(normals.size(), CV_32F);
  for (int y = 0; y < p.rows; ++y) {
    for (int x = 0; x < p.cols; ++x) {
      const cv::Vec3f n = o.result.normalMap.at<cv::Vec3f>(y, x);
      p.at<float>(y, x) = n[0] / n[2];
      q.at<float>(y, x) = n[1] / n[2];
    }
  }
  const cv::Mat h = globalHeights(p, q);
  // The gradients say nothing about the absolute height, so the mean is taken out of the true
  // heights before comparing.
  const cv::Mat centred = heights - cv::mean(heights)[0];
  // The L2 norm over the root of the pixel count is the RMS: an error of 2 at each of the 10800
  // pixels gives 2.
  const double rms = cv::norm(h, centred) / std::sqrt(double(h.total()));
  // The least-squares factor that brings h closest to the true heights. For h = (1, -1) and
  // centred = (2, -2) it is 4 / 2 = 2.
  const double scale = centred.dot(h) / h.dot(h);
  const double scaledRms =
      cv::norm(h * scale, centred) / std::sqrt(double(h.total()));
  std::cout << "recovered lights: worst " << worstLight
            << " degrees; mean normal error " << error
            << " degrees; heights RMS " << rms << " px, best scale " << scale
            << ", RMS after scale " << scaledRms << " px" << std::endl;
  const double kDegrees = 2.0;
  EXPECT_LT(error, kDegrees);
  // A relief turned inside out, with dents for bumps, would make this product negative. The RMS
  // values and the worst light are only printed, not bounded.
  EXPECT_GT(centred.dot(h), 0.0);
}

TEST_F(SynthesisedRun, ScaleFactorsKeepTheirOwnCaches) {
  run(load(root(), "dome", "chrome", 1));
  const std::string one = readFile(prefix() + "normalMap1.yml");
  const Outputs half = run(load(root(), "dome", "chrome", 2));
  // Solving again shows that the cache of factor 1, still on disk, was not taken for factor 2. The
  // 120 x 90 images shrink to 60 x 45.
  EXPECT_NE(half.output.out.find("Estimating"), std::string::npos);
  EXPECT_EQ(half.result.normalMap.size(), cv::Size(60, 45));
  EXPECT_TRUE(fs::exists(prefix() + "normalMap2.yml"));
  EXPECT_EQ(cv::imread(prefix() + "texture2.png").size(), cv::Size(60, 45));
  EXPECT_EQ(readFile(prefix() + "normalMap1.yml"), one);
}

// A cache that cannot be used is reported once, solved again and replaced;
// the run then matches a run without any cache.
TEST_F(SynthesisedRun, StaleCachesAreReplaced) {
  const Inputs in = load(root(), "dome", "chrome", 1);
  const Outputs fresh = run(in);
  const std::string good = readFile(prefix() + "normalMap1.yml");
  // Well-formed normals facing the viewer, but 10 x 10 instead of 120 x 90, so this file parses
  // and still cannot be used.
  cv::Mat small(10, 10, CV_32FC3, cv::Scalar(0, 0, 1));
  std::string smallText;
  {
    // In memory mode the name only selects the YAML format; no file is created.
    cv::FileStorage storage(".yml",
                            cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    storage << "normals" << small;
    smallText = storage.releaseAndGetString();
  }
  struct Case {
    const char* name;
    std::string content;
  };
  for (const Case& c : {Case{"garbage", "%YAML:1.0\n---\nnormals: [ {{ ]\n"},
                        Case{"wrong size", smallText},
                        Case{"cut short", good.substr(0, good.size() / 2)}}) {
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the run opens it.
    std::ofstream(prefix() + "normalMap1.yml", std::ios::binary) << c.content;
    const Outputs o = run(in);
    EXPECT_NE(o.output.err.find("Warning: The normal-map cache " + prefix() +
                                "normalMap1.yml"),
              std::string::npos)
        << c.name << ": " << o.output.err;
    EXPECT_EQ(std::count(o.output.err.begin(), o.output.err.end(), '\n'), 1)
        << c.name;
    EXPECT_NE(o.output.out.find("Estimating Surface Normals."),
              std::string::npos)
        << c.name;
    EXPECT_EQ(
        cv::norm(o.result.heightMap, fresh.result.heightMap, cv::NORM_INF), 0.0)
        << c.name;
    // Byte equality with the first cache also requires the writer to be deterministic.
    EXPECT_EQ(readFile(prefix() + "normalMap1.yml"), good) << c.name;
  }
  // A plain-text cache with its record is a hit, and gives the same heights.
  {
    // The stream is closed when the block ends, before the next run reads the file.
    cv::FileStorage storage(prefix() + "normalMap1.yml",
                            cv::FileStorage::WRITE);
    // The digest and the checksum are computed here from the same photographs and normals that the
    // run will see, so the record agrees with the data.
    storage << "normals" << fresh.result.normalMap << "lightDirections"
            << fresh.result.lightDirections << "normalEstimator"
            << "least-squares"
            << "objectMask" << 0 << "photographs"
            << modelPhotographsDigest(
                   prefix(), static_cast<int>(in.sets.greyModelImages.size()))
            << "normalsChecksum" << normalsChecksum(fresh.result.normalMap);
  }
  const Outputs plain = run(in);
  EXPECT_EQ(plain.output.err, "");
  EXPECT_EQ(plain.output.out.find("Estimating"), std::string::npos);
  EXPECT_EQ(
      cv::norm(plain.result.heightMap, fresh.result.heightMap, cv::NORM_INF),
      0.0);
}

TEST_F(SynthesisedRun, MissingLightsLeaveEveryOutputEmpty) {
  Inputs in = load(root(), "dome", "chrome", 1);
  // The fourth chrome photograph, black.
  in.sets.highlights[3] = measureSphereHighlight(
      cv::Mat::zeros(in.sets.calibrationImages[3].size(), CV_8UC1),
      in.sets.sphereBoundingBox);
  const Outputs o = run(in);
  // Highlights are indexed from 0 and lights are reported from 1, so entry 3 appears as light 4.
  EXPECT_NE(o.output.err.find(
                "Error: The chrome sphere has no lit pixel under light 4"),
            std::string::npos)
      << o.output.err;
  EXPECT_FALSE(o.ran);
  EXPECT_EQ(o.why, "the lights and images cannot determine the normals.");
  // One missing light voids all the results, including the eleven directions that could be
  // measured.
  EXPECT_TRUE(o.result.lightDirections.empty());
  EXPECT_TRUE(o.result.texture.empty());
  EXPECT_TRUE(o.result.normalMap.empty());
  EXPECT_TRUE(o.result.heightMap.empty());
  EXPECT_FALSE(fs::exists(prefix() + "normalMap1.yml"));
}

TEST_F(SynthesisedRun, ImageAndLightCountsMustAgree) {
  Inputs in = load(root(), "dome", "chrome", 1);
  in.sets.greyModelImages.pop_back();
  // The two vectors run in parallel, entry i of one describing entry i of the other, so both must
  // lose their last element.
  in.sets.greySources.pop_back();
  const Outputs o = run(in);
  EXPECT_NE(o.output.err.find("11 model images but 12 light directions"),
            std::string::npos)
      << o.output.err;
  EXPECT_FALSE(o.ran);
  EXPECT_EQ(o.why, "the lights and images cannot determine the normals.");
  EXPECT_TRUE(o.result.normalMap.empty());
  EXPECT_TRUE(o.result.heightMap.empty());
  // A set with an image missing caches nothing: a texture written from it
  // would be read again once the set is repaired.
  EXPECT_TRUE(o.result.texture.empty());
  EXPECT_FALSE(fs::exists(prefix() + "texture1.png"));
  EXPECT_FALSE(fs::exists(prefix() + "normalMap1.yml"));
}

// The normals-and-heights step on its own: the first call solves and caches
// the normals, the second reads the cache and reports only the heights; both
// give the unsmoothed integration of the same normals, the heights the stage
// smooths.
TEST_F(SynthesisedRun, LoadSurfaceNormalsSolvesOnceThenReadsTheCache) {
  const Inputs in = load(root(), "dome", "chrome", 1);
  const Outputs stage = run(in);
  ASSERT_TRUE(stage.ran) << stage.why;
  // The stage has just cached its normals; without this removal the first call below would read
  // them instead of solving.
  std::remove((prefix() + "normalMap1.yml").c_str());
  cv::Mat normals[2], heights[2];
  std::string out[2];
  for (int k = 0; k < 2; ++k) {
    out[k] = captureStdout([&] {
      loadSurfaceNormals(stage.result.lightDirections,
                         in.sets.width,
                         in.sets.height,
                         1,
                         prefix(),
                         normals[k],
                         heights[k],
                         in.sets.greyModelImages);
    });
  }
  EXPECT_NE(out[0].find("Surface normals have been estimated.\n\nHeight map "
                        "has been created.\n\n"),
            std::string::npos)
      << out[0];
  // The whole output is compared, so any extra line on a cache hit fails the test.
  EXPECT_EQ(out[1], "Height map has been created.\n\n");
  EXPECT_TRUE(fs::exists(prefix() + "normalMap1.yml"));
  for (int k = 0; k < 2; ++k) {
    ASSERT_FALSE(heights[k].empty()) << k;
    EXPECT_EQ(cv::norm(normals[k], stage.result.normalMap, cv::NORM_INF), 0.0)
        << k;
    cv::Mat smoothed;
    // A sigma of 0 is derived from the kernel size, and the default border is the reflected one.
    // The match with the stage's heights has to be exact, unlike the tolerance allowed for the
    // hand-written kernel above.
    cv::GaussianBlur(
        heights[k], smoothed, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
    EXPECT_EQ(cv::norm(smoothed, stage.result.heightMap, cv::NORM_INF), 0.0)
        << k;
  }
  // Without lights nothing is solved: one line, and both maps stay empty.
  cv::Mat normalMap, heightMap;
  // The cache written by the loop is still on disk here, so the empty maps also show that a cache
  // does not stand in for missing lights.
  const std::string err = lumevo_test::captureStderr([&] {
    loadSurfaceNormals(cv::Mat(),
                       in.sets.width,
                       in.sets.height,
                       1,
                       prefix(),
                       normalMap,
                       heightMap,
                       in.sets.greyModelImages);
  });
  EXPECT_EQ(lumevo_test::lineCount(err), 1) << err;
  EXPECT_TRUE(normalMap.empty());
  EXPECT_TRUE(heightMap.empty());
}

// Analytic normals of a sphere from the circle of its mask (centroid and
// radius from the area), in the normal-map frame.
cv::Mat sphereNormals(const cv::Mat& mask) {
  // With the binary flag m00 counts the mask's pixels, and m10 and m01 sum their x and y. An area
  // of 31416 pixels gives a radius of about 100. The mask must not be empty, since m00 is a
  // divisor.
  const cv::Moments m = cv::moments(mask >= 128, true);
  const double cx = m.m10 / m.m00, cy = m.m01 / m.m00,
               r = std::sqrt(m.m00 / kPi);
  cv::Mat normals(mask.size(), CV_32FC3, cv::Scalar(0, 0, 1));
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      // The first component runs down the rows and the second along the columns. Both are in units
      // of the radius, so a = 0.6 and b = 0 give the normal (0.6, 0, 0.8). Pixels outside the
      // circle keep (0, 0, 1).
      const double a = (y - cy) / r, b = (x - cx) / r, rr = a * a + b * b;
      if (rr < 1) {
        normals.at<cv::Vec3f>(y, x) =
            cv::Vec3f(float(a), float(b), float(std::sqrt(1 - rr)));
      }
    }
  }
  return normals;
}

// The real course photographs: lights from the chrome sphere, the matte grey
// sphere as the object. The reflected lights fit the grey sphere far better
// than the sphere normals at the highlights would.
TEST(photometricStereo, RealGreySphereMatchesItsAnalyticNormals) {
  LUMEVO_REQUIRE_SHARED_DATA();
  // The sets are copied because the stage writes its caches beside the photographs, and the shared
  // data must stay as it is.
  lumevo_test::TempDir dir;
  const std::string data =
      lumevo_test::sharedDataDirectory() + "psm/2017-12-04/";
  for (const char* set : {"chrome", "gray"}) {
    fs::create_directories(dir.path() + "2017-12-04/" + set);
    lumevo_test::copyTree(data + set, dir.path() + "2017-12-04/" + set);
  }
  const Inputs in = load(dir.path(), "gray", "chrome", 1);
  ASSERT_EQ(in.sets.greyModelImages.size(), 12u);
  const Outputs o = run(in);
  ASSERT_FALSE(o.result.normalMap.empty()) << o.output.err;
  const cv::Mat mask = cv::imread(dir.path() + "2017-12-04/gray/gray.mask.png",
                                  cv::IMREAD_GRAYSCALE);
  const cv::Mat truth = sphereNormals(mask);
  const double reflected =
      meanAngularErrorDegrees(o.result.normalMap, truth, mask);

  // The same solve with each light replaced by the half vector of it and the
  // view direction: the sphere normal at the highlight, unreflected.
  cv::Mat unreflectedLights = o.result.lightDirections.clone();
  for (int i = 0; i < unreflectedLights.rows; ++i) {
    // row is a header onto the same memory, so the edits land in unreflectedLights; the clone
    // above keeps the stage's own lights intact.
    cv::Mat row = unreflectedLights.row(i);
    // Adding the view direction (0, 0, 1) and normalising halves the angle to it: (0.6, 0, 0.8)
    // becomes about (0.316, 0, 0.949), a tilt of 18.4 degrees instead of 36.9.
    row.at<float>(0, 2) += 1.0f;
    row /= cv::norm(row);
  }
  cv::Mat pseudoInverse;
  // Twelve lights by three components is not square, so SVD is used to get the pseudo-inverse,
  // which gives the least-squares normal at a pixel.
  cv::invert(unreflectedLights, pseudoInverse, cv::DECOMP_SVD);
  cv::Mat normals = cv::Mat::zeros(mask.size(), CV_32FC3);
  // q needs a clone because a plain matrix copy would share p's memory. The solver takes both
  // gradients, though only the normals are used here.
  cv::Mat p = cv::Mat::zeros(mask.size(), CV_32F), q = p.clone();
  captureStdout([&] {
    getSurfaceNormals(normals, p, q, pseudoInverse, in.sets.greyModelImages);
  });
  const double unreflected = meanAngularErrorDegrees(normals, truth, mask);
  std::cout
      << "grey sphere, mean normal error inside the mask: reflected lights "
      << reflected << " degrees, unreflected " << unreflected << " degrees"
      << std::endl;
  const double kReflectedBound = 7.0;  // measured: 6.38 degrees
  EXPECT_LT(reflected, kReflectedBound);
  // Guards the reflection step itself: lights left at the sphere normals would make the two errors
  // alike.
  EXPECT_LT(reflected, unreflected);
}

}  // namespace
