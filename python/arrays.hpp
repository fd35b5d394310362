#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// NumPy arrays and OpenCV matrices, without copies where the layout allows.

namespace lumevo_python {

namespace py = pybind11;

// The OpenCV depth of a NumPy dtype among those the module takes (uint8,
// uint16, float32, float64), -1 for any other.
int cvDepthOf(const py::dtype& dtype);
std::string dtypeName(const py::dtype& dtype);

// A cv::Mat header over the pixels of a 2-D (H, W) or 3-D (H, W, C) array,
// C at most 4. The array is made C-contiguous first (a copy only when it was
// not); `keep` holds what the header points into. Raises ValueError naming
// `what` for another shape.
cv::Mat matView(const py::array& array, const char* what, py::object& keep);

// A NumPy array over the pixels of `mat`, which it keeps alive: no copy.
// One channel gives (H, W), more give (H, W, C).
py::array arrayOf(const cv::Mat& mat);

// (N, H, W) or (N, H, W, C) array of same-sized maps, copied in.
py::array stackOf(const std::vector<cv::Mat>& mats);

// An (N, 3) float32 matrix of light directions from any (N, 3) real array;
// ValueError otherwise.
cv::Mat lightMatrix(const py::handle& lights, const char* what);

// Raises ValueError with `message`.
[[noreturn]] void valueError(const std::string& message);

}  // namespace lumevo_python
