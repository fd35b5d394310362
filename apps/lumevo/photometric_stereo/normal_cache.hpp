#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

// The normal-map cache: a cv::FileStorage YAML document with the one entry
// "normals" holding a CV_32FC3 matrix.

// Writes `normalMap` (CV_32FC3) under "normals" with its elements as base64
// binary data: byte for byte the document cv::FileStorage writes with its
// BASE64 flag, produced directly because that writer (and its reader) is
// several times slower than the disk for a map of camera size. Returns false
// when the file cannot be written.
bool writeNormalCache(const std::string& path, const cv::Mat& normalMap);

enum class CacheStatus {
  kMissing,  // no file, or a document without "normals"
  kStale,    // present but unusable; `why` says what is wrong with it
  kRead,
};

// Reads "normals" into normalMap, which on kRead is rows x cols CV_32FC3.
// Documents in the layout writeNormalCache gives are decoded directly; any
// other one (plain-text YAML, other spacing) goes through cv::FileStorage.
CacheStatus readNormalCache(const std::string& path,
                            int rows,
                            int cols,
                            cv::Mat& normalMap,
                            std::string& why);

// What a normal map was computed from, kept in the cache beside "normals"
// under the keys "lightDirections" (N x 3 CV_32F), "normalEstimator" (text)
// and "objectMask" (0 or 1), after the map so that the file stays one
// cv::FileStorage document whose "normals" means what it always meant.
struct NormalCacheRecord {
  cv::Mat lightDirections;
  std::string estimator;
  bool mask = false;
};

// writeNormalCache followed by the record, through a temporary file renamed
// over `path`.
bool writeNormalCache(const std::string& path,
                      const cv::Mat& normalMap,
                      const NormalCacheRecord& record);

// readNormalCache that also reads the record: `hasRecord` tells whether the
// file holds one (a cache written before records has none). A record that
// cannot be parsed makes the cache stale.
CacheStatus readNormalCache(const std::string& path,
                            int rows,
                            int cols,
                            cv::Mat& normalMap,
                            std::string& why,
                            NormalCacheRecord& record,
                            bool& hasRecord);

// True when `found` records the inputs of `expected`; otherwise `why` names
// what differs.
bool sameRecord(const NormalCacheRecord& expected,
                const NormalCacheRecord& found,
                std::string& why);

namespace normal_cache_detail {
// Decodes one full line of the base64 data, 64 characters without indent,
// into 48 bytes; false when a character lies outside the alphabet. `vector`
// allows the SSSE3 code where the processor has it (the reader always does),
// so that a test can hold the portable code against it.
bool decodeFullLine(const char* text, uint8_t* out, bool vector);
}  // namespace normal_cache_detail
