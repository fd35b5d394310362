#include "decoder_grey.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "psm_synth.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::TempDir;

int differingPixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() ? cv::countNonZero(a != b)
                                                      : -1;
}

// The derivation is the decoder's grey bit for bit on what cv::imwrite
// writes: noise (every colour), grey pixels (kept as they are), and the
// synthesised photographs of a set.
TEST(decoderGreyFromColour, MatchesTheDecodersGreyOnSynthesisedPhotographs) {
  TempDir dir;
  std::vector<cv::Mat> images;
  cv::Mat noise(64, 80, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
  images.push_back(noise);
  cv::Mat ramp(16, 256, CV_8UC3);
  for (int y = 0; y < ramp.rows; ++y) {
    for (int x = 0; x < ramp.cols; ++x) {
      ramp.at<cv::Vec3b>(y, x) =
          y % 2 ? cv::Vec3b(x, x, x) : cv::Vec3b(x, 255 - x, (x * 7) % 256);
    }
  }
  images.push_back(ramp);
  const std::vector<cv::Vec3f> lights = lumevo_synth::makeLightDirections(3, 1);
  for (const cv::Mat& image :
       lumevo_synth::renderBumpyDome(lights, 96, 72, 1).images) {
    images.push_back(image);
  }
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string path = dir.path() + std::to_string(i) + ".png";
    ASSERT_TRUE(cv::imwrite(path, images[i]));
    const cv::Mat colour = cv::imread(path, cv::IMREAD_COLOR);
    EXPECT_EQ(differingPixels(decoderGreyFromColour(colour),
                              cv::imread(path, cv::IMREAD_GRAYSCALE)),
              0)
        << i;
  }
  EXPECT_TRUE(decoderGreyFromColour(cv::Mat(3, 3, CV_8UC1)).empty());
  EXPECT_TRUE(decoderGreyFromColour(cv::Mat()).empty());
}

// The course photographs carry an sRGB chunk; the decoder's grey is still
// the plain weighted sum, which cv::cvtColor (rounding, other weights) is
// not.
TEST(decoderGreyFromColour, MatchesTheDecodersGreyOnRealPhotographs) {
  LUMEVO_REQUIRE_SHARED_DATA();
  const std::string shared = lumevo_test::sharedDataDirectory();
  int files = 0, cvtColourDiffers = 0;
  for (const char* set :
       {"chrome", "gray", "buddha", "cat", "horse", "owl", "rock"}) {
    for (int i = 0; i < 12; ++i) {
      const std::string path = shared + "psm/2017-12-04/" + set + "/" + set +
                               "." + std::to_string(i) + ".png";
      const cv::Mat colour = cv::imread(path, cv::IMREAD_COLOR);
      const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
      ASSERT_FALSE(colour.empty()) << path;
      EXPECT_EQ(differingPixels(decoderGreyFromColour(colour), grey), 0)
          << path;
      EXPECT_FALSE(pngColourSignature(path).empty()) << path;
      cv::Mat converted;
      cv::cvtColor(colour, converted, cv::COLOR_BGR2GRAY);
      cvtColourDiffers += differingPixels(converted, grey) > 0;
      ++files;
    }
  }
  EXPECT_EQ(files, 84);
  EXPECT_GT(cvtColourDiffers, 0);
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(pngColourSignature, OnlyEightBitTruecolourPngsHaveOne) {
  TempDir dir;
  const std::string rgb = dir.path() + "rgb.png", other = dir.path() + "o.png";
  cv::Mat colour(5, 7, CV_8UC3, cv::Scalar(1, 2, 3));
  ASSERT_TRUE(cv::imwrite(rgb, colour));
  const std::string signature = pngColourSignature(rgb);
  ASSERT_FALSE(signature.empty());
  // Another size and other pixels: the same decoding.
  ASSERT_TRUE(cv::imwrite(other, cv::Mat(9, 4, CV_8UC3, cv::Scalar(9))));
  EXPECT_EQ(pngColourSignature(other), signature);

  struct Case {
    const char* what;
    cv::Mat image;  // written as PNG when not empty
    std::string bytes;
  };
  const std::string png = bytesOf(rgb);
  for (const Case& c :
       {Case{"grey", cv::Mat(5, 7, CV_8UC1, cv::Scalar(4)), ""},
        Case{"with alpha", cv::Mat(5, 7, CV_8UC4, cv::Scalar(4)), ""},
        Case{"16-bit", cv::Mat(5, 7, CV_16UC3, cv::Scalar(4)), ""},
        Case{"not a PNG", cv::Mat(), "GIF89a and some more bytes"},
        Case{"header only", cv::Mat(), png.substr(0, 20)},
        Case{"empty", cv::Mat(), ""}}) {
    if (!c.image.empty()) {
      ASSERT_TRUE(cv::imwrite(other, c.image)) << c.what;
    } else {
      writeBytes(other, c.bytes);
    }
    EXPECT_EQ(pngColourSignature(other), "") << c.what;
  }
  EXPECT_EQ(pngColourSignature(dir.path() + "missing.png"), "");
}

// A colour chunk changes the signature: a file with one is not derived on
// the strength of a file without.
TEST(pngColourSignature, ColourChunksAreTakenIntoAccount) {
  TempDir dir;
  const std::string plain = dir.path() + "plain.png";
  ASSERT_TRUE(cv::imwrite(plain, cv::Mat(5, 7, CV_8UC3, cv::Scalar(1, 2, 3))));
  std::string bytes = bytesOf(plain);
  // An sRGB chunk (length 1, rendering intent 0) right after the header;
  // the signature does not check CRCs, the decoder would.
  const std::string chunk("\0\0\0\1sRGB\0\0\0\0\0", 13);
  bytes.insert(8 + 25, chunk);
  const std::string withChunk = dir.path() + "srgb.png";
  writeBytes(withChunk, bytes);
  EXPECT_FALSE(pngColourSignature(withChunk).empty());
  EXPECT_NE(pngColourSignature(withChunk), pngColourSignature(plain));
}

}  // namespace
