#pragma once

// The parsers read C streams; a fuzz input becomes one through fmemopen, so
// no file is opened and the loaders' wait on a missing file is never reached.

#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline FILE* openInput(const uint8_t* data, size_t size, const char* mode) {
  static uint8_t none;
  // fmemopen never writes in a read mode; it takes a non-const buffer only
  // because it serves the write modes too.
  return fmemopen(const_cast<uint8_t*>(size == 0 ? &none : data), size, mode);
}

// A broken invariant is a finding like any sanitizer report. The message
// goes where sanitizer reports go, which stays open when the fuzz run closes
// the parsers' standard output and standard error (-close_fd_mask=3).
#define FUZZ_EXPECT(condition)                                           \
  do {                                                                   \
    if (!(condition)) {                                                  \
      __sanitizer_report_error_summary("invariant failed: " #condition); \
      abort();                                                           \
    }                                                                    \
  } while (0)
