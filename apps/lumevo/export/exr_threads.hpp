#pragma once

// OpenCV's EXR writer compresses its blocks of scan lines on OpenEXR's own
// threads when that library has any; the file's bytes are the same whatever
// their number. Sets that number to `threads` (0 or 1: none, the calling
// thread compresses), unless it is already so. Not to be called while an
// EXR file is being written.
void setExrThreads(int threads);
