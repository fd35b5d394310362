#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>

// What a normal map was computed from, kept in the cache beside "normals"
// under the keys "lightDirections" (N x 3 CV_32F), "normalEstimator" (text)
// and "objectMask" (0 or 1), after the map so that the file stays one
// cv::FileStorage document whose "normals" means what it always meant.
struct NormalCacheRecord {
  cv::Mat lightDirections;
  std::string estimator;
  bool mask = false;
  // The depth of the photographs, 8 or 16, under "photographBits": written
  // only for 16, so that the record of an 8-bit set stays what it was, and
  // a record without it means 8.
  int photographBits = 8;
  // The brightness each photograph was divided by (N x 3 CV_32F), under the
  // key "lightIntensities" only when there is one, so that a cache of
  // photographs taken as they are reads and writes as it always did.
  cv::Mat lightIntensities;
};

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
