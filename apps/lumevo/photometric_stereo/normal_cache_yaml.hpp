#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "normal_cache_record.hpp"
#include "normal_cache_status.hpp"

namespace normal_cache_detail {

// Reads a cache document in any layout OpenCV accepts (plain-text YAML,
// other spacing, the keys in another order) through cv::FileStorage, after
// checking that neither the file nor its matrix header is larger than a
// rows x cols map can be. A document without "normals" is kMissing; one that
// cannot be parsed, of another size or type, or with a malformed record is
// kStale with `why` saying so.
CacheStatus readAnyLayout(const std::string& path,
                          int rows,
                          int cols,
                          cv::Mat& normalMap,
                          std::string& why,
                          NormalCacheRecord& record,
                          bool& hasRecord);

}  // namespace normal_cache_detail
