/*
 * Turns the photographs and mask given from Python into checked OpenCV matrices. readPhotographs
 * fills a set whose matrices point into NumPy memory, held by the set's `keep`. prepare then
 * brings real values to 16 bits and RGB to BGR; it has to run before wholeGrey and colourFor,
 * which derive their images from whatever the set holds at that moment. readMask stands apart and
 * returns a matrix of its own.
 */
#include "inputs.hpp"

#include <opencv2/imgproc.hpp>
#include <string>

#include "arrays.hpp"
#include "decoder_grey.hpp"
#include "thread_pool.hpp"

namespace lumevo_python {

namespace {

// Written as Python prints a tuple: one dimension gives (5,) with its comma, none gives ().
std::string shapeText(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(array.shape(i));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// One photograph's view, checked against the first.
void addPhotograph(Photographs& set, const py::array& array, size_t index) {
  const std::string what = "images[" + std::to_string(index) + "]";
  const int depth = cvDepthOf(array.dtype());
  if (depth < 0) {
    valueError(what + " has dtype " + dtypeName(array.dtype()) +
               "; uint8, uint16, float32 or float64 is needed.");
  }
  // Narrower than matView, which would also take 2 or 4 channels.
  const bool colour = array.ndim() == 3 && array.shape(2) == 3;
  const bool grey =
      array.ndim() == 2 || (array.ndim() == 3 && array.shape(2) == 1);
  if (!colour && !grey) {
    valueError(what + " has shape " + shapeText(array) +
               "; (H, W) or (H, W, 3) is needed.");
  }
  py::object keep;
  cv::Mat view = matView(array, what.c_str(), keep);
  // The first photograph fixes channels, depth and size for the whole set, so later steps can
  // choose one path for all. (H, W) and (H, W, 1) count as the same layout.
  if (index == 0) {
    set.channels = colour ? 3 : 1;
    set.givenDepth = depth;
    set.rows = view.rows;
    set.cols = view.cols;
  } else if ((colour ? 3 : 1) != set.channels || depth != set.givenDepth ||
             view.rows != set.rows || view.cols != set.cols) {
    valueError(what + " has shape " + shapeText(array) + " and dtype " +
               dtypeName(array.dtype()) +
               "; every photograph needs the first one's.");
  }
  set.keep.push_back(keep);
  if (colour) {
    set.colour.push_back(view);
    // The empty entry keeps grey[i] and colour[i] the same photograph, and its emptiness is what
    // tells wholeGrey to fill it.
    set.grey.emplace_back();
  } else {
    set.grey.push_back(view.reshape(1));
  }
}

}  // namespace

Photographs readPhotographs(const py::handle& images, bool rgb) {
  Photographs set;
  set.rgb = rgb;
  // An array is split along its first axis whatever that axis means: a lone (480, 640, 3) array
  // reads as 480 grey photographs of 640 x 3.
  if (py::isinstance<py::array>(images)) {
    py::array stack = py::reinterpret_borrow<py::array>(images);
    if (stack.ndim() != 3 && stack.ndim() != 4) {
      valueError("images has shape " + shapeText(stack) +
                 "; (N, H, W), (N, H, W, 3) or a sequence of (H, W) or "
                 "(H, W, 3) arrays is needed.");
    }
    // Each photograph of a C-contiguous stack is a C-contiguous view.
    py::array contiguous =
        py::array::ensure(stack, py::array::c_style | py::array::forcecast);
    const py::ssize_t count = contiguous.shape(0);
    for (py::ssize_t i = 0; i < count; ++i) {
      // The item refers to the stack it was cut from, so keeping the item keeps the stack's memory
      // too.
      py::array item = contiguous[py::int_(i)];
      addPhotograph(set, item, static_cast<size_t>(i));
    }
  } else if (py::isinstance<py::sequence>(images) &&
             !py::isinstance<py::str>(images)) {
    py::sequence sequence = py::reinterpret_borrow<py::sequence>(images);
    for (size_t i = 0; i < sequence.size(); ++i) {
      py::object item = sequence[i];
      if (!py::isinstance<py::array>(item)) {
        valueError("images[" + std::to_string(i) + "] is not a NumPy array.");
      }
      addPhotograph(set, py::reinterpret_borrow<py::array>(item), i);
    }
  } else {
    valueError("images must be a NumPy array or a sequence of NumPy arrays.");
  }
  // grey gets an entry for colour photographs as well, so its size is the photograph count.
  if (set.grey.empty()) valueError("images holds no photograph.");
  // Real input is announced as 16-bit here, but its pixels become so only in prepare.
  set.depth = set.givenDepth == CV_8U ? CV_8U : CV_16U;
  return set;
}

void prepare(Photographs& set, ThreadPool& pool) {
  // Call this once per set: givenDepth and rgb stay as they were, so a second call would scale the
  // 16-bit values again or swap the channels back. As an example of the scaling, 0.25 gives
  // 16383.75, stored as 16384.
  const bool real = set.givenDepth == CV_32F || set.givenDepth == CV_64F;
  const bool swap = set.rgb && set.channels == 3;
  if (!real && !swap) return;
  std::vector<cv::Mat>& images = set.channels == 3 ? set.colour : set.grey;
  pool.parallelFor(0, static_cast<int>(images.size()), [&](int begin, int end) {
    for (int i = begin; i < end; ++i) {
      cv::Mat image = images[i];
      // Values outside 0..1 saturate, as a photograph's would.
      if (real)
        image.convertTo(image, CV_MAKETYPE(CV_16U, image.channels()), 65535.0);
      if (swap) cv::cvtColor(image, image, cv::COLOR_RGB2BGR);
      images[i] = image;
    }
  });
}

void wholeGrey(Photographs& set, ThreadPool& pool) {
  pool.parallelFor(
      0, static_cast<int>(set.grey.size()), [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
          // Grey input is already in place, and so is the result of an earlier call; repeating the
          // call costs nothing.
          if (!set.grey[i].empty()) continue;
          set.grey[i] = greyOfColour(set.colour[i]);
        }
      });
}

std::vector<cv::Mat> colourFor(const Photographs& set, ThreadPool& pool) {
  // These are headers sharing the set's pixels, so writing to them would change the set. Grey sets
  // get new matrices on every call.
  if (set.channels == 3) return set.colour;
  // Sized up front, so that the workers only assign elements and never grow the vector. Float64
  // sets must have been through prepare, since cvtColor does not take that depth.
  std::vector<cv::Mat> colour(set.grey.size());
  pool.parallelFor(0, static_cast<int>(colour.size()), [&](int begin, int end) {
    for (int i = begin; i < end; ++i)
      cv::cvtColor(set.grey[i], colour[i], cv::COLOR_GRAY2BGR);
  });
  return colour;
}

cv::Mat readMask(const py::handle& mask, int rows, int cols) {
  if (mask.is_none()) return cv::Mat();
  py::array array = py::array::ensure(mask);
  if (!array) {
    PyErr_Clear();
    valueError("mask is not an array.");
  }
  if (array.ndim() != 2 || array.shape(0) != rows || array.shape(1) != cols) {
    valueError("mask has shape " + shapeText(array) + "; (" +
               std::to_string(rows) + ", " + std::to_string(cols) +
               ") is needed.");
  }
  const char kind = array.dtype().kind();
  if (kind != 'b' && kind != 'u' && kind != 'i' && kind != 'f') {
    valueError("mask has dtype " + dtypeName(array.dtype()) +
               "; bool, integer or real values are needed.");
  }
  py::array_t<float, py::array::c_style | py::array::forcecast> values(array);
  cv::Mat view(rows, cols, CV_32F, const_cast<float*>(values.data()));
  // The comparison makes a new 8-bit matrix of 0 and 255, which outlives `values`. For 0, 0.5 and
  // NaN it gives 0, 255, 255; the self-comparison below gives 255, 255, 0, leaving 0, 255, 0.
  cv::Mat inside = view != 0;
  // A NaN counts as outside.
  inside &= view == view;
  return inside;
}

}  // namespace lumevo_python
