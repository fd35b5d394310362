#pragma once

#include <string>

// Directory below which every data set of lumevo lies, ending with '/'.
// LUMEVO_DATA_ROOT overrides the default "data/" (relative to the working
// directory); a missing trailing separator is added.
std::string dataRootDirectory();
// The same with the command line's --data-root first (empty: not given),
// before LUMEVO_DATA_ROOT and the default.
std::string dataRootDirectory(const std::string& fromCommandLine);

// Prefix of every file of the set named `set`:
// root + "2017-12-04/" + set + "/" + set + ".".
std::string setPrefix(const std::string& root, const std::string& set);
