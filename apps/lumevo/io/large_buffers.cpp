#include "large_buffers.hpp"

// Any header of the C library says which one it is.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void giveLargeBuffersBack() {
#if defined(__GLIBC__)
  // A fixed threshold also ends the allocator's raising of it.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}
