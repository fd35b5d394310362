/*
 * Checks the natural ordering of names, the listing of a folder's photographs with its mask and
 * optional list file, the refusal messages, and the name taken from a folder's path. Each listing
 * test fills a fresh TempDir with placeholder files and hands its path to readImageFolder, which
 * fills an ImageFolder and returns true, or returns false with a message. File names are appended
 * straight to dir.path(), so the tests rely on that string ending in a separator.
 */
#include "image_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using lumevo_test::TempDir;

// Listing never decodes, so any bytes stand for a photograph.
void touchImage(const std::string& path) {
  std::ofstream(path, std::ios::binary) << "not decoded";
}

// Cuts folder.directory off by length alone, so it must be a prefix of every path, separator
// included; otherwise the names would come back shifted or with a leading slash.
std::vector<std::string> names(const ImageFolder& folder) {
  std::vector<std::string> out;
  for (const std::string& path : folder.photographs)
    out.push_back(path.substr(folder.directory.size()));
  return out;
}

// Digit runs compare by value, so 2 precedes 10 and img9 precedes img10. Names of equal value
// still need a fixed order: the one with more leading zeros comes first, as 001 before 1.
TEST(naturalLess, OrdersRunsOfDigitsAsNumbers) {
  std::vector<std::string> files = {"10.png",
                                    "2.png",
                                    "001.png",
                                    "img10.png",
                                    "img9.png",
                                    "b.png",
                                    "a.png",
                                    "1.png",
                                    "02.png"};
  std::sort(files.begin(), files.end(), naturalLess);
  const std::vector<std::string> expected = {"001.png",
                                             "1.png",
                                             "02.png",
                                             "2.png",
                                             "10.png",
                                             "a.png",
                                             "b.png",
                                             "img9.png",
                                             "img10.png"};
  EXPECT_EQ(files, expected);
  // A strict weak order: no name comes before itself.
  for (const std::string& name : expected)
    EXPECT_FALSE(naturalLess(name, name));
}

// A folder as a benchmark hands it over, with what a run leaves in it and
// what is not a photograph.
TEST(readImageFolder, ListsPhotographsInNaturalOrderWithoutMasksOrTextures) {
  TempDir dir;
  // Covers both sides of each rule: extensions match in either case, object_Mask.png is dropped
  // despite its capital, and texture followed by a number is dropped while plain texture.png
  // stays.
  for (const char* name : {"10.png",
                           "2.png",
                           "1.tif",
                           "3.TIFF",
                           "mask.png",
                           "object_Mask.png",
                           "ballPNG.texture1.png",
                           "ballPNG.texture12.png",
                           "notes.txt",
                           "texture.png"}) {
    touchImage(dir.path() + name);
  }
  // Its extension alone would place it between 10.png and texture.png in the list.
  std::filesystem::create_directory(dir.path() + "20.png");  // not a file
  ImageFolder folder;
  std::string error;
  ASSERT_TRUE(readImageFolder(dir.path(), folder, &error)) << error;
  const std::vector<std::string> expected = {
      "1.tif", "2.png", "3.TIFF", "10.png", "texture.png"};
  EXPECT_EQ(names(folder), expected);
  EXPECT_EQ(folder.maskPath, dir.path() + "mask.png");
  EXPECT_EQ(folder.listFile, "");
}

TEST(readImageFolder, FilenamesTxtGivesTheOrderAndTheFiles) {
  TempDir dir;
  for (const char* name : {"001.png", "002.png", "003.png", "mask.png"})
    touchImage(dir.path() + name);
  // The order 3, 1, 2 differs from the natural one, so only the list can produce it. The blank
  // line, the carriage return and the surrounding spaces must not become part of a name.
  std::ofstream(dir.path() + "filenames.txt")
      << "003.png\n\n001.png\r\n  002.png  \n";
  ImageFolder folder;
  std::string error;
  // A directory without its trailing separator.
  std::string path = dir.path();
  // names() still has to yield bare names below, which holds only if folder.directory got its
  // separator back.
  path.pop_back();
  ASSERT_TRUE(readImageFolder(path, folder, &error)) << error;
  const std::vector<std::string> expected = {"003.png", "001.png", "002.png"};
  EXPECT_EQ(names(folder), expected);
  EXPECT_EQ(folder.listFile, dir.path() + "filenames.txt");
}

// Every refusal names the path it looked at.
TEST(readImageFolder, RefusalsNameThePath) {
  TempDir dir;
  ImageFolder folder;
  std::string error;
  // One error string serves all the cases; each expected text holds its own path, so a message
  // left by an earlier call cannot satisfy a later check.
  EXPECT_FALSE(readImageFolder(dir.path() + "ballPNG", folder, &error));
  EXPECT_NE(error.find(dir.path() + "ballPNG does not exist"),
            std::string::npos)
      << error;

  touchImage(dir.path() + "file.png");
  EXPECT_FALSE(readImageFolder(dir.path() + "file.png", folder, &error));
  EXPECT_NE(error.find(dir.path() + "file.png is not a directory"),
            std::string::npos)
      << error;

  std::filesystem::create_directory(dir.path() + "empty");
  // A mask does not count as a photograph, so a folder holding only a mask is refused.
  touchImage(dir.path() + "empty/mask.png");
  EXPECT_FALSE(readImageFolder(dir.path() + "empty", folder, &error));
  EXPECT_NE(error.find(dir.path() + "empty holds no PNG or TIFF"),
            std::string::npos)
      << error;

  std::filesystem::create_directory(dir.path() + "listed");
  touchImage(dir.path() + "listed/001.png");
  // The first entry exists and the second does not, which shows that lines are counted from 1.
  std::ofstream(dir.path() + "listed/filenames.txt") << "001.png\n002.png\n";
  EXPECT_FALSE(readImageFolder(dir.path() + "listed", folder, &error));
  EXPECT_NE(error.find(dir.path() + "listed/filenames.txt line 2 names " +
                       dir.path() + "listed/002.png, which is missing."),
            std::string::npos)
      << error;
}

TEST(folderName, IsTheLastComponent) {
  EXPECT_EQ(folderName("sets/ballPNG/"), "ballPNG");
  EXPECT_EQ(folderName("sets/ballPNG"), "ballPNG");
  EXPECT_EQ(folderName("/data/sets/ballPNG/./"), "ballPNG");
  TempDir dir;
  // The path ends in a separator, so filename() on it would be empty; parent_path() drops the
  // separator first.
  const std::string expected =
      std::filesystem::path(dir.path()).parent_path().filename().string();
  // The working directory belongs to the whole process, so it is put back for later tests. The
  // check in between is an EXPECT, which lets a failure still reach the restoring call.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(folderName("."), expected);
  std::filesystem::current_path(before);
}

}  // namespace
