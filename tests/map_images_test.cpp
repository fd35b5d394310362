#include "map_images.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "thread_pool.hpp"

namespace {

// A normal map with values the encoders treat apart: out of range, not
// finite, and rows of an odd count so the pool's pieces are uneven.
cv::Mat drawnNormals() {
  cv::Mat normals(37, 23, CV_32FC3);
  for (int r = 0; r < normals.rows; ++r) {
    for (int c = 0; c < normals.cols; ++c) {
      normals.at<cv::Vec3f>(r, c) =
          cv::Vec3f(std::sin(0.3f * r), std::cos(0.2f * c), 0.1f * (r - c));
    }
  }
  normals.at<cv::Vec3f>(5, 7)[0] = std::numeric_limits<float>::quiet_NaN();
  normals.at<cv::Vec3f>(36, 22)[2] = std::numeric_limits<float>::infinity();
  normals.at<cv::Vec3f>(0, 0)[1] = -3.0f;
  return normals;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.type() == b.type() && a.size() == b.size() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Shared among a pool's threads, each picture is the one made on the
// caller, byte for byte, the special values included.
TEST(mapImagesOnAPool, GiveThePicturesOfTheCaller) {
  ThreadPool pool(5);
  const cv::Mat normals = drawnNormals();
  const cv::Mat world = exports::worldNormalsBgr(normals);
  EXPECT_TRUE(same(exports::worldNormalsBgr(normals, &pool), world));
  EXPECT_TRUE(same(exports::encodeNormals16(world, &pool),
                   exports::encodeNormals16(world)));
  EXPECT_TRUE(same(exports::encodeUnit16(normals, &pool),
                   exports::encodeUnit16(normals)));
  EXPECT_EQ(exports::encodeNormals16(world).at<cv::Vec3w>(5, 7)[1],
            cv::saturate_cast<std::uint16_t>(0.5f * 65535.0f));
  EXPECT_EQ(exports::encodeUnit16(normals).at<cv::Vec3w>(5, 7)[0], 0);

  // The writers that skip the world map give its pictures.
  EXPECT_TRUE(same(exports::encodeNormalMap16(normals, &pool),
                   exports::encodeNormals16(world)));
  cv::Mat rows(normals.rows, normals.cols, CV_32FC3);
  exports::worldNormalRows(normals, 0, 10, rows.ptr<float>(0));
  exports::worldNormalRows(normals, 10, normals.rows, rows.ptr<float>(10));
  EXPECT_TRUE(same(rows, world));
}

}  // namespace
