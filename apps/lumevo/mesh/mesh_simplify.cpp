#include "mesh_simplify.hpp"

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "thread_pool.hpp"

namespace grid_mesh {

namespace {

// Cells per side of the parts at the finest level: small enough that a part
// that misses the bound costs little to keep whole, large enough that the
// held sides between parts are few once the levels above have joined them.
constexpr int kTile = 64;
// Cells per side of the smallest part a missed part is cut down to.
constexpr int kSmallestPart = 8;

// Height difference, in pixels, across one triangle of the grid above which
// it counts as a wall and is kept as it is: the simplifier's distance across
// a wall is nearly horizontal, so sliding a vertex along it looks free to it
// and costs the wall's height at a pixel. Below it, a steep but smooth
// slope (a sphere near its outline) still simplifies within the bound.
constexpr float kSteepStep = 10.0f;

// Tries per part. The first target is the bound itself; each miss tightens
// it by the ratio the measure gave, and a part whose measured error stops
// falling gives up at once.
constexpr int kTries = 5;

// What the parts read: the maps and which triangles of each cell the full
// mesh keeps.
struct Grid {
  explicit Grid(const cv::Mat& map) : heights(map) {}
  const cv::Mat& heights;
  int rows = 0, cols = 0;
  std::uint32_t width = 0;
  // kept[2 * (y * cols + x) + k]: triangle k of cell (x, y) (relief_walk).
  std::vector<std::uint8_t> kept;

  float height(std::uint32_t corner) const {
    const int x = static_cast<int>(corner % width);
    const int y = static_cast<int>(corner / width);
    return heights.ptr<float>(pixelRow(rows, y))[pixelCol(cols, x)];
  }
};

// Twice the signed area of a triangle of corners in the grid's plane;
// positive when counter-clockwise, as the grid's triangles are.
std::int64_t doubledArea(const std::int64_t px[3], const std::int64_t py[3]) {
  return (px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0]);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
  return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

// Calls f(x, y, z) for every grid corner inside or on the counter-clockwise
// triangle (px, py) of heights h with z the triangle's height above it, in
// exact integer arithmetic but for the interpolation itself.
template <typename F>
void forEachCornerUnder(const std::int64_t px[3],
                        const std::int64_t py[3],
                        const double h[3],
                        std::int64_t area,
                        F&& f) {
  // Edge k is opposite corner k: e_k(x, y) = a x + b y + c >= 0 inside, and
  // e_k / area is corner k's barycentric weight.
  std::int64_t a[3], b[3], c[3];
  for (int k = 0; k < 3; ++k) {
    const int p = (k + 1) % 3, q = (k + 2) % 3;
    a[k] = py[p] - py[q];
    b[k] = px[q] - px[p];
    c[k] = px[p] * py[q] - px[q] * py[p];
  }
  const std::int64_t yLow = std::min({py[0], py[1], py[2]});
  const std::int64_t yHigh = std::max({py[0], py[1], py[2]});
  const std::int64_t xLow = std::min({px[0], px[1], px[2]});
  const std::int64_t xHigh = std::max({px[0], px[1], px[2]});
  const double inverse = 1.0 / static_cast<double>(area);
  for (std::int64_t y = yLow; y <= yHigh; ++y) {
    std::int64_t from = xLow, to = xHigh;
    for (int k = 0; k < 3 && from <= to; ++k) {
      const std::int64_t rest = b[k] * y + c[k];
      if (a[k] > 0) {
        from = std::max(from, ceilDiv(-rest, a[k]));
      } else if (a[k] < 0) {
        to = std::min(to, floorDiv(rest, -a[k]));
      } else if (rest < 0) {
        to = from - 1;
      }
    }
    for (std::int64_t x = from; x <= to; ++x) {
      double z = 0.0;
      for (int k = 0; k < 3; ++k)
        z += static_cast<double>(a[k] * x + b[k] * y + c[k]) * h[k];
      f(x, y, z * inverse);
    }
  }
}

// A part's triangles as corner numbers, three per triangle.
using Triangles = std::vector<std::uint32_t>;

// The largest vertical distance of a part's triangles from the heights
// under them, or infinity when one of them is folded or they do not cover
// `area` (twice the area of the part's input): with the outline held,
// triangles that all face up and cover as much as before cover the same
// ground once.
double partError(const Grid& grid, const Triangles& t, std::int64_t area) {
  double worst = 0.0;
  std::int64_t covered = 0;
  for (std::size_t i = 0; i + 2 < t.size(); i += 3) {
    std::int64_t px[3], py[3];
    double h[3];
    for (int k = 0; k < 3; ++k) {
      px[k] = t[i + k] % grid.width;
      py[k] = t[i + k] / grid.width;
      h[k] = grid.height(t[i + k]);
    }
    const std::int64_t twice = doubledArea(px, py);
    if (twice < 0) return std::numeric_limits<double>::infinity();
    // A triangle along a straight stretch of the held outline may come back
    // flat in the grid's plane, standing on the outline like a wall; the
    // corners on its sides are measured under the triangles beside it.
    if (twice == 0) continue;
    covered += twice;
    forEachCornerUnder(
        px, py, h, twice, [&](std::int64_t x, std::int64_t y, double z) {
          const double truth = grid.heights.ptr<float>(pixelRow(
              grid.rows,
              static_cast<int>(y)))[pixelCol(grid.cols, static_cast<int>(x))];
          worst = std::max(worst, std::fabs(z - truth));
        });
  }
  return covered == area ? worst : std::numeric_limits<double>::infinity();
}

std::int64_t areaOf(const Grid& grid, const Triangles& t) {
  std::int64_t area = 0;
  for (std::size_t i = 0; i + 2 < t.size(); i += 3) {
    std::int64_t px[3], py[3];
    for (int k = 0; k < 3; ++k) {
      px[k] = t[i + k] % grid.width;
      py[k] = t[i + k] / grid.width;
    }
    area += doubledArea(px, py);
  }
  return area;
}

// One part simplified until its measured surface holds the bound, its outline
// (the part's sides among it) held; the part as it came when no try does.
// `tries` and `held` tell how it went.
Triangles simplifyPart(const Grid& grid,
                       const Triangles& input,
                       double bound,
                       int& tries,
                       bool& held) {
  tries = 0;
  held = true;
  if (input.empty()) return input;
  // Numbered afresh so that the simplifier's cost follows the part and not
  // the grid; positions relative to the part's first corner keep the floats
  // exact.
  std::vector<std::uint32_t> vertices(input);
  std::sort(vertices.begin(), vertices.end());
  vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
  const float x0 = static_cast<float>(vertices.front() % grid.width);
  const float y0 = static_cast<float>(vertices.front() / grid.width);
  std::vector<float> positions(vertices.size() * 3);
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    positions[3 * i] = static_cast<float>(vertices[i] % grid.width) - x0;
    positions[3 * i + 1] = static_cast<float>(vertices[i] / grid.width) - y0;
    positions[3 * i + 2] = grid.height(vertices[i]);
  }
  std::vector<std::uint32_t> indices(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    indices[i] = static_cast<std::uint32_t>(
        std::lower_bound(vertices.begin(), vertices.end(), input[i]) -
        vertices.begin());
  }
  const float scale =
      meshopt_simplifyScale(positions.data(), vertices.size(), 12);
  if (!(scale > 0.0f)) return input;
  const std::int64_t area = areaOf(grid, input);

  // The simplifier bounds a distance to the planes it merged, at its
  // vertices; the vertical distance between them is longer on a slope, so
  // its target shrinks by what each try misses by.
  double target = bound;
  double previous = std::numeric_limits<double>::infinity();
  int stalled = 0;
  Triangles kept(input.size());
  for (int attempt = 0; attempt < kTries; ++attempt) {
    ++tries;
    kept.resize(input.size());
    kept.resize(meshopt_simplify(kept.data(),
                                 indices.data(),
                                 indices.size(),
                                 positions.data(),
                                 vertices.size(),
                                 12,
                                 0,
                                 static_cast<float>(target / scale),
                                 meshopt_SimplifyLockBorder,
                                 nullptr));
    if (kept.size() == input.size()) return input;  // nothing to gain
    for (std::uint32_t& v : kept) v = vertices[v];
    const double error = partError(grid, kept, area);
    if (error <= bound) return kept;
    // A fold, or an error that did not fall, twice in a row: the part is
    // past what a tighter target mends.
    if (error < previous) {
      stalled = 0;
    } else if (++stalled == 2) {
      break;
    }
    previous = std::min(previous, error);
    target *=
        std::isfinite(error) ? std::clamp(0.8 * bound / error, 0.05, 0.5) : 0.5;
  }
  held = false;
  return input;
}

// Level 0: the full mesh's triangles of each part of kTile cells, walls set
// aside; parts numbered row-major from the bottom.
void cutParts(const Grid& grid,
              int across,
              int down,
              std::vector<Triangles>& parts,
              std::vector<Triangles>& walls,
              ThreadPool* pool) {
  parts.assign(static_cast<std::size_t>(across) * down, Triangles());
  walls.assign(parts.size(), Triangles());
  auto run = [&](int from, int to) {
    for (int p = from; p < to; ++p) {
      const int x0 = (p % across) * kTile, y0 = (p / across) * kTile;
      const int x1 = std::min(x0 + kTile, grid.cols);
      const int y1 = std::min(y0 + kTile, grid.rows);
      Triangles& part = parts[p];
      Triangles& wall = walls[p];
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const std::uint32_t v = static_cast<std::uint32_t>(y) * grid.width +
                                  static_cast<std::uint32_t>(x);
          const std::uint32_t w = v + grid.width;
          const std::uint8_t* k =
              &grid.kept[2 * (static_cast<std::size_t>(y) * grid.cols + x)];
          const std::uint32_t cell[2][3] = {{v, v + 1, w + 1}, {w + 1, w, v}};
          for (int t = 0; t < 2; ++t) {
            if (!k[t]) continue;
            float low = std::numeric_limits<float>::infinity(), high = -low;
            for (std::uint32_t corner : cell[t]) {
              const float z = grid.height(corner);
              low = std::min(low, z);
              high = std::max(high, z);
            }
            Triangles& into = high - low > kSteepStep ? wall : part;
            into.insert(into.end(), cell[t], cell[t] + 3);
          }
        }
      }
    }
  };
  if (pool != nullptr) {
    pool->parallelFor(0, static_cast<int>(parts.size()), run);
  } else {
    run(0, static_cast<int>(parts.size()));
  }
}

// A part of the finest level, `size` cells from corner (x0, y0): simplified
// whole, or where that misses the bound cut in four quarters that are tried
// on their own, down to kSmallestPart cells; a smallest part that misses it
// stays at full resolution and counts in `fullParts`. The simplifier's
// misses are local (a fold in a thin sliver, a vertex slid along a slope),
// so only the quarters around them lose their simplification.
Triangles simplifyCut(const Grid& grid,
                      const Triangles& input,
                      double bound,
                      int x0,
                      int y0,
                      int size,
                      int& fullParts) {
  int tries = 0;
  bool held = true;
  Triangles out = simplifyPart(grid, input, bound, tries, held);
  if (held) return out;
  if (size <= kSmallestPart) {
    ++fullParts;
    return input;
  }
  const int half = size / 2;
  Triangles quarters[4];
  for (std::size_t i = 0; i + 2 < input.size(); i += 3) {
    // The cell of a grid triangle is at its lowest corner column and row.
    std::uint32_t x = grid.width, y = std::numeric_limits<std::uint32_t>::max();
    for (int k = 0; k < 3; ++k) {
      x = std::min(x, input[i + k] % grid.width);
      y = std::min(y, input[i + k] / grid.width);
    }
    const int q = (static_cast<int>(x) >= x0 + half) +
                  2 * (static_cast<int>(y) >= y0 + half);
    quarters[q].insert(quarters[q].end(), &input[i], &input[i] + 3);
  }
  out.clear();
  for (int q = 0; q < 4; ++q) {
    const Triangles kept = simplifyCut(grid,
                                       quarters[q],
                                       bound,
                                       x0 + (q & 1) * half,
                                       y0 + (q >> 1) * half,
                                       half,
                                       fullParts);
    out.insert(out.end(), kept.begin(), kept.end());
  }
  return out;
}

// Every part of one level simplified, on the pool's threads; at the finest
// level, parts are `across` wide in kTile cells.
void simplifyLevel(const Grid& grid,
                   std::vector<Triangles>& parts,
                   double bound,
                   bool finest,
                   int across,
                   int& fullResolution,
                   ThreadPool* pool) {
  std::vector<int> missed(parts.size(), 0);
  auto run = [&](int from, int to) {
    for (int p = from; p < to; ++p) {
      if (finest) {
        parts[p] = simplifyCut(grid,
                               parts[p],
                               bound,
                               (p % across) * kTile,
                               (p / across) * kTile,
                               kTile,
                               missed[p]);
      } else {
        int tries = 0;
        bool held = true;
        parts[p] = simplifyPart(grid, parts[p], bound, tries, held);
      }
    }
  };
  if (pool != nullptr && parts.size() > 1) {
    pool->parallelFor(
        0, static_cast<int>(parts.size()), run, static_cast<int>(parts.size()));
  } else {
    run(0, static_cast<int>(parts.size()));
  }
  for (int m : missed) fullResolution += m;
}

// Parts joined four at a time (2 x 2) into those of the next level.
std::vector<Triangles> joinParts(std::vector<Triangles>& parts,
                                 int across,
                                 int down,
                                 int& nextAcross,
                                 int& nextDown) {
  nextAcross = (across + 1) / 2;
  nextDown = (down + 1) / 2;
  std::vector<Triangles> joined(static_cast<std::size_t>(nextAcross) *
                                nextDown);
  for (int y = 0; y < down; ++y) {
    for (int x = 0; x < across; ++x) {
      Triangles& from = parts[static_cast<std::size_t>(y) * across + x];
      Triangles& into =
          joined[static_cast<std::size_t>(y / 2) * nextAcross + x / 2];
      into.insert(into.end(), from.begin(), from.end());
      Triangles().swap(from);
    }
  }
  return joined;
}

}  // namespace

HeightDeviation heightDeviation(const SimplifiedRelief& simplified,
                                const cv::Mat& heights,
                                const cv::Mat& normals,
                                const cv::Mat& mask,
                                const cv::Mat& breaks) {
  HeightDeviation deviation;
  ReliefWalk walk(heights, normals, mask, breaks);
  if (!walk.check(nullptr) || walk.rows() != simplified.rows ||
      walk.cols() != simplified.cols)
    return deviation;
  const int rows = walk.rows(), cols = walk.cols();
  const std::int64_t width = cols + 1;
  const std::uint64_t cornerCount =
      static_cast<std::uint64_t>(width) * (rows + 1);
  auto heightAt = [&](std::int64_t x, std::int64_t y) {
    return static_cast<double>(heights.ptr<float>(pixelRow(
        rows, static_cast<int>(y)))[pixelCol(cols, static_cast<int>(x))]);
  };

  // Largest distance seen at each corner; negative: not covered (yet).
  std::vector<float> error(cornerCount, -1.0f);
  const std::vector<std::uint32_t>& t = simplified.triangles;
  for (std::size_t i = 0; i + 2 < t.size(); i += 3) {
    std::int64_t px[3], py[3];
    double h[3];
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
      if (t[i + k] >= simplified.corners.size()) {
        inside = false;
        break;
      }
      const std::uint32_t corner = simplified.corners[t[i + k]];
      if (corner >= cornerCount) {
        inside = false;
        break;
      }
      px[k] = corner % width;
      py[k] = corner / width;
      h[k] = heightAt(px[k], py[k]);
    }
    if (!inside) continue;
    std::int64_t area = doubledArea(px, py);
    if (area == 0) continue;
    if (area < 0) {
      // A folded triangle still covers its pixels; measure it the right way
      // round.
      std::swap(px[1], px[2]);
      std::swap(py[1], py[2]);
      std::swap(h[1], h[2]);
      area = -area;
    }
    forEachCornerUnder(
        px, py, h, area, [&](std::int64_t x, std::int64_t y, double z) {
          float& e = error[static_cast<std::size_t>(y * width + x)];
          e = std::max(e, static_cast<float>(std::fabs(z - heightAt(x, y))));
        });
  }

  double sum = 0.0;
  for (int y = 0; y <= rows; ++y) {
    const std::uint8_t* used = walk.usedRow(y);
    for (int x = 0; x <= cols; ++x) {
      if (!used[x]) continue;
      ++deviation.samples;
      const float e = error[static_cast<std::size_t>(y * width + x)];
      if (e < 0.0f) {
        ++deviation.uncovered;
        continue;
      }
      deviation.max = std::max(deviation.max, static_cast<double>(e));
      sum += static_cast<double>(e) * e;
    }
  }
  const std::uint64_t covered = deviation.samples - deviation.uncovered;
  if (covered > 0)
    deviation.rms = std::sqrt(sum / static_cast<double>(covered));
  return deviation;
}

bool simplifyRelief(const cv::Mat& heights,
                    const cv::Mat& normals,
                    const cv::Mat& mask,
                    const cv::Mat& breaks,
                    double maxErrorPx,
                    SimplifiedRelief& out,
                    std::string* why,
                    ThreadPool* pool) {
  out = SimplifiedRelief();
  if (!std::isfinite(maxErrorPx) || maxErrorPx <= 0.0) {
    if (why) *why = "the error bound must be a positive number of pixels";
    return false;
  }
  ReliefWalk walk(heights, normals, mask, breaks);
  if (!walk.check(why)) return false;
  out.rows = walk.rows();
  out.cols = walk.cols();
  float low[3], high[3];
  out.full = walk.count(low, high);

  Grid grid(heights);
  grid.rows = out.rows;
  grid.cols = out.cols;
  grid.width = static_cast<std::uint32_t>(out.cols) + 1;
  grid.kept.resize(2 * static_cast<std::size_t>(out.rows) * out.cols);
  {
    std::vector<std::uint8_t> row;
    for (int y = 0; y < out.rows; ++y) {
      const std::uint8_t* k = walk.keptRow(y, row);
      std::copy_n(k,
                  2 * out.cols,
                  &grid.kept[2 * static_cast<std::size_t>(y) * out.cols]);
    }
  }

  int across = (out.cols + kTile - 1) / kTile;
  int down = (out.rows + kTile - 1) / kTile;
  std::vector<Triangles> parts, walls;
  cutParts(grid, across, down, parts, walls, pool);
  auto triangleCount = [&] {
    std::size_t n = 0;
    for (const Triangles& part : parts) n += part.size();
    return n;
  };
  for (bool finest = true;; finest = false) {
    const std::size_t before = triangleCount();
    simplifyLevel(
        grid, parts, maxErrorPx, finest, across, out.fullResolutionParts, pool);
    // Joins that no longer gain a hundredth have met what the bound allows
    // somewhere in each part: the larger joins above would be refused too,
    // and each costs more than the last.
    const std::size_t after = triangleCount();
    if ((across == 1 && down == 1) ||
        (!finest && before - after < before / 100))
      break;
    parts = joinParts(parts, across, down, across, down);
  }

  // The corners the triangles use, in corner order, and the triangles over
  // their numbers.
  Triangles kept;
  for (std::vector<Triangles>* list : {&parts, &walls}) {
    for (Triangles& part : *list) {
      kept.insert(kept.end(), part.begin(), part.end());
      Triangles().swap(part);
    }
  }
  const std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> number(
      static_cast<std::size_t>(grid.width) * (out.rows + 1), none);
  for (std::uint32_t corner : kept) number[corner] = 0;
  for (std::size_t corner = 0; corner < number.size(); ++corner) {
    if (number[corner] == none) continue;
    number[corner] = static_cast<std::uint32_t>(out.corners.size());
    out.corners.push_back(static_cast<std::uint32_t>(corner));
  }
  out.triangles.resize(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    out.triangles[i] = number[kept[i]];
  Triangles().swap(kept);

  const HeightDeviation d =
      heightDeviation(out, heights, normals, mask, breaks);
  out.maxError = d.max;
  out.rmsError = d.rms;
  return true;
}

bool MeshWalk::check(std::string* why) {
  if (!grid_.check(why)) return false;
  if (simplified_ == nullptr) return true;
  const SimplifiedRelief& s = *simplified_;
  bool fits = s.rows == rows() && s.cols == cols();
  const std::uint64_t corners =
      std::uint64_t(rows() + 1) * std::uint64_t(cols() + 1);
  for (std::size_t i = 0; fits && i < s.corners.size(); ++i)
    fits = s.corners[i] < corners;
  for (std::size_t i = 0; fits && i < s.triangles.size(); ++i)
    fits = s.triangles[i] < s.corners.size();
  fits = fits && s.triangles.size() % 3 == 0;
  if (!fits && why) *why = "the simplified mesh was not made from these maps";
  return fits;
}

KeptCounts MeshWalk::count(float low[3], float high[3]) {
  if (simplified_ == nullptr) return grid_.count(low, high);
  for (int k = 0; k < 3; ++k) {
    low[k] = std::numeric_limits<float>::infinity();
    high[k] = -std::numeric_limits<float>::infinity();
  }
  forEachVertex([&](int x, int y) {
    const float p[3] = {positionX(rows(), cols(), x),
                        positionY(rows(), y),
                        heightRow(y)[pixelCol(cols(), x)] / rowScale()};
    for (int k = 0; k < 3; ++k) {
      low[k] = std::min(low[k], p[k]);
      high[k] = std::max(high[k], p[k]);
    }
  });
  KeptCounts counts;
  counts.vertices = simplified_->corners.size();
  counts.triangles = simplified_->triangles.size() / 3;
  return counts;
}

}  // namespace grid_mesh
