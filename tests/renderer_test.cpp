#include "renderer.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <glm/gtc/matrix_transform.hpp>
#include <limits>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "held_display.hpp"
#include "screenshot.hpp"
#include "test_support.hpp"

// GLFW's native-access header pulls in X extension headers the build does
// not otherwise need; the one call used is declared as GLFW exports it (an
// X Window is an unsigned long XID).
extern "C" unsigned long glfwGetX11Window(GLFWwindow* handle);

namespace {

using lumevo_test::captureStderr;
using lumevo_test::captureStdout;

const float kExact = 1e-6f;

// The fatal set-up failures and a missing shader file wait for a key; tests
// must never block on that.
void feedEmptyStdin() {
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
}

int countOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

cv::Mat uniformNormals(int rows, int cols, cv::Vec3f normal) {
  return cv::Mat(
      rows, cols, CV_32FC3, cv::Scalar(normal[0], normal[1], normal[2]));
}

cv::Mat zeroHeights(int rows, int cols) {
  return cv::Mat::zeros(rows, cols, CV_32FC1);
}

cv::Mat greyTexture(int rows, int cols, int value = 200) {
  return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(value, value, value));
}

// One light row in the stored frame: 0 down the rows, 1 along the columns,
// 2 towards the camera.
cv::Mat oneLight(float down, float right, float towards) {
  cv::Mat light(1, 3, CV_32FC1);
  const float norm = std::sqrt(down * down + right * right + towards * towards);
  light.at<float>(0) = down / norm;
  light.at<float>(1) = right / norm;
  light.at<float>(2) = towards / norm;
  return light;
}

// ---------------------------------------------------------------------------
// Mesh building needs no window.

struct MeshSize {
  int rows;
  int cols;
  float xLow, xHigh, yLow, yHigh;
};

class buildMeshSizes : public ::testing::TestWithParam<MeshSize> {};

TEST_P(buildMeshSizes, GridExtentCountsAndTextureCorners) {
  const MeshSize size = GetParam();
  std::vector<glm::vec3> vertices;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> normals;
  std::vector<unsigned int> indices;
  const std::string out = captureStdout([&] {
    buildMesh(uniformNormals(size.rows, size.cols, {0, 0, 1}),
              zeroHeights(size.rows, size.cols),
              vertices,
              uvs,
              normals,
              indices);
  });
  const size_t vertexCount =
      static_cast<size_t>(size.rows + 1) * (size.cols + 1);
  ASSERT_EQ(vertices.size(), vertexCount);
  ASSERT_EQ(uvs.size(), vertexCount);
  ASSERT_EQ(normals.size(), vertexCount);
  ASSERT_EQ(indices.size(), static_cast<size_t>(6 * size.rows * size.cols));

  std::ostringstream expected;
  expected << "Creating " << size.cols << "x" << size.rows
           << " mesh from depth map and normals... Mesh created with "
           << 2 * size.rows * size.cols
           << " polygons.\nIndexing vertices... Vertices indexed.\n\n";
  EXPECT_EQ(out, expected.str());

  EXPECT_NEAR(vertices.front().x, size.xLow, kExact);
  EXPECT_NEAR(vertices.front().y, size.yLow, kExact);
  EXPECT_NEAR(vertices.back().x, size.xHigh, kExact);
  EXPECT_NEAR(vertices.back().y, size.yHigh, kExact);
  for (const glm::vec3& v : vertices) EXPECT_EQ(v.z, 0.0f);
  EXPECT_EQ(uvs.front(), glm::vec2(0.0f, 1.0f));
  EXPECT_EQ(uvs.back(), glm::vec2(1.0f, 0.0f));
  for (unsigned int index : indices) ASSERT_LT(index, vertexCount);

  // Every triangle winds counter-clockwise seen from the camera (+z), the
  // front face under back-face culling.
  for (size_t t = 0; t < indices.size(); t += 3) {
    const glm::vec3 a = vertices[indices[t]];
    const glm::vec3 b = vertices[indices[t + 1]];
    const glm::vec3 c = vertices[indices[t + 2]];
    ASSERT_GT(glm::cross(b - a, c - a).z, 0.0f) << "triangle " << t / 3;
  }
}

// Halves are truncated: 5 columns put the origin two corners from the left.
INSTANTIATE_TEST_SUITE_P(
    Table,
    buildMeshSizes,
    ::testing::Values(MeshSize{1, 1, 0.f, 1.f, 0.f, 1.f},
                      MeshSize{3, 5, -2.f / 3, 1.f, -1.f / 3, 2.f / 3},
                      MeshSize{2, 2, -0.5f, 0.5f, -0.5f, 0.5f},
                      MeshSize{4, 7, -3.f / 4, 1.f, -0.5f, 0.5f}));

TEST(buildMesh, OnePixelGivesFourCornersAndTwoTriangles) {
  std::vector<glm::vec3> vertices;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> normals;
  std::vector<unsigned int> indices;
  captureStdout([&] {
    buildMesh(uniformNormals(1, 1, {0.2f, 0.3f, 0.9f}),
              zeroHeights(1, 1),
              vertices,
              uvs,
              normals,
              indices);
  });
  const std::vector<glm::vec3> corners = {
      {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  EXPECT_EQ(vertices, corners);
  EXPECT_EQ(indices, (std::vector<unsigned int>{0, 1, 3, 3, 2, 0}));
  // Stored (a, b, c) becomes the world vector (b, -a, c), unnormalised.
  for (const glm::vec3& n : normals) EXPECT_EQ(n, glm::vec3(0.3f, -0.2f, 0.9f));
}

TEST(buildMesh, CellTrianglesShareCornersOfNeighbouringRows) {
  std::vector<glm::vec3> vertices;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> normals;
  std::vector<unsigned int> indices;
  captureStdout([&] {
    buildMesh(uniformNormals(2, 2, {0, 0, 1}),
              zeroHeights(2, 2),
              vertices,
              uvs,
              normals,
              indices);
  });
  // The cell in grid row 1, column 0 is the third one built.
  const std::vector<unsigned int> cell(indices.begin() + 12,
                                       indices.begin() + 18);
  EXPECT_EQ(cell, (std::vector<unsigned int>{3, 4, 7, 7, 6, 3}));
}

TEST(buildMesh, TopPictureRowLandsOnTopAndReliefFollowsTheSamePixel) {
  const int rows = 3;
  const int cols = 4;
  cv::Mat normalMap = uniformNormals(rows, cols, {0, 0, 1});
  cv::Mat heightMap(rows, cols, CV_32FC1);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      normalMap.at<cv::Vec3f>(r, c) = cv::Vec3f(float(r), float(c), 1.0f);
      heightMap.at<float>(r, c) = float(10 * r + c);
    }
  }
  const cv::Mat normalsBefore = normalMap.clone();
  std::vector<glm::vec3> vertices;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> normals;
  std::vector<unsigned int> indices;
  captureStdout([&] {
    buildMesh(normalMap, heightMap, vertices, uvs, normals, indices);
  });

  for (int y = 0; y <= rows; ++y) {
    for (int x = 0; x <= cols; ++x) {
      const size_t i = static_cast<size_t>(y) * (cols + 1) + x;
      // Grid row y sits over picture row rows - 1 - y, clamped at the edges.
      const int pictureRow = rows - 1 - std::min(y, rows - 1);
      const int pictureCol = std::min(x, cols - 1);
      EXPECT_EQ(normals[i],
                glm::vec3(float(pictureCol), -float(pictureRow), 1.0f))
          << "y " << y << " x " << x;
      EXPECT_NEAR(
          vertices[i].z, float(10 * pictureRow + pictureCol) / rows, kExact)
          << "y " << y << " x " << x;
    }
  }
  // The maps are read as they are; the caller's pixels stay as they were.
  EXPECT_EQ(cv::norm(normalMap, normalsBefore, cv::NORM_INF), 0.0);
}

TEST(buildMesh, UnusableMapsAreReportedNotRead) {
  std::vector<glm::vec3> vertices(3);
  std::vector<glm::vec2> uvs(3);
  std::vector<glm::vec3> normals(3);
  std::vector<unsigned int> indices(3);
  const cv::Mat bad[] = {cv::Mat(),
                         cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)),
                         cv::Mat(4, 4, CV_32FC1, cv::Scalar(1))};
  for (const cv::Mat& normalMap : bad) {
    std::string out;
    const std::string err = captureStderr([&] {
      out = captureStdout([&] {
        buildMesh(
            normalMap, zeroHeights(4, 4), vertices, uvs, normals, indices);
      });
    });
    EXPECT_EQ(countOf(err, "\n"), 1) << err;
    EXPECT_TRUE(vertices.empty() && uvs.empty() && normals.empty() &&
                indices.empty());
    EXPECT_EQ(out, "");
  }

  // A height map of another size or type would be read out of bounds; the
  // mesh stays flat instead.
  const cv::Mat badHeights[] = {cv::Mat(),
                                cv::Mat(2, 4, CV_32FC1, cv::Scalar(5)),
                                cv::Mat(4, 4, CV_8UC1, cv::Scalar(5))};
  for (const cv::Mat& heightMap : badHeights) {
    const std::string err = captureStderr([&] {
      captureStdout([&] {
        buildMesh(uniformNormals(4, 4, {0, 0, 1}),
                  heightMap,
                  vertices,
                  uvs,
                  normals,
                  indices);
      });
    });
    EXPECT_EQ(countOf(err, "\n"), 1) << err;
    ASSERT_EQ(vertices.size(), 25u);
    for (const glm::vec3& v : vertices) EXPECT_EQ(v.z, 0.0f);
  }
}

// ---------------------------------------------------------------------------
// Construction failures, each in a fresh process: there no GL entry point is
// loaded yet, so any GL call made without a context would crash the child.

class OpenGLFailure : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The failure waits for a key only for a person at a terminal: from a file
// nothing is read, from a terminal exactly one character.
TEST_F(OpenGLFailure, WithoutDisplayStopsAtGlfwAndReleasesNothing) {
  for (const bool terminal : {false, true}) {
    EXPECT_EXIT(
        {
          unsetenv("DISPLAY");
          unsetenv("WAYLAND_DISPLAY");
          if (terminal) {
            if (lumevo_test::terminalAsStandardInput("xy\n") < 0) std::exit(4);
          } else {
            std::FILE* input = std::tmpfile();
            std::fputs("xy", input);
            std::rewind(input);
            dup2(fileno(input), fileno(stdin));
          }
          bool ok = true;
          {
            OpenGL renderer(zeroHeights(4, 4),
                            uniformNormals(4, 4, {0, 0, 1}),
                            greyTexture(4, 4),
                            oneLight(0, 0, 1),
                            4,
                            4);
            // Neither pass may touch GL without a context.
            renderer.renderShadowMap();
            renderer.renderPolygons(0.5, 2.0);
            ok = !renderer.isUsable() && window == nullptr &&
                 renderer.state().vertexArray == 0 &&
                 renderer.state().depthProgram == 0 &&
                 renderer.state().shadingProgram == 0 &&
                 renderer.state().vertexBuffer == 0 &&
                 renderer.state().indexCount == 0;
          }
          ok = ok && std::getchar() == (terminal ? 'y' : 'x');
          std::exit(ok && window == nullptr ? 0 : 3);
        },
        ::testing::ExitedWithCode(0),
        "^Failed to initialise GLFW.\n$")
        << "terminal " << terminal;
  }
}

TEST_F(OpenGLFailure, WithoutWindowTerminatesGlfwOnceAndReleasesNothing) {
  LUMEVO_REQUIRE_DISPLAY();
  EXPECT_EXIT(
      {
        feedEmptyStdin();
        bool ok = true;
        {
          // GLFW refuses a window of zero size.
          OpenGL renderer(zeroHeights(4, 4),
                          uniformNormals(4, 4, {0, 0, 1}),
                          greyTexture(4, 4),
                          oneLight(0, 0, 1),
                          0,
                          0);
          // Neither pass may touch GL without a context.
          renderer.renderShadowMap();
          renderer.renderPolygons(0.5, 2.0);
          ok = !renderer.isUsable() && window == nullptr &&
               renderer.state().vertexArray == 0;
        }
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      "^Failed to open GLFW window. Older Intel GPUs are not OpenGL 3.3 "
      "compatible.\n$");
}

// ---------------------------------------------------------------------------
// A real window.

const int kRows = 64;
const int kCols = 96;

struct Scene {
  cv::Mat heights = zeroHeights(kRows, kCols);
  cv::Mat normals = uniformNormals(kRows, kCols, {0, 0, 1});
  cv::Mat texture = greyTexture(kRows, kCols);
  cv::Mat lights = oneLight(0, 0, 1);
  int width = kCols;
  int height = kRows;
  std::string shaderDirectory = LUMEVO_SHADER_DIR;
};

// What a buffer of the current context holds, as values of T.
template <typename T>
std::vector<T> uploaded(GLenum target, GLuint buffer) {
  glBindBuffer(target, buffer);
  GLint bytes = 0;
  glGetBufferParameteriv(target, GL_BUFFER_SIZE, &bytes);
  std::vector<T> values(static_cast<size_t>(bytes) / sizeof(T));
  glGetBufferSubData(target, 0, values.size() * sizeof(T), values.data());
  return values;
}

class OpenGLWindow : public ::testing::Test {
 protected:
  void SetUp() override { feedEmptyStdin(); }

  // Builds the renderer quietly; returns what construction printed.
  std::string open(const Scene& scene) {
    return captureStdout([&] {
      renderer = std::make_unique<OpenGL>(scene.heights,
                                          scene.normals,
                                          scene.texture,
                                          scene.lights,
                                          scene.width,
                                          scene.height,
                                          scene.shaderDirectory);
    });
  }

  // One frame as the render loop draws it, read back top row first, BGR.
  cv::Mat frame(double specularIntensity = 0.5,
                double specularPower = 2.0,
                const std::string& name = "") {
    captureStdout([&] {
      renderer->updateMatrices();
      renderer->renderShadowMap();
      renderer->renderPolygons(specularIntensity, specularPower);
    });
    glFinish();
    cv::Mat pixels =
        readBackBuffer(renderer->view.windowWidth, renderer->view.windowHeight);
    // Set LUMEVO_FRAME_DIR to look at what the tests saw.
    const char* dir = std::getenv("LUMEVO_FRAME_DIR");
    if (dir != nullptr && !name.empty()) {
      cv::imwrite(std::string(dir) + "/" + name + ".png", pixels);
    }
    return pixels;
  }

  static double meanGrey(const cv::Mat& pixels, cv::Rect region) {
    const cv::Scalar m = cv::mean(pixels(region));
    return (m[0] + m[1] + m[2]) / 3.0;
  }

  void TearDown() override {
    captureStdout([&] { renderer.reset(); });
  }

  std::unique_ptr<OpenGL> renderer;
};

TEST_F(OpenGLWindow, ConstructionReportsEachStepAndNamesEveryObject) {
  LUMEVO_REQUIRE_DISPLAY();
  const std::string out = open(Scene());
  ASSERT_TRUE(renderer->isUsable()) << out;
  const char* steps[] = {"Initialised GLFW.\n",
                         "Opened GLFW window.\n",
                         "Initialised GLEW.\n",
                         "Linking program.\n",
                         "Texture loaded.\n\n",
                         "Model created.\n\n",
                         "Linking program.\n",
                         "Initialised OpenGL\n"};
  size_t at = 0;
  for (const char* step : steps) {
    const size_t found = out.find(step, at);
    ASSERT_NE(found, std::string::npos)
        << "missing or out of order: " << step << out;
    at = found + 1;
  }
  EXPECT_EQ(out.substr(out.size() - 19), "Initialised OpenGL\n");

  EXPECT_NE(window, nullptr);
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  EXPECT_EQ(renderer->view.windowWidth, width);
  EXPECT_EQ(renderer->view.windowHeight, height);
  EXPECT_EQ(renderer->view.lightIndex, 0);
  EXPECT_FALSE(renderer->view.perspectiveProjection);

  const GLuint names[] = {renderer->state().shadingProgram,
                          renderer->state().colourTexture,
                          renderer->state().depthTexture,
                          renderer->state().vertexBuffer,
                          renderer->state().uvBuffer,
                          renderer->state().normalBuffer,
                          renderer->state().elementBuffer,
                          renderer->state().depthProgram,
                          renderer->state().shadowFramebuffer,
                          renderer->state().quadVertexBuffer,
                          renderer->state().vertexArray};
  for (GLuint name : names) EXPECT_NE(name, 0u);
  const GLint locations[] = {renderer->state().mvpLocation,
                             renderer->state().modelMatrixLocation,
                             renderer->state().viewMatrixLocation,
                             renderer->state().depthBiasMVPLocation,
                             renderer->state().lightInvDirectionLocation,
                             renderer->state().textureSamplerLocation,
                             renderer->state().shadowMapLocation,
                             renderer->state().specularIntensityLocation,
                             renderer->state().specularPowerLocation,
                             renderer->state().depthMVPLocation};
  for (GLint location : locations) EXPECT_GE(location, 0);

  GLint linked = 0;
  glGetProgramiv(renderer->state().shadingProgram, GL_LINK_STATUS, &linked);
  EXPECT_EQ(linked, GL_TRUE);
  glGetProgramiv(renderer->state().depthProgram, GL_LINK_STATUS, &linked);
  EXPECT_EQ(linked, GL_TRUE);

  // Destruction leaves GLFW terminated and the window gone; a new renderer
  // can start over.
  captureStdout([&] { renderer.reset(); });
  EXPECT_EQ(window, nullptr);
  open(Scene());
  EXPECT_TRUE(renderer->isUsable());
}

// Records the deletions a renderer makes through GLEW's entry points, then
// forwards them. Textures are deleted through the core library and are not
// seen here.
struct DeletionLog {
  static std::vector<std::pair<std::string, GLuint>>& calls() {
    static std::vector<std::pair<std::string, GLuint>> log;
    return log;
  }
  static void record(const char* kind, GLsizei n, const GLuint* names) {
    for (GLsizei i = 0; i < n; ++i) calls().emplace_back(kind, names[i]);
  }
  static void GLAPIENTRY buffers(GLsizei n, const GLuint* names) {
    record("buffer", n, names);
    deleteBuffers(n, names);
  }
  static void GLAPIENTRY program(GLuint name) {
    record("program", 1, &name);
    deleteProgram(name);
  }
  static void GLAPIENTRY framebuffers(GLsizei n, const GLuint* names) {
    record("framebuffer", n, names);
    deleteFramebuffers(n, names);
  }
  static void GLAPIENTRY vertexArrays(GLsizei n, const GLuint* names) {
    record("vertex array", n, names);
    deleteVertexArrays(n, names);
  }
  static inline PFNGLDELETEBUFFERSPROC deleteBuffers = nullptr;
  static inline PFNGLDELETEPROGRAMPROC deleteProgram = nullptr;
  static inline PFNGLDELETEFRAMEBUFFERSPROC deleteFramebuffers = nullptr;
  static inline PFNGLDELETEVERTEXARRAYSPROC deleteVertexArrays = nullptr;

  DeletionLog() {
    calls().clear();
    deleteBuffers = __glewDeleteBuffers;
    deleteProgram = __glewDeleteProgram;
    deleteFramebuffers = __glewDeleteFramebuffers;
    deleteVertexArrays = __glewDeleteVertexArrays;
    __glewDeleteBuffers = &buffers;
    __glewDeleteProgram = &program;
    __glewDeleteFramebuffers = &framebuffers;
    __glewDeleteVertexArrays = &vertexArrays;
  }
  ~DeletionLog() {
    __glewDeleteBuffers = deleteBuffers;
    __glewDeleteProgram = deleteProgram;
    __glewDeleteFramebuffers = deleteFramebuffers;
    __glewDeleteVertexArrays = deleteVertexArrays;
  }
};

TEST_F(OpenGLWindow, DestructionReleasesEveryObjectOnceInOrder) {
  LUMEVO_REQUIRE_DISPLAY();
  open(Scene());
  ASSERT_TRUE(renderer->isUsable());
  frame();
  const std::vector<std::pair<std::string, GLuint>> expected = {
      {"buffer", renderer->state().vertexBuffer},
      {"buffer", renderer->state().uvBuffer},
      {"buffer", renderer->state().normalBuffer},
      {"buffer", renderer->state().elementBuffer},
      {"program", renderer->state().shadingProgram},
      {"program", renderer->state().depthProgram},
      {"framebuffer", renderer->state().shadowFramebuffer},
      {"buffer", renderer->state().quadVertexBuffer},
      {"vertex array", renderer->state().vertexArray}};
  {
    DeletionLog log;
    captureStdout([&] { renderer.reset(); });
    EXPECT_EQ(DeletionLog::calls(), expected);
  }
  EXPECT_EQ(window, nullptr);
}

TEST_F(OpenGLWindow, MatricesOfTheInitialCameraAndTheLight) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  scene.lights = cv::Mat(2, 3, CV_32FC1);
  scene.lights.at<float>(0, 0) = 0.1f;
  scene.lights.at<float>(0, 1) = 0.2f;
  scene.lights.at<float>(0, 2) = 0.97f;
  scene.lights.row(1).setTo(0.5f);
  open(scene);
  ASSERT_TRUE(renderer->isUsable());
  renderer->updateMatrices();

  // Light row (a, b, c) is the world vector (b, -a, c).
  EXPECT_EQ(renderer->state().lightInvDirection, glm::vec3(0.2f, -0.1f, 0.97f));

  const glm::vec4 origin = renderer->state().viewMatrix * glm::vec4(0, 0, 0, 1);
  EXPECT_NEAR(origin.x, 0.0f, kExact);
  EXPECT_NEAR(origin.y, 0.0f, kExact);
  EXPECT_NEAR(origin.z, -1.0f, kExact);
  const glm::vec4 right = renderer->state().viewMatrix * glm::vec4(1, 0, 0, 1);
  EXPECT_NEAR(right.x, 1.0f, kExact);

  const float aspect =
      float(renderer->view.windowWidth) / float(renderer->view.windowHeight);
  const glm::mat4 ortho =
      glm::ortho(-0.5f * aspect, 0.5f * aspect, -0.5f, 0.5f, 0.0f, 10.0f);
  EXPECT_EQ(renderer->state().projectionMatrix, ortho);
  EXPECT_EQ(renderer->state().mvp,
            renderer->state().projectionMatrix * renderer->state().viewMatrix);

  // The bias takes clip space [-1, 1] to texture space [0, 1].
  EXPECT_EQ(renderer->state().depthBiasMVP,
            renderer->state().biasMatrix * renderer->state().depthMVP);
  EXPECT_EQ(renderer->state().biasMatrix * glm::vec4(-2, -2, -2, 2),
            glm::vec4(0, 0, 0, 2));
  EXPECT_EQ(renderer->state().biasMatrix * glm::vec4(2, 2, 2, 2),
            glm::vec4(2, 2, 2, 2));

  // A mesh 1 tall seen from 1 away fills 1 / (2 tan 30°) of the height.
  renderer->view.perspectiveProjection = true;
  renderer->updateMatrices();
  const glm::vec4 top = renderer->state().mvp * glm::vec4(0, 0.5f, 0, 1);
  EXPECT_NEAR(top.y / top.w, 0.5 / std::tan(glm::radians(30.0)), 1e-5);

  // Selecting the other light moves the light and its shadow view with it.
  renderer->view.lightIndex = 1;
  renderer->updateMatrices();
  EXPECT_EQ(renderer->state().lightInvDirection, glm::vec3(0.5f, -0.5f, 0.5f));
  const glm::vec3 axis = glm::normalize(renderer->state().lightInvDirection);
  const glm::vec4 eyeAxis = renderer->state().lightView * glm::vec4(axis, 0.0f);
  EXPECT_NEAR(eyeAxis.z, 1.0f, 1e-5);
}

// Each value must reach the uniform it is meant for: a swapped location or
// argument still draws a plausible picture.
TEST_F(OpenGLWindow, FrameValuesReachTheirUniformsAndTextureUnits) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  scene.lights = oneLight(0.1f, 0.2f, 0.97f);
  open(scene);
  ASSERT_TRUE(renderer->isUsable());
  frame(0.1, 8.0);
  const GLuint shading = renderer->state().shadingProgram;
  const auto matrixOf = [](GLuint program, GLint location) {
    glm::mat4 value(0.0f);
    glGetUniformfv(program, location, &value[0][0]);
    return value;
  };
  EXPECT_EQ(matrixOf(shading, renderer->state().mvpLocation),
            renderer->state().mvp);
  EXPECT_EQ(matrixOf(shading, renderer->state().viewMatrixLocation),
            renderer->state().viewMatrix);
  EXPECT_EQ(matrixOf(shading, renderer->state().modelMatrixLocation),
            renderer->state().modelMatrix);
  EXPECT_EQ(matrixOf(shading, renderer->state().depthBiasMVPLocation),
            renderer->state().depthBiasMVP);
  EXPECT_EQ(matrixOf(renderer->state().depthProgram,
                     renderer->state().depthMVPLocation),
            renderer->state().depthMVP);

  glm::vec3 light(0.0f);
  glGetUniformfv(
      shading, renderer->state().lightInvDirectionLocation, &light[0]);
  EXPECT_EQ(light, renderer->state().lightInvDirection);
  GLfloat intensity = 0;
  GLfloat power = 0;
  glGetUniformfv(
      shading, renderer->state().specularIntensityLocation, &intensity);
  glGetUniformfv(shading, renderer->state().specularPowerLocation, &power);
  EXPECT_EQ(intensity, 0.1f) << "rounded to single precision";
  EXPECT_EQ(power, 8.0f);

  GLint unit = -1;
  glGetUniformiv(shading, renderer->state().textureSamplerLocation, &unit);
  EXPECT_EQ(unit, 0);
  glGetUniformiv(shading, renderer->state().shadowMapLocation, &unit);
  EXPECT_EQ(unit, 1);
  GLint active = 0;
  GLint bound = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE1) << "unit 1 stays active after the frame";
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), renderer->state().depthTexture);
  glActiveTexture(GL_TEXTURE0);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), renderer->state().colourTexture);
}

// The light-space volume is the mended one: for any light it must hold the
// whole relief, or parts of the mesh would fall outside the shadow map.
// Taller than one band of the upload, with a relief, a tilt and non-finite
// heights, so that every band lands where the layout puts it.
TEST_F(OpenGLWindow, BuffersHoldTheGridMeshAndTheMapsStayAsGiven) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  const int rows = 601;
  const int cols = 7;
  scene.heights = cv::Mat(rows, cols, CV_32FC1);
  scene.normals = cv::Mat(rows, cols, CV_32FC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      scene.heights.at<float>(r, c) = 3.0f * r - 5.0f * c;
      scene.normals.at<cv::Vec3f>(r, c) =
          cv::Vec3f(0.001f * r, -0.01f * c, 1.0f);
    }
  }
  scene.heights.at<float>(100, 3) = std::numeric_limits<float>::quiet_NaN();
  scene.texture = greyTexture(rows, cols);
  const cv::Mat heightsBefore = scene.heights.clone();
  const cv::Mat normalsBefore = scene.normals.clone();
  open(scene);
  ASSERT_TRUE(renderer->isUsable());
  // Byte for byte: a NaN compares unequal to itself.
  const auto sameBytes = [](const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
  };
  EXPECT_TRUE(sameBytes(scene.heights, heightsBefore));
  EXPECT_TRUE(sameBytes(scene.normals, normalsBefore));

  std::vector<glm::vec3> vertices, normals;
  std::vector<glm::vec2> uvs;
  std::vector<unsigned int> indices;
  captureStdout([&] {
    buildMesh(scene.normals, scene.heights, vertices, uvs, normals, indices);
  });
  const RendererState state = renderer->state();
  const auto sameFloats = [](const auto& a, const auto& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  EXPECT_TRUE(sameFloats(
      uploaded<glm::vec3>(GL_ARRAY_BUFFER, state.vertexBuffer), vertices));
  EXPECT_TRUE(
      sameFloats(uploaded<glm::vec2>(GL_ARRAY_BUFFER, state.uvBuffer), uvs));
  EXPECT_TRUE(sameFloats(
      uploaded<glm::vec3>(GL_ARRAY_BUFFER, state.normalBuffer), normals));
  EXPECT_EQ(
      uploaded<unsigned int>(GL_ELEMENT_ARRAY_BUFFER, state.elementBuffer),
      indices);
  EXPECT_EQ(state.indexCount, indices.size());
  // The bounds leave the non-finite corner out.
  EXPECT_TRUE(std::isfinite(renderer->boundsRadius()));
  EXPECT_FLOAT_EQ(renderer->heightRange().y, 3.0f * (rows - 1) / rows);
}

TEST_F(OpenGLWindow, LightVolumeEnclosesTheWholeMeshFromEveryLight) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      scene.heights.at<float>(r, c) =
          20.0f * std::sin(0.2f * c) - 10.0f * std::cos(0.3f * r);
    }
  }
  scene.lights = cv::Mat(4, 3, CV_32FC1);
  const float rows[4][3] = {
      {0, 0, 1}, {0.6f, -0.6f, 0.52f}, {-0.9f, 0.1f, 0.42f}, {0, 1, 0}};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 3; ++j) scene.lights.at<float>(i, j) = rows[i][j];
  }
  open(scene);
  ASSERT_TRUE(renderer->isUsable());
  for (int light = 0; light < 4; ++light) {
    renderer->view.lightIndex = light;
    renderer->updateMatrices();
    const glm::vec4 eyeAxis =
        renderer->state().lightView *
        glm::vec4(glm::normalize(renderer->state().lightInvDirection), 0.0f);
    EXPECT_NEAR(eyeAxis.z, 1.0f, 1e-5) << "light " << light;
    for (const glm::vec3& v :
         uploaded<glm::vec3>(GL_ARRAY_BUFFER, renderer->state().vertexBuffer)) {
      const glm::vec4 clip = renderer->state().depthMVP * glm::vec4(v, 1.0f);
      ASSERT_LE(std::abs(clip.x), clip.w) << "light " << light;
      ASSERT_LE(std::abs(clip.y), clip.w) << "light " << light;
      ASSERT_LE(std::abs(clip.z), clip.w) << "light " << light;
    }
  }
}

TEST_F(OpenGLWindow, OrthographicMeshCoversTheWholeWindow) {
  LUMEVO_REQUIRE_DISPLAY();
  open(Scene());
  ASSERT_TRUE(renderer->isUsable());
  const cv::Mat pixels = frame(0.5, 2.0, "covers-window");
  // The clear colour is (0, 0, 0.4): blue 102 and nothing else.
  cv::Mat clear;
  cv::inRange(pixels, cv::Scalar(95, 0, 0), cv::Scalar(110, 5, 5), clear);
  EXPECT_EQ(cv::countNonZero(clear), 0);
  cv::Mat grey;
  cv::cvtColor(pixels, grey, cv::COLOR_BGR2GRAY);
  double lowest = 0;
  cv::minMaxLoc(grey, &lowest);
  EXPECT_GT(lowest, 150) << "head-on light on a flat, light grey surface";
}

TEST_F(OpenGLWindow, TextureIsUprightAndNotMirrored) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  // Top half red, bottom half blue, and a green band down the left side.
  scene.texture = cv::Mat(kRows, kCols, CV_8UC3, cv::Scalar(255, 0, 0));
  scene.texture(cv::Rect(0, 0, kCols, kRows / 2)).setTo(cv::Scalar(0, 0, 255));
  scene.texture(cv::Rect(0, 0, kCols / 4, kRows)).setTo(cv::Scalar(0, 255, 0));
  open(scene);
  ASSERT_TRUE(renderer->isUsable());
  const cv::Mat pixels = frame(0.0, 2.0, "texture-upright");
  const int w = pixels.cols;
  const int h = pixels.rows;
  const cv::Scalar topRight =
      cv::mean(pixels(cv::Rect(w * 5 / 8, h / 8, w / 4, h / 4)));
  const cv::Scalar bottomRight =
      cv::mean(pixels(cv::Rect(w * 5 / 8, h * 5 / 8, w / 4, h / 4)));
  const cv::Scalar left =
      cv::mean(pixels(cv::Rect(w / 32, h / 4, w / 8, h / 2)));
  EXPECT_GT(topRight[2], 150);
  EXPECT_LT(topRight[0], 60);
  EXPECT_GT(bottomRight[0], 150);
  EXPECT_LT(bottomRight[2], 60);
  EXPECT_GT(left[1], 150);
  EXPECT_LT(left[0] + left[2], 60);
}

TEST_F(OpenGLWindow, TextureRowsOfAnyWidthUploadAsStored) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  // 5 pixels are 15 bytes a row, not a multiple of the default alignment.
  scene.texture = cv::Mat(3, 5, CV_8UC3);
  cv::randu(scene.texture, 0, 256);
  open(scene);
  ASSERT_TRUE(renderer->isUsable());
  cv::Mat uploaded(3, 5, CV_8UC3);
  glBindTexture(GL_TEXTURE_2D, renderer->state().colourTexture);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_BGR, GL_UNSIGNED_BYTE, uploaded.data);
  EXPECT_EQ(cv::norm(uploaded, scene.texture, cv::NORM_INF), 0.0);
  GLint alignment = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  EXPECT_EQ(alignment, 4)
      << "the upload leaves the unpack state as it found it";
}

TEST_F(OpenGLWindow, SurfaceTiltedTowardsTheLightIsBrighter) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  // The left half leans left, the right half right (stored column axis is
  // 1), and the light comes from the left.
  const float s = std::sin(0.6f);
  const float c = std::cos(0.6f);
  scene.normals(cv::Rect(0, 0, kCols / 2, kRows)).setTo(cv::Scalar(0, -s, c));
  scene.normals(cv::Rect(kCols / 2, 0, kCols / 2, kRows))
      .setTo(cv::Scalar(0, s, c));
  scene.lights = oneLight(0, -1, 1);
  open(scene);
  ASSERT_TRUE(renderer->isUsable());
  const cv::Mat pixels = frame(0.0, 2.0, "tilt");
  const int w = pixels.cols;
  const int h = pixels.rows;
  const double towards = meanGrey(pixels, cv::Rect(w / 8, h / 4, w / 4, h / 2));
  const double away =
      meanGrey(pixels, cv::Rect(w * 5 / 8, h / 4, w / 4, h / 2));
  EXPECT_GT(towards, away + 60) << towards << " vs " << away;
}

TEST_F(OpenGLWindow, RaisedBlockCastsItsShadowAwayFromTheLight) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  // A block 16 pixels tall in the middle, lit from the left at 45 degrees:
  // its shadow falls about 16 pixels to its right.
  const cv::Rect block(kCols / 2 - 8, kRows / 2 - 8, 16, 16);
  scene.heights(block).setTo(16.0f);
  scene.lights = oneLight(0, -1, 1);
  // A height the integration could not give, in the bottom-left pixel: the
  // first vertex of the grid. It must not take the light's view off the
  // mesh.
  cv::Mat unreadable = scene.heights.clone();
  unreadable.at<float>(kRows - 1, 0) = std::nanf("");
  const std::pair<const char*, cv::Mat> cases[] = {
      {"shadow", scene.heights}, {"shadow-nan-corner", unreadable}};
  for (const auto& [name, heights] : cases) {
    SCOPED_TRACE(name);
    scene.heights = heights;
    renderer.reset();
    open(scene);
    ASSERT_TRUE(renderer->isUsable());
    const cv::Mat pixels = frame(0.0, 2.0, name);
    // Flat ground on either side of the block, away from its walls.
    const double rightOfBlock =
        meanGrey(pixels, cv::Rect(block.br().x + 2, block.y + 4, 8, 8));
    const double leftOfBlock =
        meanGrey(pixels, cv::Rect(block.x - 10, block.y + 4, 8, 8));
    const double farRight =
        meanGrey(pixels, cv::Rect(block.br().x + 24, block.y + 4, 8, 8));
    EXPECT_LT(rightOfBlock, 0.5 * leftOfBlock)
        << rightOfBlock << " vs " << leftOfBlock;
    EXPECT_NEAR(farRight, leftOfBlock, 8.0) << "the shadow ends";
  }
}

TEST_F(OpenGLWindow, LargerSpecularIntensityBrightensTheHighlight) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  // A dome of normals gives a highlight where it faces halfway between the
  // light and the camera.
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      const float a = (r - kRows / 2.0f) / kRows;
      const float b = (c - kCols / 2.0f) / kRows;
      const float z = std::sqrt(std::max(1.0f - a * a - b * b, 0.0f));
      scene.normals.at<cv::Vec3f>(r, c) = cv::Vec3f(a, b, z);
    }
  }
  scene.texture = greyTexture(kRows, kCols, 100);
  scene.lights = oneLight(-0.3f, -0.3f, 1);
  open(scene);
  ASSERT_TRUE(renderer->isUsable());
  double dimmest = 0;
  double dimPeak = 0;
  double brightPeak = 0;
  cv::Mat grey;
  cv::cvtColor(frame(0.1, 8.0, "specular-0.1"), grey, cv::COLOR_BGR2GRAY);
  cv::minMaxLoc(grey, &dimmest, &dimPeak);
  const double dimMean = cv::mean(grey)[0];
  cv::cvtColor(frame(0.8, 8.0, "specular-0.8"), grey, cv::COLOR_BGR2GRAY);
  cv::minMaxLoc(grey, nullptr, &brightPeak);
  EXPECT_GT(brightPeak, dimPeak + 60) << dimPeak << " -> " << brightPeak;
  // The highlight is a spot, not a uniform brightening.
  EXPECT_GT(dimPeak, dimMean);
}

// Construction goes on, so every step reports, but a renderer without its
// programs would only show a blank window: it is not usable, and the driver
// stops with a non-zero status.
TEST_F(OpenGLWindow,
       MissingShaderFilesLeaveEveryLocationUnsetAndTheRendererUnusable) {
  LUMEVO_REQUIRE_DISPLAY();
  lumevo_test::TempDir empty;
  Scene scene;
  scene.shaderDirectory = empty.path() + "none";
  const std::string out = open(scene);
  EXPECT_FALSE(renderer->isUsable());
  EXPECT_EQ(countOf(out, "Cannot open "), 2) << out;
  EXPECT_EQ(countOf(out, "Compiling shader"), 0) << out;
  EXPECT_EQ(out.substr(out.size() - 19), "Initialised OpenGL\n");
  EXPECT_EQ(renderer->state().shadingProgram, 0u);
  EXPECT_EQ(renderer->state().depthProgram, 0u);
  const GLint locations[] = {renderer->state().mvpLocation,
                             renderer->state().modelMatrixLocation,
                             renderer->state().viewMatrixLocation,
                             renderer->state().depthBiasMVPLocation,
                             renderer->state().lightInvDirectionLocation,
                             renderer->state().textureSamplerLocation,
                             renderer->state().shadowMapLocation,
                             renderer->state().specularIntensityLocation,
                             renderer->state().specularPowerLocation,
                             renderer->state().depthMVPLocation};
  for (GLint location : locations) EXPECT_EQ(location, -1);
  // Without programs a frame draws nothing, but it must not fail either.
  frame();
}

// Shader files that are all there but do not compile or link, one program
// at a time: either leaves the renderer unusable, with one error line.
TEST_F(OpenGLWindow, AProgramThatDoesNotLinkLeavesTheRendererUnusable) {
  LUMEVO_REQUIRE_DISPLAY();
  const char* kFiles[] = {"DepthRTT.vertexshader",
                          "DepthRTT.fragmentshader",
                          "ShadowMapping.vertexshader",
                          "ShadowMapping.fragmentshader"};
  for (const char* broken : kFiles) {
    lumevo_test::TempDir shaders;
    for (const char* file : kFiles) {
      std::filesystem::copy_file(std::string(LUMEVO_SHADER_DIR) + "/" + file,
                                 shaders.path() + file);
    }
    std::ofstream(shaders.path() + broken, std::ios::trunc)
        << "#version 330 core\nvoid main() { this is not glsl; }\n";
    Scene scene;
    scene.shaderDirectory = shaders.path();
    std::string err;
    err = lumevo_test::captureStderr([&] { open(scene); });
    EXPECT_FALSE(renderer->isUsable()) << broken;
    EXPECT_NE(err.find("Error: The shader programs from "), std::string::npos)
        << broken << ": " << err;
    captureStdout([&] { renderer.reset(); });
  }
}

TEST_F(OpenGLWindow, RenderLoopDrawsOneFramePerRenderingLine) {
  LUMEVO_REQUIRE_DISPLAY();
  open(Scene());
  ASSERT_TRUE(renderer->isUsable());
  // A close request before the loop starts still lets one frame through.
  glfwSetWindowShouldClose(window, GLFW_TRUE);
  double intensity = 0.5;
  double power = 2.0;
  const std::string out =
      captureStdout([&] { renderer->computeResiduals(intensity, power); });
  EXPECT_EQ(out, "Rendering polygons...\n");
  EXPECT_EQ(intensity, 0.5);
  EXPECT_EQ(power, 2.0);
}

TEST_F(OpenGLWindow, EscapePressedBeforeTheLoopLetsOneFrameThrough) {
  LUMEVO_REQUIRE_DISPLAY();
  open(Scene());
  ASSERT_TRUE(renderer->isUsable());
  // A real key press through the X server, as a user's would arrive; the
  // loop has not polled yet, so only sticky keys keep it until the test.
  // Sent to this window itself: tests running in parallel on the same
  // server have windows of the same title and may hold the focus.
  const std::string command = "timeout 20 xdotool key --window " +
                              std::to_string(glfwGetX11Window(window)) +
                              " Escape >/dev/null 2>&1";
  const int sent = std::system(command.c_str());
  ASSERT_EQ(sent, 0) << "xdotool could not press Escape in the window";
  // Should the press be lost, the loop is closed from outside so that the
  // test fails on its frame count instead of hanging.
  std::atomic<bool> done{false};
  std::thread watchdog([&done] {
    for (int i = 0; i < 200 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) glfwSetWindowShouldClose(window, GLFW_TRUE);
  });
  double intensity = 0.5;
  double power = 2.0;
  const std::string out =
      captureStdout([&] { renderer->computeResiduals(intensity, power); });
  done = true;
  watchdog.join();
  EXPECT_EQ(out, "Rendering polygons...\n");
}

// The renderer's own lines reach the reporter it is handed, each as one
// event of its kind; the shader loader keeps its C standard output.
TEST_F(OpenGLWindow, OwnLinesGoToTheGivenReporter) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  scene.texture = cv::Mat(kRows, kCols, CV_8UC1, cv::Scalar(9));
  Reporter reporter;
  ReportRecorder recorder(reporter);
  const std::string out = captureStdout([&] {
    renderer = std::make_unique<OpenGL>(scene.heights,
                                        scene.normals,
                                        scene.texture,
                                        scene.lights,
                                        scene.width,
                                        scene.height,
                                        scene.shaderDirectory,
                                        cv::Mat(),
                                        reporter);
  });
  ASSERT_TRUE(renderer->isUsable());
  EXPECT_EQ(out.find("Initialised OpenGL"), std::string::npos) << out;
  EXPECT_NE(out.find("Linking program.\n"), std::string::npos) << out;
  const std::string polygons =
      "Mesh created with " + std::to_string(2 * kRows * kCols) + " polygons.\n";
  const std::string expected =
      "Initialised GLFW.\nOpened GLFW window.\n"
      "Initialised GLEW.\nTexture loaded.\n\n"
      "Creating " +
      std::to_string(kCols) + "x" + std::to_string(kRows) +
      " mesh from depth map and normals... " + polygons +
      "Indexing vertices... Vertices indexed.\n\n"
      "Model created.\n\nInitialised OpenGL\n";
  EXPECT_EQ(recorder.text(ReportKind::kInformation), expected);
  EXPECT_TRUE(recorder.said(ReportKind::kError, "the mesh is drawn in grey"));
  EXPECT_EQ(recorder.text(ReportKind::kError).find("mask"), std::string::npos);
  renderer->updateMatrices();
  renderer->renderPolygons(0.5, 2.0);
  EXPECT_TRUE(
      recorder.said(ReportKind::kInformation, "Rendering polygons...\n"));
}

TEST_F(OpenGLWindow, UnusableInputsFallBackWithOneLineEach) {
  LUMEVO_REQUIRE_DISPLAY();
  Scene scene;
  scene.texture = cv::Mat(kRows, kCols, CV_8UC1, cv::Scalar(9));
  scene.lights = cv::Mat();
  std::string out;
  const std::string err = captureStderr([&] { out = open(scene); });
  EXPECT_TRUE(renderer->isUsable()) << out;
  EXPECT_EQ(countOf(err, "\n"), 2) << err;
  renderer->updateMatrices();
  EXPECT_EQ(renderer->state().lightInvDirection, glm::vec3(0, 0, 1));
  const cv::Mat pixels = frame(0.0, 2.0, "fallbacks");
  const cv::Scalar centre =
      cv::mean(pixels(cv::Rect(kCols / 4, kRows / 4, kCols / 2, kRows / 2)));
  EXPECT_NEAR(centre[0], centre[2], 2.0) << "grey, not the clear colour";
  EXPECT_GT(centre[1], 60);
}

}  // namespace
