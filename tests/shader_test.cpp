/*
 * Checks how shader files are read, compiled and linked, with the text cases kept apart from those
 * that need OpenGL. The text cases write a file and compare what ReadShaderSource returns, so they
 * run without a window. The others share a fixture that opens a hidden window, makes its context
 * current and loads the GL entry points, in that order, before a test body compiles anything.
 * Their evidence is the program name that comes back, its link status and the captured standard
 * output. Standard input is shared by the whole process, so the fixture points it at /dev/null and
 * the keyboard test redirects it for itself.
 */
#include "common/shader.hpp"

#include <GLFW/glfw3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "held_display.hpp"
#include "test_support.hpp"

namespace {

using lumevo_test::captureStdout;
using lumevo_test::TempDir;

const char kVertex[] =
    "#version 330 core\n"
    "layout(location = 0) in vec3 position;\n"
    "void main() { gl_Position = vec4(position, 1.0); }\n";
// Ends without a line feed while kVertex ends with one, so the valid pair covers both kinds of
// last line.
const char kFragment[] =
    "#version 330 core\n"
    "out vec3 colour;\n"
    "void main() { colour = vec3(1.0); }";

// Binary mode keeps "\r\n" and "\n" as given. The stream is a temporary that closes at the end of
// its statement, so the file is complete when the path is returned.
std::string writeFile(const TempDir& dir,
                      const std::string& name,
                      const std::string& text) {
  const std::string path = dir.path() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" occurs
// once in "aaa". The text looked for must not be empty, or the search would never advance.
int countOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// The source text needs no context.

struct SourceCase {
  const char* name;
  const char* file;
  const char* text;
};

class ReadShaderSourceText : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ReadShaderSourceText, EveryLineFollowsALineFeed) {
  TempDir dir;
  const std::string path = writeFile(dir, "shader", GetParam().file);
  // Starts with old text so that the empty-file case passes only if the reader clears or replaces
  // it.
  std::string source = "stale";
  ASSERT_TRUE(ReadShaderSource(path.c_str(), source));
  EXPECT_EQ(source, GetParam().text);
}

// The line feed stands before each line and not after it, so "A\nB" and "A\nB\n" both give
// "\nA\nB". Only the line feed counts as a line end; a carriage return stays part of its line.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ReadShaderSourceText,
    ::testing::Values(SourceCase{"Empty", "", ""},
                      SourceCase{"LastLineUnterminated", "A\nB", "\nA\nB"},
                      SourceCase{"LastLineTerminated", "A\nB\n", "\nA\nB"},
                      SourceCase{"OneEmptyLine", "\n", "\n"},
                      SourceCase{
                          "CarriageReturnKept", "A\r\nB\r\n", "\nA\r\nB\r"},
                      SourceCase{"BlankLineInside", "A\n\nB", "\nA\n\nB"}),
    [](const ::testing::TestParamInfo<SourceCase>& info) {
      // Becomes part of the test's name, so each name in the table must be unique and hold only
      // letters, digits or underscores.
      return info.param.name;
    });

TEST(ReadShaderSource, MissingFileIsReportedAndLeavesNoText) {
  TempDir dir;
  std::string source = "stale";
  EXPECT_FALSE(ReadShaderSource((dir.path() + "missing").c_str(), source));
  EXPECT_EQ(source, "");
}

// ---------------------------------------------------------------------------
// Compiling needs a context: a hidden 3.3 core window.

class LoadShadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A read from standard input now meets end of file at once, so a wait for a key cannot stall
    // the run.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    LUMEVO_REQUIRE_DISPLAY();
    ASSERT_TRUE(glfwInit());
    // Hints act only on windows created after them, so all of them come before glfwCreateWindow.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    context_ = glfwCreateWindow(16, 16, "shader test", nullptr, nullptr);
    ASSERT_NE(context_, nullptr);
    // GLEW looks up its functions through the current context, so this must precede glewInit.
    glfwMakeContextCurrent(context_);
    // Must be set before glewInit, which otherwise may leave out entry points in a core profile
    // context.
    glewExperimental = true;
    ASSERT_EQ(glewInit(), static_cast<GLenum>(GLEW_OK));
  }

  // The program goes first because deleting it needs the context, which glfwTerminate destroys
  // along with the window.
  void TearDown() override {
    if (program_ != 0) glDeleteProgram(program_);
    if (context_ != nullptr) glfwTerminate();
  }

  // A program name other than 0 does not show that linking worked, so the status is asked for
  // separately.
  static bool linked(GLuint program) {
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    return status == GL_TRUE;
  }

  GLFWwindow* context_ = nullptr;
  // Tests that build one program store it here, so TearDown frees it even when an ASSERT leaves
  // the body early. 0 means there is nothing to delete.
  GLuint program_ = 0;
  TempDir dir_;
};

TEST_F(LoadShadersTest, ValidPairPrintsOnlyItsStepsAndLinks) {
  LUMEVO_REQUIRE_DISPLAY();
  const std::string vertex = writeFile(dir_, "v.vertexshader", kVertex);
  const std::string fragment = writeFile(dir_, "f.fragmentshader", kFragment);
  const std::string out = captureStdout(
      [&] { program_ = LoadShaders(vertex.c_str(), fragment.c_str()); });
  ASSERT_NE(program_, 0u);
  EXPECT_TRUE(linked(program_));
  EXPECT_EQ(out,
            "Compiling shader: " + vertex + ".\nCompiling shader: " + fragment +
                ".\nLinking program.\n");
  // The shaders are gone once the program holds the code.
  GLint attached = -1;
  glGetProgramiv(program_, GL_ATTACHED_SHADERS, &attached);
  EXPECT_EQ(attached, 0);
}

// The wait for a key is for a person at a terminal: from a file (or a pipe,
// or nothing) no character is taken, from a terminal exactly one.
TEST_F(LoadShadersTest, MissingVertexFileWaitsForOneKeyOnlyAtATerminal) {
  LUMEVO_REQUIRE_DISPLAY();
  const std::string fragment = writeFile(dir_, "f.fragmentshader", kFragment);
  const std::string missing = dir_.path() + "missing.vertexshader";
  // Two different characters, so the next one read tells how many were taken: 'x' means none, 'y'
  // means one.
  const std::string keys = writeFile(dir_, "keys", "xy");
  for (const bool terminal : {false, true}) {
    int master = -1;
    if (terminal) {
      // The line feed is needed because a terminal in its usual line mode hands over input only
      // once a line is complete.
      master = lumevo_test::terminalAsStandardInput("xy\n");
      ASSERT_GE(master, 0) << "no pseudo-terminal";
    } else {
      ASSERT_NE(std::freopen(keys.c_str(), "r", stdin), nullptr);
    }
    // Starts at 1 so that the 0 expected below can only come from the call.
    GLuint program = 1;
    const std::string out = captureStdout(
        [&] { program = LoadShaders(missing.c_str(), fragment.c_str()); });
    EXPECT_EQ(program, 0u);
    EXPECT_EQ(out,
              "Cannot open " + missing +
                  ". Check if it is in the right directory.\n");
    EXPECT_EQ(std::getchar(), terminal ? 'y' : 'x') << "terminal " << terminal;
    // Closed only after the getchar above, since closing this end hangs up the terminal that
    // standard input reads from.
    if (master >= 0) close(master);
  }
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
}

// Driver logs differ in wording, so the cases check their shape: which
// compiling lines, that a log follows, and that a name comes back anyway.
TEST_F(LoadShadersTest, BrokenSourcesStillGiveAProgramAndPrintTheLogs) {
  LUMEVO_REQUIRE_DISPLAY();
  const std::string vertex = writeFile(dir_, "v.vertexshader", kVertex);
  const std::string fragment = writeFile(dir_, "f.fragmentshader", kFragment);
  const std::string empty = writeFile(dir_, "empty.vertexshader", "");
  const std::string broken =
      writeFile(dir_,
                "broken.fragmentshader",
                "#version 330 core\nvoid main() { nonsense; }\n");
  const std::string missingFragment = dir_.path() + "missing.fragmentshader";
  struct Case {
    const char* what;
    std::string vertex;
    std::string fragment;
  };
  // The vertex file can be opened in each case, because a missing one gives 0 before a compiling
  // line is printed. A missing fragment file still gets its compiling line and a program.
  const Case cases[] = {{"empty vertex file", empty, fragment},
                        {"missing fragment file", vertex, missingFragment},
                        {"fragment that does not compile", vertex, broken}};
  for (const Case& c : cases) {
    GLuint program = 0;
    const std::string out = captureStdout(
        [&] { program = LoadShaders(c.vertex.c_str(), c.fragment.c_str()); });
    EXPECT_NE(program, 0u) << c.what;
    EXPECT_FALSE(linked(program)) << c.what;
    EXPECT_EQ(countOf(out, "Cannot open"), 0) << c.what;
    const size_t vertexLine = out.find("Compiling shader: " + c.vertex + ".\n");
    const size_t fragmentLine =
        out.find("Compiling shader: " + c.fragment + ".\n");
    const size_t linkLine = out.find("Linking program.\n");
    ASSERT_NE(vertexLine, std::string::npos) << c.what << "\n" << out;
    ASSERT_NE(fragmentLine, std::string::npos) << c.what << "\n" << out;
    ASSERT_NE(linkLine, std::string::npos) << c.what << "\n" << out;
    EXPECT_LT(vertexLine, fragmentLine) << c.what;
    EXPECT_LT(fragmentLine, linkLine) << c.what;
    // Three step lines plus at least one compile log and the link log, each
    // closed by the line feed that puts adds.
    EXPECT_GT(out.size(), out.find('\n', linkLine) + 1)
        << c.what << ": no link log\n"
        << out;
    // Five is three step lines, one compile log and one link log, with at least one line feed
    // each.
    EXPECT_GE(countOf(out, "\n"), 5) << c.what << "\n" << out;
    // Deleted in each pass, as program_ could hold only the last of the three.
    glDeleteProgram(program);
  }
}

// What went wrong first, in one line for the renderer's error: the file, and
// the driver's first log line. The lines on standard output are those of
// LoadShaders.
TEST_F(LoadShadersTest, ExplainedFailureNamesTheFileAndTheFirstLogLine) {
  LUMEVO_REQUIRE_DISPLAY();
  const std::string vertex = writeFile(dir_, "v.vertexshader", kVertex);
  const std::string fragment = writeFile(dir_, "f.fragmentshader", kFragment);
  const std::string broken =
      writeFile(dir_,
                "broken.fragmentshader",
                "#version 330 core\nvoid main() { nonsense; }\n");
  // Compiles, but has no main() for the linker to find.
  const std::string unmatched =
      writeFile(dir_,
                "nomain.fragmentshader",
                "#version 330 core\nout vec3 colour;\n"
                "void helper() { colour = vec3(1.0); }\n");
  const std::string missing = dir_.path() + "missing.shader";
  struct Case {
    const char* what;
    std::string vertex;
    std::string fragment;
    std::string start;  // of the explanation; empty: none
    bool withLog;       // a log line follows ": "
  };
  const Case cases[] = {
      {"good pair", vertex, fragment, "", false},
      {"missing vertex",
       missing,
       fragment,
       missing + " cannot be opened",
       false},
      {"missing fragment",
       vertex,
       missing,
       missing + " cannot be opened",
       false},
      {"broken fragment", vertex, broken, broken + " does not compile: ", true},
      {"no main",
       vertex,
       unmatched,
       vertex + " and " + unmatched + " do not link: ",
       true},
  };
  for (const Case& c : cases) {
    // Old text shows that the call overwrites the string, also for the good pair, where it must
    // end up empty.
    std::string failure = "stale";
    GLuint program = 0;
    const std::string out = captureStdout([&] {
      program =
          LoadShadersExplained(c.vertex.c_str(), c.fragment.c_str(), &failure);
    });
    GLuint plain = 0;
    const std::string plainOut = captureStdout(
        [&] { plain = LoadShaders(c.vertex.c_str(), c.fragment.c_str()); });
    // Holds for the missing fragment too: the explanation names the file, while standard output
    // stays that of LoadShaders.
    EXPECT_EQ(out, plainOut) << c.what;
    if (c.start.empty()) {
      EXPECT_TRUE(linked(program)) << c.what;
      EXPECT_EQ(failure, "") << c.what;
    } else {
      // Searching backwards from position 0 can match only there, so this tests that the
      // explanation begins with the expected text.
      EXPECT_EQ(failure.rfind(c.start, 0), 0u) << c.what << ": " << failure;
      EXPECT_EQ(failure.find('\n'), std::string::npos) << failure;
      if (c.withLog) {
        // Without text behind the prefix the search below would look for an empty string, which is
        // found everywhere, and would prove nothing.
        ASSERT_GT(failure.size(), c.start.size()) << c.what;
        // The log line is the first the driver printed.
        EXPECT_NE(out.find(failure.substr(c.start.size())), std::string::npos)
            << c.what << ": " << failure << "\n"
            << out;
      } else {
        EXPECT_EQ(failure, c.start);
      }
    }
    if (program != 0) glDeleteProgram(program);
    if (plain != 0) glDeleteProgram(plain);
  }
}

// The leading line feed moves every source line down by one, which is what
// a driver's error positions then report.
TEST_F(LoadShadersTest, CompileLogCountsTheLeadingLineFeed) {
  LUMEVO_REQUIRE_DISPLAY();
  const std::string vertex = writeFile(dir_, "v.vertexshader", kVertex);
  const std::string broken =
      writeFile(dir_,
                "broken.fragmentshader",
                "#version 330 core\n\nvoid main() { nonsense; }");
  const std::string out = captureStdout(
      [&] { program_ = LoadShaders(vertex.c_str(), broken.c_str()); });
  // The error is on line 3 of the file, line 4 of the source handed over.
  // Mesa writes 0:4(col), other drivers 0(4).
  EXPECT_TRUE(out.find("0:4(") != std::string::npos ||
              out.find("0(4)") != std::string::npos)
      << out;
}

}  // namespace
