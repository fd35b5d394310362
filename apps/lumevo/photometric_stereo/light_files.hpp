#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Lights given in files instead of found on a chrome sphere: their
// directions, and the brightness of each one.
//
// Two forms are read, told apart by their first character that is not
// blank:
// - the lights.json lumevo exports ('{'): the entries of "lights" in order,
//   each one's "direction" (the light-matrix frame; "world" when it has no
//   "direction") and, for the brightness, its "intensity" ([r, g, b]);
// - plain text: one light per line, numbers separated by blanks or commas;
//   '#' starts a comment, blank lines are skipped. A direction line holds
//   x y z in the camera frame (x right, y up, z towards the camera); a first
//   line holding one whole number only is the count of the lines that
//   follow. A brightness line holds r g b, or one value for all three.

// Values read from a light file, one row per light in file order, with the
// line each row was read from (for the messages that name it).
struct LightFile {
  cv::Mat values;  // N x 3 CV_32F
  std::vector<int> lines;
};

// The directions of `path` as rows of the light-direction matrix: unit
// vectors in the light-matrix frame (row axis down, column axis right,
// towards the camera), so that the camera-frame (x, y, z) of a text line is
// the row (-y, x, z), the same matrix the chrome sphere gives for the same
// lights. False, with `error` naming the file and the line ("PATH line L:
// ..."), for a file that cannot be read, a line that is not three numbers,
// a zero or non-finite direction, a light behind the object (z <= 0), or a
// count line that disagrees with the lines that follow.
bool readLightDirectionsFile(const std::string& path,
                             LightFile& lights,
                             std::string* error);

// The brightness of each light in `path`, as (r, g, b) rows. False, with
// `error` as above, for a value that is not a positive finite number, or a
// line of other than one or three of them.
bool readLightIntensitiesFile(const std::string& path,
                              LightFile& intensities,
                              std::string* error);

// True when the file holds one row per photograph; otherwise false, with
// `error` naming the file and the line of its last light.
bool lightFileMatches(const std::string& path,
                      const LightFile& file,
                      std::size_t photographs,
                      const char* what,
                      std::string* error);
