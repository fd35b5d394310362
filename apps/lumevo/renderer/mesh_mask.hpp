#pragma once

#include <opencv2/core.hpp>
#include <vector>

class OpenGL;

// Leaves out of a grid mesh's triangle list (as buildMesh makes it for a
// rows x cols map) every triangle with a corner on a pixel outside `mask`
// (CV_8U of rows x cols in picture order, row 0 at the top; non-zero =
// inside). A corner takes the pixel buildMesh takes its normal from. A mask
// of another size or type leaves the list as it is and returns false.
bool dropMaskedTriangles(const cv::Mat& mask,
                         int rows,
                         int cols,
                         std::vector<unsigned int>& indices);

// The same on a built renderer: its index list and element buffer lose the
// triangles outside the mask, for the shaded pass and the shadow map alike.
// Needs the renderer's context to be current; a renderer that is not usable
// is left alone.
bool hideOutsideMask(OpenGL& renderer, const cv::Mat& mask);
