#include "photometric_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "normal_cache.hpp"
#include "normals.hpp"
#include "object_mask.hpp"
#include "photometric_stereo.hpp"
#include "psm_synth.hpp"
#include "stage_runs.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::captureStdout;

constexpr double kPi = 3.14159265358979323846;

using Inputs = lumevo_test::LoadRun;
using Outputs = lumevo_test::StageRun;

// The sets as the program loads them (held once), or whole, with the chrome
// photographs kept.
Inputs load(const std::string& root,
            const std::string& object,
            const std::string& chrome,
            bool heldOnce = false) {
  return lumevo_test::loadRun(root, object, chrome, 1, !heldOnce);
}

Outputs run(const Inputs& in, const PhotometricSettings& settings) {
  return lumevo_test::stageRun(in.sets, settings);
}

PhotometricSettings shapeSettings() {
  PhotometricSettings s;
  s.useMask = true;
  s.normals = NormalEstimator::kRobust;
  s.integrator = HeightIntegrator::kPoisson;
  return s;
}

// A small synthesised set shared by the tests: the dome under 12 lights, a
// second chrome set of other lights, and the dome's true mask as its mask
// file in a copy of the set named "masked".
class StageRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumevo_test::TempDir();
    lumevo_synth::PsmOptions options;
    options.width = 120;
    options.height = 90;
    options.chromeSize = 768;
    std::string error;
    ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir_->path(), options, error))
        << error;
    options.chrome = "other";
    options.object = "unused";
    options.seed = 7;
    ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir_->path(), options, error))
        << error;
    const std::string from = dir_->path() + "2017-12-04/dome/";
    const std::string to = dir_->path() + "2017-12-04/masked/";
    fs::create_directories(to);
    for (int i = 0; i < 12; ++i) {
      fs::copy_file(from + "dome." + std::to_string(i) + ".png",
                    to + "masked." + std::to_string(i) + ".png");
    }
    cv::FileStorage truth(from + "dome.truth.yml", cv::FileStorage::READ);
    truth["mask"] >> mask_();
    truth["normals"] >> normals_();
    truth["heights"] >> heights_();
    cv::imwrite(to + "masked.mask.png", mask_());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    for (const char* set : {"dome", "masked"}) {
      const std::string prefix = setPrefix(root(), set);
      std::remove((prefix + "normalMap1.yml").c_str());
      std::remove((prefix + "texture1.png").c_str());
    }
  }
  static std::string root() { return dir_->path(); }
  static std::string cache(const char* set) {
    return setPrefix(root(), set) + "normalMap1.yml";
  }
  static cv::Mat& mask_() {
    static cv::Mat m;
    return m;
  }
  static cv::Mat& normals_() {
    static cv::Mat m;
    return m;
  }
  static cv::Mat& heights_() {
    static cv::Mat m;
    return m;
  }
  static lumevo_test::TempDir* dir_;
};

lumevo_test::TempDir* StageRun::dir_ = nullptr;

// A default run gives what today's functions give, bit for bit: the lights,
// the least-squares normals, the FFT heights and their 3 x 3 smoothing; so
// does the settings-free stage, and a second run from the cache.
TEST_F(StageRun, DefaultRunIsTodaysPipelineBitForBit) {
  const Inputs in = load(root(), "dome", "chrome");
  const Outputs first = run(in, PhotometricSettings());
  EXPECT_EQ(first.output.err, "");
  ASSERT_FALSE(first.result.heightMap.empty());
  EXPECT_TRUE(first.result.mask.empty());
  EXPECT_TRUE(first.result.albedo.empty());

  cv::Mat lights;
  captureStdout([&] {
    lights = getLightDirections(in.sets.calibrationImages,
                                in.sets.sphereBoundingBox);
  });
  cv::Mat pseudoInverse;
  cv::invert(lights, pseudoInverse, cv::DECOMP_SVD);
  cv::Mat normals = cv::Mat::zeros(in.sets.height, in.sets.width, CV_32FC3);
  cv::Mat p = cv::Mat::zeros(in.sets.height, in.sets.width, CV_32F),
          q = p.clone();
  captureStdout([&] {
    getSurfaceNormals(normals, p, q, pseudoInverse, in.sets.greyModelImages);
  });
  cv::Mat heights = globalHeights(p, q);
  cv::GaussianBlur(heights, heights, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
  EXPECT_EQ(cv::norm(first.result.lightDirections, lights, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(first.result.normalMap, normals, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(first.result.heightMap, heights, cv::NORM_INF), 0.0);

  Outputs second;
  Inputs copy = load(root(), "dome", "chrome");
  second.output.out = captureStdout([&] {
    photometricStereo(setPrefix(root(), "dome"),
                      1,
                      second.result.heightMap,
                      second.result.normalMap,
                      second.result.texture,
                      second.result.lightDirections,
                      copy.sets.colourModelImages,
                      copy.sets.greyModelImages,
                      copy.sets.calibrationImages,
                      copy.sets.sphereBoundingBox,
                      copy.sets.width,
                      copy.sets.height);
  });
  EXPECT_EQ(second.output.out.find("Estimating"), std::string::npos);
  EXPECT_EQ(cv::norm(second.result.normalMap, normals, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(second.result.heightMap, heights, cv::NORM_INF), 0.0);
  // From a fresh start, the settings-free stage prints the same lines.
  std::remove(cache("dome").c_str());
  std::remove((setPrefix(root(), "dome") + "texture1.png").c_str());
  Inputs again = load(root(), "dome", "chrome");
  Outputs plain;
  plain.output.out = captureStdout([&] {
    photometricStereo(setPrefix(root(), "dome"),
                      1,
                      plain.result.heightMap,
                      plain.result.normalMap,
                      plain.result.texture,
                      plain.result.lightDirections,
                      again.sets.colourModelImages,
                      again.sets.greyModelImages,
                      again.sets.calibrationImages,
                      again.sets.sphereBoundingBox,
                      again.sets.width,
                      again.sets.height);
  });
  EXPECT_EQ(plain.output.out, first.output.out);
  EXPECT_EQ(cv::norm(plain.result.heightMap, heights, cv::NORM_INF), 0.0);
}

// The cache records its lights, estimator and mask use, and is read back by
// cv::FileStorage with "normals" as before.
// Whatever the settings, a set held once (grey left to be derived, only the
// highlights of the chrome photographs) gives the lines, maps, mask and
// albedo of the set loaded whole, with a mask file and without.
TEST_F(StageRun, SetHeldOnceGivesTheResultsOfTheWholeSet) {
  PhotometricSettings robust;
  robust.normals = NormalEstimator::kRobust;
  robust.albedo = true;
  PhotometricSettings albedoTexture;
  albedoTexture.texture = TextureSource::kAlbedo;
  PhotometricSettings masked;
  masked.useMask = true;
  const struct {
    const char* name;
    PhotometricSettings settings;
  } cases[] = {{"default", PhotometricSettings()},
               {"robust with albedo", robust},
               {"albedo texture", albedoTexture},
               {"mask", masked},
               {"masked robust Poisson", shapeSettings()}};
  for (const char* set : {"dome", "masked"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(set) + ", " + c.name);
      SetUp();
      const Outputs whole = run(load(root(), set, "chrome"), c.settings);
      SetUp();
      const Inputs held = load(root(), set, "chrome", true);
      ASSERT_FALSE(held.sets.greyModelImages.empty());
      EXPECT_TRUE(held.sets.greyModelImages.front().empty());
      EXPECT_EQ(held.sets.greySources.front(), GreySource::kFromColour);
      EXPECT_TRUE(held.sets.calibrationImages.empty());
      EXPECT_EQ(held.sets.highlights.size(), 12u);
      const Outputs got = run(held, c.settings);
      EXPECT_EQ(got.output.out, whole.output.out);
      EXPECT_EQ(got.output.err, whole.output.err);
      ASSERT_FALSE(whole.result.normalMap.empty());
      for (const auto& pair :
           {std::make_pair(got.result.normalMap, whole.result.normalMap),
            std::make_pair(got.result.heightMap, whole.result.heightMap),
            std::make_pair(got.result.texture, whole.result.texture),
            std::make_pair(got.result.lightDirections,
                           whole.result.lightDirections),
            std::make_pair(got.result.mask, whole.result.mask),
            std::make_pair(got.result.albedo, whole.result.albedo)}) {
        ASSERT_EQ(pair.first.size(), pair.second.size());
        ASSERT_EQ(pair.first.type(), pair.second.type());
        if (!pair.first.empty()) {
          EXPECT_EQ(cv::norm(pair.first, pair.second, cv::NORM_INF), 0.0);
        }
      }
    }
  }
}

TEST_F(StageRun, CacheRecordsItsInputs) {
  const Outputs o = run(load(root(), "dome", "chrome"), PhotometricSettings());
  cv::FileStorage storage(cache("dome"), cv::FileStorage::READ);
  ASSERT_TRUE(storage.isOpened());
  cv::Mat normals, lights;
  storage["normals"] >> normals;
  storage["lightDirections"] >> lights;
  EXPECT_EQ(cv::norm(normals, o.result.normalMap, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(lights, o.result.lightDirections, cv::NORM_INF), 0.0);
  EXPECT_EQ(static_cast<std::string>(storage["normalEstimator"]),
            "least-squares");
  EXPECT_EQ(static_cast<int>(storage["objectMask"]), 0);
}

// Each change of input gives one warning, a new solve and a replaced cache;
// a run with the same inputs then reads it silently.
TEST_F(StageRun, CacheOfOtherInputsIsRecomputedAndReplaced) {
  const Inputs chrome = load(root(), "dome", "chrome");
  const Inputs other = load(root(), "dome", "other");
  PhotometricSettings robust;
  robust.normals = NormalEstimator::kRobust;
  PhotometricSettings masked;
  masked.useMask = true;
  struct Step {
    const char* name;
    const Inputs& in;
    PhotometricSettings settings;
    const char* why;  // expected in the warning, or nullptr for none
  };
  const Step steps[] = {
      {"first", chrome, PhotometricSettings(), nullptr},
      {"same", chrome, PhotometricSettings(), nullptr},
      {"other lights", other, PhotometricSettings(), "other light directions"},
      {"back", chrome, PhotometricSettings(), "other light directions"},
      {"robust", chrome, robust, "robust"},
      {"robust again", chrome, robust, nullptr},
      {"mask", chrome, masked, "least-squares"},
  };
  for (const Step& step : steps) {
    const Outputs o = run(step.in, step.settings);
    const bool solved =
        o.output.out.find("Estimating Surface Normals.") != std::string::npos;
    if (step.why == nullptr) {
      EXPECT_EQ(o.output.err, "") << step.name;
      EXPECT_EQ(solved, std::string(step.name) == "first") << step.name;
    } else {
      EXPECT_EQ(lumevo_test::lineCount(o.output.err), 1)
          << step.name << ": " << o.output.err;
      EXPECT_NE(
          o.output.err.find("Warning: The normal-map cache " + cache("dome")),
          std::string::npos)
          << step.name << ": " << o.output.err;
      EXPECT_TRUE(solved) << step.name;
    }
    NormalCacheRecord record;
    bool hasRecord = false;
    cv::Mat normals;
    std::string why;
    ASSERT_EQ(readNormalCache(cache("dome"),
                              o.result.normalMap.rows,
                              o.result.normalMap.cols,
                              normals,
                              why,
                              record,
                              hasRecord),
              CacheStatus::kRead)
        << step.name;
    ASSERT_TRUE(hasRecord);
    EXPECT_EQ(record.estimator, estimatorName(step.settings.normals));
    EXPECT_EQ(record.mask, step.settings.useMask);
    EXPECT_EQ(
        cv::norm(
            record.lightDirections, o.result.lightDirections, cv::NORM_INF),
        0.0);
    EXPECT_EQ(cv::norm(normals, o.result.normalMap, cv::NORM_INF), 0.0)
        << step.name;
  }
}

// A cache from before records cannot tell which photographs it came from:
// every run computes it again once, with one warning, and the cache it
// writes then serves the next run.
TEST_F(StageRun, CacheWithoutRecordIsComputedAgainOnce) {
  const Inputs in = load(root(), "dome", "chrome");
  const Outputs fresh = run(in, PhotometricSettings());
  cv::Mat bent = fresh.result.normalMap.clone();
  bent.at<cv::Vec3f>(5, 5) = cv::normalize(cv::Vec3f(0.5f, 0.5f, 0.7f));
  ASSERT_TRUE(writeNormalCache(cache("dome"), bent));
  const Outputs plain = run(in, PhotometricSettings());
  EXPECT_NE(plain.output.err.find("does not record what it was computed from"),
            std::string::npos)
      << plain.output.err;
  EXPECT_EQ(lumevo_test::lineCount(plain.output.err), 1) << plain.output.err;
  EXPECT_NE(plain.output.out.find("Estimating Surface Normals."),
            std::string::npos);
  EXPECT_EQ(plain.result.normalMap.at<cv::Vec3f>(5, 5),
            fresh.result.normalMap.at<cv::Vec3f>(5, 5));
  const Outputs again = run(in, PhotometricSettings());
  EXPECT_EQ(again.output.err, "");
  EXPECT_EQ(again.output.out.find("Estimating"), std::string::npos);
}

// The diffuse estimator's results changed under its name: its cache records
// which revision wrote it, a diffuse cache of an earlier build (no revision)
// is computed again once with one warning, and the estimators whose results
// never changed write the record they always wrote.
TEST_F(StageRun, EarlierDiffuseCacheIsComputedAgainOnce) {
  const Inputs in = load(root(), "dome", "chrome");
  PhotometricSettings diffuse;
  diffuse.normals = NormalEstimator::kDiffuse;
  PhotometricSettings robust;
  robust.normals = NormalEstimator::kRobust;
  for (const PhotometricSettings& unchanged : {PhotometricSettings(), robust}) {
    run(in, unchanged);
    std::ifstream text(cache("dome"), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(text), {});
    EXPECT_EQ(bytes.find("normalEstimatorRevision"), std::string::npos)
        << estimatorName(unchanged.normals);
  }
  const Outputs fresh = run(in, diffuse);
  NormalCacheRecord record;
  bool hasRecord = false;
  cv::Mat normals;
  std::string why;
  ASSERT_EQ(readNormalCache(cache("dome"),
                            fresh.result.normalMap.rows,
                            fresh.result.normalMap.cols,
                            normals,
                            why,
                            record,
                            hasRecord),
            CacheStatus::kRead);
  ASSERT_TRUE(hasRecord);
  EXPECT_EQ(record.estimator, "diffuse");
  EXPECT_EQ(record.estimatorRevision, estimatorRevision(diffuse.normals));
  EXPECT_GT(record.estimatorRevision, 0);
  // The same map and record as an earlier build wrote them, one normal bent
  // so that reading it instead of solving would show.
  record.estimatorRevision = 0;
  normals.at<cv::Vec3f>(5, 5) = cv::normalize(cv::Vec3f(0.5f, 0.5f, 0.7f));
  ASSERT_TRUE(writeNormalCache(cache("dome"), normals, record));
  const Outputs older = run(in, diffuse);
  EXPECT_EQ(older.output.err,
            "Warning: The normal-map cache " + cache("dome") +
                " was computed by an earlier revision of the diffuse "
                "estimator; it is ignored and will be replaced.\n")
      << older.output.err;
  EXPECT_NE(older.output.out.find("Estimating Surface Normals."),
            std::string::npos);
  EXPECT_EQ(
      cv::norm(older.result.normalMap, fresh.result.normalMap, cv::NORM_INF),
      0.0);
  const Outputs again = run(in, diffuse);
  EXPECT_EQ(again.output.err, "");
  EXPECT_EQ(again.output.out.find("Estimating"), std::string::npos);
}

// Photographs replaced under the same names and lights: the record's digest
// of them no longer matches, so the normals are computed from the new ones.
TEST_F(StageRun, PhotographsReplacedUnderTheSameLightsAreSolvedAgain) {
  lumevo_test::TempDir copy;
  fs::copy(root(), copy.path(), fs::copy_options::recursive);
  const std::string set = setPrefix(copy.path(), "dome");
  const Outputs first =
      run(load(copy.path(), "dome", "chrome"), PhotometricSettings());
  // The same size and the same lights; only the object differs: the
  // photographs turned upside down.
  for (int i = 0; i < first.result.lightDirections.rows; ++i) {
    const std::string path = set + std::to_string(i) + ".png";
    cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    cv::flip(image, image, 0);
    ASSERT_TRUE(cv::imwrite(path, image));
  }
  const Outputs second =
      run(load(copy.path(), "dome", "chrome"), PhotometricSettings());
  EXPECT_NE(second.output.err.find("Warning: The normal-map cache " + set +
                                   "normalMap1.yml was computed from other "
                                   "photographs; it is ignored"),
            std::string::npos)
      << second.output.err;
  EXPECT_NE(second.output.out.find("Estimating Surface Normals."),
            std::string::npos);
  EXPECT_GT(
      cv::norm(second.result.normalMap, first.result.normalMap, cv::NORM_INF),
      0.1);
}

// Non-finite normals (here from a hand-edited cache) are counted once and
// become background; the heights stay finite everywhere.
TEST_F(StageRun, NonFiniteNormalsBecomeBackground) {
  const Inputs in = load(root(), "dome", "chrome");
  const Outputs fresh = run(in, PhotometricSettings());
  cv::Mat broken = fresh.result.normalMap.clone();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  broken.at<cv::Vec3f>(10, 20) = cv::Vec3f(nan, 0, 1);
  broken.at<cv::Vec3f>(30, 40) = cv::Vec3f(0, 0, INFINITY);
  broken.at<cv::Vec3f>(31, 40) = cv::Vec3f(1, 0, 1e-44f);  // p overflows
  NormalCacheRecord record;
  record.lightDirections = fresh.result.lightDirections;
  record.estimator = "least-squares";
  record.photographs =
      modelPhotographsDigest(setPrefix(root(), "dome"),
                             static_cast<int>(in.sets.greyModelImages.size()));
  for (const PhotometricSettings& settings : {PhotometricSettings(), [] {
                                                PhotometricSettings s;
                                                s.integrator =
                                                    HeightIntegrator::kPoisson;
                                                return s;
                                              }()}) {
    ASSERT_TRUE(writeNormalCache(cache("dome"), broken, record));
    const Outputs o = run(in, settings);
    EXPECT_NE(
        o.output.err.find("Warning: 3 pixels of the normal map are not finite"),
        std::string::npos)
        << o.output.err;
    EXPECT_EQ(lumevo_test::lineCount(o.output.err), 1) << o.output.err;
    EXPECT_EQ(o.result.nonFinitePixels, 3);
    EXPECT_EQ(o.result.normalMap.at<cv::Vec3f>(10, 20), cv::Vec3f(0, 0, 1));
    EXPECT_TRUE(cv::checkRange(o.result.heightMap));
  }
}

// With the mask file: outside it the normal faces the camera and the
// heights and the albedo are 0; inside, the Poisson heights are the dome's
// at their true scale and the albedo is its paint.
TEST_F(StageRun, MaskedRobustPoissonRunRecoversTheDome) {
  PhotometricSettings settings = shapeSettings();
  settings.albedo = true;
  const Outputs o = run(load(root(), "masked", "chrome"), settings);
  EXPECT_NE(o.output.out.find("The model mask has been loaded from "),
            std::string::npos);
  ASSERT_FALSE(o.result.heightMap.empty()) << o.output.err;
  ASSERT_EQ(o.result.mask.size(), o.result.heightMap.size());
  const cv::Mat outside = o.result.mask == 0;
  EXPECT_EQ(cv::countNonZero(outside), cv::countNonZero(mask_() == 0));
  double low = 0, high = 0;
  cv::minMaxLoc(o.result.heightMap, &low, &high, nullptr, nullptr, outside);
  EXPECT_EQ(low, 0.0);
  EXPECT_EQ(high, 0.0);
  for (int y = 0; y < outside.rows; ++y) {
    for (int x = 0; x < outside.cols; ++x) {
      if (outside.at<uchar>(y, x)) {
        ASSERT_EQ(o.result.normalMap.at<cv::Vec3f>(y, x), cv::Vec3f(0, 0, 1));
      }
    }
  }
  // The lights come from the chrome highlights, so a few tenths of a degree
  // of light error remain in the shape.
  const cv::Mat inside = o.result.mask != 0;
  cv::Mat t = heights_() - cv::mean(heights_(), inside)[0];
  cv::Mat f = o.result.heightMap - cv::mean(o.result.heightMap, inside)[0];
  t.setTo(0, outside);
  f.setTo(0, outside);
  const double scale = t.dot(f) / t.dot(t);
  const double rms =
      cv::norm(f, t) / std::sqrt(double(cv::countNonZero(inside)));
  std::cout << "masked dome through the stage: scale " << scale << ", RMS "
            << rms << " px" << std::endl;
  EXPECT_NEAR(scale, 1.0, 0.05);
  EXPECT_LT(rms, 1.0);
  ASSERT_EQ(o.result.albedo.type(), CV_32FC3);
  EXPECT_EQ(cv::norm(o.result.albedo, cv::NORM_INF, outside), 0.0);
}

// The FFT integration inside a mask: the ground around the object is
// brought back to zero and everything outside is 0.
TEST_F(StageRun, MaskedFftRunStandsOnZeroGround) {
  PhotometricSettings settings;
  settings.useMask = true;
  const Outputs o = run(load(root(), "masked", "chrome"), settings);
  ASSERT_FALSE(o.result.heightMap.empty()) << o.output.err;
  const cv::Mat outside = o.result.mask == 0;
  EXPECT_EQ(cv::norm(o.result.heightMap, cv::NORM_INF, outside), 0.0);
  double top = 0, trueTop = 0;
  cv::minMaxLoc(o.result.heightMap, nullptr, &top);
  cv::minMaxLoc(heights_(), nullptr, &trueTop);
  // Raised, at about half the true scale, as the FFT integration gives.
  EXPECT_GT(top, 0.4 * trueTop);
  EXPECT_LT(top, 0.7 * trueTop);
}

// Without a mask file the mask is built from the images; the dome's grey
// ground is lit, so every pixel of the synthesised set is kept.
TEST_F(StageRun, MaskIsBuiltFromTheImagesWithoutAFile) {
  const Inputs in = load(root(), "dome", "chrome");
  PhotometricSettings settings;
  settings.useMask = true;
  settings.texture = TextureSource::kAlbedo;
  const Outputs o = run(in, settings);
  EXPECT_NE(
      o.output.out.find("The model mask has been built from the model images"),
      std::string::npos)
      << o.output.out;
  EXPECT_EQ(
      cv::norm(
          o.result.mask, maskFromImages(in.sets.greyModelImages), cv::NORM_INF),
      0.0);
  // The albedo texture replaces the median one, which is not computed.
  EXPECT_EQ(o.output.out.find("Median"), std::string::npos);
  ASSERT_EQ(o.result.texture.type(), CV_8UC3);
  cv::Mat expected;
  o.result.albedo.convertTo(expected, CV_8UC3, 255.0);
  EXPECT_EQ(cv::norm(o.result.texture, expected, cv::NORM_INF), 0.0);
}

// The stage changes nothing it is handed, whatever it derives or clears on
// the way: every image keeps its pixels, and a grey held by its colour
// image stays unheld.
TEST_F(StageRun, TheStageLeavesItsSetsAsTheyWere) {
  auto deepCopy = [](const std::vector<cv::Mat>& images) {
    std::vector<cv::Mat> copies;
    for (const cv::Mat& image : images) copies.push_back(image.clone());
    return copies;
  };
  auto same = [](const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].empty() != b[i].empty()) return false;
      if (!a[i].empty() && cv::norm(a[i], b[i], cv::NORM_INF) != 0)
        return false;
    }
    return true;
  };
  PhotometricSettings settings = shapeSettings();
  settings.albedo = true;
  for (bool heldOnce : {true, false}) {
    SetUp();
    const Inputs in = load(root(), "masked", "chrome", heldOnce);
    const std::vector<cv::Mat> colour = deepCopy(in.sets.colourModelImages);
    const std::vector<cv::Mat> grey = deepCopy(in.sets.greyModelImages);
    const std::vector<GreySource> sources = in.sets.greySources;
    const Outputs o = run(in, settings);
    ASSERT_TRUE(o.ran) << o.why;
    EXPECT_TRUE(same(in.sets.colourModelImages, colour)) << heldOnce;
    EXPECT_TRUE(same(in.sets.greyModelImages, grey)) << heldOnce;
    EXPECT_EQ(in.sets.greySources, sources);
    EXPECT_EQ(o.result.width, in.sets.width);
    EXPECT_EQ(o.result.height, in.sets.height);
  }
}

// A mask file that cannot be decoded or has the wrong size is reported in
// one line and replaced by the mask built from the images; at 1/2 the file
// is read at half size.
TEST(objectMask, BadMaskFilesFallBackToTheImages) {
  lumevo_test::TempDir dir;
  const std::string prefix = dir.path() + "set.";
  std::vector<cv::Mat> grey(3, cv::Mat(8, 10, CV_8U, cv::Scalar(10)));
  grey[1] = grey[0].clone();
  grey[1](cv::Rect(2, 2, 4, 3)).setTo(200);
  const cv::Mat built = maskFromImages(grey);
  struct Case {
    const char* name;
    std::function<void()> write;
    int s;
    bool warns;
  };
  const Case cases[] = {
      {"garbage",
       [&] { std::ofstream(prefix + "mask.png") << "not a png"; },
       1,
       true},
      {"wrong size",
       [&] { cv::imwrite(prefix + "mask.png", cv::Mat::zeros(5, 5, CV_8U)); },
       1,
       true},
      {"half size",
       [&] {
         cv::Mat full = cv::Mat::zeros(16, 20, CV_8U);
         full(cv::Rect(0, 0, 10, 16)).setTo(128);
         cv::imwrite(prefix + "mask.png", full);
       },
       2,
       false}};
  for (const Case& c : cases) {
    c.write();
    cv::Mat mask;
    std::string out;
    const std::string err = lumevo_test::captureStderr([&] {
      out = captureStdout([&] { mask = objectMask(prefix, c.s, grey, 10, 8); });
    });
    ASSERT_EQ(mask.size(), cv::Size(10, 8)) << c.name;
    if (c.warns) {
      EXPECT_EQ(lumevo_test::lineCount(err), 1) << c.name << ": " << err;
      EXPECT_EQ(cv::norm(mask, built, cv::NORM_INF), 0.0) << c.name;
    } else {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_NE(out.find("The model mask has been loaded from"),
                std::string::npos);
      EXPECT_EQ(cv::countNonZero(mask), 5 * 8) << c.name;
      EXPECT_EQ(mask.at<uchar>(0, 0), 255);
    }
  }
}

TEST(maskFromImages, BrightestObservationAgainstTheThreshold) {
  cv::Mat a = (cv::Mat_<uchar>(1, 4) << 0, 29, 30, 5);
  cv::Mat b = (cv::Mat_<uchar>(1, 4) << 29, 0, 0, 200);
  const cv::Mat mask = maskFromImages({a, b});
  const cv::Mat expected = (cv::Mat_<uchar>(1, 4) << 0, 0, 255, 255);
  EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
  EXPECT_TRUE(maskFromImages({}).empty());
  const cv::Mat other = (cv::Mat_<uchar>(1, 4) << 0, 1, 1, 0);
  EXPECT_DOUBLE_EQ(maskIoU(mask, other), 1.0 / 3.0);
}

// The mask built on a pool, rows shared out as the banded stage builds a
// band's, is the whole-image mask at either depth (16 bits against 257 x
// the threshold, one level either side of it drawn in); a set whose depths
// differ gives no pixel rather than the rows as they were.
TEST(maskFromImages, OnAPoolMatchesTheWholeImageMask) {
  cv::RNG rng(7);
  for (const int depth : {CV_8U, CV_16U}) {
    std::vector<cv::Mat> grey;
    for (int k = 0; k < 5; ++k) {
      cv::Mat image(37, 53, depth);
      rng.fill(image, cv::RNG::UNIFORM, 0, depth == CV_8U ? 34 : 34 * 257);
      grey.push_back(image);
    }
    const double level = depth == CV_8U ? 30 : 30 * 257;
    grey[2].row(3).setTo(level - 1);
    grey[3].row(5).setTo(level);
    for (cv::Mat& image : grey) image.row(4).setTo(level - 1);
    const cv::Mat whole = maskFromImages(grey);
    ASSERT_FALSE(whole.empty());
    for (const int threads : {1, 4}) {
      ThreadPool pool(threads);
      cv::Mat pooled(whole.size(), CV_8U, cv::Scalar(77));
      maskFromImages(grey, pooled, pool);
      EXPECT_EQ(cv::norm(pooled, whole, cv::NORM_INF), 0.0)
          << depth << ", " << threads << " threads";
    }
    EXPECT_EQ(cv::countNonZero(whole.row(4)), 0);
    EXPECT_EQ(cv::countNonZero(whole.row(5)), whole.cols);
  }
  std::vector<cv::Mat> mixed = {cv::Mat(4, 6, CV_8U, cv::Scalar(200)),
                                cv::Mat(4, 6, CV_16U, cv::Scalar(60000))};
  ThreadPool pool(2);
  cv::Mat mask(4, 6, CV_8U, cv::Scalar(77));
  maskFromImages(mixed, mask, pool);
  EXPECT_EQ(cv::countNonZero(mask), 0);
}

// Copies the named sets of the course photographs into a fresh root.
std::string copySets(const lumevo_test::TempDir& dir,
                     const std::vector<std::string>& sets) {
  const std::string data =
      lumevo_test::sharedDataDirectory() + "psm/2017-12-04/";
  for (const std::string& set : sets) {
    fs::create_directories(dir.path() + "2017-12-04/" + set);
    lumevo_test::copyTree(data + set, dir.path() + "2017-12-04/" + set);
  }
  return dir.path();
}

// The masks the threshold builds against the masks shipped with the real
// objects: intersection over union, printed.
TEST(objectMask, ThresholdMasksAgreeWithTheShippedOnes) {
  LUMEVO_REQUIRE_SHARED_DATA();
  lumevo_test::TempDir dir;
  const std::vector<std::string> objects = {
      "buddha", "cat", "horse", "owl", "rock", "gray"};
  std::vector<std::string> sets = objects;
  sets.push_back("chrome");
  const std::string root = copySets(dir, sets);
  for (const std::string& object : objects) {
    const Inputs in = load(root, object, "chrome");
    ASSERT_EQ(in.sets.greyModelImages.size(), 12u) << object;
    const cv::Mat shipped =
        cv::imread(root + "2017-12-04/" + object + "/" + object + ".mask.png",
                   cv::IMREAD_GRAYSCALE);
    const double iou =
        maskIoU(maskFromImages(in.sets.greyModelImages), shipped);
    std::cout << "mask IoU, " << object << ": " << iou << std::endl;
    EXPECT_GT(iou, 0.93) << object;
  }
}

// Heights of the real grey sphere inside its mask against the analytic
// sphere of the mask's circle: the best scale and the RMS after it relative
// to the radius, printed.
TEST(photometricStereo, RealGreySphereHeightsAgainstTheAnalyticSphere) {
  LUMEVO_REQUIRE_SHARED_DATA();
  lumevo_test::TempDir dir;
  const std::string root = copySets(dir, {"chrome", "gray"});
  const Outputs o = run(load(root, "gray", "chrome"), shapeSettings());
  ASSERT_FALSE(o.result.heightMap.empty()) << o.output.err;
  const cv::Mat mask =
      cv::imread(root + "2017-12-04/gray/gray.mask.png", cv::IMREAD_GRAYSCALE);
  const cv::Moments m = cv::moments(mask >= 128, true);
  const double cx = m.m10 / m.m00, cy = m.m01 / m.m00,
               r = std::sqrt(m.m00 / kPi);
  // Least squares over the strict interior for h = a * z + b.
  double szz = 0, sz = 0, sh = 0, szh = 0, n = 0;
  std::vector<std::pair<double, double>> pairs;
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      const double dd = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (r * r);
      if (mask.at<uchar>(y, x) < 255 || dd >= 0.95) continue;
      const double z = r * std::sqrt(1 - dd),
                   h = o.result.heightMap.at<float>(y, x);
      pairs.emplace_back(z, h);
      szz += z * z;
      sz += z;
      sh += h;
      szh += z * h;
      n += 1;
    }
  }
  const double scale = (n * szh - sz * sh) / (n * szz - sz * sz);
  const double offset = (sh - scale * sz) / n;
  double squared = 0, unscaled = 0;
  const double meanOffset = (sh - sz) / n;
  for (const auto& [z, h] : pairs) {
    squared += (h - scale * z - offset) * (h - scale * z - offset);
    unscaled += (h - z - meanOffset) * (h - z - meanOffset);
  }
  const double rms = std::sqrt(squared / n) / r;
  const double rmsUnscaled = std::sqrt(unscaled / n) / r;
  std::cout << "grey sphere, radius " << r << " px: fitted scale " << scale
            << ", RMS after the fit " << rms
            << " of the radius, RMS at scale 1 " << rmsUnscaled
            << " of the radius" << std::endl;
  EXPECT_GT(scale, 0.8);
  EXPECT_LT(scale, 1.2);
  EXPECT_LT(rms, 0.05);
}

// Every real object: heights finite, 0 outside the mask, and a relief of a
// plausible size inside, printed.
TEST(photometricStereo, RealObjectsHaveZeroGroundAndBoundedRelief) {
  LUMEVO_REQUIRE_SHARED_DATA();
  lumevo_test::TempDir dir;
  const std::vector<std::string> objects = {
      "buddha", "cat", "horse", "owl", "rock"};
  std::vector<std::string> sets = objects;
  sets.push_back("chrome");
  const std::string root = copySets(dir, sets);
  for (const std::string& object : objects) {
    const Outputs o = run(load(root, object, "chrome"), shapeSettings());
    ASSERT_FALSE(o.result.heightMap.empty()) << object << ": " << o.output.err;
    EXPECT_TRUE(cv::checkRange(o.result.heightMap)) << object;
    const cv::Mat outside = o.result.mask == 0;
    EXPECT_EQ(cv::norm(o.result.heightMap, cv::NORM_INF, outside), 0.0)
        << object;
    double low = 0, high = 0;
    cv::minMaxLoc(
        o.result.heightMap, &low, &high, nullptr, nullptr, o.result.mask);
    // How many of the object's normals least squares bends by more than
    // 10 degrees away from the robust ones (shadows, highlights).
    PhotometricSettings leastSquares;
    leastSquares.useMask = true;
    const Outputs ls = run(load(root, object, "chrome"), leastSquares);
    int bent = 0;
    const int inside = cv::countNonZero(o.result.mask);
    for (int y = 0; y < o.result.normalMap.rows; ++y) {
      for (int x = 0; x < o.result.normalMap.cols; ++x) {
        if (o.result.mask.at<uchar>(y, x) == 0) continue;
        const cv::Vec3f a = o.result.normalMap.at<cv::Vec3f>(y, x),
                        b = ls.result.normalMap.at<cv::Vec3f>(y, x);
        const double c = a.dot(b) / (cv::norm(a) * cv::norm(b) + 1e-12);
        if (c < std::cos(10.0 * kPi / 180.0)) ++bent;
      }
    }
    std::cout << "heights, " << object << ": " << low << " ... " << high
              << " px inside the mask; least squares differs from robust by "
                 "more than 10 degrees on "
              << 100.0 * bent / inside << " % of the object" << std::endl;
    EXPECT_LT(high - low, 400.0) << object;
    EXPECT_GT(high, 5.0) << object;
  }
}

// The reference normals shipped with buddha (x right, y up, z towards the
// camera, rows stored bottom first) against least squares and the robust
// estimator, inside the mask: mean, median and 90th percentile, printed.
TEST(photometricStereo, RealBuddhaAgainstItsReferenceNormals) {
  LUMEVO_REQUIRE_SHARED_DATA();
  const std::string path = lumevo_test::sharedDataDirectory() +
                           "psm/reference/buddha/buddha.normals.dat";
  std::ifstream file(path, std::ios::binary);
  int32_t size[2] = {0, 0};
  file.read(reinterpret_cast<char*>(size), sizeof size);
  ASSERT_EQ(size[0], 512);
  ASSERT_EQ(size[1], 340);
  std::vector<float> values(size_t(size[0]) * size[1] * 3);
  file.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
  ASSERT_TRUE(file.good());
  cv::Mat reference(size[1], size[0], CV_32FC3);
  for (int y = 0; y < size[1]; ++y) {
    for (int x = 0; x < size[0]; ++x) {
      const float* v = &values[(size_t(size[1] - 1 - y) * size[0] + x) * 3];
      reference.at<cv::Vec3f>(y, x) = cv::Vec3f(-v[1], v[0], v[2]);
    }
  }
  lumevo_test::TempDir dir;
  const std::string root = copySets(dir, {"chrome", "buddha"});
  const Inputs in = load(root, "buddha", "chrome");
  double medians[2] = {0, 0};
  for (const NormalEstimator estimator :
       {NormalEstimator::kLeastSquares, NormalEstimator::kRobust}) {
    PhotometricSettings settings;
    settings.useMask = true;
    settings.normals = estimator;
    const Outputs o = run(in, settings);
    ASSERT_FALSE(o.result.normalMap.empty()) << o.output.err;
    std::vector<double> errors;
    for (int y = 0; y < reference.rows; ++y) {
      for (int x = 0; x < reference.cols; ++x) {
        if (o.result.mask.at<uchar>(y, x) == 0) continue;
        const cv::Vec3f a = o.result.normalMap.at<cv::Vec3f>(y, x),
                        b = reference.at<cv::Vec3f>(y, x);
        const double c = a.dot(b) / (cv::norm(a) * cv::norm(b) + 1e-12);
        errors.push_back(std::acos(std::min(1.0, std::max(-1.0, c))) * 180 /
                         kPi);
      }
    }
    double mean = 0;
    for (double e : errors) mean += e;
    mean /= errors.size();
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2];
    const double p90 = errors[errors.size() * 9 / 10];
    medians[estimator == NormalEstimator::kRobust] = median;
    std::cout << "buddha against its reference normals, "
              << estimatorName(estimator) << ": mean " << mean << ", median "
              << median << ", p90 " << p90 << " degrees" << std::endl;
  }
  // The reference is itself a least-squares solve (with the lights shipped
  // beside it), so it measures agreement, not accuracy: within a few degrees
  // for both.
  EXPECT_LT(medians[0], 6.0);
  EXPECT_LT(medians[1], 6.0);
}

// The real grey sphere against its analytic normals: the one real object
// whose true normals are known. Mean and 90th percentile, printed.
TEST(photometricStereo, RealGreySphereNormalsOfBothEstimators) {
  LUMEVO_REQUIRE_SHARED_DATA();
  lumevo_test::TempDir dir;
  const std::string root = copySets(dir, {"chrome", "gray"});
  const Inputs in = load(root, "gray", "chrome");
  const cv::Mat mask =
      cv::imread(root + "2017-12-04/gray/gray.mask.png", cv::IMREAD_GRAYSCALE);
  const cv::Moments m = cv::moments(mask >= 128, true);
  const double cx = m.m10 / m.m00, cy = m.m01 / m.m00,
               r = std::sqrt(m.m00 / kPi);
  double means[2] = {0, 0};
  for (const NormalEstimator estimator :
       {NormalEstimator::kLeastSquares, NormalEstimator::kRobust}) {
    PhotometricSettings settings;
    settings.useMask = true;
    settings.normals = estimator;
    const Outputs o = run(in, settings);
    ASSERT_FALSE(o.result.normalMap.empty()) << o.output.err;
    std::vector<double> errors;
    for (int y = 0; y < mask.rows; ++y) {
      for (int x = 0; x < mask.cols; ++x) {
        const double a = (y - cy) / r, b = (x - cx) / r, rr = a * a + b * b;
        if (mask.at<uchar>(y, x) < 255 || rr >= 1) continue;
        const cv::Vec3f truth(float(a), float(b), float(std::sqrt(1 - rr)));
        const cv::Vec3f n = o.result.normalMap.at<cv::Vec3f>(y, x);
        const double c = n.dot(truth) / (cv::norm(n) + 1e-12);
        errors.push_back(std::acos(std::min(1.0, std::max(-1.0, c))) * 180 /
                         kPi);
      }
    }
    double mean = 0;
    for (double e : errors) mean += e;
    mean /= errors.size();
    std::sort(errors.begin(), errors.end());
    means[estimator == NormalEstimator::kRobust] = mean;
    std::cout << "grey sphere against its analytic normals, "
              << estimatorName(estimator) << ": mean " << mean << ", p90 "
              << errors[errors.size() * 9 / 10] << " degrees" << std::endl;
  }
  EXPECT_LT(means[1], means[0] + 0.5);
}

}  // namespace
