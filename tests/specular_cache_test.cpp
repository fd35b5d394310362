/*
 * Checks that a fit written to a cache file is read back with equal values, and that the reader
 * tells apart a file it can use, one it must refuse and one that is not there. The fit built by
 * someFit is the valid starting point: the tests write it as it is, or with one value changed. A
 * file is tied to the inputs of its fit by a record number, which the reader compares with the
 * digest it is given. A refusal must give a reason and leave the caller's fit as it was.
 */
#include "specular_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "test_support.hpp"

namespace {

// Three light scales, because the reads below ask for 3 lights, and values inside the limits that
// the refusal messages name: intensity 0 to 1000, power 1 to 4096, scales 0 to 3. A test that
// changes one field therefore knows what the refusal is about.
SpecularFit someFit() {
  SpecularFit fit;
  fit.solved = true;
  fit.intensity = 0.3125;
  fit.power = 47.5;
  fit.intensityDeviation = 0.002;
  fit.powerDeviation = 0.75;
  fit.lightScales = {0.95, 1.05, 1.0};
  fit.pixels = 321;
  fit.observations = 2345;
  fit.iterations = 7;
  fit.rmsBefore = 0.125;
  fit.rmsAfter = 0.0125;
  return fit;
}

TEST(specularCachePath, SitsBesideTheNormalMapWithTheScaleInItsName) {
  EXPECT_EQ(specularCachePath("/data/2017-12-04/cat/cat.", 2),
            "/data/2017-12-04/cat/cat.specular2.yml");
}

TEST(readSpecularCache, RoundTripOfEveryValueUnderTheSameRecord) {
  lumevo_test::TempDir dir;
  const std::string path = dir.path() + "cat.specular1.yml";
  const SpecularFit written = someFit();
  // The record has its top bit set and 60 significant bits, so it fits neither a signed 64-bit
  // number nor a double without change. A cache that stored it as either would fail to match here.
  ASSERT_TRUE(writeSpecularCache(path, written, 0xfedcba9876543210ull));
  SpecularFit read;
  std::string why;
  ASSERT_EQ(readSpecularCache(path, 0xfedcba9876543210ull, 3, read, why),
            SpecularCacheStatus::kRead)
      << why;
  EXPECT_TRUE(read.solved);
  EXPECT_EQ(read.intensity, written.intensity);
  EXPECT_EQ(read.power, written.power);
  // 0.002 has no finite binary form, so exact equality holds only if the file carries enough
  // digits to give back the same double.
  EXPECT_EQ(read.intensityDeviation, written.intensityDeviation);
  EXPECT_EQ(read.powerDeviation, written.powerDeviation);
  EXPECT_EQ(read.lightScales, written.lightScales);
  EXPECT_EQ(read.pixels, written.pixels);
  EXPECT_EQ(read.observations, written.observations);
  EXPECT_EQ(read.iterations, written.iterations);
  EXPECT_EQ(read.rmsBefore, written.rmsBefore);
  EXPECT_EQ(read.rmsAfter, written.rmsAfter);
  // Nothing but the cache itself is left in the directory.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(readSpecularCache, OtherRecordsAndDamagedFilesAreStaleAndLeaveTheFit) {
  lumevo_test::TempDir dir;
  const std::string path = dir.path() + "cat.specular1.yml";
  struct Case {
    const char* name;
    std::string content;  // empty: a fit written with record 1
    uint64_t digest;
    const char* says;
  };
  // The writer takes an intensity of -1 and still returns true; refusing it is the reader's task.
  SpecularFit negative = someFit();
  negative.intensity = -1;
  const std::string bad = dir.path() + "negative.yml";
  ASSERT_TRUE(writeSpecularCache(bad, negative, 1));
  std::ifstream stream(bad);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  const std::string negativeText((std::istreambuf_iterator<char>(stream)),
                                 std::istreambuf_iterator<char>());
  // The first entry is a sound file asked for with digest 2 against record 1. The others ask with
  // the matching digest 1, so their refusal has to come from the content.
  std::vector<Case> cases = {
      {"other inputs", "", 2, "fitted to other"},
      {"not YAML", "\x01\x02 this is : not [ yaml", 1, "no cache of this"},
      // Either would end or hang the process inside the parser.
      {"nested deeply",
       "%YAML:1.0\n---\nlightScales: " + std::string(100000, '['),
       1,
       "nested more than"},
      {"a bare value below a key",
       "%YAML:1.0\n---\nrecord:\n  ata-\n",
       1,
       "no cache of this"},
      {"too large",
       "%YAML:1.0\n---\n" + std::string(2 << 20, '#'),
       1,
       "larger than"},
      {"no format", "%YAML:1.0\n---\nintensity: 0.5\n", 1, "another format"},
      {"out of range", negativeText, 1, "outside"},
  };
  // Tampered values under the right digest: each is refused on its own.
  struct Tamper {
    const char* name;
    std::function<void(SpecularFit&)> change;
    const char* says;
  };
  // Comparisons with NaN are false, so a check of the form "below the minimum or above the
  // maximum" would let it through. The lambdas hold this variable by reference, so it must outlive
  // the calls to change.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Tamper> tampers = {
      {"intensity 1e30",
       [](SpecularFit& f) { f.intensity = 1e30; },
       "an intensity outside 0 to 1000"},
      {"intensity NaN",
       [&](SpecularFit& f) { f.intensity = nan; },
       "an intensity outside"},
      {"power 1e300",
       [](SpecularFit& f) { f.power = 1e300; },
       "a power outside 1 to 4096"},
      {"power below 1",
       [](SpecularFit& f) { f.power = 0.5; },
       "a power outside"},
      {"light scale NaN",
       [&](SpecularFit& f) { f.lightScales[1] = nan; },
       "a light scale outside 0 to 3"},
      {"light scale -5",
       [](SpecularFit& f) { f.lightScales[0] = -5; },
       "a light scale outside"},
      {"light scale 1e30",
       [](SpecularFit& f) { f.lightScales[2] = 1e30; },
       "a light scale outside"},
      {"one scale too many",
       [](SpecularFit& f) { f.lightScales.push_back(1); },
       "4 light scales for 3 lights"},
      {"no scales",
       [](SpecularFit& f) { f.lightScales.clear(); },
       "0 light scales for 3 lights"},
      {"negative deviation",
       [](SpecularFit& f) { f.powerDeviation = -1; },
       "standard deviation"},
      {"infinite residual",
       [](SpecularFit& f) { f.rmsAfter = INFINITY; },
       "residuals"},
  };
  for (const Tamper& t : tampers) {
    SpecularFit tampered = someFit();
    t.change(tampered);
    const std::string file = dir.path() + "tampered.yml";
    ASSERT_TRUE(writeSpecularCache(file, tampered, 1)) << t.name;
    // Local to the loop body, so the file is closed before the next pass writes to the same name.
    std::ifstream in(file);
    cases.push_back({t.name,
                     std::string((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>()),
                     1,
                     t.says});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content.empty()) {
      ASSERT_TRUE(writeSpecularCache(path, someFit(), 1));
    } else {
      // The temporary stream is flushed and closed at the end of this statement, before the reader
      // opens the file.
      std::ofstream(path, std::ios::binary) << c.content;
    }
    SpecularFit fit;
    // A marker that none of the files contains: if it is still 9 after the call, the reader wrote
    // no intensity into the caller's fit.
    fit.intensity = 9;
    std::string why;
    EXPECT_EQ(readSpecularCache(path, c.digest, 3, fit, why),
              SpecularCacheStatus::kStale);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_EQ(fit.intensity, 9);
    EXPECT_FALSE(fit.solved);
  }
  std::string why;
  SpecularFit fit;
  EXPECT_EQ(readSpecularCache(dir.path() + "none.yml", 1, 3, fit, why),
            SpecularCacheStatus::kMissing);
  // A directory exists under the name but holds no cache, so the answer is stale, not missing.
  std::filesystem::create_directory(dir.path() + "folder.yml");
  EXPECT_EQ(readSpecularCache(dir.path() + "folder.yml", 1, 3, fit, why),
            SpecularCacheStatus::kStale);
}

TEST(writeSpecularCache, UnwritableDirectoryGivesFalse) {
  EXPECT_FALSE(
      writeSpecularCache("/nonexistent-dir/cat.specular1.yml", someFit(), 1));
}

}  // namespace
