/*
 * Turns a NormalCacheRecord into YAML text and back, computes the digests it carries, and decides
 * whether a stored record matches an expected one. recordText gives entries without a document
 * head, and appendRecordText adds such text to the end of a file. parseRecordText puts the head
 * back and hands the parsed storage to readRecord, which can also take a storage opened elsewhere.
 * sameRecord then compares field by field and reports the first difference as a phrase for a
 * message. Entries left out on writing must read back as the same defaults, so recordText and
 * readRecord have to change together.
 */
#include "normal_cache_record.hpp"

#include <algorithm>
#include <cstdio>
#include <opencv2/core/utility.hpp>
#include <string>
#include <vector>

#include "file_digest.hpp"

namespace normal_cache_detail {

namespace {

constexpr char kLightsKey[] = "lightDirections";
constexpr char kEstimatorKey[] = "normalEstimator";
constexpr char kRevisionKey[] = "normalEstimatorRevision";
constexpr char kMaskKey[] = "objectMask";
constexpr char kBitsKey[] = "photographBits";
constexpr char kIntensitiesKey[] = "lightIntensities";
constexpr char kPhotographsKey[] = "photographs";
constexpr char kChecksumKey[] = "normalsChecksum";

// An optional text entry: true when it is absent (left empty) or text.
bool readOptionalText(const cv::FileStorage& storage,
                      const char* key,
                      std::string& value) {
  const cv::FileNode node = storage[key];
  // Cleared before any check, so a record object used again cannot keep text from an earlier read.
  value.clear();
  if (node.empty() || node.isNone()) return true;
  if (!node.isString()) return false;
  value = static_cast<std::string>(node);
  return true;
}

}  // namespace

// There are three outcomes: true with hasRecord set for a complete record, true with hasRecord
// false when there is none, and false for a malformed one. After false, some fields of `record`
// may already be overwritten.
bool readRecord(const cv::FileStorage& storage,
                NormalCacheRecord& record,
                bool& hasRecord) {
  const cv::FileNode lights = storage[kLightsKey];
  const cv::FileNode estimator = storage[kEstimatorKey];
  const cv::FileNode mask = storage[kMaskKey];
  // Any one of these three entries marks a record. A storage with only a revision or a checksum
  // counts as having none.
  const bool any = !lights.empty() || !estimator.empty() || !mask.empty();
  hasRecord = false;
  if (!any) return true;
  if (lights.empty() || !estimator.isString() || !mask.isInt()) return false;
  cv::Mat directions;
  lights >> directions;
  // Single-channel floats, three to a row; the number of rows is left to sameRecord to compare.
  if (directions.type() != CV_32F || directions.cols != 3) return false;
  record.lightDirections = directions;
  record.estimator = static_cast<std::string>(estimator);
  record.mask = static_cast<int>(mask) != 0;
  const cv::FileNode revision = storage[kRevisionKey];
  record.estimatorRevision = 0;
  if (!revision.empty()) {
    if (!revision.isInt()) return false;
    record.estimatorRevision = static_cast<int>(revision);
  }
  const cv::FileNode bits = storage[kBitsKey];
  // An absent entry means 8, matching recordText, which writes the depth only when it differs. Any
  // value but 8 or 16, such as 12, rejects the whole record.
  record.photographBits = 8;
  if (!bits.empty()) {
    if (!bits.isInt()) return false;
    record.photographBits = static_cast<int>(bits);
    if (record.photographBits != 8 && record.photographBits != 16) return false;
  }
  record.lightIntensities.release();
  const cv::FileNode intensities = storage[kIntensitiesKey];
  if (!intensities.empty()) {
    cv::Mat values;
    intensities >> values;
    if (values.type() != CV_32F || values.cols != 3) return false;
    record.lightIntensities = values;
  }
  if (!readOptionalText(storage, kPhotographsKey, record.photographs) ||
      !readOptionalText(storage, kChecksumKey, record.normalsChecksum)) {
    return false;
  }
  hasRecord = true;
  return true;
}

bool parseRecordText(const std::string& text,
                     NormalCacheRecord& record,
                     bool& hasRecord) {
  try {
    cv::FileStorage storage("%YAML:1.0\n---\n" + text,
                            cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (!storage.isOpened()) return false;
    // Unlike readRecord, this treats text without a record as a failure. Callers should go by the
    // return value, since hasRecord is not assigned when parsing throws before readRecord runs.
    return readRecord(storage, record, hasRecord) && hasRecord;
  } catch (const cv::Exception&) {
    return false;
  }
}

std::string recordText(const NormalCacheRecord& record) {
  cv::FileStorage storage(".yml",
                          cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  storage << kLightsKey << record.lightDirections << kEstimatorKey
          << record.estimator;
  if (record.estimatorRevision != 0)
    storage << kRevisionKey << record.estimatorRevision;
  // Written as an integer because readRecord insists on isInt for this entry.
  storage << kMaskKey << (record.mask ? 1 : 0);
  if (record.photographBits != 8) storage << kBitsKey << record.photographBits;
  if (!record.lightIntensities.empty())
    storage << kIntensitiesKey << record.lightIntensities;
  if (!record.photographs.empty())
    storage << kPhotographsKey << record.photographs;
  if (!record.normalsChecksum.empty())
    storage << kChecksumKey << record.normalsChecksum;
  std::string text = storage.releaseAndGetString();
  const std::string head = "%YAML:1.0\n---\n";
  // Without its head, the text can follow the map's lines as further top-level entries of the same
  // YAML document.
  if (text.compare(0, head.size(), head) == 0) text.erase(0, head.size());
  return text;
}

bool appendRecordText(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return false;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // The stream is buffered, so a full disk may show only when fclose flushes; both results count.
  // A failed append can leave part of the text in the file.
  return std::fclose(file) == 0 && written;
}

}  // namespace normal_cache_detail

std::string modelPhotographsDigest(const std::string& modelPrefix, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i)
    paths.push_back(modelPrefix + std::to_string(i) + ".png");
  return photographsDigest(paths);
}

std::string photographsDigest(const std::vector<std::string>& paths) {
  return digestText(filesDigest(paths));
}

// The band height is part of the result: changing it changes the checksum of every map taller than
// one band, so stored checksums would no longer match. The thread count has no influence.
std::string normalsChecksum(const cv::Mat& normalMap) {
  // Bands of rows hashed side by side, then their hashes in order: a camera
  // map is 144 MB, which one thread hashes in about 20 ms, on the path of
  // every run that reads or writes the cache.
  constexpr int kBandRows = 64;
  // Rounded up: 130 rows give 3 bands, the last holding 2 rows.
  const int bands = (normalMap.rows + kBandRows - 1) / kBandRows;
  // Counts pixels only, not row padding, so a view into a larger matrix hashes like its continuous
  // copy.
  const std::size_t rowBytes = normalMap.cols * normalMap.elemSize();
  std::vector<uint64_t> hashes(static_cast<std::size_t>(std::max(bands, 0)));
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      ContentHasher hasher;
      const int end = std::min(normalMap.rows, (b + 1) * kBandRows);
      for (int y = b * kBandRows; y < end; ++y)
        hasher.add(normalMap.ptr(y), rowBytes);
      // Each band has its own slot, so the threads need no lock and the order of finishing does
      // not matter.
      hashes[b] = hasher.result();
    }
  });
  ContentHasher all;
  all.add(hashes.data(), hashes.size() * sizeof(uint64_t));
  return digestText(all.result());
}

// `why` is set only on a mismatch. The checksum in `found` must be present but is not compared
// with anything here; checking it against the map is left to the caller.
bool sameRecord(const NormalCacheRecord& expected,
                const NormalCacheRecord& found,
                std::string& why) {
  const cv::Mat& a = expected.lightDirections;
  const cv::Mat& b = found.lightDirections;
  // The record holds each float to nine significant digits, which gives it
  // back exactly; the margin only forgives another writer's rounding.
  constexpr double kLightTolerance = 1e-6;
  // Size and type come first because cv::norm throws on matrices that differ in either.
  if (a.size() != b.size() || a.type() != b.type() ||
      cv::norm(a, b, cv::NORM_INF) > kLightTolerance) {
    why = "was computed with other light directions";
    return false;
  }
  const cv::Mat& s = expected.lightIntensities;
  const cv::Mat& t = found.lightIntensities;
  if (s.empty() != t.empty() ||
      (!s.empty() && (s.size() != t.size() || s.type() != t.type() ||
                      cv::norm(s, t, cv::NORM_INF) > kLightTolerance))) {
    why = t.empty()   ? "was computed without light intensities"
          : s.empty() ? "was computed with light intensities"
                      : "was computed with other light intensities";
    return false;
  }
  if (expected.estimator != found.estimator) {
    // The name comes from the file; only the known ones are repeated, so
    // the warning stays one line.
    const bool known = found.estimator == "least-squares" ||
                       found.estimator == "robust" ||
                       found.estimator == "diffuse";
    why = known ? "was computed by the " + found.estimator + " estimator"
                : "was computed by another estimator";
    return false;
  }
  // The estimators are equal by now, so the revisions are comparable: expecting 3 and finding 2
  // gives "an earlier", finding 4 gives "another".
  if (expected.estimatorRevision != found.estimatorRevision) {
    // The name is one of the known ones: it is the expected one.
    why = std::string("was computed by ") +
          (found.estimatorRevision < expected.estimatorRevision ? "an earlier"
                                                                : "another") +
          " revision of the " + found.estimator + " estimator";
    return false;
  }
  if (expected.photographBits != found.photographBits) {
    why = "was computed from " + std::to_string(found.photographBits) +
          "-bit photographs";
    return false;
  }
  if (expected.mask != found.mask) {
    why = found.mask ? "was computed inside an object mask"
                     : "was computed without an object mask";
    return false;
  }
  // Tested before the digests are compared, so that a record lacking them gets this reason instead
  // of being blamed on other photographs.
  if (found.photographs.empty() || found.normalsChecksum.empty()) {
    why = "does not record the photographs it was computed from";
    return false;
  }
  if (expected.photographs != found.photographs) {
    why = "was computed from other photographs";
    return false;
  }
  return true;
}
