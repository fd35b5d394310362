// 16-bit photographs: read at their depth, and every per-pixel stage holding
// a 16-bit copy (each value x 257) of an 8-bit photograph to the 8-bit
// results, so that thresholds and scales keep their meaning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "albedo.hpp"
#include "data_root.hpp"
#include "decoder_grey.hpp"
#include "file_io.hpp"
#include "image_sets.hpp"
#include "light_directions.hpp"
#include "normal_cache.hpp"
#include "normals.hpp"
#include "object_mask.hpp"
#include "photometric_fit.hpp"
#include "psm_synth.hpp"
#include "robust_normals.hpp"
#include "stage_runs.hpp"
#include "test_support.hpp"
#include "texture.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double kPi = 3.14159265358979323846;

cv::Mat deepCopy(const cv::Mat& eightBit) {
  cv::Mat deep;
  eightBit.convertTo(deep, CV_16U, 257.0);
  return deep;
}

std::vector<cv::Mat> deepCopies(const std::vector<cv::Mat>& images) {
  std::vector<cv::Mat> out;
  for (const cv::Mat& image : images) out.push_back(deepCopy(image));
  return out;
}

bool identical(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  return a.total() * a.elemSize() == 0 ||
         std::equal(a.datastart, a.dataend, b.datastart);
}

// Mean angle (degrees) between two normal maps over the mask's pixels.
double meanAngle(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols; ++x) {
      if (mask.at<uchar>(y, x) == 0) continue;
      const cv::Vec3f u = a.at<cv::Vec3f>(y, x), v = b.at<cv::Vec3f>(y, x);
      const double c = u.dot(v) / (cv::norm(u) * cv::norm(v) + 1e-12);
      sum += std::acos(std::min(1.0, std::max(-1.0, c))) * 180 / kPi;
      ++count;
    }
  }
  return count > 0 ? sum / count : 0.0;
}

// A dome rendered under 12 lights, its grey and colour photographs in 8 bits
// and the lights that lit them.
struct Rendered {
  std::vector<cv::Mat> colour, grey;
  cv::Mat lights;
  cv::Mat normals;
};

Rendered renderedDome() {
  Rendered r;
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 3);
  lumevo_synth::SceneEffects effects;
  effects.castShadows = true;
  effects.specularIntensity = 0.3;
  effects.specularPower = 20;
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(lights, 96, 72, 3, effects);
  r.colour = set.images;
  for (const cv::Mat& image : set.images) {
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    r.grey.push_back(grey);
  }
  r.lights = cv::Mat(12, 3, CV_32F);
  for (int i = 0; i < 12; ++i)
    for (int c = 0; c < 3; ++c) r.lights.at<float>(i, c) = lights[i][c];
  r.normals = set.normals;
  return r;
}

// Each per-pixel stage on the 16-bit copy of its 8-bit inputs gives the
// 8-bit results, bit for bit: the 16-bit values are divided back to the
// grey levels they came from, and every threshold lies where it did.
TEST(DeepCopies, EveryPerPixelStageGivesTheEightBitResults) {
  const Rendered r = renderedDome();
  const std::vector<cv::Mat> deepGrey = deepCopies(r.grey);
  const std::vector<cv::Mat> deepColour = deepCopies(r.colour);
  const cv::Size size = r.grey.front().size();
  cv::Mat pseudoInverse;
  cv::invert(r.lights, pseudoInverse, cv::DECOMP_SVD);

  struct Maps {
    cv::Mat n, p, q;
  };
  auto leastSquares = [&](const std::vector<cv::Mat>& grey) {
    Maps m{
        cv::Mat(size, CV_32FC3), cv::Mat(size, CV_32F), cv::Mat(size, CV_32F)};
    lumevo_test::reportedBy([&](Reporter& reporter) {
      getSurfaceNormals(m.n, m.p, m.q, pseudoInverse, grey, reporter);
    });
    return m;
  };
  const Maps ls8 = leastSquares(r.grey), ls16 = leastSquares(deepGrey);
  EXPECT_TRUE(identical(ls8.n, ls16.n));
  EXPECT_TRUE(identical(ls8.p, ls16.p));
  EXPECT_TRUE(identical(ls8.q, ls16.q));

  for (const bool wide : {false, true}) {
    auto robust = [&](const std::vector<cv::Mat>& grey,
                      std::vector<cv::Mat>& weights) {
      Maps m{cv::Mat::zeros(size, CV_32FC3),
             cv::Mat::zeros(size, CV_32F),
             cv::Mat::zeros(size, CV_32F)};
      lumevo_test::reportedBy([&](Reporter& reporter) {
        robust_normals_detail::solve(m.n,
                                     m.p,
                                     m.q,
                                     r.lights,
                                     grey,
                                     cv::Mat(),
                                     &weights,
                                     wide && __builtin_cpu_supports("avx2") &&
                                         __builtin_cpu_supports("fma"),
                                     reporter);
      });
      return m;
    };
    std::vector<cv::Mat> w8, w16;
    const Maps r8 = robust(r.grey, w8), r16 = robust(deepGrey, w16);
    EXPECT_TRUE(identical(r8.n, r16.n)) << "wide " << wide;
    ASSERT_EQ(w8.size(), w16.size());
    for (size_t k = 0; k < w8.size(); ++k)
      EXPECT_TRUE(identical(w8[k], w16[k])) << "weights of light " << k;
  }

  const cv::Mat a8 = computeAlbedo(ls8.n, r.lights, r.colour);
  const cv::Mat a16 = computeAlbedo(ls8.n, r.lights, deepColour);
  EXPECT_TRUE(identical(a8, a16));

  const cv::Mat m8 = maskFromImages(r.grey), m16 = maskFromImages(deepGrey);
  EXPECT_GT(cv::countNonZero(m8), 0);
  EXPECT_TRUE(identical(m8, m16));

  // An even count: the mean of the two middle values, rounded down, then
  // rounded to 8 bits, is the 8-bit median.
  const cv::Mat t8 = getMedianImage(r.colour, size.height, size.width);
  cv::Mat t16 = getMedianImage(deepColour, size.height, size.width);
  ASSERT_EQ(t16.type(), CV_16UC3);
  t16.convertTo(t16, CV_8U, 1.0 / 257.0);
  EXPECT_TRUE(identical(t8, t16));

  SpecularFitSettings settings;
  const SpecularSamples s8 = sampleSpecularObservations(
      ls8.n, r.lights, r.colour, cv::Mat(), settings);
  const SpecularSamples s16 = sampleSpecularObservations(
      ls8.n, r.lights, deepColour, cv::Mat(), settings);
  ASSERT_EQ(s8.observations.size(), s16.observations.size());
  ASSERT_FALSE(s8.observations.empty());
  for (size_t i = 0; i < s8.observations.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(s8.observations[i].value[k], s16.observations[i].value[k]);
      EXPECT_EQ(s8.observations[i].weight[k], s16.observations[i].weight[k]);
    }
  }
}

// The highlight is the saturated pixels at the photograph's depth: 65535 is
// saturated, the 16-bit copy of 254 is not, and without a saturated pixel
// the brightest ones stand in, as in 8 bits.
TEST(DeepCopies, TheChromeHighlightIsFoundAmongTheSaturatedValuesOfItsDepth) {
  struct Case {
    const char* name;
    uint16_t spot, reflection;
    bool saturated;
    cv::Point centre;  // of the pixels taken as the highlight
  };
  const Case cases[] = {
      {"a saturated spot beside a reflection at 254 x 257",
       65535,
       65278,
       true,
       {30, 20}},
      {"a spot at 65279, above 254 x 257", 65279, 65278, true, {30, 20}},
      {"no saturated pixel: the brightest", 40000, 50000, false, {14, 40}},
  };
  const cv::Rect box(0, 0, 64, 64);
  for (const Case& c : cases) {
    cv::Mat image(64, 64, CV_16UC1, cv::Scalar(500));
    cv::circle(image, cv::Point(30, 20), 2, cv::Scalar(c.spot), -1);
    cv::circle(image, cv::Point(14, 40), 2, cv::Scalar(c.reflection), -1);
    const SphereHighlight h = measureSphereHighlight(image, box);
    EXPECT_TRUE(h.eightBit) << c.name;
    EXPECT_EQ(h.saturated, c.saturated) << c.name;
    ASSERT_GT(h.m00, 0) << c.name;
    EXPECT_NEAR(h.m10 / h.m00, c.centre.x, 0.01) << c.name;
    EXPECT_NEAR(h.m01 / h.m00, c.centre.y, 0.01) << c.name;
    // The 8-bit photograph it could have been (x 257 is exact only for the
    // multiples of 257) finds the same pixels.
    if (c.spot % 257 == 0 && c.reflection % 257 == 0) {
      cv::Mat eight;
      image.convertTo(eight, CV_8U, 1.0 / 257.0);
      const SphereHighlight e = measureSphereHighlight(eight, box);
      EXPECT_EQ(e.saturated, h.saturated) << c.name;
      EXPECT_EQ(e.m10 / e.m00, h.m10 / h.m00) << c.name;
    }
  }
}

// A mask of any depth: every non-zero pixel of a 16-bit mask is inside (a
// mask of labels 0 and 1 too, which an 8-bit reduction would make black);
// an 8-bit mask keeps the grey values it always had.
TEST(MaskFiles,
     SixteenBitMasksCountEveryNonZeroPixelAndEightBitOnesAreUnchanged) {
  lumevo_test::TempDir dir;
  struct Case {
    const char* name;
    cv::Mat image;
    int inside;  // non-zero pixels expected
    int value;   // of the pixel at (1, 1)
  };
  cv::Mat labels(4, 4, CV_16UC1, cv::Scalar(0));
  labels(cv::Rect(0, 0, 2, 2)).setTo(1);
  cv::Mat colour16(4, 4, CV_16UC3, cv::Scalar(0, 0, 0));
  colour16.at<cv::Vec3w>(1, 1) = cv::Vec3w(0, 0, 3);  // red only
  colour16.at<cv::Vec3w>(3, 3) = cv::Vec3w(0, 2, 0);
  cv::Mat grey8(4, 4, CV_8UC1, cv::Scalar(0));
  grey8.at<uchar>(1, 1) = 100;
  grey8.at<uchar>(2, 2) = 1;
  cv::Mat colour8(4, 4, CV_8UC3, cv::Scalar(0, 0, 0));
  colour8.at<cv::Vec3b>(1, 1) = cv::Vec3b(0, 0, 1);  // greys to 0
  colour8.at<cv::Vec3b>(2, 2) = cv::Vec3b(200, 200, 200);
  const Case cases[] = {
      {"16-bit labels 0 and 1", labels, 4, 255},
      {"16-bit colour", colour16, 2, 255},
      {"8-bit grey keeps its values", grey8, 2, 100},
      {"8-bit colour reduced to grey as before", colour8, 1, 0},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "mask.png";
    ASSERT_TRUE(cv::imwrite(path, c.image));
    std::string why;
    const cv::Mat mask = readMaskImage(path, &why);
    ASSERT_EQ(mask.type(), CV_8UC1) << c.name << ": " << why;
    EXPECT_EQ(cv::countNonZero(mask), c.inside) << c.name;
    EXPECT_EQ(mask.at<uchar>(1, 1), c.value) << c.name;
    // As the model mask and the calibration mask of a set.
    lumevo_test::reportedBy([&](Reporter& reporter) {
      int rows = 4, cols = 4;
      EXPECT_EQ(
          cv::countNonZero(loadModelMask(dir.path(), 1, rows, cols, reporter)),
          c.inside)
          << c.name;
      EXPECT_EQ(cv::countNonZero(
                    loadCalibrationMask(dir.path(), rows, cols, reporter)),
                c.inside)
          << c.name;
    });
  }
}

// Whole runs of synthesised sets through the loader and the stage.
class DeepSets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumevo_test::TempDir();
    struct Set {
      const char* object;
      const char* chrome;
      int depth;
      double exposure;
    };
    const Set sets[] = {{"full16", "chrome16", 16, 1.0},
                        {"dim16", "chrome16", 16, 1.0 / 16},
                        {"full8", "chrome8", 8, 1.0},
                        {"dim8", "chrome8", 8, 1.0 / 16}};
    for (const Set& set : sets) {
      lumevo_synth::PsmOptions options;
      options.width = 160;
      options.height = 120;
      options.chromeSize = 512;
      options.object = set.object;
      options.chrome = set.chrome;
      options.effects.depth = set.depth;
      options.effects.exposure = set.exposure;
      std::string error;
      ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir_->path(), options, error))
          << error;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string root() { return dir_->path(); }
  static std::string prefix(const char* set) { return setPrefix(root(), set); }

  // The mean error of the least-squares normals against the truth, on the
  // dome's mask.
  static double error(const char* object, const char* chrome) {
    const lumevo_test::LoadRun load =
        lumevo_test::loadRun(root(), object, chrome);
    EXPECT_TRUE(load.loaded) << load.output.err;
    if (!load.loaded) return 1e9;
    const lumevo_test::StageRun stage = lumevo_test::stageRun(load.sets);
    EXPECT_TRUE(stage.ran) << stage.output.err;
    cv::FileStorage truth(prefix(object) + "truth.yml", cv::FileStorage::READ);
    cv::Mat normals, mask;
    truth["normals"] >> normals;
    truth["mask"] >> mask;
    return meanAngle(stage.result.normalMap, normals, mask);
  }

  static lumevo_test::TempDir* dir_;
};

lumevo_test::TempDir* DeepSets::dir_ = nullptr;

TEST_F(DeepSets,
       DimSixteenBitPhotographsKeepTheirAccuracyWhereEightBitOnesLoseIt) {
  const double full16 = error("full16", "chrome16");
  const double dim16 = error("dim16", "chrome16");
  const double full8 = error("full8", "chrome8");
  const double dim8 = error("dim8", "chrome8");
  std::printf(
      "mean angular error (degrees): 16-bit full %.4f, 16-bit 1/16 %.4f, "
      "8-bit full %.4f, 8-bit 1/16 %.4f\n",
      full16,
      dim16,
      full8,
      dim8);
  EXPECT_NEAR(dim16, full16, 0.05);
  EXPECT_GT(dim8 - full8, 1.0);
}

TEST_F(DeepSets, TheSetIsHeldAtItsDepthAndItsTextureWrittenAtIt) {
  const lumevo_test::LoadRun load =
      lumevo_test::loadRun(root(), "dim16", "chrome16");
  ASSERT_TRUE(load.loaded) << load.output.err;
  ASSERT_EQ(load.sets.colourModelImages.size(), 12u);
  // Each photograph held once, as the program loads it; reduced, or for
  // the callers that keep the sets whole, with its grey beside it.
  const lumevo_test::LoadRun reduced =
      lumevo_test::loadRun(root(), "dim16", "chrome16", 2);
  const lumevo_test::LoadRun whole =
      lumevo_test::loadRun(root(), "dim16", "chrome16", 1, true);
  ASSERT_TRUE(reduced.loaded && whole.loaded);
  for (size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(load.sets.colourModelImages[k].type(), CV_16UC3);
    EXPECT_TRUE(load.sets.greyModelImages[k].empty());
    EXPECT_EQ(load.sets.greySources[k], GreySource::kFromColour);
    for (const LoadedSets* held : {&reduced.sets, &whole.sets}) {
      EXPECT_EQ(held->colourModelImages[k].type(), CV_16UC3);
      EXPECT_EQ(held->greyModelImages[k].type(), CV_16UC1);
      EXPECT_EQ(held->greySources[k], GreySource::kHeld);
    }
  }
  EXPECT_EQ(reduced.sets.greyModelImages[0].size(), cv::Size(80, 60));
  EXPECT_TRUE(identical(whole.sets.greyModelImages[5],
                        greyOfColour(load.sets.colourModelImages[5])));
  // Dim: an 8-bit reduction would leave it nearly black.
  double brightest = 0;
  cv::minMaxLoc(whole.sets.greyModelImages[0], nullptr, &brightest);
  EXPECT_GT(brightest, 1000);
  EXPECT_LT(brightest, 65535.0 / 8);
  // The stage's normals of the set held once are those of the set held
  // whole.
  const lumevo_test::StageRun once = lumevo_test::stageRun(load.sets);
  const lumevo_test::StageRun twice = lumevo_test::stageRun(whole.sets);
  ASSERT_TRUE(once.ran && twice.ran);
  EXPECT_TRUE(identical(once.result.normalMap, twice.result.normalMap));

  fs::remove(prefix("dim16") + "texture1.png");
  const lumevo_test::StageRun stage = lumevo_test::stageRun(load.sets);
  ASSERT_TRUE(stage.ran) << stage.output.err;
  EXPECT_EQ(stage.result.texture.type(), CV_8UC3);
  const cv::Mat written =
      cv::imread(prefix("dim16") + "texture1.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(written.type(), CV_16UC3);
  cv::Mat shown;
  written.convertTo(shown, CV_8U, 1.0 / 257.0);
  EXPECT_TRUE(identical(shown, stage.result.texture));
  // Read back, the texture is the one shown.
  const lumevo_test::StageRun again = lumevo_test::stageRun(load.sets);
  EXPECT_NE(again.output.out.find("The texture has been loaded from"),
            std::string::npos);
  EXPECT_TRUE(identical(again.result.texture, stage.result.texture));
}

// The normal cache of 8-bit photographs is not taken for their 16-bit copy,
// nor the other way round; each is taken by a run on its own photographs.
TEST_F(DeepSets, TheNormalCacheRecordsTheDepthItWasComputedFrom) {
  const std::string from = prefix("full8");
  const std::string to = root() + "2017-12-04/copy16/";
  fs::create_directories(to);
  for (int i = 0; i < 12; ++i) {
    const cv::Mat image =
        cv::imread(from + std::to_string(i) + ".png", cv::IMREAD_UNCHANGED);
    ASSERT_TRUE(cv::imwrite(to + "copy16." + std::to_string(i) + ".png",
                            deepCopy(image)));
  }
  const std::string cache8 = from + "normalMap1.yml";
  const std::string cache16 = to + "copy16.normalMap1.yml";
  fs::remove(cache8);
  const lumevo_test::LoadRun eight =
      lumevo_test::loadRun(root(), "full8", "chrome8");
  ASSERT_TRUE(lumevo_test::stageRun(eight.sets).ran);
  const lumevo_test::StageRun eightAgain = lumevo_test::stageRun(eight.sets);
  // Taken from the cache: nothing is solved.
  EXPECT_EQ(eightAgain.output.out.find("Surface normals have been estimated"),
            std::string::npos)
      << eightAgain.output.out;

  fs::copy_file(cache8, cache16, fs::copy_options::overwrite_existing);
  const lumevo_test::LoadRun deep =
      lumevo_test::loadRun(root(), "copy16", "chrome8");
  ASSERT_TRUE(deep.loaded) << deep.output.err;
  const lumevo_test::StageRun stale = lumevo_test::stageRun(deep.sets);
  ASSERT_TRUE(stale.ran);
  EXPECT_NE(stale.output.err.find("was computed from 8-bit photographs"),
            std::string::npos)
      << stale.output.err;
  const lumevo_test::StageRun deepAgain = lumevo_test::stageRun(deep.sets);
  EXPECT_EQ(deepAgain.output.err.find("Warning"), std::string::npos)
      << deepAgain.output.err;
  EXPECT_EQ(deepAgain.output.out.find("Surface normals have been estimated"),
            std::string::npos);

  fs::copy_file(cache16, cache8, fs::copy_options::overwrite_existing);
  const lumevo_test::StageRun back = lumevo_test::stageRun(eight.sets);
  EXPECT_NE(back.output.err.find("was computed from 16-bit photographs"),
            std::string::npos)
      << back.output.err;
}

TEST_F(DeepSets, ASetOfMixedDepthsIsAnError) {
  const std::string to = root() + "2017-12-04/mixed/";
  fs::create_directories(to);
  for (int i = 0; i < 12; ++i) {
    fs::copy_file(
        prefix(i == 5 ? "full8" : "full16") + std::to_string(i) + ".png",
        to + "mixed." + std::to_string(i) + ".png",
        fs::copy_options::overwrite_existing);
  }
  const lumevo_test::LoadRun load =
      lumevo_test::loadRun(root(), "mixed", "chrome16");
  EXPECT_FALSE(load.loaded);
  EXPECT_NE(load.output.err.find("mixed.5.png is 8-bit, but the first model "
                                 "image is 16-bit"),
            std::string::npos)
      << load.output.err;
}

}  // namespace

namespace {

// The real cat and its 16-bit copies (every value x 257): the same lights
// (the chrome set is shared) and the same mask. The copy of the decoder's
// grey photographs gives the very normals; the copy of the colour
// photographs differs only by the grey of a colour pixel, which the 8-bit
// decoder truncates (half a grey level low on average, much on a dark
// object) and the 16-bit derivation rounds.
TEST(RealDeepCopy, TheSixteenBitCopyOfTheCatGivesItsNormals) {
  LUMEVO_REQUIRE_SHARED_DATA();
  lumevo_test::TempDir dir;
  const std::string data =
      lumevo_test::sharedDataDirectory() + "psm/2017-12-04/";
  for (const char* set : {"chrome", "cat"})
    lumevo_test::copyTree(data + set, dir.path() + "2017-12-04/" + set);
  const std::string from = dir.path() + "2017-12-04/cat/";
  const cv::Mat mask = cv::imread(from + "cat.mask.png", cv::IMREAD_UNCHANGED);
  for (const char* copy : {"cat16", "grey16"}) {
    const std::string to = dir.path() + "2017-12-04/" + copy + "/";
    fs::create_directories(to);
    for (int i = 0; i < 12; ++i) {
      const std::string name = from + "cat." + std::to_string(i) + ".png";
      const cv::Mat image =
          cv::imread(name,
                     std::string(copy) == "cat16" ? cv::IMREAD_UNCHANGED
                                                  : cv::IMREAD_GRAYSCALE);
      ASSERT_TRUE(cv::imwrite(to + copy + "." + std::to_string(i) + ".png",
                              deepCopy(image)));
    }
    ASSERT_TRUE(cv::imwrite(to + copy + ".mask.png", deepCopy(mask)));
  }

  PhotometricSettings settings;
  settings.useMask = true;
  std::vector<StageResult> results;
  for (const char* set : {"cat", "cat16", "grey16"}) {
    const lumevo_test::LoadRun load = lumevo_test::loadRun(dir.path(), set);
    ASSERT_TRUE(load.loaded) << load.output.err;
    const lumevo_test::StageRun stage =
        lumevo_test::stageRun(load.sets, settings);
    ASSERT_TRUE(stage.ran) << stage.output.err;
    results.push_back(stage.result);
  }
  for (int copy = 1; copy <= 2; ++copy) {
    EXPECT_TRUE(
        identical(results[0].lightDirections, results[copy].lightDirections));
    EXPECT_TRUE(identical(results[0].mask, results[copy].mask));
  }
  EXPECT_TRUE(identical(results[0].normalMap, results[2].normalMap));
  const double mean =
      meanAngle(results[0].normalMap, results[1].normalMap, results[0].mask);
  std::printf(
      "cat against its 16-bit colour copy: mean normal difference %.4f deg\n",
      mean);
  EXPECT_LT(mean, 0.6);
}

}  // namespace

namespace {

// TIFF photographs are read at their depth as PNG ones are: a set whose
// files hold TIFF gives the normals of the same values in PNG.
TEST(TiffPhotographs, ASixteenBitTiffSetGivesTheNormalsOfItsPngTwin) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 48;
  options.chromeSize = 256;
  options.effects.depth = 16;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const std::string from = dir.path() + "2017-12-04/dome/dome.";
  const std::string to = dir.path() + "2017-12-04/tiff/";
  fs::create_directories(to);
  for (int i = 0; i < 12; ++i) {
    const cv::Mat image =
        cv::imread(from + std::to_string(i) + ".png", cv::IMREAD_UNCHANGED);
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(".tif", image, bytes));
    writeBytesAtomically(
        to + "tiff." + std::to_string(i) + ".png", bytes.data(), bytes.size());
  }
  std::vector<cv::Mat> normals;
  for (const char* set : {"dome", "tiff"}) {
    const lumevo_test::LoadRun load = lumevo_test::loadRun(dir.path(), set);
    ASSERT_TRUE(load.loaded) << load.output.err;
    EXPECT_EQ(load.sets.colourModelImages.front().type(), CV_16UC3) << set;
    const lumevo_test::StageRun stage = lumevo_test::stageRun(load.sets);
    ASSERT_TRUE(stage.ran) << stage.output.err;
    normals.push_back(stage.result.normalMap);
  }
  EXPECT_TRUE(identical(normals[0], normals[1]));

  // A floating-point TIFF is reduced to 8 bits as it always was.
  const std::string floats = dir.path() + "2017-12-04/floats/";
  fs::create_directories(floats);
  for (int i = 0; i < 12; ++i) {
    cv::Mat image =
        cv::imread(from + std::to_string(i) + ".png", cv::IMREAD_UNCHANGED);
    image.convertTo(image, CV_32F, 1.0 / 65535.0);
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(".tif", image, bytes));
    writeBytesAtomically(floats + "floats." + std::to_string(i) + ".png",
                         bytes.data(),
                         bytes.size());
  }
  const lumevo_test::LoadRun load = lumevo_test::loadRun(dir.path(), "floats");
  ASSERT_TRUE(load.loaded) << load.output.err;
  EXPECT_TRUE(identical(load.sets.colourModelImages.front(),
                        readImage(floats + "floats.0.png", cv::IMREAD_COLOR)));
}

}  // namespace

namespace {

// Whole stages on a set of grey photographs (three equal channels, whose
// grey is the same at either depth) and on its 16-bit copy: every map the
// stage gives is the same under every setting, on the first run and on the
// second, which takes the caches (a 16-bit texture file among them).
TEST(DeepStage,
     TheStageGivesTheEightBitMapsForTheSixteenBitCopyOfGreyPhotographs) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 80;
  options.height = 60;
  options.chromeSize = 256;
  options.effects.castShadows = true;
  options.effects.specularIntensity = 0.4;
  options.effects.specularPower = 30;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const std::string from = dir.path() + "2017-12-04/dome/dome.";
  struct Copy {
    const char* name;
    double scale;
    int type;
  };
  for (const Copy copy :
       {Copy{"grey8", 1.0, CV_8U}, Copy{"grey16", 257.0, CV_16U}}) {
    const std::string to = dir.path() + "2017-12-04/" + copy.name + "/";
    fs::create_directories(to);
    auto grey = [&](const std::string& path) {
      const cv::Mat g = cv::imread(path, cv::IMREAD_GRAYSCALE);
      cv::Mat colour;
      cv::cvtColor(g, colour, cv::COLOR_GRAY2BGR);
      colour.convertTo(colour, copy.type, copy.scale);
      return colour;
    };
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(cv::imwrite(to + copy.name + "." + std::to_string(i) + ".png",
                              grey(from + std::to_string(i) + ".png")));
    }
    ASSERT_TRUE(
        cv::imwrite(to + copy.name + ".lights.png", grey(from + "lights.png")));
  }
  struct Setting {
    const char* name;
    PhotometricSettings settings;
  };
  std::vector<Setting> settings(4);
  settings[0].name = "default";
  settings[1].name = "mask, robust, albedo texture";
  settings[1].settings.useMask = true;
  settings[1].settings.normals = NormalEstimator::kRobust;
  settings[1].settings.texture = TextureSource::kAlbedo;
  settings[2].name = "robust with the albedo";
  settings[2].settings.normals = NormalEstimator::kRobust;
  settings[2].settings.albedo = true;
  settings[3].name = "mask, poisson";
  settings[3].settings.useMask = true;
  settings[3].settings.integrator = HeightIntegrator::kPoisson;
  for (const Setting& setting : settings) {
    for (const char* set : {"grey8", "grey16"}) {
      const std::string prefix = setPrefix(dir.path(), set);
      fs::remove(prefix + "normalMap1.yml");
      fs::remove(prefix + "texture1.png");
    }
    for (int run = 0; run < 2; ++run) {
      std::vector<StageResult> results;
      for (const char* set : {"grey8", "grey16"}) {
        const lumevo_test::LoadRun load = lumevo_test::loadRun(dir.path(), set);
        ASSERT_TRUE(load.loaded) << load.output.err;
        const lumevo_test::StageRun stage =
            lumevo_test::stageRun(load.sets, setting.settings);
        ASSERT_TRUE(stage.ran) << setting.name << ": " << stage.output.err;
        results.push_back(stage.result);
      }
      const std::string what =
          std::string(setting.name) + (run == 0 ? ", computed" : ", cached");
      const StageResult& a = results[0];
      const StageResult& b = results[1];
      EXPECT_TRUE(identical(a.lightDirections, b.lightDirections)) << what;
      EXPECT_TRUE(identical(a.normalMap, b.normalMap)) << what;
      EXPECT_TRUE(identical(a.heightMap, b.heightMap)) << what;
      EXPECT_TRUE(identical(a.texture, b.texture)) << what;
      EXPECT_TRUE(identical(a.mask, b.mask)) << what;
      EXPECT_TRUE(identical(a.albedo, b.albedo)) << what;
    }
  }
}

}  // namespace

namespace {

// The synthesiser's depth and exposure from its command line.
TEST(SynthesiserDepth, WritesSixteenBitAndDimSetsAndRefusesBadValues) {
  const std::string synth = lumevo_test::builtProgram("synth/lumevo-synth");
  lumevo_test::TempDir dir;
  const lumevo_test::CommandResult made =
      lumevo_test::runProgram({synth,
                               "--width",
                               "40",
                               "--height",
                               "30",
                               "--chrome-size",
                               "128",
                               "--depth",
                               "16",
                               "--exposure",
                               "0.0625",
                               dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string set = dir.path() + "2017-12-04/";
  const cv::Mat chrome =
      cv::imread(set + "chrome/chrome.0.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(chrome.type(), CV_16UC3);
  double top = 0;
  cv::minMaxLoc(chrome.reshape(1), nullptr, &top);
  EXPECT_EQ(top, 65535);
  for (const char* name : {"dome/dome.0.png", "dome/dome.lights.png"}) {
    const cv::Mat image = cv::imread(set + name, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(image.type(), CV_16UC3) << name;
    cv::minMaxLoc(image.reshape(1), nullptr, &top);
    EXPECT_GT(top, 1000) << name;
    EXPECT_LE(top, 65535.0 / 16 + 1) << name;
  }
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--depth", "12"},
        std::vector<std::string>{"--exposure", "0"},
        std::vector<std::string>{"--exposure", "x"}}) {
    std::vector<std::string> argv = {synth};
    argv.insert(argv.end(), bad.begin(), bad.end());
    argv.push_back(dir.path() + "bad");
    const lumevo_test::CommandResult refused = lumevo_test::runProgram(argv);
    EXPECT_EQ(refused.status, 2) << bad[0] << " " << bad[1];
    EXPECT_NE(refused.err.find(bad[0]), std::string::npos) << refused.err;
  }
}

}  // namespace
