#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "normal_cache_record.hpp"
#include "normal_cache_status.hpp"

// The normal-map cache: a cv::FileStorage YAML document with the one entry
// "normals" holding a CV_32FC3 matrix, and optionally the record of what the
// map was computed from (NormalCacheRecord, sameRecord).

// Writes `normalMap` (CV_32FC3) under "normals" with its elements as base64
// binary data: byte for byte the document cv::FileStorage writes with its
// BASE64 flag, produced directly because that writer (and its reader) is
// several times slower than the disk for a map of camera size. Returns false
// when the file cannot be written.
bool writeNormalCache(const std::string& path, const cv::Mat& normalMap);

// Reads "normals" into normalMap, which on kRead is rows x cols CV_32FC3.
// Documents in the layout writeNormalCache gives are decoded directly; any
// other one (plain-text YAML, other spacing) goes through cv::FileStorage.
CacheStatus readNormalCache(const std::string& path,
                            int rows,
                            int cols,
                            cv::Mat& normalMap,
                            std::string& why);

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
