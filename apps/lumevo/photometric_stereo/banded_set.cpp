#include "banded_set.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "decoder_grey.hpp"
#include "file_io.hpp"
#include "png_rows.hpp"
#include "thread_pool.hpp"

namespace {

// Where a photograph's grey rows come from.
enum class GreyFrom {
  // greyFromDeepColour of its 16-bit colour rows.
  kDeep,
  // decoderGreyFromColour of its colour rows, the decoder's own grey.
  kDerived,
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
            : (bytes ? file->greyRows.open(bytes, PngRowMode::kGrey, why)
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
          File& file = *files_[i];
          const int cols = file.size.width;
          bool read = y0 + rows <= file.size.height;
          if (read && file.colourStreamed) {
            colour[i].create(rows, cols, file.type);
            read = file.colourRows.readRows(colour[i]);
          } else if (read) {
            colour[i] = file.wholeColour.rowRange(y0, y0 + rows);
          }
          const int greyType = file.type == CV_16UC3 ? CV_16UC1 : CV_8UC1;
          if (read && file.greyFrom != GreyFrom::kDecoded) {
            grey[i].create(rows, cols, greyType);
            for (int y = 0; y < rows; ++y) {
              if (file.greyFrom == GreyFrom::kDeep)
                deepGreyRow(
                    colour[i].ptr<uint16_t>(y), grey[i].ptr<uint16_t>(y), cols);
              else
                decoderGreyRow(
                    colour[i].ptr<uint8_t>(y), grey[i].ptr<uint8_t>(y), cols);
            }
          } else if (read && file.greyStreamed) {
            grey[i].create(rows, cols, greyType);
            read = file.greyRows.readRows(grey[i]);
          } else if (read) {
            grey[i] = file.wholeGrey.rowRange(y0, y0 + rows);
          }
          if (read && file.checked &&
              !sameRows(decoderGreyFromColour(colour[i]), grey[i]))
            notDerivable = true;
          if (!read) {
            int known = failed.load();
            while (i < known && !failed.compare_exchange_weak(known, i)) {
            }
          }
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
