#pragma once

#include <string>
#include <vector>

#include "reporter.hpp"

// Checks of the command line that need more than its syntax: they run after
// the argument count is known to be right and before any stage reads a file.
// Each reports one "Error:" line when it fails.

// A set name is one path component: not empty, not "." or "..", without '/'
// (or a NUL). Anything else would read and write outside the data root.
bool isSetName(const std::string& name);
bool checkSetName(const std::string& name,
                  Reporter& reporter = consoleReporter());

// A scale factor larger than the model images would reduce them to nothing.
// Reads the size from the PNG header of the set's first image; when that
// file is missing or not a PNG, the image reader reports the set instead and
// this check passes.
bool checkScaleAgainstImages(const std::string& modelPrefix,
                             int s,
                             Reporter& reporter = consoleReporter());

// Every image of the sets (the numbered photographs until the first missing
// index, the mask and the fully lit photograph) within the pixel budget,
// judged from the headers alone: the first that declares more pixels is
// named in one error line.
bool checkSetsWithinPixelBudget(const std::vector<std::string>& prefixes,
                                Reporter& reporter = consoleReporter());
// The same for images named one by one.
bool checkImagesWithinPixelBudget(const std::vector<std::string>& paths,
                                  Reporter& reporter = consoleReporter());

// The same for the first model photograph named by its path.
bool checkScaleAgainstImage(const std::string& firstImage,
                            int s,
                            Reporter& reporter = consoleReporter());

// The directory of --export must be one the exports can be written into:
// missing (it is created then, parents too) or a directory. A path that
// cannot be examined (a name too long, a component that is a file or
// without search permission), a link to nothing or something other than a
// directory would fail only after every stage has run; it is reported here
// in one line naming the directory and the reason.
bool checkExportDirectory(const std::string& directory,
                          Reporter& reporter = consoleReporter());
