#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

class ThreadPool;

namespace exports {

// The bytes cv::imencode(".png", image) gives, made on the tasks of `pool`:
// an 8- or 16-bit image of one, three or four channels is filtered row by
// row and deflated in blocks side by side, and the blocks are joined bit by
// bit into the one stream the serial encoder writes. OpenCV's encoder asks
// zlib for run-length matches only, so every block can be found before any
// is compressed, and compressed alone from its first byte and the byte
// before it. Whatever this cannot reproduce for certain (a small image,
// another type, a block zlib would store uncompressed, a zlib that does not
// give the bytes this expects) is encoded in one pass by libpng with OpenCV's
// settings, or by OpenCV itself when the blocks do not take its type at all.
// False, with
// `png` empty, when the image cannot be encoded at all.
bool encodePng(const cv::Mat& image,
               ThreadPool* pool,
               std::vector<unsigned char>& png);

// The same PNG for a rows x cols picture of OpenCV's `type` (as above)
// whose rows are made one at a time: row(r, out) writes row r in a
// matrix's layout (blue first, samples in the host's order) at `out`, from
// any thread of `pool`. No whole copy of the picture is held, unless it
// falls back to a one-shot encoder.
using PngRow = std::function<void(int r, void* out)>;
bool encodePng(int rows,
               int cols,
               int type,
               const PngRow& row,
               ThreadPool* pool,
               std::vector<unsigned char>& png);

namespace png_detail {

// The PNG of `image` (8- or 16-bit, one, three or four channels) encoded in
// one pass by libpng with the settings the blocks reproduce; the reference
// the joined blocks are checked against once per process before they are
// trusted. False, with `png` empty, for any other image or a library error.
bool encodeWithLibpng(const cv::Mat& image, std::vector<unsigned char>& png);

// The block starts of the serial stream of `data`: where each run of
// 16383 symbols of zlib's run-length parse begins (0 first), and whether
// the last block is full, after which zlib ends with an empty one.
struct Blocks {
  std::vector<std::size_t> starts;
  bool fullLast = false;
};
Blocks findBlocks(const std::uint8_t* data, std::size_t size, ThreadPool* pool);

// encodePng with the smallest image it deflates in blocks given, so that a
// test can reach the joining with small images; true when the blocks were
// joined, false when it fell back to a one-shot encoder (`png` holds the
// bytes either
// way, or is empty when nothing could be encoded).
bool encodePngInBlocks(const cv::Mat& image,
                       ThreadPool* pool,
                       std::size_t smallest,
                       std::vector<unsigned char>& png);

}  // namespace png_detail

}  // namespace exports
