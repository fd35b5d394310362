/*
 * Tests how calibration and model image sets are found, loaded, scaled, masked and reported. A
 * test typically creates a set below a TempDir with makeSet, writes numbered images or a mask
 * behind the returned prefix, runs one loader and compares the results and messages. Where a
 * loader takes a Reporter, a ReportRecorder is attached before the call and read by kind; calls
 * without one are checked through captured console output. The last test runs the whole loader on
 * shared photographs instead of generated ones.
 */
#include "image_sets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data_root.hpp"
#include "decoder_grey.hpp"
#include "reporter.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

using lumevo_test::captureStderr;
using lumevo_test::captureStdout;
using lumevo_test::TempDir;

// A set S below root: returns its prefix after creating the directory.
std::string makeSet(const TempDir& root, const std::string& name) {
  // The date directory has to match the one setPrefix inserts, because cv::imwrite creates no
  // directories. An existing directory is no error, so a test may call this again just to obtain
  // the prefix.
  std::filesystem::create_directories(root.path() + "2017-12-04/" + name);
  return setPrefix(root.path(), name);
}

// Takes columns before rows, while cv::Mat takes rows first. The upper bound of cv::randu is
// exclusive, so 256 lets 255 occur. The corner pixel holds the seed, which keeps images with
// different seeds distinct whatever the random values are.
cv::Mat colourImage(int cols, int rows, int seed) {
  cv::Mat image(rows, cols, CV_8UC3);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
  image.at<cv::Vec3b>(0, 0) = cv::Vec3b(seed, seed, seed);
  return image;
}

TEST(setPrefix, NamesFilesBelowTheDateDirectory) {
  // The prefix ends in the set's name and a dot, so callers append "0.png" or "mask.png" directly
  // and get cat.0.png or cat.mask.png.
  EXPECT_EQ(setPrefix("data/", "cat"), "data/2017-12-04/cat/cat.");
}

TEST(dataRootDirectory, EnvironmentOverridesAndGainsASeparator) {
  {
    // The inner block ends this setting before the next one is made.
    lumevo_test::ScopedEnv env("LUMEVO_DATA_ROOT", "/tmp/somewhere");
    EXPECT_EQ(dataRootDirectory(), "/tmp/somewhere/");
  }
  {
    lumevo_test::ScopedEnv env("LUMEVO_DATA_ROOT", "");
    EXPECT_EQ(dataRootDirectory(), "data/");
  }
}

TEST(loadCalibrationImages, AGapEndsTheSet) {
  TempDir root;
  const std::string prefix = makeSet(root, "chrome");
  // Writes 0 to 7 and 9. Loading stops at the missing 8, so 9 is never counted and the total is 8.
  // Each image is filled with its own index, so the value 7 in images[7] also proves the order.
  for (int i = 0; i < 10; ++i) {
    if (i == 8) continue;
    cv::imwrite(prefix + std::to_string(i) + ".png",
                cv::Mat(4, 6, CV_8UC1, cv::Scalar(i)));
  }
  std::vector<cv::Mat> images;
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  loadCalibrationImages(images, prefix, 60, 40, reporter);
  const std::string out = recorder.text(ReportKind::kInformation);
  // The full record equals the information part, so the gap raises neither a warning nor an error.
  EXPECT_EQ(recorder.text(), out);
  ASSERT_EQ(images.size(), 8u);
  EXPECT_EQ(images[7].at<uint8_t>(0, 0), 7);
  // The printed resolution is the mask's, whatever the photographs are.
  EXPECT_EQ(out,
            "8 calibration images have been loaded.\nCalibration image "
            "resolution = 60 x 40\n\n");
}

TEST(loadCalibrationImages, NoImageIsAnError) {
  TempDir root;
  std::vector<cv::Mat> images;
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  loadCalibrationImages(images, makeSet(root, "chrome"), 6, 4, reporter);
  EXPECT_TRUE(images.empty());
  // With nothing loaded, the resolution line that follows the count in a successful load is left
  // out.
  EXPECT_EQ(recorder.text(ReportKind::kInformation),
            "0 calibration images have been loaded.\n");
  EXPECT_EQ(recorder.text(ReportKind::kError),
            "Error: No calibration images could be loaded.\nError: The first "
            "calibration image tried, " +
                makeSet(root, "chrome") + "0.png, is missing.\n");
}

TEST(loadModelImages, ThreeImagesAtFullSize) {
  TempDir root;
  const std::string prefix = makeSet(root, "cat");
  for (int i = 0; i < 3; ++i)
    cv::imwrite(prefix + std::to_string(i) + ".png", colourImage(9, 5, i));
  std::vector<cv::Mat> grey, colour;
  // Width and height start at -1, so the loader has to write both. The 100 x 50 handed in differs
  // from the 9 x 5 files, and at scale 1 the files' size is the one reported.
  int cols = 100, rows = 50, width = -1, height = -1;
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  loadModelImages(grey, colour, prefix, 1, cols, rows, width, height, reporter);
  EXPECT_EQ(recorder.text(),
            "Loaded model image 1\nLoaded model image 2\nLoaded model image 3\n"
            "3 model images have been loaded.\nImage resolution = 9 x 5\n\n");
  ASSERT_EQ(grey.size(), 3u);
  ASSERT_EQ(colour.size(), 3u);
  EXPECT_EQ(grey[0].type(), CV_8UC1);
  EXPECT_EQ(colour[0].type(), CV_8UC3);
  EXPECT_EQ(width, 9);
  EXPECT_EQ(height, 5);
}

// cv::resize rounds 2.5 and 3.5 to the nearest even integer.
TEST(loadModelImages, ScaleTwoRoundsHalvesToEven) {
  TempDir root;
  const std::string prefix = makeSet(root, "cat");
  for (int i = 0; i < 2; ++i)
    cv::imwrite(prefix + std::to_string(i) + ".png", colourImage(5, 7, i));
  std::vector<cv::Mat> grey, colour;
  // The files are 5 x 7, so halving gives 2.5 and 3.5, which become 2 and 4. The "original"
  // resolution in the message is the 50 x 70 passed in here, not the size of the files.
  int cols = 50, rows = 70, width = 0, height = 0;
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  loadModelImages(grey, colour, prefix, 2, cols, rows, width, height, reporter);
  const std::string out = recorder.text();
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 4);
  EXPECT_EQ(grey[1].size(), cv::Size(2, 4));
  EXPECT_EQ(out,
            "Loaded model image 1\nLoaded model image 2\n2 model images have "
            "been loaded.\n"
            "Original image resolution = 50 x 70\nScaled image resolution = 2 "
            "x 4\n\n");
}

TEST(loadModelImages, ASizeMismatchNamesTheFileAndLoadsNothing) {
  TempDir root;
  const std::string prefix = makeSet(root, "cat");
  cv::imwrite(prefix + "0.png", colourImage(8, 6, 0));
  // One row more than the first image is enough to refuse the set. The first image, valid by
  // itself, must not stay behind in either vector.
  cv::imwrite(prefix + "1.png", colourImage(8, 7, 1));
  std::vector<cv::Mat> grey, colour;
  int cols = 8, rows = 6, width = 0, height = 0;
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  loadModelImages(grey, colour, prefix, 1, cols, rows, width, height, reporter);
  const std::string err = recorder.text(ReportKind::kError);
  EXPECT_EQ(recorder.text(ReportKind::kWarning), "");
  EXPECT_TRUE(grey.empty());
  EXPECT_TRUE(colour.empty());
  EXPECT_NE(err.find(prefix + "1.png"), std::string::npos) << err;
  // Counting line feeds checks that the mismatch is reported in exactly one line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(loadCalibrationMask, MissingMaskGivesTheRequestedSubstitute) {
  TempDir root;
  int rows = 3, cols = 4;
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  // The substitute is nonzero in all 3 x 4 = 12 pixels, so the whole frame counts as the sphere.
  EXPECT_EQ(cv::countNonZero(loadCalibrationMask(
                makeSet(root, "chrome"), rows, cols, reporter)),
            12);
  EXPECT_EQ(recorder.text(), "The calibration mask could not be found.\n");
}

// The first contour stands for the sphere; no union of regions is made.
TEST(getBoundingBox, TwoRegionsGiveOneContoursBox) {
  cv::Mat mask = cv::Mat::zeros(40, 60, CV_8UC1);
  // The union of the two would be 40 x 32 at (2, 3), which the check below rejects. Either single
  // box passes, so the test does not depend on the order in which contours are found.
  const cv::Rect left(2, 3, 10, 8), right(30, 20, 12, 15);
  mask(left).setTo(255);
  mask(right).setTo(200);
  // Copying a cv::Mat shares its pixels; without clone() this would change along with the mask and
  // the comparison could never fail.
  const cv::Mat before = mask.clone();
  const cv::Rect box = getBoundingBox(mask);
  EXPECT_TRUE(box == left || box == right) << box;
  EXPECT_EQ(cv::norm(mask, before, cv::NORM_INF), 0)
      << "the mask must not change";
}

TEST(getBoundingBox, EmptyMaskIsReported) {
  Reporter reporter;
  const ReportRecorder recorder(reporter);
  // An all-zero mask has no contour to box, so the result is an empty rectangle and one error
  // line, with nothing else reported.
  const cv::Rect box = getBoundingBox(cv::Mat::zeros(5, 5, CV_8UC1), reporter);
  EXPECT_EQ(box.area(), 0);
  const std::string err = recorder.text(ReportKind::kError);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(recorder.text(), err);
}

TEST(loadImages, MissingMaskTakesTheFirstCalibrationImagesSize) {
  TempDir root;
  const std::string chrome = makeSet(root, "chrome");
  const std::string cat = makeSet(root, "cat");
  // cv::Mat takes rows first, so this image is 40 wide and 30 high. No mask file is written, and
  // the substitute mask then makes the box cover that whole frame. The model image has another
  // size to show that width and height come from the model set.
  cv::imwrite(chrome + "0.png", cv::Mat(30, 40, CV_8UC1, cv::Scalar(9)));
  cv::imwrite(cat + "0.png", colourImage(10, 8, 0));
  int width = 0, height = 0;
  std::vector<cv::Mat> colour, calibration, grey;
  cv::Rect box;
  const std::string out = captureStdout([&] {
    loadImages(width, height, 1, colour, chrome, calibration, cat, grey, box);
  });
  EXPECT_EQ(box, cv::Rect(0, 0, 40, 30));
  EXPECT_NE(out.find("Calibration image resolution = 40 x 30\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(width, 10);
  EXPECT_EQ(height, 8);
}

TEST(loadModelMask, ScaledWithNearestNeighbourKeepsTheFilesValues) {
  TempDir root;
  const std::string prefix = makeSet(root, "cat");
  cv::Mat mask(9, 9, CV_8UC1, cv::Scalar(0));
  // Anti-aliasing puts values between 0 and 255 on the rim. An interpolating resize would blend
  // them into new values, whereas nearest neighbour can only pick values already there.
  cv::circle(mask, cv::Point(4, 4), 3, cv::Scalar(255), -1, cv::LINE_AA);
  cv::imwrite(prefix + "mask.png", mask);
  cv::Mat scaled;
  const std::string out =
      captureStdout([&] { scaled = loadModelMask(prefix, 2, 1, 1); });
  EXPECT_EQ(out,
            "The model mask has been loaded from " + prefix + "mask.png\n\n");
  // 9 / 2 = 4.5 rounds to the even 4. The 1 x 1 passed to the loader matters only when the file is
  // missing, as in the second call, where 2 rows and 3 columns give cv::Size(3, 2).
  EXPECT_EQ(scaled.size(), cv::Size(4, 4));
  for (int y = 0; y < scaled.rows; ++y) {
    for (int x = 0; x < scaled.cols; ++x) {
      const uint8_t v = scaled.at<uint8_t>(y, x);
      EXPECT_NE(std::find(mask.begin<uint8_t>(), mask.end<uint8_t>(), v),
                mask.end<uint8_t>());
    }
  }
  const std::string missing =
      captureStdout([&] { scaled = loadModelMask(prefix + "x", 1, 2, 3); });
  EXPECT_EQ(missing,
            "The model mask could not be found. No mask will be used.\n\n");
  EXPECT_EQ(scaled.size(), cv::Size(3, 2));
}

// Without a mask and without calibration images the one error names the
// missing images, not an empty mask.
TEST(loadImages, NoMaskAndNoCalibrationImageReportOnlyTheMissingImages) {
  TempDir root;
  const std::string chrome = makeSet(root, "chrome");
  const std::string cat = makeSet(root, "cat");
  cv::imwrite(cat + "0.png", colourImage(10, 8, 0));
  int width = 0, height = 0;
  std::vector<cv::Mat> colour, calibration, grey;
  // Starts with a nonzero area, so the check for an empty box below passes only if loadImages
  // resets it.
  cv::Rect box(1, 2, 3, 4);
  std::string out;
  // The captures are nested because a single call has to yield both streams: the inner one stores
  // standard output in out, the outer one returns standard error.
  const std::string err = captureStderr([&] {
    out = captureStdout([&] {
      loadImages(width, height, 1, colour, chrome, calibration, cat, grey, box);
    });
  });
  EXPECT_EQ(err,
            "Error: No calibration images could be loaded.\nError: The first "
            "calibration image tried, " +
                chrome + "0.png, is missing.\n");
  EXPECT_EQ(box.area(), 0);
  // rfind with position 0 can match only at the very start, so this is a prefix test. It also
  // fixes the order: the mask is looked for before the calibration images.
  EXPECT_EQ(out.rfind("The calibration mask could not be found.\n"
                      "0 calibration images have been loaded.\n",
                      0),
            0u)
      << out;
  // The model images are still loaded after the calibration set has failed.
  EXPECT_EQ(grey.size(), 1u);
}

// What later stages cannot do without, named in `why`, first missing first;
// the reports say the rest. A complete pair of sets is held once: a
// highlight per chrome photograph and no chrome photograph kept, and at
// scale 1 every grey of a photograph like the first marked as the decoder's
// grey of its colour image, exactly.
TEST(loadSets, NamesWhatIsMissingAndHoldsACompleteSetOnce) {
  // The three flags decide which files are written for a case; why is the exact reason loadSets
  // must give, with nullptr marking the case that succeeds.
  struct Case {
    const char* name;
    bool calibrationImages;
    bool maskLocatesTheSphere;
    bool modelImages;
    const char* why;  // nullptr: loaded
  };
  for (const Case& c :
       {Case{"complete", true, true, true, nullptr},
        Case{"no calibration image",
             false,
             true,
             true,
             "the light directions need at least one calibration image."},
        Case{"black mask",
             true,
             false,
             true,
             "the calibration mask does not locate the chrome sphere."},
        Case{"no model image",
             true,
             true,
             false,
             "photometric stereo needs at least one model image."},
        Case{"nothing",
             false,
             false,
             false,
             "the light directions need at least one calibration image."}}) {
    TempDir root;
    const std::string chrome = makeSet(root, "chrome");
    const std::string cat = makeSet(root, "cat");
    // The mask file is written in every case. An all-black file is not the same as a missing one,
    // which would be replaced by a full-frame mask and so would still give a box.
    cv::Mat mask = cv::Mat::zeros(30, 40, CV_8UC1);
    if (c.maskLocatesTheSphere) mask(cv::Rect(10, 5, 20, 20)).setTo(255);
    cv::imwrite(chrome + "mask.png", mask);
    for (int i = 0; c.calibrationImages && i < 3; ++i) {
      cv::Mat image = cv::Mat::zeros(30, 40, CV_8UC1);
      // One lit pixel per photograph, inside the mask's box and one column further right each
      // time, so each highlight can be told from the others.
      image.at<uint8_t>(15, 12 + i) = 255;
      cv::imwrite(chrome + std::to_string(i) + ".png", image);
    }
    for (int i = 0; c.modelImages && i < 3; ++i)
      cv::imwrite(cat + std::to_string(i) + ".png", colourImage(10, 8, i));
    ThreadPool pool(3);
    Reporter reporter;
    const ReportRecorder recorder(reporter);
    LoadRequest request(reporter, pool);
    request.calibrationPrefix = chrome;
    request.modelPrefix = cat;
    LoadedSets sets;
    std::string why;
    EXPECT_EQ(loadSets(request, sets, &why), c.why == nullptr) << c.name;
    if (c.why != nullptr) {
      EXPECT_EQ(why, c.why) << c.name;
      EXPECT_NE(recorder.text(ReportKind::kError), "") << c.name;
      // The loaded data is checked only for the complete case; the others end with the reason and
      // a reported error.
      continue;
    }
    EXPECT_EQ(recorder.text(ReportKind::kError), "") << c.name;
    EXPECT_EQ(sets.sphereBoundingBox, cv::Rect(10, 5, 20, 20));
    EXPECT_TRUE(sets.calibrationImages.empty());
    ASSERT_EQ(sets.highlights.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const SphereHighlight& h = sets.highlights[i];
      EXPECT_TRUE(h.saturated) << i;
      // The box starts at column 10 and the lit pixel is at 12 + i, so the centroid lies at 2 + i.
      // With a single pixel its weight cancels in m10 / m00, which makes an exact comparison
      // possible. The index also ties each highlight to its photograph, although a pool of three
      // threads is in use.
      EXPECT_EQ(h.m10 / h.m00, 2.0 + i) << i;  // in box pixels
    }
    ASSERT_EQ(sets.greySources.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      // The grey vector keeps one slot per photograph, but the slot is empty when the grey can be
      // derived from the colour image. Code reading greyModelImages therefore has to look at
      // greySources first.
      EXPECT_EQ(sets.greySources[i], GreySource::kFromColour) << i;
      EXPECT_TRUE(sets.greyModelImages[i].empty()) << i;
      const cv::Mat decoded =
          cv::imread(cat + std::to_string(i) + ".png", cv::IMREAD_GRAYSCALE);
      // The infinity norm is the largest difference at any pixel, so 0 means the derived grey
      // equals the decoder's own everywhere.
      EXPECT_EQ(cv::norm(decoderGreyFromColour(sets.colourModelImages[i]),
                         decoded,
                         cv::NORM_INF),
                0)
          << i;
    }
    EXPECT_EQ(sets.width, 10);
    EXPECT_EQ(sets.height, 8);
    EXPECT_EQ(sets.modelPrefix, cat);
  }
}

// The course photographs: 12 lights, 512 x 340, the chrome sphere's box
// from its anti-aliased mask.
TEST(loadImages, RealPhotographsLoadWithTheirCountsAndSizes) {
  LUMEVO_REQUIRE_SHARED_DATA();
  const std::string root = lumevo_test::sharedDataDirectory() + "psm/";
  // All the objects share the chrome set, so the calibration count and the sphere's box must come
  // out the same each time.
  for (const std::string object :
       {"cat", "buddha", "gray", "horse", "owl", "rock"}) {
    int width = 0, height = 0;
    std::vector<cv::Mat> colour, calibration, grey;
    cv::Rect box;
    const std::string out = captureStdout([&] {
      loadImages(width,
                 height,
                 1,
                 colour,
                 setPrefix(root, "chrome"),
                 calibration,
                 setPrefix(root, object),
                 grey,
                 box);
    });
    EXPECT_EQ(calibration.size(), 12u) << object;
    EXPECT_EQ(grey.size(), 12u) << object;
    EXPECT_EQ(colour.size(), 12u) << object;
    EXPECT_EQ(width, 512) << object;
    EXPECT_EQ(height, 340) << object;
    EXPECT_EQ(calibration[0].size(), cv::Size(512, 340));
    // The box's centre and half its width stand for the sphere's centre and radius. The tolerance
    // of 2 pixels allows for the soft rim: a radius of 119.5 accepts widths from 235 to 243.
    EXPECT_NEAR(box.x + box.width / 2.0, 253.3, 2.0);
    EXPECT_NEAR(box.y + box.height / 2.0, 147.8, 2.0);
    EXPECT_NEAR(box.width / 2.0, 119.5, 2.0);
    EXPECT_NE(out.find("Image resolution = 512 x 340\n"), std::string::npos);
  }
}

}  // namespace
