#include "renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <glm/gtc/matrix_transform.hpp>
#include <iostream>

#include "common/shader.hpp"
#include "viewer.hpp"

GLFWwindow* window = nullptr;

namespace {

// A missing file gives program 0, a shader that fails to compile a program
// that does not link; either draws nothing, so the window would stay blank.
bool isLinked(GLuint program) {
  if (program == 0) return false;
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  return linked == GL_TRUE;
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
               const std::string& shaderDirectory)
    : heightMap(heightMap),
      normalMap(normalMap),
      texture(texture),
      lightDirections(lightDirections),
      windowWidth(windowWidth),
      windowHeight(windowHeight) {
  if (!glfwInit()) {
    std::cerr << "Failed to initialise GLFW.\n";
    WaitForKeyIfInteractive();
    return;
  }
  glfwInitialised = true;
  std::cout << "Initialised GLFW.\n";
  glfwWindowHint(GLFW_SAMPLES, 4);
  glfwWindowHint(GLFW_RESIZABLE, GL_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GL_TRUE);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);

  window = glfwCreateWindow(
      this->windowWidth, this->windowHeight, "Window", NULL, NULL);
  if (window == NULL) {
    std::cerr << "Failed to open GLFW window. Older Intel GPUs are not OpenGL "
                 "3.3 compatible.\n";
    WaitForKeyIfInteractive();
    glfwTerminate();
    glfwInitialised = false;
    return;
  }
  glfwMakeContextCurrent(window);
  std::cout << "Opened GLFW window.\n";
  glfwGetFramebufferSize(window, &this->windowWidth, &this->windowHeight);

  // The core profile exposes its entry points only as extensions to GLEW's
  // lookup, so GLEW must not skip what the driver does not advertise.
  glewExperimental = true;
  if (glewInit() != GLEW_OK) {
    std::cerr << "Failed to initialise GLEW.\n";
    WaitForKeyIfInteractive();
    glfwTerminate();
    glfwInitialised = false;
    window = nullptr;
    return;
  }
  contextReady = true;
  std::cout << "Initialised GLEW.\n";
  // An Escape press between two polls must still end the loop.
  glfwSetInputMode(window, GLFW_STICKY_KEYS, GL_TRUE);
  glfwPollEvents();

  glClearColor(0.0f, 0.0f, 0.4f, 0.0f);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glEnable(GL_CULL_FACE);

  // Bound for the object's lifetime: every buffer binding below is recorded
  // in it.
  glGenVertexArrays(1, &vertexArray);
  glBindVertexArray(vertexArray);

  const std::string depthVertex = shaderDirectory + "/DepthRTT.vertexshader";
  const std::string depthFragment =
      shaderDirectory + "/DepthRTT.fragmentshader";
  depthProgram = LoadShaders(depthVertex.c_str(), depthFragment.c_str());
  depthMVPLocation = glGetUniformLocation(depthProgram, "depthMVP");

  colourTexture = loadMat();
  std::cout << "Texture loaded.\n\n";

  createMesh(this->normalMap, this->heightMap);
  std::cout << "Model created.\n\n";
  // A vertex raised by a non-finite height is not drawn; it must not stretch
  // the bounds either, or one such pixel would take every shadow away.
  bool bounded = false;
  glm::vec3 low(0.0f);
  glm::vec3 high(0.0f);
  for (const glm::vec3& v : vertices) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
      continue;
    }
    low = bounded ? glm::min(low, v) : v;
    high = bounded ? glm::max(high, v) : v;
    bounded = true;
  }
  if (bounded) {
    // A box around the bounding sphere holds the mesh seen from any
    // direction; the margin keeps the outermost vertices off its planes.
    meshCentre = 0.5f * (low + high);
    meshRadius = std::max(0.5f * glm::length(high - low), 1e-3f) * 1.01f;
    heightLow = low.z;
    heightHigh = high.z;
  }

  glGenBuffers(1, &vertexBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
  glBufferData(GL_ARRAY_BUFFER,
               vertices.size() * sizeof(glm::vec3),
               vertices.data(),
               GL_STATIC_DRAW);
  glGenBuffers(1, &uvBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, uvBuffer);
  glBufferData(GL_ARRAY_BUFFER,
               uvs.size() * sizeof(glm::vec2),
               uvs.data(),
               GL_STATIC_DRAW);
  glGenBuffers(1, &normalBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, normalBuffer);
  glBufferData(GL_ARRAY_BUFFER,
               normals.size() * sizeof(glm::vec3),
               normals.data(),
               GL_STATIC_DRAW);
  glGenBuffers(1, &elementBuffer);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elementBuffer);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER,
               indices.size() * sizeof(unsigned int),
               indices.data(),
               GL_STATIC_DRAW);

  glGenFramebuffers(1, &shadowFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, shadowFramebuffer);

  glGenTextures(1, &depthTexture);
  glBindTexture(GL_TEXTURE_2D, depthTexture);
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
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
  glTexParameteri(
      GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);

  glFramebufferTexture(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, depthTexture, 0);
  glDrawBuffer(GL_NONE);
  // A 3.3 driver may also call a framebuffer without colour incomplete while
  // its read buffer names one.
  glReadBuffer(GL_NONE);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    return;
  }

  glGenBuffers(1, &quadVertexBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, quadVertexBuffer);
  glBufferData(GL_ARRAY_BUFFER,
               sizeof(g_quad_vertex_buffer_data),
               g_quad_vertex_buffer_data,
               GL_STATIC_DRAW);

  const std::string shadingVertex =
      shaderDirectory + "/ShadowMapping.vertexshader";
  const std::string shadingFragment =
      shaderDirectory + "/ShadowMapping.fragmentshader";
  shadingProgram = LoadShaders(shadingVertex.c_str(), shadingFragment.c_str());
  textureSamplerLocation =
      glGetUniformLocation(shadingProgram, "myTextureSampler");
  specularIntensityLocation =
      glGetUniformLocation(shadingProgram, "specularIntensity");
  specularPowerLocation = glGetUniformLocation(shadingProgram, "specularPower");
  mvpLocation = glGetUniformLocation(shadingProgram, "MVP");
  viewMatrixLocation = glGetUniformLocation(shadingProgram, "V");
  modelMatrixLocation = glGetUniformLocation(shadingProgram, "M");
  depthBiasMVPLocation = glGetUniformLocation(shadingProgram, "DepthBiasMVP");
  shadowMapLocation = glGetUniformLocation(shadingProgram, "shadowMap");
  lightInvDirectionLocation =
      glGetUniformLocation(shadingProgram, "LightInvDirection_worldspace");
  lookUpViewUniforms();

  if (lightDirections.rows <= lightIndex || lightDirections.cols != 3 ||
      lightDirections.type() != CV_32FC1) {
    std::cerr << "Error: the light directions have no row " << lightIndex
              << " of three floats; the light shines along the camera axis."
              << std::endl;
  }
  lightInvDirection = glm::vec3(0.0f, 0.0f, 1.0f);
  computeLightSpaceMatrices();
  cameraPosition = glm::vec3(0.0f, 0.0f, 1.0f);
  cameraYaw = 3.1415927f;
  cameraPitch = 0.0f;
  fieldOfView = 60.0f;

  usable = isLinked(depthProgram) && isLinked(shadingProgram);
  if (!usable) {
    std::cerr << "Error: The shader programs from " << shaderDirectory
              << " could not be built." << std::endl;
  }
  std::cout << "Initialised OpenGL\n";
}

OpenGL::~OpenGL() {
  // Handles that were never created are still 0; GL is called only while
  // the context that made them exists.
  if (contextReady) {
    releaseViewResources();
    const GLuint buffers[] = {vertexBuffer, uvBuffer, normalBuffer};
    for (GLuint buffer : buffers) {
      if (buffer != 0) glDeleteBuffers(1, &buffer);
    }
    if (elementBuffer != 0) glDeleteBuffers(1, &elementBuffer);
    if (shadingProgram != 0) glDeleteProgram(shadingProgram);
    if (depthProgram != 0) glDeleteProgram(depthProgram);
    if (colourTexture != 0) glDeleteTextures(1, &colourTexture);
    if (shadowFramebuffer != 0) glDeleteFramebuffers(1, &shadowFramebuffer);
    if (depthTexture != 0) glDeleteTextures(1, &depthTexture);
    if (quadVertexBuffer != 0) glDeleteBuffers(1, &quadVertexBuffer);
    if (vertexArray != 0) glDeleteVertexArrays(1, &vertexArray);
  }
  vertexBuffer = uvBuffer = normalBuffer = elementBuffer = 0;
  shadingProgram = depthProgram = 0;
  colourTexture = shadowFramebuffer = depthTexture = 0;
  quadVertexBuffer = vertexArray = 0;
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
    std::cerr << "Error: the texture is not an 8-bit three-channel image; "
                 "the mesh is drawn in grey."
              << std::endl;
    pixels = cv::Mat(1, 1, CV_8UC3, cv::Scalar(128, 128, 128));
  } else if (!pixels.isContinuous()) {
    pixels = pixels.clone();
  }

  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // Rows of the matrix are packed at 3 bytes a pixel, not padded to 4.
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D,
               0,
               GL_RGB,
               pixels.cols,
               pixels.rows,
               0,
               GL_BGR,
               GL_UNSIGNED_BYTE,
               pixels.data);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(
      GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glGenerateMipmap(GL_TEXTURE_2D);
  return name;
}

glm::vec3 OpenGL::selectedLight() const {
  if (freeLightDirection) return *freeLightDirection;
  if (lightIndex < 0 || lightDirections.rows <= lightIndex ||
      lightDirections.cols != 3 || lightDirections.type() != CV_32FC1) {
    return glm::vec3(0.0f, 0.0f, 1.0f);
  }
  const float* row = lightDirections.ptr<float>(lightIndex);
  return glm::vec3(row[1], -row[0], row[2]);
}

void OpenGL::computeLightSpaceMatrices() {
  const glm::vec3 centre = meshCentre;
  const float radius = meshRadius;
  glm::vec3 towardsLight = selectedLight();
  if (!(glm::length(towardsLight) > 1e-6f)) {
    towardsLight = glm::vec3(0.0f, 0.0f, 1.0f);
  }
  towardsLight = glm::normalize(towardsLight);
  // lookAt needs an up vector that is not along the line of sight.
  const glm::vec3 up = std::abs(towardsLight.y) > 0.99f
                           ? glm::vec3(0.0f, 0.0f, 1.0f)
                           : glm::vec3(0.0f, 1.0f, 0.0f);
  const glm::vec3 eye = centre + 2.0f * radius * towardsLight;
  lightView = glm::lookAt(eye, centre, up);
  lightProjection =
      glm::ortho(-radius, radius, -radius, radius, radius, 3.0f * radius);
}

void OpenGL::computeMatricesFromLights() {
  const glm::vec3 direction(std::cos(cameraPitch) * std::sin(cameraYaw),
                            std::sin(cameraPitch),
                            std::cos(cameraPitch) * std::cos(cameraYaw));
  const double halfPi = 1.5707963267948966;
  const glm::vec3 right(
      static_cast<float>(std::sin(static_cast<double>(cameraYaw) - halfPi)),
      0.0f,
      static_cast<float>(std::cos(static_cast<double>(cameraYaw) - halfPi)));
  const glm::vec3 up = glm::cross(right, direction);

  lightInvDirection = selectedLight();

  const float aspect =
      static_cast<float>(windowWidth) / static_cast<float>(windowHeight);
  if (perspectiveProjection) {
    projectionMatrix =
        glm::perspective(glm::radians(fieldOfView), aspect, 0.1f, 100.0f);
  } else {
    const float h = orthographicHalfHeight;
    projectionMatrix = glm::ortho(-h * aspect, h * aspect, -h, h, 0.0f, 10.0f);
  }
  viewMatrix = glm::lookAt(cameraPosition, cameraPosition + direction, up);
}

void OpenGL::updateMatrices() {
  computeLightSpaceMatrices();
  lightModel = glm::mat4(1.0f);
  depthMVP = lightProjection * lightView * lightModel;
  modelMatrix = glm::mat4(1.0f);
  computeMatricesFromLights();
  mvp = projectionMatrix * viewMatrix * modelMatrix;
  // By columns: clip space [-1, 1] to texture coordinates and depth [0, 1].
  biasMatrix = glm::mat4(glm::vec4(0.5f, 0.0f, 0.0f, 0.0f),
                         glm::vec4(0.0f, 0.5f, 0.0f, 0.0f),
                         glm::vec4(0.0f, 0.0f, 0.5f, 0.0f),
                         glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
  depthBiasMVP = biasMatrix * depthMVP;
}

void OpenGL::renderShadowMap() {
  if (!usable) return;
  glBindFramebuffer(GL_FRAMEBUFFER, shadowFramebuffer);
  glViewport(0, 0, kShadowMapSize, kShadowMapSize);
  // The relief is one open sheet: both of its sides must cast.
  glDisable(GL_CULL_FACE);
  glClear(GL_DEPTH_BUFFER_BIT);
  glUseProgram(depthProgram);
  glUniformMatrix4fv(depthMVPLocation, 1, GL_FALSE, &depthMVP[0][0]);
  glEnableVertexAttribArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, (void*)0);
  GLsizei count = 0;
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elementBufferToDraw(count));
  glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_INT, (void*)0);
  glDisableVertexAttribArray(0);
}

void OpenGL::renderPolygons(double specularIntensity, double specularPower) {
  if (!usable) return;
  std::cout << "Rendering polygons...\n";
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, windowWidth, windowHeight);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glUseProgram(shadingProgram);

  glUniformMatrix4fv(mvpLocation, 1, GL_FALSE, &mvp[0][0]);
  glUniformMatrix4fv(modelMatrixLocation, 1, GL_FALSE, &modelMatrix[0][0]);
  glUniformMatrix4fv(viewMatrixLocation, 1, GL_FALSE, &viewMatrix[0][0]);
  glUniformMatrix4fv(depthBiasMVPLocation, 1, GL_FALSE, &depthBiasMVP[0][0]);
  glUniform1f(specularIntensityLocation, static_cast<float>(specularIntensity));
  glUniform1f(specularPowerLocation, static_cast<float>(specularPower));
  glUniform3f(lightInvDirectionLocation,
              lightInvDirection.x,
              lightInvDirection.y,
              lightInvDirection.z);

  bindViewTextures();
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, colourTexture);
  glUniform1i(textureSamplerLocation, 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, depthTexture);
  glUniform1i(shadowMapLocation, 1);

  glEnableVertexAttribArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, (void*)0);
  glEnableVertexAttribArray(1);
  glBindBuffer(GL_ARRAY_BUFFER, uvBuffer);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, (void*)0);
  glEnableVertexAttribArray(2);
  glBindBuffer(GL_ARRAY_BUFFER, normalBuffer);
  glVertexAttribPointer(2, 3, GL_FLOAT, GL_FALSE, 0, (void*)0);

  GLsizei count = 0;
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elementBufferToDraw(count));
  glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_INT, (void*)0);

  glDisableVertexAttribArray(0);
  glDisableVertexAttribArray(1);
  glDisableVertexAttribArray(2);
}

void OpenGL::computeResiduals(double& specularIntensity,
                              double& specularPower) {
  // The interactive viewer: input-driven frames of this renderer.
  Viewer viewer(*this);
  viewer.run(specularIntensity, specularPower);
}
