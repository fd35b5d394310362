// A process that links neither OpenCV's codecs nor its windows, as the
// program does not: the first call loads them, and what they do (results,
// exceptions) is as in a process that links them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "opencv_codecs.hpp"
#include "png_bytes.hpp"

namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)),
                         std::istreambuf_iterator<char>());
  return text.find(library) != std::string::npos;
}

std::string libraryOf(const void* function) {
  Dl_info info{};
  if (function == nullptr || ::dladdr(function, &info) == 0 ||
      info.dli_fname == nullptr)
    return std::string();
  return info.dli_fname;
}

// One test, in order: nothing is loaded before the first use.
TEST(lazyCvWithoutTheLibraries, LoadsOnFirstUseAndBehavesAsOpenCv) {
  ASSERT_FALSE(mapped("libopencv_imgcodecs"));
  ASSERT_FALSE(mapped("libopencv_highgui"));

  // A PNG is encoded and read by the program's own code: still nothing
  // loaded.
  char folder[] = "/tmp/lumevo-lazy-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string png = std::string(folder) + "/grey.png";
  cv::Mat pixels(1, 2, CV_8UC1);
  pixels.at<uchar>(0, 0) = 0;
  pixels.at<uchar>(0, 1) = 255;
  std::vector<unsigned char> encoded;
  ASSERT_TRUE(exports::encodePng(pixels, nullptr, encoded));
  ASSERT_TRUE(writeBytesAtomically(png, encoded.data(), encoded.size()));
  std::string why;
  const cv::Mat grey = readImage(png, cv::IMREAD_GRAYSCALE, &why);
  ASSERT_EQ(grey.size(), cv::Size(2, 1)) << why;
  EXPECT_EQ(grey.at<uchar>(0, 0), 0);
  EXPECT_EQ(grey.at<uchar>(0, 1), 255);
  EXPECT_FALSE(mapped("libopencv_imgcodecs"));

  // The first use of a codec loads the library the build found.
  ASSERT_TRUE(lazy_cv::imageCodecsAvailable(&why)) << why;
  EXPECT_TRUE(mapped("libopencv_imgcodecs"));
  for (lazy_cv::Function f : {lazy_cv::Function::kImread,
                              lazy_cv::Function::kImdecode,
                              lazy_cv::Function::kImencode}) {
    EXPECT_NE(
        libraryOf(lazy_cv::resolvedAddress(f)).find("libopencv_imgcodecs"),
        std::string::npos);
  }

  // A round trip through a format only OpenCV reads, by bytes and by file.
  cv::Mat colour(16, 24, CV_8UC3, cv::Scalar(40, 120, 200));
  std::vector<uchar> jpeg;
  ASSERT_TRUE(lazy_cv::imencode(".jpg", colour, jpeg));
  const cv::Mat decoded = decodeImageBytes(jpeg, cv::IMREAD_COLOR, &why);
  ASSERT_EQ(decoded.size(), colour.size()) << why;
  EXPECT_LE(cv::norm(decoded, colour, cv::NORM_INF), 4);
  const std::string written = std::string(folder) + "/colour.jpg";
  ASSERT_TRUE(writeImageAtomically(written, colour, {}, &why)) << why;
  const cv::Mat read = readImage(written, cv::IMREAD_COLOR, &why);
  EXPECT_EQ(cv::norm(read, decoded, cv::NORM_INF), 0) << why;

  // OpenCV's exception, thrown in the loaded library, is caught by type
  // here (its type information lives in the core library both share)...
  std::vector<uchar> bytes;
  bool caught = false;
  try {
    lazy_cv::imencode(".no-such-format", colour, bytes);
  } catch (const cv::Exception& failure) {
    caught = failure.code == cv::Error::StsError;
  }
  EXPECT_TRUE(caught);
  // ... and by the guarded writer, which reports it.
  EXPECT_FALSE(writeImageAtomically(
      std::string(folder) + "/colour.no-such-format", colour, {}, &why));
  EXPECT_EQ(why, "the image could not be encoded");

  // The window functions load their own library, apart.
  EXPECT_FALSE(mapped("libopencv_highgui"));
  ASSERT_TRUE(lazy_cv::windowsAvailable(&why)) << why;
  EXPECT_TRUE(mapped("libopencv_highgui"));
  EXPECT_NE(libraryOf(lazy_cv::resolvedAddress(lazy_cv::Function::kWaitKey))
                .find("libopencv_highgui"),
            std::string::npos);

  for (const char* name : {"/grey.png", "/colour.jpg"})
    std::remove((std::string(folder) + name).c_str());
  ::rmdir(folder);
}

}  // namespace
