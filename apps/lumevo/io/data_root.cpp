#include "data_root.hpp"

#include <cstdlib>

std::string dataRootDirectory() {
  const char* fromEnvironment = std::getenv("LUMEVO_DATA_ROOT");
  std::string root = (fromEnvironment != nullptr && *fromEnvironment != '\0')
                         ? std::string(fromEnvironment)
                         : std::string("data/");
  if (root.back() != '/') root += '/';
  return root;
}

std::string setPrefix(const std::string& root, const std::string& set) {
  return root + "2017-12-04" + "/" + set + "/" + set + ".";
}
