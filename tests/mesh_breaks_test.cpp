// Triangles across a break are left out of every mesh: the grid module's
// lists, the walk the mesh files stream, and the files of the exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "export.hpp"
#include "grid_mesh.hpp"
#include "map_images.hpp"
#include "relief_walk.hpp"
#include "reporter.hpp"
#include "surface_breaks.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::TempDir;

cv::Mat randomBreaks(int rows, int cols, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pick(0, 9);
  cv::Mat breaks = cv::Mat::zeros(rows, cols, CV_8U);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      std::uint8_t bits = 0;
      if (pick(random) == 0) bits |= surface_breaks::kRight;
      if (pick(random) == 0) bits |= surface_breaks::kDown;
      breaks.at<std::uint8_t>(r, c) = bits;
    }
  }
  return breaks;
}

// Whether two pixels are 4-neighbours with a break between them.
bool brokenBetween(const cv::Mat& breaks, cv::Point a, cv::Point b) {
  if (a.y == b.y && std::abs(a.x - b.x) == 1) {
    return breaks.at<std::uint8_t>(a.y, std::min(a.x, b.x)) &
           surface_breaks::kRight;
  }
  if (a.x == b.x && std::abs(a.y - b.y) == 1) {
    return breaks.at<std::uint8_t>(std::min(a.y, b.y), a.x) &
           surface_breaks::kDown;
  }
  return false;
}

// The full list, less every triangle two of whose corners' pixels are
// 4-neighbours across a break: the rule said another way.
std::vector<unsigned int> expectedFull(int rows,
                                       int cols,
                                       const cv::Mat& mask,
                                       const cv::Mat& breaks) {
  const std::vector<unsigned int> all =
      grid_mesh::triangles(rows, cols, 1, mask);
  const unsigned int stride = cols + 1;
  auto pixel = [&](unsigned int corner) {
    return cv::Point(grid_mesh::pixelCol(cols, corner % stride),
                     grid_mesh::pixelRow(rows, corner / stride));
  };
  std::vector<unsigned int> kept;
  for (std::size_t t = 0; t < all.size(); t += 3) {
    const cv::Point a = pixel(all[t]), b = pixel(all[t + 1]),
                    c = pixel(all[t + 2]);
    if (brokenBetween(breaks, a, b) || brokenBetween(breaks, b, c) ||
        brokenBetween(breaks, a, c)) {
      continue;
    }
    kept.insert(kept.end(), all.begin() + t, all.begin() + t + 3);
  }
  return kept;
}

TEST(triangles, BreaksLeaveOutExactlyTheTrianglesAcrossThem) {
  struct Case {
    int rows, cols;
    bool masked;
  };
  for (const Case g :
       {Case{1, 1, false}, Case{9, 14, false}, Case{17, 12, true}}) {
    SCOPED_TRACE(testing::Message() << g.rows << "x" << g.cols);
    const cv::Mat breaks = randomBreaks(g.rows, g.cols, 7);
    cv::Mat mask;
    if (g.masked) {
      mask = cv::Mat(g.rows, g.cols, CV_8U, cv::Scalar(255));
      mask(cv::Rect(2, 3, 4, 5)).setTo(0);
    }
    const std::vector<unsigned int> expected =
        expectedFull(g.rows, g.cols, mask, breaks);
    EXPECT_EQ(grid_mesh::triangles(g.rows, g.cols, 1, mask, breaks), expected);
    // An empty map and one without a bit set change nothing.
    EXPECT_EQ(grid_mesh::triangles(g.rows, g.cols, 1, mask, cv::Mat()),
              grid_mesh::triangles(g.rows, g.cols, 1, mask));
    EXPECT_EQ(
        grid_mesh::triangles(
            g.rows, g.cols, 1, mask, cv::Mat::zeros(g.rows, g.cols, CV_8U)),
        grid_mesh::triangles(g.rows, g.cols, 1, mask));
  }
}

// In a decimated mesh a cell's side covers several steps: a break on any of
// them drops the triangle on that side, a break inside the cell drops none.
TEST(triangles, DecimatedCellsHonourBreaksAlongTheirSides) {
  const int rows = 6, cols = 6, step = 3;
  const std::size_t cells = 2 * 2;
  cv::Mat inside = cv::Mat::zeros(rows, cols, CV_8U);
  // Pixel (row 4, column 1) to (4, 2): inside the bottom-left cell, whose
  // sides run along pixel rows 5 and 2 and columns 0 and 3.
  inside.at<std::uint8_t>(4, 1) = surface_breaks::kRight;
  EXPECT_EQ(grid_mesh::triangles(rows, cols, step, cv::Mat(), inside).size(),
            3 * 2 * cells);
  // Its bottom side, on pixel row 5 (corner row 0): the lower triangle only.
  cv::Mat bottom = cv::Mat::zeros(rows, cols, CV_8U);
  bottom.at<std::uint8_t>(5, 1) = surface_breaks::kRight;
  const std::vector<unsigned int> list =
      grid_mesh::triangles(rows, cols, step, cv::Mat(), bottom);
  ASSERT_EQ(list.size(), 3 * (2 * cells - 1));
  const std::vector<unsigned int> full = grid_mesh::triangles(rows, cols, step);
  EXPECT_EQ(std::vector<unsigned int>(list.begin(), list.begin() + 3),
            std::vector<unsigned int>(full.begin() + 3, full.begin() + 6));
  // The budget counts the same list.
  EXPECT_EQ(grid_mesh::decimationStepFor(
                rows, cols, 2 * cells - 1, cv::Mat(), bottom),
            step);
}

TEST(triangles, BreakMapsThatDoNotFitGiveNothing) {
  for (const cv::Mat& breaks : {cv::Mat(4, 5, CV_8UC1, cv::Scalar(0)),
                                cv::Mat(5, 4, CV_8UC3, cv::Scalar(0)),
                                cv::Mat(5, 4, CV_16UC1, cv::Scalar(0))}) {
    EXPECT_TRUE(grid_mesh::triangles(5, 4, 1, cv::Mat(), breaks).empty());
    std::string why;
    EXPECT_FALSE(grid_mesh::breaksFit(breaks, 5, 4, &why));
    EXPECT_FALSE(why.empty());
    grid_mesh::ReliefWalk walk(cv::Mat(5, 4, CV_32F, cv::Scalar(0)),
                               cv::Mat(5, 4, CV_32FC3, cv::Scalar(0, 0, 1)),
                               cv::Mat(),
                               breaks);
    EXPECT_FALSE(walk.check(&why));
  }
}

// A drawn step of 20 pixels, broken along its edge: the walk the mesh files
// stream keeps every triangle on either side and none across it.
TEST(ReliefWalk, NoTriangleSpansABrokenStep) {
  const int rows = 10, cols = 12;
  cv::Mat heights(rows, cols, CV_32F, cv::Scalar(0));
  heights.colRange(6, cols).setTo(20.0f);
  const cv::Mat normals(rows, cols, CV_32FC3, cv::Scalar(0, 0, 1));
  cv::Mat breaks = cv::Mat::zeros(rows, cols, CV_8U);
  breaks.col(5).setTo(surface_breaks::kRight);
  grid_mesh::ReliefWalk walk(heights, normals, cv::Mat(), breaks);
  std::string why;
  ASSERT_TRUE(walk.check(&why)) << why;
  std::vector<float> z;
  walk.forEachVertex([&](int x, int y) {
    z.push_back(walk.heightRow(y)[grid_mesh::pixelCol(cols, x)]);
  });
  std::size_t triangles = 0;
  walk.forEachTriangle([&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    ++triangles;
    const float low = std::min({z[a], z[b], z[c]});
    const float high = std::max({z[a], z[b], z[c]});
    EXPECT_EQ(low, high);
  });
  // One column of cells (two triangles each) is gone.
  EXPECT_EQ(triangles, 2u * rows * (cols - 1));
  float low[3], high[3];
  EXPECT_EQ(walk.count(low, high).triangles, triangles);
}

TEST(encodeBreaks, MarksBothPixelsOfEveryBrokenStep) {
  cv::Mat breaks = cv::Mat::zeros(3, 4, CV_8U);
  breaks.at<std::uint8_t>(0, 1) = surface_breaks::kRight;
  breaks.at<std::uint8_t>(1, 3) = surface_breaks::kDown;
  // A right step off the last column and a down step off the last row lead
  // nowhere and mark nothing.
  breaks.at<std::uint8_t>(2, 3) =
      surface_breaks::kRight | surface_breaks::kDown;
  const cv::Mat picture = exports::encodeBreaks(breaks);
  const cv::Mat expected = (cv::Mat_<std::uint8_t>(3, 4) << 0,
                            255,
                            255,
                            0,  //
                            0,
                            0,
                            0,
                            255,  //
                            0,
                            0,
                            0,
                            255);
  EXPECT_EQ(cv::countNonZero(picture != expected), 0);
}

RunResults smallRun(int rows, int cols) {
  RunResults r;
  r.heightMap = cv::Mat(rows, cols, CV_32F, cv::Scalar(0));
  r.heightMap.colRange(cols / 2, cols).setTo(15.0f);
  r.normalMap = cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0, 0, 1));
  r.texture = cv::Mat(rows, cols, CV_8UC3, cv::Scalar(90, 120, 150));
  r.lightDirections =
      (cv::Mat_<float>(3, 3) << 0, 0, 1, 0.5f, 0, 0.866f, 0, 0.5f, 0.866f);
  r.albedo = cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
  return r;
}

// The PLY header's face count.
long faceCount(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line) && line != "end_header") {
    if (line.rfind("element face ", 0) == 0) return std::stol(line.substr(13));
  }
  return -1;
}

TEST(exportResults, BreaksGiveAPictureAndMeshesWithoutTheTornTriangles) {
  const int rows = 6, cols = 8;
  RunResults run = smallRun(rows, cols);
  TempDir plain, broken;
  Reporter reporter;
  ReportRecorder recorder(reporter);
  ASSERT_TRUE(exportResults(plain.path(), run, reporter));
  EXPECT_FALSE(std::filesystem::exists(plain.path() + "discontinuities.png"));
  EXPECT_EQ(faceCount(plain.path() + "mesh.ply"), 2L * rows * cols);

  run.discontinuities = cv::Mat::zeros(rows, cols, CV_8U);
  run.discontinuities.col(cols / 2 - 1).setTo(surface_breaks::kRight);
  ASSERT_TRUE(exportResults(broken.path(), run, reporter));
  EXPECT_TRUE(recorder.said(ReportKind::kInformation, "discontinuities.png"));
  const cv::Mat picture =
      cv::imread(broken.path() + "discontinuities.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(picture.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(picture), 2 * rows);
  EXPECT_EQ(faceCount(broken.path() + "mesh.ply"), 2L * rows * (cols - 1));

  // A map of another size is reported, the other files are still written.
  run.discontinuities = cv::Mat::zeros(rows + 1, cols, CV_8U);
  TempDir wrong;
  EXPECT_FALSE(exportResults(wrong.path(), run, reporter));
  EXPECT_TRUE(recorder.said(ReportKind::kError, "discontinuities.png"));
  EXPECT_TRUE(std::filesystem::exists(wrong.path() + "heights.exr"));
}

}  // namespace
