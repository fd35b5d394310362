// Feeds arbitrary text to the OBJ parser, then indexes what it returns: the
// indexed mesh must rebuild every corner.

#include <cmath>
#include <cstring>
#include <vector>

#include "common/objloader.hpp"
#include "common/vboindexer.hpp"
#include "fuzz/fuzz_stream.hpp"

namespace {

bool sameBytes(const glm::vec3& a, const glm::vec3& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}
bool sameBytes(const glm::vec2& a, const glm::vec2& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// A merged corner lies within the tolerance of its vertex; a NaN or infinite
// one is never merged, so it is its own vertex.
bool near(float a, float b) {
  return std::fabs(a - b) < 0.01f || memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = openInput(data, size, "r");
  if (file == nullptr) return 0;
  // One entry already there: a failed call must leave it alone, a
  // successful one append after it.
  std::vector<glm::vec3> vertices(1, glm::vec3(-7));
  std::vector<glm::vec2> uvs(1, glm::vec2(-7));
  std::vector<glm::vec3> normals(1, glm::vec3(-7));
  const bool loaded = parseOBJ(file, "fuzz.obj", vertices, uvs, normals);
  fclose(file);

  FUZZ_EXPECT(vertices.size() == uvs.size() && uvs.size() == normals.size());
  if (!loaded) {
    FUZZ_EXPECT(vertices.size() == 1);
    return 0;
  }
  FUZZ_EXPECT((vertices.size() - 1) % 3 == 0);

  std::vector<unsigned short> indices;
  std::vector<glm::vec3> outVertices, outNormals;
  std::vector<glm::vec2> outUvs;
  indexVBO(vertices, uvs, normals, indices, outVertices, outUvs, outNormals);
  FUZZ_EXPECT(indices.size() == vertices.size());
  for (size_t k = 0; k < indices.size(); ++k) {
    FUZZ_EXPECT(indices[k] < outVertices.size());
    FUZZ_EXPECT(sameBytes(outVertices[indices[k]], vertices[k]));
    FUZZ_EXPECT(sameBytes(outUvs[indices[k]], uvs[k]));
    FUZZ_EXPECT(sameBytes(outNormals[indices[k]], normals[k]));
  }

  // The tolerant search is quadratic; the inputs the fuzzer tries are small.
  std::vector<glm::vec3> tangents(vertices.size(), glm::vec3(1, 0, 0));
  std::vector<unsigned short> tbnIndices;
  std::vector<glm::vec3> tbnVertices, tbnNormals, tbnTangents, tbnBitangents;
  std::vector<glm::vec2> tbnUvs;
  indexVBO_TBN(vertices,
               uvs,
               normals,
               tangents,
               tangents,
               tbnIndices,
               tbnVertices,
               tbnUvs,
               tbnNormals,
               tbnTangents,
               tbnBitangents);
  // No comparison with the exact variant's vertex count: corners with an
  // infinite or NaN component never match in the tolerant search, however
  // alike their bytes.
  FUZZ_EXPECT(tbnIndices.size() == vertices.size());
  for (size_t k = 0; k < tbnIndices.size(); ++k) {
    const unsigned short i = tbnIndices[k];
    FUZZ_EXPECT(i < tbnVertices.size() && i < tbnTangents.size());
    for (int c = 0; c < 3; ++c)
      FUZZ_EXPECT(near(tbnVertices[i][c], vertices[k][c]));
  }
  return 0;
}
