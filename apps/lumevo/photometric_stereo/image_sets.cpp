#include "image_sets.hpp"

#include <algorithm>
#include <future>
#include <iostream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "decoder_grey.hpp"
#include "file_io.hpp"
#include "light_directions.hpp"
#include "set_decoder.hpp"

namespace {

// A numbered set ends at its first missing file without a word; a file that
// is there but cannot be decoded (cut short, a directory, a header that
// declares more pixels than the decoder allows) ends it too, but not
// silently. The decoder keeps no reason, so the one file is asked again.
void reportUnreadableMember(const std::string& path, int flags) {
  if (!pathExists(path)) return;
  std::string why;
  if (!readImage(path, flags, &why).empty()) return;
  std::cerr << "Warning: " << path << " could not be read (" << why
            << "); the set ends before it." << std::endl;
}

}  // namespace

bool reducesToSomething(cv::Size size, int s) {
  if (s <= 1) return size.width > 0 && size.height > 0;
  const double factor = 1.0 / s;
  return cvRound(size.width * factor) >= 1 &&
         cvRound(size.height * factor) >= 1;
}

cv::Mat loadCalibrationMask(const std::string& prefix, int& rows, int& cols) {
  const std::string path = prefix + "mask.png";
  std::string why;
  cv::Mat mask = readImage(path, cv::IMREAD_GRAYSCALE, &why);
  if (!mask.empty()) {
    std::cout << "The calibration mask has been loaded from " << path << "\n";
    rows = mask.rows;
    cols = mask.cols;
    return mask;
  }
  // A mask that is there but unreadable is no licence to take the whole
  // image for the sphere: that would move every light.
  if (pathExists(path)) {
    std::cerr << "Error: The calibration mask " << path
              << " could not be read (" << why << ")." << std::endl;
    rows = 0;
    cols = 0;
    return cv::Mat();
  }
  std::cout << "The calibration mask could not be found."
            << "\n";
  return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
}

cv::Rect getBoundingBox(cv::Mat mask) {
  std::vector<std::vector<cv::Point>> contours;
  if (!mask.empty()) {
    cv::Mat work = mask.clone();
    // Outer contours only: the outline of a hole (a dark spot on the sphere)
    // is no outline of the sphere.
    cv::findContours(work,
                     contours,
                     cv::RETR_EXTERNAL,
                     cv::CHAIN_APPROX_NONE,
                     cv::Point(0, 0));
  }
  if (contours.empty()) {
    std::cerr << "Error: The calibration mask has no non-zero pixel, so the "
                 "chrome sphere cannot be located."
              << std::endl;
    return cv::Rect();
  }
  // The sphere is the largest region; specks of noise beside it are not.
  size_t largest = 0;
  double largestArea = -1.0;
  for (size_t i = 0; i < contours.size(); ++i) {
    const double area = cv::contourArea(contours[i]);
    if (area > largestArea) {
      largest = i;
      largestArea = area;
    }
  }
  return cv::boundingRect(contours[largest]);
}

namespace {

// Where a held-once run measures the highlight of each calibration
// photograph: the sphere's box of those of the mask's size (the box lies
// inside them). The size of any other is all that is kept; the size checks
// then reject it.
struct HighlightBox {
  cv::Size frame;
  cv::Rect box;
};

// The measurement rides along with the decoded photograph's placeholder.
cv::Mat packedHighlight(const SphereHighlight& h) {
  return (cv::Mat_<double>(1, 8) << h.frame.width,
          h.frame.height,
          h.eightBit,
          h.saturated,
          h.brightest,
          h.m00,
          h.m10,
          h.m01);
}

SphereHighlight unpackedHighlight(const cv::Mat& packed) {
  const double* v = packed.ptr<double>(0);
  SphereHighlight h;
  h.frame = cv::Size(static_cast<int>(v[0]), static_cast<int>(v[1]));
  h.eightBit = v[2] != 0;
  h.saturated = v[3] != 0;
  h.brightest = v[4];
  h.m00 = v[5];
  h.m10 = v[6];
  h.m01 = v[7];
  return h;
}

// loadCalibrationImages; with `measure`, each photograph is measured on its
// decoding thread and only its highlight is appended to `highlights`.
void loadCalibrationSet(std::vector<cv::Mat>& images,
                        std::vector<SphereHighlight>* highlights,
                        const std::string& prefix,
                        int cols,
                        int rows,
                        const HighlightBox* measure,
                        cv::Size& firstFrame) {
  const size_t first = images.size();
  const size_t firstHighlight = highlights ? highlights->size() : 0;
  size_t kept = 0;
  firstFrame = cv::Size();
  DecodedTransform measureHighlight;
  if (measure != nullptr && highlights != nullptr) {
    const HighlightBox where = *measure;
    measureHighlight = [where](DecodedImages& decoded) {
      SphereHighlight h;
      h.frame = decoded[0].size();
      if (h.frame == where.frame && where.box.area() > 0)
        h = measureSphereHighlight(decoded[0], where.box);
      decoded[0] = cv::Mat(1, 1, CV_8UC1, cv::Scalar(0));
      decoded.push_back(packedHighlight(h));
    };
  }
  const std::vector<DecodedImages> decoded =
      decodeNumberedSet(prefix, {cv::IMREAD_GRAYSCALE}, measureHighlight);
  for (int i = 0;; ++i) {
    const std::string path = prefix + std::to_string(i) + ".png";
    cv::Mat image =
        i < static_cast<int>(decoded.size()) ? decoded[i][0] : cv::Mat();
    if (image.empty()) {
      reportUnreadableMember(path, cv::IMREAD_GRAYSCALE);
      std::cout << i << " calibration images have been loaded."
                << "\n";
      break;
    }
    const bool measured = measureHighlight && decoded[i].size() > 1;
    const SphereHighlight highlight =
        measured ? unpackedHighlight(decoded[i][1]) : SphereHighlight();
    const cv::Size frame = measured ? highlight.frame : image.size();
    if (kept == 0) firstFrame = frame;
    // The box and every light are found in one frame; a photograph of
    // another size would put the box somewhere else on it.
    if (kept > 0 && frame != firstFrame) {
      std::cerr << "Error: The calibration image " << path << " is "
                << frame.width << " x " << frame.height
                << ", but the first calibration image is " << firstFrame.width
                << " x " << firstFrame.height << "." << std::endl;
      images.resize(first);
      if (highlights) highlights->resize(firstHighlight);
      firstFrame = cv::Size();
      return;
    }
    if (measured) {
      highlights->push_back(highlight);
    } else {
      images.push_back(image);
    }
    ++kept;
  }
  if (kept == 0) {
    std::cerr << "Error: No calibration images could be loaded." << std::endl;
    return;
  }
  std::cout << "Calibration image resolution = " << cols << " x " << rows
            << "\n\n";
}

}  // namespace

void loadCalibrationImages(std::vector<cv::Mat>& images,
                           const std::string& prefix,
                           int cols,
                           int rows) {
  cv::Size firstFrame;
  loadCalibrationSet(images, nullptr, prefix, cols, rows, nullptr, firstFrame);
}

namespace {

// Every file of the model set decodes at once, grey derived from colour
// where that is the decoder's own grey, each image reduced by 1/s on its
// decoding thread.
std::vector<DecodedImages> decodeModelSet(const std::string& prefix,
                                          int s,
                                          bool heldOnce) {
  // At scale 1 a grey derived from the colour image is the grey of the file;
  // a reduced grey is not the grey of the reduced colour image.
  if (s <= 1) {
    return decodeGreyAndColourSet(
        prefix,
        ImageTransform(),
        heldOnce ? DerivableGrey::kLeftEmpty : DerivableGrey::kKept);
  }
  return decodeGreyAndColourSet(prefix, [s](cv::Mat& image) {
    // cv::resize aborts on a size that rounds to nothing; such an image is
    // dropped here and named by the loop that finds the set ended.
    if (!reducesToSomething(image.size(), s)) {
      image.release();
      return;
    }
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
                            const std::vector<DecodedImages>& decoded,
                            bool greyMayBeLeft = false) {
  const size_t first = colourImages.size();
  int count = 0;
  for (int i = 0;; ++i) {
    const std::string path = prefix + std::to_string(i) + ".png";
    const bool read = i < static_cast<int>(decoded.size());
    cv::Mat grey = read ? decoded[i][0] : cv::Mat();
    cv::Mat colour = read ? decoded[i][1] : cv::Mat();
    // A held-once set leaves the grey empty where it is derived from the
    // colour image; an index of the set always has its colour image.
    if ((grey.empty() && !greyMayBeLeft) || colour.empty()) {
      // The decoder keeps no reason, so the one file that ended the set is
      // read again, once: a scale that reduces it to nothing is an error,
      // a file that is there but cannot be read is named.
      if (pathExists(path)) {
        std::string why;
        const cv::Mat whole = readImage(path, cv::IMREAD_COLOR, &why);
        if (whole.empty()) {
          std::cerr << "Warning: " << path << " could not be read (" << why
                    << "); the set ends before it." << std::endl;
        } else if (s > 1 && !reducesToSomething(whole.size(), s)) {
          std::cerr << "Error: The scale factor " << s << " reduces the "
                    << whole.cols << " x " << whole.rows << " model image "
                    << path << " to nothing." << std::endl;
          greyImages.resize(first);
          colourImages.resize(first);
          return;
        }
      }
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
                         decodeModelSet(prefix, s, false));
}

bool greyLeftToDerive(const std::vector<cv::Mat>& greyImages) {
  for (const cv::Mat& grey : greyImages) {
    if (grey.empty()) return true;
  }
  return false;
}

void deriveLeftGrey(std::vector<cv::Mat>& greyImages,
                    const std::vector<cv::Mat>& colourImages) {
  const int count =
      static_cast<int>(std::min(greyImages.size(), colourImages.size()));
  cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      if (greyImages[k].empty())
        greyImages[k] = decoderGreyFromColour(colourImages[k]);
    }
  });
}

cv::Mat loadModelMask(const std::string& prefix, int s, int rows, int cols) {
  const std::string path = prefix + "mask.png";
  cv::Mat mask = readImage(path, cv::IMREAD_GRAYSCALE);
  if (!mask.empty() && s > 1 && !reducesToSomething(mask.size(), s)) {
    mask.release();
  }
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

namespace {

void loadImageSets(int& width,
                   int& height,
                   int s,
                   std::vector<cv::Mat>& colourModelImages,
                   const std::string& calibrationPrefix,
                   std::vector<cv::Mat>& calibrationImages,
                   std::vector<SphereHighlight>* sphereHighlights,
                   const std::string& modelPrefix,
                   std::vector<cv::Mat>& greyModelImages,
                   cv::Rect& sphereBoundingBox) {
  const bool heldOnce = sphereHighlights != nullptr;
  // The model set decodes while the mask and the calibration set are read;
  // its lines are printed in their place afterwards.
  std::future<std::vector<DecodedImages>> model;
  try {
    model = std::async(std::launch::async,
                       decodeModelSet,
                       std::string(modelPrefix),
                       s,
                       heldOnce);
  } catch (const std::system_error&) {
    model = std::async(std::launch::deferred,
                       decodeModelSet,
                       std::string(modelPrefix),
                       s,
                       heldOnce);
  }
  int maskRows = 0;
  int maskCols = 0;
  cv::Mat mask = loadCalibrationMask(calibrationPrefix, maskRows, maskCols);
  // An unreadable mask has been reported; without it the sphere is not
  // located, and the calibration images are still read for their own report.
  const bool maskUnreadable =
      mask.empty() && pathExists(calibrationPrefix + "mask.png");
  if (mask.empty() && !maskUnreadable) {
    // Without a mask file the sphere may lie anywhere in the calibration
    // photographs: the substitute takes the first one's size, so the box is
    // the whole image and stays inside every calibration image.
    cv::Mat first =
        readImage(calibrationPrefix + "0.png", cv::IMREAD_GRAYSCALE);
    if (!first.empty()) {
      maskRows = first.rows;
      maskCols = first.cols;
      mask = cv::Mat(maskRows, maskCols, CV_8UC1, cv::Scalar(255));
    }
  }
  // With neither a mask nor a first calibration image there is no sphere to
  // locate; the calibration reader reports the real cause, the missing images.
  sphereBoundingBox = mask.empty() ? cv::Rect() : getBoundingBox(mask);
  HighlightBox where;
  where.frame = mask.size();
  where.box = sphereBoundingBox;
  cv::Size firstFrame;
  loadCalibrationSet(calibrationImages,
                     sphereHighlights,
                     calibrationPrefix,
                     maskCols,
                     maskRows,
                     heldOnce ? &where : nullptr,
                     firstFrame);
  const bool calibrationRead =
      heldOnce ? !sphereHighlights->empty() : !calibrationImages.empty();
  if (calibrationRead && !mask.empty() && mask.size() != firstFrame) {
    std::cerr << "Error: The calibration mask " << calibrationPrefix
              << "mask.png is " << mask.cols << " x " << mask.rows
              << ", but the calibration images are " << firstFrame.width
              << " x " << firstFrame.height << "." << std::endl;
    sphereBoundingBox = cv::Rect();
  }
  loadDecodedModelImages(greyModelImages,
                         colourModelImages,
                         modelPrefix,
                         s,
                         maskCols,
                         maskRows,
                         width,
                         height,
                         model.get(),
                         heldOnce);
}

}  // namespace

void loadImages(int& width,
                int& height,
                int s,
                std::vector<cv::Mat>& colourModelImages,
                const std::string& calibrationPrefix,
                std::vector<cv::Mat>& calibrationImages,
                const std::string& modelPrefix,
                std::vector<cv::Mat>& greyModelImages,
                cv::Rect& sphereBoundingBox) {
  loadImageSets(width,
                height,
                s,
                colourModelImages,
                calibrationPrefix,
                calibrationImages,
                nullptr,
                modelPrefix,
                greyModelImages,
                sphereBoundingBox);
}

void loadImagesHeldOnce(int& width,
                        int& height,
                        int s,
                        std::vector<cv::Mat>& colourModelImages,
                        const std::string& calibrationPrefix,
                        std::vector<SphereHighlight>& sphereHighlights,
                        const std::string& modelPrefix,
                        std::vector<cv::Mat>& greyModelImages,
                        cv::Rect& sphereBoundingBox) {
  std::vector<cv::Mat> unused;
  loadImageSets(width,
                height,
                s,
                colourModelImages,
                calibrationPrefix,
                unused,
                &sphereHighlights,
                modelPrefix,
                greyModelImages,
                sphereBoundingBox);
}
