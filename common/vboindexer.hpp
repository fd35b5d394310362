#pragma once

#include <glm/glm.hpp>
#include <map>
#include <vector>

// Turns a triangle list given corner by corner (parallel arrays, one entry per
// corner, as loadOBJ returns it) into distinct vertices plus 16-bit indices for
// an element array buffer. Every function appends to its output arrays and
// never clears them; the input arrays are read up to the length of the input
// positions: texture-coordinate or normal arrays shorter than that, or output
// arrays of different lengths, are reported on standard error and nothing is
// appended.
//
// The indices are 16 bits wide, so at most 65 536 vertices can be addressed.
// A corner that would need one more vertex is reported once on standard error
// and the call stops there: the outputs hold the corners before it, and no
// index ever wraps round.

// True when |a - b| < 0.01 (strict).
bool is_near(float a, float b);

// Looks, from index 0 upwards, for the first output vertex whose position,
// texture coordinate and normal are all within is_near of the candidate's.
// On success writes its index to result (left untouched otherwise).
bool getSimilarVertexIndex(glm::vec3& in_vertex,
                           glm::vec2& in_uv,
                           glm::vec3& in_normal,
                           std::vector<glm::vec3>& out_vertices,
                           std::vector<glm::vec2>& out_uvs,
                           std::vector<glm::vec3>& out_normals,
                           unsigned short& result);

// The key of the exact indexer: 32 bytes with no padding, compared byte for
// byte, so there is no tolerance, 0.0 and -0.0 differ and a NaN matches only
// the very same bits.
struct PackedVertex {
  glm::vec3 position;
  glm::vec2 uv;
  glm::vec3 normal;
  bool operator<(const PackedVertex that) const;
};

bool getSimilarVertexIndex_fast(
    PackedVertex& packed,
    std::map<PackedVertex, unsigned short>& VertexToOutIndex,
    unsigned short& result);

// Tolerant variant: linear search with is_near, quadratic in the mesh size.
void indexVBO_slow(std::vector<glm::vec3>& in_vertices,
                   std::vector<glm::vec2>& in_uvs,
                   std::vector<glm::vec3>& in_normals,
                   std::vector<unsigned short>& out_indices,
                   std::vector<glm::vec3>& out_vertices,
                   std::vector<glm::vec2>& out_uvs,
                   std::vector<glm::vec3>& out_normals);

// Exact variant: one map search per corner. The map is local to the call, so
// vertices already in the output arrays are never matched.
void indexVBO(std::vector<glm::vec3>& in_vertices,
              std::vector<glm::vec2>& in_uvs,
              std::vector<glm::vec3>& in_normals,
              std::vector<unsigned short>& out_indices,
              std::vector<glm::vec3>& out_vertices,
              std::vector<glm::vec2>& out_uvs,
              std::vector<glm::vec3>& out_normals);

// Tolerant variant with tangent frames. Tangents and bitangents take no part
// in the search; a merged corner adds its tangent and bitangent to those of
// the vertex it joins (plain sums, neither normalised nor averaged).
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
                  std::vector<glm::vec3>& out_bitangents);
