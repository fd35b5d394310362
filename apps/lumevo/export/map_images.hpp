#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

class ThreadPool;

// The maps of a run as the images the exports write. Each row is made
// alone, so with a pool the rows are shared among its threads and the
// image is the same.
namespace exports {

// Normal map in world axes (x right, y up, z towards the camera), stored as
// OpenCV's blue, green, red = z, y, x so that the files' red channel is x.
cv::Mat worldNormalsBgr(const cv::Mat& normalMap, ThreadPool* pool = nullptr);

// Rows [y0, y1) of worldNormalsBgr(normalMap) into `out`, row after row,
// for writers that take a band at a time rather than a whole copy.
void worldNormalRows(const cv::Mat& normalMap, int y0, int y1, float* out);

// (n + 1) / 2 * 65535, rounded; a component that is not finite becomes the
// middle value, as a zero normal does.
cv::Mat encodeNormals16(const cv::Mat& worldBgr, ThreadPool* pool = nullptr);

// encodeNormals16(worldNormalsBgr(normalMap)), without the world map.
cv::Mat encodeNormalMap16(const cv::Mat& normalMap, ThreadPool* pool = nullptr);

// Row r of encodeNormalMap16(normalMap) and of encodeUnit16(image), for
// encoders that take a row at a time.
void normalMapRow16(const cv::Mat& normalMap, int r, std::uint16_t* out);
void unitRow16(const cv::Mat& image, int r, std::uint16_t* out);

// A float image of 0..1 values as 16 bits, clamped; a value that is not
// finite becomes 0.
cv::Mat encodeUnit16(const cv::Mat& image, ThreadPool* pool = nullptr);

// A break map (surface_breaks.hpp) as an 8-bit picture: 255 on both pixels
// of every broken step, 0 elsewhere.
cv::Mat encodeBreaks(const cv::Mat& breaks);

}  // namespace exports
