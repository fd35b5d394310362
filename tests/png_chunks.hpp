#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

// A PNG file taken apart into its chunks and put together again, so that a
// test can damage one chunk's data and choose whether its CRC still matches.
namespace png_chunks {

struct Chunk {
  std::string type;
  std::string data;
  // The CRC written for the chunk; matching its type and data unless a test
  // leaves a stale one.
  uint32_t crc = 0;
};

inline uint32_t readBigEndian(const std::string& bytes, std::size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1]))
          << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2]))
          << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

inline void appendBigEndian(std::string& bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<char>((value >> shift) & 0xff));
}

inline uint32_t crcOf(const Chunk& chunk) {
  const std::string covered = chunk.type + chunk.data;
  return static_cast<uint32_t>(
      crc32(0L,
            reinterpret_cast<const Bytef*>(covered.data()),
            static_cast<uInt>(covered.size())));
}

// The chunks of a well-formed file (empty when it is not one).
inline std::vector<Chunk> split(const std::string& file) {
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const uint32_t length = readBigEndian(file, at);
    if (file.size() - at - 12 < length) return {};
    Chunk chunk;
    chunk.type = file.substr(at + 4, 4);
    chunk.data = file.substr(at + 8, length);
    chunk.crc = readBigEndian(file, at + 8 + length);
    chunks.push_back(chunk);
    at += 12 + length;
  }
  return chunks;
}

inline std::string join(const std::vector<Chunk>& chunks) {
  std::string file("\x89PNG\r\n\x1a\n", 8);
  for (const Chunk& chunk : chunks) {
    appendBigEndian(file, static_cast<uint32_t>(chunk.data.size()));
    file += chunk.type;
    file += chunk.data;
    appendBigEndian(file, chunk.crc);
  }
  return file;
}

// Index of the first chunk of this type, or -1.
inline int find(const std::vector<Chunk>& chunks, const std::string& type) {
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].type == type) return static_cast<int>(i);
  return -1;
}

// The ways a test damages the file's image data.
enum class Damage {
  // Bytes flipped inside the compressed data, the CRC left stale.
  kFlippedBytes,
  // The last part of the data cut away with the length, the CRC stale.
  kTruncatedData,
  // The end chunk's CRC changed.
  kEndCrc,
  // Bytes flipped inside the compressed data and the CRC made over them:
  // only decompressing finds it.
  kFlippedWithCrc,
  // The data cut short and the CRC made over what is left.
  kTruncatedWithCrc,
};

// The file with its (last) image data chunk damaged.
inline std::string damaged(const std::string& file, Damage damage) {
  std::vector<Chunk> chunks = split(file);
  int idat = -1;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].type == "IDAT") idat = static_cast<int>(i);
  if (idat < 0) return file;
  Chunk& data = chunks[idat];
  const std::size_t size = data.data.size();
  switch (damage) {
    case Damage::kFlippedBytes:
    case Damage::kFlippedWithCrc:
      for (std::size_t k = size / 2; k < size / 2 + 24 && k < size; ++k)
        data.data[k] = static_cast<char>(data.data[k] ^ 0x5a);
      break;
    case Damage::kTruncatedData:
    case Damage::kTruncatedWithCrc:
      data.data.resize(size / 2);
      break;
    case Damage::kEndCrc:
      chunks.back().crc ^= 1;
      break;
  }
  if (damage == Damage::kFlippedWithCrc || damage == Damage::kTruncatedWithCrc)
    data.crc = crcOf(data);
  return join(chunks);
}

}  // namespace png_chunks
