#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

class ThreadPool;

namespace exports {

// The PNG bytes of an 8-bit colour texture, for texture.png and the glTF
// binary. When `file` names a PNG that decodes to exactly these pixels (the
// texture file the stage wrote or read) its bytes are taken as they are,
// which costs a decode instead of an encode; otherwise the texture is
// encoded afresh (on `pool`, when given, as OpenCV would). False, with
// `png` empty, when there is no 8-bit colour texture or it cannot be
// encoded.
bool texturePngBytes(const cv::Mat& texture,
                     const std::string& file,
                     std::vector<unsigned char>& png,
                     ThreadPool* pool = nullptr);

}  // namespace exports
