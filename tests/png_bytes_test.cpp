#include "png_bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "thread_pool.hpp"

namespace {

using exports::png_detail::encodePngInBlocks;
using exports::png_detail::findBlocks;

std::vector<unsigned char> openCvPng(const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(".png", image, bytes));
  return bytes;
}

// A smooth shading with sensor noise, as a normal or albedo map looks, with
// the background of a mask (zero) in a band of tiles: long runs and
// literals side by side.
cv::Mat shadedMap(int rows, int cols, int type, bool background) {
  cv::Mat image(rows, cols, type);
  cv::RNG random(11);
  const double top = CV_MAT_DEPTH(type) == CV_16U ? 65535.0 : 255.0;
  const int values = cols * image.channels();
  for (int y = 0; y < rows; ++y) {
    for (int i = 0; i < values; ++i) {
      const int x = i / image.channels();
      double v = top * (2 + std::sin(0.02 * x) + std::cos(0.017 * y)) / 4 +
                 random.gaussian(top / 400);
      if (background && ((x / 37 + y / 23) % 3 == 0)) v = 0;
      if (CV_MAT_DEPTH(type) == CV_16U) {
        image.ptr<std::uint16_t>(y)[i] = cv::saturate_cast<std::uint16_t>(v);
      } else {
        image.ptr<std::uint8_t>(y)[i] = cv::saturate_cast<std::uint8_t>(v);
      }
    }
  }
  return image;
}

// Grey rows whose filtered bytes are 1, 2, 3, 4, 0, ... after each row's
// filter byte: every byte a literal, 381 a row, so that 43 rows fill a block
// of 16383 symbols exactly and the stream ends after a full block.
cv::Mat fullBlocks(int blocks) {
  cv::Mat image(43 * blocks, 380, CV_8UC1);
  for (int y = 0; y < image.rows; ++y) {
    std::uint8_t sum = 0;
    for (int x = 0; x < image.cols; ++x) {
      const std::uint8_t step = static_cast<std::uint8_t>((x == 0 ? y : x) % 5);
      sum = x == 0 ? step : static_cast<std::uint8_t>(sum + step);
      image.at<std::uint8_t>(y, x) = sum;
    }
  }
  return image;
}

struct ImageCase {
  const char* name;
  std::function<cv::Mat()> image;
  // Whether the blocks can be joined; otherwise OpenCV encodes it.
  bool joined;
};

class encodePngInBlocksCase : public ::testing::TestWithParam<ImageCase> {};

// Whatever the path, the bytes are OpenCV's own, on one thread and on many.
TEST_P(encodePngInBlocksCase, GivesOpenCvsBytes) {
  const cv::Mat image = GetParam().image();
  const std::vector<unsigned char> expected = openCvPng(image);
  ThreadPool threads(6);
  for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &threads}) {
    SCOPED_TRACE(pool ? "on a pool" : "on the caller");
    std::vector<unsigned char> bytes;
    EXPECT_EQ(encodePngInBlocks(image, pool, 0, bytes), GetParam().joined);
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images,
    encodePngInBlocksCase,
    ::testing::Values(
        ImageCase{"NormalsOfSixteenBits",
                  [] { return shadedMap(300, 410, CV_16UC3, true); },
                  true},
        ImageCase{"ColourOfEightBits",
                  [] { return shadedMap(260, 333, CV_8UC3, true); },
                  true},
        ImageCase{"GreyOfEightBits",
                  [] { return shadedMap(211, 500, CV_8UC1, false); },
                  true},
        ImageCase{"GreyOfSixteenBits",
                  [] { return shadedMap(190, 270, CV_16UC1, true); },
                  true},
        ImageCase{"WithAlpha",
                  [] { return shadedMap(150, 220, CV_8UC4, true); },
                  true},
        // Blocks of up to 258 bytes a symbol, spanning many rows.
        ImageCase{"AllBackground",
                  [] { return cv::Mat(700, 900, CV_16UC3, cv::Scalar(0)); },
                  true},
        ImageCase{"EndingOnAFullBlock", [] { return fullBlocks(5); }, true},
        // libpng narrows the window of a stream this small.
        ImageCase{"OnePixel",
                  [] { return cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)); },
                  false},
        // zlib stores noise uncompressed, at a place that depends on its
        // window, which a block deflated alone does not share.
        ImageCase{"Noise",
                  [] {
                    cv::Mat noise(300, 300, CV_8UC3);
                    cv::randu(noise, 0, 256);
                    return noise;
                  },
                  false},
        ImageCase{"Float",
                  [] { return cv::Mat(20, 30, CV_32FC1, cv::Scalar(0.5)); },
                  false}),
    [](const ::testing::TestParamInfo<ImageCase>& info) {
      return std::string(info.param.name);
    });

// The one-shot encoder the blocks are checked against at run time, and that
// encodes what they do not take, is OpenCV's encoder byte for byte, without
// loading it: the same library with the same settings.
TEST(encodeWithLibpng, GivesOpenCvsBytes) {
  const struct {
    const char* name;
    cv::Mat image;
  } cases[] = {
      {"grey8", shadedMap(211, 500, CV_8UC1, false)},
      {"colour8", shadedMap(96, 160, CV_8UC3, true)},
      {"colour16", shadedMap(120, 97, CV_16UC3, true)},
      {"grey16", shadedMap(31, 45, CV_16UC1, false)},
      {"alpha8OddWidth", shadedMap(17, 333, CV_8UC4, true)},
      {"alpha16", shadedMap(40, 41, CV_16UC4, false)},
      {"onePixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3))},
      {"oneColumn", shadedMap(301, 1, CV_8UC1, false)},
      {"large", shadedMap(1200, 1100, CV_8UC3, true)},
      {"roi", shadedMap(60, 80, CV_8UC3, true)(cv::Rect(3, 5, 41, 37))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(exports::png_detail::encodeWithLibpng(c.image, bytes));
    EXPECT_TRUE(bytes == openCvPng(c.image));
  }
  // What the blocks do not take is not encoded here at all.
  std::vector<unsigned char> bytes = {1};
  EXPECT_FALSE(exports::png_detail::encodeWithLibpng(
      cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5)), bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(exports::png_detail::encodeWithLibpng(cv::Mat(), bytes));
}

// The parse is cut into pieces at bytes that differ from the one before;
// with runs across every nominal cut and far longer than a piece, the
// pieces still find the blocks the one-piece parse finds.
TEST(findBlocks, PiecesFindTheBlocksOfOnePiece) {
  std::vector<std::uint8_t> data(3000000);
  cv::RNG random(5);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t band = i / 40000;
    data[i] =
        band % 4 == 0 ? 0 : static_cast<std::uint8_t>(random.uniform(0, 6));
  }
  // One run over most of the last third: most pieces there are empty.
  std::fill(data.begin() + 2000000, data.end() - 1000, 9);
  ThreadPool pool(7);
  const exports::png_detail::Blocks alone =
      findBlocks(data.data(), data.size(), nullptr);
  const exports::png_detail::Blocks pieces =
      findBlocks(data.data(), data.size(), &pool);
  ASSERT_GT(alone.starts.size(), 20u);
  EXPECT_EQ(alone.starts.front(), 0u);
  EXPECT_EQ(pieces.starts, alone.starts);
  EXPECT_EQ(pieces.fullLast, alone.fullLast);
}

TEST(encodePng, IsFalseForAnEmptyImage) {
  ThreadPool pool(3);
  std::vector<unsigned char> bytes{1, 2};
  EXPECT_FALSE(exports::encodePng(cv::Mat(), &pool, bytes));
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
