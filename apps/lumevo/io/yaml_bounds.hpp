#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>

// cv::FileStorage parses nested YAML collections by recursion, so a small
// file of tens of thousands of '[' ends the process with a stack overflow,
// on every run until the file is removed. Every cache file goes through this
// scan before the library sees it.

// Nesting the program's own YAML files never come near: one matrix is a
// mapping holding one flow sequence.
constexpr int kMaximumYamlNesting = 64;

// True when `path` is a regular file of at most `maximumBytes` bytes whose
// nesting stays within kMaximumYamlNesting. The nesting counted is an upper
// bound of what a YAML parser can build: every '[' and '{' of the file opens
// a level that a ']' or '}' closes only before the first quote character
// (after a quote the scan can no longer tell text from structure), and a
// line adds its indentation and its '-', ':' and '?' characters, which is
// the most block levels it can open. Otherwise false, with `why` saying what
// is wrong ("is not a regular file", "is larger than ...", "is nested more
// than ... levels deep", "cannot be read").
//
// The parser also loops forever on some malformed documents of a few dozen
// bytes, so every line must moreover have a form cv::FileStorage writes: the
// "%YAML:1.0" header first, then "---", "key: value" and "- value" lines
// whose values are numbers, identifiers, plain quoted strings, tags, flow
// sequences of those, and continuation lines of flow or base64 data;
// anything else "holds lines that no cache of this program has".
bool yamlWithinBounds(const std::string& path,
                      std::size_t maximumBytes,
                      std::string& why);

// yamlWithinBounds that also gives the bytes it scanned in `text` (emptied
// when it returns false), for a parser to read from memory: a second open of
// the path would read whatever stands there by then, a FIFO included.
bool readYamlWithinBounds(const std::string& path,
                          std::size_t maximumBytes,
                          std::string& text,
                          std::string& why);

// The same scan of a document held in memory (no size bound: the caller read
// it with one).
bool yamlTextWithinBounds(const std::string& text, std::string& why);

// True when `node` is a matrix whose declared size ("rows" and "cols", or
// "sizes", times the channels of "dt") is the number of elements its "data"
// holds. Reading a matrix allocates the declared size before it looks at the
// data, so a header of a few bytes could ask for tens of gigabytes; checked
// first, the allocation is never larger than the file. Otherwise false, with
// `why` saying what is wrong.
bool matrixNodeWithinBounds(const cv::FileNode& node, std::string& why);
