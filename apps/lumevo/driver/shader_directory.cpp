/*
 * Finds the running program's directory and, from it, the shader directory to use.
 */
#include "shader_directory.hpp"

#include <unistd.h>

#include <vector>

#include "file_io.hpp"

std::string shaderDirectoryFor(const std::string& executableDirectory) {
  const std::vector<std::string> candidates = {
      executableDirectory + "/shaders",
      executableDirectory + "/../share/lumevo/shaders",
  };
  for (const std::string& candidate : candidates) {
    if (isRegularFile(candidate + "/ShadowMapping.vertexshader")) {
      return candidate;
    }
  }
  return candidates.front();
}

std::string executableDirectory() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminating zero and cuts long paths silently, so a result filling all 4096
  // bytes counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return ".";
  const std::string path(buffer.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A program directly under the root keeps its slash: "/lumevo" gives "/".
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}
