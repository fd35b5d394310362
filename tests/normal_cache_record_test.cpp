/*
 * Exercises the record stored beside a normal map in a cache file, going through writeNormalCache,
 * readNormalCache and sameRecord. The tests write a 7 x 9 map to a temporary folder, some then
 * edit the file's text, and the read status, the outputs and the message in why are checked. In
 * sameRecord the first argument is the record wanted and the second the one found in a cache, and
 * the expected messages depend on that order. Fixtures come from someNormals, which gives new
 * random values on every call, and someRecord, which gives equal values each time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <opencv2/core.hpp>
#include <sstream>

#include "normal_cache.hpp"
#include "test_support.hpp"

namespace {

// The size must match the 7 and 9 passed to readNormalCache. Two calls give different maps, so a
// test that compares elements has to keep the map it wrote.
cv::Mat someNormals() {
  cv::Mat n(7, 9, CV_32FC3);
  cv::randu(n, -1.0, 1.0);
  return n;
}

// Each call allocates its own light matrix, so changing the lights of one result does not reach
// another. The revision, the checksum and the light intensities are left as the type initialises
// them.
NormalCacheRecord someRecord() {
  NormalCacheRecord r;
  // Two lights, one per row, each of unit length: 0.01 + 0.04 + 0.95 = 1 for the first. 1/3 has no
  // finite decimal form, so an exact round trip needs enough digits in the file.
  r.lightDirections = (cv::Mat_<float>(2, 3) << 0.1f,
                       -0.2f,
                       0.97467943f,
                       1.0f / 3.0f,
                       0.0f,
                       0.94280904f);
  r.estimator = "robust";
  r.mask = true;
  r.photographs = "00000000000000ab";
  return r;
}

// Binary mode keeps the bytes as they are on disk, which matters because tests search this text by
// offset and write it back.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The record comes back exactly, beside a map that both readers and
// cv::FileStorage read as before.
TEST(normalCacheRecord, RoundTripsBesideTheMap) {
  lumevo_test::TempDir dir;
  const std::string path = dir.path() + "n.yml";
  const cv::Mat normals = someNormals();
  ASSERT_TRUE(writeNormalCache(path, normals, someRecord()));
  cv::Mat read;
  std::string why;
  NormalCacheRecord record;
  bool hasRecord = false;
  ASSERT_EQ(readNormalCache(path, 7, 9, read, why, record, hasRecord),
            CacheStatus::kRead)
      << why;
  ASSERT_TRUE(hasRecord);
  // The infinity norm of the difference is its largest absolute element, so 0.0 allows no rounding
  // in any channel.
  EXPECT_EQ(cv::norm(read, normals, cv::NORM_INF), 0.0);
  EXPECT_EQ(
      cv::norm(
          record.lightDirections, someRecord().lightDirections, cv::NORM_INF),
      0.0);
  EXPECT_TRUE(sameRecord(someRecord(), record, why)) << why;
  ASSERT_EQ(readNormalCache(path, 7, 9, read, why), CacheStatus::kRead);
  EXPECT_EQ(cv::norm(read, normals, cv::NORM_INF), 0.0);
  cv::FileStorage storage(path, cv::FileStorage::READ);
  cv::Mat viaStorage;
  storage["normals"] >> viaStorage;
  EXPECT_EQ(cv::norm(viaStorage, normals, cv::NORM_INF), 0.0);
  EXPECT_EQ(static_cast<std::string>(storage["normalEstimator"]), "robust");
  // Plain-text YAML with the same keys, through cv::FileStorage.
  {
    // Writing replaces the cache made above, and the scope closes the storage so that the file is
    // complete before it is read. No revision, photographs or checksum is written, yet the reader
    // must still report a record.
    cv::FileStorage text(path, cv::FileStorage::WRITE);
    text << "normals" << normals << "lightDirections"
         << someRecord().lightDirections << "normalEstimator"
         << "least-squares"
         << "objectMask" << 0;
  }
  ASSERT_EQ(readNormalCache(path, 7, 9, read, why, record, hasRecord),
            CacheStatus::kRead);
  EXPECT_TRUE(hasRecord);
  EXPECT_EQ(record.estimator, "least-squares");
  EXPECT_FALSE(record.mask);
  // The file has no revision key, and that reads as 0.
  EXPECT_EQ(record.estimatorRevision, 0);
  // A revision comes back; one that is not a number spoils the record.
  NormalCacheRecord revised = someRecord();
  revised.estimator = "diffuse";
  revised.estimatorRevision = 2;
  ASSERT_TRUE(writeNormalCache(path, normals, revised));
  ASSERT_EQ(readNormalCache(path, 7, 9, read, why, record, hasRecord),
            CacheStatus::kRead);
  EXPECT_EQ(record.estimatorRevision, 2);
  EXPECT_TRUE(sameRecord(revised, record, why)) << why;
  std::string text = readFile(path);
  const std::size_t at = text.find("normalEstimatorRevision: 2");
  ASSERT_NE(at, std::string::npos);
  // The 26 characters are the 23 of the key, the colon, the space and the digit, so just the value
  // changes.
  text.replace(at, 26, "normalEstimatorRevision: x");
  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // the next read.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(readNormalCache(path, 7, 9, read, why, record, hasRecord),
            CacheStatus::kStale);
}

TEST(normalCacheRecord, DamagedRecordIsStaleAndAbsentRecordIsSaid) {
  lumevo_test::TempDir dir;
  const std::string path = dir.path() + "n.yml";
  ASSERT_TRUE(writeNormalCache(path, someNormals()));
  cv::Mat read;
  std::string why;
  NormalCacheRecord record;
  // Starts as true so that the false expected below has to come from the reader.
  bool hasRecord = true;
  EXPECT_EQ(readNormalCache(path, 7, 9, read, why, record, hasRecord),
            CacheStatus::kRead);
  EXPECT_FALSE(hasRecord);

  ASSERT_TRUE(writeNormalCache(path, someNormals(), someRecord()));
  const std::string good = readFile(path);
  const size_t at = good.find("normalEstimator");
  ASSERT_NE(at, std::string::npos);
  // Three kinds of damage: a value that does not parse, a record cut before its estimator but
  // still holding a mask, and a whole cache followed by bytes that are not YAML.
  for (const std::string& damaged :
       {good.substr(0, at) + "normalEstimator: [ {{\n",
        good.substr(0, at) + "objectMask: 1\n",
        good + "\x01\x02 not yaml {\n"}) {
    std::ofstream(path, std::ios::binary) << damaged;
    EXPECT_EQ(readNormalCache(path, 7, 9, read, why, record, hasRecord),
              CacheStatus::kStale);
    // On the first pass read still holds the map from the successful read above, so this also
    // shows that a stale file clears the output.
    EXPECT_TRUE(read.empty());
  }
}

TEST(sameRecord, NamesWhatDiffers) {
  const NormalCacheRecord a = someRecord();
  // b is the record found, and why is a fragment the message must contain.
  struct Case {
    const char* name;
    NormalCacheRecord b;
    const char* why;
  };
  NormalCacheRecord lights = someRecord(), estimator = someRecord(),
                    mask = someRecord(), strange = someRecord(),
                    photographs = someRecord(), older = someRecord(),
                    unchecked = someRecord(), revision = someRecord(),
                    earlier = someRecord(), diffuse = someRecord();
  // The name holds line breaks to check that text from a file cannot split the message; the
  // expected wording is the general "another estimator".
  strange.estimator = "a\nname\nfrom the file";
  photographs.photographs = "00000000000000ac";
  older.photographs.clear();
  unchecked.normalsChecksum.clear();
  // The checksum is filled in so that each of these differs for its intended reason. unchecked is
  // left out because its empty checksum is the case under test, and diffuse because it serves as
  // the wanted record.
  for (NormalCacheRecord* found : {&lights,
                                   &estimator,
                                   &mask,
                                   &strange,
                                   &photographs,
                                   &older,
                                   &revision,
                                   &earlier}) {
    found->normalsChecksum = "0000000000000001";
  }
  lights.lightDirections.at<float>(1, 1) = 0.01f;
  estimator.estimator = "least-squares";
  mask.mask = false;
  revision.estimatorRevision = 3;
  // Both share an estimator name, so just the revision separates them: 2 is wanted, while earlier
  // keeps the unset one.
  diffuse.estimator = earlier.estimator = "diffuse";
  diffuse.estimatorRevision = 2;
  for (const Case& c :
       {Case{"lights", lights, "other light directions"},
        Case{"estimator", estimator, "least-squares"},
        Case{"mask", mask, "without an object mask"},
        Case{"strange", strange, "another estimator"},
        Case{"photographs", photographs, "other photographs"},
        Case{"older", older, "does not record the photographs"},
        Case{"unchecked", unchecked, "does not record the photographs"},
        Case{"revision", revision, "another revision of the robust"},
        Case{"earlier", earlier, "an earlier revision of the diffuse"}}) {
    std::string why;
    EXPECT_FALSE(
        sameRecord(std::string(c.name) == "earlier" ? diffuse : a, c.b, why))
        << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << c.name;
  }
}

// The map's checksum is in the record: a data character changed into
// another valid one decodes to other normals and is refused, and a map
// without a single normal (all zero, or not finite) is refused with or
// without a record.
TEST(normalCacheRecord, TheChecksumAndEmptyMapsAreRefused) {
  lumevo_test::TempDir dir;
  const std::string path = dir.path() + "n.yml";
  ASSERT_TRUE(writeNormalCache(path, someNormals(), someRecord()));
  const std::string good = readFile(path);
  const size_t data = good.find("!!binary |\n");
  ASSERT_NE(data, std::string::npos);
  // Past the block header, inside the first line of elements.
  const size_t at = data + std::string("!!binary |\n").size() + 40;
  std::string flipped = good;
  // Choosing B when the character is already A guarantees a change, and both are valid base64, so
  // the decoder has nothing to object to.
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  std::ofstream(path, std::ios::binary) << flipped;
  cv::Mat read;
  std::string why;
  NormalCacheRecord record;
  bool hasRecord = false;
  EXPECT_EQ(readNormalCache(path, 7, 9, read, why, record, hasRecord),
            CacheStatus::kStale);
  EXPECT_NE(why.find("checksum"), std::string::npos) << why;
  EXPECT_TRUE(read.empty());

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    cv::Mat map;
    bool withRecord;
  };
  for (const Case& c :
       {Case{"zeros", cv::Mat::zeros(7, 9, CV_32FC3), true},
        Case{"zeros, no record", cv::Mat::zeros(7, 9, CV_32FC3), false},
        Case{"not finite",
             cv::Mat(7, 9, CV_32FC3, cv::Scalar(nan, 0, 1)),
             true}}) {
    // Writing such a map succeeds; it is the reader that refuses it.
    ASSERT_TRUE(c.withRecord ? writeNormalCache(path, c.map, someRecord())
                             : writeNormalCache(path, c.map));
    // Cleared so that a message left by the previous case cannot satisfy the check below.
    why.clear();
    EXPECT_EQ(readNormalCache(path, 7, 9, read, why), CacheStatus::kStale)
        << c.name;
    EXPECT_NE(why.find("holds no normal"), std::string::npos)
        << c.name << ": " << why;
  }
  // One normal is enough: the rest is background the solve left.
  cv::Mat sparse = cv::Mat::zeros(7, 9, CV_32FC3);
  sparse.at<cv::Vec3f>(3, 4) = cv::Vec3f(0, 0, 1);
  ASSERT_TRUE(writeNormalCache(path, sparse, someRecord()));
  EXPECT_EQ(readNormalCache(path, 7, 9, read, why), CacheStatus::kRead) << why;
}

// The brightnesses a map was solved with are part of its record, written
// only when there are some, so that a cache of photographs taken as they
// are keeps its bytes.
TEST(normalCacheRecord, LightIntensitiesRoundTripAndTellCachesApart) {
  lumevo_test::TempDir dir;
  const std::string plain = dir.path() + "plain.yml";
  ASSERT_TRUE(writeNormalCache(plain, someNormals(), someRecord()));
  EXPECT_EQ(readFile(plain).find("lightIntensities"), std::string::npos);

  NormalCacheRecord divided = someRecord();
  // 2/3 and 0.1 have no exact binary form, so the comparison below also tests that enough digits
  // are stored.
  divided.lightIntensities =
      (cv::Mat_<float>(2, 3) << 1.0f, 0.5f, 2.0f / 3.0f, 1.25f, 1.0f, 0.1f);
  const std::string path = dir.path() + "divided.yml";
  ASSERT_TRUE(writeNormalCache(path, someNormals(), divided));
  cv::Mat read;
  std::string why;
  NormalCacheRecord record;
  bool hasRecord = false;
  ASSERT_EQ(readNormalCache(path, 7, 9, read, why, record, hasRecord),
            CacheStatus::kRead)
      << why;
  ASSERT_TRUE(hasRecord);
  EXPECT_EQ(
      cv::norm(record.lightIntensities, divided.lightIntensities, cv::NORM_INF),
      0.0);
  EXPECT_TRUE(sameRecord(divided, record, why)) << why;

  NormalCacheRecord other = divided;
  // Copying a record shares the matrix data, as cv::Mat copies do. Without the clone the edit
  // below would change divided as well.
  other.lightIntensities = divided.lightIntensities.clone();
  other.lightIntensities.at<float>(1, 2) = 0.2f;
  // Three mismatches with separate messages: both have intensities but they differ, just the cache
  // has them, and just the wanted record has them.
  EXPECT_FALSE(sameRecord(other, record, why));
  EXPECT_NE(why.find("with other light intensities"), std::string::npos) << why;
  EXPECT_FALSE(sameRecord(someRecord(), record, why));
  EXPECT_NE(why.find("was computed with light intensities"), std::string::npos)
      << why;
  EXPECT_FALSE(sameRecord(divided, someRecord(), why));
  EXPECT_NE(why.find("without light intensities"), std::string::npos) << why;
}

}  // namespace
