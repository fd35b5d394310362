#pragma once

// Photographs pass through the process by the hundred megabytes: a chrome
// photograph decoded whole only to be measured, a grey image derived and
// dropped. The C library's allocator, once such a buffer is freed, starts to
// keep buffers of that size in its own pools instead of returning them, and
// the pools grow with the number of photographs. From this call on, every
// buffer of four mebibytes or more gets pages of its own, given back when it
// is freed, so that a run's peak memory is what it holds at once (smaller
// ones, reused often, stay pooled). Without that allocator it does nothing.
void giveLargeBuffersBack();
