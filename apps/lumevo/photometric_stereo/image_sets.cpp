#include "image_sets.hpp"

#include <future>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "set_decoder.hpp"

cv::Mat loadCalibrationMask(const std::string& prefix, int& rows, int& cols) {
  const std::string path = prefix + "mask.png";
  cv::Mat mask = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (!mask.empty()) {
    std::cout << "The calibration mask has been loaded from " << path << "\n";
    rows = mask.rows;
    cols = mask.cols;
    return mask;
  }
  std::cout << "The calibration mask could not be found."
            << "\n";
  return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
}

cv::Rect getBoundingBox(cv::Mat mask) {
  std::vector<std::vector<cv::Point>> contours;
  if (!mask.empty()) {
    cv::Mat work = mask.clone();
    cv::findContours(
        work, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
  }
  if (contours.empty()) {
    std::cerr << "Error: The calibration mask has no non-zero pixel, so the "
                 "chrome sphere cannot be located."
              << std::endl;
    return cv::Rect();
  }
  return cv::boundingRect(contours.front());
}

void loadCalibrationImages(std::vector<cv::Mat>& images,
                           const std::string& prefix,
                           int cols,
                           int rows) {
  const size_t first = images.size();
  const std::vector<DecodedImages> decoded =
      decodeNumberedSet(prefix, {cv::IMREAD_GRAYSCALE});
  for (int i = 0;; ++i) {
    cv::Mat image =
        i < static_cast<int>(decoded.size()) ? decoded[i][0] : cv::Mat();
    if (image.empty()) {
      std::cout << i << " calibration images have been loaded."
                << "\n";
      break;
    }
    images.push_back(image);
  }
  if (images.size() == first) {
    std::cerr << "Error: No calibration images could be loaded." << std::endl;
    return;
  }
  std::cout << "Calibration image resolution = " << cols << " x " << rows
            << "\n\n";
}

namespace {

// Every file of the model set decodes at once, grey derived from colour
// where that is the decoder's own grey, each image reduced by 1/s on its
// decoding thread.
std::vector<DecodedImages> decodeModelSet(const std::string& prefix, int s) {
  return decodeGreyAndColourSet(prefix, [s](cv::Mat& image) {
    if (s <= 1) return;
    const double factor = 1.0 / s;
    cv::resize(image, image, cv::Size(0, 0), factor, factor, cv::INTER_AREA);
  });
}

// loadModelImages over the set's decoded images.
void loadDecodedModelImages(std::vector<cv::Mat>& greyImages,
                            std::vector<cv::Mat>& colourImages,
                            const std::string& prefix,
                            int s,
                            int& unscaledCols,
                            int& unscaledRows,
                            int& width,
                            int& height,
                            const std::vector<DecodedImages>& decoded) {
  const size_t first = colourImages.size();
  int count = 0;
  for (int i = 0;; ++i) {
    const std::string path = prefix + std::to_string(i) + ".png";
    const bool read = i < static_cast<int>(decoded.size());
    cv::Mat grey = read ? decoded[i][0] : cv::Mat();
    cv::Mat colour = read ? decoded[i][1] : cv::Mat();
    if (grey.empty() || colour.empty()) {
      std::cout << i << " model images have been loaded."
                << "\n";
      break;
    }
    // Every later stage addresses all images with the first one's size, so a
    // mismatch would read outside the smaller image.
    if (colourImages.size() > first &&
        colour.size() != colourImages[first].size()) {
      std::cerr << "Error: The model image " << path << " is " << colour.cols
                << " x " << colour.rows
                << " after scaling, but the first model image is "
                << colourImages[first].cols << " x " << colourImages[first].rows
                << "." << std::endl;
      greyImages.resize(first);
      colourImages.resize(first);
      return;
    }
    greyImages.push_back(grey);
    colourImages.push_back(colour);
    ++count;
    std::cout << "Loaded model image " << count << "\n";
  }
  if (count == 0) {
    std::cerr << "Error: No model images could be loaded." << std::endl;
    return;
  }
  width = colourImages[first].cols;
  height = colourImages[first].rows;
  if (s > 1) {
    std::cout << "Original image resolution = " << unscaledCols << " x "
              << unscaledRows << "\n"
              << "Scaled image resolution = " << width << " x " << height
              << "\n";
  } else {
    std::cout << "Image resolution = " << width << " x " << height << "\n";
  }
  std::cout << "\n";
}

}  // namespace

void loadModelImages(std::vector<cv::Mat>& greyImages,
                     std::vector<cv::Mat>& colourImages,
                     const std::string& prefix,
                     int s,
                     int& unscaledCols,
                     int& unscaledRows,
                     int& width,
                     int& height) {
  loadDecodedModelImages(greyImages,
                         colourImages,
                         prefix,
                         s,
                         unscaledCols,
                         unscaledRows,
                         width,
                         height,
                         decodeModelSet(prefix, s));
}

cv::Mat loadModelMask(const std::string& prefix, int s, int rows, int cols) {
  const std::string path = prefix + "mask.png";
  cv::Mat mask = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (!mask.empty()) {
    std::cout << "The model mask has been loaded from " << path << "\n\n";
    if (s != 1) {
      const double factor = 1.0 / s;
      cv::resize(mask, mask, cv::Size(0, 0), factor, factor, cv::INTER_NEAREST);
    }
    return mask;
  }
  std::cout << "The model mask could not be found. No mask will be used."
            << "\n\n";
  return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
}

void loadImages(int& width,
                int& height,
                int s,
                std::vector<cv::Mat>& colourModelImages,
                const std::string& calibrationPrefix,
                std::vector<cv::Mat>& calibrationImages,
                const std::string& modelPrefix,
                std::vector<cv::Mat>& greyModelImages,
                cv::Rect& sphereBoundingBox) {
  // The model set decodes while the mask and the calibration set are read;
  // its lines are printed in their place afterwards.
  std::future<std::vector<DecodedImages>> model;
  try {
    model = std::async(
        std::launch::async, decodeModelSet, std::string(modelPrefix), s);
  } catch (const std::system_error&) {
    model = std::async(
        std::launch::deferred, decodeModelSet, std::string(modelPrefix), s);
  }
  int maskRows = 0;
  int maskCols = 0;
  cv::Mat mask = loadCalibrationMask(calibrationPrefix, maskRows, maskCols);
  if (mask.empty()) {
    // Without a mask file the sphere may lie anywhere in the calibration
    // photographs: the substitute takes the first one's size, so the box is
    // the whole image and stays inside every calibration image.
    cv::Mat first =
        cv::imread(calibrationPrefix + "0.png", cv::IMREAD_GRAYSCALE);
    if (!first.empty()) {
      maskRows = first.rows;
      maskCols = first.cols;
      mask = cv::Mat(maskRows, maskCols, CV_8UC1, cv::Scalar(255));
    }
  }
  // With neither a mask nor a first calibration image there is no sphere to
  // locate; the calibration reader reports the real cause, the missing images.
  sphereBoundingBox = mask.empty() ? cv::Rect() : getBoundingBox(mask);
  loadCalibrationImages(
      calibrationImages, calibrationPrefix, maskCols, maskRows);
  loadDecodedModelImages(greyModelImages,
                         colourModelImages,
                         modelPrefix,
                         s,
                         maskCols,
                         maskRows,
                         width,
                         height,
                         model.get());
}
