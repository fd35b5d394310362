// Meshes simplified to a height error: the bound measured on the files they
// are written to, the outline and the breaks kept, the vertices as the full
// mesh has them, and the program's option.
#include "mesh_simplify.hpp"

#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "export.hpp"
#include "mesh_files.hpp"
#include "psm_synth.hpp"
#include "reporter.hpp"
#include "surface_breaks.hpp"
#include "test_support.hpp"
#include "thread_pool.hpp"

namespace {

using lumevo_test::TempDir;

// Builds small synthetic reliefs, simplifies them to a height bound in pixels and checks the
// result mostly on the files written from it. A Maps fixture goes through writeBoth, which
// simplifies it, writes a full and a simplified PLY and parses both back. measureFiles and outline
// then compare the two by grid corner, because vertex numbering differs between them. Later tests
// repeat the check through the glTF writer, the whole export and the built program. In Maps, an
// empty mask or break map is passed on as it is and stands for a relief without one.
struct Maps {
  std::string name;
  cv::Mat heights, normals, texture, mask, breaks;
};

// Central differences, with the neighbour clamped to the map at its borders, so a map one pixel
// wide or high gets a zero difference along that axis instead of a read past the end. The 2 in z
// is the distance between the two neighbours of an interior pixel: a relief rising 1 per column
// has gx = 2 and gives (0, -2, 2), normalised to about (0, -0.707, 0.707). The row slope goes in
// the first channel and the column slope in the second.
cv::Mat normalsOf(const cv::Mat& heights) {
  cv::Mat normals(heights.size(), CV_32FC3);
  for (int r = 0; r < heights.rows; ++r) {
    for (int c = 0; c < heights.cols; ++c) {
      const int c0 = std::max(c - 1, 0), c1 = std::min(c + 1, heights.cols - 1);
      const int r0 = std::max(r - 1, 0), r1 = std::min(r + 1, heights.rows - 1);
      float gx = heights.at<float>(r, c1) - heights.at<float>(r, c0);
      float gy = heights.at<float>(r1, c) - heights.at<float>(r0, c);
      // A NaN height makes the differences of the pixels around it NaN as well. Treating these as
      // level keeps each normal finite and of unit length, so the holes of plateWithHoles stay a
      // matter of the heights alone.
      if (!std::isfinite(gx)) gx = 0.0f;
      if (!std::isfinite(gy)) gy = 0.0f;
      cv::Vec3f n(-gy, -gx, 2.0f);
      normals.at<cv::Vec3f>(r, c) = n / cv::norm(n);
    }
  }
  return normals;
}

// Blue follows the column and green the row, three levels per pixel, so neighbouring pixels differ
// and a colour taken from the wrong vertex shows up in the comparison. The casts wrap at 256:
// column 86 gives 258, stored as 2.
cv::Mat gradientTexture(int rows, int cols) {
  cv::Mat texture(rows, cols, CV_8UC3);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      texture.at<cv::Vec3b>(r, c) =
          cv::Vec3b(static_cast<uchar>(c * 3), static_cast<uchar>(r * 3), 90);
  return texture;
}

// A sphere rising out of a flat floor inside a disc: curved, steep at its
// rim (where the simplifier's own distance is shorter than the vertical one)
// and flat around it.
Maps sphereOnFloor() {
  // The sphere has radius 20 (400 is its square) and its centre is at column 45, row 35. The
  // mask's radius of 33 leaves a ring of floor 13 pixels wide and stays inside the 70 by 90 map.
  // At the rim the height falls from sqrt(400 - 361), about 6.2, at 19 pixels from the centre to 0
  // at 20 pixels.
  const int rows = 70, cols = 90;
  Maps m{"sphere", cv::Mat(rows, cols, CV_32F), {}, {}, {}, {}};
  m.mask = cv::Mat::zeros(rows, cols, CV_8U);
  cv::circle(m.mask, {45, 35}, 33, 255, -1);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const double d2 = (c - 45.0) * (c - 45.0) + (r - 35.0) * (r - 35.0);
      m.heights.at<float>(r, c) =
          static_cast<float>(d2 < 400.0 ? std::sqrt(400.0 - d2) : 0.0);
    }
  }
  m.normals = normalsOf(m.heights);
  m.texture = gradientTexture(rows, cols);
  return m;
}

// Several spheres on a floor wider than the parts the simplification works
// on at once, so that their seams must be taken away again.
Maps spheresAcrossParts() {
  // Four half spheres of radius 30 that neither touch each other nor reach the border; the floor
  // between them is exactly 0. No mask and no breaks are set, so the map's border is the whole
  // outline and a seam left open between parts would show as an extra one.
  const int rows = 200, cols = 300;
  Maps m{
      "parts", cv::Mat(rows, cols, CV_32F, cv::Scalar(0.0f)), {}, {}, {}, {}};
  const cv::Point centres[] = {{60, 60}, {128, 128}, {250, 140}, {200, 40}};
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      float& h = m.heights.at<float>(r, c);
      for (const cv::Point& p : centres) {
        const double d2 = (c - p.x) * (c - p.x) + (r - p.y) * (r - p.y);
        if (d2 < 900.0)
          h = std::max(h, static_cast<float>(std::sqrt(900.0 - d2)));
      }
    }
  }
  m.normals = normalsOf(m.heights);
  m.texture = gradientTexture(rows, cols);
  return m;
}

// A tilted, gently waved plate with two holes in its mask and NaN heights
// in a third.
Maps plateWithHoles() {
  const int rows = 60, cols = 80;
  Maps m{"holes", cv::Mat(rows, cols, CV_32F), {}, {}, {}, {}};
  // The mask is 255 at the NaN patch too, so that hole comes from the heights only, while the disc
  // and the rectangle come from the mask only. Both ways of losing triangles are thus tested
  // separately in one relief.
  m.mask = cv::Mat(rows, cols, CV_8U, cv::Scalar(255));
  cv::circle(m.mask, {20, 20}, 8, 0, -1);
  cv::rectangle(m.mask, {50, 30}, {62, 44}, 0, -1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      m.heights.at<float>(r, c) = static_cast<float>(
          0.3 * c - 0.2 * r + 2.0 * std::sin(c * 0.15) * std::cos(r * 0.1));
  for (int r = 5; r < 12; ++r)
    for (int c = 60; c < 70; ++c)
      m.heights.at<float>(r, c) = std::numeric_limits<float>::quiet_NaN();
  // Has to come after the NaN patch is written, since the normals are derived from the final
  // heights.
  m.normals = normalsOf(m.heights);
  m.texture = gradientTexture(rows, cols);
  return m;
}

// A box standing 25 pixels out of a slope, its sides marked as breaks as the
// bilateral integrator marks an occluding edge; no mask.
Maps boxWithBreaks() {
  const int rows = 64, cols = 64;
  Maps m{"breaks", cv::Mat(rows, cols, CV_32F), {}, {}, {}, {}};
  m.breaks = cv::Mat::zeros(rows, cols, CV_8U);
  // A cv::Rect is half open: the box covers columns 18 to 43 and rows 20 to 41. Its pixels stand
  // 25 above the slope, far more than the largest bound used with this fixture, 2.
  const cv::Rect box(18, 20, 26, 22);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      m.heights.at<float>(r, c) = static_cast<float>(
          0.1 * c + 0.05 * r + (box.contains({c, r}) ? 25.0 : 0.0));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const bool in = box.contains({c, r});
      std::uint8_t bits = 0;
      // A break is stored at the left or upper pixel of the pair it separates. The box's left side
      // is therefore marked in column 17 and its right side in column 43, its top in row 19 and
      // its bottom in row 41. Pixel (41, 43) carries both bits. The size checks keep the last
      // column and row from marking a step that leaves the map.
      if (c + 1 < cols && in != box.contains({c + 1, r}))
        bits |= surface_breaks::kRight;
      if (r + 1 < rows && in != box.contains({c, r + 1}))
        bits |= surface_breaks::kDown;
      m.breaks.at<std::uint8_t>(r, c) = bits;
    }
  }
  m.normals = normalsOf(m.heights);
  m.texture = gradientTexture(rows, cols);
  return m;
}

// Binary mode keeps the bytes as they are, which the size check in readPly and the byte
// comparisons of exported files need. A file that cannot be opened gives an empty string, and
// readPly then finds no header in it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The PLY body as the writers lay it out: 27 bytes per vertex, 13 per face.
struct Ply {
  std::vector<std::array<float, 6>> vertices;  // x y z nx ny nz
  std::vector<std::array<std::uint8_t, 3>> colours;
  std::vector<std::uint32_t> indices;
  // Set only once the whole body has been read. While it is false, the lists may be empty or
  // filled in part.
  bool ok = false;
};

// Takes the two counts from the header, requires the file to have exactly the size they imply,
// then copies the records out. Any mismatch returns early with ok false, so a caller must check ok
// before it relies on the lists.
Ply readPly(const std::string& path) {
  Ply ply;
  const std::string bytes = readFile(path);
  const std::size_t end = bytes.find("end_header\n");
  if (end == std::string::npos) return ply;
  std::uint64_t vertices = 0, faces = 0;
  std::istringstream header(bytes.substr(0, end));
  for (std::string line; std::getline(header, line);) {
    std::istringstream words(line);
    std::string a, b;
    std::uint64_t n = 0;
    // Only lines of the form "element name number" set a count. A property line has no number as
    // its third word and fails the extraction. A format line may pass it, as 1.0 starts with a 1,
    // but its first word is not "element".
    if (words >> a >> b >> n && a == "element")
      (b == "vertex" ? vertices : faces) = n;
  }
  // 11 is the length of "end_header" with its newline, so body is the first byte of the first
  // vertex.
  const std::size_t body = end + 11;
  // 27 is six 4-byte floats and three colour bytes; 13 is a count byte and three 4-byte indices.
  // Four vertices and two faces must leave exactly 108 + 26 = 134 bytes after the header. Once
  // this holds, the loops below cannot read past the string.
  if (bytes.size() != body + vertices * 27 + faces * 13) return ply;
  const char* at = bytes.data() + body;
  for (std::uint64_t i = 0; i < vertices; ++i, at += 27) {
    // Copied with memcpy because records 27 bytes long leave most floats at unaligned addresses.
    // The bytes are taken in the machine's own order.
    std::array<float, 6> v;
    std::memcpy(v.data(), at, 24);
    ply.vertices.push_back(v);
    ply.colours.push_back({static_cast<std::uint8_t>(at[24]),
                           static_cast<std::uint8_t>(at[25]),
                           static_cast<std::uint8_t>(at[26])});
  }
  for (std::uint64_t i = 0; i < faces; ++i, at += 13) {
    // A face that does not list three corners would shift the meaning of the bytes after it, so
    // reading stops here with ok still false.
    if (at[0] != 3) return ply;
    std::uint32_t corner[3];
    std::memcpy(corner, at + 1, sizeof corner);
    ply.indices.insert(ply.indices.end(), corner, corner + 3);
  }
  ply.ok = true;
  return ply;
}

// The grid corner (x, y) of a vertex from its world position.
std::pair<int, int> cornerOf(const std::array<float, 6>& v,
                             int rows,
                             int cols) {
  // Both axes are scaled by rows, since the files hold lengths divided by the map's height. In a
  // 70 by 90 map, x = -45/70 gives -45 + 45 = corner 0, and y = 0.5 gives 35 + 35 = 70, the top
  // grid line. Rounding to the nearest integer absorbs the float error of the division, so that
  // vertices of two files meet at the same key.
  return {static_cast<int>(std::lround(v[0] * rows)) + cols / 2,
          static_cast<int>(std::lround(v[1] * rows)) + rows / 2};
}

// The pixel-grid check, from the file alone: for every corner the full mesh
// has, the height of the simplified surface above it (from any triangle that
// covers it, in doubles) against the full mesh's height there.
struct Measured {
  // In pixels, as the bound is: the heights in the file are multiplied by rows before they are
  // compared.
  double max = 0.0;
  // Counted apart from max, because a corner that no triangle covers has no height error to report
  // and a hole would otherwise pass unnoticed.
  std::size_t uncovered = 0;
};

// Rasterises each simplified triangle over the grid corners in its bounding box, interpolates its
// height at those inside, and keeps the largest difference from the full mesh per corner. Working
// from the parsed files makes the result independent of the error that the simplifier reports
// about itself.
Measured measureFiles(const Ply& full, const Ply& simple, int rows, int cols) {
  std::map<std::pair<int, int>, double> truth;
  for (const auto& v : full.vertices)
    truth[cornerOf(v, rows, cols)] = static_cast<double>(v[2]) * rows;
  std::map<std::pair<int, int>, double> worst;
  for (std::size_t t = 0; t + 2 < simple.indices.size(); t += 3) {
    double px[3], py[3], pz[3];
    for (int k = 0; k < 3; ++k) {
      const auto& v = simple.vertices.at(simple.indices[t + k]);
      const auto corner = cornerOf(v, rows, cols);
      px[k] = corner.first;
      py[k] = corner.second;
      pz[k] = static_cast<double>(v[2]) * rows;
    }
    // Twice the signed area. The corners are whole numbers, so this is a whole number too and the
    // test below only sorts out triangles of zero area, which cover no surface and would make the
    // weights divide by zero.
    const double area =
        (px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0]);
    if (std::fabs(area) < 1e-9) continue;
    const int x0 = static_cast<int>(std::min({px[0], px[1], px[2]}));
    const int x1 = static_cast<int>(std::max({px[0], px[1], px[2]}));
    const int y0 = static_cast<int>(std::min({py[0], py[1], py[2]}));
    const int y1 = static_cast<int>(std::max({py[0], py[1], py[2]}));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        double w[3];
        bool inside = true;
        for (int k = 0; k < 3; ++k) {
          const int p = (k + 1) % 3, q = (k + 2) % 3;
          // Barycentric weight of corner k. Dividing by the signed area makes the weights positive
          // inside for either winding. For the triangle (0,0), (2,0), (0,2) with area 4, the point
          // (1,0) gets the weights 0.5, 0.5 and 0. The small tolerance lets a point on a shared
          // side count for both triangles despite rounding.
          w[k] =
              ((px[q] - px[p]) * (y - py[p]) - (py[q] - py[p]) * (x - px[p])) /
              area;
          inside = inside && w[k] >= -1e-9;
        }
        // Grid corners that the full mesh does not have, such as those in the middle of a mask
        // hole, have no height to compare with.
        const auto at = truth.find({x, y});
        if (!inside || at == truth.end()) continue;
        const double z = w[0] * pz[0] + w[1] * pz[1] + w[2] * pz[2];
        // emplace leaves an entry that is already there, so e holds the worst error of the
        // triangles seen so far at this corner. The entry is made even when the error is 0, and
        // its presence is what marks the corner as covered below.
        double& e = worst.emplace(at->first, 0.0).first->second;
        e = std::max(e, std::fabs(z - at->second));
      }
    }
  }
  Measured measured;
  for (const auto& [corner, height] : truth) {
    const auto e = worst.find(corner);
    if (e == worst.end()) {
      ++measured.uncovered;
    } else {
      measured.max = std::max(measured.max, e->second);
    }
  }
  return measured;
}

// Sides used by one triangle only, as pairs of corners: the mesh's outline.
std::set<std::pair<std::pair<int, int>, std::pair<int, int>>> outline(
    const Ply& ply, int rows, int cols) {
  // Counts by grid corner, not by vertex index, so the two files can be compared although they
  // number their vertices differently.
  std::map<std::pair<std::pair<int, int>, std::pair<int, int>>, int> sides;
  for (std::size_t t = 0; t + 2 < ply.indices.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      auto a = cornerOf(ply.vertices.at(ply.indices[t + k]), rows, cols);
      auto b =
          cornerOf(ply.vertices.at(ply.indices[t + (k + 1) % 3]), rows, cols);
      // Two neighbouring triangles usually run along their common side in opposite directions.
      // Ordering the ends gives both the same key, so an inner side reaches a count of 2 and stays
      // out of the result.
      if (b < a) std::swap(a, b);
      ++sides[{a, b}];
    }
  }
  std::set<std::pair<std::pair<int, int>, std::pair<int, int>>> open;
  for (const auto& [side, uses] : sides)
    if (uses == 1) open.insert(side);
  return open;
}

// An outline made of unit steps, with both ends of each step's corners, so
// that outlines made of longer or shorter sides compare as the same line.
std::set<std::pair<int, int>> outlineCorners(
    const std::set<std::pair<std::pair<int, int>, std::pair<int, int>>>&
        sides) {
  std::set<std::pair<int, int>> corners;
  for (const auto& [a, b] : sides) {
    // The longer of the two extents, so stepping s from 0 to steps visits each whole position
    // along that axis. It is a divisor below, so the ends of a side must differ.
    const int steps =
        std::max(std::abs(b.first - a.first), std::abs(b.second - a.second));
    for (int s = 0; s <= steps; ++s) {
      // Keeps just the points that fall on grid corners. A side from (0,0) to (4,2) has 4 steps; s
      // = 1 and s = 3 would need half a row and are skipped, which leaves (0,0), (2,1) and (4,2).
      if ((b.first - a.first) * s % steps != 0 ||
          (b.second - a.second) * s % steps != 0)
        continue;
      corners.insert({a.first + (b.first - a.first) * s / steps,
                      a.second + (b.second - a.second) * s / steps});
    }
  }
  return corners;
}

// Both files parsed back, with the in-memory mesh that the simplified one was written from, so
// that its reported errors and counts can be held against the files.
struct Written {
  Ply full, simple;
  grid_mesh::SimplifiedRelief mesh;
};

// Simplifies once and writes the same maps twice; the writer makes the full mesh when it gets no
// simplified one. The failures are EXPECTs because a function that returns a value cannot use
// ASSERT, so a test goes on after one with empty or partial lists.
Written writeBoth(const Maps& m, double bound, const TempDir& dir) {
  Written w;
  std::string why;
  EXPECT_TRUE(grid_mesh::simplifyRelief(
      m.heights, m.normals, m.mask, m.breaks, bound, w.mesh, &why))
      << why;
  EXPECT_TRUE(writeMeshPly(dir.path() + "full.ply",
                           m.heights,
                           m.normals,
                           m.texture,
                           m.mask,
                           nullptr,
                           &why,
                           m.breaks))
      << why;
  MeshCounts counts;
  EXPECT_TRUE(writeMeshPly(dir.path() + "simple.ply",
                           m.heights,
                           m.normals,
                           m.texture,
                           m.mask,
                           &counts,
                           &why,
                           m.breaks,
                           &w.mesh))
      << why;
  // The writer's counts must be those of the mesh it was given, with three indices per triangle
  // and one vertex per kept corner.
  EXPECT_EQ(counts.triangles, w.mesh.triangles.size() / 3);
  EXPECT_EQ(counts.vertices, w.mesh.corners.size());
  w.full = readPly(dir.path() + "full.ply");
  w.simple = readPly(dir.path() + "simple.ply");
  EXPECT_TRUE(w.full.ok && w.simple.ok);
  return w;
}

// Holds a function and not the maps themselves, so a relief is built when its test runs and not
// while the tests are being registered.
struct BoundCase {
  Maps (*maps)();
  double bound;
};

// Has the same name as the function under test, so within this namespace the function has to be
// called as grid_mesh::simplifyRelief.
class simplifyRelief : public ::testing::TestWithParam<BoundCase> {};

// Runs one fixture at one bound and checks first that simplification took place, since a full mesh
// would satisfy the remaining checks without showing anything about the simplifier.
TEST_P(simplifyRelief, StaysWithinTheBoundAndKeepsTheOutlineAndVertices) {
  const Maps m = GetParam().maps();
  const double bound = GetParam().bound;
  TempDir dir;
  const Written w = writeBoth(m, bound, dir);
  const int rows = m.heights.rows, cols = m.heights.cols;

  EXPECT_LT(w.simple.indices.size(), w.full.indices.size() / 2)
      << "a relief this smooth should lose most of its triangles";
  EXPECT_EQ(w.mesh.full.triangles, w.full.indices.size() / 3);

  // The bound, measured on the file against the full file. The file holds
  // floats of height / rows, so a few ulps of rounding are allowed.
  const Measured measured = measureFiles(w.full, w.simple, rows, cols);
  EXPECT_EQ(measured.uncovered, 0u) << "corners of the full mesh left bare";
  EXPECT_LE(measured.max, bound + 1e-4);
  // Checked in both directions: a reported error that is too small hides a deviation, and one that
  // is too large does not describe the mesh that was written.
  EXPECT_NEAR(measured.max, w.mesh.maxError, 1e-3)
      << "the reported error is the one in the file";
  EXPECT_LE(w.mesh.rmsError, w.mesh.maxError);

  // The outline (mask border, holes, open sides at breaks) is the full
  // mesh's, corner for corner.
  EXPECT_EQ(outlineCorners(outline(w.simple, rows, cols)),
            outlineCorners(outline(w.full, rows, cols)));

  // Every kept vertex is the full mesh's vertex, bit for bit.
  std::map<std::pair<int, int>, std::size_t> fullIndex;
  for (std::size_t i = 0; i < w.full.vertices.size(); ++i)
    fullIndex[cornerOf(w.full.vertices[i], rows, cols)] = i;
  // Smaller than any grid corner, so the first vertex passes the order check below.
  std::pair<int, int> previous(-1, -1);
  for (std::size_t i = 0; i < w.simple.vertices.size(); ++i) {
    const auto corner = cornerOf(w.simple.vertices[i], rows, cols);
    const auto at = fullIndex.find(corner);
    ASSERT_NE(at, fullIndex.end());
    // 24 bytes are the six floats of position and normal. Comparing bytes rather than values
    // leaves no room for a vertex that was recomputed and came out slightly different.
    EXPECT_EQ(std::memcmp(w.simple.vertices[i].data(),
                          w.full.vertices[at->second].data(),
                          24),
              0);
    EXPECT_EQ(w.simple.colours[i], w.full.colours[at->second]);
    // Bottom row first, row-major, as the full mesh.
    const std::pair<int, int> order(corner.second, corner.first);
    // Strictly increasing, so besides the order it rules out two vertices at one corner.
    EXPECT_LT(previous, order);
    previous = order;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures,
                         simplifyRelief,
                         ::testing::Values(BoundCase{sphereOnFloor, 0.1},
                                           BoundCase{sphereOnFloor, 0.5},
                                           BoundCase{sphereOnFloor, 2.0},
                                           BoundCase{plateWithHoles, 0.1},
                                           BoundCase{plateWithHoles, 0.5},
                                           BoundCase{spheresAcrossParts, 0.5},
                                           BoundCase{boxWithBreaks, 0.5},
                                           BoundCase{boxWithBreaks, 2.0}));

TEST(simplifyReliefBreaks, NoTriangleBridgesAStep) {
  // A bridged break would tilt a triangle through the 25-pixel step; within
  // a bound of 2 none may, so every break stays an open side of the mesh.
  const Maps m = boxWithBreaks();
  TempDir dir;
  const Written w = writeBoth(m, 2.0, dir);
  const int rows = m.heights.rows, cols = m.heights.cols;
  const auto open = outlineCorners(outline(w.simple, rows, cols));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c + 1 < cols; ++c) {
      // Only breaks to the right are walked here. Those downwards are covered by the outline
      // comparison in the parameterised test, which runs the same fixture at the same bound.
      if (!(m.breaks.at<std::uint8_t>(r, c) & surface_breaks::kRight)) continue;
      // The corners of the grid line between pixel columns c and c + 1.
      const int y = rows - 1 - r;
      // Grid rows count from the bottom and pixel rows from the top. For the break right of pixel
      // (20, 17) in the 64-row map, y is 43, and the corners (18, 43) and (18, 44) must both lie
      // on the outline.
      EXPECT_TRUE(open.count({c + 1, y}) && open.count({c + 1, y + 1}))
          << "break right of pixel (" << r << ", " << c << ") closed";
    }
  }
}

TEST(simplifyReliefParts, ThePoolChangesNothing) {
  const Maps m = spheresAcrossParts();
  grid_mesh::SimplifiedRelief alone, pooled;
  ASSERT_TRUE(grid_mesh::simplifyRelief(
      m.heights, m.normals, m.mask, m.breaks, 0.5, alone));
  ThreadPool pool(4);
  ASSERT_TRUE(grid_mesh::simplifyRelief(
      m.heights, m.normals, m.mask, m.breaks, 0.5, pooled, nullptr, &pool));
  // Equal as sequences, not just as sets: the order in which the threads finish must not reach the
  // numbering of the corners or the order of the triangles.
  EXPECT_EQ(alone.corners, pooled.corners);
  EXPECT_EQ(alone.triangles, pooled.triangles);
  // 6 * 300 * 200 is the length of the full index list, two triangles of three indices per pixel.
  // The simplified list must be shorter than a quarter of it, so fewer than 30000 of the 120000
  // triangles may remain.
  EXPECT_LT(alone.triangles.size() * 4, 6u * 300 * 200)
      << "the parts must be simplified, not only cut";
}

TEST(simplifyReliefRefuses, BoundsAndMapsThatCannotMakeAMesh) {
  const Maps m = sphereOnFloor();
  grid_mesh::SimplifiedRelief out;
  // Zero, a negative number, NaN and infinity. NaN compares false with everything, so it is a case
  // of its own that a plain test for "not above zero" may let through.
  for (double bound : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    std::string why;
    EXPECT_FALSE(grid_mesh::simplifyRelief(
        m.heights, m.normals, m.mask, m.breaks, bound, out, &why))
        << bound;
    EXPECT_FALSE(why.empty());
  }
  std::string why;
  EXPECT_FALSE(grid_mesh::simplifyRelief(
      m.heights, cv::Mat(), m.mask, m.breaks, 1.0, out, &why));
  EXPECT_FALSE(why.empty());

  // Simplified from other maps: the writer refuses rather than read past
  // them.
  ASSERT_TRUE(grid_mesh::simplifyRelief(
      m.heights, m.normals, m.mask, m.breaks, 1.0, out, &why));
  const Maps other = boxWithBreaks();
  TempDir dir;
  // Emptied so that the check at the end sees the writer's own message and not an older one.
  why.clear();
  EXPECT_FALSE(writeMeshPly(dir.path() + "m.ply",
                            other.heights,
                            other.normals,
                            other.texture,
                            other.mask,
                            nullptr,
                            &why,
                            other.breaks,
                            &out));
  EXPECT_FALSE(why.empty());
}

TEST(simplifyReliefEdges, EverythingMaskedAndAFlatFrameStayValid) {
  // Nothing kept: an empty mesh, and the glTF an empty scene as before.
  Maps m = sphereOnFloor();
  m.mask.setTo(0);
  grid_mesh::SimplifiedRelief out;
  // Having nothing to mesh is a success with empty lists, not a failure; callers have to cope with
  // a mesh without triangles.
  ASSERT_TRUE(grid_mesh::simplifyRelief(
      m.heights, m.normals, m.mask, m.breaks, 1.0, out));
  EXPECT_TRUE(out.triangles.empty() && out.corners.empty());
  TempDir dir;
  std::string why;
  EXPECT_TRUE(writeMeshGlb(dir.path() + "m.glb",
                           m.heights,
                           m.normals,
                           std::vector<unsigned char>(),
                           m.mask,
                           nullptr,
                           &why,
                           m.breaks,
                           &out))
      << why;

  // A flat frame without a mask keeps its outline: only its four corners
  // can go no further than the straight sides between them.
  cv::Mat flat(40, 50, CV_32F, cv::Scalar(3.0f));
  const cv::Mat normals = normalsOf(flat);
  ASSERT_TRUE(
      grid_mesh::simplifyRelief(flat, normals, cv::Mat(), cv::Mat(), 0.1, out));
  EXPECT_EQ(out.maxError, 0.0);
  // The limit is 360 triangles, against 2 * 40 * 50 = 4000 in the full mesh. It grows with the
  // border's length and not with the area, so the inside has to be simplified away.
  EXPECT_LT(out.triangles.size() / 3, 2u * (40 + 50) * 2);
  const grid_mesh::HeightDeviation d =
      grid_mesh::heightDeviation(out, flat, normals, cv::Mat());
  // One sample per grid corner, and a map of 40 by 50 pixels has one more corner than pixels along
  // each axis.
  EXPECT_EQ(d.samples, 41u * 51u);
  EXPECT_EQ(d.uncovered, 0u);
}

// Maps thinner than a part, or one pixel, cut into parts that are mostly
// outline: still every corner covered and the bound kept.
TEST(simplifyReliefEdges, ThinAndTinyMapsKeepTheBound) {
  // Width comes first in a cv::Size: {300, 1} is a single row of 300 pixels and {1, 200} a single
  // column.
  const cv::Size sizes[] = {{1, 1}, {300, 1}, {1, 200}, {300, 3}, {130, 70}};
  for (const cv::Size& size : sizes) {
    cv::Mat heights(size, CV_32F);
    for (int r = 0; r < size.height; ++r)
      for (int c = 0; c < size.width; ++c)
        heights.at<float>(r, c) =
            static_cast<float>(5.0 * std::sin(c * 0.05) + 0.1 * r);
    const cv::Mat normals = normalsOf(heights);
    grid_mesh::SimplifiedRelief out;
    std::string why;
    ASSERT_TRUE(grid_mesh::simplifyRelief(
        heights, normals, cv::Mat(), cv::Mat(), 0.1, out, &why))
        << why;
    const grid_mesh::HeightDeviation d =
        grid_mesh::heightDeviation(out, heights, normals, cv::Mat());
    // A single pixel has 4 corners, and the map 300 wide and 3 high has 301 * 4 = 1204. The cast
    // makes the product 64 bits wide like the count.
    EXPECT_EQ(d.samples,
              static_cast<std::uint64_t>(size.width + 1) * (size.height + 1))
        << size;
    EXPECT_EQ(d.uncovered, 0u) << size;
    // No allowance for rounding as in the file checks, because the deviation is taken against the
    // height map itself and not against floats read back from a file.
    EXPECT_LE(d.max, 0.1) << size;
    // Equality is allowed, since the smallest maps may have no triangle to spare.
    EXPECT_LE(out.triangles.size() / 3, out.full.triangles) << size;
  }
}

TEST(writeMeshGlbSimplified, LoadsAndHoldsTheSimplifiedMesh) {
  const Maps m = plateWithHoles();
  grid_mesh::SimplifiedRelief mesh;
  ASSERT_TRUE(grid_mesh::simplifyRelief(
      m.heights, m.normals, m.mask, m.breaks, 0.5, mesh));
  TempDir dir;
  std::string why;
  // No picture is embedded; the geometry and the texture coordinates are checked without one.
  const std::vector<unsigned char> png = {};
  MeshCounts counts;
  ASSERT_TRUE(writeMeshGlb(dir.path() + "m.glb",
                           m.heights,
                           m.normals,
                           png,
                           m.mask,
                           &counts,
                           &why,
                           m.breaks,
                           &mesh))
      << why;
  ASSERT_TRUE(writeMeshPly(dir.path() + "m.ply",
                           m.heights,
                           m.normals,
                           m.texture,
                           m.mask,
                           nullptr,
                           &why,
                           m.breaks,
                           &mesh));
  const Ply ply = readPly(dir.path() + "m.ply");
  ASSERT_TRUE(ply.ok);

  tinygltf::TinyGLTF loader;
  tinygltf::Model model;
  std::string error, warning;
  ASSERT_TRUE(
      loader.LoadBinaryFromFile(&model, &error, &warning, dir.path() + "m.glb"))
      << error;
  EXPECT_EQ(warning, "");
  const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
  // Follows the glTF chain from accessor to buffer view to buffer and adds both byte offsets. The
  // pointer leads into model, so it is valid only while model lives unchanged.
  auto data = [&](int accessorIndex) {
    const tinygltf::Accessor& a = model.accessors.at(accessorIndex);
    const tinygltf::BufferView& v = model.bufferViews.at(a.bufferView);
    return model.buffers.at(v.buffer).data.data() + v.byteOffset + a.byteOffset;
  };
  const int position = primitive.attributes.at("POSITION");
  const int uv = primitive.attributes.at("TEXCOORD_0");
  const tinygltf::Accessor& positions = model.accessors.at(position);
  const tinygltf::Accessor& indices = model.accessors.at(primitive.indices);
  // These are ASSERTs because the loops below run up to the accessor counts and index the PLY's
  // lists with them.
  ASSERT_EQ(positions.count, mesh.corners.size());
  ASSERT_EQ(indices.count, mesh.triangles.size());
  EXPECT_EQ(counts.vertices, mesh.corners.size());

  const int rows = m.heights.rows, cols = m.heights.cols;
  const float* p = reinterpret_cast<const float*>(data(position));
  const float* t = reinterpret_cast<const float*>(data(uv));
  float low[3] = {1e9f, 1e9f, 1e9f}, high[3] = {-1e9f, -1e9f, -1e9f};
  for (std::size_t i = 0; i < positions.count; ++i) {
    // The same positions as the PLY, and the texture coordinate of the
    // vertex's corner.
    EXPECT_EQ(std::memcmp(p + 3 * i, ply.vertices[i].data(), 12), 0);
    const auto corner = cornerOf(ply.vertices[i], rows, cols);
    // v is turned over because glTF puts the texture's origin at the top left while grid rows
    // count from the bottom. In this 60 by 80 map, corner (40, 15) has u = 0.5 and v = 1 - 0.25 =
    // 0.75.
    EXPECT_FLOAT_EQ(t[2 * i], static_cast<float>(corner.first) / cols);
    EXPECT_FLOAT_EQ(t[2 * i + 1],
                    1.0f - static_cast<float>(corner.second) / rows);
    for (int k = 0; k < 3; ++k) {
      low[k] = std::min(low[k], p[3 * i + k]);
      high[k] = std::max(high[k], p[3 * i + k]);
    }
  }
  // glTF requires the bounds of the positions in the file. They have to be those of the kept
  // vertices, not those of the full mesh.
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(static_cast<float>(positions.minValues.at(k)), low[k]);
    EXPECT_FLOAT_EQ(static_cast<float>(positions.maxValues.at(k)), high[k]);
  }
  const std::uint32_t* index =
      reinterpret_cast<const std::uint32_t*>(data(primitive.indices));
  for (std::size_t i = 0; i < indices.count; ++i) {
    // Checked before the comparison so that an index past the vertices ends the test. The equality
    // after it shows that both writers emit the triangles in the same order.
    ASSERT_LT(index[i], positions.count);
    EXPECT_EQ(index[i], ply.indices[i]);
  }
}

// Half of the plate is smooth and half is rough at the scale of the bound:
// hardly any simplification of the rough parts holds it, so they stay
// (nearly) at full resolution while the smooth half is still simplified,
// and the whole holds the bound.
TEST(simplifyReliefRough, RoughPartsStayFullAndTheRestIsSimplified) {
  const int rows = 96, cols = 200;
  Maps m{"rough", cv::Mat(rows, cols, CV_32F), {}, {}, {}, {}};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      m.heights.at<float>(r, c) =
          0.02f * static_cast<float>(c) + (c >= 128 ? noise(random) : 0.0f);
  m.normals = normalsOf(m.heights);
  m.texture = gradientTexture(rows, cols);
  TempDir dir;
  const Written w = writeBoth(m, 0.1, dir);
  const Measured measured = measureFiles(w.full, w.simple, rows, cols);
  EXPECT_EQ(measured.uncovered, 0u);
  EXPECT_LE(measured.max, 0.1 + 1e-4);
  // The rough columns keep nearly every triangle; the smooth ones lose most.
  std::size_t roughFull = 0, roughKept = 0;
  // Counts a triangle as rough when its leftmost corner is at grid column 128 or beyond. One that
  // straddles the line counts as smooth, in both meshes alike.
  auto countRough = [&](const Ply& ply, std::size_t& n) {
    for (std::size_t t = 0; t + 2 < ply.indices.size(); t += 3) {
      int low = cols;
      for (int k = 0; k < 3; ++k)
        low = std::min(
            low,
            cornerOf(ply.vertices.at(ply.indices[t + k]), rows, cols).first);
      n += low >= 128;
    }
  };
  countRough(w.full, roughFull);
  countRough(w.simple, roughKept);
  // The full mesh has 2 * 72 * 96 = 13824 rough triangles, and more than nine tenths of them must
  // remain. The next check is in indices, hence the factor 3: of the 73728 indices of the smooth
  // part fewer than 18432 may be left.
  EXPECT_GT(roughKept * 10, roughFull * 9);
  EXPECT_LT(w.simple.indices.size() - 3 * roughKept,
            (w.full.indices.size() - 3 * roughFull) / 4);
}

// The export with a bound: one simplification for both files, reported in
// one line, and in the glTF with its material every kept vertex carries
// the normal, texture coordinate and tangent the full export gives it.
TEST(exportResultsSimplified,
     BothFilesHoldTheSimplifiedMeshWithTheFullAttributes) {
  const int cols = 120, rows = 90;
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 5);
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(lights, cols, rows, 5);
  RunResults results;
  results.heightMap = set.heights;
  results.normalMap = set.normals;
  results.texture = set.images[0];
  results.lightDirections.create(12, 3, CV_32F);
  for (int i = 0; i < 12; ++i)
    for (int c = 0; c < 3; ++c)
      results.lightDirections.at<float>(i, c) = lights[i][c];
  results.colourModelImages = set.images;
  results.objectMask = set.mask;
  TempDir full, simple;
  ThreadPool pool(3);
  bool written = false;
  lumevo_test::reportedBy([&](Reporter& r) {
    written = exportResults(full.path(), results, pool, r);
  });
  ASSERT_TRUE(written);
  // The only setting changed between the two exports, so any difference between their files comes
  // from it.
  results.meshError = 0.5;
  const lumevo_test::Output said = lumevo_test::reportedBy([&](Reporter& r) {
    written = exportResults(simple.path(), results, pool, r);
  });
  ASSERT_TRUE(written);
  EXPECT_NE(said.out.find("Simplified the mesh from "), std::string::npos)
      << said.out;
  EXPECT_EQ(said.err, "");

  tinygltf::TinyGLTF loader;
  tinygltf::Model a, b;
  std::string error, warning;
  ASSERT_TRUE(
      loader.LoadBinaryFromFile(&a, &error, &warning, full.path() + "mesh.glb"))
      << error;
  ASSERT_TRUE(loader.LoadBinaryFromFile(
      &b, &error, &warning, simple.path() + "mesh.glb"))
      << error;
  // Returns a pointer into the given model and the number of elements, not of floats. A missing
  // attribute makes at() throw, so a glTF without tangents fails the test.
  auto floats = [](const tinygltf::Model& model,
                   const std::string& name,
                   std::size_t& count) {
    const tinygltf::Primitive& p = model.meshes.at(0).primitives.at(0);
    const tinygltf::Accessor& x = model.accessors.at(p.attributes.at(name));
    const tinygltf::BufferView& v = model.bufferViews.at(x.bufferView);
    count = x.count;
    return reinterpret_cast<const float*>(
        model.buffers.at(v.buffer).data.data() + v.byteOffset + x.byteOffset);
  };
  std::size_t fullCount = 0, count = 0;
  const float* fullPositions = floats(a, "POSITION", fullCount);
  const float* positions = floats(b, "POSITION", count);
  ASSERT_LT(count, fullCount / 2);
  // Keyed by position in pixels without the centring offset that cornerOf adds. Both files are
  // keyed in the same way, so the offset is not needed to match them.
  std::map<std::pair<int, int>, std::size_t> index;
  for (std::size_t i = 0; i < fullCount; ++i)
    index[{static_cast<int>(std::lround(fullPositions[3 * i] * rows)),
           static_cast<int>(std::lround(fullPositions[3 * i + 1] * rows))}] = i;
  // The second number is the count of floats per vertex; a glTF tangent has a fourth one for its
  // handedness.
  const std::pair<const char*, int> attributes[] = {
      {"POSITION", 3}, {"NORMAL", 3}, {"TEXCOORD_0", 2}, {"TANGENT", 4}};
  for (const auto& [name, width] : attributes) {
    std::size_t n = 0;
    const float* mine = floats(b, name, n);
    const float* theirs = floats(a, name, n);
    for (std::size_t i = 0; i < count; ++i) {
      const auto at = index.find(
          {static_cast<int>(std::lround(positions[3 * i] * rows)),
           static_cast<int>(std::lround(positions[3 * i + 1] * rows))});
      ASSERT_NE(at, index.end());
      EXPECT_EQ(std::memcmp(mine + width * i,
                            theirs + width * at->second,
                            sizeof(float) * width),
                0)
          << name << " of vertex " << i;
    }
  }
  // The material is the full export's.
  ASSERT_EQ(a.materials.size(), 1u);
  ASSERT_EQ(b.materials.size(), 1u);
  EXPECT_EQ(a.images.size(), b.images.size());
  // tinygltf leaves the index at -1 when a material has no normal texture.
  EXPECT_GE(b.materials[0].normalTexture.index, 0);

  const Ply ply = readPly(simple.path() + "mesh.ply");
  ASSERT_TRUE(ply.ok);
  EXPECT_EQ(ply.vertices.size(), count);
}

// The option reaches the export through the program: the line that reports
// the simplification, the other files as a run without it writes them, and
// a smaller mesh in both files.
TEST(meshErrorOption, TheProgramExportsTheSimplifiedMesh) {
  TempDir root, plain, simple;
  lumevo_synth::PsmOptions options;
  options.width = 96;
  options.height = 72;
  options.chromeSize = 128;
  options.lights = 6;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(root.path(), options, error))
      << error;
  // Takes the arguments by value because it puts the program's path in front of them. The data
  // root in the environment points the program at the data set written above.
  auto run = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     lumevo_test::builtProgram("apps/lumevo/lumevo"));
    return lumevo_test::runProgram(arguments,
                                   {{"LUMEVO_DATA_ROOT", root.path()}});
  };
  const lumevo_test::CommandResult full = run(
      {"--no-window", "--no-calibration", "--export", plain.path(), "dome"});
  ASSERT_EQ(full.status, 0) << full.err;
  const lumevo_test::CommandResult cut = run({"--no-window",
                                              "--no-calibration",
                                              "--mesh-error",
                                              "0.5",
                                              "--export",
                                              simple.path(),
                                              "dome"});
  ASSERT_EQ(cut.status, 0) << cut.err;
  EXPECT_EQ(cut.err, full.err);
  // 13824 is 2 * 96 * 72, two triangles for each pixel of the rendered images: the program
  // simplifies the mesh at full resolution.
  EXPECT_NE(cut.out.find("Simplified the mesh from 13824 to "),
            std::string::npos)
      << cut.out;
  EXPECT_EQ(full.out.find("Simplified"), std::string::npos);
  // These come from the maps and the lights, not from the mesh, so the option must leave them the
  // same byte for byte.
  for (const char* name : {"heights.exr", "normals.png", "lights.json"}) {
    EXPECT_EQ(readFile(plain.path() + name), readFile(simple.path() + name))
        << name;
  }
  for (const char* name : {"mesh.ply", "mesh.glb"}) {
    EXPECT_LT(readFile(simple.path() + name).size(),
              readFile(plain.path() + name).size())
        << name;
  }
  const Ply ply = readPly(simple.path() + "mesh.ply");
  ASSERT_TRUE(ply.ok);
  // The plain run's PLY serves as the full mesh. Rows come before columns in the call, so the 96
  // by 72 images are passed as 72, 96.
  const Measured measured =
      measureFiles(readPly(plain.path() + "mesh.ply"), ply, 72, 96);
  EXPECT_EQ(measured.uncovered, 0u);
  EXPECT_LE(measured.max, 0.5 + 1e-4);
}

}  // namespace
