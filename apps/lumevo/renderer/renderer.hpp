#pragma once

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include <cstddef>
#include <glm/glm.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "reporter.hpp"

class ThreadPool;

// The one window of the program, written by the OpenGL constructor; null
// before construction, after a failed window creation and after destruction.
extern GLFWwindow* window;

// Two triangles covering clip space, (x, y, z) per vertex.
extern const GLfloat g_quad_vertex_buffer_data[18];

// The renderer's grid mesh of the maps as CPU arrays, in the layout of
// grid_mesh.hpp: one vertex per pixel corner, (rows + 1) x (cols + 1) of them
// in row-major order from the bottom row up, two counter-clockwise triangles
// per pixel, the mesh 1 tall. The maps are read as they are and never
// changed. A normal map that is not a non-empty CV_32FC3 leaves the arrays
// empty; a height map that is not CV_32FC1 of the normal map's size gives a
// flat mesh. Either is reported as an error. The arrays are overwritten.
//
// The renderer itself never holds these arrays; this is for tools and tests
// that want to look at the mesh the window draws.
void buildMesh(cv::Mat normalMap,
               cv::Mat heightMap,
               std::vector<glm::vec3>& vertices,
               std::vector<glm::vec2>& uvs,
               std::vector<glm::vec3>& normals,
               std::vector<unsigned int>& indices,
               Reporter& reporter = consoleReporter());

// What the viewer and the tools change between frames: the light, the
// camera and what is shown. The defaults draw the front view, lit by the
// first light.
struct RendererView {
  // Row of the light directions that lights the frame.
  int lightIndex = 0;
  // Direction towards a light the user placed by hand (world frame); when
  // set it replaces the captured light lightIndex, shadow included.
  std::optional<glm::vec3> freeLightDirection;
  glm::vec3 cameraPosition{0.0f, 0.0f, 1.0f};
  float cameraYaw = 3.1415927f;
  float cameraPitch = 0.0f;
  // Vertical, in degrees, of the perspective projection.
  float fieldOfView = 60.0f;
  bool perspectiveProjection = false;
  // Half the height of the orthographic volume, in world units.
  float orthographicHalfHeight = 0.5f;
  // What the shaded pass shows; see the ViewMode values in viewer_state.hpp.
  int viewMode = 0;
  // Both passes draw the decimated index list (prepareDecimatedMesh) instead
  // of the full one, while it exists.
  bool drawDecimated = false;
  // The framebuffer's size in pixels; the constructor reads it from the
  // window, a viewer writes it after a resize.
  int windowWidth = 0;
  int windowHeight = 0;
};

// Copies of the renderer's GL names, uniform locations and matrices, for
// checking a frame as it is drawn.
struct RendererState {
  GLuint vertexArray = 0;
  GLuint depthProgram = 0;
  GLuint shadingProgram = 0;
  GLuint colourTexture = 0;
  GLuint depthTexture = 0;
  GLuint shadowFramebuffer = 0;
  GLuint quadVertexBuffer = 0;
  GLuint vertexBuffer = 0;
  GLuint uvBuffer = 0;
  GLuint normalBuffer = 0;
  GLuint elementBuffer = 0;
  GLuint decimatedElementBuffer = 0;
  // Indices in the full and in the decimated element buffer.
  std::size_t indexCount = 0;
  std::size_t decimatedIndexCount = 0;

  GLint depthMVPLocation = -1;
  GLint mvpLocation = -1;
  GLint modelMatrixLocation = -1;
  GLint viewMatrixLocation = -1;
  GLint depthBiasMVPLocation = -1;
  GLint lightInvDirectionLocation = -1;
  GLint textureSamplerLocation = -1;
  GLint shadowMapLocation = -1;
  GLint specularIntensityLocation = -1;
  GLint specularPowerLocation = -1;

  glm::vec3 lightInvDirection{0.0f, 0.0f, 1.0f};
  glm::mat4 lightProjection{1.0f};
  glm::mat4 lightView{1.0f};
  glm::mat4 lightModel{1.0f};
  glm::mat4 depthMVP{1.0f};
  glm::mat4 modelMatrix{1.0f};
  glm::mat4 viewMatrix{1.0f};
  glm::mat4 projectionMatrix{1.0f};
  glm::mat4 mvp{1.0f};
  glm::mat4 biasMatrix{1.0f};
  glm::mat4 depthBiasMVP{1.0f};
};

// The renderer: one window with its OpenGL 3.3 core context, the shadow-map
// and shading programs, the textured relief mesh and every matrix of a frame.
// At most one exists at a time; it owns GLFW and every GL object it names.
// The mesh lives on the GPU only: once uploaded, no CPU copy of it is kept.
class OpenGL {
 public:
  // Opens the window of windowWidth x windowHeight pixels and builds all GPU
  // resources from the maps, which are read and never changed. The four
  // shader files are read from shaderDirectory. With a mask (CV_8UC1 of the
  // maps' size, non-zero inside) every triangle with a corner outside it is
  // left out, of the full mesh and of the coarse one alike; a mask that does
  // not fit is reported and every triangle is drawn.
  //
  // With a pool the mesh is built on it, for a window that should show
  // something at once: the corners go from the pool's threads straight into
  // the GPU's buffers; without a mask or breaks the full triangle list is
  // one band's pattern drawn at every band's first corner; with either it
  // is built band by band as advanceFullMesh() is called, or when a frame
  // first draws it. The picture is the same as without a pool.
  OpenGL(cv::Mat heightMap,
         cv::Mat normalMap,
         cv::Mat texture,
         cv::Mat lightDirections,
         int windowWidth,
         int windowHeight,
         const std::string& shaderDirectory = LUMEVO_SHADER_DIR,
         const cv::Mat& mask = cv::Mat(),
         Reporter& reporter = consoleReporter(),
         ThreadPool* pool = nullptr);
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
  // and are never written. Defined with the viewer.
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

  // Uploads the texture given at construction; returns its name.
  GLuint loadMat();
  // Builds the mesh of the maps into the vertex and element buffers (with
  // the context current), replacing what they held. The maps are not
  // changed; the constructor's mask applies.
  void createMesh(cv::Mat normalMap, cv::Mat heightMap);
  // Leaves out of the full and the coarse mesh every triangle that crosses
  // a break of `breaks` (surface_breaks.hpp, CV_8UC1 of the maps' size),
  // as the mesh files do, and uploads the triangle lists again; a map that
  // does not fit is reported and nothing changes. Without a call every
  // triangle the mask keeps is drawn.
  void setBreaks(const cv::Mat& breaks);

  RendererView view;

  RendererState state() const;

  // The maps as given (shared, never written).
  const cv::Mat& normalMap() const { return normals; }
  const cv::Mat& textureImage() const { return texture; }
  const cv::Mat& lightDirections() const { return lights; }
  // The mask the mesh honours: empty when none was given or it did not fit.
  const cv::Mat& mask() const { return meshMask; }

  // Side of the square shadow map, in texels.
  static constexpr int kShadowMapSize = 4096;

  // The photographs of the lights, one 8-bit three-channel image per row of
  // lightDirections, of the texture's size: what the difference view
  // compares the rendering with. Images that do not fit are refused with one
  // error line, leaving the view unavailable.
  bool setPhotographs(const std::vector<cv::Mat>& photographs);
  bool hasPhotographs() const { return !photographs.empty(); }
  // Surface colour for the albedo view: CV_32FC3 in 0..1 or CV_8UC3, of the
  // texture's size, blue-green-red, rows as the texture's. Without one the
  // albedo view shows the texture.
  bool setAlbedo(const cv::Mat& albedo);
  bool hasAlbedo() const { return albedoTexture != 0; }
  // Specular intensity and power per pixel (CV_32FC2 of the texture's size,
  // rows as the texture's): the shaded view then takes them from the map
  // instead of the two values it is drawn with. False, with one error line,
  // for a map that does not fit.
  bool setSpecularMap(const cv::Mat& intensityAndPower);
  bool hasSpecularMap() const { return specularTexture != 0; }

  // Builds the index list of every k-th grid line (the mask honoured), k
  // chosen so that at most triangleBudget triangles remain (k = 1 keeps the
  // full list and builds nothing). Returns k.
  int prepareDecimatedMesh(std::size_t triangleBudget);
  int decimationStep() const { return decimatedStep; }

  // False while the full triangle list is still to be built (only on a
  // renderer given a pool, with a mask or breaks); a frame that draws the
  // full list builds the rest first.
  bool fullMeshReady() const { return fullListPending < 0; }
  // Builds and uploads the next bands of the full list (a few per call, on
  // the pool, so that a viewer stays responsive between calls); true once
  // the list is complete.
  bool advanceFullMesh();
  void finishFullMesh() {
    while (!advanceFullMesh()) {
    }
  }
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
  void uploadTriangles(int rows, int cols);
  void uploadCorners(const cv::Mat& normalMap, const cv::Mat& heightMap);
  // The pool's forms of the two uploads; false when the buffers could not
  // be mapped, and nothing was uploaded.
  bool uploadCornersOnPool(const cv::Mat& normalMap, const cv::Mat& heightMap);
  void beginFullList();
  void releaseFullList();
  bool drawsFullList() const;
  void drawFullList(GLsizei count);

  // World direction (b, -a, c) of row lightIndex of lightDirections, or the
  // camera axis when that row does not exist; freeLightDirection when set.
  glm::vec3 selectedLight() const;

  Reporter& reporter;
  cv::Mat normals;
  cv::Mat texture;
  cv::Mat lights;
  cv::Mat meshMask;
  cv::Mat meshBreaks;
  int meshRows = 0;
  int meshCols = 0;

  // Every GL name, uniform location and matrix of a frame, in the form
  // state() hands out.
  RendererState glState;

  std::vector<cv::Mat> photographs;
  GLuint photographTexture = 0;
  int photographLight = -1;
  GLuint albedoTexture = 0;
  GLuint specularTexture = 0;
  GLint specularSamplerLocation = -1;
  GLint specularMapLocation = -1;
  int decimatedStep = 1;
  float heightLow = 0.0f;
  float heightHigh = 0.0f;
  GLint viewModeLocation = -1;
  GLint heightRangeLocation = -1;
  GLint albedoSamplerLocation = -1;
  GLint photographSamplerLocation = -1;

  // Bounding sphere of the mesh, which the light-space volume encloses.
  glm::vec3 meshCentre{0.0f};
  float meshRadius = 1.0f;

  // The mesh built on a pool (see the constructor). patternRows > 0: the
  // element buffer holds the triangles of that many cell rows, drawn once
  // per band of rows. fullListPending >= 0: the full list is still to be
  // built, and is the next band to write into the element buffer, which is
  // mapped at fullListMapped once fullListOffsets (triangles before each
  // band, and their total) is counted; -1: the list is complete.
  ThreadPool* pool = nullptr;
  int patternRows = 0;
  int fullListPending = -1;
  std::vector<std::size_t> fullListOffsets;
  void* fullListMapped = nullptr;

  bool usable = false;
  // What destruction may release: GLFW only if this object initialised it
  // and has not terminated it; GL objects only with a context whose entry
  // points GLEW has loaded.
  bool glfwInitialised = false;
  bool contextReady = false;
};
