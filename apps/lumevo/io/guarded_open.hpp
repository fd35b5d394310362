#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "image_header.hpp"

// The checks every read of a file passes before a byte is decoded: only a
// regular file is opened, without blocking, so that a FIFO in place of an
// input cannot block a run, and an image header may not declare more pixels
// than the budget. Kept apart from file_io (which includes this header): the
// PNG band reader, to which file_io's image readers hand PNG files, opens
// its files through these as well.

// True when `path` names a regular file (after following links), the only
// kind of file the program opens for reading.
bool isRegularFile(const std::string& path);

// True when something (of any kind, a dangling link too) exists at `path`.
bool pathExists(const std::string& path);

// Why open(2) failed, in the words of the program's messages: "missing" for a
// path that names nothing (or runs through something that is no directory),
// "permission denied", or the system's own text for any other error number.
std::string openFailureReason(int errorNumber);

// The most pixels (width x height) an image may declare to be decoded: a
// file of a few megabytes may declare billions, and the decoder would
// allocate for all of them before finding the data short. Set once by the
// program from its options, before any image is read; the default holds a
// 100-megapixel photograph with room to spare.
constexpr uint64_t kDefaultPixelBudget = 200000000;
void setPixelBudget(uint64_t pixels);
uint64_t pixelBudget();

// probeImageHeader (image_header.hpp) of the file at `path`, opened with
// openRegularFile. False, with `why`, when the file cannot be opened
// ("missing", "not a regular file", ...) or its header is not one the probe
// knows ("not a format the probe knows").
bool probeImageHeader(const std::string& path,
                      DeclaredImage& image,
                      std::string* why = nullptr);

// False when the header of the image at `path` declares more pixels than
// the budget, with `why` naming the declared size and the budget ("declares
// 30000 x 30000 pixels, more than the pixel budget of 200000000"). A file
// whose header the probe does not know (or cannot read) passes: the decoder
// judges it.
bool withinPixelBudget(const std::string& path, std::string* why = nullptr);

// The guarded open of every read: without blocking, so that a FIFO or a
// device cannot hold the run, and only for a regular file (checked on the
// descriptor, so no other file can be put in its place between the check and
// the open). The descriptor, opened O_RDONLY | O_NONBLOCK | O_CLOEXEC, is the
// caller's to close; -1, with `why` ("missing", "not a regular file",
// "permission denied", "cannot be read"), when the file cannot be opened.
int openRegularDescriptor(const std::string& path, std::string* why = nullptr);

// openRegularDescriptor as a stream, for readers that seek and
// read on their own: the file is opened without blocking and checked on its
// descriptor to be a regular file (no gap between the check and the open in
// which a FIFO could be put in its place), then read as usual. The caller
// closes it with std::fclose. Null, with `why` as openRegularDescriptor gives
// it, when the file cannot be opened.
std::FILE* openRegularFile(const std::string& path, std::string* why = nullptr);
