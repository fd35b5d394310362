#include "normal_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "normal_cache_codec.hpp"
#include "test_support.hpp"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

cv::Mat randomNormals(int rows, int cols) {
  cv::Mat normals(rows, cols, CV_32FC3);
  cv::randu(normals, cv::Scalar::all(-1), cv::Scalar::all(1));
  return normals;
}

// Sizes around the line length (48 bytes, 4 pixels) and the 24-byte header.
class CacheSizes : public ::testing::TestWithParam<cv::Size> {};

TEST_P(CacheSizes, WritesWhatFileStorageWritesAndReadsItBack) {
  const cv::Size size = GetParam();
  lumevo_test::TempDir dir;
  const cv::Mat normals = randomNormals(size.height, size.width);
  const std::string ours = dir.path() + "ours.yml",
                    theirs = dir.path() + "theirs.yml";
  ASSERT_TRUE(writeNormalCache(ours, normals));
  {
    cv::FileStorage storage(theirs,
                            cv::FileStorage::WRITE | cv::FileStorage::BASE64);
    storage << "normals" << normals;
  }
  EXPECT_EQ(readFile(ours), readFile(theirs));

  for (const std::string& path : {ours, theirs}) {
    cv::Mat read;
    std::string why;
    ASSERT_EQ(readNormalCache(path, size.height, size.width, read, why),
              CacheStatus::kRead);
    EXPECT_EQ(cv::norm(read, normals, cv::NORM_INF), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes,
                         CacheSizes,
                         ::testing::Values(cv::Size(1, 1),
                                           cv::Size(2, 1),
                                           cv::Size(2, 2),
                                           cv::Size(3, 5),
                                           cv::Size(17, 13),
                                           cv::Size(64, 48)));

// Every bit pattern, NaNs included, at sizes whose lines span several of the
// chunks the codec works in, on one thread and on all.
TEST(writeNormalCache, RandomBytesMatchFileStorageOnOneAndManyThreads) {
  lumevo_test::TempDir dir;
  const int threads = cv::getNumThreads();
  for (const cv::Size size :
       {cv::Size(1, 3), cv::Size(5, 7), cv::Size(257, 251)}) {
    cv::Mat normals(size.height, size.width, CV_32FC3);
    cv::Mat bytes(1,
                  static_cast<int>(normals.total() * normals.elemSize()),
                  CV_8U,
                  normals.data);
    cv::randu(bytes, cv::Scalar(0), cv::Scalar(256));
    const std::string theirs = dir.path() + "theirs.yml";
    {
      cv::FileStorage storage(theirs,
                              cv::FileStorage::WRITE | cv::FileStorage::BASE64);
      storage << "normals" << normals;
    }
    for (const int t : {1, threads}) {
      cv::setNumThreads(t);
      const std::string ours = dir.path() + "ours.yml";
      ASSERT_TRUE(writeNormalCache(ours, normals));
      EXPECT_EQ(readFile(ours), readFile(theirs))
          << size << " on " << t << " threads";
      cv::Mat read;
      std::string why;
      ASSERT_EQ(readNormalCache(theirs, size.height, size.width, read, why),
                CacheStatus::kRead);
      EXPECT_EQ(std::memcmp(read.data, normals.data, bytes.total()), 0)
          << size << " on " << t << " threads";
    }
  }
  cv::setNumThreads(threads);
}

// A character outside the alphabet at any place of a quartet, in the line
// holding the header, in a full line or in the short last one, and padding
// before the end, are damage.
TEST(readNormalCache, DamageAnywhereInTheDataIsStale) {
  lumevo_test::TempDir dir;
  const std::string path = dir.path() + "normals.yml";
  // 5 x 5 pixels: 324 stream bytes, six full lines and a last one of 36.
  ASSERT_TRUE(writeNormalCache(path, randomNormals(5, 5)));
  const std::string text = readFile(path);
  const size_t data = text.find("|\n") + 2;
  ASSERT_NE(data, std::string::npos);
  struct Damage {
    size_t line, column;
    char with;
  };
  std::vector<Damage> damages;
  for (const size_t line : {0, 3, 6}) {
    for (const size_t column : {0, 1, 2, 3, 13, 30})
      damages.push_back({line, column, '*'});
    damages.push_back({line, 4, '='});
    damages.push_back({line, 8, '\n'});
  }
  damages.push_back({3, 63, '='});
  for (const Damage& d : damages) {
    std::string damaged = text;
    damaged[data + d.line * 71 + 6 + d.column] = d.with;
    { std::ofstream(path, std::ios::binary) << damaged; }
    cv::Mat read;
    std::string why;
    EXPECT_EQ(static_cast<int>(readNormalCache(path, 5, 5, read, why)),
              static_cast<int>(CacheStatus::kStale))
        << "line " << d.line << ", column " << d.column << ": " << d.with;
    EXPECT_TRUE(read.empty());
  }
}

// The vector decoder against the portable one on every byte value at every
// place of a line: the same verdict, and the same bytes for a valid line.
TEST(decodeFullLine, VectorAndPortableCodeAgree) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  cv::RNG rng(7);
  for (int value = 0; value < 256; ++value) {
    for (int at = 0; at < 64; ++at) {
      char line[64];
      for (char& c : line) c = alphabet[rng.uniform(0, 64)];
      line[at] = static_cast<char>(value);
      uint8_t vector[48], portable[48];
      const bool vectorValid =
          normal_cache_detail::decodeFullLine(line, vector, true);
      const bool portableValid =
          normal_cache_detail::decodeFullLine(line, portable, false);
      const bool inAlphabet =
          alphabet.find(static_cast<char>(value)) != std::string::npos;
      ASSERT_EQ(vectorValid, inAlphabet) << value << " at " << at;
      ASSERT_EQ(portableValid, inAlphabet) << value << " at " << at;
      if (inAlphabet) {
        ASSERT_EQ(std::memcmp(vector, portable, 48), 0)
            << value << " at " << at;
      }
    }
  }
}

TEST(readNormalCache, ReadsPlainTextYaml) {
  lumevo_test::TempDir dir;
  const cv::Mat normals = randomNormals(7, 9);
  const std::string path = dir.path() + "plain.yml";
  {
    cv::FileStorage storage(path, cv::FileStorage::WRITE);
    storage << "normals" << normals;
  }
  cv::Mat read;
  std::string why;
  ASSERT_EQ(readNormalCache(path, 7, 9, read, why), CacheStatus::kRead);
  EXPECT_EQ(cv::norm(read, normals, cv::NORM_INF), 0.0);
}

TEST(readNormalCache, TellsMissingFromStale) {
  lumevo_test::TempDir dir;
  const std::string good = dir.path() + "good.yml";
  ASSERT_TRUE(writeNormalCache(good, randomNormals(6, 8)));
  const std::string text = readFile(good);
  std::string doubles;
  {
    cv::FileStorage storage(".yml",
                            cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    cv::Mat wide;
    randomNormals(6, 8).convertTo(wide, CV_64FC3);
    storage << "normals" << wide;
    doubles = storage.releaseAndGetString();
  }
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  std::string badCharacter = text;
  badCharacter[badCharacter.size() - 5] = '*';
  struct Case {
    const char* name;
    bool exists;
    std::string content;
    CacheStatus status;
  };
  const std::vector<Case> cases = {
      {"no file", false, "", CacheStatus::kMissing},
      {"other key",
       true,
       "%YAML:1.0\n---\nheights: 3\n",
       CacheStatus::kMissing},
      {"not YAML",
       true,
       "%YAML:1.0\n---\nnormals: [1, 2\n ::: {\n",
       CacheStatus::kStale},
      {"empty file", true, "", CacheStatus::kStale},
      {"truncated",
       true,
       text.substr(0, text.size() - 40),
       CacheStatus::kStale},
      {"bad character", true, badCharacter, CacheStatus::kStale},
      {"wrong size", true, replaced("rows: 6", "rows: 5"), CacheStatus::kStale},
      {"wrong type", true, doubles, CacheStatus::kStale},
      {"good", true, text, CacheStatus::kRead},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "case.yml";
    std::remove(path.c_str());
    if (c.exists) std::ofstream(path, std::ios::binary) << c.content;
    cv::Mat read;
    std::string why;
    const CacheStatus status = readNormalCache(path, 6, 8, read, why);
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(c.status)) << c.name;
    if (status == CacheStatus::kStale) {
      EXPECT_FALSE(why.empty()) << c.name;
    }
    if (status != CacheStatus::kRead) {
      EXPECT_TRUE(read.empty()) << c.name;
    }
  }
}

TEST(writeNormalCache, ReportsAFileThatCannotBeCreated) {
  EXPECT_FALSE(writeNormalCache("/nonexistent-directory/normals.yml",
                                randomNormals(2, 2)));
}

NormalCacheRecord someRecord() {
  NormalCacheRecord record;
  record.lightDirections = cv::Mat(12, 3, CV_32F);
  cv::randu(record.lightDirections, cv::Scalar(-1), cv::Scalar(1));
  record.estimator = "least-squares";
  record.photographs = "0123456789abcdef";
  return record;
}

// The names in a folder, to see that a writer leaves nothing behind.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Rows handed in as they are made, in steps of any size (the map spans two
// of the codec's chunks of lines), give the file written at once; rows made
// again after a restart replace what was written of them.
TEST(NormalCacheWriter, RowsWrittenAsTheyAreMadeGiveTheCacheWrittenAtOnce) {
  lumevo_test::TempDir dir;
  const cv::Mat normals = randomNormals(400, 700);
  const NormalCacheRecord record = someRecord();
  const std::string whole = dir.path() + "whole.yml";
  ASSERT_TRUE(writeNormalCache(whole, normals, record));
  struct Case {
    const char* name;
    int step;
    bool restart;
    // Sealed before all rows were handed in, then the map changed before
    // the record is added, as the masked stage cleans its map.
    bool sealed;
  };
  const Case cases[] = {{"one row at a time", 1, false, false},
                        {"uneven bands", 94, false, false},
                        {"every row at once", 400, false, false},
                        {"made again after a restart", 94, true, false},
                        {"sealed, then the map changed", 94, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "banded.yml";
    NormalCacheWriter writer(path, normals.rows, normals.cols);
    if (c.restart) {
      // Rows of other normals written, then the map made again.
      const cv::Mat other = randomNormals(400, 700);
      for (int y = c.step; y < 300; y += c.step) writer.rowsDone(other, y);
      writer.restart();
    }
    if (c.sealed) {
      cv::Mat map = normals.clone();
      for (int y = c.step; y < 300; y += c.step) writer.rowsDone(map, y);
      writer.seal(map);
      map.setTo(0);
      ASSERT_TRUE(writer.finish(record));
    } else {
      for (int y = c.step; y < normals.rows + c.step; y += c.step)
        writer.rowsDone(normals, std::min(y, normals.rows));
      ASSERT_TRUE(writer.finish(normals, record));
    }
    EXPECT_EQ(readFile(path) == readFile(whole), true);
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"banded.yml", "whole.yml"}));
  }
}

// A writer that is not finished, or cannot make its file, leaves no cache
// and no temporary file; an old cache stays as it was.
TEST(NormalCacheWriter, UnfinishedOrUnwritableLeavesTheOldFile) {
  lumevo_test::TempDir dir;
  const cv::Mat normals = randomNormals(40, 30);
  const std::string path = dir.path() + "cache.yml";
  {
    std::ofstream(path) << "old";
    NormalCacheWriter writer(path, normals.rows, normals.cols);
    writer.rowsDone(normals, 20);
  }
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"cache.yml"});
  NormalCacheWriter nowhere(
      "/nonexistent-directory/normals.yml", normals.rows, normals.cols);
  nowhere.rowsDone(normals, normals.rows);
  EXPECT_FALSE(nowhere.finish(normals, someRecord()));
  // A record without the map's rows sealed first is no cache.
  {
    NormalCacheWriter unsealed(path, normals.rows, normals.cols);
    unsealed.rowsDone(normals, normals.rows);
    EXPECT_FALSE(unsealed.finish(someRecord()));
  }
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"cache.yml"});
}

}  // namespace
