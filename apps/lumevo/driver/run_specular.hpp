#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "colour_bands.hpp"
#include "options.hpp"
#include "photometric_fit.hpp"
#include "reporter.hpp"
#include "thread_pool.hpp"

// The specular values the render loop uses. With --specular I,P they are set
// by hand; otherwise, with --fit-specular, they are fitted to the colour
// model photographs (or read from the fit's cache beside the normal map,
// specularCachePath, when its record matches the present inputs); otherwise
// the values passed in stay. `mask` is CV_8UC1 of the normal map's size, or
// empty for the whole frame.
//
// Reports what it does as information. A fit that cannot be made is one
// error line (the reason), and the values passed in stay, which the
// information says.
void chooseSpecularValues(const Options& options,
                          const std::string& modelPrefix,
                          int s,
                          const cv::Mat& normalMap,
                          const cv::Mat& lightDirections,
                          const std::vector<cv::Mat>& colourModelImages,
                          const cv::Mat& mask,
                          double& specularIntensity,
                          double& specularPower,
                          Reporter& reporter = consoleReporter(),
                          double* residualRms = nullptr);
// The same with the photographs as ColourBands hands them (held whole, or
// read again band by band): the same samples, lines and values.
void chooseSpecularValues(const Options& options,
                          const std::string& modelPrefix,
                          int s,
                          const cv::Mat& normalMap,
                          const cv::Mat& lightDirections,
                          const ColourBands& colourModelImages,
                          const cv::Mat& mask,
                          double& specularIntensity,
                          double& specularPower,
                          Reporter& reporter = consoleReporter(),
                          double* residualRms = nullptr);

// With --specular-maps, the per-pixel intensity and power (CV_32FC2 of the
// normal map's size) drawn towards the values the render uses, the noise
// taken from the fit's residual (residualRms, 0 when there was no fit);
// otherwise empty. One information line when made, one error line when the
// inputs do not allow it.
cv::Mat chooseSpecularMaps(const Options& options,
                           const cv::Mat& normalMap,
                           const cv::Mat& lightDirections,
                           const std::vector<cv::Mat>& colourModelImages,
                           const cv::Mat& mask,
                           double specularIntensity,
                           double specularPower,
                           double residualRms,
                           ThreadPool& pool,
                           Reporter& reporter = consoleReporter());
// The same with the photographs as ColourBands hands them: the same map
// and line; one error line when a photograph cannot be read again.
cv::Mat chooseSpecularMaps(const Options& options,
                           const cv::Mat& normalMap,
                           const cv::Mat& lightDirections,
                           const ColourBands& colourModelImages,
                           const cv::Mat& mask,
                           double specularIntensity,
                           double specularPower,
                           double residualRms,
                           ThreadPool& pool,
                           Reporter& reporter = consoleReporter());

// The fit itself, with the cache: the settings that --fit-light-scales
// selects (with the scales switched on when the lights differ in brightness:
// settingsForSamples), then read or fit and write. `fit.solved` is false when
// nothing could be fitted.
SpecularFit fitOrReadSpecular(const std::string& cachePath,
                              const SpecularFitSettings& settings,
                              const cv::Mat& normalMap,
                              const cv::Mat& lightDirections,
                              const std::vector<cv::Mat>& colourModelImages,
                              const cv::Mat& mask,
                              Reporter& reporter = consoleReporter());
SpecularFit fitOrReadSpecular(const std::string& cachePath,
                              const SpecularFitSettings& settings,
                              const cv::Mat& normalMap,
                              const cv::Mat& lightDirections,
                              const ColourBands& colourModelImages,
                              const cv::Mat& mask,
                              Reporter& reporter = consoleReporter());
