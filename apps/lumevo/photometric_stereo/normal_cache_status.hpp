#pragma once

// What a read of the normal-map cache found, shared by the entry points and
// the readers of each layout.
enum class CacheStatus {
  kMissing,  // no file, or a document without "normals"
  kStale,    // present but unusable; `why` says what is wrong with it
  kRead,
};
