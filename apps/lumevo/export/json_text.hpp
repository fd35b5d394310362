#pragma once

#include <string>

namespace exports {

// The pieces of JSON text the exports write by hand.

// `value` with nine significant digits (enough to read a float back exactly);
// a value that is not finite, which JSON cannot hold, is null.
std::string formatFloat(double value);

// `text` as a quoted JSON string: quotes, backslashes and control characters
// escaped, well-formed UTF-8 as it is, and every byte that is not part of a
// well-formed UTF-8 sequence (a set name in Latin-1, say) as \u00XX, the
// code point of its Latin-1 reading, so the document is always valid JSON.
std::string jsonString(const std::string& text);

// Three floats as a JSON array, "[a, b, c]".
std::string jsonVector(const float* v);

}  // namespace exports
