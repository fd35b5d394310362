#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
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

// The document's text before the map's lines, for a rows x cols map.
std::string fixedLayoutHead(int rows, int cols);
// The lines of a rows x cols map's data, and how many of them the first
// `doneRows` rows complete (all of them once every row is done).
size_t fixedLayoutLineCount(int rows, int cols);
size_t fixedLayoutLinesWithin(int rows, int cols, int doneRows);

// Writes lines of the map's data, encoded on cv::parallel_for_; keeps the
// text buffers of its chunks from one call to the next.
class LineWriter {
 public:
  LineWriter();
  // Lines begin .. end of the document of `map` (continuous CV_32FC3),
  // appended to `file` (unbuffered) at its position; false when a write
  // fails.
  bool write(std::FILE* file, const cv::Mat& map, size_t begin, size_t end);

 private:
  std::unique_ptr<char[]> text_[2];
};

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
