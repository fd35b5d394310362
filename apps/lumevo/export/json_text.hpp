#pragma once

#include <string>

namespace exports {

// The pieces of JSON text the exports write by hand.

// `value` with nine significant digits (enough to read a float back exactly);
// a value that is not finite, which JSON cannot hold, is null.
std::string formatFloat(double value);

// `text` as a quoted JSON string: quotes, backslashes and control characters
// escaped, every other byte as it is (UTF-8 passes through).
std::string jsonString(const std::string& text);

// Three floats as a JSON array, "[a, b, c]".
std::string jsonVector(const float* v);

}  // namespace exports
