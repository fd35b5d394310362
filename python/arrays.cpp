/*
 * Converts between NumPy arrays and cv::Mat, sharing pixel memory where it can. On the way in,
 * dtype and shape are checked first, and the array behind a shared header is handed back for the
 * caller to hold. On the way out the ownership turns round: a Python capsule holds the matrix
 * while the array lives. Stacks and light directions are copied instead.
 */
#include "arrays.hpp"

#include <memory>

namespace lumevo_python {

void valueError(const std::string& message) { throw py::value_error(message); }

// Identity is tried first; otherwise the kind letter and item size decide. Signed integers, bool
// and float16 match no pair and give -1, which the callers turn into a ValueError.
int cvDepthOf(const py::dtype& dtype) {
  if (dtype.is(py::dtype::of<uint8_t>())) return CV_8U;
  if (dtype.is(py::dtype::of<uint16_t>())) return CV_16U;
  if (dtype.is(py::dtype::of<float>())) return CV_32F;
  if (dtype.is(py::dtype::of<double>())) return CV_64F;
  // Equal dtypes need not be the same object.
  const char kind = dtype.kind();
  const auto size = dtype.itemsize();
  if (kind == 'u' && size == 1) return CV_8U;
  if (kind == 'u' && size == 2) return CV_16U;
  if (kind == 'f' && size == 4) return CV_32F;
  if (kind == 'f' && size == 8) return CV_64F;
  return -1;
}

std::string dtypeName(const py::dtype& dtype) {
  return py::str(static_cast<const py::handle&>(dtype)).cast<std::string>();
}

cv::Mat matView(const py::array& input, const char* what, py::object& keep) {
  const int depth = cvDepthOf(input.dtype());
  if (depth < 0) {
    valueError(std::string(what) + " has dtype " + dtypeName(input.dtype()) +
               "; uint8, uint16, float32 or float64 is needed.");
  }
  const auto ndim = input.ndim();
  if (ndim != 2 && ndim != 3) {
    valueError(std::string(what) + " has " + std::to_string(ndim) +
               " dimensions; (H, W) or (H, W, C) is needed.");
  }
  const int rows = static_cast<int>(input.shape(0));
  const int cols = static_cast<int>(input.shape(1));
  const int channels = ndim == 3 ? static_cast<int>(input.shape(2)) : 1;
  // Rows and columns were narrowed to int above, so the full values are tested too: a length of
  // 2^32 + 5 would narrow to 5 and look valid, but fails against 2^30.
  if (rows <= 0 || cols <= 0 || channels < 1 || channels > 4 ||
      input.shape(0) > (1 << 30) || input.shape(1) > (1 << 30)) {
    std::string shape;
    for (py::ssize_t i = 0; i < ndim; ++i)
      shape += (i > 0 ? ", " : "") + std::to_string(input.shape(i));
    valueError(std::string(what) + " has shape (" + shape +
               "); rows, columns and 1 to 4 channels are needed.");
  }
  // A C-contiguous array is used in place; any other is copied once.
  py::array contiguous =
      py::array::ensure(input, py::array::c_style | py::array::forcecast);
  if (!contiguous) throw py::error_already_set();
  keep = contiguous;
  // The header counts no references to these pixels, so it and its shallow copies are valid only
  // while `keep` lives.
  return cv::Mat(rows,
                 cols,
                 CV_MAKETYPE(depth, channels),
                 const_cast<void*>(contiguous.data()));
}

py::array arrayOf(const cv::Mat& mat) {
  // The array below is created without strides, so NumPy takes the rows as packed. A matrix with
  // gaps between rows, such as a region of a larger one, has to be cloned first.
  cv::Mat owned = mat.isContinuous() ? mat : mat.clone();
  auto* held = new cv::Mat(owned);
  py::capsule base(held, [](void* p) { delete static_cast<cv::Mat*>(p); });
  std::vector<py::ssize_t> shape{held->rows, held->cols};
  const int channels = held->channels();
  if (channels > 1) shape.push_back(channels);
  py::dtype dtype;
  switch (held->depth()) {
    case CV_8U:
      dtype = py::dtype::of<uint8_t>();
      break;
    case CV_16U:
      dtype = py::dtype::of<uint16_t>();
      break;
    case CV_32S:
      dtype = py::dtype::of<int32_t>();
      break;
    case CV_64F:
      dtype = py::dtype::of<double>();
      break;
    default:
      dtype = py::dtype::of<float>();
      break;
  }
  return py::array(dtype, shape, held->data, base);
}

py::array stackOf(const std::vector<cv::Mat>& mats) {
  if (mats.empty()) return py::none();
  const cv::Mat& first = mats.front();
  std::vector<py::ssize_t> shape{
      static_cast<py::ssize_t>(mats.size()), first.rows, first.cols};
  if (first.channels() > 1) shape.push_back(first.channels());
  py::dtype dtype = first.depth() == CV_8U    ? py::dtype::of<uint8_t>()
                    : first.depth() == CV_16U ? py::dtype::of<uint16_t>()
                                              : py::dtype::of<float>();
  py::array out(dtype, shape);
  // Each map fills one packed slot: for 4 x 5 maps of three floats this is 20 * 12 = 240 bytes, so
  // mats[2] starts at byte 480.
  const size_t bytes = first.total() * first.elemSize();
  auto* data = static_cast<uchar*>(out.mutable_data());
  for (size_t i = 0; i < mats.size(); ++i) {
    // copyTo fills the NumPy buffer only if size and type equal the target's; otherwise it would
    // allocate a new matrix and leave this slot unwritten. The maps must therefore match the
    // first.
    cv::Mat target(first.size(), first.type(), data + i * bytes);
    mats[i].copyTo(target);
  }
  return out;
}

cv::Mat lightMatrix(const py::handle& lights, const char* what) {
  py::array array = py::array::ensure(lights);
  if (!array) {
    PyErr_Clear();
    valueError(std::string(what) + " is not an array.");
  }
  if (array.ndim() != 2 || array.shape(1) != 3 || array.shape(0) < 1) {
    valueError(std::string(what) + " must have shape (N, 3).");
  }
  const char kind = array.dtype().kind();
  // Tested before the cast, because forcecast would also accept complex input and drop its
  // imaginary part.
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    valueError(std::string(what) + " has dtype " + dtypeName(array.dtype()) +
               "; real numbers are needed.");
  }
  py::array_t<float, py::array::c_style | py::array::forcecast> floats(array);
  cv::Mat matrix(static_cast<int>(floats.shape(0)), 3, CV_32F);
  std::memcpy(matrix.data, floats.data(), matrix.total() * sizeof(float));
  return matrix;
}

}  // namespace lumevo_python
