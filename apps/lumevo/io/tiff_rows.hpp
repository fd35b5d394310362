#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

// A TIFF photograph decoded a band of rows at a time, so that a set of many
// photographs need never be held whole. The rows are exactly those
// readImageAtDepth(path, cv::IMREAD_COLOR) gives for the same file: the same
// library decodes the same strips, and the samples are turned into
// blue-green-red as the whole-image reader turns them (8-bit files through
// libtiff's RGBA conversion, a strip at a time; 16-bit files as stored, a
// scanline at a time).
//
// Only the layouts a capture rig writes are taken: strips (not tiles), 8 or
// 16 bits of unsigned samples, grey or RGB (with one extra sample, alpha),
// uncompressed, LZW, Deflate or PackBits, no orientation but the usual one,
// and for 16-bit files contiguous samples. Everything else, and a file whose
// strips do not all lie within it, is refused with TiffRowStatus::kWholeOnly:
// the caller decodes it whole, and whatever that makes of it stays the
// verdict. Nothing libtiff says reaches the console.

enum class TiffRowStatus {
  kOpen,
  // A file the rows cannot be read from exactly (or not a TIFF at all);
  // decode it whole.
  kWholeOnly,
  // The file cannot be read at all (missing, not regular, over the pixel
  // budget).
  kUnreadable,
};

class TiffRowReader {
 public:
  TiffRowReader();
  ~TiffRowReader();
  TiffRowReader(const TiffRowReader&) = delete;
  TiffRowReader& operator=(const TiffRowReader&) = delete;

  // Opens the file through the guarded open of file_io and reads its first
  // directory.
  TiffRowStatus open(const std::string& path, std::string* why = nullptr);

  int width() const { return width_; }
  int height() const { return height_; }
  // The type of the rows: CV_8UC3, or CV_16UC3 for a file of 16-bit samples.
  int type() const { return type_; }
  // Rows decoded so far.
  int rowsRead() const { return next_; }

  // Decodes the next rows.rows rows into `rows` (width() columns of type(),
  // any step). False when the data is corrupt, or the rows would run past
  // the image; every later call fails too.
  bool readRows(cv::Mat rows);

  // Closes the file and frees the decoder.
  void close();

 private:
  struct State;
  bool fillStrip(int row);

  std::unique_ptr<State> state_;
  int width_ = 0;
  int height_ = 0;
  int type_ = 0;
  int next_ = 0;
  bool failed_ = true;
};

// The grey cv::imread(IMREAD_GRAYSCALE) makes of an 8-bit TIFF, from the
// blue-green-red row of the same file the colour read gives: both come from
// one RGBA conversion, reduced with OpenCV's weights 4899, 9617 and 1868 /
// 16384, rounded. `count` pixels.
void tiffGreyRow(const uint8_t* bgr, uint8_t* grey, int count);

// True when the first bytes (at least 4) are those of a TIFF, classic or big,
// in either byte order.
bool looksLikeTiff(const unsigned char* head, std::size_t size);
