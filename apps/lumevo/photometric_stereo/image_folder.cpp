/*
 * Turns a directory into an ordered list of photograph paths, one per light. readImageFolder fills
 * in the folder's paths, checks that the directory exists, and then takes one of two routes. A
 * filenames.txt that exists decides alone, in its own line order, and a bad entry fails the read
 * instead of falling back to a listing. Without one, the directory is listed, filtered by name and
 * sorted with naturalLess, because the order of the result is the order of the lights.
 */
#include "image_folder.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "file_io.hpp"

namespace {

// A list of photographs is a few lines per light.
constexpr std::size_t kMaxListBytes = std::size_t(4) << 20;

std::string lower(std::string text) {
  // The cast matters: std::tolower is undefined for negative values, which bytes above 127 are
  // where char is signed.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isPhotographName(const std::string& name) {
  const std::string l = lower(name);
  return endsWith(l, ".png") || endsWith(l, ".tif") || endsWith(l, ".tiff");
}

// NAME.textureS.png, the median texture a run leaves beside its photographs:
// listed as a photograph, it would join the set on the next run.
bool isTextureCache(const std::string& name) {
  const std::string suffix = ".png";
  if (!endsWith(name, suffix)) return false;
  std::size_t end = name.size() - suffix.size();
  // Walks back over the digits before the suffix. For "ball.texture12.png", end is 14 and digits
  // stops at 12, so the word is compared at position 4.
  std::size_t digits = end;
  while (digits > 0 &&
         std::isdigit(static_cast<unsigned char>(name[digits - 1])))
    --digits;
  // Without a number, as in "ball.texture.png", the file still counts as a photograph.
  if (digits == end) return false;
  const std::string word = ".texture";
  return digits >= word.size() &&
         name.compare(digits - word.size(), word.size(), word) == 0;
}

std::string withSlash(std::string directory) {
  if (directory.empty()) directory = ".";
  if (directory.back() != '/') directory += '/';
  return directory;
}

std::string trimmed(const std::string& line) {
  // std::getline leaves the '\r' of a CRLF line in place, so it has to be among the blanks.
  const char* blanks = " \t\r\n";
  const std::size_t first = line.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  const std::size_t last = line.find_last_not_of(blanks);
  return line.substr(first, last - first + 1);
}

bool readList(const std::string& listPath,
              const std::string& directory,
              std::vector<std::string>& photographs,
              std::string* error) {
  std::vector<unsigned char> bytes;
  std::string why;
  // The extra byte tells a list of exactly the limit from a longer one. When only the size test
  // fails, `why` may still be empty and gets its text below.
  if (!readFileBytes(listPath, kMaxListBytes + 1, bytes, &why) ||
      bytes.size() > kMaxListBytes) {
    if (why.empty()) why = "too large to be a list of photographs";
    if (error)
      *error = "The list " + listPath + " cannot be read (" + why + ").";
    return false;
  }
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  std::string line;
  int number = 0;
  while (std::getline(stream, line)) {
    // Blank and comment lines count too, so the number in an error matches the line in the file.
    ++number;
    const std::string name = trimmed(line);
    if (name.empty() || name[0] == '#') continue;
    // Needs `directory` to end with '/', which withSlash ensures.
    const std::string path = name[0] == '/' ? name : directory + name;
    if (!isRegularFile(path)) {
      if (error)
        *error = listPath + " line " + std::to_string(number) + " names " +
                 path + ", which is " +
                 (pathExists(path) ? "not a regular file." : "missing.");
      return false;
    }
    photographs.push_back(path);
  }
  return true;
}

}  // namespace

bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = std::isdigit(static_cast<unsigned char>(a[i]));
    const bool digitB = std::isdigit(static_cast<unsigned char>(b[j]));
    if (digitA && digitB) {
      std::size_t endA = i, endB = j;
      while (endA < a.size() &&
             std::isdigit(static_cast<unsigned char>(a[endA])))
        ++endA;
      while (endB < b.size() &&
             std::isdigit(static_cast<unsigned char>(b[endB])))
        ++endB;
      // Leading zeros do not change a number; then the longer run is the
      // larger, and runs of one length compare digit by digit.
      std::size_t startA = i, startB = j;
      while (startA + 1 < endA && a[startA] == '0') ++startA;
      while (startB + 1 < endB && b[startB] == '0') ++startB;
      // Comparing lengths and digits avoids converting to an integer, so a run of any length
      // cannot overflow. "007" against "10" compares lengths 1 and 2, so 7 comes first.
      const std::size_t lengthA = endA - startA, lengthB = endB - startB;
      if (lengthA != lengthB) return lengthA < lengthB;
      const int order = a.compare(startA, lengthA, b, startB, lengthB);
      if (order != 0) return order < 0;
      // Equal numbers may differ in width ("07" and "7"), so i and j can drift apart from here on.
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) <
             static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // At least one name is used up here. What remains is compared, not the whole sizes, since i and
  // j may differ.
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  // Reached by names such as "01" and "1"; ordering them as strings keeps the sorted result
  // independent of the listing order.
  return a < b;
}

std::string folderName(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::path path =
      fs::absolute(fs::path(directory.empty() ? "." : directory), ignored)
          .lexically_normal();
  std::string name = path.filename().string();
  // A normalized path with a trailing slash has an empty filename, so "sets/ballPNG/" takes its
  // name from the parent path.
  if (name.empty()) name = path.parent_path().filename().string();
  return name;
}

bool readImageFolder(const std::string& directory,
                     ImageFolder& folder,
                     std::string* error) {
  namespace fs = std::filesystem;
  folder = ImageFolder();
  folder.directory = withSlash(directory);
  folder.maskPath = folder.directory + "mask.png";
  std::error_code code;
  const fs::file_status status = fs::status(directory, code);
  if (!fs::exists(status)) {
    if (error) *error = "The image folder " + directory + " does not exist.";
    return false;
  }
  if (!fs::is_directory(status)) {
    if (error)
      *error = "The image folder " + directory + " is not a directory.";
    return false;
  }
  const std::string listPath = folder.directory + "filenames.txt";
  if (pathExists(listPath)) {
    folder.listFile = listPath;
    if (!readList(listPath, folder.directory, folder.photographs, error))
      return false;
    if (folder.photographs.empty()) {
      if (error) *error = "The list " + listPath + " names no photograph.";
      return false;
    }
    return true;
  }
  std::vector<std::string> names;
  fs::directory_iterator entries(directory, code);
  // A failed open or increment sets `code` and ends the loop, so the error is checked once
  // afterwards and a partial listing is never used.
  for (; !code && entries != fs::directory_iterator();
       entries.increment(code)) {
    const std::string name = entries->path().filename().string();
    // "mask" is matched anywhere and in any case, so "Mask2.png" and "unmasked.tif" are both left
    // out.
    if (!isPhotographName(name) ||
        lower(name).find("mask") != std::string::npos || isTextureCache(name)) {
      continue;
    }
    if (isRegularFile(folder.directory + name)) names.push_back(name);
  }
  if (code) {
    if (error)
      *error = "The image folder " + directory + " cannot be listed (" +
               code.message() + ").";
    return false;
  }
  std::sort(names.begin(), names.end(), naturalLess);
  for (const std::string& name : names)
    folder.photographs.push_back(folder.directory + name);
  if (folder.photographs.empty()) {
    if (error)
      *error = "The image folder " + directory +
               " holds no PNG or TIFF photograph (and no filenames.txt).";
    return false;
  }
  return true;
}
