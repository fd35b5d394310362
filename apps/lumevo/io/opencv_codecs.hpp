#pragma once

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

// OpenCV's image codecs and debug windows, loaded on first use. The program
// does not link their libraries: the codecs' library alone brings in some
// 140 shared objects, whose symbol lookups were a large part of every
// start-up, and a run on PNG or TIFF photographs decodes them with libpng
// and libtiff itself. Each function resolves the library once, thread-safely:
// from the process when it is loaded already (the tests and the benchmarks
// link it), else by opening it at the absolute path of the build's OpenCV.
// The functions are OpenCV's own; only the way to them differs.
namespace lazy_cv {

// True when the image codecs (imread, imdecode, imencode) can be called;
// otherwise false, with `why` saying what the loader reported.
bool imageCodecsAvailable(std::string* why = nullptr);

// As cv::imread, cv::imdecode and cv::imencode. When the codecs cannot be
// loaded they give an empty matrix or false, as for an image they cannot
// read or write.
cv::Mat imread(const std::string& filename, int flags = cv::IMREAD_COLOR);
cv::Mat imdecode(cv::InputArray buf, int flags);
bool imencode(const std::string& ext,
              cv::InputArray img,
              std::vector<uchar>& buf,
              const std::vector<int>& params = std::vector<int>());

// True when the window functions can be called, as above.
bool windowsAvailable(std::string* why = nullptr);

// As cv::namedWindow, cv::imshow and cv::waitKey. Without the library the
// windows are not shown and waitKey returns -1, as when no key is pressed.
void namedWindow(const std::string& winname, int flags = cv::WINDOW_AUTOSIZE);
void imshow(const std::string& winname, cv::InputArray mat);
int waitKey(int delay = 0);

// The address each function above calls through, null when it cannot be
// loaded: the test holds them against OpenCV's own.
enum class Function {
  kImread,
  kImdecode,
  kImencode,
  kNamedWindow,
  kImshow,
  kWaitKey
};
const void* resolvedAddress(Function function);

}  // namespace lazy_cv
