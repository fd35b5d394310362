#include "common/shader.hpp"

#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

bool ReadShaderSource(const char* file_path, std::string& source) {
  source.clear();
  // Only a regular file: a FIFO in its place would block the read forever.
  struct stat status;
  if (stat(file_path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  std::ifstream stream(file_path, std::ios::in);
  if (!stream.is_open()) return false;
  std::string line;
  while (std::getline(stream, line)) {
    source += "\n";
    source += line;
  }
  return true;
}

void WaitForKeyIfInteractive() {
  if (isatty(fileno(stdin))) getchar();
}

namespace {

// Prints the shader's info log when the driver left one, errors or warnings.
void CompileShader(GLuint shader, const char* path, const std::string& source) {
  printf("Compiling shader: %s.\n", path);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, NULL);
  glCompileShader(shader);
  GLint log_length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &log_length);
  if (log_length > 0) {
    std::vector<char> log(static_cast<size_t>(log_length) + 1, '\0');
    glGetShaderInfoLog(shader, log_length, NULL, log.data());
    puts(log.data());
  }
}

}  // namespace

GLuint LoadShaders(const char* vertex_file_path,
                   const char* fragment_file_path) {
  GLuint vertex_shader = glCreateShader(GL_VERTEX_SHADER);
  GLuint fragment_shader = glCreateShader(GL_FRAGMENT_SHADER);

  std::string vertex_source;
  if (!ReadShaderSource(vertex_file_path, vertex_source)) {
    printf("Cannot open %s. Check if it is in the right directory.\n",
           vertex_file_path);
    // The shader objects are not needed on this path; deleting them keeps a
    // repeated failure from leaking names.
    glDeleteShader(vertex_shader);
    glDeleteShader(fragment_shader);
    // The message must be seen before the wait, also through a pipe.
    fflush(stdout);
    WaitForKeyIfInteractive();
    return 0;
  }
  // A missing fragment file is reported by its failing compile below.
  std::string fragment_source;
  ReadShaderSource(fragment_file_path, fragment_source);

  CompileShader(vertex_shader, vertex_file_path, vertex_source);
  CompileShader(fragment_shader, fragment_file_path, fragment_source);

  printf("Linking program.\n");
  GLuint program = glCreateProgram();
  glAttachShader(program, vertex_shader);
  glAttachShader(program, fragment_shader);
  glLinkProgram(program);
  GLint log_length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &log_length);
  if (log_length > 0) {
    std::vector<char> log(static_cast<size_t>(log_length) + 1, '\0');
    glGetProgramInfoLog(program, log_length, NULL, log.data());
    puts(log.data());
  }

  glDetachShader(program, vertex_shader);
  glDetachShader(program, fragment_shader);
  glDeleteShader(vertex_shader);
  glDeleteShader(fragment_shader);
  return program;
}
