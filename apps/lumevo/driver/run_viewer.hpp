#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "options.hpp"
#include "reporter.hpp"

class OpenGL;

// --light against the count of the run's lights (one per chrome
// photograph): true when it is not given or names one of them; otherwise one
// "Error:" line.
bool checkLightOption(const Options& options,
                      int lightCount,
                      Reporter& reporter = consoleReporter());

// The window size the viewer will settle on for a map of width x height on
// this display, so that the renderer can open its window at that size at
// once instead of holding buffers of the map's size until the first frame.
// Without a display: width x height.
cv::Size viewerWindowFor(int width, int height);

// The interactive window on a usable renderer: the light of --light, the
// photographs for the difference view, the albedo computed on first use, and
// screenshots beside the exports (or in the working directory).
void runViewer(OpenGL& renderer,
               const Options& options,
               const std::string& objectName,
               const std::vector<cv::Mat>& colourModelImages,
               double specularIntensity,
               double specularPower,
               Reporter& reporter = consoleReporter());

// --screenshot: the window as the viewer first shows it (its size, the light
// of --light), drawn twice and written to options.screenshotFile. False with
// `why` when nothing was written.
bool captureViewer(OpenGL& renderer,
                   const Options& options,
                   const std::string& objectName,
                   const std::vector<cv::Mat>& colourModelImages,
                   double specularIntensity,
                   double specularPower,
                   std::string* why,
                   Reporter& reporter = consoleReporter());
