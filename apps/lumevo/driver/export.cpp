/*
 * Writes the maps, lights, material and relief mesh of a reconstruction into a directory as EXR,
 * PNG, JSON, PLY and GLB files. exportResults checks the maps, then attempts the files one after
 * another and remembers whether one failed. Both mesh writers drive a ReliefGrid in the same
 * order: check, then count for the sizes their headers need, then the vertices, then the
 * triangles. Their bytes go through a FileSink that writeStreamed opens on a temporary path. Input
 * normals have component 0 down the image, 1 to the right and 2 towards the camera; the exported
 * maps and meshes use x right, y up, z towards the camera.
 */
#include "export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <system_error>

#include "albedo.hpp"
#include "file_io.hpp"

// Numbers are copied into the files straight from memory, while the PLY header declares
// little-endian data and glTF requires it. On a big-endian host every value would be garbled, so
// such a build is stopped.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the mesh files are written in the host's byte order");

namespace {

// Buffered writes to a file created for it alone, so a 12-megapixel mesh goes
// out in a few hundred large write calls.
class FileSink {
 public:
  // O_EXCL makes the open fail if the path already exists, so an existing file is not overwritten.
  // A failed open leaves ok_ false; the writing methods can still be called, and finish then gives
  // the verdict.
  explicit FileSink(const std::string& path)
      : fd_(::open(
            path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)),
        buffer_(kCapacity) {
    ok_ = fd_ >= 0;
  }
  // Closes without flushing, for the case that finish was not reached. Buffered bytes are lost
  // then, so a complete file needs finish.
  ~FileSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would share the descriptor and close it a second time.
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Room for n <= kCapacity bytes at the end of the buffer.
  char* reserve(std::size_t n) {
    // Flushing empties the whole buffer, so the request fits afterwards as long as n is within
    // kCapacity. The pointer is good until the next reserve or put, and the caller must fill all n
    // bytes, since they already count as used.
    if (used_ + n > kCapacity) flush();
    char* at = buffer_.data() + used_;
    used_ += n;
    return at;
  }
  void put(const void* data, std::size_t n) {
    const char* bytes = static_cast<const char*>(data);
    // Cuts data larger than the buffer into pieces: 10 MiB goes through as 4, 4 and 2. With n of 0
    // the pointer is not touched, so an empty vector's data() will do.
    while (n > 0) {
      const std::size_t chunk = std::min(n, kCapacity);
      std::memcpy(reserve(chunk), bytes, chunk);
      bytes += chunk;
      n -= chunk;
    }
  }
  // The last buffered bytes go out here, and close is checked because some file systems report a
  // write error only then. Setting fd_ to -1 keeps the destructor from closing it again.
  bool finish() {
    flush();
    if (fd_ >= 0 && ::close(fd_) != 0) ok_ = false;
    fd_ = -1;
    return ok_;
  }

  static constexpr std::size_t kCapacity = std::size_t(1) << 22;

 private:
  void flush() {
    std::size_t done = 0;
    while (ok_ && done < used_) {
      // write may take fewer bytes than offered, so the loop goes on from done. A call interrupted
      // by a signal is repeated; zero progress counts as failure, which keeps the loop from
      // spinning.
      const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Reset after a failure too: the data is dropped, reserve keeps having room, and the callers
    // can run to their end without testing for errors.
    used_ = 0;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// memcpy rather than a pointer cast, because the target may be unaligned: in a 13-byte PLY face
// record the indices start at offset 1. Returns the position behind the value, so that calls can
// be chained.
template <typename T>
char* append(char* at, const T& value) {
  std::memcpy(at, &value, sizeof value);
  return at + sizeof value;
}

// The grid of the renderer's mesh over the maps, walked one row of corners or
// cells at a time; nothing of the size of the mesh is held.
class ReliefGrid {
 public:
  ReliefGrid(const cv::Mat& heights,
             const cv::Mat& normals,
             const cv::Mat& mask)
      : heights_(heights), normals_(normals), mask_(mask) {}

  // False with a reason when the maps cannot make a mesh.
  bool check(std::string* why) {
    auto fail = [&](const std::string& reason) {
      if (why) *why = reason;
      return false;
    };
    if (normals_.empty() || normals_.type() != CV_32FC3) {
      return fail("the normal map is not a non-empty three-channel float map");
    }
    if (heights_.type() != CV_32FC1 || heights_.size() != normals_.size()) {
      return fail("the height map is not a float map of the normal map's size");
    }
    if (!mask_.empty() &&
        (mask_.type() != CV_8UC1 || mask_.size() != normals_.size())) {
      return fail("the object mask is not an 8-bit map of the maps' size");
    }
    rows_ = normals_.rows;
    cols_ = normals_.cols;
    // Computed in 64 bits so that the product cannot wrap before it is compared. 65535 x 65535
    // pixels would need 65536 x 65536 = 4294967296 corners, one more than the limit, and are
    // refused.
    const std::uint64_t corners =
        std::uint64_t(rows_ + 1) * std::uint64_t(cols_ + 1);
    if (corners > std::numeric_limits<std::uint32_t>::max()) {
      return fail("the mesh has too many vertices for 32-bit indices");
    }
    // Notes once whether all pixels are inside the mask and all heights finite. If so, usedRow and
    // keptRow fill their rows with ones and skip the work per corner.
    everyCornerValid_ =
        mask_.empty() ||
        static_cast<std::size_t>(cv::countNonZero(mask_)) == mask_.total();
    everyCornerValid_ = everyCornerValid_ && cv::checkRange(heights_);
    valid_.resize(cols_ + 1);
    validAbove_.resize(cols_ + 1);
    return true;
  }

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Flips the rows and lets the extra top corner row repeat the topmost pixel row: with 4 rows, y
  // = 0, 1, 2, 3, 4 reads pixel rows 3, 2, 1, 0, 0. pixelCol repeats the last column in the same
  // way.
  int pixelRow(int y) const { return rows_ - 1 - std::min(y, rows_ - 1); }
  int pixelCol(int x) const { return std::min(x, cols_ - 1); }
  float rowScale() const { return static_cast<float>(rows_); }
  const float* heightRow(int y) const {
    return heights_.ptr<float>(pixelRow(y));
  }
  const cv::Vec3f* normalRow(int y) const {
    return normals_.ptr<cv::Vec3f>(pixelRow(y));
  }
  // Exactly the renderer's arithmetic, so the files hold its vertices bit
  // for bit.
  float positionX(int x) const {
    return static_cast<float>(x - cols_ / 2) / rowScale();
  }
  float positionY(int y) const {
    return static_cast<float>(y - rows_ / 2) / rowScale();
  }

  // used[x] for corner row y (0..rows): a kept triangle has the corner.
  const std::uint8_t* usedRow(int y) {
    used_.resize(cols_ + 1);
    // With at least one row and one column each corner belongs to some triangle, so all are used.
    if (everyCornerValid_) {
      std::fill(used_.begin(), used_.end(), 1);
      return used_.data();
    }
    std::fill(used_.begin(), used_.end(), 0);
    // The cell row above uses this row as its lower edge: its first
    // triangle takes corners x and x + 1, its second corner x.
    if (y < rows_) {
      // If a cell keeps only its first triangle, its lower edge marks x and x + 1 but its upper
      // edge only x + 1; corner (x, y + 1) then gets no vertex unless a neighbouring cell uses it.
      // keptBelow_ can serve both lookups because the first result has been merged into used_
      // before the second overwrites it.
      const std::uint8_t* kept = keptRow(y, keptBelow_);
      for (int x = 0; x < cols_; ++x) {
        used_[x] |= kept[2 * x] | kept[2 * x + 1];
        used_[x + 1] |= kept[2 * x];
      }
    }
    // The cell row below uses it as its upper edge: the first triangle
    // takes corner x + 1, the second x + 1 and x.
    if (y > 0) {
      const std::uint8_t* kept = keptRow(y - 1, keptBelow_);
      for (int x = 0; x < cols_; ++x) {
        used_[x] |= kept[2 * x + 1];
        used_[x + 1] |= kept[2 * x] | kept[2 * x + 1];
      }
    }
    return used_.data();
  }

  // For cell row y (0..rows-1), kept[2x] and kept[2x + 1]: the cell's
  // triangle (x, y), (x+1, y), (x+1, y+1) and its triangle (x+1, y+1),
  // (x, y+1), (x, y) have every corner valid.
  const std::uint8_t* keptRow(int y, std::vector<std::uint8_t>& out) {
    out.resize(2 * static_cast<std::size_t>(cols_));
    if (everyCornerValid_) {
      std::fill(out.begin(), out.end(), 1);
      return out.data();
    }
    validRow(y, valid_);
    validRow(y + 1, validAbove_);
    for (int x = 0; x < cols_; ++x) {
      // Both triangles contain the diagonal from (x, y) to (x + 1, y + 1), so one bad end of it
      // removes both. A bad corner off the diagonal removes just the triangle on its side.
      const std::uint8_t shared = valid_[x] & validAbove_[x + 1];
      out[2 * x] = shared & valid_[x + 1];
      out[2 * x + 1] = shared & validAbove_[x];
    }
    return out.data();
  }

  // One pass over the corners: how many vertices and triangles survive, and
  // the bounds of the surviving vertices.
  MeshCounts count(float low[3], float high[3]) {
    MeshCounts counts;
    for (int k = 0; k < 3; ++k) {
      low[k] = std::numeric_limits<float>::infinity();
      high[k] = -std::numeric_limits<float>::infinity();
    }
    for (int y = 0; y <= rows_; ++y) {
      const std::uint8_t* used = usedRow(y);
      const float* h = heightRow(y);
      const float py = positionY(y);
      for (int x = 0; x <= cols_; ++x) {
        if (!used[x]) continue;
        ++counts.vertices;
        // The same expressions as in the mesh writers, so the bounds are those of the stored
        // floats and not of slightly different ones.
        const float p[3] = {positionX(x), py, h[pixelCol(x)] / rowScale()};
        for (int k = 0; k < 3; ++k) {
          low[k] = std::min(low[k], p[k]);
          high[k] = std::max(high[k], p[k]);
        }
      }
      if (y < rows_) {
        // A buffer apart from keptBelow_, which usedRow overwrites. The top corner row has no
        // cells above it and is skipped.
        const std::uint8_t* kept = keptRow(y, keptAbove_);
        for (int x = 0; x < 2 * cols_; ++x) counts.triangles += kept[x];
      }
    }
    return counts;
  }

  // Calls f(x, y) for every surviving corner, bottom row first.
  template <typename F>
  void forEachVertex(F&& f) {
    for (int y = 0; y <= rows_; ++y) {
      const std::uint8_t* used = usedRow(y);
      for (int x = 0; x <= cols_; ++x) {
        if (used[x]) f(x, y);
      }
    }
  }

  // Calls f(a, b, c) for every surviving triangle, in the renderer's order,
  // with the indices the vertices got in forEachVertex.
  template <typename F>
  void forEachTriangle(F&& f) {
    // Two rows of vertex numbers are enough, since a cell touches just its lower and upper corner
    // rows.
    std::vector<std::uint32_t> lower(cols_ + 1), upper(cols_ + 1);
    std::uint32_t next = 0;
    auto number = [&](int y, std::vector<std::uint32_t>& out) {
      const std::uint8_t* used = usedRow(y);
      for (int x = 0; x <= cols_; ++x) {
        // An unused corner receives the number of the next used one, but no kept triangle refers
        // to it. Flags 1, 0, 1 starting at 7 give 7, 8, 8 and leave next at 9.
        out[x] = next;
        next += used[x];
      }
    };
    number(0, lower);
    std::vector<std::uint8_t> kept;
    for (int y = 0; y < rows_; ++y) {
      // Numbered after the row below it, as next must grow in the order of forEachVertex.
      number(y + 1, upper);
      const std::uint8_t* k = keptRow(y, kept);
      for (int x = 0; x < cols_; ++x) {
        const std::uint32_t v = lower[x], w = upper[x];
        const std::uint32_t v1 = lower[x + 1], w1 = upper[x + 1];
        if (k[2 * x]) f(v, v1, w1);
        if (k[2 * x + 1]) f(w1, w, v);
      }
      // This cell row's upper edge becomes the lower edge of the next one and keeps its numbers;
      // the other buffer is overwritten in the next round.
      lower.swap(upper);
    }
  }

 private:
  // A corner is valid when its pixel has a finite height and, if there is a mask, a non-zero mask
  // value. The extra corner at the end of the row repeats the last pixel.
  void validRow(int y, std::vector<std::uint8_t>& out) const {
    const int r = pixelRow(y);
    const float* h = heights_.ptr<float>(r);
    const std::uint8_t* m =
        mask_.empty() ? nullptr : mask_.ptr<std::uint8_t>(r);
    for (int x = 0; x <= cols_; ++x) {
      const int c = pixelCol(x);
      out[x] = std::isfinite(h[c]) && (m == nullptr || m[c] != 0);
    }
  }

  // These are headers that share the pixels of the caller's maps; building a grid copies no image
  // data.
  cv::Mat heights_, normals_, mask_;
  int rows_ = 0, cols_ = 0;
  bool everyCornerValid_ = true;
  // Scratch rows: the first two belong to keptRow, used_ and keptBelow_ to usedRow, and keptAbove_
  // to count.
  std::vector<std::uint8_t> valid_, validAbove_, used_, keptBelow_, keptAbove_;
};

// A writer for writeFileAtomically that streams into a FileSink.
template <typename F>
bool writeStreamed(const std::string& path, std::string* why, F&& body) {
  const bool written =
      writeFileAtomically(path, [&](const std::string& temporary) {
        FileSink sink(temporary);
        body(sink);
        return sink.finish();
      });
  if (!written && why) *why = "the file could not be written";
  return written;
}

// Nine significant digits are enough to read the same float back: 0.1f becomes 0.100000001. JSON
// has no notation for NaN or infinity, hence null.
std::string formatFloat(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, are not mistaken
  // for control characters; they pass through unchanged.
  for (const unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string jsonVector(const float* v) {
  return "[" + formatFloat(v[0]) + ", " + formatFloat(v[1]) + ", " +
         formatFloat(v[2]) + "]";
}

// On an error absolute returns an empty path, and the path is then given back as it came. The
// normal form is computed from the text alone, so /a/b/../c becomes /a/c whether or not it exists.
std::string absolutePath(const std::string& path) {
  std::error_code ignored;
  const std::filesystem::path full = std::filesystem::absolute(path, ignored);
  return full.empty() ? path : full.lexically_normal().string();
}

}  // namespace

// Maps that fail the check leave no file. counts is filled before writing starts, so it is set
// even if the write then fails. When every triangle is masked out, the file still gets its header,
// with zero vertices and faces.
bool writeMeshPly(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const cv::Mat& texture,
                  const cv::Mat& objectMask,
                  MeshCounts* counts,
                  std::string* why) {
  ReliefGrid grid(heightMap, normalMap, objectMask);
  if (!grid.check(why)) return false;
  float low[3], high[3];
  const MeshCounts total = grid.count(low, high);
  if (counts) *counts = total;

  const bool coloured = texture.type() == CV_8UC3 && !texture.empty();
  // Nearest texel of each pixel column and row, for a texture of another size.
  std::vector<int> texelCol(grid.cols());
  for (int c = 0; c < grid.cols(); ++c) {
    // Scales the column in 64-bit arithmetic, rounding down: for a grid 4 wide and a texture 8
    // wide, column 3 reads texel 3 * 8 / 4 = 6. The table saves this division for each vertex.
    texelCol[c] =
        coloured
            ? static_cast<int>(std::int64_t(c) * texture.cols / grid.cols())
            : 0;
  }

  std::ostringstream header;
  header << "ply\n"
            "format binary_little_endian 1.0\n"
            "comment lumevo relief: x right, y up, z towards the camera; one "
            "unit is the image height\n"
            "element vertex "
         << total.vertices
         << "\n"
            "property float x\nproperty float y\nproperty float z\n"
            "property float nx\nproperty float ny\nproperty float nz\n"
            "property uchar red\nproperty uchar green\nproperty uchar blue\n"
            "element face "
         << total.triangles
         << "\n"
            "property list uchar uint vertex_indices\n"
            "end_header\n";
  const std::string head = header.str();

  return writeStreamed(path, why, [&](FileSink& sink) {
    sink.put(head.data(), head.size());
    int currentRow = -1;
    const float* h = nullptr;
    const cv::Vec3f* n = nullptr;
    const cv::Vec3b* t = nullptr;
    float py = 0.0f;
    grid.forEachVertex([&](int x, int y) {
      // The vertices arrive row by row, so the row pointers are looked up once per row; -1 matches
      // no row and makes the first call set them.
      if (y != currentRow) {
        currentRow = y;
        h = grid.heightRow(y);
        n = grid.normalRow(y);
        py = grid.positionY(y);
        if (coloured) {
          const int r = static_cast<int>(std::int64_t(grid.pixelRow(y)) *
                                         texture.rows / grid.rows());
          t = texture.ptr<cv::Vec3b>(r);
        }
      }
      const int c = grid.pixelCol(x);
      // Six floats of 4 bytes and three colour bytes make 27, which has to agree with the vertex
      // properties in the header.
      char* at = sink.reserve(27);
      at = append(at, grid.positionX(x));
      at = append(at, py);
      at = append(at, h[c] / grid.rowScale());
      // The normal is turned into the mesh axes: right is component 1, up is minus component 0.
      // Its length is left as it is, unlike in writeMeshGlb.
      at = append(at, n[c][1]);
      at = append(at, -n[c][0]);
      at = append(at, n[c][2]);
      const cv::Vec3b colour =
          coloured ? t[texelCol[c]] : cv::Vec3b(128, 128, 128);
      // OpenCV stores blue first, while the header announces red first.
      at[0] = static_cast<char>(colour[2]);
      at[1] = static_cast<char>(colour[1]);
      at[2] = static_cast<char>(colour[0]);
    });
    grid.forEachTriangle(
        [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
          // One byte for the number of corners and three 4-byte indices.
          char* at = sink.reserve(13);
          at[0] = 3;
          at = append(at + 1, a);
          at = append(at, b);
          append(at, c);
        });
  });
}

// The JSON part is completed before the file is opened, because the lengths of both chunks stand
// in front of their contents. The writer at the end must therefore produce exactly the sizes
// computed here, in the order of the buffer views.
bool writeMeshGlb(const std::string& path,
                  const cv::Mat& heightMap,
                  const cv::Mat& normalMap,
                  const std::vector<unsigned char>& texturePng,
                  const cv::Mat& objectMask,
                  MeshCounts* counts,
                  std::string* why) {
  ReliefGrid grid(heightMap, normalMap, objectMask);
  if (!grid.check(why)) return false;
  float low[3], high[3];
  const MeshCounts total = grid.count(low, high);
  if (counts) *counts = total;

  const std::uint64_t vertices = total.vertices;
  // Sizes of the parts of the binary chunk: 12 bytes for a position or a normal, 8 for a texture
  // coordinate, 12 for a triangle. A single pixel has 4 vertices and 2 triangles: 48 + 48 + 32 +
  // 24 = 152 bytes. All of these are multiples of 4, which keeps the offsets aligned; the image
  // can have any length and so comes last.
  const std::uint64_t positionBytes = vertices * 12;
  const std::uint64_t normalBytes = vertices * 12;
  const std::uint64_t uvBytes = vertices * 8;
  const std::uint64_t indexBytes = total.triangles * 12;
  const std::uint64_t imageBytes = texturePng.size();
  const std::uint64_t binBytes =
      positionBytes + normalBytes + uvBytes + indexBytes + imageBytes;
  // Rounds up to a multiple of 4, as glTF demands of a chunk: 153 becomes 156, while 152 stays.
  const std::uint64_t binPadded = (binBytes + 3) / 4 * 4;
  const bool hasMesh = total.triangles > 0;
  const bool hasImage = imageBytes > 0;

  std::ostringstream json;
  json << "{\"asset\":{\"version\":\"2.0\",\"generator\":\"lumevo\"},"
          "\"scene\":0,";
  if (!hasMesh) {
    // Every triangle is masked out: a valid file with an empty scene.
    json << "\"scenes\":[{}]}";
  } else {
    std::uint64_t offset = 0;
    // Describes the next stretch of the buffer and moves offset past it. A target of 0 leaves the
    // property out, as for the image, which is neither vertex nor index data.
    auto view = [&](std::uint64_t length, int target) {
      std::ostringstream v;
      v << "{\"buffer\":0,\"byteOffset\":" << offset
        << ",\"byteLength\":" << length;
      if (target != 0) v << ",\"target\":" << target;
      v << "}";
      offset += length;
      return v.str();
    };
    json << "\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
            "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,"
            "\"NORMAL\":1,\"TEXCOORD_0\":2},\"indices\":3,\"material\":0,"
            "\"mode\":4}]}],";
    json << "\"materials\":[{\"pbrMetallicRoughness\":{";
    if (hasImage) {
      json << "\"baseColorTexture\":{\"index\":0},";
    } else {
      json << "\"baseColorFactor\":[0.5,0.5,0.5,1],";
    }
    json << "\"metallicFactor\":0,\"roughnessFactor\":1}}],";
    if (hasImage) {
      // Linear filtering with mipmaps and repeat, as the renderer samples.
      json << "\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987,"
              "\"wrapS\":10497,\"wrapT\":10497}],"
              "\"textures\":[{\"sampler\":0,\"source\":0}],"
              "\"images\":[{\"bufferView\":4,\"mimeType\":\"image/png\"}],";
    }
    json << "\"buffers\":[{\"byteLength\":" << binBytes << "}],";
    // The order of these calls fixes the offsets, and C++17 evaluates the operands of << from left
    // to right. For the single pixel above the views start at 0, 48, 96 and 128, and an image at
    // 152.
    json << "\"bufferViews\":[" << view(positionBytes, 34962) << ","
         << view(normalBytes, 34962) << "," << view(uvBytes, 34962) << ","
         << view(indexBytes, 34963);
    if (hasImage) json << "," << view(imageBytes, 0);
    json << "],";
    // The bounds of the positions are mandatory in glTF. They are finite here, because a surviving
    // triangle has finite corners.
    json << "\"accessors\":["
         << "{\"bufferView\":0,\"componentType\":5126,\"count\":" << vertices
         << ",\"type\":\"VEC3\",\"min\":[" << formatFloat(low[0]) << ","
         << formatFloat(low[1]) << "," << formatFloat(low[2]) << "],\"max\":["
         << formatFloat(high[0]) << "," << formatFloat(high[1]) << ","
         << formatFloat(high[2]) << "]},"
         << "{\"bufferView\":1,\"componentType\":5126,\"count\":" << vertices
         << ",\"type\":\"VEC3\"},"
         << "{\"bufferView\":2,\"componentType\":5126,\"count\":" << vertices
         << ",\"type\":\"VEC2\"},"
         << "{\"bufferView\":3,\"componentType\":5125,\"count\":"
         << total.triangles * 3 << ",\"type\":\"SCALAR\"}]}";
  }
  // The JSON chunk must fill a multiple of 4 bytes as well and is padded with spaces, which a
  // parser ignores.
  std::string text = json.str();
  while (text.size() % 4 != 0) text += ' ';
  // 12 bytes of file header and 8 for each chunk header. The format stores lengths in 32 bits, so
  // the total is tested first, and the narrowing casts below then lose nothing.
  const std::uint64_t fileBytes =
      12 + 8 + text.size() + (hasMesh ? 8 + binPadded : 0);
  if (fileBytes > std::numeric_limits<std::uint32_t>::max()) {
    if (why) *why = "the mesh is too large for one glTF binary file";
    return false;
  }

  return writeStreamed(path, why, [&](FileSink& sink) {
    const std::uint32_t fileHeader[3] = {
        0x46546C67u, 2u, static_cast<std::uint32_t>(fileBytes)};
    sink.put(fileHeader, sizeof fileHeader);
    const std::uint32_t jsonHeader[2] = {
        static_cast<std::uint32_t>(text.size()), 0x4E4F534Au};
    sink.put(jsonHeader, sizeof jsonHeader);
    sink.put(text.data(), text.size());
    if (!hasMesh) return;
    const std::uint32_t binHeader[2] = {static_cast<std::uint32_t>(binPadded),
                                        0x004E4942u};
    sink.put(binHeader, sizeof binHeader);

    const float rows = grid.rowScale();
    const float cols = static_cast<float>(grid.cols());
    int currentRow = -1;
    const float* h = nullptr;
    const cv::Vec3f* n = nullptr;
    auto select = [&](int y) {
      if (y == currentRow) return;
      currentRow = y;
      h = grid.heightRow(y);
      n = grid.normalRow(y);
    };
    grid.forEachVertex([&](int x, int y) {
      select(y);
      char* at = sink.reserve(12);
      at = append(at, grid.positionX(x));
      at = append(at, grid.positionY(y));
      append(at, h[grid.pixelCol(x)] / rows);
    });
    currentRow = -1;
    grid.forEachVertex([&](int x, int y) {
      select(y);
      // glTF asks for unit normals; an unsolved pixel faces the camera.
      const cv::Vec3f& m = n[grid.pixelCol(x)];
      // The same change of axes as in the PLY file. A zero or non-finite length cannot be divided
      // by, so those normals become (0, 0, 1).
      float v[3] = {m[1], -m[0], m[2]};
      const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (std::isfinite(length) && length > 0.0f) {
        for (float& component : v) component /= length;
      } else {
        v[0] = v[1] = 0.0f;
        v[2] = 1.0f;
      }
      sink.put(v, sizeof v);
    });
    grid.forEachVertex([&](int x, int y) {
      char* at = sink.reserve(8);
      // glTF puts the texture origin at the upper left, while y counts from the bottom: with 4
      // rows, y = 0 gives 1 and y = 4 gives 0.
      at = append(at, static_cast<float>(x) / cols);
      append(at, 1.0f - static_cast<float>(y) / rows);
    });
    grid.forEachTriangle(
        [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
          char* at = sink.reserve(12);
          at = append(at, a);
          at = append(at, b);
          append(at, c);
        });
    sink.put(texturePng.data(), texturePng.size());
    const char zeros[3] = {0, 0, 0};
    // The padding is 0 to 3 bytes long, so three zeros suffice.
    sink.put(zeros, binPadded - binBytes);
  });
}

namespace {

// Normal map in world axes (x right, y up, z towards the camera), stored as
// OpenCV's blue, green, red = z, y, x so that the files' red channel is x.
cv::Mat worldNormalsBgr(const cv::Mat& normalMap) {
  cv::Mat out(normalMap.size(), CV_32FC3);
  for (int r = 0; r < normalMap.rows; ++r) {
    const cv::Vec3f* in = normalMap.ptr<cv::Vec3f>(r);
    cv::Vec3f* o = out.ptr<cv::Vec3f>(r);
    for (int c = 0; c < normalMap.cols; ++c) {
      // A normal of (0.6, 0, 0.8), leaning down the image, is stored as (0.8, -0.6, 0).
      o[c] = cv::Vec3f(in[c][2], -in[c][0], in[c][1]);
    }
  }
  return out;
}

// (n + 1) / 2 * 65535, rounded; a component that is not finite becomes the
// middle value, as a zero normal does.
cv::Mat encodeNormals16(const cv::Mat& worldBgr) {
  cv::Mat out(worldBgr.size(), CV_16UC3);
  for (int r = 0; r < worldBgr.rows; ++r) {
    const float* in = worldBgr.ptr<float>(r);
    std::uint16_t* o = out.ptr<std::uint16_t>(r);
    for (int i = 0; i < worldBgr.cols * 3; ++i) {
      // NaN is replaced before the conversion, since converting it to an integer has no useful
      // result. Values outside -1 to 1 are limited by saturate_cast.
      const float v = std::isfinite(in[i]) ? in[i] : 0.0f;
      o[i] = cv::saturate_cast<std::uint16_t>((v + 1.0f) * 0.5f * 65535.0f);
    }
  }
  return out;
}

// Maps 0 to 1 onto 0 to 65535 for float images of any channel count: 0.5 gives 32768 and 1.2 is
// cut to 65535. What is not finite becomes 0, plus infinity included.
cv::Mat encodeUnit16(const cv::Mat& image) {
  cv::Mat out(image.size(), CV_16UC(image.channels()));
  const int n = image.cols * image.channels();
  for (int r = 0; r < image.rows; ++r) {
    const float* in = image.ptr<float>(r);
    std::uint16_t* o = out.ptr<std::uint16_t>(r);
    for (int i = 0; i < n; ++i) {
      const float v =
          std::isfinite(in[i]) ? std::clamp(in[i], 0.0f, 1.0f) : 0.0f;
      o[i] = cv::saturate_cast<std::uint16_t>(v * 65535.0f);
    }
  }
  return out;
}

bool writeText(const std::string& path, const std::string& text) {
  return writeBytesAtomically(path, text.data(), text.size());
}

// The float type is requested so that the values keep their 32 bits.
bool writeExr(const std::string& path, const cv::Mat& image) {
  return writeImageAtomically(
      path, image, {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_FLOAT});
}

// Expects the N x 3 float matrix that exportResults has checked. Each direction is listed twice,
// as stored and in world axes. The two image lists may be shorter than the matrix; a light without
// an entry just lacks that property.
std::string lightsJson(const RunResults& results) {
  std::ostringstream out;
  out << "{\n  \"frame\": \"direction: component 0 along the image rows "
         "(down), 1 along the columns (right), 2 towards the camera; world: "
         "x right, y up, z towards the camera\",\n  \"lights\": [";
  const cv::Mat& lights = results.lightDirections;
  for (int i = 0; i < lights.rows; ++i) {
    const float* d = lights.ptr<float>(i);
    const float world[3] = {d[1], -d[0], d[2]};
    out << (i == 0 ? "\n" : ",\n") << "    {\"index\": " << i
        << ", \"direction\": " << jsonVector(d)
        << ", \"world\": " << jsonVector(world);
    if (i < static_cast<int>(results.lightImages.size())) {
      out << ", \"image\": "
          << jsonString(absolutePath(results.lightImages[i]));
    }
    if (i < static_cast<int>(results.modelImages.size())) {
      out << ", \"modelImage\": "
          << jsonString(absolutePath(results.modelImages[i]));
    }
    out << "}";
  }
  out << "\n  ]\n}\n";
  return out.str();
}

std::string materialJson(const RunResults& results) {
  return "{\n  \"specularIntensity\": " +
         formatFloat(results.specularIntensity) +
         ",\n  \"specularPower\": " + formatFloat(results.specularPower) +
         "\n}\n";
}

}  // namespace

// Bad maps, mask or lights, or an unusable directory, end the export before any file is written.
// After that a failure is reported and the remaining files are still attempted; true means that
// all of them were written.
bool exportResults(const std::string& directory, const RunResults& results) {
  const cv::Mat& normals = results.normalMap;
  const cv::Mat& mask = results.objectMask;
  if (normals.empty() || normals.type() != CV_32FC3 ||
      results.heightMap.type() != CV_32FC1 ||
      results.heightMap.size() != normals.size()) {
    std::cerr << "Error: nothing was exported: the normal and height maps "
                 "are missing or do not match."
              << std::endl;
    return false;
  }
  if (!mask.empty() &&
      (mask.type() != CV_8UC1 || mask.size() != normals.size())) {
    std::cerr << "Error: nothing was exported: the object mask is not an "
                 "8-bit map of the maps' size."
              << std::endl;
    return false;
  }
  if (results.lightDirections.type() != CV_32FC1 ||
      results.lightDirections.cols != 3) {
    std::cerr << "Error: nothing was exported: the light directions are not "
                 "an N x 3 float matrix."
              << std::endl;
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // What counts is whether the directory is there now, not what create_directories returned, since
  // an existing one is fine too. The error text is added if there is one.
  if (!std::filesystem::is_directory(directory)) {
    std::cerr << "Error: the export directory " << directory
              << " could not be created"
              << (error ? ": " + error.message() : std::string()) << "."
              << std::endl;
    return false;
  }
  const std::filesystem::path base(directory);
  bool everything = true;
  auto report =
      [&](const std::string& name, bool written, const std::string& why) {
        const std::string path = (base / name).string();
        if (written) {
          std::cout << "Exported " << path << "\n";
        } else {
          std::cerr << "Error: " << path << " could not be written"
                    << (why.empty() ? std::string() : ": " + why) << "."
                    << std::endl;
          everything = false;
        }
      };
  auto at = [&](const std::string& name) { return (base / name).string(); };

  const cv::Mat world = worldNormalsBgr(normals);
  report("normals.exr", writeExr(at("normals.exr"), world), "");
  report("normals.png",
         writeImageAtomically(at("normals.png"), encodeNormals16(world)),
         "");

  // results is const, but a plain Mat copy would share its pixels and setTo would change the
  // caller's map. NaN marks what lies outside the object, because 0 could be a real height.
  cv::Mat heights = results.heightMap.clone();
  if (!mask.empty()) {
    heights.setTo(std::numeric_limits<float>::quiet_NaN(), mask == 0);
  }
  report("heights.exr", writeExr(at("heights.exr"), heights), "");

  cv::Mat albedo = results.albedo;
  std::string albedoWhy;
  if (albedo.empty()) {
    // computeAlbedo explains a refusal in one line; it becomes the reason
    // given for the two files instead of a line of its own.
    std::ostringstream refusal;
    std::streambuf* const stderrBuffer = std::cerr.rdbuf(refusal.rdbuf());
    albedo = computeAlbedo(normals,
                           results.lightDirections,
                           results.colourModelImages,
                           results.albedoWeights,
                           mask);
    std::cerr.rdbuf(stderrBuffer);
    albedoWhy = refusal.str();
    // report adds its own prefix and full stop, so both come off here together with the line end:
    // "Error: no lights.\n" would become "no lights".
    if (albedoWhy.rfind("Error: ", 0) == 0) albedoWhy.erase(0, 7);
    while (!albedoWhy.empty() &&
           (albedoWhy.back() == '\n' || albedoWhy.back() == '.')) {
      albedoWhy.pop_back();
    }
  }
  // Applies to a supplied albedo as well as to a computed one. A supplied one of the wrong type or
  // size has no reason yet and gets the general one below.
  if (albedo.type() == CV_32FC3 && albedo.size() == normals.size()) {
    report("albedo.exr", writeExr(at("albedo.exr"), albedo), "");
    report("albedo.png",
           writeImageAtomically(at("albedo.png"), encodeUnit16(albedo)),
           "");
  } else {
    if (albedoWhy.empty()) albedoWhy = "the albedo does not match the maps";
    report("albedo.exr", false, albedoWhy);
    report("albedo.png", false, albedoWhy);
  }

  std::vector<unsigned char> png;
  bool encoded = false;
  if (results.texture.type() == CV_8UC3 && !results.texture.empty()) {
    try {
      encoded = cv::imencode(".png", results.texture, png);
    } catch (const cv::Exception&) {
      encoded = false;
    }
  }
  // writeMeshGlb takes any non-empty buffer for an image, so leftovers of a failed encoding must
  // go; the GLB then uses plain grey.
  if (!encoded) png.clear();
  report("texture.png",
         encoded &&
             writeBytesAtomically(at("texture.png"), png.data(), png.size()),
         encoded ? "" : "there is no 8-bit colour texture");

  report("lights.json", writeText(at("lights.json"), lightsJson(results)), "");
  report("material.json",
         writeText(at("material.json"), materialJson(results)),
         "");

  std::string why;
  const bool ply = writeMeshPly(at("mesh.ply"),
                                results.heightMap,
                                normals,
                                results.texture,
                                mask,
                                nullptr,
                                &why);
  report("mesh.ply", ply, why);
  // The writers set why on failure only, so a reason left from the PLY file would otherwise remain
  // in it.
  why.clear();
  const bool glb = writeMeshGlb(
      at("mesh.glb"), results.heightMap, normals, png, mask, nullptr, &why);
  report("mesh.glb", glb, why);
  // The success lines end in a plain newline; they are flushed together here.
  std::cout << std::flush;
  return everything;
}
