#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// A PNG photograph decoded a band of rows at a time, so that a set of many
// photographs need never be held whole. The rows are exactly those readImage
// gives for the same file: the same library is driven with the same
// transformations in the same order, only handed a few rows per call.
//
// Not every file can be read that way and stay exact: an interlaced one
// spreads each row over seven passes, and a file with an eXIf chunk may be
// turned by the whole-image reader. open() refuses those (and anything that
// is not a plain PNG) with PngRowStatus::kWholeOnly, and the caller decodes
// them whole as before.

enum class PngRowMode {
  // As readImageAtDepth(path, cv::IMREAD_COLOR): blue-green-red, CV_8UC3,
  // or CV_16UC3 for a file of 16-bit samples.
  kColourAtDepth,
  // As readImage(path, cv::IMREAD_GRAYSCALE): CV_8UC1.
  kGrey,
};

enum class PngRowStatus {
  kOpen,
  // A readable file the rows cannot be read from exactly; decode it whole.
  kWholeOnly,
  // The file cannot be read at all (missing, not regular, over the pixel
  // budget, cut short before its end chunk, a broken header).
  kUnreadable,
};

class PngRowReader {
 public:
  PngRowReader();
  ~PngRowReader();
  PngRowReader(const PngRowReader&) = delete;
  PngRowReader& operator=(const PngRowReader&) = delete;

  // Opens the file through the guarded open of file_io and reads its header.
  // Its chunks are walked first, without decoding, and the critical ones
  // checked against their CRCs, so that a file cut short or with damaged
  // data is refused here (kUnreadable) rather than half way through its
  // rows. What no CRC shows (a deflate stream written broken, with CRCs made
  // over it) is still found only by readRows.
  PngRowStatus open(const std::string& path,
                    PngRowMode mode,
                    std::string* why = nullptr);
  // The same over a file's bytes held in memory, which stay shared with the
  // reader; two readers of one file read it once from disk, and the second
  // need not walk the chunks again (`chunksSound`: pngChunksSound of these
  // bytes is known to be true).
  PngRowStatus open(std::shared_ptr<const std::vector<unsigned char>> bytes,
                    PngRowMode mode,
                    std::string* why = nullptr,
                    bool chunksSound = false);

  int width() const { return width_; }
  int height() const { return height_; }
  // The type of the rows (CV_8UC3, CV_16UC3 or CV_8UC1).
  int type() const { return type_; }
  // Rows decoded so far.
  int rowsRead() const { return next_; }
  // The bits per sample the file's header declares (1 to 16).
  int fileBitDepth() const { return fileBitDepth_; }
  // True once libpng has warned about the file (a damaged ancillary chunk, a
  // colour profile it does not take). The rows are not changed by it, but
  // the whole-image reader prints the warning on standard error, which a
  // caller standing in for it must then do as well.
  bool warned() const { return warned_; }

  // Decodes the next rows.rows rows into `rows` (width() columns of type(),
  // any step). False when the data breaks off or is corrupt, or the rows
  // would run past the image; every later call fails too. The last row read
  // also reads the end of the file, which must be sound.
  bool readRows(cv::Mat rows);

  // Closes the file and frees the decoder.
  void close();

 private:
  struct State;
  PngRowStatus start(PngRowMode mode, std::string* why);

  std::unique_ptr<State> state_;
  int width_ = 0;
  int height_ = 0;
  int type_ = 0;
  int next_ = 0;
  int fileBitDepth_ = 0;
  bool warned_ = false;
  bool failed_ = false;
};

// True when every chunk of the PNG held in `bytes` is whole up to and
// including its end chunk, and every critical chunk (header, palette, image
// data, end) matches its CRC: what libpng checks of the chunks as it decodes.
// Nothing is decompressed.
bool pngChunksSound(const unsigned char* bytes, std::size_t size);
