#include "run_specular.hpp"

#include <iostream>

#include "specular_cache.hpp"

SpecularFit fitOrReadSpecular(const std::string& cachePath,
                              const SpecularFitSettings& settings,
                              const cv::Mat& normalMap,
                              const cv::Mat& lightDirections,
                              const std::vector<cv::Mat>& colourModelImages,
                              const cv::Mat& mask) {
  const SpecularSamples samples = sampleSpecularObservations(
      normalMap, lightDirections, colourModelImages, mask, settings);
  SpecularFit fit;
  if (samples.pixels.empty()) return fit;
  const uint64_t digest = samples.digest(settings);
  std::string why;
  const SpecularCacheStatus status =
      readSpecularCache(cachePath, digest, fit, why);
  if (status == SpecularCacheStatus::kRead) {
    std::cout << "Specular intensity and power read from " << cachePath
              << ".\n";
    return fit;
  }
  if (status == SpecularCacheStatus::kStale) {
    std::cerr << "Warning: The specular cache " << cachePath << " " << why
              << "; the fit runs again and replaces it." << std::endl;
  }
  std::cout << "Fitting the specular intensity and power to the "
               "photographs.\n";
  fit = fitSpecularToSamples(samples, settings);
  SpecularRecord record;
  record.lights = samples.lights;
  record.imageSize = samples.imageSize;
  record.settings = settings;
  if (fit.solved && !writeSpecularCache(cachePath, fit, digest, record)) {
    std::cerr << "Warning: The specular cache " << cachePath
              << " cannot be written." << std::endl;
  }
  return fit;
}

void chooseSpecularValues(const Options& options,
                          const std::string& modelPrefix,
                          int s,
                          const cv::Mat& normalMap,
                          const cv::Mat& lightDirections,
                          const std::vector<cv::Mat>& colourModelImages,
                          const cv::Mat& mask,
                          double& specularIntensity,
                          double& specularPower) {
  if (options.specularIntensity && options.specularPower) {
    if (options.fitSpecular) {
      std::cerr << "Warning: --specular sets the values by hand, so "
                   "--fit-specular is not run."
                << std::endl;
    }
    specularIntensity = *options.specularIntensity;
    specularPower = *options.specularPower;
    std::cout << "Specular Intensity: " << specularIntensity
              << " (set by hand)\n";
    std::cout << "Specular Power: " << specularPower << " (set by hand)\n\n";
    return;
  }
  if (!options.fitSpecular) {
    if (options.fitLightScales) {
      std::cerr << "Warning: --fit-light-scales has no effect without "
                   "--fit-specular."
                << std::endl;
    }
    return;
  }
  SpecularFitSettings settings;
  settings.fitLightScales = options.fitLightScales;
  settings.startIntensity = specularIntensity;
  settings.startPower = specularPower;
  const SpecularFit fit = fitOrReadSpecular(specularCachePath(modelPrefix, s),
                                            settings,
                                            normalMap,
                                            lightDirections,
                                            colourModelImages,
                                            mask);
  if (!fit.solved) {
    // The fit has said why on standard error.
    std::cout << "The render keeps specular intensity " << specularIntensity
              << " and power " << specularPower << ".\n\n";
    return;
  }
  printSpecularFit(fit, settings.fitLightScales, std::cout);
  std::cout << "\n";
  specularIntensity = fit.intensity;
  specularPower = fit.power;
}
