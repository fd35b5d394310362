#include "normal_cache.hpp"

#include <cstdio>
#include <filesystem>

#include "file_io.hpp"
#include "normal_cache_layout.hpp"
#include "normal_cache_record.hpp"
#include "normal_cache_yaml.hpp"

using normal_cache_detail::FixedRead;

bool writeNormalCache(const std::string& path, const cv::Mat& normalMap) {
  if (normalMap.empty() || normalMap.type() != CV_32FC3) return false;
  // Through a temporary file and a rename, so that a reader (or a run that
  // ends during the write) never sees half a cache.
  return writeFileAtomically(path, [&](const std::string& temporary) {
    return normal_cache_detail::writeFixedLayout(temporary, normalMap);
  });
}

bool writeNormalCache(const std::string& path,
                      const cv::Mat& normalMap,
                      const NormalCacheRecord& record) {
  if (record.lightDirections.type() != CV_32F ||
      record.lightDirections.cols != 3) {
    return false;
  }
  const std::string text = normal_cache_detail::recordText(record);
  return writeFileAtomically(path, [&](const std::string& temporary) {
    return normal_cache_detail::writeFixedLayout(temporary, normalMap) &&
           normal_cache_detail::appendRecordText(temporary, text);
  });
}

CacheStatus readNormalCache(const std::string& path,
                            int rows,
                            int cols,
                            cv::Mat& normalMap,
                            std::string& why) {
  NormalCacheRecord record;
  bool hasRecord = false;
  return readNormalCache(path, rows, cols, normalMap, why, record, hasRecord);
}

CacheStatus readNormalCache(const std::string& path,
                            int rows,
                            int cols,
                            cv::Mat& normalMap,
                            std::string& why,
                            NormalCacheRecord& record,
                            bool& hasRecord) {
  hasRecord = false;
  record = NormalCacheRecord();
  normalMap.release();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return CacheStatus::kMissing;
  // A FIFO or a device in its place would block the read forever; the
  // check is made on the opened descriptor, so nothing can be swapped in
  // after it.
  std::string refusal;
  std::FILE* file = openRegularFile(path, &refusal);
  if (file == nullptr) {
    // A socket cannot even be opened; it is refused as what it is.
    why = refusal == "not a regular file" || !isRegularFile(path)
              ? "is not a regular file"
              : "cannot be opened";
    return CacheStatus::kStale;
  }
  std::fseek(file, 0, SEEK_END);
  const long length = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  if (length < 0) {
    std::fclose(file);
    why = "cannot be read";
    return CacheStatus::kStale;
  }
  std::string tail;
  const FixedRead fixed = normal_cache_detail::readFixedLayout(
      file, static_cast<size_t>(length), rows, cols, normalMap, why, tail);
  std::fclose(file);
  switch (fixed) {
    case FixedRead::kDone:
      if (!tail.empty() &&
          !normal_cache_detail::parseRecordText(tail, record, hasRecord)) {
        normalMap.release();
        why = "holds a record that cannot be parsed";
        return CacheStatus::kStale;
      }
      return CacheStatus::kRead;
    case FixedRead::kStale:
      return CacheStatus::kStale;
    case FixedRead::kNotThisLayout:
      break;
  }
  return normal_cache_detail::readAnyLayout(
      path, rows, cols, normalMap, why, record, hasRecord);
}
