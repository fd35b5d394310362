/*
 * Opens a window and draws a textured relief in two passes: depth as seen from the light, then the
 * shaded view that looks up its shadows in that depth. The constructor builds the GL objects step
 * by step and sets usable only at its end, so a step that returns early leaves both passes doing
 * nothing. A frame calls updateMatrices, renderShadowMap and renderPolygons in that order, because
 * each reads what the one before left in glState or in the depth texture. Both passes choose their
 * triangle list in the same way and send it in fenced pieces.
 */
#include "renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <glm/gtc/matrix_transform.hpp>

#include "common/shader.hpp"
#include "grid_mesh.hpp"

GLFWwindow* window = nullptr;

namespace {

// A missing file gives program 0, a shader that fails to compile a program
// that does not link; either draws nothing, so the window would stay blank.
bool isLinked(GLuint program) {
  // Asking for the status of program 0 is itself a GL error, so it is ruled out first.
  if (program == 0) return false;
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  return linked == GL_TRUE;
}

// Indices of one piece of a draw: 131072 triangles.
constexpr GLsizei kDrawPiece = 3 * (1 << 17);

// A software rasteriser bins every triangle of a draw before it shades them
// and keeps the bins it filled: one call of 24 million triangles grew the
// process by close to a gigabyte. Drawn in pieces, each waited for two
// pieces later, the bins stay small and the rasteriser busy. The triangles
// arrive in the same order under the same state, so the picture is the
// same.
void drawTriangles(GLsizei count) {
  if (count <= kDrawPiece) {
    glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_INT, (void*)0);
    return;
  }
  // A ring of two fences: piece 2 finds the fence of piece 0 in its slot and waits for it, piece 3
  // that of piece 1, and so on. At most two earlier pieces are therefore unfinished when the next
  // one is issued. 24 million triangles, 72 million indices, make 184 pieces.
  GLsync pending[2] = {nullptr, nullptr};
  int piece = 0;
  for (GLsizei first = 0; first < count; first += kDrawPiece, ++piece) {
    const GLsizei n = std::min(kDrawPiece, count - first);
    // With an element buffer bound the pointer argument is a byte offset into it. It is widened to
    // size_t before the multiplication, since an index position that fits GLsizei can exceed it
    // once multiplied by 4.
    glDrawElements(GL_TRIANGLES,
                   n,
                   GL_UNSIGNED_INT,
                   reinterpret_cast<void*>(static_cast<std::size_t>(first) *
                                           sizeof(GLuint)));
    GLsync& slot = pending[piece % 2];
    if (slot != nullptr) {
      // The flush bit sends the fence to the GPU if it is still queued; without it a wait with no
      // timeout might never end.
      glClientWaitSync(slot, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
      glDeleteSync(slot);
    }
    slot = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  }
  // The last one or two fences are dropped without a wait: nothing follows here that needs those
  // pieces finished, and deleting a fence does not cancel the drawing.
  for (GLsync fence : pending) {
    if (fence != nullptr) glDeleteSync(fence);
  }
}

}  // namespace

// clang-format off
const GLfloat g_quad_vertex_buffer_data[18] = {
    -1.0f, -1.0f, 0.0f,
     1.0f, -1.0f, 0.0f,
    -1.0f,  1.0f, 0.0f,
    -1.0f,  1.0f, 0.0f,
     1.0f, -1.0f, 0.0f,
     1.0f,  1.0f, 0.0f,
};
// clang-format on

OpenGL::OpenGL(cv::Mat heightMap,
               cv::Mat normalMap,
               cv::Mat texture,
               cv::Mat lightDirections,
               int windowWidth,
               int windowHeight,
               const std::string& shaderDirectory,
               const cv::Mat& mask,
               Reporter& reporter,
               ThreadPool* pool)
    : reporter(reporter),
      normals(normalMap),
      texture(texture),
      lights(lightDirections),
      pool(pool) {
  // The requested size, needed to create the window; the framebuffer's real size replaces it
  // below.
  view.windowWidth = windowWidth;
  view.windowHeight = windowHeight;
  if (!glfwInit()) {
    reporter.error() << "Failed to initialise GLFW.\n";
    WaitForKeyIfInteractive();
    return;
  }
  glfwInitialised = true;
  reporter.info() << "Initialised GLFW.\n";
  // Hints affect only windows created after them, so they all come before glfwCreateWindow.
  glfwWindowHint(GLFW_SAMPLES, 4);
  glfwWindowHint(GLFW_RESIZABLE, GL_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GL_TRUE);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);

  window = glfwCreateWindow(
      view.windowWidth, view.windowHeight, "Window", NULL, NULL);
  if (window == NULL) {
    reporter.error() << "Failed to open GLFW window. Older Intel GPUs are "
                        "not OpenGL 3.3 compatible.\n";
    WaitForKeyIfInteractive();
    // Terminating here and clearing the flag keeps the destructor from doing it a second time.
    glfwTerminate();
    glfwInitialised = false;
    return;
  }
  glfwMakeContextCurrent(window);
  reporter.info() << "Opened GLFW window.\n";
  // Window sizes are in screen coordinates, which on a high-density display differ from pixels;
  // glViewport and the aspect ratio need pixels.
  glfwGetFramebufferSize(window, &view.windowWidth, &view.windowHeight);

  // The core profile exposes its entry points only as extensions to GLEW's
  // lookup, so GLEW must not skip what the driver does not advertise.
  glewExperimental = true;
  if (glewInit() != GLEW_OK) {
    reporter.error() << "Failed to initialise GLEW.\n";
    WaitForKeyIfInteractive();
    glfwTerminate();
    glfwInitialised = false;
    // glfwTerminate has destroyed the window, so the global pointer must not outlive it.
    // contextReady is still false, which keeps the destructor away from GL entry points that were
    // not loaded.
    window = nullptr;
    return;
  }
  // From here on the destructor deletes GL objects, including those of a construction that stops
  // further down.
  contextReady = true;
  reporter.info() << "Initialised GLEW.\n";
  // An Escape press between two polls must still end the loop.
  glfwSetInputMode(window, GLFW_STICKY_KEYS, GL_TRUE);
  glfwPollEvents();

  glClearColor(0.0f, 0.0f, 0.4f, 0.0f);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glEnable(GL_CULL_FACE);

  // Bound for the object's lifetime: every buffer binding below is recorded
  // in it.
  glGenVertexArrays(1, &glState.vertexArray);
  glBindVertexArray(glState.vertexArray);

  const std::string depthVertex = shaderDirectory + "/DepthRTT.vertexshader";
  const std::string depthFragment =
      shaderDirectory + "/DepthRTT.fragmentshader";
  // What went wrong first in a program that does not build, for the one
  // error line below.
  std::string shaderFailure;
  // A failure does not stop construction here: both programs are tried, and isLinked decides at
  // the end.
  glState.depthProgram = LoadShadersExplained(
      depthVertex.c_str(), depthFragment.c_str(), &shaderFailure);
  glState.depthMVPLocation =
      glGetUniformLocation(glState.depthProgram, "depthMVP");

  glState.colourTexture = loadMat();
  reporter.info() << "Texture loaded.\n\n";

  // Settled before createMesh, which applies meshMask while it builds the triangle lists. A mask
  // that does not fit leaves meshMask empty.
  if (!mask.empty()) {
    if (grid_mesh::maskFits(mask, normalMap.rows, normalMap.cols)) {
      meshMask = mask;
    } else {
      reporter.error() << "Error: the mask does not match the mesh; every "
                          "triangle is drawn."
                       << std::endl;
    }
  }
  createMesh(normalMap, heightMap);
  reporter.info() << "Model created.\n\n";

  glGenFramebuffers(1, &glState.shadowFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, glState.shadowFramebuffer);

  glGenTextures(1, &glState.depthTexture);
  glBindTexture(GL_TEXTURE_2D, glState.depthTexture);
  // Null data reserves storage only; the shadow pass fills it. The size must match the viewport
  // that renderShadowMap sets.
  glTexImage2D(GL_TEXTURE_2D,
               0,
               GL_DEPTH_COMPONENT16,
               kShadowMapSize,
               kShadowMapSize,
               0,
               GL_DEPTH_COMPONENT,
               GL_FLOAT,
               NULL);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  // A lookup beyond the map repeats its border texel; with wrapping, the opposite edge of the mesh
  // would throw a shadow there.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Makes a lookup return the outcome of a comparison instead of a depth: lit where the reference
  // depth is less than or equal to the stored one. With linear filtering the outcomes of
  // neighbouring texels can be blended, which softens the shadow's edge.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
  glTexParameteri(
      GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);

  glFramebufferTexture(
      GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, glState.depthTexture, 0);
  // The framebuffer has a depth attachment and no colour, so there is no colour buffer to write.
  glDrawBuffer(GL_NONE);
  // A 3.3 driver may also call a framebuffer without colour incomplete while
  // its read buffer names one.
  glReadBuffer(GL_NONE);
  // Leaves usable false. The objects made so far are released by the destructor, because
  // contextReady is already set.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    return;
  }

  glGenBuffers(1, &glState.quadVertexBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, glState.quadVertexBuffer);
  glBufferData(GL_ARRAY_BUFFER,
               sizeof(g_quad_vertex_buffer_data),
               g_quad_vertex_buffer_data,
               GL_STATIC_DRAW);

  const std::string shadingVertex =
      shaderDirectory + "/ShadowMapping.vertexshader";
  const std::string shadingFragment =
      shaderDirectory + "/ShadowMapping.fragmentshader";
  std::string shadingFailure;
  glState.shadingProgram = LoadShadersExplained(
      shadingVertex.c_str(), shadingFragment.c_str(), &shadingFailure);
  // The depth program's message takes precedence; the shading program's is kept only if the first
  // one built without complaint.
  if (shaderFailure.empty()) shaderFailure = shadingFailure;
  // A name the linked program does not use gives location -1, which the glUniform calls ignore
  // silently, so a misspelt uniform shows only in the picture.
  glState.textureSamplerLocation =
      glGetUniformLocation(glState.shadingProgram, "myTextureSampler");
  glState.specularIntensityLocation =
      glGetUniformLocation(glState.shadingProgram, "specularIntensity");
  glState.specularPowerLocation =
      glGetUniformLocation(glState.shadingProgram, "specularPower");
  glState.mvpLocation = glGetUniformLocation(glState.shadingProgram, "MVP");
  glState.viewMatrixLocation =
      glGetUniformLocation(glState.shadingProgram, "V");
  glState.modelMatrixLocation =
      glGetUniformLocation(glState.shadingProgram, "M");
  glState.depthBiasMVPLocation =
      glGetUniformLocation(glState.shadingProgram, "DepthBiasMVP");
  glState.shadowMapLocation =
      glGetUniformLocation(glState.shadingProgram, "shadowMap");
  glState.lightInvDirectionLocation = glGetUniformLocation(
      glState.shadingProgram, "LightInvDirection_worldspace");
  lookUpViewUniforms();

  // Reported once here; selectedLight repeats the test at every call and falls back without a
  // message, so a frame loop does not flood the log.
  if (lights.rows <= view.lightIndex || lights.cols != 3 ||
      lights.type() != CV_32FC1) {
    reporter.error() << "Error: the light directions have no row "
                     << view.lightIndex
                     << " of three floats; the light shines along the camera "
                        "axis."
                     << std::endl;
  }
  glState.lightInvDirection = glm::vec3(0.0f, 0.0f, 1.0f);
  computeLightSpaceMatrices();
  view.cameraPosition = glm::vec3(0.0f, 0.0f, 1.0f);
  // Half a turn: with pitch 0 the view direction is (0, 0, -1), so the camera at z = 1 looks at
  // the origin.
  view.cameraYaw = 3.1415927f;
  view.cameraPitch = 0.0f;
  view.fieldOfView = 60.0f;

  // The one place that sets usable; any return above leaves it false.
  usable = isLinked(glState.depthProgram) && isLinked(glState.shadingProgram);
  if (!usable) {
    reporter.error() << "Error: The shader programs from " << shaderDirectory
                     << " could not be built"
                     << (shaderFailure.empty() ? std::string()
                                               : ": " + shaderFailure)
                     << "." << std::endl;
  }
  reporter.info() << "Initialised OpenGL\n";
}

OpenGL::~OpenGL() {
  // Handles that were never created are still 0; GL is called only while
  // the context that made them exists.
  if (contextReady) {
    releaseFullList();
    releaseViewResources();
    const GLuint buffers[] = {
        glState.vertexBuffer, glState.uvBuffer, glState.normalBuffer};
    for (GLuint buffer : buffers) {
      if (buffer != 0) glDeleteBuffers(1, &buffer);
    }
    if (glState.elementBuffer != 0) glDeleteBuffers(1, &glState.elementBuffer);
    if (glState.shadingProgram != 0) glDeleteProgram(glState.shadingProgram);
    if (glState.depthProgram != 0) glDeleteProgram(glState.depthProgram);
    if (glState.colourTexture != 0) glDeleteTextures(1, &glState.colourTexture);
    if (glState.shadowFramebuffer != 0)
      glDeleteFramebuffers(1, &glState.shadowFramebuffer);
    if (glState.depthTexture != 0) glDeleteTextures(1, &glState.depthTexture);
    if (glState.quadVertexBuffer != 0)
      glDeleteBuffers(1, &glState.quadVertexBuffer);
    if (glState.vertexArray != 0) glDeleteVertexArrays(1, &glState.vertexArray);
  }
  glState.vertexBuffer = glState.uvBuffer = glState.normalBuffer =
      glState.elementBuffer = 0;
  glState.shadingProgram = glState.depthProgram = 0;
  glState.colourTexture = glState.shadowFramebuffer = glState.depthTexture = 0;
  glState.quadVertexBuffer = glState.vertexArray = 0;
  if (glfwInitialised) {
    // Also destroys the window and its context.
    glfwTerminate();
    glfwInitialised = false;
    window = nullptr;
  }
}

GLuint OpenGL::loadMat() {
  // The upload reads rows x cols x 3 bytes; anything else would read past
  // the matrix or mix up its channels.
  cv::Mat pixels = texture;
  if (pixels.type() != CV_8UC3 || pixels.empty()) {
    reporter.error() << "Error: the texture is not an 8-bit three-channel "
                        "image; the mesh is drawn in grey."
                     << std::endl;
    // Under GL_REPEAT a single texel covers every texture coordinate, so the mesh can still be
    // drawn without special handling.
    pixels = cv::Mat(1, 1, CV_8UC3, cv::Scalar(128, 128, 128));
  } else if (!pixels.isContinuous()) {
    // A matrix cut out of a larger one has gaps between its rows; the clone packs them. Only the
    // local header changes, so the texture member still refers to the caller's pixels.
    pixels = pixels.clone();
  }

  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // Rows of the matrix are packed at 3 bytes a pixel, not padded to 4.
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  // A row 5 pixels wide takes 15 bytes; at alignment 4 GL would look for the next row at byte 16
  // and skew the picture.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // GL_BGR tells GL the channel order of OpenCV, so red and blue arrive in their places. Row 0 of
  // the matrix lands at v = 0.
  glTexImage2D(GL_TEXTURE_2D,
               0,
               GL_RGB,
               pixels.cols,
               pixels.rows,
               0,
               GL_BGR,
               GL_UNSIGNED_BYTE,
               pixels.data);
  // Pixel-store settings belong to the context, so the previous value is put back for other
  // uploads.
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(
      GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  // The minifying filter reads mipmap levels; without them the texture would be incomplete and
  // sample as black.
  glGenerateMipmap(GL_TEXTURE_2D);
  return name;
}

glm::vec3 OpenGL::selectedLight() const {
  if (view.freeLightDirection) return *view.freeLightDirection;
  const int lightIndex = view.lightIndex;
  // view is public and may change between frames, so the row is checked at each call, before ptr
  // could read outside the matrix.
  if (lightIndex < 0 || lights.rows <= lightIndex || lights.cols != 3 ||
      lights.type() != CV_32FC1) {
    return glm::vec3(0.0f, 0.0f, 1.0f);
  }
  const float* row = lights.ptr<float>(lightIndex);
  // The first component of a row runs along world -y and the second along +x: (0.6, 0, 0.8)
  // becomes (0, -0.6, 0.8).
  return glm::vec3(row[1], -row[0], row[2]);
}

void OpenGL::computeLightSpaceMatrices() {
  const glm::vec3 centre = meshCentre;
  const float radius = meshRadius;
  glm::vec3 towardsLight = selectedLight();
  // Written as a negated comparison so that a NaN length also takes the fallback; normalising a
  // zero or NaN vector would spoil the whole matrix.
  if (!(glm::length(towardsLight) > 1e-6f)) {
    towardsLight = glm::vec3(0.0f, 0.0f, 1.0f);
  }
  towardsLight = glm::normalize(towardsLight);
  // lookAt needs an up vector that is not along the line of sight.
  const glm::vec3 up = std::abs(towardsLight.y) > 0.99f
                           ? glm::vec3(0.0f, 0.0f, 1.0f)
                           : glm::vec3(0.0f, 1.0f, 0.0f);
  // The eye sits two radii from the centre, so the sphere spans depths from one radius to three,
  // exactly the near and far planes below. A radius of 0.7 puts the eye 1.4 away and the planes at
  // 0.7 and 2.1.
  const glm::vec3 eye = centre + 2.0f * radius * towardsLight;
  glState.lightView = glm::lookAt(eye, centre, up);
  glState.lightProjection =
      glm::ortho(-radius, radius, -radius, radius, radius, 3.0f * radius);
}

void OpenGL::computeMatricesFromLights() {
  const float cameraYaw = view.cameraYaw;
  const float cameraPitch = view.cameraPitch;
  // Yaw turns about the y axis and pitch lifts towards +y. right lies level, a quarter turn from
  // the yaw, so the camera never rolls. At yaw pi and pitch 0, direction is (0, 0, -1), right (1,
  // 0, 0) and their cross product up (0, 1, 0).
  const glm::vec3 direction(std::cos(cameraPitch) * std::sin(cameraYaw),
                            std::sin(cameraPitch),
                            std::cos(cameraPitch) * std::cos(cameraYaw));
  const double halfPi = 1.5707963267948966;
  const glm::vec3 right(
      static_cast<float>(std::sin(static_cast<double>(cameraYaw) - halfPi)),
      0.0f,
      static_cast<float>(std::cos(static_cast<double>(cameraYaw) - halfPi)));
  const glm::vec3 up = glm::cross(right, direction);

  // The unnormalised direction goes to the shader; only the light-space matrices normalise their
  // own copy.
  glState.lightInvDirection = selectedLight();

  // Divided as floats, since integers would turn 1920 / 1080 into 1. The height must not be zero.
  const float aspect = static_cast<float>(view.windowWidth) /
                       static_cast<float>(view.windowHeight);
  if (view.perspectiveProjection) {
    glState.projectionMatrix =
        glm::perspective(glm::radians(view.fieldOfView), aspect, 0.1f, 100.0f);
  } else {
    // With the default 0.5 the volume is 1 unit high, the height of the mesh; at 16:9 it reaches
    // about 0.89 to either side.
    const float h = view.orthographicHalfHeight;
    glState.projectionMatrix =
        glm::ortho(-h * aspect, h * aspect, -h, h, 0.0f, 10.0f);
  }
  glState.viewMatrix =
      glm::lookAt(view.cameraPosition, view.cameraPosition + direction, up);
}

void OpenGL::updateMatrices() {
  // Comes first because depthMVP is built from the light matrices it stores. Both passes only read
  // glState, so a change to view has no effect on the matrices until this method runs again.
  computeLightSpaceMatrices();
  glState.lightModel = glm::mat4(1.0f);
  glState.depthMVP =
      glState.lightProjection * glState.lightView * glState.lightModel;
  glState.modelMatrix = glm::mat4(1.0f);
  computeMatricesFromLights();
  glState.mvp =
      glState.projectionMatrix * glState.viewMatrix * glState.modelMatrix;
  // By columns: clip space [-1, 1] to texture coordinates and depth [0, 1].
  glState.biasMatrix = glm::mat4(glm::vec4(0.5f, 0.0f, 0.0f, 0.0f),
                                 glm::vec4(0.0f, 0.5f, 0.0f, 0.0f),
                                 glm::vec4(0.0f, 0.0f, 0.5f, 0.0f),
                                 glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
  // The shading pass applies this to a world position to find its shadow texel: a light-space x of
  // -1 becomes 0.5 * -1 + 0.5 = 0, and 1 becomes 1.
  glState.depthBiasMVP = glState.biasMatrix * glState.depthMVP;
}

void OpenGL::renderShadowMap() {
  if (!usable) return;
  glBindFramebuffer(GL_FRAMEBUFFER, glState.shadowFramebuffer);
  // The viewport is context state, so renderPolygons has to set the window's size again.
  glViewport(0, 0, kShadowMapSize, kShadowMapSize);
  // The relief is one open sheet: both of its sides must cast.
  glDisable(GL_CULL_FACE);
  glClear(GL_DEPTH_BUFFER_BIT);
  glUseProgram(glState.depthProgram);
  glUniformMatrix4fv(
      glState.depthMVPLocation, 1, GL_FALSE, &glState.depthMVP[0][0]);
  glEnableVertexAttribArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, glState.vertexBuffer);
  // The attribute remembers the buffer bound to GL_ARRAY_BUFFER at this call, hence the bind just
  // before it.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, (void*)0);
  const bool full = drawsFullList();
  // A list still being built has its element buffer mapped, and GL refuses to draw from a mapped
  // buffer; the remaining bands are therefore completed before the bind and the draw.
  if (full) finishFullMesh();
  GLsizei count = 0;
  // elementBufferToDraw also sets count, which the draw below relies on.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elementBufferToDraw(count));
  if (full) {
    drawFullList(count);
  } else {
    drawTriangles(count);
  }
  glDisableVertexAttribArray(0);
}

void OpenGL::renderPolygons(double specularIntensity, double specularPower) {
  if (!usable) return;
  reporter.info() << "Rendering polygons...\n";
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, view.windowWidth, view.windowHeight);
  // The shadow pass turned culling off and left it so.
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glUseProgram(glState.shadingProgram);

  glUniformMatrix4fv(glState.mvpLocation, 1, GL_FALSE, &glState.mvp[0][0]);
  glUniformMatrix4fv(
      glState.modelMatrixLocation, 1, GL_FALSE, &glState.modelMatrix[0][0]);
  glUniformMatrix4fv(
      glState.viewMatrixLocation, 1, GL_FALSE, &glState.viewMatrix[0][0]);
  glUniformMatrix4fv(
      glState.depthBiasMVPLocation, 1, GL_FALSE, &glState.depthBiasMVP[0][0]);
  glUniform1f(glState.specularIntensityLocation,
              static_cast<float>(specularIntensity));
  glUniform1f(glState.specularPowerLocation, static_cast<float>(specularPower));
  glUniform3f(glState.lightInvDirectionLocation,
              glState.lightInvDirection.x,
              glState.lightInvDirection.y,
              glState.lightInvDirection.z);

  bindViewTextures();
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, glState.colourTexture);
  glUniform1i(glState.textureSamplerLocation, 0);
  // The number given to each sampler is that of the texture unit, not the texture's name: 0 for
  // the colours, 1 for the shadow map.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, glState.depthTexture);
  glUniform1i(glState.shadowMapLocation, 1);

  glEnableVertexAttribArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, glState.vertexBuffer);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, (void*)0);
  glEnableVertexAttribArray(1);
  glBindBuffer(GL_ARRAY_BUFFER, glState.uvBuffer);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, (void*)0);
  glEnableVertexAttribArray(2);
  glBindBuffer(GL_ARRAY_BUFFER, glState.normalBuffer);
  glVertexAttribPointer(2, 3, GL_FLOAT, GL_FALSE, 0, (void*)0);

  // The same choice as in renderShadowMap, so the surface that casts the shadows is the one being
  // shaded.
  const bool full = drawsFullList();
  if (full) finishFullMesh();
  GLsizei count = 0;
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elementBufferToDraw(count));
  if (full) {
    drawFullList(count);
  } else {
    drawTriangles(count);
  }

  glDisableVertexAttribArray(0);
  glDisableVertexAttribArray(1);
  glDisableVertexAttribArray(2);
}

// Returns a copy: it does not follow later frames, and changing it does not affect the renderer.
RendererState OpenGL::state() const { return glState; }

void OpenGL::drawFullList(GLsizei count) {
  // Without a pattern the element buffer holds the whole list. With one, count is not used: the
  // lengths follow from the mesh size.
  if (patternRows <= 0) {
    drawTriangles(count);
    return;
  }
  // The bands in order, each its pattern's rows, cut into pieces as a whole
  // list is: the same triangles in the same order as the whole list.
  const std::size_t stride = static_cast<std::size_t>(meshCols) + 1;
  // Two triangles per cell make 6 indices. For 1000 columns and a pattern of 64 rows, a band has
  // 384000 indices, just under one piece, and the band at row 64 starts at vertex 64 * 1001 =
  // 64064.
  const std::size_t perRow = 6 * static_cast<std::size_t>(meshCols);
  GLsync pending[2] = {nullptr, nullptr};
  int piece = 0;
  for (int y0 = 0; y0 < meshRows; y0 += patternRows) {
    // The last band may be shorter and then draws only the first rows of the pattern: 150 rows in
    // bands of 64 give 64, 64 and 22.
    const int bandRows = std::min(patternRows, meshRows - y0);
    const std::size_t bandIndices = perRow * static_cast<std::size_t>(bandRows);
    const GLint base =
        static_cast<GLint>(static_cast<std::size_t>(y0) * stride);
    // piece counts on across bands, so the two fence slots keep alternating even when each band is
    // a single piece.
    for (std::size_t first = 0; first < bandIndices;
         first += static_cast<std::size_t>(kDrawPiece), ++piece) {
      const GLsizei n = static_cast<GLsizei>(std::min<std::size_t>(
          static_cast<std::size_t>(kDrawPiece), bandIndices - first));
      // GL adds base to every index it fetches, which moves the pattern up to this band without a
      // second copy of the indices.
      glDrawElementsBaseVertex(GL_TRIANGLES,
                               n,
                               GL_UNSIGNED_INT,
                               reinterpret_cast<void*>(first * sizeof(GLuint)),
                               base);
      // The same two-fence ring as in drawTriangles.
      GLsync& slot = pending[piece % 2];
      if (slot != nullptr) {
        glClientWaitSync(slot, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
        glDeleteSync(slot);
      }
      slot = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    }
  }
  for (GLsync fence : pending) {
    if (fence != nullptr) glDeleteSync(fence);
  }
}
