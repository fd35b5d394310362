#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "psm_synth.hpp"

namespace {

// The default effects add nothing: the set is the plain one, byte for byte.
TEST(renderBumpyDome, DefaultEffectsGiveThePlainSet) {
  const auto lights = lumevo_synth::makeLightDirections(12, 2);
  EXPECT_EQ(lights, lumevo_synth::makeLightDirections(12, 2, 15.0, 40.0));
  const auto plain = lumevo_synth::renderBumpyDome(lights, 64, 48, 2);
  const auto same = lumevo_synth::renderBumpyDome(
      lights, 64, 48, 2, lumevo_synth::SceneEffects());
  ASSERT_EQ(plain.images.size(), same.images.size());
  for (size_t i = 0; i < plain.images.size(); ++i)
    EXPECT_EQ(cv::norm(plain.images[i], same.images[i], cv::NORM_INF), 0.0);
}

// The lobe is the renderer's Phong term: intensity x max(0, e . r)^power with
// r the mirror reflection of the light about the normal, e = (0, 0, 1).
TEST(phongLobe, MirrorDirectionGivesTheIntensity) {
  const cv::Vec3f up(0, 0, 1);
  struct Case {
    cv::Vec3f n, l;
    double expected;
  };
  const float s = std::sqrt(0.5f);
  const Case cases[] = {
      {up, up, 0.4},                                  // mirror into the camera
      {up, cv::Vec3f(s, 0, s), 0.0},                  // r = (-s, 0, s): e.r = s
      {cv::Vec3f(0, s, s), cv::Vec3f(0, 1, 0), 0.4},  // half vector normal
      {up, cv::Vec3f(1, 0, 0), 0.0},                  // grazing: n . l = 0
      {up, cv::Vec3f(0, 0, -1), 0.0}};                // behind
  for (const Case& c : cases) {
    double expected = c.expected;
    if (c.l == cv::Vec3f(s, 0, s)) expected = 0.4 * std::pow(s, 20.0);
    EXPECT_NEAR(lumevo_synth::phongLobe(c.n, c.l, 0.4, 20.0), expected, 1e-6);
  }
}

// A grazing light behind the dome leaves the ground on the far side dark,
// and only the effects' shadows do that; the lobe adds exactly its value on
// the flat ground, where the normal is the camera axis.
TEST(renderShaded, CastShadowsAndLobeOfKnownStrength) {
  const cv::Vec3f light = cv::normalize(cv::Vec3f(0.0f, 0.8f, 0.6f));
  cv::Mat heights = cv::Mat::zeros(40, 60, CV_32F);
  heights(cv::Rect(20, 10, 6, 20)).setTo(10.0f);  // a wall, 10 px tall
  const cv::Mat albedo(heights.size(), CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
  cv::Mat normals;
  lumevo_synth::SceneEffects effects;
  effects.castShadows = true;
  const auto shaded =
      lumevo_synth::renderShaded(heights, albedo, {light}, effects, normals);
  const auto plain =
      lumevo_synth::renderLambertian(heights, albedo, {light}, normals);
  // Left of the wall (towards -column, away from the light) within
  // 10 / (0.6 / 0.8) = 13.3 px: shadowed; beyond: lit.
  EXPECT_TRUE(lumevo_synth::castShadowAt(heights, 20, 16, light));
  EXPECT_FALSE(lumevo_synth::castShadowAt(heights, 20, 5, light));
  EXPECT_EQ(shaded[0].at<cv::Vec3b>(20, 16), cv::Vec3b(0, 0, 0));
  EXPECT_GT(plain[0].at<cv::Vec3b>(20, 16)[0], 50);
  EXPECT_EQ(shaded[0].at<cv::Vec3b>(20, 5), plain[0].at<cv::Vec3b>(20, 5));

  effects.castShadows = false;
  effects.specularIntensity = 0.2;
  effects.specularPower = 1.0;
  const auto shiny =
      lumevo_synth::renderShaded(heights, albedo, {light}, effects, normals);
  // Flat ground: n . l = 0.6, r = (0, -0.8, 0.6), e . r = 0.6.
  const double expected = 255.0 * (0.5 * 0.6 + 0.2 * 0.6);
  EXPECT_NEAR(shiny[0].at<cv::Vec3b>(5, 50)[1], expected, 0.51);
}

}  // namespace
