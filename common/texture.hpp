#pragma once

#include <GL/glew.h>

#include "common/texture_parser.hpp"

// Texture loaders. Both need a current OpenGL context whose entry points GLEW
// has loaded. They return a new GL_TEXTURE_2D name, still bound to the active
// texture unit and owned by the caller (glDeleteTextures), or 0 on failure, in
// which case no name is created. When the file cannot be opened they print a
// line on standard output and wait for one character on standard input.

// An uncompressed 24-bit bottom-up BMP: the first row of the file becomes the
// texture's first row. Repeat wrapping, trilinear filtering, mip-maps
// generated.
GLuint loadBMP_custom(const char* imagepath);

// A DXT1, DXT3 or DXT5 DDS file with its mip-map chain, levels uploaded as
// they are stored; no sampling parameters are set and no mip-maps generated.
// Leaves GL_UNPACK_ALIGNMENT at 1.
GLuint loadDDS(const char* imagepath);

// The uploads behind the loaders, for images parsed elsewhere.
// uploadBMP leaves the unpack alignment as it found it.
GLuint uploadBMP(const BMPImage& image);
GLuint uploadDDS(const DDSImage& image);
