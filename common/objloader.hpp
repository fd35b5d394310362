#pragma once

#include <cstdio>
#include <glm/glm.hpp>
#include <vector>

// Reads a triangle mesh from a Wavefront OBJ file into three parallel,
// un-indexed arrays: one position, texture coordinate and normal per corner of
// every face, in file order. Only "v", "vt", "vn" and "f" lines are read (every
// other line is skipped), and a face must be written as three full v/vt/vn
// triples; a fourth corner is skipped, so a quad gives one triangle. A
// texture coordinate's second component is negated on reading. Faces are
// resolved at the end of the file, so they may refer forward.
//
// The arrays are appended to, never cleared; on failure they are left as they
// were. Messages go to standard output, as the loader's own progress does;
// when the file cannot be opened the call waits for one character on
// standard input before it returns false. A face index that is 0, negative
// or past the end of its list, or a read error, fails the whole call with one
// line on standard error.
bool loadOBJ(const char* path,
             std::vector<glm::vec3>& out_vertices,
             std::vector<glm::vec2>& out_uvs,
             std::vector<glm::vec3>& out_normals);

// The parser behind loadOBJ, on a stream the caller opened in text mode and
// closes; path is used only in messages. It neither prints the "Loading"
// line nor waits, so it runs on memory streams (fmemopen) too.
bool parseOBJ(FILE* file,
              const char* path,
              std::vector<glm::vec3>& out_vertices,
              std::vector<glm::vec2>& out_uvs,
              std::vector<glm::vec3>& out_normals);
