#include "exr_bands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <opencv2/imgcodecs.hpp>

#include "exr_threads.hpp"
#include "file_io.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::TempDir;

struct ExrCase {
  const char* name;
  int rows;
  int cols;
  int channels;
  // OpenEXR's threads, which set the band height (two blocks of 16 rows
  // each), and the pool's.
  int exrThreads;
  int poolThreads;
};

// A picture with what a map holds: smooth values, zeros off the object,
// values that are not numbers and infinities.
cv::Mat drawn(const ExrCase& c) {
  cv::Mat image(c.rows, c.cols, c.channels == 3 ? CV_32FC3 : CV_32FC1);
  float* p = image.ptr<float>(0);
  const std::size_t n = image.total() * c.channels;
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = std::sin(0.001f * static_cast<float>(i)) * (1.0f + (i % 7));
    if (i % 11 == 3) p[i] = 0.0f;
  }
  p[n / 2] = std::numeric_limits<float>::quiet_NaN();
  p[n - 1] = -std::numeric_limits<float>::infinity();
  return image;
}

std::vector<unsigned char> bytesOf(const std::string& path) {
  std::vector<unsigned char> bytes;
  readFileBytes(path, std::size_t(1) << 28, bytes);
  return bytes;
}

class writeFloatExrBytes : public ::testing::TestWithParam<ExrCase> {};

// Written band by band, or read where it lies, the file is the one
// cv::imwrite makes, for band heights that do and do not divide the rows.
TEST_P(writeFloatExrBytes, AreOpenCvsWhetherInBandsOrWhole) {
  const ExrCase& c = GetParam();
  setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
  setExrThreads(c.exrThreads);
  const cv::Mat image = drawn(c);
  const TempDir dir;
  const std::string expected = dir.path() + "opencv.exr";
  ASSERT_TRUE(cv::imwrite(
      expected, image, {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_FLOAT}));

  ThreadPool pool(c.poolThreads);
  std::string why;
  const std::string banded = dir.path() + "banded.exr";
  ASSERT_TRUE(exports::writeFloatExr(
      banded,
      c.rows,
      c.cols,
      c.channels,
      [&](int y0, int y1, float* band) {
        const std::size_t row = image.step[0];
        std::memcpy(band, image.ptr(y0), row * (y1 - y0));
      },
      c.poolThreads > 1 ? &pool : nullptr,
      &why))
      << why;
  const std::string whole = dir.path() + "whole.exr";
  ASSERT_TRUE(exports::writeFloatExr(whole, image, &why)) << why;

  const std::vector<unsigned char> opencv = bytesOf(expected);
  ASSERT_FALSE(opencv.empty());
  EXPECT_EQ(bytesOf(banded), opencv);
  EXPECT_EQ(bytesOf(whole), opencv);
  setExrThreads(0);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures,
    writeFloatExrBytes,
    ::testing::Values(ExrCase{"OnePixel", 1, 1, 1, 0, 1},
                      ExrCase{"ColourOneBlock", 16, 40, 3, 0, 1},
                      ExrCase{"ColourUnevenBands", 301, 117, 3, 2, 4},
                      ExrCase{"GreyUnevenBands", 203, 64, 1, 3, 3},
                      ExrCase{"ColourManyThreads", 97, 33, 3, 8, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be made is a failure with the system's reason, and
// leaves nothing behind; a picture of no rows is not written at all.
TEST(writeFloatExr, FailsWithAReasonAndLeavesNoFile) {
  const TempDir dir;
  const std::string missing = dir.path() + "no/such/folder/out.exr";
  std::string why;
  EXPECT_FALSE(exports::writeFloatExr(missing, cv::Mat(4, 4, CV_32F), &why));
  EXPECT_FALSE(why.empty());
  why.clear();
  const std::string empty = dir.path() + "empty.exr";
  EXPECT_FALSE(exports::writeFloatExr(
      empty, 0, 5, 3, [](int, int, float*) {}, nullptr, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(exports::writeFloatExr(empty, cv::Mat(3, 3, CV_8UC3), &why));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
