/*
 * Builds repeatable test images and encodes them as TIFF files from a small settings record. The
 * matrix from patternImage goes to write() along with a Layout, and its depth and channel count
 * must agree with that Layout, since write() indexes the samples by the Layout's numbers. write()
 * sets the tags first and then cuts the image into tiles or strips; closing the file completes it.
 */
#pragma once

// TIFF photographs written through libtiff itself, in the layouts capture
// rigs and other writers make that OpenCV's own writer does not (separate
// planes, alpha, big-endian files, tiles, an orientation, any rows per
// strip).

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace tiff_files {

// The tests fill this by position, so a field inserted in the middle would shift their values into
// other fields.
struct Layout {
  const char* name;
  int bits = 8;
  // 1 (grey), 3 (RGB) or 4 (RGB and an extra sample).
  int samples = 3;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = PREDICTOR_NONE;
  uint32_t rowsPerStrip = 8;
  uint16_t planar = PLANARCONFIG_CONTIG;
  bool bigEndian = false;
  int photometric = -1;  // -1: MINISBLACK for grey, RGB otherwise
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  uint16_t orientation = 0;  // 0: no tag
  uint32_t tile = 0;         // 0: strips
  // The samples are then stored as 32-bit floats whatever bits says, and write() expects an 8-bit
  // matrix, whose values it divides by 255.
  bool floating = false;
};

// Samples of `bits` bits, every channel its own pattern with noise, so that
// a channel swapped, a row shifted or a strip misplaced shows.
inline cv::Mat patternImage(int width, int height, int bits, int samples) {
  const int depth = bits == 16 ? CV_16U : CV_8U;
  cv::Mat image(height, width, CV_MAKETYPE(depth, samples));
  // The seed depends on the shape alone, so equal arguments give equal images: 29 x 37 with 3
  // samples seeds with 3799 + 259 + 3 = 4061.
  cv::RNG rng(static_cast<uint64_t>(width * 131 + height * 7 + samples));
  const double top = bits == 16 ? 65535.0 : 255.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < samples; ++c) {
        // The slopes differ by channel: x + 3y, 2x + 2y, 3x + y and 4x + 3y. The steeper ones can
        // pass the full range (the fourth reaches 220 / 169 at the last pixel of 29 x 37), and the
        // clamp below keeps the cast in range.
        const double ramp = (x * (c + 1) + y * (3 - c % 3)) /
                            double(width * 2 + height * 3) * top;
        const double value = std::min(top, ramp + rng.uniform(0.0, top / 8));
        if (depth == CV_16U)
          image.ptr<uint16_t>(y)[x * samples + c] =
              static_cast<uint16_t>(value);
        else
          image.ptr<uint8_t>(y)[x * samples + c] = static_cast<uint8_t>(value);
      }
    }
  }
  return image;
}

// Writes `samples` (rows of interleaved samples in file order: grey, or red
// green blue [extra]) as the layout says. False when libtiff refuses.
inline bool write(const std::string& path,
                  const Layout& layout,
                  const cv::Mat& samples) {
  // libtiff swaps the samples itself for the byte order asked for, so pack() leaves them in the
  // machine's own order.
  TIFF* tiff = TIFFOpen(path.c_str(), layout.bigEndian ? "wb" : "wl");
  if (tiff == nullptr) return false;
  const int n = layout.samples;
  const int bytes = layout.floating ? 4 : layout.bits / 8;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(samples.cols));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(samples.rows));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.floating ? 32 : layout.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, n);
  if (layout.floating)
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  const uint16_t photometric =
      layout.photometric >= 0
          ? static_cast<uint16_t>(layout.photometric)
          : (n == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.planar);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
  // The predictor belongs to the codec, so libtiff knows this tag only once the compression has
  // been set.
  if (layout.predictor != PREDICTOR_NONE)
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, layout.predictor);
  if (n == 4) {
    const uint16_t extra[1] = {layout.extra};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (layout.orientation != 0)
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, layout.orientation);
  // The samples of one plane (or all, interleaved) of rows y0..y1, columns
  // x0..x1, packed.
  auto pack = [&](int plane, int y0, int y1, int x0, int x1, int across) {
    const int per = plane < 0 ? n : 1;
    // The row length of the output is across, in pixels, and may exceed x1 - x0. With 20 columns
    // and tiles of 16, the second tile copies 4 pixels a row and leaves the other 12 zero.
    std::vector<unsigned char> out(
        static_cast<std::size_t>(y1 - y0) * across * per * bytes, 0);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        for (int c = 0; c < per; ++c) {
          const int channel = plane < 0 ? c : plane;
          unsigned char* to =
              out.data() +
              ((static_cast<std::size_t>(y - y0) * across + (x - x0)) * per +
               c) *
                  bytes;
          const std::size_t at = static_cast<std::size_t>(x) * n + channel;
          if (layout.floating) {
            const float value = samples.ptr<uint8_t>(y)[at] / 255.0f;
            std::memcpy(to, &value, 4);
          } else if (layout.bits == 16) {
            std::memcpy(to, samples.ptr<uint16_t>(y) + at, 2);
          } else {
            *to = samples.ptr<uint8_t>(y)[at];
          }
        }
      }
    }
    return out;
  };
  const int planes = layout.planar == PLANARCONFIG_SEPARATE ? n : 1;
  bool sound = true;
  if (layout.tile != 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, layout.tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, layout.tile);
    const int t = static_cast<int>(layout.tile);
    for (int p = 0; p < planes; ++p) {
      for (int y = 0; y < samples.rows; y += t) {
        for (int x = 0; x < samples.cols; x += t) {
          std::vector<unsigned char> tile(pack(planes > 1 ? p : -1,
                                               y,
                                               std::min(samples.rows, y + t),
                                               x,
                                               std::min(samples.cols, x + t),
                                               t));
          // The bottom tiles come back short, but libtiff takes a full tile from the buffer: of
          // 310 rows the last tile of 16 holds 6, so for 8-bit RGB 288 bytes grow to 768.
          tile.resize(static_cast<std::size_t>(TIFFTileSize(tiff)), 0);
          sound &= TIFFWriteTile(tiff, tile.data(), x, y, 0, p) >= 0;
        }
      }
    }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
    // Caps a strip taller than the image: 1000000 rows a strip over 37 rows becomes one strip of
    // 37. The count below rounds up, so 37 rows at 8 a strip make 5 strips, the last with 5 rows.
    const int r =
        static_cast<int>(std::min<uint32_t>(layout.rowsPerStrip, samples.rows));
    const int stripsPerPlane = (samples.rows + r - 1) / r;
    for (int p = 0; p < planes; ++p) {
      for (int s = 0; s < stripsPerPlane; ++s) {
        const int y0 = s * r;
        const int y1 = std::min(samples.rows, y0 + r);
        std::vector<unsigned char> strip(
            pack(planes > 1 ? p : -1, y0, y1, 0, samples.cols, samples.cols));
        // Strips are numbered plane by plane: 37 rows at 7 a strip make 6 strips, so the third
        // plane starts at strip 12.
        sound &=
            TIFFWriteEncodedStrip(tiff,
                                  p * stripsPerPlane + s,
                                  strip.data(),
                                  static_cast<tmsize_t>(strip.size())) >= 0;
      }
    }
  }
  TIFFClose(tiff);
  return sound;
}

}  // namespace tiff_files
