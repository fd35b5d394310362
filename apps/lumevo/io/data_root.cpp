/*
 * Joins path strings for the data sets without touching the disk, so a wrong root shows up only
 * when a file is opened.
 */
#include "data_root.hpp"

#include <cstdlib>

std::string dataRootDirectory() { return dataRootDirectory(std::string()); }

std::string dataRootDirectory(const std::string& fromCommandLine) {
  const char* fromEnvironment = std::getenv("LUMEVO_DATA_ROOT");
  // An empty variable counts as unset, which keeps root non-empty for back().
  std::string root = !fromCommandLine.empty() ? fromCommandLine
                     : (fromEnvironment != nullptr && *fromEnvironment != '\0')
                         ? std::string(fromEnvironment)
                         : std::string("data/");
  if (root.back() != '/') root += '/';
  return root;
}

std::string setPrefix(const std::string& root, const std::string& set) {
  return root + "2017-12-04" + "/" + set + "/" + set + ".";
}
