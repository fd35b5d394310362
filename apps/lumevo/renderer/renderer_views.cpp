/*
 * Holds the textures and the coarser triangle list that the alternative views draw from. The
 * setters check their images against the colour texture's size; the albedo and specular maps go to
 * the GPU at once, while photographs wait in memory until bindViewTextures needs the one for the
 * selected light. lookUpViewUniforms must run first, on the linked shading program, because
 * bindViewTextures writes through the locations it stores. prepareDecimatedMesh fills a second
 * index buffer, and elementBufferToDraw chooses between that and the full list.
 */
#include <algorithm>

#include "grid_mesh.hpp"
#include "renderer.hpp"

namespace {

// Uploads an 8-bit blue-green-red image as the colour texture is uploaded,
// so that the same texture coordinates address the same pixel.
GLuint uploadColourImage(const cv::Mat& image, GLuint name) {
  // GL is given one block without gaps, so an image whose rows are spaced apart, such as a cut-out
  // of a larger one, is copied first.
  cv::Mat pixels = image.isContinuous() ? image : image.clone();
  // A non-zero name is refilled in place, so the caller has to store the returned name for the
  // next upload.
  if (name == 0) glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  // Rows of three-byte pixels may end anywhere: 5 columns take 15 bytes, and with an alignment of
  // 4 GL would step 16 and skew the image.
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
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Only level 0 is uploaded; the default minifying filter expects mipmaps and would leave the
  // texture incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  return name;
}

// Texture units of the view textures; 0 and 1 are the colour texture and
// the shadow map.
constexpr int kAlbedoUnit = 2;
constexpr int kPhotographUnit = 3;
constexpr int kSpecularUnit = 4;
// ViewMode::Difference of viewer_state.hpp.
constexpr int kDifferenceMode = 4;

}  // namespace

bool OpenGL::setPhotographs(const std::vector<cv::Mat>& images) {
  photographs.clear();
  // -1 equals no light index, so the next difference view uploads again even for the light shown
  // last.
  photographLight = -1;
  bool fit = !images.empty() && static_cast<int>(images.size()) == lights.rows;
  for (const cv::Mat& image : images) {
    fit = fit && image.type() == CV_8UC3 && image.size() == texture.size();
  }
  if (!fit) {
    reporter.error() << "Error: the photographs do not match the lights and "
                        "the texture; the difference view is not available."
                     << std::endl;
    return false;
  }
  // This copies cv::Mat headers, not pixels: the caller's later changes to an image would show up
  // in its upload.
  photographs = images;
  return true;
}

bool OpenGL::setAlbedo(const cv::Mat& albedo) {
  if (!contextReady) return false;
  if (albedo.empty() || albedo.size() != texture.size() ||
      (albedo.type() != CV_32FC3 && albedo.type() != CV_8UC3)) {
    reporter.error() << "Error: the albedo map does not match the texture; "
                        "the albedo view shows the texture."
                     << std::endl;
    return false;
  }
  cv::Mat bytes = albedo;
  // Float values are scaled and saturated: 0.5 becomes 128, and anything above 1 becomes 255.
  if (albedo.type() == CV_32FC3) albedo.convertTo(bytes, CV_8UC3, 255.0);
  albedoTexture = uploadColourImage(bytes, albedoTexture);
  return true;
}

bool OpenGL::setSpecularMap(const cv::Mat& map) {
  if (!contextReady) return false;
  if (map.empty() || map.size() != texture.size() || map.type() != CV_32FC2) {
    reporter.error() << "Error: the specular map does not match the texture; "
                        "the render uses the global specular values."
                     << std::endl;
    return false;
  }
  const cv::Mat pixels = map.isContinuous() ? map : map.clone();
  if (specularTexture == 0) glGenTextures(1, &specularTexture);
  glBindTexture(GL_TEXTURE_2D, specularTexture);
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // The float format stores both channels unclamped, so values above 1 reach the shader unchanged.
  glTexImage2D(GL_TEXTURE_2D,
               0,
               GL_RG32F,
               pixels.cols,
               pixels.rows,
               0,
               GL_RG,
               GL_FLOAT,
               pixels.data);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Each pixel's own values, not a blend of a lobe's power with the next.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  return true;
}

int OpenGL::prepareDecimatedMesh(std::size_t triangleBudget) {
  if (!contextReady || meshRows == 0) return decimatedStep;
  const int step = grid_mesh::decimationStepFor(
      meshRows, meshCols, triangleBudget, meshMask, meshBreaks);
  // An unchanged step keeps its list. New breaks need no check here, because setBreaks rebuilds
  // the list at the current step itself.
  if (step == decimatedStep &&
      (step == 1 || glState.decimatedElementBuffer != 0)) {
    return step;
  }
  decimatedStep = step;
  // A buffer from an earlier, larger step may stay allocated, which is why the drawing choice
  // tests the step as well as the buffer.
  if (step == 1) return step;
  const std::vector<unsigned int> list =
      grid_mesh::triangles(meshRows, meshCols, step, meshMask, meshBreaks);
  if (glState.decimatedElementBuffer == 0)
    glGenBuffers(1, &glState.decimatedElementBuffer);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, glState.decimatedElementBuffer);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER,
               list.size() * sizeof(unsigned int),
               list.data(),
               GL_STATIC_DRAW);
  glState.decimatedIndexCount = list.size();
  return step;
}

GLuint OpenGL::elementBufferToDraw(GLsizei& count) const {
  // This is the condition that drawsFullList negates; the two have to change together.
  if (view.drawDecimated && glState.decimatedElementBuffer != 0 &&
      decimatedStep > 1) {
    count = static_cast<GLsizei>(glState.decimatedIndexCount);
    return glState.decimatedElementBuffer;
  }
  // When beginFullList stores a shared pattern, this count covers the whole mesh but the buffer
  // holds one band: 128 rows of 10 columns give 7680 indices against 3840 stored. The list then
  // has to be drawn band by band.
  count = static_cast<GLsizei>(glState.indexCount);
  return glState.elementBuffer;
}

void OpenGL::lookUpViewUniforms() {
  // A name the linked program does not use yields -1, which glUniform calls silently ignore.
  viewModeLocation = glGetUniformLocation(glState.shadingProgram, "viewMode");
  heightRangeLocation =
      glGetUniformLocation(glState.shadingProgram, "heightRange");
  albedoSamplerLocation =
      glGetUniformLocation(glState.shadingProgram, "albedoSampler");
  photographSamplerLocation =
      glGetUniformLocation(glState.shadingProgram, "photographSampler");
  specularSamplerLocation =
      glGetUniformLocation(glState.shadingProgram, "specularSampler");
  specularMapLocation =
      glGetUniformLocation(glState.shadingProgram, "useSpecularMap");
}

void OpenGL::bindViewTextures() {
  // Uniform calls act on the program in use, so the shading program must be active here.
  glUniform1i(viewModeLocation, view.viewMode);
  glUniform2f(heightRangeLocation, heightLow, heightHigh);
  // The photograph is uploaded only when it is looked at, one light at a
  // time: all of them at 12 megapixels would not fit many GPUs.
  const int lightIndex = view.lightIndex;
  // A freely moved light has no photograph to compare with.
  const bool captured = !view.freeLightDirection && lightIndex >= 0 &&
                        lightIndex < static_cast<int>(photographs.size());
  if (view.viewMode == kDifferenceMode && captured &&
      photographLight != lightIndex) {
    photographTexture =
        uploadColourImage(photographs[lightIndex], photographTexture);
    photographLight = lightIndex;
  }
  glActiveTexture(GL_TEXTURE0 + kAlbedoUnit);
  // Without an albedo map the colour texture stands in, so the sampler still has an image to read.
  glBindTexture(GL_TEXTURE_2D,
                albedoTexture != 0 ? albedoTexture : glState.colourTexture);
  glUniform1i(albedoSamplerLocation, kAlbedoUnit);
  glActiveTexture(GL_TEXTURE0 + kPhotographUnit);
  glBindTexture(
      GL_TEXTURE_2D,
      photographTexture != 0 ? photographTexture : glState.colourTexture);
  glUniform1i(photographSamplerLocation, kPhotographUnit);
  glActiveTexture(GL_TEXTURE0 + kSpecularUnit);
  glBindTexture(GL_TEXTURE_2D,
                specularTexture != 0 ? specularTexture : glState.colourTexture);
  glUniform1i(specularSamplerLocation, kSpecularUnit);
  // Tells the shader whether the specular unit holds a real map or just the colour texture bound
  // as a filler.
  glUniform1i(specularMapLocation, specularTexture != 0 ? 1 : 0);
}

void OpenGL::releaseViewResources() {
  if (photographTexture != 0) glDeleteTextures(1, &photographTexture);
  if (albedoTexture != 0) glDeleteTextures(1, &albedoTexture);
  if (specularTexture != 0) glDeleteTextures(1, &specularTexture);
  specularTexture = 0;
  if (glState.decimatedElementBuffer != 0)
    glDeleteBuffers(1, &glState.decimatedElementBuffer);
  // Zeroed names make a second call harmless and send elementBufferToDraw back to the full list.
  photographTexture = albedoTexture = glState.decimatedElementBuffer = 0;
}
