#include "texture.hpp"

#include <algorithm>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "file_io.hpp"
#include "opencv_codecs.hpp"
#include "png_bytes.hpp"
#include "reporter.hpp"

namespace {

// Samples of a row handled per pass of the selection network: n images of
// this many samples stay in the first-level cache.
constexpr int kChunkSamples = 1024;

// Compare-exchange pairs (i < j: min to i, max to j) of Batcher's odd-even
// merge sort for n values, pruned to those that can reach the median
// position(s). Pairs touching a wire >= n are dropped: those wires would hold
// +infinity, which never moves, so the network still sorts the first n.
std::vector<std::pair<int, int>> medianNetwork(int n) {
  int size = 1;
  while (size < n) size *= 2;
  std::vector<std::pair<int, int>> pairs;
  for (int p = 1; p < size; p *= 2) {
    for (int k = p; k >= 1; k /= 2) {
      for (int j = k % p; j + k < size; j += 2 * k) {
        for (int i = 0; i < std::min(k, size - j - k); ++i) {
          const int a = i + j, b = i + j + k;
          if (a / (2 * p) == b / (2 * p) && b < n) pairs.emplace_back(a, b);
        }
      }
    }
  }
  std::vector<bool> needed(n, false);
  needed[n / 2] = true;
  if (n % 2 == 0) needed[n / 2 - 1] = true;
  std::vector<std::pair<int, int>> kept;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (needed[it->first] || needed[it->second]) {
      needed[it->first] = needed[it->second] = true;
      kept.push_back(*it);
    }
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

bool medianInputsFit(const std::vector<cv::Mat>& images,
                     int rows,
                     int cols,
                     Reporter& reporter) {
  if (images.empty()) {
    reporter.error() << "Error: The median image needs at least one image."
                     << std::endl;
    return false;
  }
  if (rows <= 0 || cols <= 0) {
    reporter.error()
        << "Error: The median image needs a size of at least 1 x 1, not "
        << cols << " x " << rows << "." << std::endl;
    return false;
  }
  // 16-bit images are taken too, all of them or none.
  const int type = images.front().type() == CV_16UC3 ? CV_16UC3 : CV_8UC3;
  for (size_t k = 0; k < images.size(); ++k) {
    if (images[k].type() != type || images[k].rows < rows ||
        images[k].cols < cols) {
      reporter.error() << "Error: Image " << k
                       << " of the median is not an 8-bit colour image of "
                       << "at least " << cols << " x " << rows << " pixels."
                       << std::endl;
      return false;
    }
  }
  return true;
}

// The 8-bit texture the relief is shown with, from one of either depth.
cv::Mat eightBitTexture(const cv::Mat& texture) {
  if (texture.empty() || texture.depth() == CV_8U) return texture;
  cv::Mat shown;
  texture.convertTo(shown, CV_8U, 1.0 / 257.0);
  return shown;
}

// The fully lit photograph at the depth of the model images: a 16-bit one
// beside 8-bit photographs loses its low byte, as the 8-bit decoder drops
// it; an 8-bit one beside 16-bit photographs is spread over 16 bits.
cv::Mat atDepthOf(const cv::Mat& image, int depth) {
  if (image.empty() || image.depth() == depth) return image;
  cv::Mat out;
  if (depth == CV_16U) {
    image.convertTo(out, CV_16U, 257.0);
  } else {
    out.create(image.size(), CV_MAKETYPE(CV_8U, image.channels()));
    const int count = image.cols * image.channels();
    for (int y = 0; y < image.rows; ++y) {
      const uint16_t* in = image.ptr<uint16_t>(y);
      uint8_t* to = out.ptr<uint8_t>(y);
      for (int x = 0; x < count; ++x) to[x] = static_cast<uint8_t>(in[x] >> 8);
    }
  }
  return out;
}

void savePreview(const std::string& path,
                 const cv::Mat& image,
                 Reporter& reporter) {
  if (writeImageAtomically(path, image)) return;
  reporter.error() << "Error: The preview " << path << " could not be written."
                   << std::endl;
}

}  // namespace

namespace {

template <typename Sample>
cv::Mat medianOf(const std::vector<cv::Mat>& images,
                 int rows,
                 int cols,
                 Reporter& reporter) {
  const int n = static_cast<int>(images.size());
  const std::vector<std::pair<int, int>> network = medianNetwork(n);
  const int rowSamples = cols * 3;
  cv::Mat median(rows, cols, images.front().type());

  // Rows are solved in blocks on several threads; the progress is then
  // counted row by row, so the printed lines are those of a serial pass.
  const int block = std::max(1, rows / 100);
  int counter = 0;
  for (int r0 = 0; r0 < rows; r0 += block) {
    const int r1 = std::min(rows, r0 + block);
    cv::parallel_for_(cv::Range(r0, r1), [&](const cv::Range& range) {
      // The channels of a pixel are independent, so a row is n runs of bytes
      // and the network sorts all their positions at once.
      std::vector<Sample> work(static_cast<size_t>(n) * kChunkSamples);
      for (int r = range.start; r < range.end; ++r) {
        Sample* out = median.ptr<Sample>(r);
        for (int c0 = 0; c0 < rowSamples; c0 += kChunkSamples) {
          const int length = std::min(kChunkSamples, rowSamples - c0);
          for (int k = 0; k < n; ++k) {
            std::copy_n(images[k].ptr<Sample>(r) + c0,
                        length,
                        &work[k * kChunkSamples]);
          }
          for (const auto& pair : network) {
            Sample* a = &work[pair.first * kChunkSamples];
            Sample* b = &work[pair.second * kChunkSamples];
            for (int i = 0; i < length; ++i) {
              const Sample low = std::min(a[i], b[i]);
              const Sample high = std::max(a[i], b[i]);
              a[i] = low;
              b[i] = high;
            }
          }
          const Sample* upper = &work[(n / 2) * kChunkSamples];
          if (n % 2 == 1) {
            std::copy_n(upper, length, out + c0);
          } else {
            // floor((a + b) / 2) without leaving the sample type.
            const Sample* lower = &work[(n / 2 - 1) * kChunkSamples];
            for (int i = 0; i < length; ++i) {
              out[c0 + i] = static_cast<Sample>((lower[i] & upper[i]) +
                                                ((lower[i] ^ upper[i]) >> 1));
            }
          }
        }
      }
    });
    for (int r = r0; r < r1; ++r) {
      if (static_cast<int64_t>(r) * 100 / rows > counter) {
        ++counter;
        reporter.progress() << counter << "%\n";
      }
    }
  }
  return median;
}

}  // namespace

cv::Mat getMedianImage(const std::vector<cv::Mat>& images,
                       int rows,
                       int cols,
                       Reporter& reporter) {
  if (!medianInputsFit(images, rows, cols, reporter)) return cv::Mat();
  if (images.front().type() == CV_16UC3)
    return medianOf<uint16_t>(images, rows, cols, reporter);
  return medianOf<uint8_t>(images, rows, cols, reporter);
}

cv::Mat createTexture(const std::string& modelPrefix,
                      int s,
                      std::vector<cv::Mat> colourModelImages,
                      int width,
                      int height,
                      Reporter& reporter) {
  PendingWrites writes;
  return createTexture(modelPrefix,
                       s,
                       std::move(colourModelImages),
                       width,
                       height,
                       writes,
                       reporter);
}

cv::Mat createTexture(const std::string& modelPrefix,
                      int s,
                      std::vector<cv::Mat> colourModelImages,
                      int width,
                      int height,
                      PendingWrites& writes,
                      Reporter& reporter) {
  return createTexture(modelPrefix,
                       s,
                       std::move(colourModelImages),
                       width,
                       height,
                       readTextureFiles(modelPrefix, s),
                       writes,
                       reporter);
}

TextureFiles readTextureFiles(const std::string& modelPrefix, int s) {
  TextureFiles files;
  // At their depth: an 8-bit file decodes as without IMREAD_ANYDEPTH, a
  // 16-bit one (the texture of a 16-bit set) keeps it.
  files.texture = readImageAtDepth(
      modelPrefix + "texture" + std::to_string(s) + ".png", cv::IMREAD_COLOR);
  if (files.texture.empty()) {
    files.lights =
        readImageAtDepth(modelPrefix + "lights.png", cv::IMREAD_COLOR);
  }
  return files;
}

cv::Mat createTexture(const std::string& modelPrefix,
                      int s,
                      std::vector<cv::Mat> colourModelImages,
                      int width,
                      int height,
                      const TextureFiles& files,
                      PendingWrites& writes,
                      Reporter& reporter) {
  MedianSource source;
  source.count = static_cast<int>(colourModelImages.size());
  if (source.count > 0) source.depth = colourModelImages.front().depth();
  source.median = [&](const std::vector<cv::Mat>& extra, Reporter& said) {
    std::vector<cv::Mat> images = colourModelImages;
    images.insert(images.end(), extra.begin(), extra.end());
    return getMedianImage(images, height, width, said);
  };
  return createTexture(
      modelPrefix, s, source, width, height, files, writes, reporter);
}

cv::Mat createTexture(const std::string& modelPrefix,
                      int s,
                      const MedianSource& source,
                      int width,
                      int height,
                      const TextureFiles& files,
                      PendingWrites& writes,
                      Reporter& reporter) {
  const std::string path = modelPrefix + "texture" + std::to_string(s) + ".png";
  cv::Mat texture = files.texture;
  // A texture of another size than the model images was made from other
  // photographs (or another scale); stretched onto this mesh it would be
  // wrong, so it is made again.
  if (!texture.empty() && width > 0 && height > 0 &&
      texture.size() != cv::Size(width, height)) {
    reporter.warning() << "Warning: The texture " << path << " is "
                       << texture.cols << " x " << texture.rows << ", not "
                       << width << " x " << height
                       << " like the model images; it is computed again."
                       << std::endl;
    texture.release();
  } else if (texture.empty() && pathExists(path)) {
    reporter.warning() << "Warning: The texture " << path
                       << " could not be read; it is computed again."
                       << std::endl;
  }
  if (!texture.empty()) {
    reporter.info() << "The texture has been loaded from " << path << "\n";
    // Beside 8-bit photographs a 16-bit file reads as the 8-bit decoder
    // would read it.
    if (source.count > 0 && source.depth == CV_8U)
      return atDepthOf(texture, CV_8U);
    return eightBitTexture(texture);
  }
  reporter.info()
      << "The texture could not be found. A texture will be created by "
         "calculating the median image."
      << "\n";
  const std::string lightsPath = modelPrefix + "lights.png";
  std::vector<cv::Mat> extra;
  // Shares the caller's pixels; the reduction below gives it its own.
  cv::Mat lights = files.lights;
  std::string why;
  if (lights.empty() && !files.texture.empty()) {
    // The texture file was there but is not used, so the light file was not
    // read with it.
    lights = readImageAtDepth(lightsPath, cv::IMREAD_COLOR, &why);
  }
  if (lights.empty() && pathExists(lightsPath)) {
    // The reader ahead keeps no reason; the one file is asked again for it.
    if (why.empty()) readImageAtDepth(lightsPath, cv::IMREAD_COLOR, &why);
    reporter.warning() << "Warning: The fully illuminated photograph "
                       << lightsPath << " could not be read (" << why
                       << "); it is left out of the median." << std::endl;
  }
  if (!lights.empty()) {
    reporter.info() << "The fully illuminated object has been loaded from "
                    << lightsPath << "\n";
    const double factor = 1.0 / s;
    const cv::Size scaled(cvRound(lights.cols * factor),
                          cvRound(lights.rows * factor));
    // Joined to the median at another size it would be read out of line
    // with the model images, or past its end.
    if (scaled != cv::Size(width, height)) {
      reporter.warning() << "Warning: The fully illuminated photograph "
                         << lightsPath << " is " << lights.cols << " x "
                         << lights.rows
                         << ", which does not reduce to the model images' "
                         << width << " x " << height
                         << "; it is left out of the median." << std::endl;
    } else {
      if (source.count > 0) lights = atDepthOf(lights, source.depth);
      if (s != 1) {
        cv::resize(
            lights, lights, cv::Size(0, 0), factor, factor, cv::INTER_AREA);
      }
      extra.push_back(lights);
    }
  }
  if (source.count == 0 && extra.empty()) {
    reporter.error() << "Error: There is no texture file " << path
                     << " and no model image to compute the texture from."
                     << std::endl;
    return cv::Mat();
  }
  texture = source.median(extra, reporter);
  if (texture.empty()) return texture;
  reporter.info() << "Median image has been calculated."
                  << "\n";
  // Nothing in the run reads the file back, so the encoding overlaps the
  // rest of the run; the texture's pixels are shared, not copied. The
  // reporter outlives the write, which its owner joins before it goes. The
  // median of 16-bit photographs is written at their depth.
  // Deflated on the writes' pool, byte for byte what OpenCV's encoder
  // gives, so a texture file reads the same whichever run wrote it.
  Reporter* said = &reporter;
  ThreadPool* pool = writes.pool();
  writes.add([path, texture, said, pool] {
    std::vector<unsigned char> png;
    if (!exports::encodePng(texture, pool, png) ||
        !writeBytesAtomically(path, png.data(), png.size())) {
      said->warning() << "Warning: The texture " << path
                      << " could not be written; the next run computes it "
                         "again.\n";
    }
  });
  return eightBitTexture(texture);
}

cv::Mat scaleImageIntensity(const cv::Mat& image, Reporter& reporter) {
  if (image.empty() || image.channels() != 1) {
    reporter.error() << "Error: The intensity stretch needs a non-empty "
                        "single-channel matrix."
                     << std::endl;
    return cv::Mat();
  }
  double low = 0, high = 0;
  cv::minMaxLoc(image, &low, &high);
  cv::Mat scaled;
  // A constant matrix has no range to stretch; it maps to the bottom of it.
  if (high == low) return cv::Mat::zeros(image.size(), CV_8U);
  const double alpha = 255.0 / (high - low);
  const double beta = -low * 255.0 / (high - low);
  image.convertTo(scaled, CV_8U, alpha, beta);
  return scaled;
}

void displayTexture(const cv::Mat& texture,
                    const std::string& prefix,
                    bool save,
                    Reporter& reporter) {
  if (texture.empty()) {
    reporter.error() << "Error: There is no texture to show." << std::endl;
    return;
  }
  lazy_cv::namedWindow("Texture", cv::WINDOW_NORMAL);
  lazy_cv::imshow("Texture", texture);
  if (save) savePreview(prefix + "texture.png", texture, reporter);
}

void displayNormalMap(const cv::Mat& normalMap,
                      const std::string& prefix,
                      bool save,
                      Reporter& reporter) {
  if (normalMap.empty() || normalMap.channels() != 3) {
    reporter.error() << "Error: There is no three-channel normal map to show."
                     << std::endl;
    return;
  }
  cv::Mat shown;
  cv::cvtColor(normalMap, shown, cv::COLOR_BGR2RGB);
  lazy_cv::namedWindow("Normal Map", cv::WINDOW_NORMAL);
  lazy_cv::imshow("Normal Map", shown);
  // The window shows float values of 0 to 1 as 0 to 255 (negative ones
  // black); written unscaled the file would be black.
  if (save) {
    cv::Mat saved;
    shown.convertTo(saved, CV_8U, 255.0);
    savePreview(prefix + "normalMap.png", saved, reporter);
  }
}

void displayHeightMap(const cv::Mat& heightMap,
                      const std::string& prefix,
                      bool save,
                      Reporter& reporter) {
  const cv::Mat scaled = scaleImageIntensity(heightMap, reporter);
  if (scaled.empty()) return;
  // Inverted, so that the highest points are the darkest.
  const cv::Mat shown = 255 - scaled;
  lazy_cv::namedWindow("Global Heights", cv::WINDOW_NORMAL);
  lazy_cv::imshow("Global Heights", shown);
  if (save) savePreview(prefix + "globalHeights.png", shown, reporter);
}
