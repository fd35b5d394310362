#include "relief_walk.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include "thread_pool.hpp"

namespace grid_mesh {

bool ReliefWalk::check(std::string* why) {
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
  if (!maskFits(mask_, normals_.rows, normals_.cols, why)) return false;
  if (!breaksFit(breaks_, normals_.rows, normals_.cols, why)) return false;
  rows_ = normals_.rows;
  cols_ = normals_.cols;
  const std::uint64_t corners =
      std::uint64_t(rows_ + 1) * std::uint64_t(cols_ + 1);
  if (corners > std::numeric_limits<std::uint32_t>::max()) {
    return fail("the mesh has too many vertices for 32-bit indices");
  }
  everyCornerKept_ =
      mask_.empty() ||
      static_cast<std::size_t>(cv::countNonZero(mask_)) == mask_.total();
  everyCornerKept_ = everyCornerKept_ && cv::checkRange(heights_) &&
                     (breaks_.empty() || cv::countNonZero(breaks_) == 0);
  return true;
}

const std::uint8_t* ReliefWalk::usedRow(int y, Scratch& scratch) const {
  std::vector<std::uint8_t>& used = scratch.used;
  used.resize(cols_ + 1);
  if (everyCornerKept_) {
    std::fill(used.begin(), used.end(), 1);
    return used.data();
  }
  std::fill(used.begin(), used.end(), 0);
  // The cell row above uses this row as its lower edge: its first triangle
  // takes corners x and x + 1, its second corner x.
  if (y < rows_) {
    const std::uint8_t* kept = keptRow(y, scratch.kept, scratch);
    for (int x = 0; x < cols_; ++x) {
      used[x] |= kept[2 * x] | kept[2 * x + 1];
      used[x + 1] |= kept[2 * x];
    }
  }
  // The cell row below uses it as its upper edge: the first triangle takes
  // corner x + 1, the second x + 1 and x.
  if (y > 0) {
    const std::uint8_t* kept = keptRow(y - 1, scratch.kept, scratch);
    for (int x = 0; x < cols_; ++x) {
      used[x] |= kept[2 * x + 1];
      used[x + 1] |= kept[2 * x] | kept[2 * x + 1];
    }
  }
  return used.data();
}

const std::uint8_t* ReliefWalk::keptRow(int y,
                                        std::vector<std::uint8_t>& out,
                                        Scratch& scratch) const {
  out.resize(2 * static_cast<std::size_t>(cols_));
  if (everyCornerKept_) {
    std::fill(out.begin(), out.end(), 1);
    return out.data();
  }
  std::vector<std::uint8_t>& below = scratch.corners;
  std::vector<std::uint8_t>& above = scratch.cornersAbove;
  below.resize(cols_ + 1);
  above.resize(cols_ + 1);
  keptCorners(y, below);
  keptCorners(y + 1, above);
  for (int x = 0; x < cols_; ++x) {
    const std::uint8_t shared = below[x] & above[x + 1];
    out[2 * x] = shared & below[x + 1];
    out[2 * x + 1] = shared & above[x];
    if (!breaks_.empty() && shared) {
      bool lower = false, upper = false;
      cellBreaks(breaks_, rows_, cols_, x, x + 1, y, y + 1, lower, upper);
      out[2 * x] &= !lower;
      out[2 * x + 1] &= !upper;
    }
  }
  return out.data();
}

KeptCounts ReliefWalk::count(float low[3], float high[3]) {
  KeptCounts counts;
  for (int k = 0; k < 3; ++k) {
    low[k] = std::numeric_limits<float>::infinity();
    high[k] = -std::numeric_limits<float>::infinity();
  }
  for (int y = 0; y <= rows_; ++y) {
    const std::uint8_t* used = usedRow(y);
    const float* h = heightRow(y);
    const float py = positionY(rows_, y);
    for (int x = 0; x <= cols_; ++x) {
      if (!used[x]) continue;
      ++counts.vertices;
      const float p[3] = {
          positionX(rows_, cols_, x), py, h[pixelCol(cols_, x)] / rowScale()};
      for (int k = 0; k < 3; ++k) {
        low[k] = std::min(low[k], p[k]);
        high[k] = std::max(high[k], p[k]);
      }
    }
    if (y < rows_) {
      const std::uint8_t* kept = keptRow(y, keptAbove_);
      for (int x = 0; x < 2 * cols_; ++x) counts.triangles += kept[x];
    }
  }
  return counts;
}

KeptCounts ReliefWalk::countRows(float low[3],
                                 float high[3],
                                 ThreadPool* pool) {
  // Each corner row's vertices and bounds, and each cell row's triangles, on
  // their own; the joining below runs in row order, so that of two equal
  // bounds (0 and -0) the first in the serial pass is the one kept.
  struct Row {
    std::uint64_t vertices = 0, triangles = 0;
    float low[3], high[3];
  };
  std::vector<Row> perRow(static_cast<std::size_t>(rows_) + 1);
  auto body = [&](int begin, int end) {
    Scratch scratch;
    std::vector<std::uint8_t> kept;
    for (int y = begin; y < end; ++y) {
      Row& row = perRow[y];
      for (int k = 0; k < 3; ++k) {
        row.low[k] = std::numeric_limits<float>::infinity();
        row.high[k] = -std::numeric_limits<float>::infinity();
      }
      const std::uint8_t* used = usedRow(y, scratch);
      const float* h = heightRow(y);
      const float py = positionY(rows_, y);
      for (int x = 0; x <= cols_; ++x) {
        if (!used[x]) continue;
        ++row.vertices;
        const float p[3] = {
            positionX(rows_, cols_, x), py, h[pixelCol(cols_, x)] / rowScale()};
        for (int k = 0; k < 3; ++k) {
          row.low[k] = std::min(row.low[k], p[k]);
          row.high[k] = std::max(row.high[k], p[k]);
        }
      }
      if (y < rows_) {
        const std::uint8_t* k = keptRow(y, kept, scratch);
        for (int x = 0; x < 2 * cols_; ++x) row.triangles += k[x];
      }
    }
  };
  const int corners = rows_ + 1;
  parallelForOn(pool, corners, body);
  KeptCounts counts;
  for (int k = 0; k < 3; ++k) {
    low[k] = std::numeric_limits<float>::infinity();
    high[k] = -std::numeric_limits<float>::infinity();
  }
  verticesBefore_.assign(static_cast<std::size_t>(rows_) + 2, 0);
  trianglesBefore_.assign(static_cast<std::size_t>(rows_) + 1, 0);
  for (int y = 0; y < corners; ++y) {
    const Row& row = perRow[y];
    for (int k = 0; k < 3; ++k) {
      low[k] = std::min(low[k], row.low[k]);
      high[k] = std::max(high[k], row.high[k]);
    }
    counts.vertices += row.vertices;
    verticesBefore_[y + 1] = counts.vertices;
    if (y < rows_) {
      counts.triangles += row.triangles;
      trianglesBefore_[y + 1] = counts.triangles;
    }
  }
  return counts;
}

void inOrderedBands(
    ThreadPool* pool,
    int rows,
    int bandRows,
    const std::function<void(int y0, int y1, std::vector<char>& bytes)>& make,
    const std::function<void(const std::vector<char>& bytes)>& put,
    std::vector<std::vector<char>>* buffers) {
  bandRows = std::max(bandRows, 1);
  const int bands = rows <= 0 ? 0 : (rows - 1) / bandRows + 1;
  auto rowsOf = [&](int band, int& y0, int& y1) {
    y0 = band * bandRows;
    y1 = std::min(rows, y0 + bandRows);
  };
  if (pool == nullptr || pool->size() <= 1) {
    std::vector<char> bytes;
    for (int band = 0; band < bands; ++band) {
      int y0, y1;
      rowsOf(band, y0, y1);
      make(y0, y1, bytes);
      put(bytes);
    }
    return;
  }
  // A window of bands is made on the pool, and each band is put as soon as
  // every band before it has been, by the task that finished the last of
  // them: a band leaves while it is still in the caches of the thread that
  // made it, where a band put a window later had gone to memory and back (a
  // put is a copy into the page cache, which a file takes from one thread
  // at a time). The task holding the puts never waits: a band made while it
  // puts is counted, and it looks again before it lets go.
  const int window = 2 * pool->size();
  std::vector<std::vector<char>> own;
  std::vector<std::vector<char>>& made = buffers != nullptr ? *buffers : own;
  if (static_cast<int>(made.size()) < window) made.resize(window);
  std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[window]);
  for (int first = 0; first < bands; first += window) {
    const int count = std::min(window, bands - first);
    for (int i = 0; i < count; ++i) ready[i].store(false);
    std::atomic<int> pending{0};
    int next = 0;  // touched only by the task holding the puts
    pool->parallelFor(
        0,
        count,
        [&](int begin, int end) {
          for (int i = begin; i < end; ++i) {
            int y0, y1;
            rowsOf(first + i, y0, y1);
            make(y0, y1, made[i]);
            ready[i].store(true, std::memory_order_release);
            if (pending.fetch_add(1, std::memory_order_acq_rel) != 0) continue;
            for (int seen = 1;;) {
              while (next < count &&
                     ready[next].load(std::memory_order_acquire)) {
                put(made[next]);
                ++next;
              }
              const int left =
                  pending.fetch_sub(seen, std::memory_order_acq_rel) - seen;
              if (left == 0) break;
              seen = left;
            }
          }
        },
        count);
  }
}

int bandRowsFor(std::size_t rowBytes, std::size_t bandBytes) {
  if (rowBytes == 0) return 1 << 20;
  return static_cast<int>(
      std::clamp<std::size_t>(bandBytes / rowBytes, 1, 1u << 20));
}

void ReliefWalk::keptCorners(int y, std::vector<std::uint8_t>& out) const {
  const int r = pixelRow(rows_, y);
  const float* h = heights_.ptr<float>(r);
  const std::uint8_t* m = mask_.empty() ? nullptr : mask_.ptr<std::uint8_t>(r);
  for (int x = 0; x <= cols_; ++x) {
    const int c = pixelCol(cols_, x);
    out[x] = cornerKept(h[c], m == nullptr ? nullptr : m + c);
  }
}

}  // namespace grid_mesh
