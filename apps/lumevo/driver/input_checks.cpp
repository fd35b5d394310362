/*
 * Refuses unusable command-line values before the long stages run. Each check returns true to let
 * the run go on, or writes one error line to the reporter and returns false. The scale and pixel
 * checks with a prefix only build file names and hand them to the versions that take paths.
 * Nothing is kept between calls, so the checks can run in any order.
 */
#include "input_checks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "file_io.hpp"
#include "png_header.hpp"

bool isSetName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool checkSetName(const std::string& name, Reporter& reporter) {
  if (isSetName(name)) return true;
  reporter.error()
      << "Error: The set name \"" << name
      << "\" is not a single directory name (it must not be empty, \".\" "
         "or \"..\", nor contain \"/\")."
      << std::endl;
  return false;
}

bool checkScaleAgainstImages(const std::string& modelPrefix,
                             int s,
                             Reporter& reporter) {
  return checkScaleAgainstImage(modelPrefix + "0.png", s, reporter);
}

bool checkScaleAgainstImage(const std::string& firstImage,
                            int s,
                            Reporter& reporter) {
  // Returning here for 1 or less also keeps a negative scale from wrapping to a huge value in the
  // unsigned cast below.
  if (s <= 1) return true;
  PngHeader header;
  if (!readPngHeader(firstImage, header)) return true;
  const uint32_t smaller = std::min(header.width, header.height);
  // The shorter side decides: for a 640 x 480 image, 480 passes and 481 is refused.
  if (static_cast<uint32_t>(s) <= smaller) return true;
  reporter.error() << "Error: The scale factor " << s << " is larger than the "
                   << header.width << " x " << header.height
                   << " model images; it can be at most " << smaller << "."
                   << std::endl;
  return false;
}

bool checkImagesWithinPixelBudget(const std::vector<std::string>& paths,
                                  Reporter& reporter) {
  for (const std::string& path : paths) {
    std::string why;
    if (withinPixelBudget(path, &why)) continue;
    reporter.error() << "Error: The image " << path << " " << why
                     << " (--max-pixels sets it)." << std::endl;
    return false;
  }
  return true;
}

bool checkSetsWithinPixelBudget(const std::vector<std::string>& prefixes,
                                Reporter& reporter) {
  std::vector<std::string> paths;
  for (const std::string& prefix : prefixes) {
    paths.push_back(prefix + "mask.png");
    paths.push_back(prefix + "lights.png");
    // Counting stops at the first gap: with 0.png, 1.png and 3.png present, 3.png is not checked.
    for (int i = 0; isRegularFile(prefix + std::to_string(i) + ".png"); ++i)
      paths.push_back(prefix + std::to_string(i) + ".png");
  }
  return checkImagesWithinPixelBudget(paths, reporter);
}

bool checkExportDirectory(const std::string& directory, Reporter& reporter) {
  namespace fs = std::filesystem;
  auto refuse = [&](const std::string& why) {
    reporter.error() << "Error: the export directory " << directory << " "
                     << why << "." << std::endl;
    return false;
  };
  std::error_code error;
  const fs::file_status link = fs::symlink_status(directory, error);
  // A path that runs through a plain file also gets the type not_found, but with ENOTDIR; without
  // this test it would pass below as merely missing.
  if (error && error.value() != ENOENT) {
    return refuse("cannot be examined: " + error.message());
  }
  if (link.type() == fs::file_type::not_found) return true;
  // Unlike symlink_status, status follows links, so a link to a directory is accepted.
  const fs::file_status target = fs::status(directory, error);
  // A dangling link sets the error too, so this test must precede the general one to name the
  // link's target.
  if (target.type() == fs::file_type::not_found && fs::is_symlink(link)) {
    std::error_code ignored;
    return refuse("could not be created: it is a symbolic link to " +
                  fs::read_symlink(directory, ignored).string() +
                  ", which does not exist");
  }
  if (error) return refuse("cannot be examined: " + error.message());
  if (!fs::is_directory(target)) return refuse("is not a directory");
  return true;
}
