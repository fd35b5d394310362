// The photographs read a band of rows at a time give the stage exactly what
// the photographs decoded whole give it: its lines, maps, texture and cache
// files, on sets of every kind of file a set may hold.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "banded_set.hpp"
#include "colour_bands.hpp"
#include "data_root.hpp"
#include "file_io.hpp"
#include "image_sets.hpp"
#include "light_files.hpp"
#include "options.hpp"
#include "photometric_stage.hpp"
#include "png_chunks.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "run_sources.hpp"
#include "run_specular.hpp"
#include "specular_cache.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"
#include "tiff_files.hpp"

namespace {

using lumevo_test::TempDir;

// An 8-bit colour photograph through libpng, interlaced or with a gamma
// chunk, the layouts OpenCV's writer does not make.
void writeWithLibpng(const std::string& path,
                     const cv::Mat& bgr,
                     bool interlaced,
                     bool gamma) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, so the structs and the file are
  // released here before the test is failed.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    FAIL() << "libpng could not write " << path;
  }
  png_init_io(png, file);
  png_set_IHDR(png,
               info,
               bgr.cols,
               bgr.rows,
               8,
               PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The gamma value has to be set before png_write_info, which writes the chunks that go ahead of
  // the image data.
  if (gamma) png_set_gAMA(png, info, 1.0 / 2.2);
  png_write_info(png, info);
  // The rows are in OpenCV's blue, green, red order; this has libpng swap them into the RGB order
  // the header declares.
  png_set_bgr(png);
  std::vector<png_bytep> rows;
  // png_write_image wants pointers to writable rows for the whole image at once, which the clone
  // provides without touching the caller's pixels. Given an interlaced header it makes the Adam7
  // passes over these rows itself.
  cv::Mat pixels = bgr.clone();
  for (int y = 0; y < pixels.rows; ++y) rows.push_back(pixels.ptr<png_byte>(y));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// The root is prepended as it stands, so it must end in a slash.
std::string photographPath(const std::string& root, int i) {
  return root + "2017-12-04/dome/dome." + std::to_string(i) + ".png";
}

// How a case changes the rendered set's photographs before it is read.
using SetChange = std::function<void(const std::string& root)>;

void rewriteEach(const std::string& root,
                 const std::function<void(const std::string&, int)>& change) {
  // Photographs 0 to 11. The count must agree with the rendered set and with writeBrightnesses,
  // which writes one line for each of the same twelve lights.
  for (int i = 0; i < 12; ++i) change(photographPath(root, i), i);
}

// What one run leaves behind for comparison: its return values, the lines it reported, its maps
// and the raw bytes of the two files written next to the photographs. When loading fails, ran
// stays false and the maps stay empty.
struct StageOutcome {
  bool loaded = false;
  bool ran = false;
  std::string why;
  lumevo_test::Output output;
  StageResult result;
  std::string textureBytes, cacheBytes;
};

// A file that cannot be opened reads as an empty string, so a run that wrote no cache matches only
// one that left the file missing or empty as well.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Loads the set and runs the stage under one recording reporter, so the lines of both steps are
// compared in the order they came. The files are read back whether or not the run succeeded, and
// so show what is on disk at its end, including what an earlier run left there.
StageOutcome runStage(const std::string& root,
                      bool banded,
                      const PhotometricSettings& settings,
                      int threads = 4) {
  // Keeps OpenCV's warnings, as opposed to its errors, off the console. The level applies to the
  // whole process, not just to this run.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  StageOutcome run;
  ThreadPool pool(threads);
  run.output = lumevo_test::reportedBy([&](Reporter& reporter) {
    LoadRequest request(reporter, pool);
    request.calibrationPrefix = root + "2017-12-04/chrome/chrome.";
    request.modelPrefix = root + "2017-12-04/dome/dome.";
    request.bandedModelSet = banded;
    LoadedSets sets;
    run.loaded = loadSets(request, sets, &run.why);
    if (!run.loaded) return;
    // These two checks guard the comparison itself. If the loader quietly decoded the set whole
    // when asked for bands, both runs would take the same path and agree without testing anything.
    EXPECT_EQ(sets.bandedModelSet != nullptr, banded);
    EXPECT_EQ(sets.colourModelImages.empty(), banded);
    const StageSettings stage(settings, reporter, pool);
    run.ran = runPhotometricStage(sets, stage, run.result, &run.why);
  });
  run.textureBytes = bytesOf(root + "2017-12-04/dome/dome.texture1.png");
  run.cacheBytes = bytesOf(root + "2017-12-04/dome/dome.normalMap1.yml");
  return run;
}

// Bit for bit, NaN for NaN.
void expectSameMat(const cv::Mat& a, const cv::Mat& b, const char* what) {
  SCOPED_TRACE(what);
  // The ASSERTs return from this function only, so after one map differs the caller still compares
  // the others; the trace tells which map it was.
  ASSERT_EQ(a.empty(), b.empty());
  if (a.empty()) return;
  ASSERT_EQ(a.type(), b.type());
  ASSERT_EQ(a.size(), b.size());
  // Compared row by row because the rows of a Mat need not be contiguous in memory. As bytes are
  // compared, 0 and -0 count as different.
  for (int y = 0; y < a.rows; ++y) {
    ASSERT_EQ(std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()), 0)
        << "row " << y;
  }
}

// The whole decode is the reference. Failed runs go through the same comparison: a set that both
// ways refuse must give the same reason and the same lines, and its empty maps count as equal.
void expectSameRun(const StageOutcome& banded, const StageOutcome& whole) {
  EXPECT_EQ(banded.loaded, whole.loaded);
  EXPECT_EQ(banded.ran, whole.ran);
  EXPECT_EQ(banded.why, whole.why);
  EXPECT_EQ(banded.output.out, whole.output.out);
  EXPECT_EQ(banded.output.err, whole.output.err);
  expectSameMat(banded.result.normalMap, whole.result.normalMap, "normals");
  expectSameMat(banded.result.heightMap, whole.result.heightMap, "heights");
  expectSameMat(banded.result.texture, whole.result.texture, "texture");
  expectSameMat(banded.result.albedo, whole.result.albedo, "albedo");
  expectSameMat(banded.result.mask, whole.result.mask, "mask");
  expectSameMat(
      banded.result.discontinuities, whole.result.discontinuities, "breaks");
  expectSameMat(
      banded.result.lightDirections, whole.result.lightDirections, "lights");
  EXPECT_EQ(banded.result.nonFinitePixels, whole.result.nonFinitePixels);
  // Comparing to a bool keeps a failure message short; EXPECT_EQ on the strings themselves would
  // print the binary files.
  EXPECT_EQ(banded.textureBytes == whole.textureBytes, true);
  EXPECT_EQ(banded.cacheBytes == whole.cacheBytes, true);
}

// Settings of the stage by name, as the command line makes them.
PhotometricSettings settingsOf(
    bool albedo,
    bool mask = false,
    NormalEstimator normals = NormalEstimator::kLeastSquares,
    HeightIntegrator integrator = HeightIntegrator::kFft) {
  PhotometricSettings settings;
  settings.albedo = albedo;
  settings.useMask = mask;
  settings.normals = normals;
  settings.integrator = integrator;
  return settings;
}

PhotometricSettings bestSettings() {
  PhotometricSettings settings = settingsOf(
      true, true, NormalEstimator::kDiffuse, HeightIntegrator::kPoisson);
  settings.preciseLights = true;
  return settings;
}

void writeMaskFile(const std::string& root, bool empty) {
  // The mask is 48 rows by 64 columns, so it fits just the cases that are rendered 48 rows high.
  // With empty set, the file exists but selects no pixel, which differs from having no mask file.
  cv::Mat mask(48, 64, CV_8U, cv::Scalar(0));
  if (!empty) cv::circle(mask, cv::Point(30, 22), 15, cv::Scalar(255), -1);
  cv::imwrite(root + "2017-12-04/dome/dome.mask.png", mask);
}

// Every photograph black outside a disc, so that the built mask leaves the
// ground out.
void darkenGround(const std::string& root, bool deep) {
  rewriteEach(root, [deep](const std::string& path, int i) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    // The selection is inverted: 255 everywhere except in the disc, so that setTo blackens the
    // ground and leaves the disc of radius 17 as it was.
    cv::Mat outside(image.size(), CV_8U, cv::Scalar(255));
    cv::circle(outside, cv::Point(28, 21), 17, cv::Scalar(0), -1);
    image.setTo(cv::Scalar::all(0), outside);
    // The factor 257 takes 255 to 65535. The offset 3 * i lifts the ground as well, to 33 in
    // photograph 11, so the sixteen-bit ground is nearly but not exactly black; sums above 65535
    // saturate.
    if (deep) image.convertTo(image, CV_16UC3, 257.0, 3 * i);
    cv::imwrite(path, image);
  });
}

void damagePhotograph(const std::string& root,
                      int i,
                      png_chunks::Damage damage) {
  const std::string path = photographPath(root, i);
  // The damaged copy is complete in memory before the stream below opens the same path and empties
  // it.
  const std::string bytes = png_chunks::damaged(bytesOf(path), damage);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Trailing members may be left out: a name and nullptr alone mean the set as rendered, 48 rows
// high, with the albedo, no mask, least-squares normals and FFT heights.
struct SetCase {
  const char* name;
  SetChange change;
  int height = 48;
  PhotometricSettings settings = settingsOf(true);
};

TEST(BandedStage, SameLinesMapsAndFilesAsWholePhotographs) {
  // The albedo option stays off while the texture asks for the albedo, so this case covers an
  // albedo that is needed only on the way to the texture.
  PhotometricSettings albedoTexture = settingsOf(false);
  albedoTexture.texture = TextureSource::kAlbedo;
  const std::vector<SetCase> cases = {
      {"eight-bit colour", nullptr},
      // 47 rows: the last band is shorter than the others.
      {"uneven bands, no albedo", nullptr, 47, settingsOf(false)},
      {"sixteen-bit colour",
       [](const std::string& root) {
         rewriteEach(root, [](const std::string& path, int i) {
           cv::Mat image = cv::imread(path, cv::IMREAD_COLOR), deep;
           // The offset i makes the low byte differ from the high one: a value of 1 in photograph
           // 3 becomes 260, or 0x0104. A band reader that dropped to eight bits on the way would
           // therefore show in the comparison.
           image.convertTo(deep, CV_16UC3, 257.0, i);
           cv::imwrite(path, deep);
         });
       }},
      {"grey photographs, grey decoded for each",
       [](const std::string& root) {
         rewriteEach(root, [](const std::string& path, int) {
           cv::imwrite(path, cv::imread(path, cv::IMREAD_GRAYSCALE));
         });
       }},
      {"a gamma chunk on photograph 0 only",
       [](const std::string& root) {
         const std::string path = photographPath(root, 0);
         writeWithLibpng(path, cv::imread(path), false, true);
       }},
      // 13 bands: more than the photographs decode ahead, so the bands read
      // before the pass and those the pass asks for meet.
      {"more bands than are read ahead", nullptr, 200, settingsOf(false)},
      {"a gamma chunk on photograph 0 of a set read partly ahead",
       [](const std::string& root) {
         const std::string path = photographPath(root, 0);
         writeWithLibpng(path, cv::imread(path), false, true);
       },
       200},
      {"an interlaced photograph and a TIFF among them",
       [](const std::string& root) {
         const std::string path = photographPath(root, 3);
         writeWithLibpng(path, cv::imread(path), true, false);
         const std::string tiff = photographPath(root, 5);
         const cv::Mat image = cv::imread(tiff);
         // imwrite chooses the format by the extension, so the TIFF is written under .tif and then
         // renamed. The result is TIFF content under a .png name, which has to be recognised by
         // its bytes.
         cv::imwrite(tiff + ".tif", image);
         std::filesystem::rename(tiff + ".tif", tiff);
       }},
      {"interlaced photograph 0",
       [](const std::string& root) {
         const std::string path = photographPath(root, 0);
         writeWithLibpng(path, cv::imread(path), true, false);
       }},
      {"photograph 7 cut short ends the set",
       [](const std::string& root) {
         const std::string path = photographPath(root, 7);
         const std::string bytes = bytesOf(path);
         std::ofstream(path, std::ios::binary | std::ios::trunc)
             << bytes.substr(0, bytes.size() / 2);
       }},
      {"photograph 6's image data damaged ends the set",
       [](const std::string& root) {
         damagePhotograph(root, 6, png_chunks::Damage::kFlippedBytes);
       }},
      {"photograph 6's image data truncated ends the set",
       [](const std::string& root) {
         damagePhotograph(root, 6, png_chunks::Damage::kTruncatedData);
       }},
      {"photograph 11's end chunk damaged ends the set",
       [](const std::string& root) {
         // The end chunk comes after the image data, so the rows of this last photograph are
         // intact. Only a check that goes on to the end of the file can notice the damage.
         damagePhotograph(root, 11, png_chunks::Damage::kEndCrc);
       }},
      {"photograph 4 of another size",
       [](const std::string& root) {
         const std::string path = photographPath(root, 4);
         // 40 of the 48 rows remain: a sound file that fails only by its size against the rest of
         // the set.
         cv::imwrite(path, cv::imread(path).rowRange(0, 40));
       }},
      {"robust normals, no mask",
       nullptr,
       48,
       settingsOf(true, false, NormalEstimator::kRobust)},
      {"robust normals in the built mask, bilateral heights",
       [](const std::string& root) { darkenGround(root, false); },
       47,
       settingsOf(
           true, true, NormalEstimator::kRobust, HeightIntegrator::kBilateral)},
      {"the best options: diffuse normals, built mask, Poisson heights",
       [](const std::string& root) { darkenGround(root, false); },
       48,
       bestSettings()},
      {"the best options on sixteen bits",
       [](const std::string& root) { darkenGround(root, true); },
       48,
       bestSettings()},
      {"the best options in a mask file",
       [](const std::string& root) { writeMaskFile(root, false); },
       48,
       bestSettings()},
      {"the mask from its file, least squares",
       [](const std::string& root) { writeMaskFile(root, false); },
       48,
       settingsOf(true, true)},
      {"a mask file that selects nothing",
       [](const std::string& root) { writeMaskFile(root, true); },
       48,
       bestSettings()},
      {"the albedo as the texture", nullptr, 48, albedoTexture},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const SetCase& c = cases[k];
    SCOPED_TRACE(c.name);
    // Every other case on one thread, where the pool runs each task at once.
    const int threads = k % 2 == 0 ? 4 : 1;
    TempDir dir;
    lumevo_synth::PsmOptions options;
    options.width = 64;
    options.height = c.height;
    options.chromeSize = 128;
    std::string error;
    ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
        << error;
    if (c.change) c.change(dir.path());
    const PhotometricSettings& settings = c.settings;
    // Each way twice in the same folder: without caches, then with the
    // texture and normal-map cache the first run wrote.
    std::vector<StageOutcome> runs[2];
    // Index 0 is the whole decode and index 1 the bands. Both work in the same folder, so the
    // paths in their lines are the same and the lines can be compared as they are.
    for (int banded = 0; banded < 2; ++banded) {
      // Without this the banded runs would start from the files the whole runs left, and their
      // first pass would no longer be a run without caches.
      std::filesystem::remove(dir.path() + "2017-12-04/dome/dome.texture1.png");
      std::filesystem::remove(dir.path() +
                              "2017-12-04/dome/dome.normalMap1.yml");
      for (int pass = 0; pass < 2; ++pass)
        runs[banded].push_back(
            runStage(dir.path(), banded == 1, settings, threads));
    }
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "first run" : "second run");
      // First runs are compared with first runs and second with second, since a run that finds
      // cache files may report other lines than the one that wrote them.
      expectSameRun(runs[1][pass], runs[0][pass]);
    }
  }
}

// Rows decoded ahead move the readers on: a set read whole after that
// still gives every photograph from its first row, as decoded whole.
TEST(BandedModelSet, ReadWholeAfterBandsReadAheadStartsAtTheFirstRow) {
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<cv::Mat> written;
  for (int i = 0; i < 3; ++i) {
    cv::Mat image(700, 40, CV_8UC3);
    // Random pixels make the rows differ from one another, so a band that began at the wrong row
    // could not pass for the right one. The upper bound is exclusive, hence 256.
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    paths.push_back(dir.path() + "photo." + std::to_string(i) + ".png");
    ASSERT_TRUE(cv::imwrite(paths.back(), image));
    written.push_back(image);
  }
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    ThreadPool pool(threads);
    // Opened afresh for each thread count, because the readers of a set that has been read no
    // longer stand at row 0.
    std::shared_ptr<BandedModelSet> set = BandedModelSet::open(pool, paths);
    ASSERT_EQ(set->count(), 3);
    set->startReadAhead(pool);
    std::vector<cv::Mat> colour, grey;
    std::string failure;
    // Asks for all 700 rows as one band, after the read-ahead was started. Rows already decoded
    // must neither be lost nor come twice.
    ASSERT_EQ(set->readBand(pool, 700, colour, grey, &failure),
              BandedModelSet::BandOutcome::kRead)
        << failure;
    for (int i = 0; i < 3; ++i) {
      expectSameMat(colour[i], written[i], "colour");
      // The grey image is held to imread's own grayscale decode of the file, not to a conversion
      // of the colour band, since the two need not round alike.
      expectSameMat(
          grey[i], cv::imread(paths[i], cv::IMREAD_GRAYSCALE), "grey");
    }
  }
}

// A photograph whose chunks and CRCs are sound but whose compressed data
// breaks off (a file written that way) is found only when its rows are
// decoded: the stage stops with one error line naming it.
TEST(BandedStage, CorruptImageDataStopsTheRunWithOneLine) {
  TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  // 200 rows make more bands than are decoded ahead, as in the case of 13 bands above.
  options.height = 200;
  options.chromeSize = 128;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const std::string path = photographPath(dir.path(), 6);
  damagePhotograph(dir.path(), 6, png_chunks::Damage::kTruncatedWithCrc);
  const StageOutcome run = runStage(dir.path(), true, PhotometricSettings());
  ASSERT_TRUE(run.loaded);
  EXPECT_FALSE(run.ran);
  EXPECT_EQ(run.why, "a model image could not be decoded.");
  EXPECT_EQ(lumevo_test::lineCount(run.output.err), 1) << run.output.err;
  // The text checked ends just before the row number, so the test does not depend on how far the
  // decoder got.
  EXPECT_NE(run.output.err.find("Error: The model image " + path +
                                " could not be decoded past row "),
            std::string::npos)
      << run.output.err;
  // A stage that stops midway must not hand back normals for the bands it had finished.
  EXPECT_TRUE(run.result.normalMap.empty());
}

// A photograph rewritten as TIFF content under its name, its samples in
// file order (grey, or red green blue, and an alpha of the pixel's index
// where the layout has four samples).
void rewriteAsTiff(const std::string& path, tiff_files::Layout layout) {
  cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(image.empty()) << path;
  // Eight-bit pixels are widened for a sixteen-bit layout, 255 becoming 65535. There is no step
  // the other way, so an eight-bit layout needs an eight-bit photograph.
  if (layout.bits == 16 && image.depth() == CV_8U)
    image.convertTo(image, CV_16U, 257.0);
  cv::Mat samples;
  if (layout.samples == 1) {
    cv::cvtColor(image, samples, cv::COLOR_BGR2GRAY);
  } else if (layout.samples == 3) {
    cv::cvtColor(image, samples, cv::COLOR_BGR2RGB);
  } else {
    cv::cvtColor(image, samples, cv::COLOR_BGR2RGBA);
    const double top = layout.bits == 16 ? 65535 : 255;
    for (int y = 0; y < samples.rows; ++y)
      for (int x = 0; x < samples.cols; ++x) {
        // The alpha runs diagonally from top down to top - 39. Because it is not constant, a band
        // reader that treated the fourth sample differently from the whole decode would change the
        // pixels instead of going unnoticed.
        const double alpha = top - (x + y) % 40;
        if (layout.bits == 16)
          samples.at<cv::Vec4w>(y, x)[3] = static_cast<uint16_t>(alpha);
        else
          samples.at<cv::Vec4b>(y, x)[3] = static_cast<uint8_t>(alpha);
      }
  }
  ASSERT_TRUE(tiff_files::write(path, layout, samples)) << path;
}

// Layouts a rig or another writer makes, one after the other over a set.
const std::vector<tiff_files::Layout>& tiffLayouts(int bits) {
  // The tables are static because the function returns a reference to them. Between them they mix
  // compressions, predictors, plane arrangements and a fourth sample, so that one set makes its
  // readers handle several layouts side by side.
  static const std::vector<tiff_files::Layout> eight = {
      {"", 8, 3, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 8},
      {"", 8, 3, COMPRESSION_NONE, PREDICTOR_NONE, 1},
      {"",
       8,
       3,
       COMPRESSION_ADOBE_DEFLATE,
       PREDICTOR_NONE,
       5,
       PLANARCONFIG_SEPARATE},
      {"", 8, 4, COMPRESSION_PACKBITS, PREDICTOR_NONE, 16},
  };
  static const std::vector<tiff_files::Layout> sixteen = {
      {"", 16, 3, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 8},
      {"",
       16,
       3,
       COMPRESSION_NONE,
       PREDICTOR_NONE,
       3,
       PLANARCONFIG_CONTIG,
       true},
      {"", 16, 3, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, 1000},
      {"", 16, 4, COMPRESSION_PACKBITS, PREDICTOR_NONE, 16},
  };
  // Any depth other than 16 gets the eight-bit table.
  return bits == 16 ? sixteen : eight;
}

void rewriteSetAsTiff(const std::string& root, int bits) {
  rewriteEach(root, [bits](const std::string& path, int i) {
    const auto& layouts = tiffLayouts(bits);
    // Layouts go round by index: with four of them, photographs 0, 4 and 8 share the first. Cases
    // that damage one photograph depend on this; photograph 5, for example, gets the second
    // layout, which is uncompressed.
    rewriteAsTiff(path, layouts[i % layouts.size()]);
  });
}

// Sets value k of a SHORT or LONG field of a little-endian TIFF's first
// directory.
void setTiffValue(std::string& b, uint16_t tag, uint32_t k, uint32_t value) {
  // Each byte is made unsigned before it is widened. Where char is signed, a byte of 0x80 or more
  // would otherwise fill the upper bits with ones and spoil the offset.
  auto at16 = [&](std::size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) |
                                 (static_cast<uint8_t>(b[at + 1]) << 8));
  };
  auto at32 = [&](std::size_t at) { return at16(at) | (at16(at + 2) << 16); };
  // The helpers above read the low byte first, so a file of the other byte order is refused here
  // instead of being patched in the wrong places.
  ASSERT_EQ(b.compare(0, 2, "II"), 0);
  const std::size_t ifd = at32(4);
  ASSERT_LT(ifd, b.size());
  for (uint32_t i = 0; i < at16(ifd); ++i) {
    // Entries are 12 bytes each and follow a two-byte count, so entry 2 starts at ifd + 26. Within
    // an entry the type is at 2, the number of values at 4 and the value or its offset at 8.
    const std::size_t entry = ifd + 2 + 12 * i;
    if (at16(entry) != tag) continue;
    // Every type other than SHORT is taken to be four bytes wide, so the tag passed in must be a
    // SHORT or a LONG.
    const std::size_t size = at16(entry + 2) == TIFF_SHORT ? 2 : 4;
    const uint32_t count = at32(entry + 4);
    ASSERT_LT(k, count);
    // Values that fit in four bytes stand in the entry itself; otherwise the entry holds their
    // offset. A single SHORT is patched in place, while six LONG values take 24 bytes and are
    // found elsewhere in the file.
    const std::size_t values = count * size <= 4 ? entry + 8 : at32(entry + 8);
    // Writes the low byte first and as many bytes as the type has: 60000, or 0xEA60, goes into a
    // SHORT as 0x60 and 0xEA. The value must fit the field, as higher bytes are dropped.
    for (std::size_t byte = 0; byte < size; ++byte)
      b[values + k * size + byte] = static_cast<char>(value >> (8 * byte));
    return;
  }
  FAIL() << "no tag " << tag;
}

void changeBytes(const std::string& path,
                 const std::function<void(std::string&)>& change) {
  // The file is held in memory while it is changed and then written anew, so the change may
  // shorten it as well as patch it.
  std::string bytes = bytesOf(path);
  change(bytes);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets of TIFF photographs read a band of rows at a time give the stage what
// the same photographs decoded whole give it, and a damaged TIFF ends the
// set where the whole decode ends it, with the same lines on every stream.
TEST(BandedStage, TiffSetsAsWholePhotographs) {
  const std::vector<SetCase> cases = {
      {"eight-bit TIFF photographs of four layouts",
       [](const std::string& root) { rewriteSetAsTiff(root, 8); }},
      {"sixteen-bit TIFF photographs of four layouts",
       [](const std::string& root) { rewriteSetAsTiff(root, 16); },
       47},
      {"the best options on sixteen-bit TIFF photographs",
       [](const std::string& root) {
         // The order matters: darkenGround saves through imwrite under the .png name, which makes
         // PNG content and would undo the TIFF rewrite if it came second.
         darkenGround(root, true);
         rewriteSetAsTiff(root, 16);
       },
       48,
       bestSettings()},
      {"TIFF photographs among PNG ones, one tiled",
       [](const std::string& root) {
         // Tiles cut the rows into pieces 16 pixels wide, unlike the strips of photograph 5, so
         // this set mixes PNG, tiled and stripped files.
         tiff_files::Layout tiled{"", 8, 3, COMPRESSION_LZW};
         tiled.tile = 16;
         rewriteAsTiff(photographPath(root, 2), tiled);
         rewriteAsTiff(photographPath(root, 5), tiffLayouts(8)[0]);
       }},
      {"TIFF photograph 7 cut in half ends the set",
       [](const std::string& root) {
         rewriteSetAsTiff(root, 16);
         changeBytes(photographPath(root, 7),
                     [](std::string& b) { b.resize(b.size() / 2); });
       }},
      {"TIFF photograph 6 with a strip past its end ends the set",
       [](const std::string& root) {
         rewriteSetAsTiff(root, 16);
         changeBytes(photographPath(root, 6), [](std::string& b) {
           // The strip is said to hold 200000 bytes, while the entire image of 64 x 48 pixels at
           // six bytes each comes to 18432 uncompressed. The claim therefore reaches past the end
           // of the file.
           setTiffValue(b, TIFFTAG_STRIPBYTECOUNTS, 0, 200000);
         });
       }},
      {"TIFF photograph 5 with a short uncompressed strip",
       [](const std::string& root) {
         rewriteSetAsTiff(root, 8);
         changeBytes(photographPath(root, 5), [](std::string& b) {
           // 30 bytes hold ten pixels of three bytes, less than one row of 64 pixels, which takes
           // 192. The case does not state the outcome: whatever the whole decode makes of the
           // short strip is what the bands must give.
           setTiffValue(b, TIFFTAG_STRIPBYTECOUNTS, 4, 30);
         });
       }},
      {"TIFF photograph 8 declaring a huge size",
       [](const std::string& root) {
         rewriteSetAsTiff(root, 16);
         changeBytes(photographPath(root, 8), [](std::string& b) {
           // Only the two size fields change, not the data behind them. At six bytes a pixel the
           // declared image would take 21.6 GB, so a reader that believed the header would try to
           // allocate that much.
           setTiffValue(b, TIFFTAG_IMAGEWIDTH, 0, 60000);
           setTiffValue(b, TIFFTAG_IMAGELENGTH, 0, 60000);
         });
       }},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const SetCase& c = cases[k];
    SCOPED_TRACE(c.name);
    const int threads = k % 2 == 0 ? 4 : 1;
    TempDir dir;
    lumevo_synth::PsmOptions options;
    options.width = 64;
    options.height = c.height;
    options.chromeSize = 128;
    std::string error;
    ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
        << error;
    // Called without the null test of the PNG cases, because each case in this table changes the
    // set.
    c.change(dir.path());
    StageOutcome runs[2];
    lumevo_test::Output console[2];
    for (int banded = 0; banded < 2; ++banded) {
      std::filesystem::remove(dir.path() + "2017-12-04/dome/dome.texture1.png");
      std::filesystem::remove(dir.path() +
                              "2017-12-04/dome/dome.normalMap1.yml");
      // libtiff's default handlers print straight to stderr, past the reporter. The process's own
      // streams are therefore captured and compared as well as the reported lines.
      console[banded] = lumevo_test::captureOutput([&] {
        runs[banded] = runStage(dir.path(), banded == 1, c.settings, threads);
      });
    }
    expectSameRun(runs[1], runs[0]);
    EXPECT_EQ(console[1].out, console[0].out);
    EXPECT_EQ(console[1].err, console[0].err);
  }
}

// A TIFF whose strips lie within it but whose compressed data cannot be
// decoded is found only when its rows are: the stage stops with one error
// line naming it, as for a PNG.
TEST(BandedStage, CorruptTiffDataStopsTheRunWithOneLine) {
  TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 200;
  options.chromeSize = 128;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  rewriteSetAsTiff(dir.path(), 16);
  const std::string path = photographPath(dir.path(), 6);
  // Photograph 6 was given a deflate layout by the line above. It is written again as LZW so that
  // the bytes patched below are LZW codes.
  rewriteAsTiff(path, {"", 16, 3, COMPRESSION_LZW, PREDICTOR_NONE, 8});
  // LZW codes of all ones over the second half of the file's strips.
  changeBytes(path, [](std::string& b) {
    // The last quarter of the file is left alone, so a directory stored at its end stays readable
    // and the set still loads; the damage then comes to light only in the decoder.
    for (std::size_t i = b.size() / 2; i < b.size() * 3 / 4; ++i)
      b[i] = char(0xff);
  });
  StageOutcome run;
  const lumevo_test::Output console = lumevo_test::captureOutput(
      [&] { run = runStage(dir.path(), true, PhotometricSettings()); });
  // The decoder's own messages must not reach the console beside the one reported line.
  EXPECT_EQ(console.err, "");
  ASSERT_TRUE(run.loaded) << run.why << run.output.err;
  EXPECT_FALSE(run.ran);
  EXPECT_EQ(run.why, "a model image could not be decoded.");
  EXPECT_EQ(lumevo_test::lineCount(run.output.err), 1) << run.output.err;
  EXPECT_NE(run.output.err.find("Error: The model image " + path +
                                " could not be decoded past row "),
            std::string::npos)
      << run.output.err;
}

// The set's true lights as a light file, in the camera frame the file is
// read in: the light-matrix row (r0, r1, r2) is the direction (r1, -r0, r2).
std::string writeTrueLights(const std::string& root) {
  cv::FileStorage truth(root + "2017-12-04/dome/dome.truth.yml",
                        cv::FileStorage::READ);
  cv::Mat lights;
  truth["lights"] >> lights;
  const std::string path = root + "lights.txt";
  std::ofstream out(path);
  // Nine significant digits are enough for a float to be read back from text as exactly the same
  // value.
  out.precision(9);
  for (int i = 0; i < lights.rows; ++i) {
    // Undoes the mapping the reader applies: the row (0.6, 0, 0.8) is written as 0 -0.6 0.8.
    out << lights.at<float>(i, 1) << " " << -lights.at<float>(i, 0) << " "
        << lights.at<float>(i, 2) << "\n";
  }
  return path;
}

// Twelve brightnesses that differ by up to a third, channel by channel.
std::string writeBrightnesses(const std::string& root) {
  const std::string path = root + "brightness.txt";
  std::ofstream out(path);
  for (int i = 0; i < 12; ++i) {
    // The photographs are divided by these numbers, so none may be zero. The first column stays
    // within 0.7 and 1.3, the second goes round 0.8, 0.9 and 1.0, and the third falls from 1.2 to
    // 0.65.
    out << 1.0 + 0.3 * std::sin(1.7 * i) << " " << 0.8 + 0.1 * (i % 3) << " "
        << 1.2 - 0.05 * i << "\n";
  }
  return path;
}

// What the specular steps gave after the stage.
struct SpecularOutcome {
  lumevo_test::Output output;
  // The values the specular steps start from and may overwrite. A fit that fails leaves 0.5 and 2
  // standing, which the test of a photograph broken after the stage checks for.
  double intensity = 0.5, power = 2.0, residual = 0.0;
  cv::Mat map;
  std::string cacheBytes;
};

// A run as the driver makes it: the sets loaded, the light files applied,
// the stage, then (with `specular`) the fit and the maps, the photographs
// held whole or read in bands.
struct DriverRun {
  // The steps depend on one another: applied stays false if loading failed, the stage does not run
  // unless applied is true, and specular keeps its starting values unless it was asked for and the
  // stage ran.
  StageOutcome stage;
  bool applied = false;
  SpecularOutcome specular;
};

DriverRun runDriverSteps(const std::string& root,
                         bool banded,
                         const PhotometricSettings& settings,
                         const std::string& lightsFile,
                         const std::string& brightnessFile,
                         bool specular,
                         const std::function<void()>& beforeSpecular = {}) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  DriverRun run;
  ThreadPool pool(4);
  Options options;
  options.fitSpecular = specular;
  options.specularMaps = specular;
  RunSources sources;
  std::string why;
  if (!lightsFile.empty()) {
    sources.lightsPath = lightsFile;
    EXPECT_TRUE(readLightDirectionsFile(lightsFile, sources.lights, &why))
        << why;
  }
  if (!brightnessFile.empty()) {
    sources.intensitiesPath = brightnessFile;
    EXPECT_TRUE(
        readLightIntensitiesFile(brightnessFile, sources.intensities, &why))
        << why;
  }
  const std::string prefix = root + "2017-12-04/dome/dome.";
  sources.calibrationPrefix = root + "2017-12-04/chrome/chrome.";
  sources.cachePrefix = prefix;
  sources.photographPrefix = prefix;
  LoadedSets sets;
  run.stage.output = lumevo_test::reportedBy([&](Reporter& reporter) {
    LoadRequest request(reporter, pool);
    fillLoadRequest(sources, request);
    // Set after fillLoadRequest, so that the test's choice stands whatever that call put into the
    // request.
    request.bandedModelSet = banded;
    run.stage.loaded = loadSets(request, sets, &run.stage.why);
    if (!run.stage.loaded) return;
    EXPECT_EQ(sets.bandedModelSet != nullptr, banded);
    // Has to come between loading and the stage: it works on the loaded sets, and the stage takes
    // its lights and photographs from them.
    run.applied = applyLightSources(options, sources, pool, sets, reporter);
    if (!run.applied) return;
    // Asked again after the light files were applied, because dividing by the brightness must not
    // have replaced the bands with photographs held whole.
    EXPECT_EQ(sets.colourModelImages.empty(), banded);
    const StageSettings stage(settings, reporter, pool);
    run.stage.ran =
        runPhotometricStage(sets, stage, run.stage.result, &run.stage.why);
  });
  run.stage.textureBytes = bytesOf(prefix + "texture1.png");
  run.stage.cacheBytes = bytesOf(prefix + "normalMap1.yml");
  if (!specular || !run.stage.ran) return run;
  // The one moment at which a test can change the files between the stage's reading of them and
  // the second reading for the specular steps.
  if (beforeSpecular) beforeSpecular();
  // Both ways of holding the photographs are wrapped in the same type, so the two calls below do
  // not differ between the runs being compared.
  const ColourBands photographs =
      banded ? ColourBands::banded(sets.bandedModelSet, pool)
             : ColourBands::held(sets.colourModelImages);
  const StageResult& result = run.stage.result;
  SpecularOutcome& out = run.specular;
  out.output = lumevo_test::reportedBy([&](Reporter& reporter) {
    chooseSpecularValues(options,
                         prefix,
                         1,
                         result.normalMap,
                         result.lightDirections,
                         photographs,
                         result.mask,
                         out.intensity,
                         out.power,
                         reporter,
                         &out.residual);
    // Must follow the fit, which fills in the intensity, power and residual that are passed on
    // here.
    out.map = chooseSpecularMaps(options,
                                 result.normalMap,
                                 result.lightDirections,
                                 photographs,
                                 result.mask,
                                 out.intensity,
                                 out.power,
                                 out.residual,
                                 pool,
                                 reporter);
  });
  // Read once both specular steps are done, so the bytes hold whatever either of them wrote.
  out.cacheBytes = bytesOf(specularCachePath(prefix, 1));
  return run;
}

void expectSameSpecular(const SpecularOutcome& banded,
                        const SpecularOutcome& whole) {
  EXPECT_EQ(banded.output.out, whole.output.out);
  EXPECT_EQ(banded.output.err, whole.output.err);
  // The doubles are compared exactly, without a tolerance: the bands must lead the fit to the same
  // result down to the last bit.
  EXPECT_EQ(banded.intensity, whole.intensity);
  EXPECT_EQ(banded.power, whole.power);
  EXPECT_EQ(banded.residual, whole.residual);
  expectSameMat(banded.map, whole.map, "specular maps");
  EXPECT_EQ(banded.cacheBytes == whole.cacheBytes, true);
}

void removeCaches(const std::string& root) {
  const std::string prefix = root + "2017-12-04/dome/dome.";
  for (const char* name : {"texture1.png", "normalMap1.yml", "specular1.yml"})
    std::filesystem::remove(prefix + name);
}

// The flags say which light files are written and whether the specular steps run. The depth is
// handed to the renderer of the set, so these photographs are made at that depth and not converted
// afterwards.
struct LitCase {
  const char* name;
  bool knownLights;
  bool brightness;
  bool specular;
  int depth = 8;
  PhotometricSettings settings = settingsOf(true);
};

// Lights from a file, photographs divided by their lights' brightness, and
// the specular fit and maps after the stage: the bands give the lines, maps,
// values and files of the whole photographs, at both depths, with and
// without the object mask, for every estimator.
TEST(BandedStage, LightFilesAndSpecularStepsAsWholePhotographs) {
  const std::vector<LitCase> cases = {
      {"known lights", true, false, false},
      {"brightness, least squares", false, true, false, 8, settingsOf(false)},
      {"brightness, sixteen bits, robust and masked",
       false,
       true,
       false,
       16,
       settingsOf(true, true, NormalEstimator::kRobust)},
      {"known lights and brightness, best",
       true,
       true,
       false,
       8,
       bestSettings()},
      {"specular fit and maps", false, false, true},
      {"specular, masked, sixteen bits",
       false,
       false,
       true,
       16,
       settingsOf(true, true)},
      {"specular on divided photographs, known lights",
       true,
       true,
       true,
       8,
       settingsOf(true, true, NormalEstimator::kDiffuse)},
  };
  for (const LitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    lumevo_synth::PsmOptions options;
    options.width = 64;
    options.height = 45;
    options.chromeSize = 128;
    // The set is rendered with a highlight so that the fit has something to find. Its power of 20
    // lies well away from the 2 the specular steps start with.
    options.effects.specularIntensity = 0.5;
    options.effects.specularPower = 20.0;
    options.effects.depth = c.depth;
    std::string error;
    ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
        << error;
    const std::string lights = c.knownLights ? writeTrueLights(dir.path()) : "";
    const std::string brightness =
        c.brightness ? writeBrightnesses(dir.path()) : "";
    DriverRun runs[2];
    for (int banded = 0; banded < 2; ++banded) {
      removeCaches(dir.path());
      runs[banded] = runDriverSteps(
          dir.path(), banded == 1, c.settings, lights, brightness, c.specular);
    }
    // If both runs stopped early in the same way, the comparisons below would agree on empty maps;
    // this makes sure there is something to compare.
    ASSERT_TRUE(runs[0].stage.ran) << runs[0].stage.why;
    EXPECT_EQ(runs[1].applied, runs[0].applied);
    expectSameRun(runs[1].stage, runs[0].stage);
    expectSameMat(runs[1].stage.result.lightIntensities,
                  runs[0].stage.result.lightIntensities,
                  "brightness");
    if (c.brightness) {
      // Two runs that both ignored the brightness file would also agree. The line for light 12
      // shows that the file was used up to its last entry.
      EXPECT_NE(runs[0].stage.output.out.find("Light 12 intensity"),
                std::string::npos);
    }
    if (!c.specular) continue;
    expectSameSpecular(runs[1].specular, runs[0].specular);
    // The fit found the rendered lobe, so the samples were the photographs'.
    EXPECT_NE(runs[0].specular.output.out.find("Specular Power: "),
              std::string::npos)
        << runs[0].specular.output.out;
    EXPECT_FALSE(runs[0].specular.map.empty());
  }
}

// A photograph that breaks off when it is read again for the specular
// steps (changed on disk after the stage) is one error line for each step,
// and the render keeps the values it had.
TEST(BandedStage, PhotographBrokenBeforeTheSpecularPassIsOneLineEach) {
  TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 64;
  options.height = 200;
  options.chromeSize = 128;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const std::string path = photographPath(dir.path(), 5);
  const DriverRun run =
      runDriverSteps(dir.path(), true, settingsOf(true), "", "", true, [&] {
        // Runs after the stage has finished, so the stage sees the photograph intact and just the
        // second reading meets the shortened file.
        const std::string bytes = bytesOf(path);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << bytes.substr(0, bytes.size() / 2);
      });
  ASSERT_TRUE(run.stage.ran) << run.stage.why;
  const std::string& err = run.specular.output.err;
  EXPECT_EQ(lumevo_test::lineCount(err), 2) << err;
  EXPECT_NE(err.find("Error: The model image " + path), std::string::npos)
      << err;
  // The starting values of SpecularOutcome: a failed fit must not leave a half-finished result in
  // them.
  EXPECT_EQ(run.specular.intensity, 0.5);
  EXPECT_EQ(run.specular.power, 2.0);
  EXPECT_TRUE(run.specular.map.empty());
  EXPECT_NE(run.specular.output.out.find("The render keeps specular "
                                         "intensity 0.5 and power 2."),
            std::string::npos)
      << run.specular.output.out;
}

// The command lines that now read their photographs in bands give, through
// the program itself, the streams, status and files of --whole-photographs.
TEST(BandedStage, CommandLinesAsWholePhotographs) {
  TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 96;
  options.height = 70;
  options.chromeSize = 128;
  options.effects.specularIntensity = 0.4;
  options.effects.specularPower = 16.0;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  const std::string lights = writeTrueLights(dir.path());
  const std::string brightness = writeBrightnesses(dir.path());
  // Fewer brightnesses than photographs: counted against the set held open.
  const std::string five = dir.path() + "five.txt";
  // The first case of the list uses this file and is the one expected to end with status 1.
  std::ofstream(five) << "1 1 1\n0.9 1 1\n1 0.8 1\n1 1 1.1\n1 1 1\n";
  const std::vector<std::vector<std::string>> lines = {
      {"--light-intensities", five},
      {"--lights", lights},
      {"--light-intensities", brightness, "--mask"},
      {"--fit-specular", "--specular-maps", "--best"},
      {"--lights",
       lights,
       "--light-intensities",
       brightness,
       "--fit-specular",
       "--fit-light-scales",
       "--specular-maps"},
  };
  for (const std::vector<std::string>& line : lines) {
    std::string said;
    for (const std::string& word : line) said += word + " ";
    SCOPED_TRACE(said);
    lumevo_test::CommandResult runs[2];
    std::string files[2];
    // The index is the other way round from the tests above: run 0 reads in bands and run 1 is
    // given --whole-photographs.
    for (int whole = 0; whole < 2; ++whole) {
      removeCaches(dir.path());
      // One folder for both: the lines name it.
      const std::string out = dir.path() + "out/";
      std::filesystem::remove_all(out);
      std::vector<std::string> argv = {
          lumevo_test::builtProgram("apps/lumevo/lumevo"),
          "--no-window",
          "--no-calibration",
          "--export",
          out};
      argv.insert(argv.end(), line.begin(), line.end());
      if (whole) argv.push_back("--whole-photographs");
      argv.push_back("dome");
      // The program finds the rendered set through this variable, so the run reads and writes in
      // the temporary folder.
      runs[whole] =
          lumevo_test::runProgram(argv, {{"LUMEVO_DATA_ROOT", dir.path()}});
      const std::string prefix = dir.path() + "2017-12-04/dome/dome.";
      for (const char* cache :
           {"texture1.png", "normalMap1.yml", "specular1.yml"})
        files[whole] += bytesOf(prefix + cache);
      std::vector<std::string> names;
      std::error_code none;
      // With the error code passed, a missing output folder gives an empty loop instead of an
      // exception. That matters for the line that is refused, which need not have created the
      // folder.
      for (const auto& entry : std::filesystem::directory_iterator(out, none))
        names.push_back(entry.path().filename().string());
      // A directory is listed in no fixed order. Unsorted, the same files could be joined
      // differently for the two runs and compare as different.
      std::sort(names.begin(), names.end());
      for (const std::string& name : names)
        files[whole] += name + bytesOf(out + name);
    }
    // Looks at the second word, so each command line in the list needs at least two. Only the line
    // with five brightnesses for twelve photographs must fail.
    EXPECT_EQ(runs[0].status, line[1] == five ? 1 : 0) << runs[0].err;
    EXPECT_EQ(runs[0].status, runs[1].status);
    EXPECT_EQ(runs[0].out, runs[1].out);
    EXPECT_EQ(runs[0].err, runs[1].err);
    EXPECT_EQ(files[0] == files[1], true);
  }
}

}  // namespace
