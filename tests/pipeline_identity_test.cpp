// The parallel loading, the multi-threaded height integration and the
// background writes change nothing a run produces: its printed lines, normal
// map, heights, texture and files are those of the one-thread code they
// replaced, kept below as the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "data_root.hpp"
#include "decoder_grey.hpp"
#include "exact_dft.hpp"
#include "heights.hpp"
#include "image_sets.hpp"
#include "light_directions.hpp"
#include "normal_cache.hpp"
#include "normals.hpp"
#include "photometric_stage.hpp"
#include "photometric_stereo.hpp"
#include "psm_synth.hpp"
#include "stage_runs.hpp"
#include "test_support.hpp"
#include "texture.hpp"

namespace {

using lumevo_test::captureStdout;

struct Loaded {
  std::vector<cv::Mat> colour, grey, calibration;
  // Of a held-once load, in place of the calibration images.
  std::vector<SphereHighlight> highlights;
  bool heldOnce = false;
  // The sets as loadSets gave them.
  LoadedSets sets;
  cv::Rect box;
  int width = 0, height = 0;
  std::string out;
};

struct Results {
  cv::Mat heights, normals, texture, lights;
  std::string out;
};

// The loading as it was: one file at a time, grey then colour, on the
// calling thread, with the same lines.
Loaded referenceLoad(const std::string& root,
                     const std::string& object,
                     const std::string& chrome,
                     int s) {
  Loaded in;
  in.out = captureStdout([&] {
    const std::string calibrationPrefix = setPrefix(root, chrome);
    int rows = 0, cols = 0;
    const cv::Mat mask = loadCalibrationMask(calibrationPrefix, rows, cols);
    in.box = getBoundingBox(mask);
    for (int i = 0;; ++i) {
      cv::Mat image = cv::imread(calibrationPrefix + std::to_string(i) + ".png",
                                 cv::IMREAD_GRAYSCALE);
      if (image.empty()) {
        std::cout << i << " calibration images have been loaded.\n";
        break;
      }
      in.calibration.push_back(image);
    }
    std::cout << "Calibration image resolution = " << cols << " x " << rows
              << "\n\n";
    const std::string modelPrefix = setPrefix(root, object);
    for (int i = 0;; ++i) {
      const std::string path = modelPrefix + std::to_string(i) + ".png";
      cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
      cv::Mat colour =
          grey.empty() ? cv::Mat() : cv::imread(path, cv::IMREAD_COLOR);
      if (grey.empty() || colour.empty()) {
        std::cout << i << " model images have been loaded.\n";
        break;
      }
      if (s > 1) {
        const double factor = 1.0 / s;
        cv::resize(grey, grey, cv::Size(0, 0), factor, factor, cv::INTER_AREA);
        cv::resize(
            colour, colour, cv::Size(0, 0), factor, factor, cv::INTER_AREA);
      }
      in.grey.push_back(grey);
      in.colour.push_back(colour);
      std::cout << "Loaded model image " << in.colour.size() << "\n";
    }
    in.width = in.colour[0].cols;
    in.height = in.colour[0].rows;
    if (s > 1) {
      std::cout << "Original image resolution = " << cols << " x " << rows
                << "\nScaled image resolution = " << in.width << " x "
                << in.height << "\n";
    } else {
      std::cout << "Image resolution = " << in.width << " x " << in.height
                << "\n";
    }
    std::cout << "\n";
  });
  return in;
}

// The integration as it was: three single-threaded 2-D cv::dft calls.
cv::Mat referenceHeights(const cv::Mat& p, const cv::Mat& q) {
  const int rows = p.rows, cols = p.cols;
  cv::Mat P, Q;
  cv::dft(p, P, cv::DFT_COMPLEX_OUTPUT);
  cv::dft(q, Q, cv::DFT_COMPLEX_OUTPUT);
  cv::Mat Z = cv::Mat::zeros(rows, cols, CV_32FC2);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      if ((2 * i) % rows == 0 && (2 * j) % cols == 0) continue;
      const float u = std::sin(static_cast<float>((2.0 * i) * CV_PI / rows));
      const float v = std::sin(static_cast<float>((2.0 * j) * CV_PI / cols));
      const float s = static_cast<float>(static_cast<double>(u) * u +
                                         static_cast<double>(v) * v);
      const float d = 2.0f * s + s * s;
      const cv::Vec2f a = P.at<cv::Vec2f>(i, j), b = Q.at<cv::Vec2f>(i, j);
      Z.at<cv::Vec2f>(i, j) =
          cv::Vec2f(-(u * a[1] + v * b[1]) / d, (u * a[0] + v * b[0]) / d);
    }
  }
  cv::dft(Z, Z, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  return Z;
}

// The stage's results from the reference inputs, each step on one thread
// where it changed: the median (with the fully lit photograph), the
// per-pixel solve, the integration and the smoothing.
Results referenceResults(const std::string& root,
                         const std::string& object,
                         const Loaded& in,
                         int s) {
  Results r;
  captureStdout([&] {
    r.lights = getLightDirections(in.calibration, in.box);
    std::vector<cv::Mat> images = in.colour;
    cv::Mat lit = cv::imread(setPrefix(root, object) + "lights.png");
    if (!lit.empty()) {
      if (s != 1) {
        cv::resize(lit, lit, cv::Size(0, 0), 1.0 / s, 1.0 / s, cv::INTER_AREA);
      }
      images.push_back(lit);
    }
    r.texture = getMedianImage(images, in.height, in.width);
    cv::Mat pseudoInverse;
    cv::invert(r.lights, pseudoInverse, cv::DECOMP_SVD);
    r.normals = cv::Mat::zeros(in.height, in.width, CV_32FC3);
    cv::Mat p = cv::Mat::zeros(in.height, in.width, CV_32F), q = p.clone();
    getSurfaceNormals(r.normals, p, q, pseudoInverse, in.grey);
    // Sides that cv::dft handles slowly (the course photographs' 340 rows)
    // go through the exact transform, which the threading left as it was.
    r.heights = isFastDftLength(p.rows) && isFastDftLength(p.cols)
                    ? referenceHeights(p, q)
                    : globalHeights(p, q);
    cv::GaussianBlur(
        r.heights, r.heights, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT);
  });
  return r;
}

// The program's loading: held once, or keeping the chrome photographs as
// loadImages does.
Loaded load(const std::string& root,
            const std::string& object,
            const std::string& chrome,
            int s,
            bool heldOnce = false) {
  const lumevo_test::LoadRun run =
      lumevo_test::loadRun(root, object, chrome, s, !heldOnce);
  Loaded in;
  in.heldOnce = heldOnce;
  in.sets = run.sets;
  in.colour = run.sets.colourModelImages;
  in.grey = run.sets.greyModelImages;
  in.calibration = run.sets.calibrationImages;
  if (heldOnce) in.highlights = run.sets.highlights;
  in.box = run.sets.sphereBoundingBox;
  in.width = run.sets.width;
  in.height = run.sets.height;
  in.out = run.output.out;
  return in;
}

// The held-once sets go through the stage as the program runs it; the whole
// ones through photometricStereo.
Results run(const std::string& root,
            const std::string& object,
            Loaded in,
            int s) {
  Results r;
  if (in.heldOnce) {
    const lumevo_test::StageRun stage = lumevo_test::stageRun(in.sets);
    r.heights = stage.result.heightMap;
    r.normals = stage.result.normalMap;
    r.texture = stage.result.texture;
    r.lights = stage.result.lightDirections;
    r.out = stage.output.out;
    return r;
  }
  r.out = captureStdout([&] {
    photometricStereo(setPrefix(root, object),
                      s,
                      r.heights,
                      r.normals,
                      r.texture,
                      r.lights,
                      in.colour,
                      in.grey,
                      in.calibration,
                      in.box,
                      in.width,
                      in.height);
  });
  return r;
}

bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0)
      return false;
  }
  return true;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Loads with the new and the reference code, runs the stage twice (no
// caches, then the caches the first run wrote) and holds everything against
// the reference.
void expectIdenticalRuns(const std::string& root,
                         const std::string& object,
                         const std::string& chrome,
                         int s) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const Loaded reference = referenceLoad(root, object, chrome, s);
  const Loaded loaded = load(root, object, chrome, s);
  EXPECT_EQ(loaded.out, reference.out);
  EXPECT_EQ(loaded.box, reference.box);
  ASSERT_EQ(loaded.grey.size(), reference.grey.size());
  ASSERT_EQ(loaded.colour.size(), reference.colour.size());
  ASSERT_EQ(loaded.calibration.size(), reference.calibration.size());
  for (size_t i = 0; i < loaded.grey.size(); ++i) {
    EXPECT_TRUE(sameBits(loaded.grey[i], reference.grey[i])) << i;
    EXPECT_TRUE(sameBits(loaded.colour[i], reference.colour[i])) << i;
  }
  for (size_t i = 0; i < loaded.calibration.size(); ++i) {
    EXPECT_TRUE(sameBits(loaded.calibration[i], reference.calibration[i])) << i;
  }

  // Held once: the same lines and box, each grey image kept or derivable
  // from its colour image, each chrome photograph's highlight that of the
  // photograph.
  const Loaded held = load(root, object, chrome, s, true);
  EXPECT_EQ(held.out, reference.out);
  EXPECT_EQ(held.box, reference.box);
  ASSERT_EQ(held.grey.size(), reference.grey.size());
  ASSERT_EQ(held.colour.size(), reference.colour.size());
  EXPECT_TRUE(held.calibration.empty());
  ASSERT_EQ(held.highlights.size(), reference.calibration.size());
  for (size_t i = 0; i < held.grey.size(); ++i) {
    // A reduced grey is not the grey of the reduced colour image.
    EXPECT_EQ(held.grey[i].empty(), s == 1) << i;
    EXPECT_EQ(held.sets.greySources[i] == GreySource::kFromColour, s == 1) << i;
    const cv::Mat grey = held.grey[i].empty()
                             ? decoderGreyFromColour(held.colour[i])
                             : held.grey[i];
    EXPECT_TRUE(sameBits(grey, reference.grey[i])) << i;
    EXPECT_TRUE(sameBits(held.colour[i], reference.colour[i])) << i;
  }
  for (size_t i = 0; i < held.highlights.size(); ++i) {
    const SphereHighlight whole =
        measureSphereHighlight(reference.calibration[i], reference.box);
    const SphereHighlight& h = held.highlights[i];
    EXPECT_EQ(h.frame, whole.frame) << i;
    EXPECT_EQ(h.eightBit, whole.eightBit) << i;
    EXPECT_EQ(h.saturated, whole.saturated) << i;
    EXPECT_EQ(h.brightest, whole.brightest) << i;
    EXPECT_EQ(h.m00, whole.m00) << i;
    EXPECT_EQ(h.m10, whole.m10) << i;
    EXPECT_EQ(h.m01, whole.m01) << i;
  }

  const Results expected = referenceResults(root, object, reference, s);
  const std::string prefix = setPrefix(root, object);
  const std::string texturePath =
      prefix + "texture" + std::to_string(s) + ".png";
  const std::string cachePath =
      prefix + "normalMap" + std::to_string(s) + ".yml";
  std::string printed[2];
  for (const std::string which : {"first run",
                                  "second run",
                                  "held-once first run",
                                  "held-once second run"}) {
    const bool heldRun = which.rfind("held", 0) == 0;
    if (which.find("first") != std::string::npos) {
      std::remove(texturePath.c_str());
      std::remove(cachePath.c_str());
    }
    const Results got = run(root, object, heldRun ? held : loaded, s);
    // The held-once runs print what the runs they stand for printed.
    const bool first = which.find("first") != std::string::npos;
    if (heldRun) {
      EXPECT_EQ(got.out, printed[first ? 0 : 1]) << which;
    } else {
      printed[first ? 0 : 1] = got.out;
    }
    EXPECT_TRUE(sameBits(got.lights, expected.lights)) << which;
    EXPECT_TRUE(sameBits(got.texture, expected.texture)) << which;
    EXPECT_TRUE(sameBits(got.normals, expected.normals)) << which;
    EXPECT_TRUE(sameBits(got.heights, expected.heights))
        << which << ": "
        << cv::norm(got.heights, expected.heights, cv::NORM_INF);
    // Both files are complete when the stage returns, and hold what the
    // synchronous writers wrote.
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", expected.texture, png));
    EXPECT_EQ(fileBytes(texturePath), std::string(png.begin(), png.end()))
        << which;
    cv::Mat cached;
    std::string why;
    ASSERT_EQ(
        readNormalCache(cachePath, loaded.height, loaded.width, cached, why),
        CacheStatus::kRead)
        << which << ": " << why;
    EXPECT_TRUE(sameBits(cached, expected.normals)) << which;
  }
}

TEST(pipeline, SynthesisedSetGivesTheOneThreadResults) {
  lumevo_test::TempDir dir;
  lumevo_synth::PsmOptions options;
  options.width = 160;
  options.height = 120;
  options.chromeSize = 256;
  options.lights = 12;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(dir.path(), options, error))
      << error;
  for (int s : {1, 2}) {
    SCOPED_TRACE("s = " + std::to_string(s));
    expectIdenticalRuns(dir.path(), "dome", "chrome", s);
  }
}

TEST(pipeline, RealSetGivesTheOneThreadResults) {
  LUMEVO_REQUIRE_SHARED_DATA();
  const std::string shared = lumevo_test::sharedDataDirectory();
  lumevo_test::TempDir dir;
  for (const char* set : {"chrome", "buddha"}) {
    lumevo_test::copyTree(shared + "psm/2017-12-04/" + set,
                          dir.path() + "2017-12-04/" + set);
  }
  expectIdenticalRuns(dir.path(), "buddha", "chrome", 1);
}

}  // namespace
