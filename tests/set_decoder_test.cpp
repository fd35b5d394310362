#include "set_decoder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "decoder_grey.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

using lumevo_test::TempDir;

// A small colour photograph whose first pixel carries its index.
cv::Mat indexed(int index, int cols = 12, int rows = 9) {
  cv::Mat image(rows, cols, CV_8UC3);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
  image.at<cv::Vec3b>(0, 0) = cv::Vec3b(index, index, index);
  return image;
}

// What lies at one index of a set on disk.
enum class Entry { kImage, kMissing, kCorrupt };

std::string writeSet(const TempDir& dir, const std::vector<Entry>& entries) {
  const std::string prefix = dir.path() + "set.";
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = prefix + std::to_string(i) + ".png";
    if (entries[i] == Entry::kImage) {
      cv::imwrite(path, indexed(static_cast<int>(i)));
    } else if (entries[i] == Entry::kCorrupt) {
      std::ofstream(path) << "\x89PNG not really";
    }
  }
  return prefix;
}

struct EndCase {
  const char* name;
  std::vector<Entry> entries;
  size_t expected;
};

class SetEnd : public ::testing::TestWithParam<EndCase> {};

// The set ends at the first index that is missing or cannot be decoded,
// however many files behind it decode, and on any number of threads.
TEST_P(SetEnd, EndsAtTheFirstUnreadableIndex) {
  const EndCase& c = GetParam();
  TempDir dir;
  const std::string prefix = writeSet(dir, c.entries);
  for (int use : {1, 4, 0}) {
    ThreadPool pool(use);
    const std::vector<DecodedImages> decoded = decodeNumberedSet(
        pool, prefix, {cv::IMREAD_GRAYSCALE, cv::IMREAD_COLOR});
    ASSERT_EQ(decoded.size(), c.expected) << c.name << " on " << use;
    for (size_t i = 0; i < decoded.size(); ++i) {
      ASSERT_EQ(decoded[i].size(), 2u);
      EXPECT_EQ(decoded[i][0].type(), CV_8UC1);
      EXPECT_EQ(decoded[i][1].type(), CV_8UC3);
      EXPECT_EQ(decoded[i][1].at<cv::Vec3b>(0, 0)[0], i) << c.name;
    }
  }
}

using E = Entry;
INSTANTIATE_TEST_SUITE_P(
    Sets,
    SetEnd,
    ::testing::Values(
        EndCase{"empty", {}, 0},
        EndCase{"first missing", {E::kMissing, E::kImage}, 0},
        EndCase{"gap", {E::kImage, E::kImage, E::kMissing, E::kImage}, 2},
        EndCase{"corrupt first", {E::kCorrupt, E::kImage, E::kImage}, 0},
        EndCase{"corrupt middle",
                {E::kImage,
                 E::kImage,
                 E::kImage,
                 E::kCorrupt,
                 E::kImage,
                 E::kImage,
                 E::kImage,
                 E::kImage},
                3},
        EndCase{"corrupt last", {E::kImage, E::kImage, E::kCorrupt}, 2},
        EndCase{"forty", std::vector<Entry>(40, E::kImage), 40}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

// Each mode is decoded as cv::imread decodes it, and the transform sees all
// modes of an index together, once.
TEST(decodeNumberedSet, ModesMatchTheLibraryAndTheTransformRunsOncePerIndex) {
  TempDir dir;
  const std::string prefix = writeSet(dir, std::vector<Entry>(6, E::kImage));
  std::atomic<int> calls{0};
  std::vector<std::atomic<int>> callsOf(6);
  ThreadPool pool(4);
  const std::vector<DecodedImages> decoded =
      decodeNumberedSet(pool,
                        prefix,
                        {cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE},
                        [&](int index, DecodedImages& images) {
                          ++calls;
                          ++callsOf.at(static_cast<std::size_t>(index));
                          EXPECT_FALSE(images[0].empty());
                          EXPECT_FALSE(images[1].empty());
                          // The index is the file's: its first pixel says so.
                          EXPECT_EQ(images[0].at<cv::Vec3b>(0, 0)[0], index);
                          images[0] = images[0](cv::Rect(1, 2, 5, 4)).clone();
                          return true;
                        });
  EXPECT_EQ(calls, 6);
  for (const std::atomic<int>& n : callsOf) EXPECT_EQ(n, 1);
  ASSERT_EQ(decoded.size(), 6u);
  for (size_t i = 0; i < decoded.size(); ++i) {
    const std::string path = prefix + std::to_string(i) + ".png";
    const cv::Mat colour = cv::imread(path, cv::IMREAD_COLOR);
    const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(
        cv::norm(decoded[i][0], colour(cv::Rect(1, 2, 5, 4)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(decoded[i][1], grey, cv::NORM_INF), 0);
  }
}

// A transform that fails (false or an exception) ends the set there, as an
// unreadable file would; one that releases an image it has used does not.
TEST(decodeNumberedSet, AFailedTransformEndsTheSet) {
  TempDir dir;
  const std::string prefix = writeSet(dir, std::vector<Entry>(5, E::kImage));
  ThreadPool pool(3);
  for (bool throws : {false, true}) {
    const std::vector<DecodedImages> decoded =
        decodeNumberedSet(pool,
                          prefix,
                          {cv::IMREAD_GRAYSCALE},
                          [throws](int index, DecodedImages& images) {
                            images[0].release();
                            if (index != 3) return true;
                            if (throws) throw std::runtime_error("no");
                            return false;
                          });
    EXPECT_EQ(decoded.size(), 3u) << throws;
  }
}

// Decoding once and deriving grey gives exactly the images of decoding both
// ways, whatever mix of formats a set holds (files of another kind than
// file 0 are decoded in grey), with and without a reduction, and ends where
// the set ends.
TEST(decodeGreyAndColourSet, GivesTheImagesOfDecodingBothWays) {
  const std::string shared = lumevo_test::sharedDataDirectory();
  TempDir dir;
  const std::string prefix = dir.path() + "set.";
  std::vector<cv::Mat> images = {
      indexed(0, 31, 17),
      indexed(1, 31, 17),
      cv::Mat(17, 31, CV_8UC1, cv::Scalar(77)),
      cv::Mat(17, 31, CV_8UC4, cv::Scalar(1, 2, 3, 4)),
      indexed(4, 31, 17)};
  for (size_t i = 0; i < images.size(); ++i) {
    ASSERT_TRUE(cv::imwrite(prefix + std::to_string(i) + ".png", images[i]));
  }
  // A photograph with an sRGB chunk among files without.
  if (!shared.empty()) {
    std::filesystem::copy_file(shared + "psm/2017-12-04/cat/cat.3.png",
                               prefix + "5.png");
  }
  ThreadPool pool(0);
  auto halve = [](cv::Mat& image) {
    cv::resize(image, image, cv::Size(0, 0), 0.5, 0.5, cv::INTER_AREA);
  };
  for (bool reduce : {false, true}) {
    const std::vector<DecodedImages> expected =
        decodeNumberedSet(pool,
                          prefix,
                          {cv::IMREAD_GRAYSCALE, cv::IMREAD_COLOR},
                          [&](int, DecodedImages& both) {
                            if (reduce) {
                              for (cv::Mat& image : both) halve(image);
                            }
                            return true;
                          });
    for (DerivableGrey derivable :
         {DerivableGrey::kKept, DerivableGrey::kMarked}) {
      const bool marked = derivable == DerivableGrey::kMarked;
      const std::vector<GreyAndColour> got = decodeGreyAndColourSet(
          pool,
          prefix,
          reduce ? ImageTransform(halve) : ImageTransform(),
          derivable);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(got.size(), shared.empty() ? 5u : 6u);
      for (size_t i = 0; i < got.size(); ++i) {
        // Left empty exactly where derived: the colour files of file 0's
        // kind (0, 1 and 4 of those written here), and only without a
        // reduction.
        const std::string kind =
            pngColourSignature(prefix + std::to_string(i) + ".png");
        const bool derived =
            !kind.empty() && kind == pngColourSignature(prefix + "0.png");
        if (i == 0 || i == 1 || i == 4) {
          EXPECT_TRUE(derived) << i;
        }
        if (i == 2 || i == 3) {
          EXPECT_FALSE(derived) << i;
        }
        const bool fromColour = marked && !reduce && derived;
        EXPECT_EQ(got[i].greySource == GreySource::kFromColour, fromColour)
            << "index " << i << " reduce " << reduce;
        EXPECT_EQ(got[i].grey.empty(), fromColour)
            << "index " << i << " reduce " << reduce;
        for (int mode : {0, 1}) {
          const cv::Mat image =
              mode == 1 ? got[i].colour
                        : (got[i].greySource == GreySource::kFromColour
                               ? decoderGreyFromColour(got[i].colour)
                               : got[i].grey);
          ASSERT_EQ(image.size(), expected[i][mode].size()) << i;
          ASSERT_EQ(image.type(), expected[i][mode].type()) << i;
          EXPECT_EQ(cv::norm(image, expected[i][mode], cv::NORM_INF), 0)
              << "index " << i << " mode " << mode << " reduce " << reduce
              << " marked " << marked;
        }
      }
    }
  }
  // Ends at a corrupt file as the both-ways decoding does, also when file 0
  // is the one.
  std::ofstream(prefix + "2.png") << "not an image";
  EXPECT_EQ(decodeGreyAndColourSet(pool, prefix).size(), 2u);
  std::ofstream(prefix + "0.png") << "not an image";
  EXPECT_EQ(decodeGreyAndColourSet(pool, prefix).size(), 0u);
  // A grey file first: nothing is derived, everything still decodes.
  ASSERT_TRUE(cv::imwrite(prefix + "0.png", images[2]));
  ASSERT_TRUE(cv::imwrite(prefix + "2.png", images[0]));
  const std::vector<GreyAndColour> greyFirst =
      decodeGreyAndColourSet(pool, prefix);
  ASSERT_EQ(greyFirst.size(), shared.empty() ? 5u : 6u);
  EXPECT_EQ(cv::norm(greyFirst[2].grey,
                     cv::imread(prefix + "2.png", cv::IMREAD_GRAYSCALE),
                     cv::NORM_INF),
            0);
}

}  // namespace
