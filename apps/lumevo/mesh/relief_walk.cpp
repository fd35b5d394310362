#include "relief_walk.hpp"

#include <algorithm>
#include <limits>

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
  corners_.resize(cols_ + 1);
  cornersAbove_.resize(cols_ + 1);
  return true;
}

const std::uint8_t* ReliefWalk::usedRow(int y) {
  used_.resize(cols_ + 1);
  if (everyCornerKept_) {
    std::fill(used_.begin(), used_.end(), 1);
    return used_.data();
  }
  std::fill(used_.begin(), used_.end(), 0);
  // The cell row above uses this row as its lower edge: its first triangle
  // takes corners x and x + 1, its second corner x.
  if (y < rows_) {
    const std::uint8_t* kept = keptRow(y, keptBelow_);
    for (int x = 0; x < cols_; ++x) {
      used_[x] |= kept[2 * x] | kept[2 * x + 1];
      used_[x + 1] |= kept[2 * x];
    }
  }
  // The cell row below uses it as its upper edge: the first triangle takes
  // corner x + 1, the second x + 1 and x.
  if (y > 0) {
    const std::uint8_t* kept = keptRow(y - 1, keptBelow_);
    for (int x = 0; x < cols_; ++x) {
      used_[x] |= kept[2 * x + 1];
      used_[x + 1] |= kept[2 * x] | kept[2 * x + 1];
    }
  }
  return used_.data();
}

const std::uint8_t* ReliefWalk::keptRow(int y, std::vector<std::uint8_t>& out) {
  out.resize(2 * static_cast<std::size_t>(cols_));
  if (everyCornerKept_) {
    std::fill(out.begin(), out.end(), 1);
    return out.data();
  }
  keptCorners(y, corners_);
  keptCorners(y + 1, cornersAbove_);
  for (int x = 0; x < cols_; ++x) {
    const std::uint8_t shared = corners_[x] & cornersAbove_[x + 1];
    out[2 * x] = shared & corners_[x + 1];
    out[2 * x + 1] = shared & cornersAbove_[x];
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
