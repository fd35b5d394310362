#include "normal_cache_record.hpp"

#include <cstdio>
#include <string>

namespace normal_cache_detail {

namespace {

constexpr char kLightsKey[] = "lightDirections";
constexpr char kEstimatorKey[] = "normalEstimator";
constexpr char kMaskKey[] = "objectMask";
constexpr char kBitsKey[] = "photographBits";
constexpr char kIntensitiesKey[] = "lightIntensities";

}  // namespace

bool readRecord(const cv::FileStorage& storage,
                NormalCacheRecord& record,
                bool& hasRecord) {
  const cv::FileNode lights = storage[kLightsKey];
  const cv::FileNode estimator = storage[kEstimatorKey];
  const cv::FileNode mask = storage[kMaskKey];
  const bool any = !lights.empty() || !estimator.empty() || !mask.empty();
  hasRecord = false;
  if (!any) return true;
  if (lights.empty() || !estimator.isString() || !mask.isInt()) return false;
  cv::Mat directions;
  lights >> directions;
  if (directions.type() != CV_32F || directions.cols != 3) return false;
  record.lightDirections = directions;
  record.estimator = static_cast<std::string>(estimator);
  record.mask = static_cast<int>(mask) != 0;
  const cv::FileNode bits = storage[kBitsKey];
  record.photographBits = 8;
  if (!bits.empty()) {
    if (!bits.isInt()) return false;
    record.photographBits = static_cast<int>(bits);
    if (record.photographBits != 8 && record.photographBits != 16) return false;
  }
  record.lightIntensities.release();
  const cv::FileNode intensities = storage[kIntensitiesKey];
  if (!intensities.empty()) {
    cv::Mat values;
    intensities >> values;
    if (values.type() != CV_32F || values.cols != 3) return false;
    record.lightIntensities = values;
  }
  hasRecord = true;
  return true;
}

bool parseRecordText(const std::string& text,
                     NormalCacheRecord& record,
                     bool& hasRecord) {
  try {
    cv::FileStorage storage("%YAML:1.0\n---\n" + text,
                            cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (!storage.isOpened()) return false;
    return readRecord(storage, record, hasRecord) && hasRecord;
  } catch (const cv::Exception&) {
    return false;
  }
}

std::string recordText(const NormalCacheRecord& record) {
  cv::FileStorage storage(".yml",
                          cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  storage << kLightsKey << record.lightDirections << kEstimatorKey
          << record.estimator << kMaskKey << (record.mask ? 1 : 0);
  if (record.photographBits != 8) storage << kBitsKey << record.photographBits;
  if (!record.lightIntensities.empty())
    storage << kIntensitiesKey << record.lightIntensities;
  std::string text = storage.releaseAndGetString();
  const std::string head = "%YAML:1.0\n---\n";
  if (text.compare(0, head.size(), head) == 0) text.erase(0, head.size());
  return text;
}

bool appendRecordText(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return false;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace normal_cache_detail

bool sameRecord(const NormalCacheRecord& expected,
                const NormalCacheRecord& found,
                std::string& why) {
  const cv::Mat& a = expected.lightDirections;
  const cv::Mat& b = found.lightDirections;
  // The record holds each float to nine significant digits, which gives it
  // back exactly; the margin only forgives another writer's rounding.
  constexpr double kLightTolerance = 1e-6;
  if (a.size() != b.size() || a.type() != b.type() ||
      cv::norm(a, b, cv::NORM_INF) > kLightTolerance) {
    why = "was computed with other light directions";
    return false;
  }
  const cv::Mat& s = expected.lightIntensities;
  const cv::Mat& t = found.lightIntensities;
  if (s.empty() != t.empty() ||
      (!s.empty() && (s.size() != t.size() || s.type() != t.type() ||
                      cv::norm(s, t, cv::NORM_INF) > kLightTolerance))) {
    why = t.empty()   ? "was computed without light intensities"
          : s.empty() ? "was computed with light intensities"
                      : "was computed with other light intensities";
    return false;
  }
  if (expected.estimator != found.estimator) {
    // The name comes from the file; only the known ones are repeated, so
    // the warning stays one line.
    const bool known =
        found.estimator == "least-squares" || found.estimator == "robust";
    why = known ? "was computed by the " + found.estimator + " estimator"
                : "was computed by another estimator";
    return false;
  }
  if (expected.photographBits != found.photographBits) {
    why = "was computed from " + std::to_string(found.photographBits) +
          "-bit photographs";
    return false;
  }
  if (expected.mask != found.mask) {
    why = found.mask ? "was computed inside an object mask"
                     : "was computed without an object mask";
    return false;
  }
  return true;
}
