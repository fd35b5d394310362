/*
 * Marks a pixel as object when its brightest value over all the model photographs reaches a
 * grey-level threshold. A mask image on disk takes precedence: if it reads and has the expected
 * size it is used, and otherwise control falls through to a build callback, which by default is
 * the threshold builder. That builder exists in two forms, one working on whole matrices and
 * returning a new mask, the other filling a caller's mask in row ranges on a thread pool; both
 * count a value equal to the threshold as object.
 */
#include "object_mask.hpp"

#include <algorithm>
#include <cstdint>
#include <opencv2/imgcodecs.hpp>

#include "file_io.hpp"
#include "image_sets.hpp"
#include "reporter.hpp"
#include "thread_pool.hpp"

cv::Mat maskFromImages(const std::vector<cv::Mat>& greyModelImages,
                       int threshold) {
  if (greyModelImages.empty() || greyModelImages.front().empty())
    return cv::Mat();
  const cv::Size size = greyModelImages.front().size();
  // A 16-bit set is compared at its depth: the threshold of 255 grey levels
  // times 257.
  const int type =
      greyModelImages.front().type() == CV_16UC1 ? CV_16UC1 : CV_8UC1;
  // With a threshold of 30 this gives 7710, which is also what an 8-bit 30 becomes when widened by
  // 257, so both depths cut at the same level.
  if (type == CV_16UC1) threshold *= 257;
  // A fresh matrix rather than the first image itself, since cv::Mat copies share pixels and the
  // running maximum would overwrite the caller's photograph.
  cv::Mat brightest = cv::Mat::zeros(size, type);
  for (const cv::Mat& image : greyModelImages) {
    if (image.type() != type || image.rows < size.height ||
        image.cols < size.width) {
      return cv::Mat();
    }
    // A larger image takes part with its top-left corner only; the size check above keeps the
    // rectangle inside it.
    cv::max(brightest, image(cv::Rect(cv::Point(0, 0), size)), brightest);
  }
  cv::Mat mask;
  cv::compare(brightest, threshold, mask, cv::CMP_GE);
  return mask;
}

namespace {

// Rows y0..y1 of the mask: the brightest value of each column over the
// images, against the threshold.
template <typename Value>
void maskRows(const std::vector<cv::Mat>& images,
              cv::Mat& mask,
              int threshold,
              int y0,
              int y1,
              std::vector<Value>& brightest) {
  const int cols = mask.cols;
  brightest.resize(cols);
  for (int y = y0; y < y1; ++y) {
    // The maximum restarts on each row; otherwise a bright pixel would mark the whole column below
    // it.
    std::fill(brightest.begin(), brightest.end(), Value(0));
    for (const cv::Mat& image : images) {
      const Value* row = image.ptr<Value>(y);
      for (int x = 0; x < cols; ++x)
        brightest[x] = std::max(brightest[x], row[x]);
    }
    uint8_t* out = mask.ptr<uint8_t>(y);
    for (int x = 0; x < cols; ++x) out[x] = brightest[x] >= threshold ? 255 : 0;
  }
}

}  // namespace

void maskFromImages(const std::vector<cv::Mat>& greyModelImages,
                    cv::Mat& mask,
                    ThreadPool& pool,
                    int threshold) {
  // Settled before any work is shared out, because maskRows takes row pointers by the chosen type
  // without checking type or size itself.
  const bool fits = [&] {
    if (greyModelImages.empty() || mask.type() != CV_8UC1) return false;
    const int type = greyModelImages.front().type();
    if (type != CV_8UC1 && type != CV_16UC1) return false;
    for (const cv::Mat& image : greyModelImages) {
      if (image.type() != type || image.rows < mask.rows ||
          image.cols < mask.cols)
        return false;
    }
    return true;
  }();
  if (!fits) {
    mask.setTo(0);
    return;
  }
  const bool deep = greyModelImages.front().type() == CV_16UC1;
  // Each range has its own buffer and writes only its own mask rows, so the tasks need no locking.
  pool.parallelFor(0, mask.rows, [&](int begin, int end) {
    if (deep) {
      std::vector<uint16_t> brightest;
      maskRows(greyModelImages, mask, threshold * 257, begin, end, brightest);
    } else {
      std::vector<uint8_t> brightest;
      maskRows(greyModelImages, mask, threshold, begin, end, brightest);
    }
  });
}

cv::Mat objectMask(const std::string& modelPrefix,
                   int s,
                   const std::vector<cv::Mat>& greyModelImages,
                   int width,
                   int height,
                   Reporter& reporter) {
  return objectMaskFromFile(
      modelPrefix + "mask.png", s, greyModelImages, width, height, reporter);
}

cv::Mat objectMaskFromFile(const std::string& path,
                           int s,
                           const std::vector<cv::Mat>& greyModelImages,
                           int width,
                           int height,
                           Reporter& reporter) {
  return objectMaskFromFile(
      path,
      s,
      [&greyModelImages] { return maskFromImages(greyModelImages); },
      width,
      height,
      reporter);
}

cv::Mat objectMaskFromFile(const std::string& path,
                           int s,
                           const std::function<cv::Mat()>& build,
                           int width,
                           int height,
                           Reporter& reporter) {
  // Something in the mask's place that is no file (a FIFO, a directory, a
  // device) is not read, but it was meant as the mask: the run goes on with
  // the built one, and says so.
  if (pathExists(path) && !isRegularFile(path)) {
    // Called only for the reason it leaves in `why`; the returned image is dropped.
    std::string why;
    readImage(path, cv::IMREAD_GRAYSCALE, &why);
    reporter.warning() << "Warning: The model mask " << path
                       << " cannot be read (" << why
                       << "); it is built from the model images." << std::endl;
  } else if (isRegularFile(path)) {
    std::string why;
    if (readMaskImage(path, &why).empty()) {
      reporter.warning() << "Warning: The model mask " << path
                         << " cannot be read (" << why
                         << "); it is built from the model images."
                         << std::endl;
    } else {
      // Height comes before width here, the reverse of this function's own parameters. Both are
      // compared with the mask after scaling by `s`, so they must be the scaled size.
      const cv::Mat read = loadModelMaskFile(path, s, height, width, reporter);
      if (read.rows == height && read.cols == width && read.type() == CV_8U)
        return read != 0;
      reporter.warning() << "Warning: The model mask " << path << " is "
                         << read.cols << " x " << read.rows
                         << " at this scale, not " << width << " x " << height
                         << "; it is built from the model images." << std::endl;
    }
  }
  cv::Mat built = build();
  if (!built.empty()) {
    reporter.info() << "The model mask has been built from the model images "
                       "(brightest grey level "
                    << kBackgroundThreshold << " or more).\n\n";
  }
  return built;
}

// Masks of 3 and 4 pixels sharing 2 have a union of 5 and give 0.4. Different sizes or empty
// matrices give 0, while two masks without a set pixel count as identical and give 1.
double maskIoU(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  // Brought to 0 or 255 first, because the bitwise AND of raw values such as 1 and 2 would be 0.
  const cv::Mat inA = a != 0, inB = b != 0;
  const double both = cv::countNonZero(inA & inB);
  const double either = cv::countNonZero(inA | inB);
  return either > 0 ? both / either : 1.0;
}
