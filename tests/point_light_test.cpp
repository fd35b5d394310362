/*
 * Pins down the arithmetic of a point light's shading: clip, magnitude and normalise first, then
 * GetPointLight, whose expected values rest on them. The shading cases share the light built by
 * makeLight and run through one parameterised test that compares each colour channel with a
 * hand-worked result. The expected values put the viewer along +z, with the half vector lying
 * between the light direction and the viewer.
 */
#include "point_light.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Used only as an input: NaN compares unequal even to itself, so it could not serve as an expected
// value with EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();
// Single-precision results of a few operations on values of order 1.
const float kTolerance = 1e-6f;

// The second NaN case, with bounds -2 and 5, tells the lower bound apart from a fixed 0. Exact
// comparison is right here because each result is one of the arguments.
TEST(clip, BoundsTheValueAndMapsNaNToTheLowerBound) {
  struct Case {
    float n, lower, upper, expected;
  };
  for (const Case& c : {Case{kNaN, 0, 1, 0},
                        Case{2, 0, 1, 1},
                        Case{-3, 0, 1, 0},
                        Case{0.25f, 0, 1, 0.25f},
                        Case{kInfinity, 0, 1, 1},
                        Case{-kInfinity, 0, 1, 0},
                        Case{kNaN, -2, 5, -2}}) {
    EXPECT_EQ(clip(c.n, c.lower, c.upper), c.expected)
        << c.n << " in [" << c.lower << ", " << c.upper << "]";
  }
}

// The squares of 3, 4 and 12 add up to 169, whose root is exactly 13, so no tolerance is needed.
TEST(magnitude, IsTheEuclideanLength) {
  EXPECT_EQ(magnitude(cv::Vec3f(3, 4, 12)), 13.0f);
  EXPECT_EQ(magnitude(cv::Vec3f(0, 0, 0)), 0.0f);
  EXPECT_EQ(magnitude(cv::Vec3f(-1, 0, 0)), 1.0f);
}

TEST(normalise, ScalesByTheReciprocalOfTheMagnitude) {
  const cv::Vec3f v(3, 4, 12);
  // 1/13 has no exact binary form, so multiplying by it can differ in the last bit from dividing
  // by 13.
  const float reciprocal = 1.0f / 13.0f;
  const cv::Vec3f n = normalise(v);
  // Multiplying by the rounded reciprocal, not dividing by 13, bit for bit.
  EXPECT_EQ(n[0], 3.0f * reciprocal);
  EXPECT_EQ(n[1], 4.0f * reciprocal);
  EXPECT_EQ(n[2], 12.0f * reciprocal);
  EXPECT_NEAR(magnitude(n), 1.0f, kTolerance);

  // A zero vector is not caught: its reciprocal length is infinite, and 0 times infinity is NaN in
  // each component. Code that normalises a possible zero vector has to deal with that afterwards.
  const cv::Vec3f zero = normalise(cv::Vec3f(0, 0, 0));
  for (int c = 0; c < 3; ++c)
    EXPECT_FALSE(std::isfinite(zero[c])) << "component " << c;
}

// Colours are fixed and only the powers vary, so a case's expected values follow from its two
// arguments. With powers 2 and 3, full light gives diffuse (20, 40, 60) and specular (1.5, 3, 6).
PointLight makeLight(float diffusePower, float specularPower) {
  PointLight light;
  light.position = cv::Vec3f(0, 0, 0);
  light.diffuseColor = cv::Vec3f(10, 20, 30);
  light.diffusePower = diffusePower;
  light.specularColor = cv::Vec3f(0.5f, 1, 2);
  light.specularPower = specularPower;
  return light;
}

// The light, direction and normal are inputs; the last two vectors are the expected result.
struct ShadingCase {
  const char* name;
  PointLight light;
  cv::Vec3f lightDirection;
  cv::Vec3f normal;
  cv::Vec3f diffuse;
  cv::Vec3f specular;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ShadingCase. A
// failing case is then shown by name instead of as raw bytes.
void PrintTo(const ShadingCase& c, std::ostream* os) { *os << c.name; }

class GetPointLightTest : public ::testing::TestWithParam<ShadingCase> {};

TEST_P(GetPointLightTest, GivesTheDiffuseAndSpecularTerms) {
  const ShadingCase& c = GetParam();
  const Lighting lighting = GetPointLight(c.light, c.lightDirection, c.normal);
  for (int k = 0; k < 3; ++k) {
    // Relative above 1 and absolute below: an expected 60 may be off by 6e-5, an expected 0 by
    // 1e-6. A NaN result fails, since no comparison with it holds.
    EXPECT_NEAR(lighting.diffuse[k],
                c.diffuse[k],
                kTolerance * std::max(1.0f, std::abs(c.diffuse[k])))
        << "diffuse channel " << k;
    EXPECT_NEAR(lighting.specular[k],
                c.specular[k],
                kTolerance * std::max(1.0f, std::abs(c.specular[k])))
        << "specular channel " << k;
  }
}

// Light colours (10, 20, 30) and (0.5, 1, 2); powers p and q as named.
const float kHalfAngle = std::sqrt(0.5f);  // cos 45 degrees
// Same colours and powers as the first case, so any influence of the distance would show as a
// different result.
const PointLight kFarLight = [] {
  PointLight light = makeLight(2, 3);
  light.position = cv::Vec3f(1e6f, -4e5f, 7);
  return light;
}();

// The specular power is a plain factor, not an exponent: with power 3, the perpendicular light
// gives 0.5 * 3 * cos 45 degrees, not its cube. For the oblique light, L + V = (0.866, 0, 1.5) has
// length 1.732, so N.H = 0.866 and the specular term is (0.433, 0.866, 1.732).
INSTANTIATE_TEST_SUITE_P(
    Cases,
    GetPointLightTest,
    ::testing::Values(
        // Along z: diffuse = c p, specular = s q.
        ShadingCase{"UnitAlongZ",
                    makeLight(2, 3),
                    {0, 0, 1},
                    {0, 0, 1},
                    {20, 40, 60},
                    {1.5f, 3, 6}},
        // The position is carried, never read: no fall-off with distance.
        ShadingCase{"PositionIgnored",
                    kFarLight,
                    {0, 0, 1},
                    {0, 0, 1},
                    {20, 40, 60},
                    {1.5f, 3, 6}},
        // diffusePower switches the whole light off, specular included.
        ShadingCase{"DiffusePowerZero",
                    makeLight(0, 3),
                    {0, 0, 1},
                    {0, 0, 1},
                    {0, 0, 0},
                    {0, 0, 0}},
        ShadingCase{"DiffusePowerNegative",
                    makeLight(-1, 3),
                    {0, 0, 1},
                    {0, 0, 1},
                    {0, 0, 0},
                    {0, 0, 0}},
        ShadingCase{"DiffusePowerNaN",
                    makeLight(kNaN, 3),
                    {0, 0, 1},
                    {0, 0, 1},
                    {0, 0, 0},
                    {0, 0, 0}},
        // Grazing light: no diffuse, yet N.H = cos 45 degrees of specular.
        ShadingCase{"LightPerpendicular",
                    makeLight(2, 3),
                    {1, 0, 0},
                    {0, 0, 1},
                    {0, 0, 0},
                    {1.5f * kHalfAngle, 3 * kHalfAngle, 6 * kHalfAngle}},
        // Light behind the surface: L = (0, 0.6, -0.8), H = (0, 3, 1)/sqrt 10.
        ShadingCase{"LightBehind",
                    makeLight(2, 1),
                    {0, 0.6f, -0.8f},
                    {0, 0, 1},
                    {0, 0, 0},
                    {0.5f / std::sqrt(10.0f),
                     1 / std::sqrt(10.0f),
                     2 / std::sqrt(10.0f)}},
        // L + V = 0: the half vector is NaN, which clip turns into 0.
        ShadingCase{"LightOppositeTheViewer",
                    makeLight(2, 3),
                    {0, 0, -1},
                    {0, 0, 1},
                    {0, 0, 0},
                    {0, 0, 0}},
        // Vectors longer than one: N.L = N.H = 2, clipped to 1.
        ShadingCase{"LongNormalClipped",
                    makeLight(2, 3),
                    {0, 0, 1},
                    {0, 0, 2},
                    {20, 40, 60},
                    {1.5f, 3, 6}},
        // Half-way light: N.L = cos 60 degrees, N.H = cos 30 degrees.
        ShadingCase{
            "Oblique",
            makeLight(1, 1),
            {std::sqrt(0.75f), 0, 0.5f},
            {0, 0, 1},
            {5, 10, 15},
            {0.5f * std::sqrt(0.75f), std::sqrt(0.75f), 2 * std::sqrt(0.75f)}}),
    [](const ::testing::TestParamInfo<ShadingCase>& info) {
      // Becomes part of the test's name, so each case name must be unique and made of letters,
      // digits or underscores.
      return std::string(info.param.name);
    });

// Repeats one table case with exact comparison, because the table's tolerance would also accept a
// tiny remainder instead of zero.
TEST(GetPointLight, OppositeTheViewerGivesFiniteZeros) {
  const Lighting lighting =
      GetPointLight(makeLight(2, 3), cv::Vec3f(0, 0, -1), cv::Vec3f(0, 0, 1));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(lighting.specular[k], 0.0f) << "a NaN here would compare unequal";
    EXPECT_EQ(lighting.diffuse[k], 0.0f);
  }
}

TEST(Lighting, DefaultIsDark) {
  const Lighting lighting;
  EXPECT_EQ(lighting.diffuse, cv::Vec3f(0, 0, 0));
  EXPECT_EQ(lighting.specular, cv::Vec3f(0, 0, 0));
  PointLight light;  // the two scalars are left unset by design
  // Only the vectors are checked; reading the two unset powers would be undefined, so code that
  // creates a light must assign them before shading with it.
  EXPECT_EQ(light.position, cv::Vec3f(0, 0, 0));
  EXPECT_EQ(light.diffuseColor, cv::Vec3f(0, 0, 0));
  EXPECT_EQ(light.specularColor, cv::Vec3f(0, 0, 0));
}

}  // namespace
