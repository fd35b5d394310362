#include "common/objloader.hpp"

#include <sys/stat.h>

#include <cstring>

namespace {

// OBJ indices count from 1 and are resolved against the whole file, so they
// can only be checked once it has been read. Relative (negative) indices are
// not supported.
bool indicesValid(const std::vector<int>& indices,
                  size_t available,
                  const char* kind,
                  const char* path) {
  for (int index : indices) {
    if (index < 1 || static_cast<size_t>(index) > available) {
      fprintf(stderr,
              "OBJ file %s: face %s index %d is not between 1 and %zu; nothing "
              "loaded\n",
              path,
              kind,
              index,
              available);
      return false;
    }
  }
  return true;
}

}  // namespace

bool parseOBJ(FILE* file,
              const char* path,
              std::vector<glm::vec3>& out_vertices,
              std::vector<glm::vec2>& out_uvs,
              std::vector<glm::vec3>& out_normals) {
  std::vector<int> vertexIndices, uvIndices, normalIndices;
  std::vector<glm::vec3> temp_vertices;
  std::vector<glm::vec2> temp_uvs;
  std::vector<glm::vec3> temp_normals;

  while (true) {
    // A longer first word is cut at 127 characters; the rest of it is then
    // skipped with the rest of its line, as any unknown word is.
    char lineHeader[128];
    if (fscanf(file, "%127s", lineHeader) == EOF) break;

    // Components missing from a line stay 0; how many were read is not
    // checked.
    if (strcmp(lineHeader, "v") == 0) {
      glm::vec3 vertex(0.0f);
      fscanf(file, "%f %f %f\n", &vertex.x, &vertex.y, &vertex.z);
      temp_vertices.push_back(vertex);
    } else if (strcmp(lineHeader, "vt") == 0) {
      glm::vec2 uv(0.0f);
      fscanf(file, "%f %f\n", &uv.x, &uv.y);
      // DDS textures store their rows top-down, so v is negated (a sign-bit
      // flip: 0 becomes -0) and sampled with repeat wrapping.
      uv.y = -uv.y;
      temp_uvs.push_back(uv);
    } else if (strcmp(lineHeader, "vn") == 0) {
      glm::vec3 normal(0.0f);
      fscanf(file, "%f %f %f\n", &normal.x, &normal.y, &normal.z);
      temp_normals.push_back(normal);
    } else if (strcmp(lineHeader, "f") == 0) {
      int vertexIndex[3], uvIndex[3], normalIndex[3];
      int matches = fscanf(file,
                           "%d/%d/%d %d/%d/%d %d/%d/%d\n",
                           &vertexIndex[0],
                           &uvIndex[0],
                           &normalIndex[0],
                           &vertexIndex[1],
                           &uvIndex[1],
                           &normalIndex[1],
                           &vertexIndex[2],
                           &uvIndex[2],
                           &normalIndex[2]);
      if (matches != 9) {
        puts(
            "File can't be read by our simple parser :-( Try exporting with "
            "other options");
        return false;
      }
      for (int corner = 0; corner < 3; corner++) {
        vertexIndices.push_back(vertexIndex[corner]);
        uvIndices.push_back(uvIndex[corner]);
        normalIndices.push_back(normalIndex[corner]);
      }
    } else {
      // Comments, objects, groups, smoothing and materials: skip the line.
      char stupidBuffer[1000];
      if (fgets(stupidBuffer, sizeof stupidBuffer, file) == nullptr) break;
    }
  }

  // A read error ends the scan as the end of the file does; it must not pass
  // for a complete mesh (a directory opens, but cannot be read).
  if (ferror(file)) {
    fprintf(stderr,
            "OBJ file %s could not be read to its end; nothing loaded\n",
            path);
    return false;
  }
  if (!indicesValid(vertexIndices, temp_vertices.size(), "position", path) ||
      !indicesValid(uvIndices, temp_uvs.size(), "texture-coordinate", path) ||
      !indicesValid(normalIndices, temp_normals.size(), "normal", path)) {
    return false;
  }

  for (size_t i = 0; i < vertexIndices.size(); i++) {
    out_vertices.push_back(temp_vertices[vertexIndices[i] - 1]);
    out_uvs.push_back(temp_uvs[uvIndices[i] - 1]);
    out_normals.push_back(temp_normals[normalIndices[i] - 1]);
  }
  return true;
}

bool loadOBJ(const char* path,
             std::vector<glm::vec3>& out_vertices,
             std::vector<glm::vec2>& out_uvs,
             std::vector<glm::vec3>& out_normals) {
  printf("Loading OBJ file %s...\n", path);

  // A FIFO or a device in its place would block the read forever; a
  // directory opens and then fails to read, as before.
  struct stat status;
  FILE* file = stat(path, &status) == 0 &&
                       (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
                   ? fopen(path, "r")
                   : nullptr;
  if (file == nullptr) {
    puts("Cannot open the file. Check if it is in the right directory.");
    // The message must be seen before the wait, also through a pipe.
    fflush(stdout);
    getchar();
    return false;
  }
  bool loaded = parseOBJ(file, path, out_vertices, out_uvs, out_normals);
  fclose(file);
  return loaded;
}
