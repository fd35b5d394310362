/*
 * Reads the window's back buffer into an image and saves it, passing a reason back through `why`
 * on failure if the caller gave one. It needs a current GL context and has to run before the
 * buffers are swapped, since a swap leaves the back buffer undefined.
 */
#include "screenshot.hpp"

#include <GL/glew.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "file_io.hpp"

cv::Mat readBackBuffer(int width, int height, std::string* why) {
  if (width <= 0 || height <= 0) {
    if (why) *why = "the window has no pixels";
    return cv::Mat();
  }
  cv::Mat pixels(height, width, CV_8UC3);
  // Only errors of this read count.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLint packAlignment = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
  // The new image's rows are packed: at width 5 each takes 15 bytes, and an alignment of 4 would
  // space them 16 apart.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data);
  glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
  if (glGetError() != GL_NO_ERROR) {
    if (why) *why = "the window's pixels could not be read";
    return cv::Mat();
  }
  // GL rows start at the bottom and hold red first; images start at the top.
  cv::flip(pixels, pixels, 0);
  cv::cvtColor(pixels, pixels, cv::COLOR_RGB2BGR);
  return pixels;
}

bool saveBackBuffer(const std::string& path,
                    int width,
                    int height,
                    std::string* why) {
  const cv::Mat pixels = readBackBuffer(width, height, why);
  if (pixels.empty()) return false;
  std::string reason;
  if (!writeImageAtomically(path, pixels, {}, &reason)) {
    if (why) *why = reason;
    return false;
  }
  return true;
}
