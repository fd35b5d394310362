#include "banded_set.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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
  // Of the colour rows multiplied by the photograph's factor.
  kMultiplied,
  // None: only the colour rows are read.
  kNone,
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

BandedModelSet::~BandedModelSet() { stopStream(); }

cv::Size BandedModelSet::size(int i) const { return files_[i]->size; }
int BandedModelSet::type(int i) const { return files_[i]->type; }
const std::string& BandedModelSet::path(int i) const { return paths_[i]; }

void BandedModelSet::truncate(int count) {
  if (count >= static_cast<int>(files_.size())) return;
  stopStream();
  files_.resize(count);
}

bool BandedModelSet::openFile(int index, bool deriveGrey, std::string* why) {
  const std::string& path = paths_[index];
  auto file = std::make_unique<File>();
  // File 0 is read by two decoders (its grey is checked against the derived
  // one); its bytes are read from disk once and shared between them. No
  // grey is decoded from multiplied colour or for a colour-only pass.
  std::shared_ptr<const std::vector<unsigned char>> bytes;
  if (index == 0 && deriveGrey && !signature_.empty() && !colourOnly_ &&
      factors_.empty()) {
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
  if (colourOnly_) {
    file->greyFrom = GreyFrom::kNone;
  } else if (!factors_.empty()) {
    file->greyFrom = GreyFrom::kMultiplied;
  } else if (file->type == CV_16UC3) {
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
  stopStream();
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

bool BandedModelSet::multiplyBy(const std::vector<cv::Scalar>& factors,
                                std::string* failure) {
  factors_ = factors;
  return rewind(deriving_, failure);
}

bool BandedModelSet::rewindColourOnly(std::string* failure) {
  colourOnly_ = true;
  return rewind(deriving_, failure);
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
  if (!factors_.empty()) {
    // Into new rows: the band may be a view of the whole image, and a
    // stream's slot is made again for its next band.
    cv::Mat multiplied;
    cv::multiply(colour, factors_[i], multiplied);
    colour = multiplied;
  }
  const int greyType = file.type == CV_16UC3 ? CV_16UC1 : CV_8UC1;
  if (file.greyFrom == GreyFrom::kNone) {
    grey.release();
  } else if (file.greyFrom == GreyFrom::kMultiplied) {
    if (file.type == CV_16UC3)
      cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    else
      grey = decoderGreyFromColour(colour);
  } else if (file.greyFrom != GreyFrom::kDecoded) {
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
  // Bands read ahead have moved the readers on from the next row; they are
  // opened again there.
  if (stream_ && !rewind(deriving_, failure)) return BandOutcome::kFailed;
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

// The lanes of a stream and what they decoded. The lanes are the streams
// decoded side by side, one task each: every file's colour rows (with their
// grey where it is derived or held whole), and the grey rows of each file
// that has a reader of its own for them. Decoded in one task, a file read
// twice (the first, whose grey is checked) would take twice as long as any
// other, and every band would wait for it.
struct BandedModelSet::Stream {
  int rows = 0;
  int first = 0;
  int bands = 0;
  int slots = 0;
  std::vector<int> laneFile;
  std::vector<char> laneGrey;
  // Per slot (band % slots), every photograph's colour and grey rows.
  std::vector<std::vector<cv::Mat>> colour;
  std::vector<std::vector<cv::Mat>> grey;
  // Guarded by `lock`: per lane the bands decoded and whether a task of it
  // is queued or running; the bands consumed; the first file that failed;
  // whether the lanes are to stop.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> decoded;
  std::vector<char> running;
  int consumed = 0;
  int failed = 0;
  bool stopping = false;
};

int BandedModelSet::bandRows(int height) {
  return std::min(height, std::max(16, (height + 31) / 32));
}

void BandedModelSet::startReadAhead(ThreadPool& pool) {
  const int n = count();
  if (n == 0 || stream_) return;
  const int rows = bandRows(files_[0]->size.height);
  // Colour and grey rows of every photograph, per band.
  double bandBytes = 0;
  for (const auto& file : files_) {
    const int depthBytes = file->type == CV_16UC3 ? 2 : 1;
    bandBytes += 4.0 * depthBytes * file->size.width * rows;
  }
  const double budget = 16.0 * files_[0]->size.width *
                        static_cast<double>(files_[0]->size.height);
  const int slots = static_cast<int>(budget / std::max(1.0, bandBytes));
  startStream(pool, rows, std::max(2, slots - 1));
}

void BandedModelSet::startStream(ThreadPool& pool, int rows, int ahead) {
  stopStream();
  const int n = count();
  const int height = files_[0]->size.height;
  auto stream = std::make_unique<Stream>();
  stream->rows = rows;
  stream->first = next_;
  stream->bands = (height - next_ + rows - 1) / rows;
  stream->slots = std::max(1, ahead) + 1;
  stream->colour.assign(stream->slots, std::vector<cv::Mat>(n));
  stream->grey.assign(stream->slots, std::vector<cv::Mat>(n));
  for (int i = 0; i < n; ++i) {
    stream->laneFile.push_back(i);
    stream->laneGrey.push_back(0);
  }
  for (int i = 0; i < n; ++i) {
    if (files_[i]->greyFrom == GreyFrom::kDecoded && files_[i]->greyStreamed) {
      stream->laneFile.push_back(i);
      stream->laneGrey.push_back(1);
    }
  }
  const int lanes = static_cast<int>(stream->laneFile.size());
  stream->decoded.assign(lanes, 0);
  stream->running.assign(lanes, 0);
  stream->failed = n;
  stream_ = std::move(stream);
  streamPool_ = &pool;
  std::vector<int> idle;
  {
    std::unique_lock<std::mutex> held(stream_->lock);
    idle = idleLanes(*stream_);
  }
  Stream* started = stream_.get();
  for (int lane : idle)
    pool.submit([this, started, lane] { decodeLane(*started, lane); });
}

void BandedModelSet::stopStream() {
  if (!stream_) return;
  {
    std::unique_lock<std::mutex> held(stream_->lock);
    stream_->stopping = true;
    // The tasks use the stream; none may outlive it.
    stream_->changed.wait(held, [&] {
      return std::none_of(stream_->running.begin(),
                          stream_->running.end(),
                          [](char r) { return r != 0; });
    });
  }
  stream_.reset();
}

std::vector<int> BandedModelSet::idleLanes(Stream& stream) {
  std::vector<int> idle;
  const int n = count();
  for (int lane = 0; lane < static_cast<int>(stream.laneFile.size()); ++lane) {
    if (stream.running[lane] == 0 && !stream.stopping && stream.failed == n &&
        stream.decoded[lane] < stream.bands &&
        stream.decoded[lane] < stream.consumed + stream.slots) {
      stream.running[lane] = 1;
      idle.push_back(lane);
    }
  }
  return idle;
}

// One band's read of a lane: colour lanes as readFileRows reads a file, less
// the grey rows a grey lane reads.
bool BandedModelSet::readLane(
    Stream& stream, int lane, int y0, int count, int slot) {
  const int i = stream.laneFile[lane];
  File& file = *files_[i];
  const bool split = file.greyFrom == GreyFrom::kDecoded && file.greyStreamed;
  if (split && y0 + count > file.size.height) return false;
  if (stream.laneGrey[lane]) {
    cv::Mat& grey = stream.grey[slot][i];
    grey.create(
        count, file.size.width, file.type == CV_16UC3 ? CV_16UC1 : CV_8UC1);
    return file.greyRows.readRows(grey);
  }
  if (split) {
    cv::Mat& colour = stream.colour[slot][i];
    colour.create(count, file.size.width, file.type);
    return file.colourRows.readRows(colour);
  }
  bool unused = true;
  return readFileRows(
      i, y0, count, stream.colour[slot][i], stream.grey[slot][i], unused);
}

// One task per lane decodes its bands one after the other while a slot is
// free, then ends; it is started again when the consumer frees one.
void BandedModelSet::decodeLane(Stream& stream, int lane) {
  const int n = count();
  const int height = files_[0]->size.height;
  while (true) {
    int band = 0;
    {
      std::unique_lock<std::mutex> held(stream.lock);
      band = stream.decoded[lane];
      if (stream.stopping || band >= stream.bands ||
          band >= stream.consumed + stream.slots || stream.failed < n) {
        stream.running[lane] = 0;
        stream.changed.notify_all();
        return;
      }
    }
    const int y0 = stream.first + band * stream.rows;
    const int rows = std::min(stream.rows, height - y0);
    const bool read = readLane(stream, lane, y0, rows, band % stream.slots);
    std::unique_lock<std::mutex> held(stream.lock);
    if (!read) {
      stream.failed = std::min(stream.failed, stream.laneFile[lane]);
    } else {
      stream.decoded[lane] = band + 1;
    }
    stream.changed.notify_all();
  }
}

BandedModelSet::BandOutcome BandedModelSet::streamBands(
    ThreadPool& pool,
    int rows,
    int ahead,
    const BandConsumer& consume,
    std::string* failure) {
  const int n = count();
  const int height = n > 0 ? files_[0]->size.height : 0;
  if (n == 0 || rows <= 0 || next_ >= height) {
    stopStream();
    return BandOutcome::kRead;
  }
  // A read ahead of these bands goes on; any other stream starts afresh.
  if (!stream_ || stream_->rows != rows || stream_->first != next_ ||
      streamPool_ != &pool) {
    startStream(pool, rows, ahead);
  }
  Stream& stream = *stream_;
  const int first = stream.first;
  const int bands = stream.bands;
  const int slots = stream.slots;
  const int lanes = static_cast<int>(stream.laneFile.size());
  auto start = [&](const std::vector<int>& idle) {
    for (int lane : idle)
      pool.submit([this, &stream, lane] { decodeLane(stream, lane); });
  };
  BandOutcome outcome = BandOutcome::kRead;
  for (int band = 0; band < bands; ++band) {
    {
      std::unique_lock<std::mutex> held(stream.lock);
      stream.changed.wait(held, [&] {
        if (stream.failed < n) return true;
        for (int lane = 0; lane < lanes; ++lane)
          if (stream.decoded[lane] <= band) return false;
        return true;
      });
      if (stream.failed < n) {
        outcome = BandOutcome::kFailed;
        if (failure) *failure = paths_[stream.failed];
        next_ = first + band * rows;
        break;
      }
    }
    const std::vector<cv::Mat>& colour = stream.colour[band % slots];
    const std::vector<cv::Mat>& grey = stream.grey[band % slots];
    // The grey of a checked file against the grey derived from its colour,
    // now that both its lanes have the band.
    bool derivable = true;
    for (int i = 0; i < n && derivable; ++i) {
      if (files_[i]->checked &&
          !sameRows(decoderGreyFromColour(colour[i]), grey[i]))
        derivable = false;
    }
    if (!derivable) {
      outcome = BandOutcome::kGreyNotDerivable;
      break;
    }
    const int y0 = first + band * rows;
    consume(y0, std::min(height, y0 + rows), colour, grey);
    std::vector<int> idle;
    {
      std::unique_lock<std::mutex> held(stream.lock);
      stream.consumed = band + 1;
      idle = idleLanes(stream);
    }
    start(idle);
  }
  stopStream();
  if (outcome == BandOutcome::kRead) next_ = height;
  return outcome;
}
