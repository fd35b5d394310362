/*
 * Hashes byte streams to 64 bits and reduces a list of files to one such value. ContentHasher
 * mixes full 32-byte blocks into its lanes as data arrives and keeps the remainder in pending_
 * until more data or result() takes it up. filesDigest gives each file its own hasher inside the
 * parallel loop, then hashes the per-file values in path order.
 */
#include "file_digest.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <opencv2/core/utility.hpp>

#include "file_io.hpp"

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;

// `bits` must lie between 1 and 63, since 0 would shift right by the full 64, which is undefined.
uint64_t rotate(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

uint64_t word(const unsigned char* bytes) {
  uint64_t value = 0;
  // Copied rather than cast, because callers pass pointers of any alignment.
  std::memcpy(&value, bytes, sizeof value);
  // Read as little-endian everywhere, so a cache moved between machines
  // keeps its digest.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap64(value);
#endif
  return value;
}

uint64_t mixLane(uint64_t lane, uint64_t value) {
  lane += value * kPrime2;
  return rotate(lane, 31) * kPrime1;
}

uint64_t finish(uint64_t h) {
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

}  // namespace

ContentHasher::ContentHasher(uint64_t seed) : seed_(seed) {
  lanes_[0] = seed + kPrime1 + kPrime2;
  lanes_[1] = seed + kPrime2;
  lanes_[2] = seed;
  // Unsigned arithmetic wraps, so a seed of 0 is fine here.
  lanes_[3] = seed - kPrime1;
}

void ContentHasher::round(const unsigned char* block) {
  for (int i = 0; i < 4; ++i)
    lanes_[i] = mixLane(lanes_[i], word(block + 8 * i));
}

void ContentHasher::add(const void* data, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  total_ += size;
  // A partial block is topped up first, so piece boundaries do not affect the hash: after 40 bytes
  // 8 are pending, and a further 30 give 24 to complete that block and leave 6.
  if (pendingSize_ > 0) {
    const std::size_t take = std::min(size, sizeof pending_ - pendingSize_);
    std::memcpy(pending_ + pendingSize_, bytes, take);
    pendingSize_ += take;
    bytes += take;
    size -= take;
    // Returning here matters: size is now 0, and the tail copy below would reset pendingSize_ and
    // lose the pending bytes.
    if (pendingSize_ < sizeof pending_) return;
    round(pending_);
    pendingSize_ = 0;
  }
  while (size >= sizeof pending_) {
    round(bytes);
    bytes += sizeof pending_;
    size -= sizeof pending_;
  }
  std::memcpy(pending_, bytes, size);
  pendingSize_ = size;
}

// Works on a local value and leaves the state alone, so add() may continue afterwards.
uint64_t ContentHasher::result() const {
  uint64_t h = rotate(lanes_[0], 1) + rotate(lanes_[1], 7) +
               rotate(lanes_[2], 12) + rotate(lanes_[3], 18);
  h = (h ^ seed_) * kPrime1 + total_;
  std::size_t at = 0;
  // At most 31 bytes remain; 29 would go in as three words, then five single bytes.
  for (; at + 8 <= pendingSize_; at += 8) {
    h = rotate(h ^ mixLane(0, word(pending_ + at)), 27) * kPrime1 + kPrime3;
  }
  for (; at < pendingSize_; ++at) {
    h = rotate(h ^ (pending_[at] * kPrime3), 11) * kPrime1;
  }
  return finish(h);
}

uint64_t contentHash(const void* data, std::size_t size, uint64_t seed) {
  ContentHasher hasher(seed);
  hasher.add(data, size);
  return hasher.result();
}

uint64_t filesDigest(const std::vector<std::string>& paths) {
  // Each iteration writes only its own slot, so no lock is needed.
  std::vector<uint64_t> each(paths.size(), 0);
  cv::parallel_for_(cv::Range(0, static_cast<int>(paths.size())),
                    [&](const cv::Range& range) {
                      for (int i = range.start; i < range.end; ++i) {
                        const std::string& path = paths[i];
                        struct stat status {};
                        if (::stat(path.c_str(), &status) != 0) {
                          each[i] = 1;
                          continue;
                        }
                        ContentHasher hasher;
                        // Capped at the size stat reported, so bytes appended meanwhile are not
                        // hashed.
                        const bool read = readFileChunks(
                            path,
                            static_cast<std::size_t>(status.st_size),
                            std::size_t(1) << 20,
                            [&](const unsigned char* data, std::size_t size) {
                              hasher.add(data, size);
                              return true;
                            });
                        const uint64_t fields[4] = {
                            static_cast<uint64_t>(status.st_size),
                            static_cast<uint64_t>(status.st_mtim.tv_sec),
                            static_cast<uint64_t>(status.st_mtim.tv_nsec),
                            read ? hasher.result() : 2};
                        each[i] = contentHash(fields, sizeof fields);
                      }
                    });
  // Combined serially by index, so thread timing cannot change the digest.
  ContentHasher all;
  for (const uint64_t value : each) all.add(&value, sizeof value);
  return all.result();
}

std::string digestText(uint64_t digest) {
  // Sixteen digits and the terminating null.
  char text[17];
  std::snprintf(
      text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}
