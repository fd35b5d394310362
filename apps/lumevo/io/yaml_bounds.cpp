#include "yaml_bounds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "file_io.hpp"

namespace {

// Lines of the documents cv::FileStorage writes are short: it wraps its
// data, and base64 lines hold 64 characters.
const std::size_t kMaximumLineLength = 4096;

// Character classes by table: the scan touches every byte of a cache.
struct CharClasses {
  bool digit[256] = {};
  bool alpha[256] = {};
  bool word[256] = {};        // letters, digits, _ - . +
  bool identifier[256] = {};  // letters, digits, _ -
  bool base64[256] = {};
  CharClasses() {
    for (int c = 0; c < 256; ++c) {
      digit[c] = c >= '0' && c <= '9';
      alpha[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      identifier[c] = digit[c] || alpha[c] || c == '_' || c == '-';
      word[c] = identifier[c] || c == '.' || c == '+';
      base64[c] = digit[c] || alpha[c] || c == '+' || c == '/' || c == '=';
    }
  }
};

const CharClasses& classes() {
  static const CharClasses table;
  return table;
}

unsigned char byte(char c) { return static_cast<unsigned char>(c); }

bool isIdentifier(std::string_view word) {
  const CharClasses& k = classes();
  if (word.empty() || !(k.alpha[byte(word[0])] || word[0] == '_')) {
    return false;
  }
  for (char c : word) {
    if (!k.identifier[byte(c)]) return false;
  }
  return true;
}

// A number as cv::FileStorage writes one: decimal with an optional
// exponent, or .Inf, -.Inf, .Nan.
bool isNumber(std::string_view word) {
  const CharClasses& k = classes();
  size_t i = 0;
  if (i < word.size() && (word[i] == '-' || word[i] == '+')) ++i;
  const std::string_view rest = word.substr(i);
  if (rest == ".Inf" || rest == ".inf" || rest == ".Nan" || rest == ".nan" ||
      rest == ".NaN") {
    return true;
  }
  size_t digits = 0;
  while (i < word.size() && k.digit[byte(word[i])]) {
    ++i;
    ++digits;
  }
  if (i < word.size() && word[i] == '.') {
    ++i;
    while (i < word.size() && k.digit[byte(word[i])]) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return false;
  if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    ++i;
    if (i < word.size() && (word[i] == '-' || word[i] == '+')) ++i;
    size_t exponent = 0;
    while (i < word.size() && k.digit[byte(word[i])]) {
      ++i;
      ++exponent;
    }
    if (exponent == 0) return false;
  }
  return i == word.size();
}

// A double-quoted string without quotes or escapes inside, from text[i].
bool skipQuoted(std::string_view text, size_t& i) {
  if (i >= text.size() || text[i] != '"') return false;
  for (++i; i < text.size(); ++i) {
    const unsigned char c = byte(text[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\' || c < 0x20) return false;
  }
  return false;
}

// Numbers, quoted strings and identifiers between '[', ']', ',' and spaces,
// from text[i] to the end of the line.
bool isFlowRun(std::string_view text, size_t i) {
  const CharClasses& k = classes();
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == ',' || c == '[' || c == ']') {
      ++i;
    } else if (c == '"') {
      if (!skipQuoted(text, i)) return false;
    } else {
      const size_t start = i;
      while (i < text.size() && k.word[byte(text[i])]) ++i;
      const std::string_view word = text.substr(start, i - start);
      if (!isNumber(word) && !isIdentifier(word)) return false;
    }
  }
  return true;
}

// What may follow "key: " or "- ".
bool isValue(std::string_view text, size_t i) {
  if (i >= text.size()) return true;
  if (text.compare(i, 2, "!!") == 0) {
    i += 2;
    const size_t start = i;
    while (i < text.size() &&
           (classes().alpha[byte(text[i])] || text[i] == '-')) {
      ++i;
    }
    if (i == start) return false;
    return i == text.size() || text.substr(i) == " |";
  }
  if (text[i] == '|') return i + 1 == text.size();
  if (text[i] == '"') return skipQuoted(text, i) && i == text.size();
  if (text[i] == '[') return isFlowRun(text, i);
  const std::string_view word = text.substr(i);
  return isNumber(word) || isIdentifier(word);
}

// An unquoted text value after "key: " ("two words", "a/b.png"): printable
// characters without those that YAML gives a meaning.
bool isPlainScalar(std::string_view text, size_t i) {
  if (i >= text.size()) return false;
  const unsigned char first = byte(text[i]);
  if (!classes().identifier[first] || first == '-') {
    if (first != '/') return false;
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = byte(text[i]);
    if (c < 0x20 || c > 0x7e ||
        std::strchr("\"'#:[]{},\\`&*!|>%@?", static_cast<int>(c)) != nullptr) {
      return false;
    }
  }
  return true;
}

bool isBase64Run(std::string_view text, size_t i) {
  if (i >= text.size()) return false;
  const CharClasses& k = classes();
  for (; i < text.size(); ++i) {
    if (!k.base64[byte(text[i])]) return false;
  }
  return true;
}

// Where a line without a key may stand: inside an open flow collection, or
// in the indented block that follows a "key: !!binary |" line.
struct Continuation {
  bool flow = false;    // a '[' or '{' is open at the start of the line
  bool binary = false;  // the line is inside a base64 block
};

// True for the lines cv::FileStorage writes: the header, "---", keys with
// a value, block-sequence items, and the continuation lines of flow data
// and of base64 blocks. A bare value anywhere else is none of these, and
// the parser can loop forever on one (a line "ata-" below a deeper key).
bool isWrittenLine(std::string_view line, bool first, Continuation where) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (first) return line == "%YAML:1.0" || line == "%YAML 1.0";
  if (line.empty() || line == "---" || line == "...") return true;
  size_t i = line.find_first_not_of(' ');
  if (line[i] == '#') return true;
  if (line.compare(i, 2, "- ") == 0) i += 2;
  const CharClasses& k = classes();
  size_t key = i;
  while (key < line.size() && k.identifier[byte(line[key])]) ++key;
  if (key > i && key < line.size() && line[key] == ':' &&
      isIdentifier(line.substr(i, key - i))) {
    if (key + 1 == line.size()) return true;
    return line[key + 1] == ' ' &&
           (isValue(line, key + 2) || isPlainScalar(line, key + 2));
  }
  if (where.binary) return isBase64Run(line, i);
  if (where.flow) return isValue(line, i) || isFlowRun(line, i);
  return false;
}

// Indentation of a line (its leading blanks).
size_t indentationOf(std::string_view line) {
  const size_t i = line.find_first_not_of(' ');
  return i == std::string_view::npos ? line.size() : i;
}

// True when a key line opens a base64 block: its value is "!!binary |".
bool opensBinaryBlock(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  const std::string_view tail = "!!binary |";
  return line.size() >= tail.size() &&
         line.substr(line.size() - tail.size()) == tail;
}

// The scan of yamlWithinBounds over a document handed over in pieces, so
// that a file of hundreds of megabytes is never held whole twice.
class YamlScan {
 public:
  YamlScan()
      : tooDeep_("is nested more than " + std::to_string(kMaximumYamlNesting) +
                 " levels deep") {
    line_.reserve(kMaximumLineLength);
  }

  // False, with why(), as soon as the document is out of bounds; nothing
  // more needs to be fed then.
  bool feed(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (c == '\n') {
        if (!endLine()) return fail(kForeign);
        continue;
      }
      if (c == '\0' || line_.size() >= kMaximumLineLength) {
        return fail(kForeign);
      }
      line_ += c;
      if (lineStart_ && (c == ' ' || c == '\t')) {
        ++lineLevels_;
      } else if (lineStart_ && c == '#') {
        // The parser skips a comment to its line's end, so its brackets
        // open nothing: counted, they would let the next line pass as flow
        // data ("!!binary" there loops the parser forever).
        lineStart_ = false;
        comment_ = true;
      } else if (!comment_) {
        lineStart_ = false;
        switch (c) {
          case '[':
          case '{':
            ++flow_;
            break;
          case ']':
          case '}':
            if (!quoted_ && flow_ > 0) --flow_;
            break;
          case '"':
          case '\'':
            quoted_ = true;
            break;
          case '-':
          case ':':
          case '?':
            ++lineLevels_;
            break;
          default:
            break;
        }
      }
      if (flow_ + lineLevels_ > kMaximumYamlNesting) return fail(tooDeep_);
    }
    return true;
  }

  // The verdict once the whole document has been fed.
  bool finish() {
    if (!line_.empty() && !endLine()) return fail(kForeign);
    if (firstLine_) return fail("is empty");
    return true;
  }

  const std::string& why() const { return why_; }

 private:
  static constexpr const char* kForeign =
      "holds lines that no cache of this program has";

  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }

  bool endLine() {
    Continuation where;
    where.flow = flowAtLineStart_ > 0;
    const long indent = static_cast<long>(indentationOf(line_));
    const bool blank = line_.find_first_not_of(" \r") == std::string::npos;
    if (binaryIndent_ >= 0 && !blank && indent <= binaryIndent_) {
      binaryIndent_ = -1;
    }
    where.binary = binaryIndent_ >= 0;
    const bool written = isWrittenLine(line_, firstLine_, where);
    if (written && !where.binary && opensBinaryBlock(line_)) {
      binaryIndent_ = indent;
    }
    flowAtLineStart_ = flow_;
    firstLine_ = false;
    line_.clear();
    lineStart_ = true;
    comment_ = false;
    lineLevels_ = 0;
    return written;
  }

  const std::string tooDeep_;
  std::string why_;
  long flow_ = 0;          // open '[' and '{'
  bool quoted_ = false;    // a quote was seen: closing brackets no longer count
  bool lineStart_ = true;  // still in the indentation of a line
  bool comment_ = false;   // the line is a comment
  long lineLevels_ = 0;    // indentation and indicators of the current line
  std::string line_;
  bool firstLine_ = true;
  long flowAtLineStart_ = 0;
  // Indentation of the key line that opened a base64 block, or -1.
  long binaryIndent_ = -1;
};

// Pieces the file is scanned in.
const std::size_t kScanChunkBytes = 1 << 16;

}  // namespace

namespace {

// The scan of yamlWithinBounds; with `text`, what was scanned is kept there.
bool scanYamlFile(const std::string& path,
                  std::size_t maximumBytes,
                  std::string* text,
                  std::string& why) {
  if (text) text->clear();
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    why = "is not a regular file";
    return false;
  }
  const std::string tooLarge =
      "is larger than " + std::to_string(maximumBytes) + " bytes";
  if (static_cast<unsigned long long>(status.st_size) > maximumBytes) {
    why = tooLarge;
    return false;
  }
  // One byte beyond the bound tells a file that grew since the size above
  // was taken.
  YamlScan scan;
  std::size_t seen = 0;
  bool inBounds = true;
  std::string readWhy;
  const bool read = readFileChunks(
      path,
      maximumBytes + 1,
      kScanChunkBytes,
      [&](const unsigned char* data, std::size_t n) {
        seen += n;
        inBounds = scan.feed(reinterpret_cast<const char*>(data), n);
        if (inBounds && text) {
          text->append(reinterpret_cast<const char*>(data), n);
        }
        return inBounds;
      },
      &readWhy);
  if (!read) {
    // Replaced by something else since it was looked at.
    why = readWhy == "not a regular file" || readWhy == "missing"
              ? "is not a regular file"
              : "cannot be read";
    return false;
  }
  if (!inBounds) {
    why = scan.why();
    return false;
  }
  if (seen > maximumBytes) {
    why = tooLarge;
    return false;
  }
  if (!scan.finish()) {
    why = scan.why();
    return false;
  }
  return true;
}

}  // namespace

bool yamlWithinBounds(const std::string& path,
                      std::size_t maximumBytes,
                      std::string& why) {
  return scanYamlFile(path, maximumBytes, nullptr, why);
}

bool readYamlWithinBounds(const std::string& path,
                          std::size_t maximumBytes,
                          std::string& text,
                          std::string& why) {
  if (scanYamlFile(path, maximumBytes, &text, why)) return true;
  text.clear();
  return false;
}

bool yamlTextWithinBounds(const std::string& text, std::string& why) {
  YamlScan scan;
  if (!scan.feed(text.data(), text.size()) || !scan.finish()) {
    why = scan.why();
    return false;
  }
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
