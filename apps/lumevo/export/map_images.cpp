/*
 * Turns float maps into the pixel layouts the exports write: normals in world axes, 16-bit
 * encodings and a picture of surface breaks. The whole-image functions either call a row function
 * or repeat its arithmetic over row ranges handed out by parallelForOn, where a task writes only
 * its own output rows. encodeBreaks also writes the row below the one it reads, and it runs on the
 * calling thread alone.
 */
#include "map_images.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include "surface_breaks.hpp"
#include "thread_pool.hpp"

namespace exports {

namespace {


}  // namespace

cv::Mat worldNormalsBgr(const cv::Mat& normalMap, ThreadPool* pool) {
  cv::Mat out(normalMap.size(), CV_32FC3);
  parallelForOn(pool, normalMap.rows, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      const cv::Vec3f* in = normalMap.ptr<cv::Vec3f>(r);
      cv::Vec3f* o = out.ptr<cv::Vec3f>(r);
      for (int c = 0; c < normalMap.cols; ++c) {
        // A stored normal holds down, right and towards the camera, so world x is in[1], y is
        // -in[0] and z is in[2]; a stored (0, 0, 1) comes out as blue 1, green 0, red 0.
        o[c] = cv::Vec3f(in[c][2], -in[c][0], in[c][1]);
      }
    }
  });
  return out;
}

void worldNormalRows(const cv::Mat& normalMap, int y0, int y1, float* out) {
  for (int r = y0; r < y1; ++r) {
    const cv::Vec3f* in = normalMap.ptr<cv::Vec3f>(r);
    for (int c = 0; c < normalMap.cols; ++c, out += 3) {
      out[0] = in[c][2];
      out[1] = -in[c][0];
      out[2] = in[c][1];
    }
  }
}

namespace {

std::uint16_t normal16(float v) {
  // A NaN has no meaningful rounding, so it counts as 0, which gives 0.5 * 65535 = 32767.5 and is
  // stored as 32768; -1 gives 0 and 1 gives 65535.
  if (!std::isfinite(v)) v = 0.0f;
  return cv::saturate_cast<std::uint16_t>((v + 1.0f) * 0.5f * 65535.0f);
}

}  // namespace

void normalMapRow16(const cv::Mat& normalMap, int r, std::uint16_t* out) {
  const cv::Vec3f* in = normalMap.ptr<cv::Vec3f>(r);
  for (int c = 0; c < normalMap.cols; ++c, out += 3) {
    out[0] = normal16(in[c][2]);
    out[1] = normal16(-in[c][0]);
    out[2] = normal16(in[c][1]);
  }
}

cv::Mat encodeNormalMap16(const cv::Mat& normalMap, ThreadPool* pool) {
  cv::Mat out(normalMap.size(), CV_16UC3);
  parallelForOn(pool, normalMap.rows, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r)
      normalMapRow16(normalMap, r, out.ptr<std::uint16_t>(r));
  });
  return out;
}

cv::Mat encodeNormals16(const cv::Mat& worldBgr, ThreadPool* pool) {
  cv::Mat out(worldBgr.size(), CV_16UC3);
  parallelForOn(pool, worldBgr.rows, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      const float* in = worldBgr.ptr<float>(r);
      std::uint16_t* o = out.ptr<std::uint16_t>(r);
      for (int i = 0; i < worldBgr.cols * 3; ++i) {
        const float v = std::isfinite(in[i]) ? in[i] : 0.0f;
        o[i] = cv::saturate_cast<std::uint16_t>((v + 1.0f) * 0.5f * 65535.0f);
      }
    }
  });
  return out;
}

void unitRow16(const cv::Mat& image, int r, std::uint16_t* out) {
  const int n = image.cols * image.channels();
  const float* in = image.ptr<float>(r);
  for (int i = 0; i < n; ++i) {
    // Finiteness is tested before the clamp, so an infinite value gives 0 and not 1.
    const float v = std::isfinite(in[i]) ? std::clamp(in[i], 0.0f, 1.0f) : 0.0f;
    out[i] = cv::saturate_cast<std::uint16_t>(v * 65535.0f);
  }
}

cv::Mat encodeUnit16(const cv::Mat& image, ThreadPool* pool) {
  cv::Mat out(image.size(), CV_16UC(image.channels()));
  parallelForOn(pool, image.rows, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r)
      unitRow16(image, r, out.ptr<std::uint16_t>(r));
  });
  return out;
}

cv::Mat encodeBreaks(const cv::Mat& breaks) {
  cv::Mat out = cv::Mat::zeros(breaks.size(), CV_8U);
  for (int r = 0; r < breaks.rows; ++r) {
    const std::uint8_t* b = breaks.ptr<std::uint8_t>(r);
    std::uint8_t* o = out.ptr<std::uint8_t>(r);
    std::uint8_t* below =
        r + 1 < breaks.rows ? out.ptr<std::uint8_t>(r + 1) : nullptr;
    for (int c = 0; c < breaks.cols; ++c) {
      // Marks only ever set 255, so a pixel shared by two broken steps keeps its mark; a flag that
      // points past the last column or row is ignored.
      if ((b[c] & surface_breaks::kRight) && c + 1 < breaks.cols)
        o[c] = o[c + 1] = 255;
      if ((b[c] & surface_breaks::kDown) && below != nullptr)
        o[c] = below[c] = 255;
    }
  }
  return out;
}

}  // namespace exports
