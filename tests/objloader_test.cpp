/*
 * Checks loadOBJ by writing small OBJ texts to a temporary directory, loading them and comparing
 * the three output arrays and the captured console text. Two parameterised suites carry most of
 * the cases: one lists the entries a good file must append, the other the message a bad file must
 * cause while the arrays stay as they were. load() makes the call and captures both streams.
 * Separate tests cover the sign of texture coordinates, repeated calls, an unreadable path and a
 * missing file, the last of which replaces stdin while it runs.
 */
#include "common/objloader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using lumevo_test::captureStderr;
using lumevo_test::captureStdout;
using lumevo_test::TempDir;

// The arrays run in parallel: after a load, entry i of each belongs to the same face corner.
struct Mesh {
  std::vector<glm::vec3> positions;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> normals;
};

// Every call starts from arrays that already hold an entry, so appending and
// leaving them alone can both be seen.
Mesh sentinelMesh() {
  return Mesh{{glm::vec3(-7)}, {glm::vec2(-7)}, {glm::vec3(-7)}};
}

struct Result {
  bool loaded = false;
  std::string out;
  std::string err;
};

// The captures are nested so that a single call yields both streams. mesh is handed on as it is,
// so its earlier entries are what loadOBJ appends to.
Result load(const std::string& path, Mesh& mesh) {
  Result result;
  result.err = captureStderr([&] {
    result.out = captureStdout([&] {
      result.loaded =
          loadOBJ(path.c_str(), mesh.positions, mesh.uvs, mesh.normals);
    });
  });
  return result;
}

std::string writeObj(const TempDir& dir, const std::string& text) {
  const std::string path = dir.path() + "mesh.obj";
  // Binary mode writes the bytes exactly as given, which the case with Windows line ends depends
  // on.
  FILE* file = fopen(path.c_str(), "wb");
  if (file != nullptr) {
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
  }
  return path;
}

// The corners use different position and texture indices, so a mix-up would show. The comment,
// mtllib, o, g, usemtl and s lines must add nothing.
const char* const kTriangle =
    "# a comment line\n"
    "mtllib scene.mtl\n"
    "o triangle\n"
    "v 0 0 0\n"
    "v 1 0 0\n"
    "v 0 1 0\n"
    "vt 0 0\n"
    "vt 1 0\n"
    "vt 0 1\n"
    "vn 0 0 1\n"
    "g side\n"
    "usemtl shiny\n"
    "s off\n"
    "f 1/1/1 2/2/1 3/3/1\n";

struct LoadCase {
  const char* name;
  std::string text;
  Mesh appended;  // what a successful call adds after the sentinel
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Expected entries are listed per face corner, in face order, with the second texture component
// already negated: vt 0.1 0.2 is expected as (0.1, -0.2). The quad case yields corners 1, 2, 3 and
// then 4, 3, 1, six entries in all. ForwardReferences puts the face ahead of the data it names, so
// indices cannot be resolved while the face line is being read.
std::vector<LoadCase> loadCases() {
  const glm::vec3 up(0, 0, 1);
  return {
      {"TriangleAmongOtherStatements",
       kTriangle,
       {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        {{0, -0.0f}, {1, -0.0f}, {0, -1}},
        {up, up, up}}},
      {"EmptyFile", "", {}},
      {"VerticesButNoFaces", "v 1 2 3\nvt 0 0\nvn 0 0 1\n", {}},
      // The fourth triple is read as an unknown word and skipped with its line.
      {"QuadGivesItsFirstTriangle",
       "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\n"
       "f 1/1/1 2/1/1 3/1/1 4/1/1\n"
       "f 4/1/1 3/1/1 1/1/1\n",
       {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 0}},
        std::vector<glm::vec2>(6, glm::vec2(0, -0.0f)),
        std::vector<glm::vec3>(6, up)}},
      {"ThirdTextureComponentSkipped",
       "vt 0.1 0.2 0.0\nv 4 5 6\nvn 0 1 0\nf 1/1/1 1/1/1 1/1/1\n",
       {std::vector<glm::vec3>(3, glm::vec3(4, 5, 6)),
        std::vector<glm::vec2>(3, glm::vec2(0.1f, -0.2f)),
        std::vector<glm::vec3>(3, glm::vec3(0, 1, 0))}},
      {"ForwardReferences",
       "f 2/1/1 1/1/1 2/1/1\nv 1 1 1\nv 2 2 2\nvt 0.5 0.5\nvn 1 0 0\n",
       {{{2, 2, 2}, {1, 1, 1}, {2, 2, 2}},
        std::vector<glm::vec2>(3, glm::vec2(0.5f, -0.5f)),
        std::vector<glm::vec3>(3, glm::vec3(1, 0, 0))}},
      // The missing z stays 0 and the next line is read as its own.
      {"ShortVertexLine",
       "v 1 2\nvn 0 0 1\nvt 0 0\nf 1/1/1 1/1/1 1/1/1\n",
       {std::vector<glm::vec3>(3, glm::vec3(1, 2, 0)),
        std::vector<glm::vec2>(3, glm::vec2(0, -0.0f)),
        std::vector<glm::vec3>(3, up)}},
      // A first word past 127 characters is cut there and the rest of its
      // line skipped; were the tail read as a word, "v 9 9 9" would become
      // vertex 1.
      {"LongFirstWordSkippedWithItsLine",
       std::string(300, 'a') +
           "v 9 9 9\nv 1 1 1\nvt 0 0\nvn 0 0 1\nf 1/1/1 1/1/1 1/1/1\n",
       {std::vector<glm::vec3>(3, glm::vec3(1, 1, 1)),
        std::vector<glm::vec2>(3, glm::vec2(0, -0.0f)),
        std::vector<glm::vec3>(3, up)}},
      {"WindowsLineEnds",
       "v 1 0 0\r\nv 0 1 0\r\nv 0 0 1\r\nvt 1 1\r\nvn 0 0 1\r\nf 1/1/1 2/1/1 "
       "3/1/1\r\n",
       {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        std::vector<glm::vec2>(3, glm::vec2(1, -1)),
        std::vector<glm::vec3>(3, up)}},
  };
}

class LoadOBJTest : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadOBJTest, AppendsOneEntryPerCorner) {
  const LoadCase& c = GetParam();
  TempDir dir;
  const std::string path = writeObj(dir, c.text);
  Mesh mesh = sentinelMesh();
  const Result result = load(path, mesh);
  EXPECT_TRUE(result.loaded);
  EXPECT_EQ(result.out, "Loading OBJ file " + path + "...\n");
  EXPECT_EQ(result.err, "");

  // Starting from a fresh sentinel makes the comparison cover the old entry at the front as well
  // as the order of the new ones.
  Mesh expected = sentinelMesh();
  expected.positions.insert(expected.positions.end(),
                            c.appended.positions.begin(),
                            c.appended.positions.end());
  expected.uvs.insert(
      expected.uvs.end(), c.appended.uvs.begin(), c.appended.uvs.end());
  expected.normals.insert(expected.normals.end(),
                          c.appended.normals.begin(),
                          c.appended.normals.end());
  EXPECT_EQ(mesh.positions, expected.positions);
  // Equality treats -0 and 0 alike, so the sign of a zero goes unseen here;
  // NegatesTheSecondTextureComponent checks it.
  EXPECT_EQ(mesh.uvs, expected.uvs);
  EXPECT_EQ(mesh.normals, expected.normals);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         LoadOBJTest,
                         testing::ValuesIn(loadCases()),
                         [](const testing::TestParamInfo<LoadCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, and they must be unique within the suite.
                           return std::string(info.param.name);
                         });

// The flip is of the sign bit, so a 0 comes back as -0.
TEST(loadOBJ, NegatesTheSecondTextureComponent) {
  TempDir dir;
  const std::string path = writeObj(dir,
                                    "v 0 0 0\nvn 0 0 1\nvt 0.25 0.75\nvt 0.5 "
                                    "0.0\nvt 0.1 -0.3\nf 1/1/1 1/2/1 1/3/1\n");
  Mesh mesh;
  ASSERT_TRUE(load(path, mesh).loaded);
  ASSERT_EQ(mesh.uvs.size(), 3u);
  EXPECT_EQ(mesh.uvs[0], glm::vec2(0.25f, -0.75f));
  EXPECT_EQ(mesh.uvs[1].x, 0.5f);
  // Holds for 0 and -0 alike; the signbit check that follows tells them apart.
  EXPECT_EQ(mesh.uvs[1].y, 0.0f);
  EXPECT_TRUE(std::signbit(mesh.uvs[1].y));
  EXPECT_EQ(mesh.uvs[2], glm::vec2(0.1f, 0.3f));
}

TEST(loadOBJ, SecondCallAppendsAfterTheFirst) {
  TempDir dir;
  const std::string path = writeObj(dir, kTriangle);
  Mesh mesh;
  ASSERT_TRUE(load(path, mesh).loaded);
  ASSERT_TRUE(load(path, mesh).loaded);
  ASSERT_EQ(mesh.positions.size(), 6u);
  // Indices count the vertices of the file, not the entries already in the arrays, so the second
  // load repeats the triangle at 3 to 5.
  EXPECT_EQ(mesh.positions[3], mesh.positions[0]);
  EXPECT_EQ(mesh.positions[5], glm::vec3(0, 1, 0));
  EXPECT_EQ(mesh.uvs.size(), 6u);
  EXPECT_EQ(mesh.normals.size(), 6u);
}

// Failures are reported in one of two places: a face that cannot be parsed on standard output, an
// index out of range on standard error.
struct FailCase {
  const char* name;
  std::string text;
  const char* stdoutAfterLoading;  // after the "Loading" line
  const char* stderrHas;           // "" for nothing on standard error
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

const char* const kSimpleParser =
    "File can't be read by our simple parser :-( Try exporting with other "
    "options\n";

// Supplies 3 positions, 2 texture coordinates and 1 normal; these counts are the upper limits
// quoted in the expected messages.
const char* const kSupply =
    "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 1\nvn 0 0 1\n";

// Indices start at 1, so 0 is refused, and so are negative ones, which the OBJ format uses to
// count back from the latest vertex. Without normals the range reads 1 to 0 and no index can pass.
// 4000000000 does not fit a 32-bit int, and that case leaves open which number is printed.
std::vector<FailCase> failCases() {
  // A valid face placed before the bad one: were corners appended as they are read, the arrays
  // would no longer match the sentinel.
  const std::string good = "f 1/1/1 2/2/1 3/1/1\n";
  return {
      {"FaceWithoutTextureIndices",
       std::string(kSupply) + good + "f 1//1 2//1 3//1\n",
       kSimpleParser,
       ""},
      {"FaceOfPositionsOnly",
       std::string(kSupply) + good + "f 1 2 3\n",
       kSimpleParser,
       ""},
      {"FaceOfTwoCorners",
       std::string(kSupply) + "f 1/1/1 2/2/1\n",
       kSimpleParser,
       ""},
      {"PositionIndexZero",
       std::string(kSupply) + good + "f 0/1/1 2/2/1 3/1/1\n",
       "",
       "face position index 0 is not between 1 and 3"},
      {"RelativePositionIndex",
       std::string(kSupply) + good + "f -1/1/1 -2/2/1 -3/1/1\n",
       "",
       "face position index -1 is not between 1 and 3"},
      {"PositionIndexPastTheEnd",
       std::string(kSupply) + good + "f 1/1/1 2/2/1 4/1/1\n",
       "",
       "face position index 4 is not between 1 and 3"},
      {"TextureIndexPastTheEnd",
       std::string(kSupply) + good + "f 1/3/1 2/2/1 3/1/1\n",
       "",
       "face texture-coordinate index 3 is not between 1 and 2"},
      {"NormalIndexPastTheEnd",
       std::string(kSupply) + good + "f 1/1/1 2/2/2 3/1/1\n",
       "",
       "face normal index 2 is not between 1 and 1"},
      {"NoNormalsAtAll",
       "v 0 0 0\nvt 0 0\nf 1/1/1 1/1/1 1/1/1\n",
       "",
       "face normal index 1 is not between 1 and 0"},
      {"HugeIndex",
       std::string(kSupply) + "f 1/1/1 2/2/1 4000000000/1/1\n",
       "",
       "is not between 1 and 3"},
  };
}

class LoadOBJFailureTest : public testing::TestWithParam<FailCase> {};

TEST_P(LoadOBJFailureTest, FailsWholeAndAppendsNothing) {
  const FailCase& c = GetParam();
  TempDir dir;
  const std::string path = writeObj(dir, c.text);
  Mesh mesh = sentinelMesh();
  const Result result = load(path, mesh);
  EXPECT_FALSE(result.loaded);
  // The whole of standard output is compared, so an index error must print nothing there after the
  // loading line.
  EXPECT_EQ(result.out,
            "Loading OBJ file " + path + "...\n" + c.stdoutAfterLoading);
  // An empty expectation needs its own branch, because searching for an empty string succeeds in
  // any text.
  if (*c.stderrHas == '\0') {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_NE(result.err.find(c.stderrHas), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(path), std::string::npos) << result.err;
    // The first newline must also be the last character, which rules out a second line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1)
        << "one line: " << result.err;
  }
  // Comparing contents and not just sizes also catches an entry that was replaced.
  const Mesh untouched = sentinelMesh();
  EXPECT_EQ(mesh.positions, untouched.positions);
  EXPECT_EQ(mesh.uvs, untouched.uvs);
  EXPECT_EQ(mesh.normals, untouched.normals);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         LoadOBJFailureTest,
                         testing::ValuesIn(failCases()),
                         [](const testing::TestParamInfo<FailCase>& info) {
                           return std::string(info.param.name);
                         });

// A directory opens like a file but every read fails: no mesh, not an empty
// one.
TEST(loadOBJ, UnreadableFileFails) {
  TempDir dir;
  Mesh mesh = sentinelMesh();
  const Result result = load(dir.path(), mesh);
  EXPECT_FALSE(result.loaded);
  EXPECT_NE(result.err.find("could not be read"), std::string::npos)
      << result.err;
  EXPECT_EQ(mesh.positions.size(), 1u);
}

// The wait reads one character: feed two from a file so the test never
// blocks, and see one left behind.
TEST(loadOBJ, MissingFileSaysSoAndWaitsForOneCharacter) {
  TempDir dir;
  const std::string input = dir.path() + "stdin";
  FILE* file = fopen(input.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // Two characters make the number read visible: the getchar below returns x if none was taken, y
  // after one and EOF after both.
  fputs("xy", file);
  fclose(file);
  // This changes stdin for the whole process, not just for this test.
  ASSERT_NE(freopen(input.c_str(), "r", stdin), nullptr);

  const std::string path = dir.path() + "missing.obj";
  Mesh mesh = sentinelMesh();
  const Result result = load(path, mesh);
  EXPECT_FALSE(result.loaded);
  EXPECT_EQ(result.out,
            "Loading OBJ file " + path +
                "...\nCannot open the file. Check if it is in the right "
                "directory.\n");
  EXPECT_EQ(getchar(), 'y');
  EXPECT_EQ(mesh.positions.size(), 1u);
  // Moves stdin off the temporary file before later tests run; /dev/null reports end of file at
  // once, so a read there cannot block.
  ASSERT_NE(freopen("/dev/null", "r", stdin), nullptr);
}

}  // namespace
