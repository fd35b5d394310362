#include "common/shader.hpp"

GLuint LoadShaders(const char*, const char*) { return 0; }
