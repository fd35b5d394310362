#include "mesh_mask.hpp"

#include <gtest/gtest.h>

#include <set>

#include "renderer.hpp"
#include "test_support.hpp"

namespace {

// A 3 x 4 map with one pixel outside the mask: every triangle with a corner
// on that pixel goes, all others stay, in their order.
TEST(dropMaskedTriangles, LeavesOutTrianglesWithACornerOutside) {
  const int rows = 3, cols = 4;
  cv::Mat normals(rows, cols, CV_32FC3, cv::Scalar(0, 0, 1));
  cv::Mat heights = cv::Mat::zeros(rows, cols, CV_32F);
  std::vector<glm::vec3> vertices, vertexNormals;
  std::vector<glm::vec2> uvs;
  std::vector<unsigned int> indices;
  lumevo_test::captureStdout([&] {
    buildMesh(normals, heights, vertices, uvs, vertexNormals, indices);
  });
  const std::vector<unsigned int> all = indices;
  cv::Mat mask(rows, cols, CV_8U, cv::Scalar(255));
  mask.at<uchar>(0, 1) = 0;  // top row of the picture, second column
  ASSERT_TRUE(dropMaskedTriangles(mask, rows, cols, indices));
  // Vertices whose pixel is (0, 1): grid rows 2 and 3 (the top pixel row and
  // the extra row above it), grid column 1.
  const unsigned stride = cols + 1;
  const std::set<unsigned> outside = {2 * stride + 1, 3 * stride + 1};
  std::vector<unsigned int> expected;
  for (size_t t = 0; t < all.size(); t += 3) {
    if (!outside.count(all[t]) && !outside.count(all[t + 1]) &&
        !outside.count(all[t + 2])) {
      expected.insert(expected.end(), {all[t], all[t + 1], all[t + 2]});
    }
  }
  EXPECT_EQ(indices, expected);
  EXPECT_LT(indices.size(), all.size());

  // A mask of another size changes nothing.
  std::vector<unsigned int> untouched = all;
  EXPECT_FALSE(
      dropMaskedTriangles(cv::Mat::zeros(2, 2, CV_8U), rows, cols, untouched));
  EXPECT_EQ(untouched, all);
  // An empty mask region leaves no triangle.
  EXPECT_TRUE(dropMaskedTriangles(
      cv::Mat::zeros(rows, cols, CV_8U), rows, cols, untouched));
  EXPECT_TRUE(untouched.empty());
}

}  // namespace
