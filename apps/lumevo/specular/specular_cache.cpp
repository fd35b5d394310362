#include "specular_cache.hpp"

#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <vector>

#include "file_io.hpp"
#include "specular_range.hpp"
#include "yaml_bounds.hpp"

namespace {

// Raised whenever the model or the meaning of a stored value changes, so
// that caches of older fits are refitted rather than misread.
constexpr int kFormat = 2;

std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(
      text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A fit's record is a few hundred bytes and one value per light; anything
// near this is not one of ours.
const std::size_t kMaximumCacheBytes = 1 << 20;

// What a fit can give, checked on every value read: the digest only says
// which inputs the file claims, not that its numbers are a fit's.
bool valuesInRange(const SpecularFit& fit, int lights, std::string& why) {
  auto fail = [&](const std::string& what) {
    why = "holds " + what + "; it is not a fit of this program";
    return false;
  };
  if (!specularIntensityInRange(fit.intensity)) {
    return fail("an intensity outside 0 to " +
                std::to_string(static_cast<int>(kMaxSpecularIntensity)));
  }
  if (!std::isfinite(fit.power) || fit.power < 1.0 ||
      fit.power > kMaxSpecularPower) {
    return fail("a power outside 1 to " +
                std::to_string(static_cast<int>(kMaxSpecularPower)));
  }
  // A deviation is NaN when the covariance could not be computed.
  for (const double deviation : {fit.intensityDeviation, fit.powerDeviation}) {
    if (std::isinf(deviation) || deviation < 0.0) {
      return fail("a standard deviation that is negative or infinite");
    }
  }
  if (static_cast<int>(fit.lightScales.size()) != lights) {
    return fail(std::to_string(fit.lightScales.size()) + " light scales for " +
                std::to_string(lights) + " lights");
  }
  // Squares with mean 1: none is negative, none above the count.
  for (const double scale : fit.lightScales) {
    if (!std::isfinite(scale) || scale < 0.0 || scale > lights) {
      return fail("a light scale outside 0 to " + std::to_string(lights));
    }
  }
  if (fit.pixels < 0 || fit.observations < 0 || fit.iterations < 0 ||
      !std::isfinite(fit.rmsBefore) || !std::isfinite(fit.rmsAfter) ||
      fit.rmsBefore < 0.0 || fit.rmsAfter < 0.0) {
    return fail("negative or infinite counts or residuals");
  }
  return true;
}

}  // namespace

std::string specularCachePath(const std::string& modelPrefix, int s) {
  return modelPrefix + "specular" + std::to_string(s) + ".yml";
}

bool writeSpecularCache(const std::string& path,
                        const SpecularFit& fit,
                        uint64_t digest,
                        const SpecularRecord& record) {
  return writeFileAtomically(path, [&](const std::string& temporary) {
    try {
      cv::FileStorage storage(temporary, cv::FileStorage::WRITE);
      if (!storage.isOpened()) return false;
      storage << "format" << kFormat;
      storage << "inputs" << hex(digest);
      storage << "record"
              << "{"
              << "lights" << record.lights << "width" << record.imageSize.width
              << "height" << record.imageSize.height << "fitLightScales"
              << static_cast<int>(record.settings.fitLightScales)
              << "samplePixels" << record.settings.samplePixels << "seed"
              << static_cast<int>(record.settings.seed) << "shadowThreshold"
              << record.settings.shadowThreshold << "lossScale"
              << record.settings.lossScale << "}";
      storage << "intensity" << fit.intensity;
      storage << "power" << fit.power;
      storage << "intensityDeviation" << fit.intensityDeviation;
      storage << "powerDeviation" << fit.powerDeviation;
      storage << "lightScales" << fit.lightScales;
      storage << "pixels" << fit.pixels;
      storage << "observations" << fit.observations;
      storage << "iterations" << fit.iterations;
      storage << "rmsBefore" << fit.rmsBefore;
      storage << "rmsAfter" << fit.rmsAfter;
      storage.release();
      return true;
    } catch (const cv::Exception&) {
      return false;
    }
  });
}

SpecularCacheStatus readSpecularCache(const std::string& path,
                                      uint64_t digest,
                                      int lights,
                                      SpecularFit& fit,
                                      std::string& why) {
  if (!pathExists(path)) return SpecularCacheStatus::kMissing;
  if (!isRegularFile(path)) {
    why = "is not a regular file";
    return SpecularCacheStatus::kStale;
  }
  // Read once through the guarded reader and scanned before the parser sees
  // it: the parser recurses on nesting and can loop on malformed lines.
  std::vector<unsigned char> bytes;
  std::string readWhy;
  if (!readFileBytes(path, kMaximumCacheBytes + 1, bytes, &readWhy)) {
    why = readWhy == "cannot be read" ? "cannot be read"
                                      : "is not a regular file";
    return SpecularCacheStatus::kStale;
  }
  if (bytes.size() > kMaximumCacheBytes) {
    why = "is larger than " + std::to_string(kMaximumCacheBytes) + " bytes";
    return SpecularCacheStatus::kStale;
  }
  const std::string text(bytes.begin(), bytes.end());
  if (!yamlTextWithinBounds(text, why)) return SpecularCacheStatus::kStale;
  SpecularFit read;
  std::string inputs;
  int format = 0;
  try {
    cv::FileStorage storage(text,
                            cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (!storage.isOpened()) {
      why = "cannot be parsed";
      return SpecularCacheStatus::kStale;
    }
    storage["format"] >> format;
    storage["inputs"] >> inputs;
    storage["intensity"] >> read.intensity;
    storage["power"] >> read.power;
    storage["intensityDeviation"] >> read.intensityDeviation;
    storage["powerDeviation"] >> read.powerDeviation;
    storage["lightScales"] >> read.lightScales;
    storage["pixels"] >> read.pixels;
    storage["observations"] >> read.observations;
    storage["iterations"] >> read.iterations;
    storage["rmsBefore"] >> read.rmsBefore;
    storage["rmsAfter"] >> read.rmsAfter;
  } catch (const cv::Exception&) {
    why = "cannot be parsed";
    return SpecularCacheStatus::kStale;
  }
  if (format != kFormat) {
    why = "was written in another format";
    return SpecularCacheStatus::kStale;
  }
  if (inputs != hex(digest)) {
    why = "was fitted to other photographs, normals, lights or settings";
    return SpecularCacheStatus::kStale;
  }
  if (!valuesInRange(read, lights, why)) return SpecularCacheStatus::kStale;
  read.solved = true;
  // Whether the power is determined follows from the values read.
  judgeSpecularFit(read);
  fit = read;
  return SpecularCacheStatus::kRead;
}
