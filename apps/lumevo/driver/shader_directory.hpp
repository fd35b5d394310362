#pragma once

#include <string>

// Where the renderer reads its four shader files when --shaders is not
// given: beside the program, so that a build tree, an installed tree or a
// moved copy each finds its own. The candidates, in this order, are
// `<dir>/shaders` (the build tree) and `<dir>/../share/lumevo/shaders` (an
// installed prefix), <dir> being the directory of the executable; the first
// holding the shading program's vertex shader wins. When none does, the first
// candidate is returned, and the shader loader names the missing file.
std::string shaderDirectoryFor(const std::string& executableDirectory);

// Directory of the running executable (from /proc/self/exe), without a
// trailing '/'; "." when it cannot be found.
std::string executableDirectory();
