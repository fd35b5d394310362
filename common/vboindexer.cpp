/*
 * Each of the three indexers runs the same loop over the input corners: check the array lengths,
 * note where a triangle begins, look for a matching vertex, then either reuse its index or append
 * the corner to every output array. The tolerant indexers search the caller's output arrays
 * themselves, so they can also join vertices that were there before the call, while the exact one
 * looks in a map it fills as it goes. The output arrays are the shared state, and their equal
 * length is what lets one index address them all. When a new vertex would exceed the 16-bit range,
 * the outputs are cut back to the start of the current triangle and the call ends.
 */
#include "common/vboindexer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <type_traits>

// Three floats, two floats and three floats of 4 bytes each make the 32. Padding bytes could hold
// different values in two equal vertices, and memcmp would then keep them apart.
static_assert(
    sizeof(PackedVertex) == 32 &&
        std::is_trivially_copyable<PackedVertex>::value,
    "PackedVertex is compared as 32 raw bytes, so it must have no padding");

namespace {

// One more than the largest unsigned short: the number of vertices a 16-bit
// index can address.
const size_t kAddressableVertices = 65536;

// The corners are read in parallel; shorter texture-coordinate or normal
// arrays would be read past their end.
bool inputsMatch(const char* function,
                 size_t corners,
                 size_t uvs,
                 size_t normals) {
  // Longer arrays pass, because the loops stop at corners and leave the excess unread: with 6
  // corners, 8 normals are accepted and 5 are not. Zero corners pass as well, and the loop then
  // does nothing.
  if (uvs >= corners && normals >= corners) return true;
  fprintf(stderr,
          "%s: %zu corners but only %zu texture coordinates and %zu normals; "
          "nothing indexed\n",
          function,
          corners,
          uvs,
          normals);
  return false;
}

// An index names the same entry in every output array, so they must start
// out of one length.
bool outputsMatch(const char* function, std::initializer_list<size_t> sizes) {
  // The smallest length equals the largest just when all are equal, so {4, 4, 4} passes and {4, 4,
  // 3} does not. The list must not be empty. Callers leave out the index array, which grows by one
  // per corner and not by one per vertex.
  if (std::min(sizes) == std::max(sizes)) return true;
  fprintf(stderr,
          "%s: the output arrays differ in length; nothing indexed\n",
          function);
  return false;
}

// A new vertex would get the index out_vertices.size(); beyond 65535 it would
// wrap round and silently point at another vertex.
bool roomForVertex(const char* function,
                   size_t outputVertices,
                   size_t corner,
                   size_t corners) {
  // The indexers ask this after a failed search and before they append, so full outputs still
  // accept corners that reuse a vertex. With 65535 vertices one more fits and gets index 65535;
  // with 65536 the corner is refused.
  if (outputVertices < kAddressableVertices) return true;
  // The count is rounded down to whole triangles because the caller then drops the unfinished one.
  // At corner 65536 the remainder is 1, so the message says 65535 corners were kept.
  fprintf(stderr,
          "%s: more than 65536 vertices do not fit 16-bit indices; stopped "
          "after %zu of %zu corners\n",
          function,
          corner - corner % 3,
          corners);
  return false;
}

// Where the current triangle began in the outputs: an overflow inside a
// triangle takes back the corners of that triangle already indexed, and the
// vertices they added, so every index left forms whole triangles and what a
// caller appends afterwards still starts on a triangle boundary.
struct TriangleStart {
  // A position in the input arrays, whereas the two fields below are output lengths. They drift
  // apart once corners are merged or when the outputs were not empty at the start.
  size_t corner = 0;
  size_t indices = 0;
  size_t vertices = 0;

  // Has to run at the top of each pass, before the corner appends anything; otherwise the saved
  // lengths would already include part of the triangle. The second and third corners leave the
  // mark as it is.
  void markIfFirstCorner(size_t i,
                         const std::vector<unsigned short>& out_indices,
                         const std::vector<glm::vec3>& out_vertices) {
    if (i % 3 != 0) return;
    corner = i;
    indices = out_indices.size();
    // One length stands for all per-vertex arrays, since outputsMatch has made sure they start
    // equal and each new vertex grows them together.
    vertices = out_vertices.size();
  }
};

// The pack takes the remaining per-vertex arrays, two for the plain indexers and four for the
// tangent one. An array left out of the call would stay longer than the others, and outputsMatch
// would refuse the outputs next time.
template <typename... Arrays>
void rollBack(const TriangleStart& start,
              std::vector<unsigned short>& out_indices,
              std::vector<glm::vec3>& out_vertices,
              Arrays&... more) {
  out_indices.resize(start.indices);
  out_vertices.resize(start.vertices);
  (more.resize(start.vertices), ...);
}

}  // namespace

bool is_near(float a, float b) { return std::fabs(a - b) < 0.01f; }

bool getSimilarVertexIndex(glm::vec3& in_vertex,
                           glm::vec2& in_uv,
                           glm::vec3& in_normal,
                           std::vector<glm::vec3>& out_vertices,
                           std::vector<glm::vec2>& out_uvs,
                           std::vector<glm::vec3>& out_normals,
                           unsigned short& result) {
  // Only the entries present in all three arrays, and only those a 16-bit
  // index can name, are candidates.
  const size_t count = std::min({out_vertices.size(),
                                 out_uvs.size(),
                                 out_normals.size(),
                                 kAddressableVertices});
  // The first match ends the search, even if a later vertex lies closer. A corner containing a NaN
  // fails every test and so becomes a vertex of its own.
  for (size_t i = 0; i < count; i++) {
    if (is_near(in_vertex.x, out_vertices[i].x) &&
        is_near(in_vertex.y, out_vertices[i].y) &&
        is_near(in_vertex.z, out_vertices[i].z) &&
        is_near(in_uv.x, out_uvs[i].x) && is_near(in_uv.y, out_uvs[i].y) &&
        is_near(in_normal.x, out_normals[i].x) &&
        is_near(in_normal.y, out_normals[i].y) &&
        is_near(in_normal.z, out_normals[i].z)) {
      result = static_cast<unsigned short>(i);
      return true;
    }
  }
  return false;
}

// The test for > 0 reverses the byte order, which is still a strict ordering and so enough for
// std::map. Two keys count as equal when neither precedes the other, that is when memcmp gives 0.
// The order has no numeric meaning.
bool PackedVertex::operator<(const PackedVertex that) const {
  return std::memcmp(static_cast<const void*>(this),
                     static_cast<const void*>(&that),
                     sizeof(PackedVertex)) > 0;
}

bool getSimilarVertexIndex_fast(
    PackedVertex& packed,
    std::map<PackedVertex, unsigned short>& VertexToOutIndex,
    unsigned short& result) {
  // Unlike operator[], find adds no entry for a missing key, so the caller can insert it once the
  // new index is known.
  auto it = VertexToOutIndex.find(packed);
  if (it == VertexToOutIndex.end()) return false;
  result = it->second;
  return true;
}

void indexVBO_slow(std::vector<glm::vec3>& in_vertices,
                   std::vector<glm::vec2>& in_uvs,
                   std::vector<glm::vec3>& in_normals,
                   std::vector<unsigned short>& out_indices,
                   std::vector<glm::vec3>& out_vertices,
                   std::vector<glm::vec2>& out_uvs,
                   std::vector<glm::vec3>& out_normals) {
  const size_t corners = in_vertices.size();
  if (!inputsMatch(
          "indexVBO_slow", corners, in_uvs.size(), in_normals.size()) ||
      !outputsMatch(
          "indexVBO_slow",
          {out_vertices.size(), out_uvs.size(), out_normals.size()})) {
    return;
  }
  TriangleStart start;
  for (size_t i = 0; i < corners; i++) {
    start.markIfFirstCorner(i, out_indices, out_vertices);
    // Holds a value only after a successful search; the other branch must not read it.
    unsigned short index;
    if (getSimilarVertexIndex(in_vertices[i],
                              in_uvs[i],
                              in_normals[i],
                              out_vertices,
                              out_uvs,
                              out_normals,
                              index)) {
      out_indices.push_back(index);
    } else {
      if (!roomForVertex("indexVBO_slow", out_vertices.size(), i, corners)) {
        // With empty outputs and all corners distinct, corner 65536 is refused. Its triangle began
        // at corner 65535, so the outputs shrink to 65535 vertices and 65535 indices, which are
        // 21845 whole triangles.
        rollBack(start, out_indices, out_vertices, out_uvs, out_normals);
        return;
      }
      out_vertices.push_back(in_vertices[i]);
      out_uvs.push_back(in_uvs[i]);
      out_normals.push_back(in_normals[i]);
      // Taken after the append, so the new vertex is the last entry. If the outputs held 10
      // vertices before the call, the first new one gets index 10.
      out_indices.push_back(
          static_cast<unsigned short>(out_vertices.size() - 1));
    }
  }
}

void indexVBO(std::vector<glm::vec3>& in_vertices,
              std::vector<glm::vec2>& in_uvs,
              std::vector<glm::vec3>& in_normals,
              std::vector<unsigned short>& out_indices,
              std::vector<glm::vec3>& out_vertices,
              std::vector<glm::vec2>& out_uvs,
              std::vector<glm::vec3>& out_normals) {
  const size_t corners = in_vertices.size();
  if (!inputsMatch("indexVBO", corners, in_uvs.size(), in_normals.size()) ||
      !outputsMatch(
          "indexVBO",
          {out_vertices.size(), out_uvs.size(), out_normals.size()})) {
    return;
  }
  std::map<PackedVertex, unsigned short> VertexToOutIndex;
  TriangleStart start;
  for (size_t i = 0; i < corners; i++) {
    start.markIfFirstCorner(i, out_indices, out_vertices);
    PackedVertex packed = {in_vertices[i], in_uvs[i], in_normals[i]};
    unsigned short index;
    if (getSimilarVertexIndex_fast(packed, VertexToOutIndex, index)) {
      out_indices.push_back(index);
    } else {
      if (!roomForVertex("indexVBO", out_vertices.size(), i, corners)) {
        // The map may still name vertices removed here, which does no harm because it is discarded
        // on return.
        rollBack(start, out_indices, out_vertices, out_uvs, out_normals);
        return;
      }
      out_vertices.push_back(in_vertices[i]);
      out_uvs.push_back(in_uvs[i]);
      out_normals.push_back(in_normals[i]);
      unsigned short newindex =
          static_cast<unsigned short>(out_vertices.size() - 1);
      out_indices.push_back(newindex);
      // Later corners with the same 32 bytes now find this vertex. The index counts from the start
      // of the output array, earlier contents included, and not from the start of the map.
      VertexToOutIndex[packed] = newindex;
    }
  }
}

void indexVBO_TBN(std::vector<glm::vec3>& in_vertices,
                  std::vector<glm::vec2>& in_uvs,
                  std::vector<glm::vec3>& in_normals,
                  std::vector<glm::vec3>& in_tangents,
                  std::vector<glm::vec3>& in_bitangents,
                  std::vector<unsigned short>& out_indices,
                  std::vector<glm::vec3>& out_vertices,
                  std::vector<glm::vec2>& out_uvs,
                  std::vector<glm::vec3>& out_normals,
                  std::vector<glm::vec3>& out_tangents,
                  std::vector<glm::vec3>& out_bitangents) {
  const size_t corners = in_vertices.size();
  if (!inputsMatch("indexVBO_TBN", corners, in_uvs.size(), in_normals.size()) ||
      !outputsMatch("indexVBO_TBN",
                    {out_vertices.size(),
                     out_uvs.size(),
                     out_normals.size(),
                     out_tangents.size(),
                     out_bitangents.size()})) {
    return;
  }
  // inputsMatch covers texture coordinates and normals alone, so these two arrays need their own
  // check before the loop reads them in parallel.
  if (in_tangents.size() < corners || in_bitangents.size() < corners) {
    fprintf(stderr,
            "indexVBO_TBN: %zu corners but only %zu tangents and %zu "
            "bitangents; nothing indexed\n",
            corners,
            in_tangents.size(),
            in_bitangents.size());
    return;
  }
  TriangleStart start;
  for (size_t i = 0; i < corners; i++) {
    start.markIfFirstCorner(i, out_indices, out_vertices);
    unsigned short index;
    if (getSimilarVertexIndex(in_vertices[i],
                              in_uvs[i],
                              in_normals[i],
                              out_vertices,
                              out_uvs,
                              out_normals,
                              index)) {
      out_indices.push_back(index);
      // The index lies within the tangent arrays too, as they have the length of the arrays
      // searched. Vertices present before the call also gain these sums.
      out_tangents[index] += in_tangents[i];
      out_bitangents[index] += in_bitangents[i];
    } else {
      if (!roomForVertex("indexVBO_TBN", out_vertices.size(), i, corners)) {
        // The unfinished triangle's corners also added their tangents to
        // vertices that stay.
        for (size_t k = start.corner; k < i; ++k) {
          const unsigned short j =
              out_indices[start.indices + (k - start.corner)];
          // Vertices from start.vertices on were added by this triangle and are about to be
          // removed, so their sums need no correction.
          if (j < start.vertices) {
            out_tangents[j] -= in_tangents[k];
            out_bitangents[j] -= in_bitangents[k];
          }
        }
        rollBack(start,
                 out_indices,
                 out_vertices,
                 out_uvs,
                 out_normals,
                 out_tangents,
                 out_bitangents);
        return;
      }
      // A new vertex starts its sums with this corner's own tangent and bitangent. All five arrays
      // must grow together, or a later index would name different vertices in them.
      out_vertices.push_back(in_vertices[i]);
      out_uvs.push_back(in_uvs[i]);
      out_normals.push_back(in_normals[i]);
      out_tangents.push_back(in_tangents[i]);
      out_bitangents.push_back(in_bitangents[i]);
      out_indices.push_back(
          static_cast<unsigned short>(out_vertices.size() - 1));
    }
  }
}
