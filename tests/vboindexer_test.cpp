#include "common/vboindexer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using lumevo_test::captureStderr;

// The three indexers behind one signature, so one table runs them all.
enum class Variant { Slow, Exact, TBN };

std::string variantName(Variant variant) {
  switch (variant) {
    case Variant::Slow:
      return "indexVBO_slow";
    case Variant::Exact:
      return "indexVBO";
    case Variant::TBN:
      return "indexVBO_TBN";
  }
  return "";
}

struct Corners {
  std::vector<glm::vec3> positions;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> normals;
  std::vector<glm::vec3> tangents;
  std::vector<glm::vec3> bitangents;

  void add(glm::vec3 position,
           glm::vec2 uv = glm::vec2(0.25f, 0.5f),
           glm::vec3 normal = glm::vec3(0, 0, 1),
           glm::vec3 tangent = glm::vec3(1, 0, 0),
           glm::vec3 bitangent = glm::vec3(0, 1, 0)) {
    positions.push_back(position);
    uvs.push_back(uv);
    normals.push_back(normal);
    tangents.push_back(tangent);
    bitangents.push_back(bitangent);
  }
};

struct Indexed {
  std::vector<unsigned short> indices;
  std::vector<glm::vec3> positions;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> normals;
  std::vector<glm::vec3> tangents;
  std::vector<glm::vec3> bitangents;
};

void run(Variant variant, Corners& in, Indexed& out) {
  switch (variant) {
    case Variant::Slow:
      indexVBO_slow(in.positions,
                    in.uvs,
                    in.normals,
                    out.indices,
                    out.positions,
                    out.uvs,
                    out.normals);
      break;
    case Variant::Exact:
      indexVBO(in.positions,
               in.uvs,
               in.normals,
               out.indices,
               out.positions,
               out.uvs,
               out.normals);
      break;
    case Variant::TBN:
      indexVBO_TBN(in.positions,
                   in.uvs,
                   in.normals,
                   in.tangents,
                   in.bitangents,
                   out.indices,
                   out.positions,
                   out.uvs,
                   out.normals,
                   out.tangents,
                   out.bitangents);
      break;
  }
}

// Every index must name the vertex it stands for: the outputs rebuild the
// input corners (up to the tolerance for the tolerant variants).
void expectRebuildsCorners(Variant variant,
                           const Corners& in,
                           const Indexed& out) {
  ASSERT_EQ(out.indices.size(), in.positions.size());
  const float tolerance = variant == Variant::Exact ? 0.0f : 0.01f;
  for (size_t k = 0; k < in.positions.size(); ++k) {
    const unsigned short i = out.indices[k];
    ASSERT_LT(i, out.positions.size());
    for (int c = 0; c < 3; ++c) {
      if (std::isnan(in.positions[k][c])) continue;
      EXPECT_LE(std::fabs(out.positions[i][c] - in.positions[k][c]), tolerance)
          << "corner " << k;
      EXPECT_LE(std::fabs(out.normals[i][c] - in.normals[k][c]), tolerance)
          << "corner " << k;
    }
    for (int c = 0; c < 2; ++c) {
      EXPECT_LE(std::fabs(out.uvs[i][c] - in.uvs[k][c]), tolerance)
          << "corner " << k;
    }
  }
  EXPECT_EQ(out.uvs.size(), out.positions.size());
  EXPECT_EQ(out.normals.size(), out.positions.size());
}

struct MergeCase {
  const char* name;
  Corners corners;
  // Expected indices for the tolerant variants and for the exact one.
  std::vector<unsigned short> tolerantIndices;
  std::vector<unsigned short> exactIndices;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

Corners sharedEdge() {
  Corners c;
  const glm::vec3 a(0, 0, 0), b(1, 0, 0), cc(0, 1, 0), d(1, 1, 0);
  for (glm::vec3 p : {a, b, cc, cc, b, d}) c.add(p, glm::vec2(p.x, p.y));
  return c;
}

Corners twoCorners(glm::vec3 first, glm::vec3 second) {
  Corners c;
  c.add(first);
  c.add(second);
  return c;
}

Corners nanCorners() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Corners c;
  c.add(glm::vec3(nan, 0, 0));
  c.add(glm::vec3(nan, 0, 0));
  c.add(glm::vec3(0, 0, 0));
  c.add(glm::vec3(nan, 0, 0));
  return c;
}

std::vector<MergeCase> mergeCases() {
  return {
      {"SharedEdge", sharedEdge(), {0, 1, 2, 2, 1, 3}, {0, 1, 2, 2, 1, 3}},
      {"CloseWithinTolerance",
       twoCorners({1, 2, 3}, {1.005f, 2, 3}),
       {0, 0},
       {0, 1}},
      {"ExactlyTheToleranceApart",
       twoCorners({0, 2, 3}, {0.01f, 2, 3}),
       {0, 1},
       {0, 1}},
      {"SignedZeros", twoCorners({0.0f, 1, 1}, {-0.0f, 1, 1}), {0, 0}, {0, 1}},
      {"NaNMatchesNothingOrItsOwnBytes",
       nanCorners(),
       {0, 1, 2, 3},
       {0, 0, 1, 0}},
      {"EmptyInput", Corners(), {}, {}},
  };
}

class IndexVBOMergeTest
    : public testing::TestWithParam<std::tuple<Variant, MergeCase>> {};

TEST_P(IndexVBOMergeTest, MergesAsItsComparisonSays) {
  const Variant variant = std::get<0>(GetParam());
  MergeCase c = std::get<1>(GetParam());
  Indexed out;
  run(variant, c.corners, out);
  const std::vector<unsigned short>& expected =
      variant == Variant::Exact ? c.exactIndices : c.tolerantIndices;
  EXPECT_EQ(out.indices, expected);
  size_t vertices = 0;
  for (unsigned short i : expected)
    vertices = std::max<size_t>(vertices, i + 1u);
  EXPECT_EQ(out.positions.size(), vertices);
  expectRebuildsCorners(variant, c.corners, out);
  if (variant == Variant::TBN) {
    EXPECT_EQ(out.tangents.size(), vertices);
    EXPECT_EQ(out.bitangents.size(), vertices);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    IndexVBOMergeTest,
    testing::Combine(
        testing::Values(Variant::Slow, Variant::Exact, Variant::TBN),
        testing::ValuesIn(mergeCases())),
    [](const testing::TestParamInfo<std::tuple<Variant, MergeCase>>& info) {
      return variantName(std::get<0>(info.param)) + "_" +
             std::get<1>(info.param).name;
    });

// Each of the eight compared components, nudged by 0.005 (merged by the
// tolerant variants) and by exactly 0.01 (kept apart by all).
class ComponentToleranceTest
    : public testing::TestWithParam<std::tuple<Variant, int>> {};

TEST_P(ComponentToleranceTest, EveryComponentIsCompared) {
  const Variant variant = std::get<0>(GetParam());
  const int component = std::get<1>(GetParam());
  for (float delta : {0.005f, 0.01f}) {
    Corners in;
    glm::vec3 position(0), normal(0);
    glm::vec2 uv(0);
    in.add(position, uv, normal);
    if (component < 3) {
      position[component] = delta;
    } else if (component < 5) {
      uv[component - 3] = delta;
    } else {
      normal[component - 5] = delta;
    }
    in.add(position, uv, normal);
    Indexed out;
    run(variant, in, out);
    const bool merged = variant != Variant::Exact && delta < 0.01f;
    EXPECT_EQ(out.indices,
              (merged ? std::vector<unsigned short>{0, 0}
                      : std::vector<unsigned short>{0, 1}))
        << "component " << component << " moved by " << delta;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Components,
    ComponentToleranceTest,
    testing::Combine(
        testing::Values(Variant::Slow, Variant::Exact, Variant::TBN),
        testing::Range(0, 8)),
    [](const testing::TestParamInfo<std::tuple<Variant, int>>& info) {
      return variantName(std::get<0>(info.param)) + "_component" +
             std::to_string(std::get<1>(info.param));
    });

TEST(is_near, StrictSinglePrecisionTolerance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float a, b;
    bool near;
  } cases[] = {
      {0.0f, 0.0f, true},
      {0.0f, -0.0f, true},
      {0.0f, 0.0099f, true},
      {0.0f, 0.01f, false},
      {0.01f, 0.0f, false},
      {-0.005f, 0.004f, true},
      {1.0f, 2.0f, false},
      {nan, nan, false},
      {nan, 0.0f, false},
      {inf, inf, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_near(c.a, c.b), c.near) << c.a << " vs " << c.b;
  }
}

TEST(getSimilarVertexIndex, ReturnsTheLowestMatchAndLeavesResultOnAMiss) {
  std::vector<glm::vec3> positions = {
      {5, 5, 5}, {1.004f, 0, 0}, {1.0f, 0, 0}, {0.996f, 0, 0}};
  std::vector<glm::vec2> uvs(4, glm::vec2(0));
  std::vector<glm::vec3> normals(4, glm::vec3(0, 0, 1));
  glm::vec3 position(1, 0, 0), normal(0, 0, 1);
  glm::vec2 uv(0);
  unsigned short result = 99;
  EXPECT_TRUE(getSimilarVertexIndex(
      position, uv, normal, positions, uvs, normals, result));
  EXPECT_EQ(result, 1);

  glm::vec3 far(3, 0, 0);
  result = 99;
  EXPECT_FALSE(
      getSimilarVertexIndex(far, uv, normal, positions, uvs, normals, result));
  EXPECT_EQ(result, 99);
}

// The tolerant variants search the vertices already in the outputs too, and
// take the lowest of several that match.
TEST(indexVBO_slow, AppendsAndMatchesTheLowestExistingVertex) {
  for (Variant variant : {Variant::Slow, Variant::TBN}) {
    Indexed out;
    for (float x : {5.0f, 1.004f, 1.0f, 0.996f}) {
      out.positions.push_back(glm::vec3(x, 0, 0));
      out.uvs.push_back(glm::vec2(0.25f, 0.5f));
      out.normals.push_back(glm::vec3(0, 0, 1));
      out.tangents.push_back(glm::vec3(0));
      out.bitangents.push_back(glm::vec3(0));
    }
    out.indices = {7};
    Corners in;
    in.add(glm::vec3(1, 0, 0));
    in.add(glm::vec3(9, 0, 0));
    run(variant, in, out);
    EXPECT_EQ(out.indices, (std::vector<unsigned short>{7, 1, 4}))
        << variantName(variant);
    EXPECT_EQ(out.positions.size(), 5u);
    EXPECT_EQ(out.positions[4], glm::vec3(9, 0, 0));
  }
}

// The exact variant's map lives for one call: vertices already in the outputs
// are not matched, and new ones are numbered after them.
TEST(indexVBO, AppendsAfterExistingVerticesWithoutMatchingThem) {
  Corners in = sharedEdge();
  Indexed out;
  run(Variant::Exact, in, out);
  run(Variant::Exact, in, out);
  EXPECT_EQ(out.indices,
            (std::vector<unsigned short>{0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7}));
  EXPECT_EQ(out.positions.size(), 8u);
}

TEST(indexVBO_TBN, SumsTheTangentFramesOfMergedCorners) {
  Corners in;
  in.add({0, 0, 0}, {0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0.5f, 0});
  in.add({1, 0, 0}, {1, 0}, {0, 0, 1}, {7, 7, 7}, {7, 7, 7});
  in.add({0.004f, 0, 0}, {0, 0}, {0, 0, 1}, {0, 2, 0}, {0, 0.5f, 0});
  in.add({0, 0.003f, 0}, {0, 0.002f}, {0, 0, 1}, {0, 0, 3}, {1, 0, 0});
  Indexed out;
  run(Variant::TBN, in, out);
  EXPECT_EQ(out.indices, (std::vector<unsigned short>{0, 1, 0, 0}));
  ASSERT_EQ(out.tangents.size(), 2u);
  EXPECT_EQ(out.tangents[0], glm::vec3(1, 2, 3));
  EXPECT_EQ(out.bitangents[0], glm::vec3(1, 1, 0));
  EXPECT_EQ(out.tangents[1], glm::vec3(7, 7, 7));
  // The first corner's attributes stand for the merged vertex.
  EXPECT_EQ(out.positions[0], glm::vec3(0, 0, 0));
}

TEST(PackedVertex, EquivalentExactlyWhenAllBytesAgree) {
  const PackedVertex a = {{1, 2, 3}, {0.5f, 0.25f}, {0, 0, 1}};
  PackedVertex same = a;
  PackedVertex negativeZero = a;
  negativeZero.normal.x = -0.0f;
  PackedVertex nearby = a;
  nearby.uv.y = std::nextafter(0.25f, 1.0f);
  EXPECT_FALSE(a < same);
  EXPECT_FALSE(same < a);
  for (const PackedVertex& other : {negativeZero, nearby}) {
    EXPECT_NE(a < other, other < a) << "distinct keys are ordered one way";
  }
}

// 16-bit indices address 65 536 vertices: the 65 537th new vertex stops the
// call with one message, and every index written still names its vertex.
// The stop falls inside a triangle (65 536 is not a multiple of 3), so the
// call takes back that triangle's corner and the vertex it added: the index
// list holds whole triangles only.
TEST(indexVBO, StopsBeforeAnIndexWouldWrap) {
  Corners in;
  for (int i = 0; i < 65536 + 3; ++i)
    in.add(glm::vec3(static_cast<float>(i), 0, 0));
  Indexed out;
  const std::string err = captureStderr([&] { run(Variant::Exact, in, out); });
  ASSERT_EQ(out.positions.size(), 65535u);
  ASSERT_EQ(out.indices.size(), 65535u);
  for (size_t i = 0; i < out.indices.size(); ++i) ASSERT_EQ(out.indices[i], i);
  EXPECT_NE(err.find("indexVBO: more than 65536 vertices"), std::string::npos)
      << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

TEST(indexVBO, ExactlyTheAddressableVerticesFit) {
  Corners in;
  for (int i = 0; i < 65536; ++i)
    in.add(glm::vec3(static_cast<float>(i), 0, 0));
  in.add(glm::vec3(65535.0f, 0, 0));  // a repeat needs no new vertex
  Indexed out;
  const std::string err = captureStderr([&] { run(Variant::Exact, in, out); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(out.indices.size(), 65537u);
  EXPECT_EQ(out.indices.back(), 65535);
}

// The tolerant variants search quadratically, so the outputs start full.
TEST(indexVBO_slow, StopsBeforeAnIndexWouldWrap) {
  for (Variant variant : {Variant::Slow, Variant::TBN}) {
    Indexed out;
    for (int i = 0; i < 65536; ++i) {
      out.positions.push_back(glm::vec3(static_cast<float>(i), 0, 0));
      out.uvs.push_back(glm::vec2(0.25f, 0.5f));
      out.normals.push_back(glm::vec3(0, 0, 1));
      out.tangents.push_back(glm::vec3(0));
      out.bitangents.push_back(glm::vec3(0));
    }
    Corners in;
    in.add(glm::vec3(65535.0f, 0, 0));
    in.add(glm::vec3(-1.0f, 0, 0));
    in.add(glm::vec3(3.0f, 0, 0));
    const std::string err = captureStderr([&] { run(variant, in, out); });
    // The first corner matched vertex 65535, but its triangle could not be
    // finished: it is taken back, and so is the tangent it added.
    EXPECT_EQ(out.indices, (std::vector<unsigned short>{}))
        << variantName(variant);
    EXPECT_EQ(out.positions.size(), 65536u);
    EXPECT_EQ(out.tangents.size(), 65536u);
    EXPECT_EQ(out.tangents.back(), glm::vec3(0)) << variantName(variant);
    EXPECT_EQ(out.bitangents.back(), glm::vec3(0)) << variantName(variant);
    EXPECT_NE(err.find(variantName(variant) + ": more than 65536 vertices"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

// An overflow at the second or third corner of a triangle, in every variant:
// the indices already written for that triangle, the vertices it added and
// the tangents it summed are taken back, so the outputs end on the last
// whole triangle and a later call appends triangles of the right corners.
TEST(indexVBO, AnOverflowInsideATriangleRollsBackToTheLastWholeOne) {
  struct Case {
    const char* name;
    std::vector<float> corners;  // x of each corner; -1 names vertex 0
  };
  const Case cases[] = {
      {"third corner", {-1.0f, 1e6f, 2e6f}},
      {"second corner", {1e6f, 2e6f, 3e6f}},
      {"second corner of the second triangle",
       {-1.0f, -1.0f, -1.0f, 1e6f, 2e6f, 3e6f}},
  };
  for (Variant variant : {Variant::Slow, Variant::Exact, Variant::TBN}) {
    for (const Case& c : cases) {
      Indexed out;
      for (int i = 0; i < 65535; ++i) {
        out.positions.push_back(glm::vec3(static_cast<float>(i), 0, 0));
        out.uvs.push_back(glm::vec2(0.25f, 0.5f));
        out.normals.push_back(glm::vec3(0, 0, 1));
        out.tangents.push_back(glm::vec3(0));
        out.bitangents.push_back(glm::vec3(0));
      }
      Corners in;
      for (float x : c.corners) in.add(glm::vec3(x < 0 ? 0.0f : x, 0, 0));
      captureStderr([&] { run(variant, in, out); });
      const std::string what = variantName(variant) + ", " + c.name;
      // The exact variant's map starts empty, so its first "vertex 0" is a
      // new vertex; the tolerant ones find the one already there.
      const size_t whole = c.corners.size() == 6 ? 3 : 0;
      EXPECT_EQ(out.indices.size(), whole) << what;
      EXPECT_EQ(out.indices.size() % 3, 0u) << what;
      EXPECT_LE(out.positions.size(), 65536u) << what;
      EXPECT_EQ(out.positions.size(), out.uvs.size()) << what;
      if (variant == Variant::TBN) {
        EXPECT_EQ(out.positions.size(), out.tangents.size()) << what;
      }
      for (unsigned short index : out.indices) {
        EXPECT_EQ(out.positions[index], glm::vec3(0)) << what;
      }
      if (variant == Variant::TBN) {
        EXPECT_EQ(out.tangents[0], glm::vec3(static_cast<float>(whole), 0, 0))
            << what;
      }
    }
  }
}

// Arrays the corners are read from in parallel must be long enough; arrays
// that an index names together must agree. Otherwise nothing is appended.
TEST(indexVBO, RefusesArraysOfMismatchedLengths) {
  for (Variant variant : {Variant::Slow, Variant::Exact, Variant::TBN}) {
    for (int broken = 0; broken < 4; ++broken) {
      if (broken == 3 && variant != Variant::TBN) continue;
      Corners in = sharedEdge();
      Indexed out;
      switch (broken) {
        case 0:
          in.uvs.pop_back();
          break;
        case 1:
          in.normals.resize(2);
          break;
        case 2:
          out.uvs.push_back(glm::vec2(0));
          break;
        case 3:
          in.tangents.pop_back();
          break;
      }
      const std::string err = captureStderr([&] { run(variant, in, out); });
      EXPECT_TRUE(out.indices.empty())
          << variantName(variant) << " case " << broken;
      EXPECT_TRUE(out.positions.empty())
          << variantName(variant) << " case " << broken;
      EXPECT_NE(err.find(variantName(variant) + ": "), std::string::npos)
          << err;
      EXPECT_NE(err.find("nothing indexed"), std::string::npos) << err;
    }
  }
}

}  // namespace
