#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "pending_writes.hpp"
#include "reporter.hpp"

// Reads prefix + "texture" + s + ".png", or computes it as the per-channel
// median of the colour images (plus prefix + "lights.png" when present) and
// writes it. Empty when there is nothing to compute it from. The texture
// returned is 8-bit; the median of 16-bit photographs is written as a 16-bit
// PNG, and shown rounded to 8 bits.
cv::Mat createTexture(const std::string& modelPrefix,
                      int s,
                      std::vector<cv::Mat> colourModelImages,
                      int width,
                      int height,
                      Reporter& reporter = consoleReporter());

// The same, with a computed texture written through `writes` (atomically,
// on a background thread) rather than before returning; the file is complete
// once `writes` has been waited for. A write that fails warns through
// `reporter`, which must therefore outlive that wait.
cv::Mat createTexture(const std::string& modelPrefix,
                      int s,
                      std::vector<cv::Mat> colourModelImages,
                      int width,
                      int height,
                      PendingWrites& writes,
                      Reporter& reporter = consoleReporter());

// The files createTexture reads: the texture file and, only when that
// cannot be read, the fully lit photograph (not yet reduced), each as
// cv::imread gives it.
struct TextureFiles {
  cv::Mat texture;
  cv::Mat lights;
};
TextureFiles readTextureFiles(const std::string& modelPrefix, int s);

// The same over files read beforehand with readTextureFiles (on another
// thread, say, so that their decoding overlaps other work). The lines
// printed are those of the reads in their place.
cv::Mat createTexture(const std::string& modelPrefix,
                      int s,
                      std::vector<cv::Mat> colourModelImages,
                      int width,
                      int height,
                      const TextureFiles& files,
                      PendingWrites& writes,
                      Reporter& reporter = consoleReporter());

// What a texture's median is made from, for a caller that holds the
// photographs only a band of rows at a time: their depth and count, and the
// median over them and `extra` (the fully lit photograph, when it is used),
// which says what getMedianImage says.
struct MedianSource {
  int depth = CV_8U;
  int count = 0;
  std::function<cv::Mat(const std::vector<cv::Mat>& extra, Reporter& reporter)>
      median;
};

// createTexture over files read beforehand, with the median from `source`:
// the same lines and files as the overload above over the photographs.
cv::Mat createTexture(const std::string& modelPrefix,
                      int s,
                      const MedianSource& source,
                      int width,
                      int height,
                      const TextureFiles& files,
                      PendingWrites& writes,
                      Reporter& reporter = consoleReporter());

// rows x cols per-channel median of the images (each at least that size,
// all CV_8UC3 or all CV_16UC3, the median of the same type); even counts
// take the mean of the two middle values, rounded
// down.
cv::Mat getMedianImage(const std::vector<cv::Mat>& images,
                       int rows,
                       int cols,
                       Reporter& reporter = consoleReporter());

// Linear stretch of a single-channel matrix from [min, max] to [0, 255];
// a constant matrix gives zeros.
cv::Mat scaleImageIntensity(const cv::Mat& image,
                            Reporter& reporter = consoleReporter());

// Preview windows; each returns at once. With save, the shown image is also
// written to prefix + "texture.png", "normalMap.png" or "globalHeights.png".
void displayTexture(const cv::Mat& texture,
                    const std::string& prefix,
                    bool save,
                    Reporter& reporter = consoleReporter());
void displayNormalMap(const cv::Mat& normalMap,
                      const std::string& prefix,
                      bool save,
                      Reporter& reporter = consoleReporter());
void displayHeightMap(const cv::Mat& heightMap,
                      const std::string& prefix,
                      bool save,
                      Reporter& reporter = consoleReporter());
