#include "normal_cache.hpp"

#include <unistd.h>

#include <cmath>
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
  NormalCacheRecord checked = record;
  checked.normalsChecksum = normalsChecksum(normalMap);
  const std::string text = normal_cache_detail::recordText(checked);
  return writeFileAtomically(path, [&](const std::string& temporary) {
    return normal_cache_detail::writeFixedLayout(temporary, normalMap) &&
           normal_cache_detail::appendRecordText(temporary, text);
  });
}

NormalCacheWriter::NormalCacheWriter(const std::string& path,
                                     int rows,
                                     int cols)
    : path_(path),
      temporary_(temporaryPathBeside(path)),
      rows_(rows),
      cols_(cols),
      lines_(std::make_unique<normal_cache_detail::LineWriter>()) {
  file_ = std::fopen(temporary_.c_str(), "wb");
  if (file_ == nullptr) {
    failed_ = true;
    return;
  }
  // Chunks go straight to the file; the stream's own buffer would only add
  // a copy.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  const std::string head = normal_cache_detail::fixedLayoutHead(rows, cols);
  headSize_ = static_cast<long>(head.size());
  failed_ = std::fwrite(head.data(), 1, head.size(), file_) != head.size();
}

NormalCacheWriter::~NormalCacheWriter() { discard(); }

void NormalCacheWriter::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
    std::remove(temporary_.c_str());
  }
}

void NormalCacheWriter::rowsDone(const cv::Mat& normalMap, int doneRows) {
  if (failed_ || normalMap.type() != CV_32FC3 || normalMap.rows != rows_ ||
      normalMap.cols != cols_ || !normalMap.isContinuous())
    return;
  const std::size_t lines =
      normal_cache_detail::fixedLayoutLinesWithin(rows_, cols_, doneRows);
  if (lines <= linesWritten_) return;
  failed_ = !lines_->write(file_, normalMap, linesWritten_, lines);
  linesWritten_ = lines;
}

void NormalCacheWriter::restart() {
  if (file_ == nullptr) return;
  failed_ = ::ftruncate(::fileno(file_), headSize_) != 0 ||
            std::fseek(file_, headSize_, SEEK_SET) != 0;
  linesWritten_ = 0;
}

void NormalCacheWriter::seal(const cv::Mat& normalMap) {
  if (failed_ || file_ == nullptr || normalMap.type() != CV_32FC3 ||
      normalMap.rows != rows_ || normalMap.cols != cols_) {
    failed_ = true;
    return;
  }
  const cv::Mat map = normalMap.isContinuous() ? normalMap : normalMap.clone();
  const std::size_t count =
      normal_cache_detail::fixedLayoutLineCount(rows_, cols_);
  failed_ = !lines_->write(file_, map, linesWritten_, count);
  linesWritten_ = count;
  checksum_ = normalsChecksum(map);
  sealed_ = true;
}

bool NormalCacheWriter::finish(const cv::Mat& normalMap,
                               const NormalCacheRecord& record) {
  seal(normalMap);
  return finish(record);
}

bool NormalCacheWriter::finish(const NormalCacheRecord& record) {
  if (failed_ || !sealed_ || file_ == nullptr ||
      record.lightDirections.type() != CV_32F ||
      record.lightDirections.cols != 3) {
    discard();
    return false;
  }
  NormalCacheRecord checked = record;
  checked.normalsChecksum = checksum_;
  const std::string text = normal_cache_detail::recordText(checked);
  bool written = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
  written = std::fclose(file_) == 0 && written;
  file_ = nullptr;
  if (!written) {
    std::remove(temporary_.c_str());
    return false;
  }
  // The file made over time takes the place of the temporary file the
  // atomic writer names, which then renames it over the cache.
  const bool committed =
      writeFileAtomically(path_, [&](const std::string& temporary) {
        return ::rename(temporary_.c_str(), temporary.c_str()) == 0;
      });
  if (!committed) std::remove(temporary_.c_str());
  return committed;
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

namespace {

// A pixel the solve could not determine is zero (no light reached it) and
// one it got wrong may be non-finite; a map of nothing else holds no normal
// at all, which no solve of real photographs gives.
bool holdsSomeNormal(const cv::Mat& normalMap) {
  for (int y = 0; y < normalMap.rows; ++y) {
    const cv::Vec3f* n = normalMap.ptr<cv::Vec3f>(y);
    for (int x = 0; x < normalMap.cols; ++x) {
      const cv::Vec3f& v = n[x];
      if (std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) &&
          (v[0] != 0 || v[1] != 0 || v[2] != 0)) {
        return true;
      }
    }
  }
  return false;
}

// What the map read must satisfy beyond its layout: the checksum of its
// record (a flipped byte of the data is otherwise a valid base64 character)
// and at least one normal.
CacheStatus checkReadMap(CacheStatus status,
                         cv::Mat& normalMap,
                         std::string& why,
                         const NormalCacheRecord& record,
                         bool hasRecord) {
  if (status != CacheStatus::kRead) return status;
  if (hasRecord && !record.normalsChecksum.empty() &&
      record.normalsChecksum != normalsChecksum(normalMap)) {
    normalMap.release();
    why = "is corrupt: its normals do not match their checksum";
    return CacheStatus::kStale;
  }
  if (!holdsSomeNormal(normalMap)) {
    normalMap.release();
    why = "holds no normal (every pixel is zero or not finite)";
    return CacheStatus::kStale;
  }
  return status;
}

CacheStatus readEitherLayout(const std::string& path,
                             int rows,
                             int cols,
                             cv::Mat& normalMap,
                             std::string& why,
                             NormalCacheRecord& record,
                             bool& hasRecord);

}  // namespace

CacheStatus readNormalCache(const std::string& path,
                            int rows,
                            int cols,
                            cv::Mat& normalMap,
                            std::string& why,
                            NormalCacheRecord& record,
                            bool& hasRecord) {
  const CacheStatus status =
      readEitherLayout(path, rows, cols, normalMap, why, record, hasRecord);
  return checkReadMap(status, normalMap, why, record, hasRecord);
}

namespace {

CacheStatus readEitherLayout(const std::string& path,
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

}  // namespace
