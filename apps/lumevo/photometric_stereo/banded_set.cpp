#include "banded_set.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>

#include "decoder_grey.hpp"
#include "file_io.hpp"
#include "png_rows.hpp"
#include "thread_pool.hpp"
#include "tiff_rows.hpp"

namespace {

// Where a photograph's grey rows come from.
enum class GreyFrom {
  // greyFromDeepColour of its 16-bit colour rows.
  kDeep,
  // decoderGreyFromColour of its colour rows, the decoder's own grey.
  kDerived,
  // tiffGreyRow of an 8-bit TIFF's colour rows: its grey and its colour come
  // from one conversion in the decoder.
  kTiff,
  // A reader of its own in grey, or the grey decoded whole.
  kDecoded,
};

bool sameRows(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

struct BandedModelSet::File {
  cv::Size size;
  int type = 0;
  // Streamed when the reader is open; otherwise served from the whole image.
  PngRowReader colourRows;
  bool colourStreamed = false;
  // A TIFF's rows, streamed in place of the PNG reader's.
  TiffRowReader tiffRows;
  bool tiffStreamed = false;
  cv::Mat wholeColour;
  GreyFrom greyFrom = GreyFrom::kDecoded;
  PngRowReader greyRows;
  bool greyStreamed = false;
  cv::Mat wholeGrey;
  // File 0's decoded grey is held against the derived one, band by band.
  bool checked = false;
};

BandedModelSet::~BandedModelSet() = default;

cv::Size BandedModelSet::size(int i) const { return files_[i]->size; }
int BandedModelSet::type(int i) const { return files_[i]->type; }
const std::string& BandedModelSet::path(int i) const { return paths_[i]; }

void BandedModelSet::truncate(int count) {
  if (count < static_cast<int>(files_.size())) files_.resize(count);
}

bool BandedModelSet::openFile(int index, bool deriveGrey, std::string* why) {
  const std::string& path = paths_[index];
  auto file = std::make_unique<File>();
  // File 0 is read by two decoders (its grey is checked against the derived
  // one); its bytes are read from disk once and shared between them.
  std::shared_ptr<const std::vector<unsigned char>> bytes;
  if (index == 0 && deriveGrey && !signature_.empty()) {
    if (!withinPixelBudget(path, why)) return false;
    std::error_code ignored;
    const auto fileSize = std::filesystem::file_size(path, ignored);
    std::vector<unsigned char> read;
    if (!ignored &&
        readFileBytes(path, static_cast<std::size_t>(fileSize) + 1, read, why))
      bytes =
          std::make_shared<const std::vector<unsigned char>>(std::move(read));
  }
  const PngRowStatus status =
      bytes ? file->colourRows.open(bytes, PngRowMode::kColourAtDepth, why)
            : file->colourRows.open(path, PngRowMode::kColourAtDepth, why);
  if (status == PngRowStatus::kUnreadable) return false;
  if (status == PngRowStatus::kOpen) {
    file->colourStreamed = true;
    file->size = cv::Size(file->colourRows.width(), file->colourRows.height());
    file->type = file->colourRows.type();
  } else if (file->tiffRows.open(path, why) == TiffRowStatus::kOpen) {
    file->tiffStreamed = true;
    file->size = cv::Size(file->tiffRows.width(), file->tiffRows.height());
    file->type = file->tiffRows.type();
  } else {
    file->wholeColour = readImageAtDepth(path, cv::IMREAD_COLOR, why);
    if (file->wholeColour.empty() || (file->wholeColour.type() != CV_8UC3 &&
                                      file->wholeColour.type() != CV_16UC3))
      return false;
    file->size = file->wholeColour.size();
    file->type = file->wholeColour.type();
  }
  if (file->type == CV_16UC3) {
    file->greyFrom = GreyFrom::kDeep;
  } else if (file->tiffStreamed) {
    file->greyFrom = GreyFrom::kTiff;
  } else {
    const bool derive = deriveGrey && !signature_.empty() &&
                        (index == 0 || pngColourSignature(path) == signature_);
    file->checked = derive && index == 0;
    file->greyFrom =
        derive && index > 0 ? GreyFrom::kDerived : GreyFrom::kDecoded;
  }
  if (file->greyFrom == GreyFrom::kDecoded) {
    const PngRowStatus greyStatus =
        !file->colourStreamed
            ? PngRowStatus::kWholeOnly
            : (bytes ? file->greyRows.open(bytes, PngRowMode::kGrey, why, true)
                     : file->greyRows.open(path, PngRowMode::kGrey, why));
    if (greyStatus == PngRowStatus::kOpen &&
        file->greyRows.width() == file->size.width &&
        file->greyRows.height() == file->size.height) {
      file->greyStreamed = true;
    } else {
      file->greyRows.close();
      file->wholeGrey = readImage(path, cv::IMREAD_GRAYSCALE, why);
      if (file->wholeGrey.size() != file->size) return false;
    }
  }
  files_[index] = std::move(file);
  return true;
}

std::shared_ptr<BandedModelSet> BandedModelSet::open(
    ThreadPool& pool, const std::vector<std::string>& paths) {
  std::shared_ptr<BandedModelSet> set(new BandedModelSet());
  set->paths_ = paths;
  const int count = static_cast<int>(paths.size());
  if (count == 0) return set;
  set->signature_ = pngColourSignature(paths[0]);
  set->files_.resize(count);
  std::atomic<int> end(count);
  pool.parallelFor(
      0,
      count,
      [&](int begin, int stop) {
        for (int i = begin; i < stop; ++i) {
          if (i >= end.load()) return;
          if (!set->openFile(i, true, nullptr)) {
            int known = end.load();
            while (i < known && !end.compare_exchange_weak(known, i)) {
            }
          }
        }
      },
      count);
  set->files_.resize(static_cast<std::size_t>(end.load()));
  return set;
}

bool BandedModelSet::rewind(bool deriveGrey, std::string* failure) {
  deriving_ = deriveGrey;
  next_ = 0;
  for (int i = 0; i < count(); ++i) {
    std::string why;
    if (!openFile(i, deriveGrey, &why)) {
      if (failure) *failure = paths_[i] + " (" + why + ")";
      return false;
    }
  }
  return true;
}

bool BandedModelSet::readFileRows(
    int i, int y0, int rows, cv::Mat& colour, cv::Mat& grey, bool& derivable) {
  File& file = *files_[i];
  const int cols = file.size.width;
  if (y0 + rows > file.size.height) return false;
  if (file.colourStreamed) {
    colour.create(rows, cols, file.type);
    if (!file.colourRows.readRows(colour)) return false;
  } else if (file.tiffStreamed) {
    colour.create(rows, cols, file.type);
    if (!file.tiffRows.readRows(colour)) return false;
  } else {
    colour = file.wholeColour.rowRange(y0, y0 + rows);
  }
  const int greyType = file.type == CV_16UC3 ? CV_16UC1 : CV_8UC1;
  if (file.greyFrom != GreyFrom::kDecoded) {
    grey.create(rows, cols, greyType);
    for (int y = 0; y < rows; ++y) {
      if (file.greyFrom == GreyFrom::kDeep)
        deepGreyRow(colour.ptr<uint16_t>(y), grey.ptr<uint16_t>(y), cols);
      else if (file.greyFrom == GreyFrom::kTiff)
        tiffGreyRow(colour.ptr<uint8_t>(y), grey.ptr<uint8_t>(y), cols);
      else
        decoderGreyRow(colour.ptr<uint8_t>(y), grey.ptr<uint8_t>(y), cols);
    }
  } else if (file.greyStreamed) {
    grey.create(rows, cols, greyType);
    if (!file.greyRows.readRows(grey)) return false;
  } else {
    grey = file.wholeGrey.rowRange(y0, y0 + rows);
  }
  if (file.checked && !sameRows(decoderGreyFromColour(colour), grey))
    derivable = false;
  return true;
}

BandedModelSet::BandOutcome BandedModelSet::readBand(
    ThreadPool& pool,
    int rows,
    std::vector<cv::Mat>& colour,
    std::vector<cv::Mat>& grey,
    std::string* failure) {
  const int n = count();
  colour.resize(n);
  grey.resize(n);
  std::atomic<int> failed(n);
  std::atomic<bool> notDerivable(false);
  const int y0 = next_;
  pool.parallelFor(
      0,
      n,
      [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
          bool derivable = true;
          if (!readFileRows(i, y0, rows, colour[i], grey[i], derivable)) {
            int known = failed.load();
            while (i < known && !failed.compare_exchange_weak(known, i)) {
            }
          }
          if (!derivable) notDerivable = true;
        }
      },
      n);
  if (failed.load() < n) {
    if (failure) *failure = paths_[failed.load()];
    return BandOutcome::kFailed;
  }
  next_ += rows;
  return notDerivable ? BandOutcome::kGreyNotDerivable : BandOutcome::kRead;
}

BandedModelSet::BandOutcome BandedModelSet::streamBands(
    ThreadPool& pool,
    int rows,
    int ahead,
    const BandConsumer& consume,
    std::string* failure) {
  const int n = count();
  const int height = n > 0 ? files_[0]->size.height : 0;
  if (n == 0 || rows <= 0 || next_ >= height) return BandOutcome::kRead;
  const int first = next_;
  const int bands = (height - first + rows - 1) / rows;
  const int slots = std::max(1, ahead) + 1;
  std::vector<std::vector<cv::Mat>> colour(slots, std::vector<cv::Mat>(n));
  std::vector<std::vector<cv::Mat>> grey(slots, std::vector<cv::Mat>(n));
  // Guarded by `lock`: per file the bands decoded and whether a task of it
  // is queued or running; the bands consumed; the first file that failed.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> decoded(n, 0);
  std::vector<char> running(n, 0);
  int consumed = 0;
  int failed = n;
  bool derivable = true;
  // One task per file decodes its bands one after the other while a slot is
  // free, then ends; it is started again when the consumer frees one.
  std::function<void(int)> decodeFile = [&](int i) {
    while (true) {
      int band = 0;
      {
        std::unique_lock<std::mutex> held(lock);
        band = decoded[i];
        if (band >= bands || band >= consumed + slots || failed < n) {
          running[i] = 0;
          changed.notify_all();
          return;
        }
      }
      const int y0 = first + band * rows;
      const int count = std::min(rows, height - y0);
      bool sound = true;
      const bool read = readFileRows(
          i, y0, count, colour[band % slots][i], grey[band % slots][i], sound);
      std::unique_lock<std::mutex> held(lock);
      if (!read) {
        failed = std::min(failed, i);
      } else {
        decoded[i] = band + 1;
        if (!sound) derivable = false;
      }
      changed.notify_all();
    }
  };
  // Marks the idle files that have a band to decode as running, under the
  // lock; their tasks are submitted after it is let go (a pool of one
  // thread runs them at once).
  auto idleFiles = [&] {
    std::vector<int> idle;
    for (int i = 0; i < n; ++i) {
      if (running[i] == 0 && failed == n && decoded[i] < bands &&
          decoded[i] < consumed + slots) {
        running[i] = 1;
        idle.push_back(i);
      }
    }
    return idle;
  };
  auto start = [&](const std::vector<int>& files) {
    for (int i : files) pool.submit([&decodeFile, i] { decodeFile(i); });
  };
  BandOutcome outcome = BandOutcome::kRead;
  {
    std::vector<int> idle;
    {
      std::unique_lock<std::mutex> held(lock);
      idle = idleFiles();
    }
    start(idle);
  }
  for (int band = 0; band < bands; ++band) {
    {
      std::unique_lock<std::mutex> held(lock);
      changed.wait(held, [&] {
        if (failed < n || !derivable) return true;
        for (int i = 0; i < n; ++i)
          if (decoded[i] <= band) return false;
        return true;
      });
      if (failed < n) {
        outcome = BandOutcome::kFailed;
        if (failure) *failure = paths_[failed];
        next_ = first + band * rows;
        break;
      }
      if (!derivable) {
        outcome = BandOutcome::kGreyNotDerivable;
        break;
      }
    }
    const int y0 = first + band * rows;
    consume(y0,
            std::min(height, y0 + rows),
            colour[band % slots],
            grey[band % slots]);
    std::vector<int> idle;
    {
      std::unique_lock<std::mutex> held(lock);
      consumed = band + 1;
      idle = idleFiles();
    }
    start(idle);
  }
  // The tasks use this frame; none may outlive it.
  std::unique_lock<std::mutex> held(lock);
  if (outcome != BandOutcome::kRead) failed = std::min(failed, n - 1);
  changed.wait(held, [&] {
    return std::none_of(
        running.begin(), running.end(), [](char r) { return r != 0; });
  });
  if (outcome == BandOutcome::kRead) next_ = height;
  return outcome;
}
