#include "common/texture.hpp"

#include <sys/stat.h>

#include <cstdio>

static_assert(DDS_FORMAT_DXT1 == GL_COMPRESSED_RGBA_S3TC_DXT1_EXT &&
                  DDS_FORMAT_DXT3 == GL_COMPRESSED_RGBA_S3TC_DXT3_EXT &&
                  DDS_FORMAT_DXT5 == GL_COMPRESSED_RGBA_S3TC_DXT5_EXT,
              "the parser's format codes are OpenGL's");

namespace {

FILE* openOrWait(const char* imagepath) {
  // A FIFO or a device in its place would block the read forever; a
  // directory opens and then fails to read, as before.
  struct stat status;
  FILE* file = stat(imagepath, &status) == 0 &&
                       (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
                   ? fopen(imagepath, "rb")
                   : nullptr;
  if (file == nullptr) {
    printf(
        "%s could not be opened. Are you in the right directory ? Don't forget "
        "to read the "
        "FAQ !\n",
        imagepath);
    // The message must be seen before the wait, also through a pipe.
    fflush(stdout);
    getchar();
  }
  return file;
}

}  // namespace

GLuint uploadBMP(const BMPImage& image) {
  GLuint textureID;
  glGenTextures(1, &textureID);
  glBindTexture(GL_TEXTURE_2D, textureID);

  // The rows are padded to 4 bytes as BMP stores them. Any other unpack
  // alignment would shear the picture, and a larger one would read past the
  // buffer; loadDDS, for one, leaves it at 1. So upload at 4 and put the
  // caller's value back.
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D,
               0,
               GL_RGB,
               image.width,
               image.height,
               0,
               GL_BGR,
               GL_UNSIGNED_BYTE,
               image.data.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);

  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(
      GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glGenerateMipmap(GL_TEXTURE_2D);
  return textureID;
}

GLuint loadBMP_custom(const char* imagepath) {
  printf("Reading image %s\n", imagepath);
  FILE* file = openOrWait(imagepath);
  if (file == nullptr) return 0;
  BMPImage image;
  const bool parsed = parseBMP(file, imagepath, image);
  fclose(file);
  if (!parsed) return 0;
  return uploadBMP(image);
}

GLuint uploadDDS(const DDSImage& image) {
  GLuint textureID;
  glGenTextures(1, &textureID);
  glBindTexture(GL_TEXTURE_2D, textureID);
  // Compressed blocks are packed without row padding.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (size_t level = 0; level < image.levels.size(); ++level) {
    const DDSLevel& l = image.levels[level];
    glCompressedTexImage2D(GL_TEXTURE_2D,
                           static_cast<GLint>(level),
                           image.format,
                           static_cast<GLsizei>(l.width),
                           static_cast<GLsizei>(l.height),
                           0,
                           static_cast<GLsizei>(l.size),
                           image.buffer.data() + l.offset);
  }
  return textureID;
}

GLuint loadDDS(const char* imagepath) {
  FILE* file = openOrWait(imagepath);
  if (file == nullptr) return 0;
  DDSImage image;
  const bool parsed = parseDDS(file, imagepath, image);
  fclose(file);
  if (!parsed) return 0;
  return uploadDDS(image);
}
