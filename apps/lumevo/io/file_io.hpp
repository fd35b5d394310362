#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "guarded_open.hpp"
#include "image_header.hpp"

// Every file the program reads or writes goes through here, so that a FIFO in
// place of an input cannot block a run, a hostile image header cannot end it
// with a library exception, and a write never leaves a half file or writes
// through a symbolic link.

// The system's text for a failed write's error number ("No space left on
// device"), or `fallback` when the failure set none.
std::string writeFailureReason(int errorNumber, const std::string& fallback);

// cv::imread of a regular file within the pixel budget; any library failure
// gives an empty matrix. When `why` is given it receives the reason of a
// failure ("missing", "not a regular file", "permission denied", "cannot be
// decoded", the budget's reason, the library's message).
cv::Mat readImage(const std::string& path,
                  int flags,
                  std::string* why = nullptr);

// readImage with cv::IMREAD_ANYDEPTH added to `flags`, for the readers that
// take 16-bit images at their depth: an 8-bit file decodes as with `flags`
// alone, a 16-bit one keeps its depth, and one of any other depth (a
// floating-point TIFF) is decoded again with `flags`, reduced to 8 bits as
// it always was.
cv::Mat readImageAtDepth(const std::string& path,
                         int flags,
                         std::string* why = nullptr);

// readImage and readImageAtDepth of a file's bytes already read (with
// readFileBytes), so that a file wanted in two modes is read from disk once:
// the same pixels, the same pixel budget and reasons ("cannot be decoded").
cv::Mat decodeImageBytes(const std::vector<unsigned char>& bytes,
                         int flags,
                         std::string* why = nullptr);
cv::Mat decodeImageBytesAtDepth(const std::vector<unsigned char>& bytes,
                                int flags,
                                std::string* why = nullptr);

// Up to `maxBytes` bytes from the start of a regular file, read through a
// descriptor opened without blocking and checked to be a regular file, so a
// FIFO or a device put in place of an input is refused at once instead of
// waiting for a writer. `bytes` gets what was read (fewer bytes when the file
// is shorter). False, with `why` ("missing", "not a regular file", "cannot
// be read"), when the file cannot be read.
bool readFileBytes(const std::string& path,
                   std::size_t maxBytes,
                   std::vector<unsigned char>& bytes,
                   std::string* why = nullptr);

// The guarded read of readFileBytes for files too large to hold whole: the
// bytes go to `consume` in pieces of at most `chunkBytes`, in file order, as
// they are read, until the end of the file, `maxBytes` in all, or `consume`
// returning false. False, with `why` as readFileBytes gives it, when the
// file cannot be opened or a read fails (pieces already handed over stay
// handed over).
bool readFileChunks(const std::string& path,
                    std::size_t maxBytes,
                    std::size_t chunkBytes,
                    const std::function<bool(const unsigned char* data,
                                             std::size_t size)>& consume,
                    std::string* why = nullptr);

// Writes through `writer` into a temporary file in the directory of `path`
// and renames it over `path`: readers see either the old file or the whole
// new one, and a link at `path` is replaced rather than written through. The
// temporary file keeps the extension of `path`, for writers that choose an
// encoder from it. False (and `path` untouched) when the writer fails or the
// file cannot be created or renamed, with `why` (when given) the system's
// reason where there is one (see writeFailureReason).
bool writeFileAtomically(
    const std::string& path,
    const std::function<bool(const std::string& temporaryPath)>& writer,
    std::string* why = nullptr);

// A new name of that kind for a temporary file beside `path`, for a file
// written over time and then handed to writeFileAtomically (whose writer
// renames it onto the temporary path it is given).
std::string temporaryPathBeside(const std::string& path);

// The temporary files of writeFileAtomically are named "." NAME ".tmp" PID
// "-" COUNTER EXTENSION beside NAME. True when `name` (a file name without
// directory) has that form, with the PID it names.
bool isTemporaryName(const std::string& name, long* pid = nullptr);

// Removes from `directory` the regular files of that naming left by runs
// that ended without their clean-up (kill -9, a power cut): those whose PID
// is no live process, or that have not been written for 15 minutes (a live
// PID then belongs to another program). The temporaries of this process and
// every other file are left alone. Returns how many were removed.
// writeFileAtomically calls it once per process for each directory it
// writes into.
int removeStaleTemporaries(const std::string& directory);

// The image encoded by cv::imencode (the format chosen by the extension of
// `path`) and written through writeBytesAtomically, so that a short write is
// a failure; library failures give false.
bool writeImageAtomically(const std::string& path,
                          const cv::Mat& image,
                          const std::vector<int>& parameters = {},
                          std::string* why = nullptr);

// Raw bytes through writeFileAtomically.
bool writeBytesAtomically(const std::string& path,
                          const void* data,
                          std::size_t size,
                          std::string* why = nullptr);
