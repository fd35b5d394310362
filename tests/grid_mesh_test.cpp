/*
 * Tests the grid mesh code by making the same corners and triangle lists a second, plainer way and
 * comparing the two, bit for bit where floats are involved. The reference builders come first,
 * then the made-up normals, heights and mask that feed them, then the tests of whole lists, bands,
 * refusals and the choice of step. The later tests take the list from grid_mesh::triangles as the
 * expected result for ReliefWalk, and then the serial walk as the expected result for the banded
 * one. Corner rows count from the bottom of the picture while map rows count from the top, so
 * lookups from a corner into an unflipped map turn the row over.
 */
#include "grid_mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <vector>

#include "relief_walk.hpp"
#include "surface_breaks.hpp"
#include "thread_pool.hpp"

namespace {

// The layout as the renderer built it before the module existed: the mesh
// builder's loops over flipped maps, the coarse drawing's list and the mask
// filter of its index list. The module must reproduce each bit for bit.
struct ReferenceMesh {
  // Corner k owns entries 3k to 3k + 2 of positions and normals, and 2k and 2k + 1 of uvs, with
  // corners numbered row by row.
  std::vector<float> positions, uvs, normals;
  std::vector<unsigned int> indices;
};

// Flips its arguments in place. A cv::Mat passed by value still shares its pixels with the
// caller's, so callers hand in clones; without them the maps under test would be turned over too.
ReferenceMesh referenceBuildMesh(cv::Mat normalMap, cv::Mat heightMap) {
  ReferenceMesh mesh;
  const int rows = normalMap.rows;
  const int cols = normalMap.cols;
  // An empty Mat does not have type CV_32FC1, so a missing height map takes the flat path along
  // with one of the wrong size or depth.
  const bool relief = heightMap.type() == CV_32FC1 && heightMap.rows == rows &&
                      heightMap.cols == cols;
  cv::flip(normalMap, normalMap, 0);
  if (relief) cv::flip(heightMap, heightMap, 0);
  const float rowCount = static_cast<float>(rows);
  for (int y = 0; y <= rows; ++y) {
    // There is one more corner than pixels in each direction, so the last pixel serves twice: with
    // 3 rows, y = 0, 1, 2, 3 read rows 0, 1, 2, 2.
    const int r = std::min(y, rows - 1);
    for (int x = 0; x <= cols; ++x) {
      const int c = std::min(x, cols - 1);
      const float z = relief ? heightMap.at<float>(r, c) / rowCount : 0.0f;
      // The halving is in whole numbers: 5 columns give x - 2, so corners run from -2 to 3 before
      // scaling. Both axes and the height are divided by the row count, which keeps cells square
      // and relief in proportion.
      mesh.positions.insert(mesh.positions.end(),
                            {static_cast<float>(x - cols / 2) / rowCount,
                             static_cast<float>(y - rows / 2) / rowCount,
                             z});
      // Corner row 0 is the bottom of the picture, so v starts at 1 there and falls to 0 at the
      // top.
      mesh.uvs.insert(mesh.uvs.end(),
                      {static_cast<float>(x) / static_cast<float>(cols),
                       1.0f - static_cast<float>(y) / rowCount});
      const cv::Vec3f n = normalMap.at<cv::Vec3f>(r, c);
      // The first two normal components trade places and one changes sign; a stored (a, b, c)
      // comes out as (b, -a, c).
      mesh.normals.insert(mesh.normals.end(), {n[1], -n[0], n[2]});
    }
  }
  const unsigned int stride = static_cast<unsigned int>(cols) + 1;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const unsigned int v = static_cast<unsigned>(y) * stride + x;
      const unsigned int w = v + stride;
      // Two triangles share the diagonal from v to w + 1. The order of the six indices matters as
      // much as their values, since the tests compare lists element by element.
      mesh.indices.insert(mesh.indices.end(), {v, v + 1, w + 1, w + 1, w, v});
    }
  }
  return mesh;
}

// Builds the list from the corner rows and columns it keeps, so vertex numbers stay those of the
// full grid and a coarse list can draw from the same corner arrays.
std::vector<unsigned int> referenceDecimated(int rows, int cols, int step) {
  std::vector<unsigned int> list;
  if (rows < 1 || cols < 1 || step < 1) return list;
  std::vector<unsigned int> ys, xs;
  for (int y = 0; y < rows; y += step) ys.push_back(y);
  // The far border is added whatever the step, so the last cell may be narrower: 5 rows at step 2
  // keep 0, 2, 4, 5. A step beyond the grid keeps just 0 and rows, which makes one cell.
  ys.push_back(rows);
  for (int x = 0; x < cols; x += step) xs.push_back(x);
  xs.push_back(cols);
  const unsigned int stride = static_cast<unsigned int>(cols) + 1;
  for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
      const unsigned int v = ys[j] * stride + xs[i];
      const unsigned int right = ys[j] * stride + xs[i + 1];
      const unsigned int w = ys[j + 1] * stride + xs[i];
      const unsigned int above = ys[j + 1] * stride + xs[i + 1];
      list.insert(list.end(), {v, right, above, above, w, v});
    }
  }
  return list;
}

// Whether corner `vertex` of a rows x cols grid lies on a pixel inside mask.
bool cornerInside(const cv::Mat& mask, int rows, int cols, unsigned vertex) {
  // Undoes the numbering y * stride + x. On a 3 x 5 grid the stride is 6, so corner 23 is y = 3, x
  // = 5, clamped to 2 and 4; turned over, that is mask pixel (0, 4), the top right.
  const unsigned int stride = static_cast<unsigned int>(cols) + 1;
  const int y = std::min(static_cast<int>(vertex / stride), rows - 1);
  const int x = std::min(static_cast<int>(vertex % stride), cols - 1);
  return mask.at<uchar>(rows - 1 - y, x) != 0;
}

// Copies surviving triples in their original order, so the result can be compared directly with a
// list that was masked while being built.
std::vector<unsigned int> referenceDropMasked(const cv::Mat& mask,
                                              int rows,
                                              int cols,
                                              std::vector<unsigned int> list) {
  std::vector<unsigned int> kept;
  for (std::size_t t = 0; t + 2 < list.size(); t += 3) {
    if (cornerInside(mask, rows, cols, list[t]) &&
        cornerInside(mask, rows, cols, list[t + 1]) &&
        cornerInside(mask, rows, cols, list[t + 2])) {
      kept.insert(kept.end(), {list[t], list[t + 1], list[t + 2]});
    }
  }
  return kept;
}

// Normals that differ at every pixel, so a wrong pixel shows.
cv::Mat varyingNormals(int rows, int cols) {
  cv::Mat map(rows, cols, CV_32FC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // The vectors are not of unit length, which does no harm here: they are copied and compared,
      // not used for shading.
      map.at<cv::Vec3f>(r, c) =
          cv::Vec3f(0.01f * r - 0.3f, 0.02f * c - 0.1f, 0.9f + 0.001f * r * c);
    }
  }
  return map;
}

cv::Mat varyingHeights(int rows, int cols) {
  cv::Mat map(rows, cols, CV_32FC1);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      map.at<float>(r, c) = std::sin(0.7f * r) * 3.0f + 0.37f * c;
    }
  }
  return map;
}

// A disc off centre, with a notch, so masked cells lie on every border.
cv::Mat discMask(int rows, int cols) {
  cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(0));
  const double cy = rows * 0.4, cx = cols * 0.55;
  const double radius = 0.45 * std::min(rows, cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const double d = std::hypot(r - cy, c - cx);
      // Stores a bool, so inside pixels hold 1 while the corner pixel set below holds 255. Masks
      // therefore have to be read as zero or non-zero, not compared with 255.
      mask.at<uchar>(r, c) = d < radius && !(r == rows / 2 && c < cols / 2);
    }
  }
  // Reaches the top-right pixel, which the extra row and column repeat.
  mask.at<uchar>(0, cols - 1) = 255;
  return mask;
}

// Stricter than comparing floats: +0 and -0 count as different, and NaNs with the same bits as
// equal. The size check comes first so that memcmp stays within both arrays.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct GridCase {
  int rows;
  int cols;
};

// Adds nothing to the fixture; it carries one GridCase to the TEST_P bodies, which run once for
// every shape listed in the INSTANTIATE_TEST_SUITE_P below.
class GridShapes : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridShapes, FullListAndCornersMatchTheRendererBuilder) {
  const GridCase g = GetParam();
  const cv::Mat normals = varyingNormals(g.rows, g.cols);
  const cv::Mat heights = varyingHeights(g.rows, g.cols);
  const ReferenceMesh expected =
      referenceBuildMesh(normals.clone(), heights.clone());

  // These have to be clones. A plain Mat copy would share pixels with the original, and the
  // comparison after the call would pass even if the maps had been changed.
  const cv::Mat normalsBefore = normals.clone();
  const cv::Mat heightsBefore = heights.clone();
  std::vector<float> positions, uvs, vertexNormals;
  ASSERT_TRUE(
      grid_mesh::cornerArrays(normals, heights, positions, uvs, vertexNormals));
  EXPECT_TRUE(sameBits(positions, expected.positions));
  EXPECT_TRUE(sameBits(uvs, expected.uvs));
  EXPECT_TRUE(sameBits(vertexNormals, expected.normals));
  // The maps it reads are left as they were.
  EXPECT_EQ(cv::norm(normals, normalsBefore, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(heights, heightsBefore, cv::NORM_INF), 0.0);

  EXPECT_EQ(grid_mesh::triangles(g.rows, g.cols), expected.indices);
  // A step left out must mean step 1.
  EXPECT_EQ(grid_mesh::triangles(g.rows, g.cols, 1), expected.indices);
}

TEST_P(GridShapes, DecimatedListsMatchTheCoarseDrawing) {
  const GridCase g = GetParam();
  // The last step exceeds both sides, so the list shrinks to the single cell between the four
  // outer corners. The others mostly leave a remainder at the border.
  for (int step : {1, 2, 3, 4, 7, std::max(g.rows, g.cols) + 3}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(grid_mesh::triangles(g.rows, g.cols, step),
              referenceDecimated(g.rows, g.cols, step));
  }
}

TEST_P(GridShapes, MaskDropsExactlyTheTrianglesTheOldFilterDropped) {
  const GridCase g = GetParam();
  const cv::Mat mask = discMask(g.rows, g.cols);
  EXPECT_EQ(grid_mesh::triangles(g.rows, g.cols, 1, mask),
            referenceDropMasked(
                mask, g.rows, g.cols, referenceDecimated(g.rows, g.cols, 1)));
  // On a coarse list the same rule holds: every triangle kept has all three
  // corners inside, and none with them all inside is lost.
  for (int step : {2, 3, 5}) {
    SCOPED_TRACE(step);
    const std::vector<unsigned int> kept =
        grid_mesh::triangles(g.rows, g.cols, step, mask);
    EXPECT_EQ(
        kept,
        referenceDropMasked(
            mask, g.rows, g.cols, referenceDecimated(g.rows, g.cols, step)));
    // Checks the mask rule directly on the result, apart from the reference list, and names the
    // offending corner on failure.
    for (unsigned int corner : kept) {
      EXPECT_TRUE(cornerInside(mask, g.rows, g.cols, corner)) << corner;
    }
  }
}

// The shapes cover the single pixel, wide and tall grids, and odd and even sides, where the
// halving in the corner positions rounds differently.
INSTANTIATE_TEST_SUITE_P(grid_mesh,
                         GridShapes,
                         ::testing::Values(GridCase{1, 1},
                                           GridCase{3, 5},
                                           GridCase{8, 8},
                                           GridCase{13, 6},
                                           GridCase{17, 31}));

TEST(triangles, SmallGridsGiveTheIndicesOfTheLayout) {
  // One pixel: corners 0 1 below, 2 3 above.
  EXPECT_EQ(grid_mesh::triangles(1, 1),
            (std::vector<unsigned int>{0, 1, 3, 3, 2, 0}));
  // Cell (0, 1) of a 2 x 2 map: v = 3, w = 6.
  const std::vector<unsigned int> list = grid_mesh::triangles(2, 2);
  // Four cells of six indices. Cells run along x first, so the cell at x = 0, y = 1 is the third
  // and starts at index 12.
  ASSERT_EQ(list.size(), 24u);
  EXPECT_EQ(std::vector<unsigned int>(list.begin() + 12, list.begin() + 18),
            (std::vector<unsigned int>{3, 4, 7, 7, 6, 3}));
}

// The 70000 x 70000 case has 70001 * 70001 corners, about 4.9 billion, against 4294967296 values
// of a 32-bit index. Its step would leave one cell of two triangles, so the refusal concerns the
// corner numbers and not the length of the list.
TEST(triangles, RefusalsGiveAnEmptyList) {
  const cv::Mat fits(4, 6, CV_8UC1, cv::Scalar(1));
  EXPECT_TRUE(grid_mesh::triangles(0, 6).empty());
  EXPECT_TRUE(grid_mesh::triangles(4, 0).empty());
  EXPECT_TRUE(grid_mesh::triangles(4, 6, 0).empty());
  EXPECT_TRUE(grid_mesh::triangles(4, 6, -2).empty());
  // These three masks are allocated but not filled, so the outcome has to rest on width, depth and
  // channel count and not on pixel values.
  EXPECT_TRUE(grid_mesh::triangles(4, 6, 1, cv::Mat(4, 5, CV_8UC1)).empty());
  EXPECT_TRUE(grid_mesh::triangles(4, 6, 1, cv::Mat(4, 6, CV_32FC1)).empty());
  EXPECT_TRUE(grid_mesh::triangles(4, 6, 1, cv::Mat(4, 6, CV_8UC3)).empty());
  // More corners than a 32-bit index can number.
  EXPECT_TRUE(grid_mesh::triangles(70000, 70000, 70000).empty());
  EXPECT_EQ(grid_mesh::triangles(4, 6, 1, fits), grid_mesh::triangles(4, 6));
  // A mask that fits but has nothing inside also gives an empty list, so emptiness by itself does
  // not tell a refusal from a valid result.
  EXPECT_TRUE(
      grid_mesh::triangles(4, 6, 1, cv::Mat::zeros(4, 6, CV_8UC1)).empty());
}

// Bands of cell rows written one after another are the whole list, with a
// mask and breaks or without, whatever the band height.
TEST(bandTriangles, BandsInOrderMakeTheWholeList) {
  const int rows = 23, cols = 17;
  cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(255));
  cv::circle(mask, cv::Point(5, 7), 4, cv::Scalar(0), cv::FILLED);
  // The bottom picture row holds corner row 0, which every triangle of the first cell row touches.
  // With this mask the first band of one row is therefore empty, and the write position must stay
  // put.
  mask.row(rows - 1).setTo(0);
  cv::Mat breaks = cv::Mat::zeros(rows, cols, CV_8UC1);
  for (int y = 0; y < rows; ++y) breaks.at<std::uint8_t>(y, 11) = 1;
  // Set after the column, so the pixel (3, 11) where they cross ends as 2, not as both values
  // combined.
  breaks.row(3).setTo(2);
  struct Case {
    const char* name;
    cv::Mat mask, breaks;
  };
  const Case cases[] = {{"plain", cv::Mat(), cv::Mat()},
                        {"mask", mask, cv::Mat()},
                        {"breaks", cv::Mat(), breaks},
                        {"both", mask, breaks}};
  for (const Case& c : cases) {
    const std::vector<unsigned int> whole =
        grid_mesh::triangles(rows, cols, 1, c.mask, c.breaks);
    // 23 rows do not divide by 4 or 7, so those runs end in a short band of 3 or 2 rows.
    for (int band : {1, 4, 7, rows}) {
      SCOPED_TRACE(std::string(c.name) + ", bands of " + std::to_string(band));
      // Six spare entries, room for one more cell, hold a marker value, so a band that writes a
      // cell too many lands in memory the test owns and can be noticed.
      std::vector<unsigned int> joined(whole.size() + 6, 0xdeadbeefu);
      unsigned int* at = joined.data();
      std::size_t counted = 0;
      for (int y0 = 0; y0 < rows; y0 += band) {
        const int y1 = std::min(rows, y0 + band);
        // The count is taken before the band is written, as a caller would do to reserve space; it
        // has to agree with what the writer then produces.
        const std::size_t n =
            grid_mesh::bandTriangleCount(rows, cols, c.mask, c.breaks, y0, y1);
        unsigned int* end =
            grid_mesh::bandTriangles(rows, cols, c.mask, c.breaks, y0, y1, at);
        EXPECT_EQ(static_cast<std::size_t>(end - at), 3 * n);
        // The returned pointer is one past the last index written, and so the start of the next
        // band. A gap or overlap between bands would shift everything after it.
        at = end;
        counted += n;
      }
      EXPECT_EQ(3 * counted, whole.size());
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), joined.begin()));
      EXPECT_EQ(joined[whole.size()], 0xdeadbeefu) << "written past the list";
    }
  }
}

TEST(bandTriangles, BandsOutsideTheGridOrUnfitMapsGiveNothing) {
  const cv::Mat wrong(4, 5, CV_8UC1, cv::Scalar(1));
  struct Case {
    int rows, cols, y0, y1;
    cv::Mat mask;
  };
  // In order: a start below 0, an end past the last row, a start after the end, a grid without
  // rows, a mask one column short, and more corners than a 32-bit index can number.
  const Case cases[] = {{4, 6, -1, 2, cv::Mat()},
                        {4, 6, 2, 5, cv::Mat()},
                        {4, 6, 3, 2, cv::Mat()},
                        {0, 6, 0, 0, cv::Mat()},
                        {4, 6, 0, 4, wrong},
                        {70000, 70000, 0, 1, cv::Mat()}};
  for (const Case& c : cases) {
    // Stands in for the output list. A refused band must hand back the same pointer and leave this
    // value as it is.
    unsigned int sentinel = 7;
    EXPECT_FALSE(
        grid_mesh::bandFits(c.rows, c.cols, c.mask, cv::Mat(), c.y0, c.y1));
    EXPECT_EQ(grid_mesh::bandTriangleCount(
                  c.rows, c.cols, c.mask, cv::Mat(), c.y0, c.y1),
              0u);
    EXPECT_EQ(grid_mesh::bandTriangles(
                  c.rows, c.cols, c.mask, cv::Mat(), c.y0, c.y1, &sentinel),
              &sentinel);
    EXPECT_EQ(sentinel, 7u);
  }
  // An empty band of a grid that fits.
  EXPECT_TRUE(grid_mesh::bandFits(4, 6, cv::Mat(), cv::Mat(), 2, 2));
  // Here an empty band counts as fitting, unlike the band 0 to 0 of the grid without rows above:
  // the grid decides, not the length of the band.
  EXPECT_EQ(grid_mesh::bandTriangleCount(4, 6, cv::Mat(), cv::Mat(), 2, 2), 0u);
}

// An empty Mat means no mask and fits a grid of this size. The reason text stays empty on success,
// is filled on refusal, and the pointer for it may be left out.
TEST(maskFits, NamesWhatDoesNotFit) {
  std::string why;
  EXPECT_TRUE(grid_mesh::maskFits(cv::Mat(), 4, 6, &why));
  EXPECT_TRUE(grid_mesh::maskFits(cv::Mat(4, 6, CV_8UC1), 4, 6, &why));
  EXPECT_TRUE(why.empty());
  // Rows and columns are swapped, so the pixel count is still 24; both sides have to be compared,
  // not the total.
  EXPECT_FALSE(grid_mesh::maskFits(cv::Mat(6, 4, CV_8UC1), 4, 6, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(grid_mesh::maskFits(cv::Mat(4, 6, CV_8UC2), 4, 6));
}

TEST(cornerArrays, RefusesAnUnusableNormalMapAndFlattensAMismatchedRelief) {
  // The 7s show whether a refused call touches its outputs. All three vectors must come through
  // the refusals unchanged.
  std::vector<float> positions{7.0f}, uvs{7.0f}, normals{7.0f};
  EXPECT_FALSE(
      grid_mesh::cornerArrays(cv::Mat(), cv::Mat(), positions, uvs, normals));
  EXPECT_FALSE(grid_mesh::cornerArrays(
      cv::Mat(3, 3, CV_32FC1), cv::Mat(), positions, uvs, normals));
  EXPECT_FALSE(grid_mesh::cornerArrays(
      cv::Mat(3, 3, CV_8UC3), cv::Mat(), positions, uvs, normals));
  EXPECT_EQ(positions, std::vector<float>{7.0f});
  EXPECT_EQ(uvs, std::vector<float>{7.0f});
  EXPECT_EQ(normals, std::vector<float>{7.0f});

  const cv::Mat normalMap = varyingNormals(3, 5);
  const ReferenceMesh flat = referenceBuildMesh(normalMap.clone(), cv::Mat());
  // No map, a column too few, and doubles instead of floats. The fill of 5 would show if used:
  // over 3 rows the narrow map would lift corners to 5 / 3.
  for (const cv::Mat& heights : {cv::Mat(),
                                 cv::Mat(3, 4, CV_32FC1, 5.0),
                                 cv::Mat(3, 5, CV_64FC1, 5.0)}) {
    ASSERT_TRUE(
        grid_mesh::cornerArrays(normalMap, heights, positions, uvs, normals));
    // The vectors are reused from one pass to the next, so a call that appended instead of
    // replacing would fail on the size.
    EXPECT_TRUE(sameBits(positions, flat.positions));
    // Entry 2 of each triple is z; this holds the result to 0 without relying on the reference
    // builder.
    for (std::size_t i = 2; i < positions.size(); i += 3) {
      EXPECT_EQ(positions[i], 0.0f);
    }
  }
}

TEST(decimationStepFor, SmallestStepWithinTheBudget) {
  // 2 * ceil(rows/step) * ceil(cols/step) triangles without a mask.
  EXPECT_EQ(grid_mesh::decimationStepFor(100, 100, 20000), 1);
  // Step 1 makes 20000 triangles, one over this budget. Step 2 makes 2 * 50 * 50 = 5000, which
  // also meets the next budget exactly.
  EXPECT_EQ(grid_mesh::decimationStepFor(100, 100, 19999), 2);
  EXPECT_EQ(grid_mesh::decimationStepFor(100, 100, 5000), 2);
  // Now 5000 is one too many. Step 3 rounds 100 / 3 up to 34 and makes 2 * 34 * 34 = 2312.
  EXPECT_EQ(grid_mesh::decimationStepFor(100, 100, 4999), 3);
  // Never below 1, never beyond the grid.
  EXPECT_EQ(grid_mesh::decimationStepFor(0, 100, 10), 1);
  // No step brings the count to 0, so the search ends at the longer side, 20, where one cell of
  // two triangles is left.
  EXPECT_EQ(grid_mesh::decimationStepFor(10, 20, 0), 20);

  // A mask leaves fewer triangles, so a coarser list is not needed as soon.
  const cv::Mat mask = discMask(64, 80);
  for (std::size_t budget : {std::size_t(100),
                             std::size_t(1000),
                             std::size_t(4000),
                             std::size_t(20000)}) {
    SCOPED_TRACE(budget);
    const int step = grid_mesh::decimationStepFor(64, 80, budget, mask);
    EXPECT_LE(step, grid_mesh::decimationStepFor(64, 80, budget));
    // The list holds three indices per triangle, hence 3 * budget. Together with the check one
    // step finer, this shows the step is both enough and the smallest that is.
    EXPECT_LE(grid_mesh::triangles(64, 80, step, mask).size(), 3 * budget);
    if (step > 1) {
      EXPECT_GT(grid_mesh::triangles(64, 80, step - 1, mask).size(),
                3 * budget);
    }
  }
  // Half the frame masked: the full mesh fits a budget the whole frame
  // would not.
  cv::Mat half(64, 80, CV_8UC1, cv::Scalar(0));
  half.rowRange(0, 32).setTo(1);
  // Corner rows 32 to 64 lie on the upper 32 pixel rows, which leaves 32 cell rows: 32 * 80 * 2 =
  // 5120 triangles, exactly the budget. Unmasked, step 1 makes 10240 and step 2 makes 2560, hence
  // the 2 below.
  EXPECT_EQ(grid_mesh::decimationStepFor(64, 80, 2 * 64 * 80 / 2, half), 1);
  EXPECT_EQ(grid_mesh::decimationStepFor(64, 80, 2 * 64 * 80 / 2), 2);
}

}  // namespace

namespace {

// What a ReliefWalk hands its writer, in grid-corner numbers.
struct Walked {
  std::vector<unsigned int> corners;    // surviving corners in file order
  std::vector<unsigned int> triangles;  // as grid-corner indices
  grid_mesh::KeptCounts counts;
  float low[3], high[3];
};

// Runs check, count, vertices and triangles in that order. The vertex pass has to come before the
// triangle pass here, because its record of corners is what turns vertex numbers back into grid
// corners.
Walked walk(const cv::Mat& heights,
            const cv::Mat& normals,
            const cv::Mat& mask) {
  Walked out;
  grid_mesh::ReliefWalk grid(heights, normals, mask);
  std::string why;
  EXPECT_TRUE(grid.check(&why)) << why;
  out.counts = grid.count(out.low, out.high);
  const unsigned int stride = static_cast<unsigned int>(grid.cols()) + 1;
  grid.forEachVertex([&](int x, int y) {
    out.corners.push_back(static_cast<unsigned>(y) * stride + x);
  });
  grid.forEachTriangle([&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    for (std::uint32_t i : {a, b, c}) {
      EXPECT_LT(i, out.corners.size());
      // The walk numbers surviving vertices from 0 in the order visited. If the first two
      // survivors are corners 7 and 8, vertex 1 means corner 8. EXPECT does not stop the test, so
      // a number out of range becomes ~0u instead of reading past the end.
      out.triangles.push_back(i < out.corners.size() ? out.corners[i] : ~0u);
    }
  });
  return out;
}

// Corners that some triangle of `list` uses, in corner order.
std::vector<unsigned int> cornersOf(const std::vector<unsigned int>& list) {
  // The set both sorts and drops repeats: 0, 1, 3, 3, 2, 0 becomes 0, 1, 2, 3.
  const std::set<unsigned int> used(list.begin(), list.end());
  return std::vector<unsigned int>(used.begin(), used.end());
}

}  // namespace

TEST(ReliefWalk, StreamsTheMaskedListInTheRendererOrder) {
  for (const GridCase g : {GridCase{1, 1}, GridCase{9, 14}, GridCase{23, 17}}) {
    SCOPED_TRACE(testing::Message() << g.rows << "x" << g.cols);
    const cv::Mat heights = varyingHeights(g.rows, g.cols);
    const cv::Mat normals = varyingNormals(g.rows, g.cols);
    for (const cv::Mat& mask : {cv::Mat(), discMask(g.rows, g.cols)}) {
      const std::vector<unsigned int> expected =
          grid_mesh::triangles(g.rows, g.cols, 1, mask);
      const Walked w = walk(heights, normals, mask);
      EXPECT_EQ(w.triangles, expected);
      // A corner that no kept triangle uses must not be written, even if its own pixel is inside
      // the mask.
      EXPECT_EQ(w.corners, cornersOf(expected));
      EXPECT_EQ(w.counts.triangles, expected.size() / 3);
      EXPECT_EQ(w.counts.vertices, w.corners.size());
    }
  }
}

TEST(ReliefWalk, LeavesOutCornersWithoutAFiniteHeight) {
  const int rows = 12, cols = 10;
  cv::Mat heights = varyingHeights(rows, cols);
  const cv::Mat normals = varyingNormals(rows, cols);
  const cv::Mat mask = discMask(rows, cols);
  // This pixel and the top-right one are inside the mask, so their triangles must go. The
  // bottom-left pixel set below lies about 8.3 from the disc's centre, beyond its radius of 4.5,
  // so it is masked out already and must change nothing.
  heights.at<float>(5, 5) = std::numeric_limits<float>::quiet_NaN();
  heights.at<float>(0, cols - 1) = std::numeric_limits<float>::infinity();
  heights.at<float>(rows - 1, 0) = -std::numeric_limits<float>::infinity();
  const Walked w = walk(heights, normals, mask);

  // The full list with the mask, less every triangle with a corner on a
  // pixel whose height is not finite.
  std::vector<unsigned int> expected;
  const std::vector<unsigned int> masked =
      grid_mesh::triangles(rows, cols, 1, mask);
  const unsigned int stride = cols + 1;
  auto finite = [&](unsigned int corner) {
    const int y = static_cast<int>(corner / stride);
    const int x = static_cast<int>(corner % stride);
    return std::isfinite(heights.at<float>(grid_mesh::pixelRow(rows, y),
                                           grid_mesh::pixelCol(cols, x)));
  };
  for (std::size_t t = 0; t < masked.size(); t += 3) {
    if (finite(masked[t]) && finite(masked[t + 1]) && finite(masked[t + 2])) {
      expected.insert(
          expected.end(), masked.begin() + t, masked.begin() + t + 3);
    }
  }
  // Makes sure the holes cost some triangles; otherwise the comparisons below could pass without
  // testing them.
  ASSERT_LT(expected.size(), masked.size());
  EXPECT_EQ(w.triangles, expected);
  EXPECT_EQ(w.corners, cornersOf(expected));

  // The bounds are those of the surviving corners only.
  std::vector<float> positions, uvs, vertexNormals;
  ASSERT_TRUE(
      grid_mesh::cornerArrays(normals, heights, positions, uvs, vertexNormals));
  for (int k = 0; k < 3; ++k) {
    // Starts crossed, low at +infinity and high at -infinity, so the first surviving corner sets
    // both. The loop visits w.corners alone because positions also holds the corners with no
    // finite height.
    float low = std::numeric_limits<float>::infinity(), high = -low;
    for (unsigned int corner : w.corners) {
      low = std::min(low, positions[3 * corner + k]);
      high = std::max(high, positions[3 * corner + k]);
    }
    EXPECT_EQ(w.low[k], low) << k;
    EXPECT_EQ(w.high[k], high) << k;
  }
}

// The writers walk the full grid in bands on a pool and join the bands in
// order: counts, bounds (bit for bit, so a -0 bound stays where the serial
// pass found it), vertex order and triangle numbers must be the serial
// walk's whatever the band size, the pool and what the maps leave out.
TEST(ReliefWalk, BandsJoinedInOrderAreTheSerialWalk) {
  const int rows = 29, cols = 19;
  const cv::Mat normals = varyingNormals(rows, cols);
  cv::Mat holes = varyingHeights(rows, cols);
  holes.at<float>(4, 7) = std::numeric_limits<float>::quiet_NaN();
  holes.at<float>(20, 0) = std::numeric_limits<float>::infinity();
  // Flat at -0 in the top rows and at +0 below: the lowest z is a zero
  // either way, and the serial pass (bottom row first) meets +0 first.
  cv::Mat zeros(rows, cols, CV_32F, cv::Scalar(0.0f));
  // -0 and +0 compare equal, so joining bands with a rule that takes the later of two equal values
  // would end with the -0 of the top rows.
  zeros.rowRange(0, rows / 2).setTo(-0.0f);
  cv::Mat breaks = cv::Mat::zeros(rows, cols, CV_8U);
  breaks.col(8).setTo(surface_breaks::kRight);
  // Replaces the value at (13, 8), so the crossing carries kDown alone.
  breaks.row(13).setTo(surface_breaks::kDown);
  struct Maps {
    const char* name;
    cv::Mat heights, mask, breaks;
  };
  const Maps maps[] = {
      {"full grid", varyingHeights(rows, cols), cv::Mat(), cv::Mat()},
      {"masked with holes", holes, discMask(rows, cols), cv::Mat()},
      {"signed zeros", zeros, cv::Mat(), cv::Mat()},
      {"breaks", varyingHeights(rows, cols), discMask(rows, cols), breaks},
  };
  ThreadPool pool(4);
  for (const Maps& m : maps) {
    grid_mesh::ReliefWalk serial(m.heights, normals, m.mask, m.breaks);
    ASSERT_TRUE(serial.check(nullptr)) << m.name;
    float low[3], high[3];
    const grid_mesh::KeptCounts counts = serial.count(low, high);
    std::vector<int> corners;
    // Packs a corner into one int. x is at most 19, so 100 keeps the pairs apart: x = 19, y = 29
    // becomes 2919.
    serial.forEachVertex([&](int x, int y) { corners.push_back(y * 100 + x); });
    std::vector<std::uint32_t> triangles;
    serial.forEachTriangle(
        [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
          triangles.insert(triangles.end(), {a, b, c});
        });
    ASSERT_EQ(triangles.size(), 3 * counts.triangles) << m.name;

    for (ThreadPool* on : {static_cast<ThreadPool*>(nullptr), &pool}) {
      // The last size, 30, takes all corner rows in one band, which compares the banded path with
      // the serial one without any joining.
      for (const int bandRows : {1, 4, 7, rows + 1}) {
        SCOPED_TRACE(testing::Message() << m.name << ", bands of " << bandRows
                                        << (on ? " on a pool" : " alone"));
        grid_mesh::ReliefWalk banded(m.heights, normals, m.mask, m.breaks);
        ASSERT_TRUE(banded.check(nullptr));
        float bandLow[3], bandHigh[3];
        const grid_mesh::KeptCounts bandCounts =
            banded.countRows(bandLow, bandHigh, on);
        EXPECT_EQ(bandCounts.vertices, counts.vertices);
        EXPECT_EQ(bandCounts.triangles, counts.triangles);
        EXPECT_EQ(std::memcmp(bandLow, low, sizeof low), 0);
        EXPECT_EQ(std::memcmp(bandHigh, high, sizeof high), 0);
        // Corner rows number one more than cell rows, so the totals sit at rows + 1 for vertices
        // and at rows for triangles.
        EXPECT_EQ(banded.verticesBefore(rows + 1), counts.vertices);
        EXPECT_EQ(banded.trianglesBefore(rows), counts.triangles);

        // Each band's records as bytes, put in the order they arrive.
        auto collect = [&](int total, auto walkBand) {
          std::vector<char> stream;
          grid_mesh::inOrderedBands(
              on,
              total,
              bandRows,
              [&](int y0, int y1, std::vector<char>& bytes) {
                bytes.clear();
                // Made afresh for each band, so bands running at the same time on the pool do not
                // share working storage.
                grid_mesh::ReliefWalk::Scratch scratch;
                walkBand(y0, y1, scratch, bytes);
              },
              [&](const std::vector<char>& bytes) {
                stream.insert(stream.end(), bytes.begin(), bytes.end());
              });
          return stream;
        };
        auto asBytes = [](const auto& values) {
          const char* data = reinterpret_cast<const char*>(values.data());
          return std::vector<char>(data,
                                   data + values.size() * sizeof(values[0]));
        };
        const std::vector<char> vertexStream =
            collect(rows + 1, [&](int y0, int y1, auto& scratch, auto& bytes) {
              std::vector<int> band;
              banded.forEachVertexIn(y0, y1, scratch, [&](int x, int y) {
                band.push_back(y * 100 + x);
              });
              // The running totals give a band's length before it is walked, which is what lets a
              // writer know where its records belong.
              EXPECT_EQ(band.size(),
                        banded.verticesBefore(y1) - banded.verticesBefore(y0));
              bytes = asBytes(band);
            });
        EXPECT_TRUE(vertexStream == asBytes(corners));
        const std::vector<char> triangleStream =
            collect(rows, [&](int y0, int y1, auto& scratch, auto& bytes) {
              std::vector<std::uint32_t> band;
              banded.forEachTriangleIn(
                  y0,
                  y1,
                  scratch,
                  [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
                    band.insert(band.end(), {a, b, c});
                  });
              // Triangles are checked in the same way, three numbers each. The numbers count
              // vertices over the whole grid, not within the band, or the joined stream could not
              // match the serial one.
              EXPECT_EQ(band.size(),
                        3 * (banded.trianglesBefore(y1) -
                             banded.trianglesBefore(y0)));
              bytes = asBytes(band);
            });
        EXPECT_TRUE(triangleStream == asBytes(triangles));
      }
    }
  }
}

TEST(ReliefWalk, RefusesMapsThatMakeNoMesh) {
  const cv::Mat heights(4, 5, CV_32FC1, cv::Scalar(0));
  const cv::Mat normals(4, 5, CV_32FC3, cv::Scalar(0, 0, 1));
  struct Refusal {
    cv::Mat heights, normals, mask;
  };
  // In order: no normals, normals of one channel, heights a column short, heights as doubles, a
  // mask of three channels, and a mask with its sides swapped. Unfit heights are refused here,
  // whereas cornerArrays treats them as flat.
  for (const Refusal& r : {Refusal{heights, cv::Mat(), cv::Mat()},
                           Refusal{heights, cv::Mat(4, 5, CV_32FC1), cv::Mat()},
                           Refusal{cv::Mat(4, 4, CV_32FC1), normals, cv::Mat()},
                           Refusal{cv::Mat(4, 5, CV_64FC1), normals, cv::Mat()},
                           Refusal{heights, normals, cv::Mat(4, 5, CV_8UC3)},
                           Refusal{heights, normals, cv::Mat(5, 4, CV_8UC1)}}) {
    std::string why;
    grid_mesh::ReliefWalk grid(r.heights, r.normals, r.mask);
    EXPECT_FALSE(grid.check(&why));
    EXPECT_FALSE(why.empty());
  }
  // Every corner masked out: a valid walk of nothing.
  const Walked none = walk(heights, normals, cv::Mat::zeros(4, 5, CV_8UC1));
  EXPECT_EQ(none.counts.vertices, 0u);
  EXPECT_EQ(none.counts.triangles, 0u);
  EXPECT_TRUE(none.triangles.empty());
}

// Bands made in any order and at any pace on the pool reach put in the
// rows' order, one put at a time, whatever the window and however many
// threads; buffers kept from one call to the next give the same stream.
TEST(inOrderedBands, PutsEveryBandOnceInOrderWhateverThePace) {
  for (const int threads : {2, 5, 9}) {
    ThreadPool pool(threads);
    // Lives across the row and band sizes but not across thread counts, so later calls get buffers
    // left by calls with other band lengths.
    std::vector<std::vector<char>> kept;
    for (const int rows : {1, 17, 1000}) {
      for (const int bandRows : {1, 3}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, " << rows
                                        << " rows in bands of " << bandRows);
        std::vector<int> stream;
        std::atomic<int> putting{0};
        bool overlapped = false;
        grid_mesh::inOrderedBands(
            &pool,
            rows,
            bandRows,
            [&](int y0, int y1, std::vector<char>& bytes) {
              // Uneven work, so that later bands often end first.
              volatile double spin = 0.0;
              // 7919 leaves 2 when divided by 13, so the work jumps about: the band at row 6 spins
              // 24000 times and the one at row 7 just 2000. volatile keeps the loop from being
              // removed.
              for (int i = 0; i < ((y0 * 7919) % 13) * 2000; ++i) spin += i;
              // Sets the exact length, which matters for a buffer used before and for a short last
              // band: 17 rows in bands of 3 end with one of 2.
              bytes.resize(sizeof(int) * (y1 - y0));
              for (int y = y0; y < y1; ++y)
                std::memcpy(
                    bytes.data() + sizeof(int) * (y - y0), &y, sizeof y);
            },
            [&](const std::vector<char>& bytes) {
              // fetch_add returns the count before adding, so anything but 0 means another put had
              // not yet finished.
              if (putting.fetch_add(1) != 0) overlapped = true;
              for (std::size_t at = 0; at < bytes.size(); at += sizeof(int)) {
                int y;
                std::memcpy(&y, bytes.data() + at, sizeof y);
                stream.push_back(y);
              }
              putting.fetch_sub(1);
            },
            &kept);
        EXPECT_FALSE(overlapped);
        std::vector<int> expected(rows);
        for (int y = 0; y < rows; ++y) expected[y] = y;
        // Each band wrote its own row numbers, so comparing with 0 to rows - 1 catches a band that
        // is missing, repeated or out of place.
        EXPECT_EQ(stream, expected);
      }
    }
  }
}
