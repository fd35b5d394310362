#include "yaml_bounds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool yamlWithinBounds(const std::string& path,
                      std::size_t maximumBytes,
                      std::string& why) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    why = "is not a regular file";
    return false;
  }
  if (static_cast<unsigned long long>(status.st_size) > maximumBytes) {
    why = "is larger than " + std::to_string(maximumBytes) + " bytes";
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    why = "cannot be read";
    return false;
  }
  const std::string tooDeep = "is nested more than " +
                              std::to_string(kMaximumYamlNesting) +
                              " levels deep";
  std::vector<char> buffer(1 << 16);
  long flow = 0;          // open '[' and '{'
  bool quoted = false;    // a quote was seen: closing brackets no longer count
  bool lineStart = true;  // still in the indentation of a line
  long lineLevels = 0;    // indentation and indicators of the current line
  std::size_t total = 0;
  for (;;) {
    const std::size_t n =
        std::fread(buffer.data(), 1, buffer.size(), file.get());
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\n' || c == '\r') {
        lineStart = true;
        lineLevels = 0;
        continue;
      }
      if (lineStart && (c == ' ' || c == '\t')) {
        ++lineLevels;
      } else {
        lineStart = false;
        switch (c) {
          case '[':
          case '{':
            ++flow;
            break;
          case ']':
          case '}':
            if (!quoted && flow > 0) --flow;
            break;
          case '"':
          case '\'':
            quoted = true;
            break;
          case '-':
          case ':':
          case '?':
            ++lineLevels;
            break;
          default:
            break;
        }
      }
      if (flow + lineLevels > kMaximumYamlNesting) {
        why = tooDeep;
        return false;
      }
    }
    total += n;
    if (n < buffer.size()) break;
  }
  if (std::ferror(file.get())) {
    why = "cannot be read";
    return false;
  }
  (void)total;
  return true;
}

bool matrixNodeWithinBounds(const cv::FileNode& node, std::string& why) {
  why = "holds no matrix";
  if (!node.isMap()) return false;
  const cv::FileNode data = node["data"];
  const cv::FileNode type = node["dt"];
  if (!type.isString()) return false;
  const std::string dt = type.string();
  unsigned long long channels = 0;
  size_t digits = 0;
  while (digits < dt.size() && dt[digits] >= '0' && dt[digits] <= '9' &&
         channels < 1000) {
    channels = channels * 10 + static_cast<unsigned>(dt[digits] - '0');
    ++digits;
  }
  if (digits == 0) channels = 1;
  unsigned long long declared = channels;
  std::vector<cv::FileNode> extents;
  if (!node["sizes"].empty()) {
    const cv::FileNode sizes = node["sizes"];
    if (!sizes.isSeq()) return false;
    for (size_t i = 0; i < sizes.size(); ++i) extents.push_back(sizes[i]);
  } else {
    extents.push_back(node["rows"]);
    extents.push_back(node["cols"]);
  }
  // Within the bound no product below can overflow.
  const unsigned long long kLimit = 1ull << 40;
  for (const cv::FileNode& extent : extents) {
    if (!extent.isInt()) return false;
    const int value = static_cast<int>(extent);
    if (value < 0) return false;
    declared *= static_cast<unsigned long long>(value);
    if (declared > kLimit) declared = kLimit;
  }
  const unsigned long long held =
      data.empty() ? 0ull : static_cast<unsigned long long>(data.size());
  if (declared != held) {
    why = "declares " + std::to_string(declared) + " elements but holds " +
          std::to_string(held);
    return false;
  }
  return true;
}
