#pragma once

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include <glm/glm.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

// The one window of the program, written by the OpenGL constructor; null
// before construction, after a failed window creation and after destruction.
extern GLFWwindow* window;

// Two triangles covering clip space, (x, y, z) per vertex.
extern const GLfloat g_quad_vertex_buffer_data[18];

// Builds the renderer's grid mesh: one vertex per pixel corner, (rows + 1) x
// (cols + 1) of them in row-major order from the bottom row up, two
// counter-clockwise triangles per pixel. World units: the mesh is 1 tall and
// cols / rows wide, x to the right, y up, z towards the camera; a vertex is
// raised to z = height / rows, heights being in pixel units towards the
// camera. Normals (a, b, c) of the map become (b, -a, c), unnormalised.
//
// Flips both maps vertically in place, so the caller's pixels are flipped
// too. A normal map that is not a non-empty CV_32FC3 leaves the arrays empty;
// a height map that is not CV_32FC1 of the normal map's size gives a flat
// mesh. Either is reported on standard error. The arrays are overwritten.
void buildMesh(cv::Mat normalMap,
               cv::Mat heightMap,
               std::vector<glm::vec3>& vertices,
               std::vector<glm::vec2>& uvs,
               std::vector<glm::vec3>& normals,
               std::vector<unsigned int>& indices);

// Triangle list over every step-th line of the same vertex grid (the last
// row and column of corners always included), wound as buildMesh winds its
// own: a coarser copy of the surface that shares its vertices. Step 1 is
// buildMesh's list; a step below 1 or an empty grid gives an empty list.
std::vector<unsigned int> decimatedGridIndices(int rows, int cols, int step);

// Smallest step whose decimated list holds at most triangleBudget triangles
// (at least 1).
int decimationStepFor(int rows, int cols, std::size_t triangleBudget);

// The renderer: one window with its OpenGL 3.3 core context, the shadow-map
// and shading programs, the textured relief mesh and every matrix of a frame.
// At most one exists at a time; it owns GLFW and every GL object it names.
//
// The fields are public so that a frame can be checked as it is drawn; only
// the renderer itself writes them, except `lightIndex`,
// `perspectiveProjection`, the camera pose and field of view, the window size
// after a resize, and the viewer's fields below, which select the light, the
// camera and what is shown.
class OpenGL {
 public:
  // Opens the window of windowWidth x windowHeight pixels and builds all GPU
  // resources from the maps (see buildMesh for what happens to the normal and
  // height maps). The four shader files are read from shaderDirectory.
  OpenGL(cv::Mat heightMap,
         cv::Mat normalMap,
         cv::Mat texture,
         cv::Mat lightDirections,
         int windowWidth,
         int windowHeight,
         const std::string& shaderDirectory = LUMEVO_SHADER_DIR);
  // Deletes the GL objects that exist, then terminates GLFW if this object
  // initialised it; safe after any failed construction step.
  ~OpenGL();
  OpenGL(const OpenGL&) = delete;
  OpenGL& operator=(const OpenGL&) = delete;

  // False when construction stopped part-way (no GLFW, window, GLEW or a
  // complete shadow framebuffer); nothing but the destructor may run then.
  bool isUsable() const { return usable; }

  // The interactive viewer (viewer.hpp) with its default settings: draws a
  // frame whenever the input changed something, until Escape or the window
  // is closed; at least one. The two values start the specular parameters
  // and are never written.
  void computeResiduals(double& specularIntensity, double& specularPower);

  // One frame, in the order the render loop runs it: matrices, shadow map,
  // shaded pass into the window's back buffer (the caller swaps). The two
  // passes do nothing on a renderer that is not usable.
  void updateMatrices();
  void renderShadowMap();
  void renderPolygons(double specularIntensity, double specularPower);

  // Camera view and projection, and lightInvDirection from the selected
  // light.
  void computeMatricesFromLights();
  // The light-space view along the selected light and an orthographic volume
  // that encloses the whole mesh, so the shadow map covers what the camera
  // sees.
  void computeLightSpaceMatrices();

  GLuint loadMat();
  void createMesh(cv::Mat normalMap, cv::Mat heightMap);

  cv::Mat heightMap;
  cv::Mat normalMap;
  cv::Mat texture;
  cv::Mat lightDirections;
  int windowWidth = 0;
  int windowHeight = 0;
  int lightIndex = 0;
  std::vector<unsigned int> indices;
  glm::mat4 lightProjection{1.0f};
  glm::mat4 lightView{1.0f};
  glm::vec3 cameraPosition{0.0f, 0.0f, 1.0f};
  float cameraYaw = 3.1415927f;
  float cameraPitch = 0.0f;
  float fieldOfView = 60.0f;
  glm::vec3 lightInvDirection{0.0f, 0.0f, 1.0f};
  GLuint shadingProgram = 0;
  GLint mvpLocation = -1;
  GLint modelMatrixLocation = -1;
  GLint viewMatrixLocation = -1;
  GLint depthBiasMVPLocation = -1;
  GLint lightInvDirectionLocation = -1;
  GLuint colourTexture = 0;
  GLint textureSamplerLocation = -1;
  GLuint depthTexture = 0;
  GLint shadowMapLocation = -1;
  GLuint vertexBuffer = 0;
  GLuint uvBuffer = 0;
  GLuint normalBuffer = 0;
  GLuint elementBuffer = 0;
  GLuint depthProgram = 0;
  GLuint shadowFramebuffer = 0;
  GLuint quadVertexBuffer = 0;
  GLuint vertexArray = 0;
  glm::mat4 lightModel{1.0f};
  glm::mat4 depthMVP{1.0f};
  glm::mat4 modelMatrix{1.0f};
  glm::mat4 mvp{1.0f};
  glm::mat4 viewMatrix{1.0f};
  glm::mat4 depthBiasMVP{1.0f};
  glm::mat4 projectionMatrix{1.0f};
  glm::mat4 biasMatrix{1.0f};
  bool perspectiveProjection = false;
  std::vector<glm::vec3> vertices;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec3> normals;
  GLint specularIntensityLocation = -1;
  GLint specularPowerLocation = -1;
  // "depthMVP" of depthProgram, which the shadow-map pass feeds every frame.
  GLint depthMVPLocation = -1;

  // Side of the square shadow map, in texels.
  static constexpr int kShadowMapSize = 4096;

  // What the viewer changes between frames. The defaults draw the front view
  // described above, so callers that never touch them see no difference.
  //
  // Half the height of the orthographic volume, in world units.
  float orthographicHalfHeight = 0.5f;
  // Direction towards a light the user placed by hand (world frame); when
  // set it replaces the captured light lightIndex, shadow included.
  std::optional<glm::vec3> freeLightDirection;
  // What the shaded pass shows; see the ViewMode values in viewer.hpp.
  int viewMode = 0;
  // Both passes draw the decimated index list (prepareDecimatedMesh) instead
  // of the full one, while it exists.
  bool drawDecimated = false;

  // The photographs of the lights, one 8-bit three-channel image per row of
  // lightDirections, of the texture's size: what the difference view
  // compares the rendering with. Images that do not fit are refused with one
  // line on standard error, leaving the view unavailable.
  bool setPhotographs(const std::vector<cv::Mat>& photographs);
  bool hasPhotographs() const { return !photographs.empty(); }
  // Surface colour for the albedo view: CV_32FC3 in 0..1 or CV_8UC3, of the
  // texture's size, blue-green-red, rows as the texture's. Without one the
  // albedo view shows the texture.
  bool setAlbedo(const cv::Mat& albedo);
  bool hasAlbedo() const { return albedoTexture != 0; }

  // Builds the index list of every k-th grid line, k chosen so that at most
  // triangleBudget triangles remain (k = 1 keeps the full list and builds
  // nothing). Returns k.
  int prepareDecimatedMesh(std::size_t triangleBudget);
  int decimationStep() const { return decimatedStep; }
  // Bounding sphere of the finite vertices, and their lowest and highest z.
  glm::vec3 boundsCentre() const { return meshCentre; }
  float boundsRadius() const { return meshRadius; }
  glm::vec2 heightRange() const { return glm::vec2(heightLow, heightHigh); }

 private:
  // The view-mode uniforms and textures of renderPolygons, bound before its
  // own texture units so that unit 1 stays the active one.
  void bindViewTextures();
  void lookUpViewUniforms();
  void releaseViewResources();
  GLuint elementBufferToDraw(GLsizei& count) const;

  std::vector<cv::Mat> photographs;
  GLuint photographTexture = 0;
  int photographLight = -1;
  GLuint albedoTexture = 0;
  GLuint decimatedElementBuffer = 0;
  GLsizei decimatedIndexCount = 0;
  int decimatedStep = 1;
  float heightLow = 0.0f;
  float heightHigh = 0.0f;
  GLint viewModeLocation = -1;
  GLint heightRangeLocation = -1;
  GLint albedoSamplerLocation = -1;
  GLint photographSamplerLocation = -1;

  // World direction (b, -a, c) of row lightIndex of lightDirections, or the
  // camera axis when that row does not exist; freeLightDirection when set.
  glm::vec3 selectedLight() const;

  // Bounding sphere of the mesh, which the light-space volume encloses.
  glm::vec3 meshCentre{0.0f};
  float meshRadius = 1.0f;

  bool usable = false;
  // What destruction may release: GLFW only if this object initialised it
  // and has not terminated it; GL objects only with a context whose entry
  // points GLEW has loaded.
  bool glfwInitialised = false;
  bool contextReady = false;
};
