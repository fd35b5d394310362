#include "shading_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "held_display.hpp"
#include "renderer.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::captureStdout;

const int kRows = 96;
const int kCols = 128;
// The shader's display-only ambient term, added to the formula's value to
// compare with the window.
const double kAmbient = 0.15;

// A dome of normals on a flat mesh: smooth everywhere, with a highlight
// wherever it faces halfway between a light and the camera, and no cast
// shadows.
cv::Mat domeNormals() {
  cv::Mat normals(kRows, kCols, CV_32FC3);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      const double a = (r - kRows / 2.0) / (1.6 * kRows);
      const double b = (c - kCols / 2.0) / (1.6 * kRows);
      const double z = std::sqrt(1.0 - a * a - b * b);
      normals.at<cv::Vec3f>(r, c) = cv::Vec3f(a, b, z);
    }
  }
  return normals;
}

struct ShaderCase {
  const char* name;
  double intensity;
  double power;
  cv::Vec3f light;  // stored frame: down, right, towards the camera
};

class FragmentShader : public ::testing::TestWithParam<ShaderCase> {
 protected:
  void SetUp() override {
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  }
  void TearDown() override {
    captureStdout([&] { renderer.reset(); });
  }
  std::unique_ptr<OpenGL> renderer;
};

// The window's pixel (r, c) is the centre of mesh cell c, kRows - 1 - r from
// the bottom. That centre lies on the diagonal that splits the cell, so the
// rasteriser interpolates the normals of the diagonal's two corners, which
// carry the normals of map pixels (r, c) and (r - 1, c + 1).
cv::Vec3d normalAtWindowPixel(const cv::Mat& normals, int r, int c) {
  const cv::Vec3f a = normals.at<cv::Vec3f>(r, c);
  const cv::Vec3f b =
      normals.at<cv::Vec3f>(std::max(r - 1, 0), std::min(c + 1, kCols - 1));
  const cv::Vec3d sum(a[0] + b[0], a[1] + b[1], a[2] + b[2]);
  return sum / cv::norm(sum);
}

TEST_P(FragmentShader, DrawsWhatTheSharedFormulaComputes) {
  LUMEVO_REQUIRE_DISPLAY();
  const ShaderCase& shaderCase = GetParam();
  const cv::Mat normals = domeNormals();
  const cv::Scalar colour(50, 110, 170);  // blue, green, red
  cv::Mat lights(1, 3, CV_32F);
  const cv::Vec3f light = cv::normalize(shaderCase.light);
  for (int k = 0; k < 3; ++k) lights.at<float>(0, k) = light[k];
  captureStdout([&] {
    renderer = std::make_unique<OpenGL>(cv::Mat::zeros(kRows, kCols, CV_32F),
                                        normals.clone(),
                                        cv::Mat(kRows, kCols, CV_8UC3, colour),
                                        lights,
                                        kCols,
                                        kRows);
  });
  ASSERT_TRUE(renderer->isUsable());
  ASSERT_EQ(renderer->view.windowWidth, kCols);
  ASSERT_EQ(renderer->view.windowHeight, kRows);
  captureStdout([&] {
    renderer->updateMatrices();
    renderer->renderShadowMap();
    renderer->renderPolygons(shaderCase.intensity, shaderCase.power);
  });
  glFinish();
  cv::Mat pixels(kRows, kCols, CV_8UC3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, kCols, kRows, GL_BGR, GL_UNSIGNED_BYTE, pixels.data);
  cv::flip(pixels, pixels, 0);

  const double l[3] = {light[0], light[1], light[2]};
  cv::Mat expected(kRows, kCols, CV_8UC3);
  double brightestLobe = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      const cv::Vec3d n = normalAtWindowPixel(normals, r, c);
      const double cosine = shading::lambertCosine(n.val, l);
      const double mirror =
          shading::mirrorCosineTowardsCamera(n.val, l, cosine);
      brightestLobe =
          std::max(brightestLobe,
                   shading::specularLobe(
                       cosine, mirror, std::max(shaderCase.power, 1.0)));
      for (int k = 0; k < 3; ++k) {
        const double albedo = colour[k] / 255.0;
        const double value =
            kAmbient * albedo +
            shading::shade(
                albedo, cosine, mirror, shaderCase.intensity, shaderCase.power);
        expected.at<cv::Vec3b>(r, c)[k] =
            cv::saturate_cast<uchar>(std::round(255.0 * value));
      }
    }
  }
  // The border pixels repeat the map's last row and column, which the
  // interpolation above does not follow.
  const cv::Rect inner(1, 1, kCols - 2, kRows - 2);
  cv::Mat difference;
  cv::absdiff(pixels(inner), expected(inner), difference);
  double worst = 0;
  cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
  const double mean = cv::mean(difference.reshape(1))[0];
  const char* dir = std::getenv("LUMEVO_FRAME_DIR");
  if (dir != nullptr) {
    cv::imwrite(std::string(dir) + "/shader-" + shaderCase.name + ".png",
                pixels);
    cv::imwrite(std::string(dir) + "/formula-" + shaderCase.name + ".png",
                expected);
  }
  // One grey level of rounding between the single-precision shader and the
  // formula in double precision, none on average.
  EXPECT_LE(worst, 1.0) << shaderCase.name;
  EXPECT_LT(mean, 0.1) << shaderCase.name;
  // The lobe's peak lies inside the frame, where a highlight tests most.
  EXPECT_GT(brightestLobe, 0.9) << shaderCase.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    FragmentShader,
    ::testing::Values(ShaderCase{"dull", 0.2, 8, {-0.3f, -0.3f, 1.f}},
                      ShaderCase{"satin", 0.5, 32, {0.2f, -0.4f, 1.f}},
                      ShaderCase{"glossy", 0.8, 128, {0.f, 0.f, 1.f}},
                      ShaderCase{"oblique", 0.6, 16, {0.3f, 0.5f, 1.f}},
                      ShaderCase{"flat lobe", 0.3, 0, {0.3f, 0.f, 1.f}}),
    [](const ::testing::TestParamInfo<ShaderCase>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

}  // namespace
