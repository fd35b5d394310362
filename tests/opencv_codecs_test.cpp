#include "opencv_codecs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumevo_test::builtProgram;
using lumevo_test::runProgram;
using lumevo_test::TempDir;

bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.type() == b.type() && a.size() == b.size() &&
         (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// This binary links OpenCV's codecs and windows, so the functions are found
// in the process: they must be the very functions it links.
TEST(lazyCv, FunctionsAreOpenCvsOwn) {
  const struct {
    lazy_cv::Function function;
    const void* linked;
  } functions[] = {
      {lazy_cv::Function::kImread,
       reinterpret_cast<const void*>(
           static_cast<cv::Mat (*)(const cv::String&, int)>(&cv::imread))},
      {lazy_cv::Function::kImdecode,
       reinterpret_cast<const void*>(
           static_cast<cv::Mat (*)(cv::InputArray, int)>(&cv::imdecode))},
      {lazy_cv::Function::kImencode,
       reinterpret_cast<const void*>(
           static_cast<bool (*)(const cv::String&,
                                cv::InputArray,
                                std::vector<uchar>&,
                                const std::vector<int>&)>(&cv::imencode))},
      {lazy_cv::Function::kNamedWindow,
       reinterpret_cast<const void*>(
           static_cast<void (*)(const cv::String&, int)>(&cv::namedWindow))},
      {lazy_cv::Function::kImshow,
       reinterpret_cast<const void*>(
           static_cast<void (*)(const cv::String&, cv::InputArray)>(
               &cv::imshow))},
      {lazy_cv::Function::kWaitKey,
       reinterpret_cast<const void*>(static_cast<int (*)(int)>(&cv::waitKey))},
  };
  EXPECT_TRUE(lazy_cv::imageCodecsAvailable());
  EXPECT_TRUE(lazy_cv::windowsAvailable());
  for (const auto& f : functions) {
    SCOPED_TRACE(static_cast<int>(f.function));
    EXPECT_NE(lazy_cv::resolvedAddress(f.function), nullptr);
    EXPECT_EQ(lazy_cv::resolvedAddress(f.function), f.linked);
  }
}

// The same bytes and pixels as the linked functions, in every format the
// program may meet, and OpenCV's exceptions reach the caller as they are.
TEST(lazyCv, EncodesAndDecodesAsOpenCv) {
  cv::Mat colour(23, 37, CV_8UC3);
  cv::randu(colour, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::Mat deep(19, 30, CV_16UC1);
  cv::randu(deep, cv::Scalar::all(0), cv::Scalar::all(65536));
  cv::Mat grey(40, 41, CV_8UC1, cv::Scalar(90));
  cv::Mat floats(8, 9, CV_32FC3, cv::Scalar(0.25, 0.5, 2.0));
  const struct {
    const char* extension;
    cv::Mat image;
    std::vector<int> parameters;
  } cases[] = {
      {".png", colour, {}},
      {".png", deep, {cv::IMWRITE_PNG_COMPRESSION, 9}},
      {".jpg", colour, {cv::IMWRITE_JPEG_QUALITY, 80}},
      {".jpg", grey, {}},
      {".tif", deep, {}},
      {".bmp", colour, {}},
      {".exr", floats, {}},
      {".pgm", grey, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    std::vector<uchar> expected, bytes;
    ASSERT_TRUE(cv::imencode(c.extension, c.image, expected, c.parameters));
    ASSERT_TRUE(lazy_cv::imencode(c.extension, c.image, bytes, c.parameters));
    EXPECT_TRUE(bytes == expected);
    for (int flags : {static_cast<int>(cv::IMREAD_UNCHANGED),
                      static_cast<int>(cv::IMREAD_GRAYSCALE),
                      cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH}) {
      SCOPED_TRACE(flags);
      EXPECT_TRUE(identical(lazy_cv::imdecode(bytes, flags),
                            cv::imdecode(expected, flags)));
      const std::string path = dir.path() + "image" + c.extension;
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      EXPECT_TRUE(
          identical(lazy_cv::imread(path, flags), cv::imread(path, flags)));
    }
  }
  std::vector<uchar> bytes;
  EXPECT_THROW(lazy_cv::imencode(".no-such-format", colour, bytes),
               cv::Exception);
}

// Writes a set of the synthesiser's photographs, all but the masks turned
// into JPEG files under their .png names, which only OpenCV reads.
void writeJpegSet(const std::string& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".png" ||
        path.find(".mask.") != std::string::npos ||
        path.find("/charuco/") != std::string::npos)
      continue;
    const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty()) << path;
    std::vector<uchar> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", image, jpeg));
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
  }
}

// What the dynamic loader reported opening during a run (LD_DEBUG=files,
// one log per process).
std::string loaderLog(const std::string& prefix) {
  std::string log;
  const fs::path folder = fs::path(prefix).parent_path();
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(
            fs::path(prefix).filename().string(), 0) != 0)
      continue;
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  }
  return log;
}

// The program itself does not link the codecs: a first run on a PNG set
// never loads them, and a set only OpenCV reads loads them on the way and
// runs to its end, with its damaged photograph reported as before.
TEST(lumevoCodecLoading, APngRunNeverLoadsTheCodecsAndAJpegRunLoadsThem) {
  const struct {
    const char* name;
    bool jpeg;
  } runs[] = {{"png", false}, {"jpeg", true}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    TempDir root;
    // The synthesiser's whole tree: the object, the chrome sphere and the
    // board photographs the camera calibration reads.
    const auto synthesised = runProgram({builtProgram("synth/lumevo-synth"),
                                         "--width",
                                         "96",
                                         "--height",
                                         "80",
                                         "--chrome-size",
                                         "128",
                                         root.path()});
    ASSERT_EQ(synthesised.status, 0) << synthesised.err;
    const std::string set = root.path() + "2017-12-04/dome/dome.";
    if (run.jpeg) {
      writeJpegSet(root.path() + "2017-12-04/");
      // The last photograph cut short: the decoder's own complaint and the
      // program's warning, and the run goes on with the ones before.
      const std::string last = set + "11.png";
      fs::resize_file(last, fs::file_size(last) / 2);
    }
    TempDir logs;
    const std::string prefix = logs.path() + "ld";
    const auto result =
        runProgram({builtProgram("apps/lumevo/lumevo"), "dome", "--no-window"},
                   {{"LUMEVO_DATA_ROOT", root.path()},
                    {"LD_DEBUG", "files"},
                    {"LD_DEBUG_OUTPUT", prefix}});
    const std::string log = loaderLog(prefix);
    ASSERT_NE(log.find("libopencv_core"), std::string::npos) << log;
    EXPECT_EQ(log.find("libopencv_imgcodecs") != std::string::npos, run.jpeg);
    EXPECT_EQ(log.find("libopencv_highgui"), std::string::npos);
    EXPECT_TRUE(fs::exists(set + "normalMap1.yml"));
    EXPECT_TRUE(fs::exists(set + "texture1.png"));
    if (!run.jpeg) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("Premature end of JPEG file"), std::string::npos)
        << result.err;
  }
}

}  // namespace
