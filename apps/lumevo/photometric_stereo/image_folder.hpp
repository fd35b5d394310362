#pragma once

#include <string>
#include <vector>

// A folder of photographs as research rigs and public benchmarks hand them
// over, instead of the numbered files of the data root layout.
struct ImageFolder {
  // The folder, ending with '/'.
  std::string directory;
  // The photographs in light order: the files named in filenames.txt when
  // the folder has one, otherwise its PNG and TIFF files in natural order
  // ("2.png" before "10.png") without the names that contain "mask" and
  // without the textures lumevo writes beside them (NAME.textureS.png).
  std::vector<std::string> photographs;
  // The list the photographs came from, empty when the folder was listed.
  std::string listFile;
  // The object mask of the folder, directory + "mask.png" (it may be
  // missing).
  std::string maskPath;
};

// Reads the folder. False, with `error` naming the path it looked at, when
// the folder does not exist or is no directory, when filenames.txt names a
// file that is missing or not a regular file (with its line), or when no
// photograph is found.
bool readImageFolder(const std::string& directory,
                     ImageFolder& folder,
                     std::string* error);

// Natural order of file names: runs of digits compare as numbers, the rest
// byte by byte; names equal that way compare as plain strings.
bool naturalLess(const std::string& a, const std::string& b);

// The last component of a folder path ("sets/ballPNG/" gives "ballPNG"),
// resolved against the working directory for "." and the like; empty when
// there is none.
std::string folderName(const std::string& directory);
