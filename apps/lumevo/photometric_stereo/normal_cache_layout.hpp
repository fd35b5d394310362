#pragma once

#include <cstddef>
#include <cstdio>
#include <opencv2/core.hpp>
#include <string>

// The one layout in which the cache writes its document: what
// cv::FileStorage writes for a CV_32FC3 matrix under "normals" with its
// BASE64 flag, byte for byte, so that OpenCV reads it as its own. Written and
// read here directly, a chunk of lines at a time, with the lines encoded and
// decoded on cv::parallel_for_.

namespace normal_cache_detail {

constexpr char kKey[] = "normals";

// Writes the document of `normalMap` (non-empty CV_32FC3) to `path` itself,
// replacing any file there; false when the map is not of that type or the
// file cannot be written.
bool writeFixedLayout(const std::string& path, const cv::Mat& normalMap);

enum class FixedRead {
  kDone,           // normalMap holds the map, `tail` what follows it
  kStale,          // this layout, but unusable; `why` says why
  kNotThisLayout,  // another document: for the general reader
};

// Decodes a document in exactly the layout writeFixedLayout gives, reading
// `file` (of `length` bytes) from its start. On kDone, normalMap is rows x
// cols CV_32FC3 and `tail` holds the text after the map's lines (at most
// kMaxRecordBytes, see NormalCacheRecord); otherwise normalMap is untouched.
FixedRead readFixedLayout(std::FILE* file,
                          size_t length,
                          int rows,
                          int cols,
                          cv::Mat& normalMap,
                          std::string& why,
                          std::string& tail);

}  // namespace normal_cache_detail
