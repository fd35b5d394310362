#include "normal_cache_layout.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <sstream>

#include "normal_cache_codec.hpp"
#include "normal_cache_record.hpp"

namespace normal_cache_detail {

namespace {

// Lines encoded or decoded between two file calls: about 4.6 MB of text,
// enough that the calls cost little beside the copy they make, and few enough
// to stay in the last-level cache.
constexpr size_t kChunkLines = 65536;

// Pieces of a chunk's lines per thread. Left to itself, parallel_for_ makes
// every line a piece of its own, and the threads spend their time taking
// turns at the queue instead of encoding 64 characters each.
double stripesOf(size_t lines) {
  return std::min(static_cast<double>(lines),
                  4.0 * std::max(1, cv::getNumThreads()));
}

std::string documentHead(int rows, int cols) {
  std::ostringstream head;
  head << "%YAML:1.0\n---\n"
       << kKey << ": !!opencv-matrix\n   rows: " << rows
       << "\n   cols: " << cols << "\n   dt: \"" << kElementType
       << "\"\n   data: !!binary |\n";
  return head.str();
}

// Parses "<prefix><int>\n" at `text`, advancing it.
bool parseNumberLine(const char*& text,
                     const char* end,
                     const char* prefix,
                     int& value) {
  const size_t length = std::strlen(prefix);
  if (static_cast<size_t>(end - text) < length ||
      std::memcmp(text, prefix, length) != 0) {
    return false;
  }
  text += length;
  long parsed = 0;
  int digits = 0;
  while (text < end && *text >= '0' && *text <= '9' && digits < 10) {
    parsed = parsed * 10 + (*text++ - '0');
    ++digits;
  }
  if (digits == 0 || text >= end || *text != '\n' || parsed > 1000000000L)
    return false;
  ++text;
  value = static_cast<int>(parsed);
  return true;
}

bool expect(const char*& text, const char* end, const char* literal) {
  const size_t length = std::strlen(literal);
  if (static_cast<size_t>(end - text) < length ||
      std::memcmp(text, literal, length) != 0) {
    return false;
  }
  text += length;
  return true;
}

}  // namespace

FixedRead readFixedLayout(std::FILE* file,
                          size_t length,
                          int rows,
                          int cols,
                          cv::Mat& normalMap,
                          std::string& why,
                          std::string& tail) {
  char head[256];
  const size_t headRead =
      std::fread(head, 1, std::min(length, sizeof head), file);
  const char* cursor = head;
  const char* end = head + headRead;
  int fileRows = 0, fileCols = 0;
  if (!expect(cursor, end, "%YAML:1.0\n---\n") || !expect(cursor, end, kKey) ||
      !expect(cursor, end, ": !!opencv-matrix\n") ||
      !parseNumberLine(cursor, end, "   rows: ", fileRows) ||
      !parseNumberLine(cursor, end, "   cols: ", fileCols) ||
      !expect(cursor, end, "   dt: \"3f\"\n   data: !!binary |\n")) {
    return FixedRead::kNotThisLayout;
  }
  if (fileRows != rows || fileCols != cols) {
    why = "holds a " + std::to_string(fileCols) + " x " +
          std::to_string(fileRows) + " map, not " + std::to_string(cols) +
          " x " + std::to_string(rows);
    return FixedRead::kStale;
  }
  const size_t headSize = static_cast<size_t>(cursor - head);
  const Lines lines =
      linesFor(static_cast<size_t>(rows) * cols * sizeof(cv::Vec3f));
  // What follows the map's lines is its record (see NormalCacheRecord).
  if (length - headSize < lines.textSize() ||
      length - headSize - lines.textSize() > kMaxRecordBytes) {
    return FixedRead::kNotThisLayout;
  }
  const size_t tailSize = length - headSize - lines.textSize();
  if (std::fseek(file, static_cast<long>(headSize), SEEK_SET) != 0) {
    why = "cannot be read";
    return FixedRead::kStale;
  }

  cv::Mat decoded(rows, cols, CV_32FC3);
  uint8_t* elements = decoded.data;
  std::array<uint8_t, kHeaderBytes> header{};
  // Decodes line `l` (text at `line`) into stream bytes [48 l, 48 l + count).
  auto decodeLine = [&](size_t l, const char* line) {
    const bool full = l < lines.full;
    const size_t chars = full ? kLineChars : lines.lastChars;
    if (std::memcmp(line, kIndent, kIndentChars) != 0 ||
        line[kIndentChars + chars] != '\n') {
      return false;
    }
    line += kIndentChars;
    const size_t first = l * kLineBytes;
    if (full && first >= kHeaderBytes) {
      return decodeFullLine(line, elements + (first - kHeaderBytes), true);
    }
    // The line holding the header, and a shorter last line.
    uint8_t bytes[kLineBytes];
    const size_t count = full ? kLineBytes : lines.lastBytes;
    if (!(full ? decodeFullLine(line, bytes, false)
               : decodePaddedLine(line, chars, count, bytes))) {
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      const size_t at = first + i;
      if (at < kHeaderBytes) {
        header[at] = bytes[i];
      } else {
        elements[at - kHeaderBytes] = bytes[i];
      }
    }
    return true;
  };

  const size_t chunk = kChunkLines;
  std::unique_ptr<char[]> text(new char[chunk * kLineSpan]);
  std::atomic<bool> bad(false);
  for (size_t l0 = 0; l0 < lines.count() && !bad; l0 += chunk) {
    const size_t l1 = std::min(lines.count(), l0 + chunk);
    const size_t from = lines.textEnd(l0), size = lines.textEnd(l1) - from;
    if (std::fread(text.get(), 1, size, file) != size) {
      why = "cannot be read";
      return FixedRead::kStale;
    }
    cv::parallel_for_(
        cv::Range(static_cast<int>(l0), static_cast<int>(l1)),
        [&](const cv::Range& range) {
          for (int l = range.start;
               l < range.end && !bad.load(std::memory_order_relaxed);
               ++l) {
            const size_t at = static_cast<size_t>(l);
            if (!decodeLine(at, text.get() + (at - l0) * kLineSpan)) bad = true;
          }
        },
        stripesOf(l1 - l0));
  }
  // The layout matched to the byte, so a character outside the alphabet or a
  // header of another type is damage, not another way of writing the map
  // (OpenCV's own parser would skip such characters and return garbage).
  if (bad || !blockHeaderFits(header.data())) {
    why = "is corrupt";
    return FixedRead::kStale;
  }
  tail.assign(tailSize, '\0');
  if (tailSize > 0 && std::fread(&tail[0], 1, tailSize, file) != tailSize) {
    why = "cannot be read";
    return FixedRead::kStale;
  }
  normalMap = decoded;
  return FixedRead::kDone;
}

std::string fixedLayoutHead(int rows, int cols) {
  return documentHead(rows, cols);
}

size_t fixedLayoutLineCount(int rows, int cols) {
  return linesFor(static_cast<size_t>(rows) * cols * sizeof(cv::Vec3f)).count();
}

size_t fixedLayoutLinesWithin(int rows, int cols, int doneRows) {
  const Lines lines =
      linesFor(static_cast<size_t>(rows) * cols * sizeof(cv::Vec3f));
  if (doneRows >= rows) return lines.count();
  const size_t bytes =
      kHeaderBytes +
      static_cast<size_t>(std::max(doneRows, 0)) * cols * sizeof(cv::Vec3f);
  return std::min(lines.full, bytes / kLineBytes);
}

LineWriter::LineWriter()
    : text_{std::unique_ptr<char[]>(new char[kChunkLines * kLineSpan]),
            std::unique_ptr<char[]>(new char[kChunkLines * kLineSpan])} {}

bool LineWriter::write(std::FILE* file,
                       const cv::Mat& map,
                       size_t begin,
                       size_t end) {
  const Lines lines = linesFor(map.total() * map.elemSize());
  end = std::min(end, lines.count());
  if (begin >= end) return true;
  // The line holding the header, assembled once.
  uint8_t first[kLineBytes];
  writeBlockHeader(first);
  std::memcpy(first + kHeaderBytes,
              map.data,
              std::min(kLineBytes, lines.total) - kHeaderBytes);
  const size_t chunk = kChunkLines;
  const size_t chunks = (end - begin + chunk - 1) / chunk;
  bool written = true;
  // Two chunks of text: while one is written to the file, the next is
  // encoded into the other, so that the copy into the file, which one
  // thread makes, overlaps the encoding instead of following it.
  // Step c encodes chunk c (c < chunks) and writes chunk c - 1 (c > 0).
  for (size_t c = 0; written && c <= chunks; ++c) {
    const size_t l0 = begin + c * chunk;
    const size_t l1 = std::min(end, l0 + chunk);
    const int stripes = c < chunks ? static_cast<int>(stripesOf(l1 - l0)) : 0;
    char* encoded = text_[c % 2].get();
    const char* done = text_[(c + 1) % 2].get();
    std::atomic<bool> wrote(true);
    // Stripe 0 writes; the others encode their share of the chunk's lines.
    cv::parallel_for_(
        cv::Range(0, stripes + 1),
        [&](const cv::Range& range) {
          for (int stripe = range.start; stripe < range.end; ++stripe) {
            if (stripe == 0) {
              if (c == 0) continue;
              const size_t w0 = begin + (c - 1) * chunk;
              const size_t w1 = std::min(end, w0 + chunk);
              const size_t size = lines.textEnd(w1) - lines.textEnd(w0);
              if (std::fwrite(done, 1, size, file) != size) wrote = false;
              continue;
            }
            const size_t from = l0 + (l1 - l0) * (stripe - 1) / stripes;
            const size_t to = l0 + (l1 - l0) * stripe / stripes;
            for (size_t l = from; l < to; ++l) {
              const size_t at = l * kLineBytes;
              const size_t count = std::min(kLineBytes, lines.total - at);
              const uint8_t* source =
                  at == 0 ? first : map.data + (at - kHeaderBytes);
              encodeLine(source, count, encoded + (l - l0) * kLineSpan);
            }
          }
        },
        stripes + 1);
    written = wrote.load();
  }
  return written;
}

bool writeFixedLayout(const std::string& path, const cv::Mat& normalMap) {
  if (normalMap.empty() || normalMap.type() != CV_32FC3) return false;
  const cv::Mat map = normalMap.isContinuous() ? normalMap : normalMap.clone();
  const std::string head = documentHead(map.rows, map.cols);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  // Chunks go straight to the file; the stream's own buffer would only add a
  // copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  bool written = std::fwrite(head.data(), 1, head.size(), file) == head.size();
  LineWriter lines;
  written = written &&
            lines.write(file, map, 0, fixedLayoutLineCount(map.rows, map.cols));
  return std::fclose(file) == 0 && written;
}

}  // namespace normal_cache_detail
