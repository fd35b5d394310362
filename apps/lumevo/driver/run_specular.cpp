/*
 * Settles the specular intensity and power a render uses and, on request, a map of them per pixel.
 * The overloads taking a vector of photographs wrap it in ColourBands and pass everything on, so
 * each decision is made once, in the ColourBands overloads. chooseSpecularValues prefers values
 * set by hand, then a fit obtained through fitOrReadSpecular, and otherwise leaves its reference
 * arguments as they came. chooseSpecularMaps takes the settled values as its global ones and the
 * fit's residual as its noise, so it belongs after chooseSpecularValues.
 */
#include "run_specular.hpp"

#include <sstream>

#include "colour_bands.hpp"
#include "specular_cache.hpp"
#include "specular_maps.hpp"

SpecularFit fitOrReadSpecular(const std::string& cachePath,
                              const SpecularFitSettings& requested,
                              const cv::Mat& normalMap,
                              const cv::Mat& lightDirections,
                              const std::vector<cv::Mat>& colourModelImages,
                              const cv::Mat& mask,
                              Reporter& reporter) {
  return fitOrReadSpecular(cachePath,
                           requested,
                           normalMap,
                           lightDirections,
                           ColourBands::held(colourModelImages),
                           mask,
                           reporter);
}

// The photographs are sampled on every call, even when the cache then answers, because the digest
// that decides whether the cache still applies is computed from the samples and the settings. A
// cache hit therefore saves the fit but not the sampling.
SpecularFit fitOrReadSpecular(const std::string& cachePath,
                              const SpecularFitSettings& requested,
                              const cv::Mat& normalMap,
                              const cv::Mat& lightDirections,
                              const ColourBands& colourModelImages,
                              const cv::Mat& mask,
                              Reporter& reporter) {
  const SpecularSamples samples = sampleSpecularObservations(
      normalMap, lightDirections, colourModelImages, mask, requested, reporter);
  SpecularFit fit;
  // Without a sampled pixel there is nothing to fit: the default fit goes back, and the cache is
  // neither read nor written.
  if (samples.pixels.empty()) return fit;
  // Decided before the digest, so that a fit the lights' brightness switched
  // to scales shares its cache with one asked for them.
  const SpecularFitSettings settings =
      settingsForSamples(samples, requested, reporter);
  // The digest covers the settings as settingsForSamples resolved them, not as requested. The
  // write below must use this same value, or the next run would not recognise its own cache.
  const uint64_t digest = samples.digest(settings);
  std::string why;
  const SpecularCacheStatus status =
      readSpecularCache(cachePath, digest, samples.lights, fit, why);
  // Any status but kRead goes on to the fit. Only kStale earns a warning, so a first run without a
  // cache stays quiet.
  if (status == SpecularCacheStatus::kRead) {
    reporter.info() << "Specular intensity and power read from " << cachePath
                    << ".\n";
    // Set from the resolved settings so that a caller who did not ask for light scales still
    // learns that they were part of the fit; chooseSpecularValues relies on this when it prints.
    fit.lightScalesFitted = settings.fitLightScales;
    return fit;
  }
  if (status == SpecularCacheStatus::kStale) {
    reporter.warning() << "Warning: The specular cache " << cachePath << " "
                       << why << "; the fit runs again and replaces it."
                       << std::endl;
  }
  reporter.info() << "Fitting the specular intensity and power to the "
                     "photographs.\n";
  // Assigned whole, so nothing that an unsuccessful read put into `fit` survives.
  fit = fitSpecularToSamples(samples, settings, reporter);
  // The record stored beside the fit describes what it was made from, again with the resolved
  // settings, in step with the digest.
  SpecularRecord record;
  record.lights = samples.lights;
  record.imageSize = samples.imageSize;
  record.settings = settings;
  // Only a solved fit is stored, so an unsolved one is tried again on the next run. A failed write
  // costs a warning and nothing else: the fit is still returned and used.
  if (fit.solved && !writeSpecularCache(cachePath, fit, digest, record)) {
    reporter.warning() << "Warning: The specular cache " << cachePath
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
                          double& specularPower,
                          Reporter& reporter,
                          double* residualRms) {
  chooseSpecularValues(options,
                       modelPrefix,
                       s,
                       normalMap,
                       lightDirections,
                       ColourBands::held(colourModelImages),
                       mask,
                       specularIntensity,
                       specularPower,
                       reporter,
                       residualRms);
}

// specularIntensity and specularPower are read as well as written: they are the fit's starting
// point and also the values kept when the fit gives none. *residualRms is written only after a
// solved fit, so the caller must set it beforehand, to 0 for chooseSpecularMaps to see that there
// was no fit.
void chooseSpecularValues(const Options& options,
                          const std::string& modelPrefix,
                          int s,
                          const cv::Mat& normalMap,
                          const cv::Mat& lightDirections,
                          const ColourBands& colourModelImages,
                          const cv::Mat& mask,
                          double& specularIntensity,
                          double& specularPower,
                          Reporter& reporter,
                          double* residualRms) {
  // Both values must be present to count as set by hand. They win over a requested fit, and the
  // return leaves *residualRms untouched.
  if (options.specularIntensity && options.specularPower) {
    if (options.fitSpecular) {
      reporter.warning() << "Warning: --specular sets the values by hand, so "
                            "--fit-specular is not run."
                         << std::endl;
    }
    specularIntensity = *options.specularIntensity;
    specularPower = *options.specularPower;
    reporter.info() << "Specular Intensity: " << specularIntensity
                    << " (set by hand)\n"
                    << "Specular Power: " << specularPower
                    << " (set by hand)\n\n";
    return;
  }
  if (!options.fitSpecular) {
    if (options.fitLightScales) {
      reporter.warning() << "Warning: --fit-light-scales has no effect without "
                            "--fit-specular."
                         << std::endl;
    }
    return;
  }
  // The light scales are only requested here; fitOrReadSpecular may still switch them on for the
  // samples it takes.
  SpecularFitSettings settings;
  settings.fitLightScales = options.fitLightScales;
  settings.startIntensity = specularIntensity;
  settings.startPower = specularPower;
  const SpecularFit fit = fitOrReadSpecular(specularCachePath(modelPrefix, s),
                                            settings,
                                            normalMap,
                                            lightDirections,
                                            colourModelImages,
                                            mask,
                                            reporter);
  if (!fit.solved) {
    // The fit has said why in an error line.
    reporter.info() << "The render keeps specular intensity "
                    << specularIntensity << " and power " << specularPower
                    << ".\n\n";
    return;
  }
  // The lines are gathered in a string first and reach the reporter as one piece of information.
  std::ostringstream lines;
  // The scales are shown when they were asked for or when the fit turned them on itself. The two
  // values handed over are still the ones passed in, which is why this comes before the
  // assignments at the end.
  printSpecularFit(fit,
                   settings.fitLightScales || fit.lightScalesFitted,
                   lines,
                   specularIntensity,
                   specularPower);
  reporter.info() << lines.str() << "\n";
  // Handed out before the check on `determined`: a fit whose power is left open still measured a
  // residual, and the maps can use it as their noise.
  if (residualRms != nullptr) *residualRms = fit.rmsAfter;
  // A power the photographs do not determine would render a lobe nobody
  // measured: the values passed in, the documented defaults, stay.
  if (!fit.determined) return;
  specularIntensity = fit.intensity;
  specularPower = fit.power;
}

cv::Mat chooseSpecularMaps(const Options& options,
                           const cv::Mat& normalMap,
                           const cv::Mat& lightDirections,
                           const std::vector<cv::Mat>& colourModelImages,
                           const cv::Mat& mask,
                           double specularIntensity,
                           double specularPower,
                           double residualRms,
                           ThreadPool& pool,
                           Reporter& reporter) {
  return chooseSpecularMaps(options,
                            normalMap,
                            lightDirections,
                            ColourBands::held(colourModelImages),
                            mask,
                            specularIntensity,
                            specularPower,
                            residualRms,
                            pool,
                            reporter);
}

// An empty map means that the render uses the global values, whether because no maps were asked
// for or because the inputs did not allow them.
cv::Mat chooseSpecularMaps(const Options& options,
                           const cv::Mat& normalMap,
                           const cv::Mat& lightDirections,
                           const ColourBands& colourModelImages,
                           const cv::Mat& mask,
                           double specularIntensity,
                           double specularPower,
                           double residualRms,
                           ThreadPool& pool,
                           Reporter& reporter) {
  if (!options.specularMaps) return cv::Mat();
  // The global values are what the estimate draws each pixel towards, so they must be final by
  // now, after any fit.
  SpecularMapSettings settings;
  settings.globalIntensity = specularIntensity;
  settings.globalPower = specularPower;
  // A fit's residual is the noise the pixels are weighed with; without a fit
  // two grey levels stand for it.
  if (residualRms > 0) settings.noise = residualRms;
  std::string failure;
  const cv::Mat map = estimateSpecularMaps(normalMap,
                                           lightDirections,
                                           colourModelImages,
                                           mask,
                                           settings,
                                           pool,
                                           &failure);
  // A failure is text that completes the sentence about the model image. It is checked before the
  // empty map so that one problem gives one error line, the more exact of the two.
  if (!failure.empty()) {
    reporter.error() << "Error: The model image " << failure
                     << "; the render uses the global specular values."
                     << std::endl;
    return map;
  }
  // An empty map without a failure text means that the inputs do not match in number, size or
  // type.
  if (map.empty()) {
    reporter.error() << "Error: the specular maps need one colour image of "
                        "the normal map's size per light; the render uses "
                        "the global values."
                     << std::endl;
    return map;
  }
  reporter.info() << "Specular maps estimated per pixel, drawn towards "
                     "intensity "
                  << specularIntensity << " and power " << specularPower
                  << ".\n";
  return map;
}
