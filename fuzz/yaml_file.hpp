#pragma once

// The cache readers take a path, so a fuzz input is written to a file of its
// own first: one per process, replaced for every input.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

inline std::string writeInputFile(const uint8_t* data,
                                  size_t size,
                                  const char* extension) {
  const std::string path =
      "/tmp/lumevo-fuzz-" + std::to_string(::getpid()) + extension;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::string();
  const bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return std::string();
  return path;
}
