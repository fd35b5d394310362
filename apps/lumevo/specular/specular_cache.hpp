#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "photometric_fit.hpp"

// The cache of a specular fit: model prefix + "specular" + s + ".yml" beside
// the normal-map cache, a cv::FileStorage YAML document holding the fitted
// values and the record of what they were fitted to (the digest of the
// samples and settings, SpecularSamples::digest). A record that differs
// from the present inputs makes the cache stale.

std::string specularCachePath(const std::string& modelPrefix, int s);

// What the fit was made from, written beside the digest for whoever reads
// the file; only the digest decides whether the cache is stale.
struct SpecularRecord {
  int lights = 0;
  cv::Size imageSize;
  SpecularFitSettings settings;
};

// Writes atomically; false when the file cannot be written.
bool writeSpecularCache(const std::string& path,
                        const SpecularFit& fit,
                        uint64_t digest,
                        const SpecularRecord& record = SpecularRecord());

enum class SpecularCacheStatus {
  kMissing,  // no file
  kStale,    // present but unusable or fitted to other inputs; see `why`
  kRead,
};

// Reads the fit when its record matches `digest` and every value is one a
// fit of `lights` lights can give (intensity 0 to kMaxSpecularIntensity,
// power 1 to kMaxSpecularPower, one light scale per light, each finite from
// 0 to the light count, deviations NaN or finite and not negative); `fit`
// is left alone otherwise, and the cache is stale.
SpecularCacheStatus readSpecularCache(const std::string& path,
                                      uint64_t digest,
                                      int lights,
                                      SpecularFit& fit,
                                      std::string& why);
