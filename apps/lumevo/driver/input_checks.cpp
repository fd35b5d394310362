#include "input_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "file_io.hpp"

bool isSetName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool checkSetName(const std::string& name) {
  if (isSetName(name)) return true;
  std::cerr << "Error: The set name \"" << name
            << "\" is not a single directory name (it must not be empty, \".\" "
               "or \"..\", nor contain \"/\")."
            << std::endl;
  return false;
}

namespace {

// Width and height of a PNG from its IHDR chunk, which the format puts
// first: 8 signature bytes, then length, "IHDR", width and height.
bool pngSize(const std::string& path, uint32_t& width, uint32_t& height) {
  if (!isRegularFile(path)) return false;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  unsigned char head[24];
  const bool read = std::fread(head, 1, sizeof head, file) == sizeof head;
  std::fclose(file);
  static const unsigned char kSignature[8] = {
      0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!read || !std::equal(kSignature, kSignature + 8, head) ||
      !std::equal(head + 12, head + 16, "IHDR")) {
    return false;
  }
  auto bigEndian = [](const unsigned char* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
           (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  };
  width = bigEndian(head + 16);
  height = bigEndian(head + 20);
  return true;
}

}  // namespace

bool checkScaleAgainstImages(const std::string& modelPrefix, int s) {
  if (s <= 1) return true;
  uint32_t width = 0;
  uint32_t height = 0;
  if (!pngSize(modelPrefix + "0.png", width, height)) return true;
  if (static_cast<uint32_t>(s) <= std::min(width, height)) return true;
  std::cerr << "Error: The scale factor " << s << " is larger than the "
            << width << " x " << height << " model images; it can be at most "
            << std::min(width, height) << "." << std::endl;
  return false;
}
