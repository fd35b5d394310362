/*
 * Turns a light file into a checked float matrix, one row per light, together with the source line
 * of each row. Both readers take the same path: the whole file is loaded under a size cap, its
 * first non-blank character picks the JSON or the plain-text route, and either route fills a list
 * of double triples and a parallel list of line numbers. The triples are then checked row by row
 * and converted to float last, so the output stays empty unless the whole file passes. The match
 * against the number of photographs is a separate call, made on the result of a read. A null
 * `error` is accepted throughout and just drops the message.
 */
#include "light_files.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <utility>

#include "file_io.hpp"

namespace {

// A light file is a few lines per light; anything near this size is not one,
// and is refused before it is held.
constexpr std::size_t kMaxLightFileBytes = std::size_t(16) << 20;
// Nesting deeper than any lights.json needs, so that a hostile file cannot
// exhaust the stack of the reader below.
constexpr int kMaxJsonDepth = 64;

// Ends in a colon and a blank, so callers append the rest of the sentence directly.
std::string at(const std::string& path, int line) {
  return path + " line " + std::to_string(line) + ": ";
}

// The cap handed to the file reader is one byte above the limit, so that an oversized file shows
// up as a size over the limit: 16777216 bytes pass, 16777217 are refused.
bool readText(const std::string& path, std::string& text, std::string* error) {
  std::vector<unsigned char> bytes;
  std::string why;
  if (!readFileBytes(path, kMaxLightFileBytes + 1, bytes, &why)) {
    if (error)
      *error = "The light file " + path + " cannot be read (" + why + ").";
    return false;
  }
  if (bytes.size() > kMaxLightFileBytes) {
    if (error) *error = "The light file " + path + " is too large to be one.";
    return false;
  }
  text.assign(bytes.begin(), bytes.end());
  return true;
}

// A number as a whole token: strtod with nothing left over. Infinities and
// NaN parse, and are refused by the callers as not finite.
bool parseNumber(const std::string& token, double& value) {
  // Without this test an empty token would pass: strtod converts nothing, and its end pointer
  // equals both the start and the end of the string.
  if (token.empty()) return false;
  char* end = nullptr;
  value = std::strtod(token.c_str(), &end);
  // "1.5x" stops at the x, one character short of the end, and is refused.
  return end == token.c_str() + token.size();
}

// The tokens of each line that holds any, with its 1-based number.
struct TextLine {
  int number = 0;
  std::vector<std::string> tokens;
  // The line as it stands after the comment is cut and the separators are blanked; error messages
  // quote it.
  std::string text;
};

// Splits plain text into token rows. Skipped lines still advance the number, so messages match
// what an editor shows.
std::vector<TextLine> textLines(const std::string& text) {
  std::vector<TextLine> lines;
  std::istringstream stream(text);
  std::string line;
  int number = 0;
  while (std::getline(stream, line)) {
    ++number;
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    for (char& c : line) {
      // Commas become blanks before splitting, so "1,0,2" and "1, 0  2" give the same three
      // tokens, and doubled commas leave no empty token between them.
      if (c == ',' || c == '\t' || c == '\r') c = ' ';
    }
    std::istringstream words(line);
    TextLine entry;
    entry.number = number;
    std::string word;
    while (words >> word) entry.tokens.push_back(word);
    if (entry.tokens.empty()) continue;
    entry.text = line;
    lines.push_back(std::move(entry));
  }
  return lines;
}

bool wholeNumber(const std::string& token, long& value) {
  // Nine digits at most, so that 999999999, the largest value accepted, fits even a 32-bit long.
  // Signs, points and exponents fail the digit test below, and `value` is then left untouched.
  if (token.empty() || token.size() > 9) return false;
  for (char c : token) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  value = std::strtol(token.c_str(), nullptr, 10);
  return true;
}

// --- A JSON reader that keeps the line of every value. -------------------

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  // Also holds 1 or 0 for a boolean, so check `kind` before using it.
  double number = 0.0;
  std::string text;
  std::vector<JsonValue> items;
  // Kept in file order with duplicates; a lookup returns the first one of that name.
  std::vector<std::pair<std::string, JsonValue>> members;
  // The line on which the value's first character stands.
  int line = 1;

  // Null when the name is absent, which includes values that are not objects, since those have no
  // members. The pointer is into this value and must not outlive it.
  const JsonValue* member(const std::string& name) const {
    for (const auto& entry : members) {
      if (entry.first == name) return &entry.second;
    }
    return nullptr;
  }
};

// A recursive-descent reader for one pass over one text: position, line and failure reason carry
// on from call to call, so a second document needs a new reader.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  // Reads one value and requires that nothing but blanks follows it. `why` and `line` are written
  // only on failure, and `line` is where reading stopped.
  bool read(JsonValue& value, std::string& why, int& line) {
    const bool ok =
        parseValue(value, 0) && (skipBlanks(), pos_ == text_.size());
    if (!ok) {
      why = why_.empty() ? "this is not valid JSON" : why_;
      line = line_;
    }
    return ok;
  }

 private:
  void skipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        // The only place that advances the line count.
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  bool fail(const char* why) {
    // The first reason recorded is the one reported.
    if (why_.empty()) why_ = why;
    return false;
  }

  // The caller has checked that `pos_` is inside the text. Only the word itself is matched: in
  // "truex" the x is left over, and the caller stops at it for want of a separator or the end of
  // the text.
  bool literal(const char* word) {
    const std::string w(word);
    if (text_.compare(pos_, w.size(), w) != 0)
      return fail("this is not valid JSON");
    pos_ += w.size();
    return true;
  }

  bool parseString(std::string& out) {
    // Called only with `pos_` on a quote; on success `pos_` ends just past the closing one.
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\n') return fail("a string runs past the end of its line");
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the very last character leaves the loop and is reported as an unclosed
      // string.
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u':
          // Names and paths are only compared or shown; the escape is kept
          // as written.
          out += "\\u";
          break;
        // A quote, a backslash or a slash stands for itself; other characters also just lose their
        // backslash.
        default:
          out += e;
      }
    }
    return fail("a string is not closed");
  }

  // Chooses the form from the first non-blank character and leaves `pos_` just past the value on
  // success. `value` must be freshly constructed, because members and items are appended to it.
  // The document is depth 0, so values down to depth 64 are read and one at depth 65 is refused.
  bool parseValue(JsonValue& value, int depth) {
    if (depth > kMaxJsonDepth) return fail("the JSON is nested too deeply");
    skipBlanks();
    value.line = line_;
    if (pos_ >= text_.size()) return fail("the JSON ends early");
    const char c = text_[pos_];
    if (c == '{') {
      value.kind = JsonValue::Kind::kObject;
      ++pos_;
      skipBlanks();
      // The empty object is settled before the loop, because the loop insists on a member name
      // each time round. That is also what refuses a comma just before the closing brace.
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      while (true) {
        skipBlanks();
        if (pos_ >= text_.size() || text_[pos_] != '"')
          return fail("a member name is expected");
        std::string name;
        if (!parseString(name)) return false;
        skipBlanks();
        if (pos_ >= text_.size() || text_[pos_] != ':')
          return fail("':' is expected after a member name");
        ++pos_;
        JsonValue member;
        if (!parseValue(member, depth + 1)) return false;
        value.members.emplace_back(std::move(name), std::move(member));
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          return true;
        }
        return fail("',' or '}' is expected");
      }
    }
    if (c == '[') {
      value.kind = JsonValue::Kind::kArray;
      ++pos_;
      skipBlanks();
      // Handled before the loop for the same reason: inside it, a ']' where an item should start
      // is reported as a missing value.
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      while (true) {
        JsonValue item;
        if (!parseValue(item, depth + 1)) return false;
        value.items.push_back(std::move(item));
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          return true;
        }
        return fail("',' or ']' is expected");
      }
    }
    if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      return parseString(value.text);
    }
    if (c == 't' || c == 'f') {
      value.kind = JsonValue::Kind::kBool;
      // The kind stays kBool, so a true or false among the three numbers of a light is refused,
      // not read as 1 or 0.
      value.number = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      value.kind = JsonValue::Kind::kNull;
      return literal("null");
    }
    // Takes the longest run of characters a number may contain and lets parseNumber judge it
    // whole: "1-2" is one token and fails. A character that starts no value gives an empty token,
    // which fails too.
    std::size_t end = pos_;
    while (end < text_.size() &&
           (std::isdigit(static_cast<unsigned char>(text_[end])) ||
            text_[end] == '-' || text_[end] == '+' || text_[end] == '.' ||
            text_[end] == 'e' || text_[end] == 'E')) {
      ++end;
    }
    value.kind = JsonValue::Kind::kNumber;
    if (!parseNumber(text_.substr(pos_, end - pos_), value.number))
      return fail("a value is expected");
    pos_ = end;
    return true;
  }

  // A reference, not a copy: the text must outlive the reader.
  const std::string& text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::string why_;
};

// Only an object counts as JSON. A file starting with '[' takes the plain-text route, as does a
// blank one, which then ends as holding no light.
bool isJson(const std::string& text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{';
  }
  return false;
}

// The entries of "lights" of a lights.json document, each with `field` (or
// `fallback`) as three numbers; nulls (a value that was not finite when
// written) are NaN.
bool jsonTriples(const std::string& path,
                 const std::string& text,
                 const char* field,
                 const char* fallback,
                 std::vector<cv::Vec3d>& triples,
                 std::vector<int>& lines,
                 std::vector<bool>& fromFallback,
                 std::string* error) {
  // The three output lists are appended to and must come in empty. They stay parallel on success,
  // but may hold the lights already read when a later one fails.
  JsonValue document;
  std::string why;
  int line = 0;
  if (!JsonReader(text).read(document, why, line)) {
    if (error) *error = at(path, line) + why + ".";
    return false;
  }
  // The lookup may precede the kind check, since a document that is not an object has no members
  // and gives null.
  const JsonValue* lights = document.member("lights");
  if (document.kind != JsonValue::Kind::kObject || lights == nullptr ||
      lights->kind != JsonValue::Kind::kArray) {
    if (error)
      *error = at(path, document.line) + "there is no \"lights\" list.";
    return false;
  }
  for (std::size_t i = 0; i < lights->items.size(); ++i) {
    const JsonValue& light = lights->items[i];
    // The index is optional; when present it counts from 0, so the second entry must say 1.
    const JsonValue* index = light.member("index");
    if (light.kind != JsonValue::Kind::kObject) {
      if (error) *error = at(path, light.line) + "a light is not an object.";
      return false;
    }
    // The entries must be in photograph order: a light that names another
    // index would pair a direction with the wrong photograph.
    if (index != nullptr && (index->kind != JsonValue::Kind::kNumber ||
                             index->number != static_cast<double>(i))) {
      if (error)
        *error = at(path, index->line) + "the light at position " +
                 std::to_string(i) + " has another \"index\".";
      return false;
    }
    const JsonValue* values = light.member(field);
    // The fallback serves only when the field is absent. A field that is present but malformed is
    // an error, even if a good fallback stands beside it.
    fromFallback.push_back(values == nullptr && fallback != nullptr);
    if (fromFallback.back()) values = light.member(fallback);
    if (values == nullptr) {
      if (error)
        *error = at(path, light.line) + "the light has no \"" + field + "\".";
      return false;
    }
    if (values->kind != JsonValue::Kind::kArray || values->items.size() != 3) {
      if (error)
        *error = at(path, values->line) + "\"" + field +
                 "\" is not a list of three numbers.";
      return false;
    }
    cv::Vec3d triple;
    for (int c = 0; c < 3; ++c) {
      const JsonValue& item = values->items[c];
      if (item.kind == JsonValue::Kind::kNull) {
        // Let through here so that the caller's finite check refuses it with its own message.
        triple[c] = std::nan("");
      } else if (item.kind == JsonValue::Kind::kNumber) {
        triple[c] = item.number;
      } else {
        if (error)
          *error = at(path, item.line) + "\"" + field +
                   "\" is not a list of three numbers.";
        return false;
      }
    }
    triples.push_back(triple);
    // The line of the number list, not of the light's opening brace, so later messages point at
    // the values themselves.
    lines.push_back(values->line);
  }
  return true;
}

bool finite(const cv::Vec3d& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Narrows to float only after all checks. `rows` and `lines` must have the same length, since row
// i is later reported by lines[i].
LightFile toLightFile(const std::vector<cv::Vec3d>& rows,
                      const std::vector<int>& lines) {
  LightFile file;
  file.values = cv::Mat(static_cast<int>(rows.size()), 3, CV_32F);
  for (int i = 0; i < file.values.rows; ++i) {
    for (int c = 0; c < 3; ++c)
      file.values.at<float>(i, c) = static_cast<float>(rows[i][c]);
  }
  file.lines = lines;
  return file;
}

}  // namespace

// Gathers rows in the light-matrix frame by either route, then checks and normalizes each. A text
// line "3 0 4" becomes the row (0, 3, 4), has length 5 and is stored as (0, 0.6, 0.8).
bool readLightDirectionsFile(const std::string& path,
                             LightFile& lights,
                             std::string* error) {
  lights = LightFile();
  std::string text;
  if (!readText(path, text, error)) return false;
  std::vector<cv::Vec3d> rows;
  std::vector<int> lines;
  if (isJson(text)) {
    // lights.json holds the light-matrix frame itself; a hand-made file
    // may give the world axes only.
    std::vector<bool> world;
    if (!jsonTriples(
            path, text, "direction", "world", rows, lines, world, error))
      return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const cv::Vec3d w = rows[i];
      // The same turn as for text lines: world (0.48, 0.64, 0.6) becomes (-0.64, 0.48, 0.6). Rows
      // read from "direction" are in this frame already and must not be turned again.
      if (world[i]) rows[i] = cv::Vec3d(-w[1], w[0], w[2]);
    }
  } else {
    const std::vector<TextLine> textRows = textLines(text);
    std::size_t first = 0;
    // -1 stands for no count line, which no parsed count can equal, as wholeNumber accepts digits
    // only. A declared 0 is therefore still compared with the rows.
    long declared = -1;
    int countLine = 0;
    // A lone number can only be a count here, because a direction needs three.
    if (!textRows.empty() && textRows[0].tokens.size() == 1 &&
        wholeNumber(textRows[0].tokens[0], declared)) {
      countLine = textRows[0].number;
      first = 1;
    }
    for (std::size_t k = first; k < textRows.size(); ++k) {
      const TextLine& row = textRows[k];
      cv::Vec3d xyz;
      const bool three = row.tokens.size() == 3 &&
                         parseNumber(row.tokens[0], xyz[0]) &&
                         parseNumber(row.tokens[1], xyz[1]) &&
                         parseNumber(row.tokens[2], xyz[2]);
      if (!three) {
        if (error)
          *error = at(path, row.number) +
                   "expected three numbers x y z, got \"" + row.text + "\".";
        return false;
      }
      // Camera frame (x right, y up) to the light-matrix frame (row axis
      // down, column axis right).
      rows.emplace_back(-xyz[1], xyz[0], xyz[2]);
      lines.push_back(row.number);
    }
    // Compared after all rows are read, so a malformed row is reported before a wrong count.
    if (declared >= 0 && static_cast<std::size_t>(declared) != rows.size()) {
      if (error)
        *error = at(path, countLine) + "declares " + std::to_string(declared) +
                 " lights, but " + std::to_string(rows.size()) + " follow.";
      return false;
    }
  }
  if (rows.empty()) {
    if (error) *error = "The light file " + path + " holds no light.";
    return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    cv::Vec3d& d = rows[i];
    const std::string where = at(path, lines[i]);
    // Comes before any arithmetic, so that a NaN or an infinity in the file is told apart from a
    // length that merely overflows.
    if (!finite(d)) {
      if (error) *error = where + "the direction is not finite.";
      return false;
    }
    // Components near the limits of a double are brought to a scale whose
    // length can be formed.
    double length = cv::norm(d);
    // For (1e200, 0, 1e200) the squares overflow and the length is infinite; divided by the
    // largest component the row is (1, 0, 1), with length about 1.414 and the same direction.
    if (!std::isfinite(length)) {
      d /= std::max({std::abs(d[0]), std::abs(d[1]), std::abs(d[2])});
      length = cv::norm(d);
    }
    if (!(length > 0.0)) {
      if (error) *error = where + "the direction is zero.";
      return false;
    }
    // A unit vector as written (lumevo's own lights.json) is kept as it is,
    // so that reading it back gives the very matrix that was written.
    if (std::abs(length - 1.0) > 1e-6) d /= length;
    // Judged as the matrix will hold it: a z too small for a float is no
    // light in front of the object.
    if (!(static_cast<float>(d[2]) > 0.0f)) {
      if (error)
        *error = where +
                 "the light lies behind the object (z <= 0, z towards the "
                 "camera).";
      return false;
    }
  }
  // Assigned only once all rows have passed; each earlier return leaves the caller with the empty
  // file set at the start.
  lights = toLightFile(rows, lines);
  return true;
}

// Values are stored as given, with no scaling between lights. There is no count line in this form:
// a first line holding a single number is the brightness of the first light.
bool readLightIntensitiesFile(const std::string& path,
                              LightFile& intensities,
                              std::string* error) {
  intensities = LightFile();
  std::string text;
  if (!readText(path, text, error)) return false;
  std::vector<cv::Vec3d> rows;
  std::vector<int> lines;
  if (isJson(text)) {
    // Filled only because jsonTriples asks for it; without a fallback name its entries are all
    // false.
    std::vector<bool> unused;
    if (!jsonTriples(
            path, text, "intensity", nullptr, rows, lines, unused, error))
      return false;
  } else {
    for (const TextLine& row : textLines(text)) {
      cv::Vec3d rgb;
      // Stays false for a line of two tokens, or of more than three, so these share the message
      // for unreadable numbers.
      bool ok = false;
      if (row.tokens.size() == 1) {
        ok = parseNumber(row.tokens[0], rgb[0]);
        rgb[1] = rgb[2] = rgb[0];
      } else if (row.tokens.size() == 3) {
        ok = parseNumber(row.tokens[0], rgb[0]) &&
             parseNumber(row.tokens[1], rgb[1]) &&
             parseNumber(row.tokens[2], rgb[2]);
      }
      if (!ok) {
        if (error)
          *error = at(path, row.number) +
                   "expected one value or three values r g b, got \"" +
                   row.text + "\".";
        return false;
      }
      rows.push_back(rgb);
      lines.push_back(row.number);
    }
  }
  if (rows.empty()) {
    if (error) *error = "The light file " + path + " holds no light.";
    return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const cv::Vec3d& v = rows[i];
    const std::string where = at(path, lines[i]);
    if (!finite(v)) {
      if (error) *error = where + "the brightness is not finite.";
      return false;
    }
    if (!(v[0] > 0.0 && v[1] > 0.0 && v[2] > 0.0)) {
      if (error) *error = where + "the brightness must be above 0.";
      return false;
    }
    // The matrix holds floats, so the range is judged after narrowing: 1e39 is finite as a double
    // but not as a float, and 1e-50 narrows to 0. Testing the smallest component for 0 covers the
    // other two.
    if (!finite(cv::Vec3d(static_cast<float>(v[0]),
                          static_cast<float>(v[1]),
                          static_cast<float>(v[2]))) ||
        static_cast<float>(std::min({v[0], v[1], v[2]})) <= 0.0f) {
      if (error) *error = where + "the brightness is out of range.";
      return false;
    }
  }
  intensities = toLightFile(rows, lines);
  return true;
}

// Compares row count with photograph count; `what` is the noun for the rows in the message. Both
// too few and too many rows are refused.
bool lightFileMatches(const std::string& path,
                      const LightFile& file,
                      std::size_t photographs,
                      const char* what,
                      std::string* error) {
  const std::size_t count = static_cast<std::size_t>(file.values.rows);
  if (count == photographs) return true;
  if (error) {
    const int last = file.lines.empty() ? 1 : file.lines.back();
    *error = at(path, last) + "the file gives " + std::to_string(count) + " " +
             what + ", but there are " + std::to_string(photographs) +
             " photographs.";
  }
  return false;
}
