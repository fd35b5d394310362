#include "image_sets.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "banded_set.hpp"
#include "file_io.hpp"
#include "light_checks.hpp"
#include "light_directions.hpp"
#include "png_header.hpp"
#include "set_decoder.hpp"
#include "thread_pool.hpp"

namespace {

// "missing", and which directory is missing too when the set's own is: the
// usual cause is a data root or set name that points nowhere.
std::string missingReason(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "missing";
  const std::string directory = path.substr(0, slash + 1);
  std::error_code ignored;
  if (std::filesystem::is_directory(directory, ignored)) return "missing";
  return "missing (there is no directory " + directory + ")";
}

// A numbered set ends at its first missing file without a word; a file that
// is there but cannot be decoded (cut short, a directory, a header that
// declares more pixels than the decoder allows) ends it too, but not
// silently. The decoder keeps no reason, so the one file is asked again.
// Returns why the file was not read ("missing" when it is not there).
std::string reportUnreadableMember(const std::string& path,
                                   int flags,
                                   Reporter& reporter) {
  if (!pathExists(path)) return missingReason(path);
  std::string why;
  if (!readImage(path, flags, &why).empty()) return std::string();
  reporter.warning() << "Warning: " << path << " could not be read (" << why
                     << "); the set ends before it." << std::endl;
  return why;
}

// The line after "No ... images could be loaded.": the file the set starts
// with and why it was not read, so that a wrong data root or set name shows
// at once.
void reportFirstMember(const char* set,
                       const std::string& path,
                       const std::string& why,
                       Reporter& reporter) {
  reporter.error() << "Error: The first " << set << " image tried, " << path
                   << ", "
                   << (why.rfind("missing", 0) == 0
                           ? "is " + why
                           : "could not be read (" + why + ")")
                   << "." << std::endl;
}

}  // namespace

cv::Mat readMaskImage(const std::string& path, std::string* why) {
  DeclaredImage declared;
  if (!probeImageHeader(path, declared) || declared.bitDepth != 16)
    return readImage(path, cv::IMREAD_GRAYSCALE, why);
  const cv::Mat read =
      readImage(path, cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR, why);
  if (read.empty() || read.depth() != CV_16U) {
    // Not what its header said; read as any 8-bit mask.
    return read.empty() ? read : readImage(path, cv::IMREAD_GRAYSCALE, why);
  }
  std::vector<cv::Mat> channels;
  cv::split(read, channels);
  cv::Mat inside = channels.front() != 0;
  for (std::size_t c = 1; c < channels.size(); ++c) inside |= channels[c] != 0;
  return inside;
}

bool reducesToSomething(cv::Size size, int s) {
  if (s <= 1) return size.width > 0 && size.height > 0;
  const double factor = 1.0 / s;
  return cvRound(size.width * factor) >= 1 &&
         cvRound(size.height * factor) >= 1;
}

cv::Mat loadCalibrationMask(const std::string& prefix,
                            int& rows,
                            int& cols,
                            Reporter& reporter) {
  const std::string path = prefix + "mask.png";
  std::string why;
  cv::Mat mask = readMaskImage(path, &why);
  if (!mask.empty()) {
    reporter.info() << "The calibration mask has been loaded from " << path
                    << "\n";
    rows = mask.rows;
    cols = mask.cols;
    return mask;
  }
  // A mask that is there but unreadable is no licence to take the whole
  // image for the sphere: that would move every light.
  if (pathExists(path)) {
    reporter.error() << "Error: The calibration mask " << path
                     << " could not be read (" << why << ")." << std::endl;
    rows = 0;
    cols = 0;
    return cv::Mat();
  }
  reporter.info() << "The calibration mask could not be found."
                  << "\n";
  return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
}

cv::Rect getBoundingBox(cv::Mat mask, Reporter& reporter) {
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
    reporter.error() << "Error: The calibration mask has no non-zero pixel, so "
                        "the chrome sphere cannot be located."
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

// Where the loader measures the highlight of each calibration photograph:
// the sphere's box of those of the mask's size (the box lies inside them).
// The size of any other is all that is measured; the size checks then reject
// it.
struct HighlightBox {
  cv::Size frame;
  cv::Rect box;
};

// The files the decoder will consider, an upper bound of the set's count.
int countNumberedFiles(const std::string& prefix) {
  int count = 0;
  while (isRegularFile(prefix + std::to_string(count) + ".png")) ++count;
  return count;
}

// loadCalibrationImages; with `measure`, each photograph is also measured on
// its decoding thread (highlights[i] for image i), and it is kept only with
// `keepImages`. `whenDecoded` (may be empty) is called once the set is decoded,
// before its lines. Returns the count of the set, 0 when it was rejected.
std::size_t loadCalibrationSet(std::vector<cv::Mat>& images,
                               std::vector<SphereHighlight>& highlights,
                               const std::string& prefix,
                               int cols,
                               int rows,
                               const HighlightBox* measure,
                               bool keepImages,
                               cv::Size& firstFrame,
                               ThreadPool& pool,
                               Reporter& reporter,
                               const std::function<void()>& whenDecoded = {}) {
  const size_t first = images.size();
  const size_t firstHighlight = highlights.size();
  size_t kept = 0;
  firstFrame = cv::Size();
  // One slot per index, each written by its own index's task only.
  std::vector<SphereHighlight> measured;
  DecodedTransform measureHighlight;
  if (measure != nullptr) {
    const HighlightBox where = *measure;
    measured.resize(static_cast<std::size_t>(countNumberedFiles(prefix)));
    measureHighlight = [where, keepImages, &measured](int index,
                                                      DecodedImages& decoded) {
      if (static_cast<std::size_t>(index) >= measured.size()) return false;
      SphereHighlight h;
      h.frame = decoded[0].size();
      if (h.frame == where.frame && where.box.area() > 0)
        h = measureSphereHighlight(decoded[0], where.box);
      measured[static_cast<std::size_t>(index)] = h;
      if (!keepImages) decoded[0].release();
      return true;
    };
  }
  // A 16-bit chrome photograph keeps its depth, so that its highlight is
  // found among the values that are saturated at that depth; an 8-bit one
  // decodes as it always has.
  const int greyMode = cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH;
  const std::vector<DecodedImages> decoded =
      decodeNumberedSet(pool, prefix, {greyMode}, measureHighlight);
  if (whenDecoded) whenDecoded();
  std::string firstWhy;
  for (int i = 0;; ++i) {
    const std::string path = prefix + std::to_string(i) + ".png";
    if (i >= static_cast<int>(decoded.size())) {
      firstWhy = reportUnreadableMember(path, cv::IMREAD_GRAYSCALE, reporter);
      reporter.info() << i << " calibration images have been loaded."
                      << "\n";
      break;
    }
    const cv::Mat& image = decoded[i][0];
    const SphereHighlight highlight =
        measure ? measured[static_cast<std::size_t>(i)] : SphereHighlight();
    const cv::Size frame = measure ? highlight.frame : image.size();
    if (kept == 0) firstFrame = frame;
    // The box and every light are found in one frame; a photograph of
    // another size would put the box somewhere else on it.
    if (kept > 0 && frame != firstFrame) {
      reporter.error() << "Error: The calibration image " << path << " is "
                       << frame.width << " x " << frame.height
                       << ", but the first calibration image is "
                       << firstFrame.width << " x " << firstFrame.height << "."
                       << std::endl;
      images.resize(first);
      highlights.resize(firstHighlight);
      firstFrame = cv::Size();
      return 0;
    }
    if (measure) highlights.push_back(highlight);
    if (keepImages) images.push_back(image);
    ++kept;
  }
  if (kept == 0) {
    reporter.error() << "Error: No calibration images could be loaded."
                     << std::endl;
    reportFirstMember("calibration", prefix + "0.png", firstWhy, reporter);
    return 0;
  }
  reporter.info() << "Calibration image resolution = " << cols << " x " << rows
                  << "\n\n";
  return kept;
}

}  // namespace

void loadCalibrationImages(std::vector<cv::Mat>& images,
                           const std::string& prefix,
                           int cols,
                           int rows,
                           Reporter& reporter) {
  ThreadPool pool;
  std::vector<SphereHighlight> unused;
  cv::Size firstFrame;
  loadCalibrationSet(images,
                     unused,
                     prefix,
                     cols,
                     rows,
                     nullptr,
                     true,
                     firstFrame,
                     pool,
                     reporter);
}

namespace {

// Every file of the model set decodes at once, grey derived from colour
// where that is the decoder's own grey, each image reduced by 1/s on its
// decoding thread.
std::vector<GreyAndColour> decodeModelSet(
    ThreadPool& pool,
    const std::string& prefix,
    int s,
    bool heldOnce,
    const std::vector<std::string>& paths = {}) {
  auto decode = [&](const ImageTransform& transform, DerivableGrey derivable) {
    return paths.empty()
               ? decodeGreyAndColourSet(pool, prefix, transform, derivable)
               : decodeGreyAndColourFiles(pool, paths, transform, derivable);
  };
  // At scale 1 a grey derived from the colour image is the grey of the file;
  // a reduced grey is not the grey of the reduced colour image.
  if (s <= 1) {
    return decode(ImageTransform(),
                  heldOnce ? DerivableGrey::kMarked : DerivableGrey::kKept);
  }
  const ImageTransform reduce = [s](cv::Mat& image) {
    // cv::resize aborts on a size that rounds to nothing; such an image is
    // dropped here and named by the loop that finds the set ended.
    if (!reducesToSomething(image.size(), s)) {
      image.release();
      return;
    }
    const double factor = 1.0 / s;
    cv::resize(image, image, cv::Size(0, 0), factor, factor, cv::INTER_AREA);
  };
  return decode(reduce, DerivableGrey::kKept);
}

// The file of model image i: the numbered one, or the i-th named one (empty
// past the end of the names, where the set ended as it should).
std::string modelPath(const std::string& prefix,
                      const std::vector<std::string>& paths,
                      int i) {
  if (paths.empty()) return prefix + std::to_string(i) + ".png";
  return i < static_cast<int>(paths.size()) ? paths[i] : std::string();
}

// loadModelImages over the set's decoded images; `sources` (when given)
// receives how each appended grey is held.
void loadDecodedModelImages(std::vector<cv::Mat>& greyImages,
                            std::vector<cv::Mat>& colourImages,
                            std::vector<GreySource>* sources,
                            const std::string& prefix,
                            const std::vector<std::string>& paths,
                            int s,
                            int unscaledCols,
                            int unscaledRows,
                            int& width,
                            int& height,
                            const std::vector<GreyAndColour>& decoded,
                            Reporter& reporter) {
  const size_t first = colourImages.size();
  const size_t firstSource = sources ? sources->size() : 0;
  auto dropAppended = [&] {
    greyImages.resize(first);
    colourImages.resize(first);
    if (sources) sources->resize(firstSource);
  };
  int count = 0;
  std::string firstWhy;
  for (int i = 0;; ++i) {
    const std::string path = modelPath(prefix, paths, i);
    if (i >= static_cast<int>(decoded.size())) {
      // The decoder keeps no reason, so the one file that ended the set is
      // read again, once: a scale that reduces it to nothing is an error,
      // a file that is there but cannot be read is named.
      firstWhy = path.empty() ? std::string() : missingReason(path);
      if (!path.empty() && pathExists(path)) {
        std::string why;
        const cv::Mat whole = readImage(path, cv::IMREAD_COLOR, &why);
        firstWhy = why;
        if (whole.empty()) {
          reporter.warning()
              << "Warning: " << path << " could not be read (" << why
              << "); the set ends before it." << std::endl;
        } else if (s > 1 && !reducesToSomething(whole.size(), s)) {
          reporter.error() << "Error: The scale factor " << s << " reduces the "
                           << whole.cols << " x " << whole.rows
                           << " model image " << path << " to nothing."
                           << std::endl;
          dropAppended();
          return;
        }
      }
      reporter.info() << i << " model images have been loaded."
                      << "\n";
      break;
    }
    const GreyAndColour& image = decoded[i];
    // Every later stage addresses all images with the first one's size, so a
    // mismatch would read outside the smaller image.
    if (colourImages.size() > first &&
        image.colour.depth() != colourImages[first].depth()) {
      const auto bits = [](const cv::Mat& m) {
        return m.depth() == CV_16U ? "16-bit" : "8-bit";
      };
      reporter.error() << "Error: The model image " << path << " is "
                       << bits(image.colour)
                       << ", but the first model image is "
                       << bits(colourImages[first]) << "." << std::endl;
      dropAppended();
      return;
    }
    if (colourImages.size() > first &&
        image.colour.size() != colourImages[first].size()) {
      reporter.error() << "Error: The model image " << path << " is "
                       << image.colour.cols << " x " << image.colour.rows
                       << " after scaling, but the first model image is "
                       << colourImages[first].cols << " x "
                       << colourImages[first].rows << "." << std::endl;
      dropAppended();
      return;
    }
    greyImages.push_back(image.grey);
    colourImages.push_back(image.colour);
    if (sources) sources->push_back(image.greySource);
    ++count;
    // One line per photograph: progress, which --quiet leaves out.
    reporter.progress() << "Loaded model image " << count << "\n";
  }
  if (count == 0) {
    reporter.error() << "Error: No model images could be loaded." << std::endl;
    // The file tried first: the first one named, or number 0 of the set.
    reportFirstMember("model", modelPath(prefix, paths, 0), firstWhy, reporter);
    return;
  }
  width = colourImages[first].cols;
  height = colourImages[first].rows;
  if (s > 1) {
    reporter.info() << "Original image resolution = " << unscaledCols << " x "
                    << unscaledRows << "\n"
                    << "Scaled image resolution = " << width << " x " << height
                    << "\n";
  } else {
    reporter.info() << "Image resolution = " << width << " x " << height
                    << "\n";
  }
  reporter.info() << "\n";
}

// loadDecodedModelImages over a set held open: the same lines, from the
// sizes and depths the files declare. A mismatch empties the set.
void loadBandedModelImages(BandedModelSet& set,
                           const std::string& prefix,
                           const std::vector<std::string>& paths,
                           int& width,
                           int& height,
                           Reporter& reporter) {
  int count = 0;
  std::string firstWhy;
  for (int i = 0;; ++i) {
    const std::string path = modelPath(prefix, paths, i);
    if (i >= set.count()) {
      firstWhy = path.empty() ? std::string() : missingReason(path);
      if (!path.empty() && pathExists(path)) {
        std::string why;
        const cv::Mat whole = readImage(path, cv::IMREAD_COLOR, &why);
        firstWhy = why;
        if (whole.empty()) {
          reporter.warning()
              << "Warning: " << path << " could not be read (" << why
              << "); the set ends before it." << std::endl;
        }
      }
      reporter.info() << i << " model images have been loaded."
                      << "\n";
      break;
    }
    const auto bits = [](int type) {
      return CV_MAT_DEPTH(type) == CV_16U ? "16-bit" : "8-bit";
    };
    if (i > 0 && CV_MAT_DEPTH(set.type(i)) != CV_MAT_DEPTH(set.type(0))) {
      reporter.error() << "Error: The model image " << path << " is "
                       << bits(set.type(i)) << ", but the first model image is "
                       << bits(set.type(0)) << "." << std::endl;
      set.truncate(0);
      return;
    }
    if (i > 0 && set.size(i) != set.size(0)) {
      reporter.error() << "Error: The model image " << path << " is "
                       << set.size(i).width << " x " << set.size(i).height
                       << " after scaling, but the first model image is "
                       << set.size(0).width << " x " << set.size(0).height
                       << "." << std::endl;
      set.truncate(0);
      return;
    }
    ++count;
    reporter.progress() << "Loaded model image " << count << "\n";
  }
  if (count == 0) {
    reporter.error() << "Error: No model images could be loaded." << std::endl;
    reportFirstMember("model", modelPath(prefix, paths, 0), firstWhy, reporter);
    return;
  }
  width = set.size(0).width;
  height = set.size(0).height;
  reporter.info() << "Image resolution = " << width << " x " << height << "\n";
  reporter.info() << "\n";
}

// The files of the model set in light order, as far as they exist.
std::vector<std::string> modelFiles(const std::string& prefix,
                                    const std::vector<std::string>& paths) {
  if (!paths.empty()) return paths;
  std::vector<std::string> files;
  const int count = countNumberedFiles(prefix);
  for (int i = 0; i < count; ++i) files.push_back(modelPath(prefix, paths, i));
  return files;
}

}  // namespace

void loadModelImages(std::vector<cv::Mat>& greyImages,
                     std::vector<cv::Mat>& colourImages,
                     const std::string& prefix,
                     int s,
                     int& unscaledCols,
                     int& unscaledRows,
                     int& width,
                     int& height,
                     Reporter& reporter) {
  ThreadPool pool;
  loadDecodedModelImages(greyImages,
                         colourImages,
                         nullptr,
                         prefix,
                         {},
                         s,
                         unscaledCols,
                         unscaledRows,
                         width,
                         height,
                         decodeModelSet(pool, prefix, s, false),
                         reporter);
}

cv::Mat loadModelMask(
    const std::string& prefix, int s, int rows, int cols, Reporter& reporter) {
  return loadModelMaskFile(prefix + "mask.png", s, rows, cols, reporter);
}

cv::Mat loadModelMaskFile(
    const std::string& path, int s, int rows, int cols, Reporter& reporter) {
  cv::Mat mask = readMaskImage(path);
  if (!mask.empty() && s > 1 && !reducesToSomething(mask.size(), s)) {
    mask.release();
  }
  if (!mask.empty()) {
    reporter.info() << "The model mask has been loaded from " << path << "\n\n";
    if (s != 1) {
      const double factor = 1.0 / s;
      cv::resize(mask, mask, cv::Size(0, 0), factor, factor, cv::INTER_NEAREST);
    }
    return mask;
  }
  reporter.info() << "The model mask could not be found. No mask will be used."
                  << "\n\n";
  return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
}

namespace {

const std::string& photographPrefixOf(const LoadRequest& request) {
  return request.photographPrefix.empty() ? request.modelPrefix
                                          : request.photographPrefix;
}

void recordModelPaths(const LoadRequest& request, LoadedSets& sets) {
  sets.modelPaths.clear();
  for (int i = 0; i < sets.modelCount(); ++i) {
    sets.modelPaths.push_back(
        modelPath(photographPrefixOf(request), request.modelPaths, i));
  }
}

// A set of named photographs must be read whole: one that ends early would
// pair the photographs after the gap with the wrong lights.
bool modelSetComplete(const LoadRequest& request,
                      const LoadedSets& sets,
                      Reporter& reporter,
                      std::string* why) {
  const std::size_t named = request.modelPaths.size();
  const std::size_t held = static_cast<std::size_t>(sets.modelCount());
  if (held == 0) {
    if (why) *why = "photometric stereo needs at least one model image.";
    return false;
  }
  if (named > 0 && held != named) {
    reporter.error() << "Error: Only " << held << " of the " << named
                     << " photographs named could be read; the first that "
                        "could not is "
                     << request.modelPaths[held] << "." << std::endl;
    if (why) *why = "every photograph named must be read.";
    return false;
  }
  return true;
}

}  // namespace

int LoadedSets::modelCount() const {
  return bandedModelSet ? bandedModelSet->count()
                        : static_cast<int>(colourModelImages.size());
}

bool loadSets(const LoadRequest& request, LoadedSets& sets, std::string* why) {
  Reporter& reporter = request.reporter;
  ThreadPool& pool = request.pool;
  const std::string& calibrationPrefix = request.calibrationPrefix;
  sets = LoadedSets();
  sets.modelPrefix = request.modelPrefix;
  sets.s = request.s;
  sets.maskPath = request.modelMaskPath;
  // The model set decodes while the mask and the calibration set are read;
  // its lines are reported in their place afterwards.
  // Held open instead, the set is only opened here (headers read, files
  // walked), and decoded band by band by the stage.
  const bool banded = request.bandedModelSet && request.s == 1;
  std::future<std::vector<GreyAndColour>> model;
  std::future<std::shared_ptr<BandedModelSet>> opened;
  if (banded) {
    opened = pool.submit([&pool,
                          files = modelFiles(photographPrefixOf(request),
                                             request.modelPaths)] {
      // The stage's first bands decode while the calibration set is
      // read and the lights are found.
      std::shared_ptr<BandedModelSet> set = BandedModelSet::open(pool, files);
      set->startReadAhead(pool);
      return set;
    });
  } else {
    model = pool.submit([&pool,
                         prefix = photographPrefixOf(request),
                         s = request.s,
                         heldOnce = !request.keepCalibrationImages,
                         paths = request.modelPaths] {
      return decodeModelSet(pool, prefix, s, heldOnce, paths);
    });
  }
  auto reportModelSet = [&](int unscaledCols, int unscaledRows) {
    if (banded) {
      sets.bandedModelSet = opened.get();
      loadBandedModelImages(*sets.bandedModelSet,
                            photographPrefixOf(request),
                            request.modelPaths,
                            sets.width,
                            sets.height,
                            reporter);
      return;
    }
    loadDecodedModelImages(sets.greyModelImages,
                           sets.colourModelImages,
                           &sets.greySources,
                           photographPrefixOf(request),
                           request.modelPaths,
                           request.s,
                           unscaledCols,
                           unscaledRows,
                           sets.width,
                           sets.height,
                           model.get(),
                           reporter);
  };
  if (!request.readCalibrationSet) {
    // The lights are known: the model set is all there is to read.
    int unscaledCols = 0;
    int unscaledRows = 0;
    const std::string first =
        modelPath(photographPrefixOf(request), request.modelPaths, 0);
    PngHeader header;
    if (readPngHeader(first, header)) {
      unscaledCols = static_cast<int>(header.width);
      unscaledRows = static_cast<int>(header.height);
    }
    reportModelSet(unscaledCols, unscaledRows);
    recordModelPaths(request, sets);
    return modelSetComplete(request, sets, reporter, why);
  }
  int maskRows = 0;
  int maskCols = 0;
  cv::Mat mask =
      loadCalibrationMask(calibrationPrefix, maskRows, maskCols, reporter);
  // An unreadable mask has been reported; without it the sphere is not
  // located, and the calibration images are still read for their own report.
  const bool maskUnreadable =
      mask.empty() && pathExists(calibrationPrefix + "mask.png");
  const bool maskRead = !mask.empty();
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
  sets.sphereBoundingBox =
      mask.empty() ? cv::Rect() : getBoundingBox(mask, reporter);
  // The sphere's plausibility and outline are made on the pool while the
  // calibration photographs decode, which needs only the box; the warning is
  // said in its place, before the set's lines.
  struct SphereJudgement {
    std::vector<ReportEvent> lines;
    SphereOutline outline;
  };
  const bool judge =
      !mask.empty() && pathExists(calibrationPrefix + "mask.png");
  const bool outline = maskRead && !sets.sphereBoundingBox.empty();
  std::future<SphereJudgement> judgement;
  if (judge || outline) {
    judgement = pool.submit([judge,
                             outline,
                             maskPath = calibrationPrefix + "mask.png",
                             mask,
                             box = sets.sphereBoundingBox] {
      SphereJudgement made;
      if (judge) {
        Reporter recorded;
        ReportRecorder recorder(recorded, false);
        sphereRegionPlausible(maskPath, mask, box, recorded);
        made.lines = recorder.events();
      }
      if (outline) made.outline = sphereOutlineOf(mask, box);
      return made;
    });
  }
  const auto judged = [&] {
    if (!judgement.valid()) return;
    SphereJudgement made = judgement.get();
    for (const ReportEvent& line : made.lines)
      reporter.report(line.kind, line.text);
    sets.sphereOutline = made.outline;
  };
  HighlightBox where;
  where.frame = mask.size();
  where.box = sets.sphereBoundingBox;
  cv::Size firstFrame;
  const std::size_t calibrationCount =
      loadCalibrationSet(sets.calibrationImages,
                         sets.highlights,
                         calibrationPrefix,
                         maskCols,
                         maskRows,
                         &where,
                         request.keepCalibrationImages,
                         firstFrame,
                         pool,
                         reporter,
                         judged);
  judged();
  if (calibrationCount > 0 && !mask.empty() && mask.size() != firstFrame) {
    reporter.error() << "Error: The calibration mask " << calibrationPrefix
                     << "mask.png is " << mask.cols << " x " << mask.rows
                     << ", but the calibration images are " << firstFrame.width
                     << " x " << firstFrame.height << "." << std::endl;
    sets.sphereBoundingBox = cv::Rect();
    sets.sphereOutline = SphereOutline();
  }
  reportModelSet(maskCols, maskRows);
  // Later stages need what these report as missing; going on would only
  // report more errors or address images that do not exist.
  const char* missing = nullptr;
  if (sets.highlights.empty()) {
    missing = "the light directions need at least one calibration image.";
  } else if (sets.sphereBoundingBox.area() == 0) {
    missing = "the calibration mask does not locate the chrome sphere.";
  } else if (sets.modelCount() == 0) {
    missing = "photometric stereo needs at least one model image.";
  }
  if (missing != nullptr) {
    if (why) *why = missing;
    return false;
  }
  recordModelPaths(request, sets);
  return modelSetComplete(request, sets, reporter, why);
}

void loadImages(int& width,
                int& height,
                int s,
                std::vector<cv::Mat>& colourModelImages,
                const std::string& calibrationPrefix,
                std::vector<cv::Mat>& calibrationImages,
                const std::string& modelPrefix,
                std::vector<cv::Mat>& greyModelImages,
                cv::Rect& sphereBoundingBox,
                Reporter& reporter) {
  ThreadPool pool;
  LoadRequest request(reporter, pool);
  request.calibrationPrefix = calibrationPrefix;
  request.modelPrefix = modelPrefix;
  request.s = s;
  request.keepCalibrationImages = true;
  LoadedSets sets;
  loadSets(request, sets, nullptr);
  if (!sets.colourModelImages.empty()) {
    width = sets.width;
    height = sets.height;
  }
  colourModelImages.insert(colourModelImages.end(),
                           sets.colourModelImages.begin(),
                           sets.colourModelImages.end());
  greyModelImages.insert(greyModelImages.end(),
                         sets.greyModelImages.begin(),
                         sets.greyModelImages.end());
  calibrationImages.insert(calibrationImages.end(),
                           sets.calibrationImages.begin(),
                           sets.calibrationImages.end());
  sphereBoundingBox = sets.sphereBoundingBox;
}
