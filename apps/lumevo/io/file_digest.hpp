#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Digests that tie a cache to the files it was computed from. They guard
// against accidents (photographs replaced under the same names, a flipped
// byte), not against someone forging a cache: the hash is fast, not
// cryptographic.

// A 64-bit hash of `size` bytes: four lanes of 8-byte words, each word
// multiplied into its lane and the lane rotated, the lanes and the length
// mixed at the end. Several GB/s, so a camera-size normal map costs a few
// tens of milliseconds.
uint64_t contentHash(const void* data, std::size_t size, uint64_t seed = 0);

// Streams the same hash over pieces handed over in order; the result equals
// contentHash of the pieces joined.
class ContentHasher {
 public:
  explicit ContentHasher(uint64_t seed = 0);
  void add(const void* data, std::size_t size);
  uint64_t result() const;

 private:
  void round(const unsigned char* block);
  uint64_t lanes_[4];
  unsigned char pending_[32];
  std::size_t pendingSize_ = 0;
  uint64_t total_ = 0;
  uint64_t seed_;
};

// The digest of a set of files in their order: for each, its size, its
// modification time (to the nanosecond) and the contentHash of its bytes,
// read through the guarded reader. A file that is missing or cannot be read
// enters as such, so it differs from any readable file. The files are read
// on OpenCV's parallel loop (the run's pool).
uint64_t filesDigest(const std::vector<std::string>& paths);

// The digest as 16 lower-case hexadecimal digits, the form the caches store.
std::string digestText(uint64_t digest);
