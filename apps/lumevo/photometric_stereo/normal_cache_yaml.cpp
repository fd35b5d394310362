#include "normal_cache_yaml.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>

#include "normal_cache_layout.hpp"
#include "normal_cache_record.hpp"
#include "yaml_bounds.hpp"

namespace normal_cache_detail {

namespace {

// Largest plain-text document a rows x cols map can take: a float written
// out is at most 16 characters with its separator and line break, and the
// header and any further entries fit in a megabyte.
size_t plainTextCacheBytes(int rows, int cols) {
  return static_cast<size_t>(std::max(rows, 0)) *
             static_cast<size_t>(std::max(cols, 0)) * 3 * 16 +
         (size_t{1} << 20);
}

}  // namespace

CacheStatus readAnyLayout(const std::string& path,
                          int rows,
                          int cols,
                          cv::Mat& normalMap,
                          std::string& why,
                          NormalCacheRecord& record,
                          bool& hasRecord) {
  // OpenCV's parser reports a file it cannot parse by throwing; that is a
  // stale cache here, not a failed run.
  if (!yamlWithinBounds(path, plainTextCacheBytes(rows, cols), why)) {
    return CacheStatus::kStale;
  }
  cv::Mat read;
  try {
    cv::FileStorage storage(path, cv::FileStorage::READ);
    if (!storage.isOpened()) {
      why = "cannot be parsed";
      return CacheStatus::kStale;
    }
    const cv::FileNode node = storage[kKey];
    if (node.empty() || node.isNone()) return CacheStatus::kMissing;
    if (!matrixNodeWithinBounds(node, why)) return CacheStatus::kStale;
    node >> read;
    if (!readRecord(storage, record, hasRecord)) {
      why = "holds a record that cannot be parsed";
      return CacheStatus::kStale;
    }
  } catch (const std::exception&) {
    // cv::Exception, or std::bad_alloc for a header declaring a huge matrix.
    why = "cannot be parsed";
    return CacheStatus::kStale;
  }
  if (read.rows != rows || read.cols != cols || read.type() != CV_32FC3) {
    why = "holds a " + std::to_string(read.cols) + " x " +
          std::to_string(read.rows) + " map of type " +
          cv::typeToString(read.type()) + ", not " + std::to_string(cols) +
          " x " + std::to_string(rows) + " CV_32FC3";
    return CacheStatus::kStale;
  }
  normalMap = read;
  return CacheStatus::kRead;
}

}  // namespace normal_cache_detail
