#pragma once

#include <GL/glew.h>

// Compiles and links a vertex and a fragment shader file into a program.
// Needs a current context with GLEW initialised. Returns 0 only when the
// vertex shader file cannot be opened; otherwise a new program name, linked or
// not (the info logs printed on standard output are the diagnostics). The
// caller owns the program.
GLuint LoadShaders(const char* vertex_file_path,
                   const char* fragment_file_path);
