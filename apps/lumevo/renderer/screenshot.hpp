#pragma once

#include <opencv2/core.hpp>
#include <string>

// The current context's back buffer, width x height from the lower-left
// corner, as an 8-bit blue-green-red image with the top row first. Empty
// when there is nothing to read or the read fails; `why` then says why.
cv::Mat readBackBuffer(int width, int height, std::string* why = nullptr);

// Reads the current context's back buffer (glReadPixels of width x height
// from the lower-left corner) and writes it, top row first, as an 8-bit RGB
// PNG at `path`, atomically. False when nothing was written; `why` then says
// why. Call after drawing and before swapping buffers.
bool saveBackBuffer(const std::string& path,
                    int width,
                    int height,
                    std::string* why = nullptr);
