#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>
#include <vector>

class ThreadPool;

namespace lumevo_python {

namespace py = pybind11;

// The photographs of one call, as the stages take them: views of the
// caller's arrays where their layout allows.
struct Photographs {
  // Blue-green-red, one per light; empty for grey photographs.
  std::vector<cv::Mat> colour;
  // One channel per light; an empty entry is the grey of its colour image,
  // derived where it is needed (see wholeGrey).
  std::vector<cv::Mat> grey;
  // 1 (grey) or 3 (colour), and CV_8U or CV_16U.
  int channels = 0;
  int depth = CV_8U;
  int rows = 0;
  int cols = 0;
  // What the views point into.
  std::vector<py::object> keep;
  // Given in red-green-blue order (converted, a copy) or as real numbers in
  // 0..1 (converted to 16 bits, a copy): done by `prepare`.
  bool rgb = false;
  int givenDepth = CV_8U;
};

// Reads `images`: a sequence of (H, W) or (H, W, 3) arrays, or one
// (N, H, W) or (N, H, W, 3) array; uint8, uint16, float32 or float64 (0..1)
// of one shape. Raises ValueError for anything else. Holds the GIL.
Photographs readPhotographs(const py::handle& images, bool rgb);

// The conversions readPhotographs left for later (no GIL needed): real
// numbers to 16 bits, red-green-blue to blue-green-red.
void prepare(Photographs& photographs, ThreadPool& pool);

// Every grey image held (derived from colour on the pool where it is not).
void wholeGrey(Photographs& photographs, ThreadPool& pool);

// Colour images for the steps that take colour only: the colour images, or
// each grey one as three equal channels.
std::vector<cv::Mat> colourFor(const Photographs& photographs,
                               ThreadPool& pool);

// A mask argument: None (empty), or an (H, W) array of any integer, bool or
// real dtype, non-zero inside; as 255 / 0 CV_8U. ValueError when its shape
// is not (rows, cols).
cv::Mat readMask(const py::handle& mask, int rows, int cols);

}  // namespace lumevo_python
