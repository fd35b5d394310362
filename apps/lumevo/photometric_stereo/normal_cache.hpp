#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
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

namespace normal_cache_detail {
class LineWriter;
}

// writeNormalCache for a map made row by row: the text of the rows done so
// far goes to a temporary file beside `path` while the rest is made, and
// finish() adds the record and renames it over `path`, the very bytes
// writeNormalCache writes. A writer that is not finished removes its file.
class NormalCacheWriter {
 public:
  // For a rows x cols map; when the temporary file cannot be made, finish()
  // fails.
  NormalCacheWriter(const std::string& path, int rows, int cols);
  ~NormalCacheWriter();
  NormalCacheWriter(const NormalCacheWriter&) = delete;
  NormalCacheWriter& operator=(const NormalCacheWriter&) = delete;

  // Writes what rows 0 .. doneRows of `normalMap` (the continuous rows x
  // cols CV_32FC3 map being made) complete; those rows must not change
  // before finish().
  void rowsDone(const cv::Mat& normalMap, int doneRows);
  // Drops every row written, for a map that is made again from its first
  // row.
  void restart();
  // Writes the rest of `normalMap` (the map whose rows were handed in, or a
  // copy of it) and the record, and renames the file over `path`; false
  // when anything could not be written, and `path` is left as it was.
  bool finish(const cv::Mat& normalMap, const NormalCacheRecord& record);
  // Writes the rest of `normalMap` and takes its checksum now, so that the
  // map may change (or be let go) before the record is added by
  // finish(record); the same file as finish(normalMap, record).
  void seal(const cv::Mat& normalMap);
  bool finish(const NormalCacheRecord& record);

 private:
  void discard();

  std::string path_;
  std::string temporary_;
  int rows_ = 0;
  int cols_ = 0;
  std::FILE* file_ = nullptr;
  long headSize_ = 0;
  std::size_t linesWritten_ = 0;
  bool failed_ = false;
  bool sealed_ = false;
  std::string checksum_;
  std::unique_ptr<normal_cache_detail::LineWriter> lines_;
};
