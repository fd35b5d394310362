#pragma once

#include <GL/glew.h>

#include <string>

// Reads one character from standard input when it is a terminal, so that a
// message before a fatal set-up failure stays on screen for a person; a run
// fed from a pipe, a file or nothing goes on at once.
void WaitForKeyIfInteractive();

// Compiles and links a vertex and a fragment shader file into a program.
// Needs a current context with GLEW initialised. Returns 0 only when the
// vertex shader file cannot be opened (after printing why and, on a terminal,
// waiting for a key); otherwise a new program name, linked or
// not (the info logs printed on standard output are the diagnostics). The
// caller owns the program. Messages go through C standard I/O.
GLuint LoadShaders(const char* vertex_file_path,
                   const char* fragment_file_path);

// LoadShaders, printing the same lines; in addition, when the program is 0
// or does not link, `failure` receives what went wrong first in one line: the
// file that cannot be opened, or the file that does not compile (or the pair
// that does not link) with the first line of the driver's log.
GLuint LoadShadersExplained(const char* vertex_file_path,
                            const char* fragment_file_path,
                            std::string* failure);

// The source text LoadShaders hands to the compiler for one file: every line
// (line feed removed, a carriage return kept) preceded by a line feed, so the
// text starts with a line feed and has none after its last line. False, with
// `source` left empty, when the file cannot be opened.
bool ReadShaderSource(const char* file_path, std::string& source);
