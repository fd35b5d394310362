#include "common/shader.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

// The first non-empty line of a driver's info log, for a one-line message.
std::string FirstLogLine(const std::vector<char>& log) {
  std::string text(log.data());
  std::size_t start = text.find_first_not_of("\r\n");
  if (start == std::string::npos) return std::string();
  std::size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? end : end - start);
}

// Prints the shader's info log when the driver left one, errors or warnings.
// Returns whether it compiled; `first_line` gets the log's first line.
bool CompileShader(GLuint shader,
                   const char* path,
                   const std::string& source,
                   std::string& first_line) {
  printf("Compiling shader: %s.\n", path);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, NULL);
  glCompileShader(shader);
  GLint log_length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &log_length);
  first_line.clear();
  if (log_length > 0) {
    std::vector<char> log(static_cast<size_t>(log_length) + 1, '\0');
    glGetShaderInfoLog(shader, log_length, NULL, log.data());
    puts(log.data());
    first_line = FirstLogLine(log);
  }
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  return compiled == GL_TRUE;
}

std::string Explained(const std::string& what, const std::string& log_line) {
  return log_line.empty() ? what : what + ": " + log_line;
}

}  // namespace

GLuint LoadShaders(const char* vertex_file_path,
                   const char* fragment_file_path) {
  return LoadShadersExplained(vertex_file_path, fragment_file_path, nullptr);
}

GLuint LoadShadersExplained(const char* vertex_file_path,
                            const char* fragment_file_path,
                            std::string* failure) {
  std::string explanation;
  GLuint vertex_shader = glCreateShader(GL_VERTEX_SHADER);
  GLuint fragment_shader = glCreateShader(GL_FRAGMENT_SHADER);

  std::string vertex_source;
  if (!ReadShaderSource(vertex_file_path, vertex_source)) {
    printf("Cannot open %s. Check if it is in the right directory.\n",
           vertex_file_path);
    if (failure) *failure = std::string(vertex_file_path) + " cannot be opened";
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
  const bool fragment_read =
      ReadShaderSource(fragment_file_path, fragment_source);

  std::string log_line;
  if (!CompileShader(vertex_shader, vertex_file_path, vertex_source, log_line))
    explanation = Explained(std::string(vertex_file_path) + " does not compile",
                            log_line);
  const bool fragment_compiled = CompileShader(
      fragment_shader, fragment_file_path, fragment_source, log_line);
  if (explanation.empty() && !fragment_read) {
    explanation = std::string(fragment_file_path) + " cannot be opened";
  } else if (explanation.empty() && !fragment_compiled) {
    explanation = Explained(
        std::string(fragment_file_path) + " does not compile", log_line);
  }

  printf("Linking program.\n");
  GLuint program = glCreateProgram();
  glAttachShader(program, vertex_shader);
  glAttachShader(program, fragment_shader);
  glLinkProgram(program);
  GLint log_length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &log_length);
  log_line.clear();
  if (log_length > 0) {
    std::vector<char> log(static_cast<size_t>(log_length) + 1, '\0');
    glGetProgramInfoLog(program, log_length, NULL, log.data());
    puts(log.data());
    log_line = FirstLogLine(log);
  }
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (explanation.empty() && linked != GL_TRUE) {
    explanation = Explained(std::string(vertex_file_path) + " and " +
                                fragment_file_path + " do not link",
                            log_line);
  }
  if (failure) *failure = linked == GL_TRUE ? std::string() : explanation;

  glDetachShader(program, vertex_shader);
  glDetachShader(program, fragment_shader);
  glDeleteShader(vertex_shader);
  glDeleteShader(fragment_shader);
  return program;
}
