#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// What a normal map was computed from, kept in the cache beside "normals"
// under the keys "lightDirections" (N x 3 CV_32F), "normalEstimator" (text),
// "objectMask" (0 or 1), "photographs" (filesDigest of the model
// photographs, as digestText) and "normalsChecksum" (normalsChecksum of the
// map, as digestText), after the map so that the file stays one
// cv::FileStorage document whose "normals" means what it always meant.
struct NormalCacheRecord {
  cv::Mat lightDirections;
  std::string estimator;
  // Which results of the estimator, under "normalEstimatorRevision": written
  // only when not 0, so that an estimator that never changed its results
  // keeps the record it always had, and an estimator's cache from before it
  // changed them (no key, 0) is known as such.
  int estimatorRevision = 0;
  bool mask = false;
  // The depth of the photographs, 8 or 16, under "photographBits": written
  // only for 16, so that the record of an 8-bit set stays what it was, and
  // a record without it means 8.
  int photographBits = 8;
  // The brightness each photograph was divided by (N x 3 CV_32F), under the
  // key "lightIntensities" only when there is one, so that a cache of
  // photographs taken as they are reads and writes as it always did.
  cv::Mat lightIntensities;
  // Empty in a cache written before they were recorded.
  std::string photographs;
  // Filled by writeNormalCache from the map it writes; checked by
  // readNormalCache against the map it reads.
  std::string normalsChecksum;
};

// The "photographs" entry of a record: the digest of the first `count`
// model photographs, modelPrefix + i + ".png".
std::string modelPhotographsDigest(const std::string& modelPrefix, int count);
// The same of photographs named one by one, in light order.
std::string photographsDigest(const std::vector<std::string>& paths);

// The "normalsChecksum" entry for `normalMap` (CV_32FC3): the contentHash
// of each band of 64 rows, then the contentHash of those hashes in order.
std::string normalsChecksum(const cv::Mat& normalMap);

// True when `found` records the inputs of `expected`; otherwise `why` names
// what differs.
bool sameRecord(const NormalCacheRecord& expected,
                const NormalCacheRecord& found,
                std::string& why);

namespace normal_cache_detail {

// Longest record text a cache may carry after its map; a record of a
// thousand lights takes about 50 kB.
constexpr size_t kMaxRecordBytes = size_t(1) << 20;

// The record as the YAML lines that follow the map (no document head).
std::string recordText(const NormalCacheRecord& record);

// Appends `text` (recordText) to the document at `path`; false when the file
// cannot be written.
bool appendRecordText(const std::string& path, const std::string& text);

// The record keys of an open document; true with hasRecord false when it
// has none of them, false when they are there but malformed.
bool readRecord(const cv::FileStorage& storage,
                NormalCacheRecord& record,
                bool& hasRecord);

// The record from the lines recordText gives (or any YAML mapping of the
// same keys); false when they cannot be parsed or hold no record.
bool parseRecordText(const std::string& text,
                     NormalCacheRecord& record,
                     bool& hasRecord);

}  // namespace normal_cache_detail
