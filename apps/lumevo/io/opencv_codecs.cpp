/*
 * Calls six OpenCV functions through pointers looked up at run time. Two Library objects, one for
 * the codecs and one for the windows, are built on first use; each looks for its symbols in the
 * process and opens its library only when one is absent. A public function takes its pointer by
 * position, casts it to the matching type and calls it, or returns a fallback when it is null. The
 * order of the symbol lists in imageCodecs and windows must therefore agree with the indexes used
 * further down.
 */
#include "opencv_codecs.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace lazy_cv {

namespace {

using ImreadFunction = cv::Mat (*)(const cv::String&, int);
using ImdecodeFunction = cv::Mat (*)(cv::InputArray, int);
using ImencodeFunction = bool (*)(const cv::String&,
                                  cv::InputArray,
                                  std::vector<uchar>&,
                                  const std::vector<int>&);
using NamedWindowFunction = void (*)(const cv::String&, int);
using ImshowFunction = void (*)(const cv::String&, cv::InputArray);
using WaitKeyFunction = int (*)(int);

// The types above must be those of the headers the program is built with
// (a mismatch does not compile); the casts are unevaluated, so nothing here
// refers to the libraries at link time.
static_assert(
    std::is_same<ImreadFunction,
                 decltype(static_cast<ImreadFunction>(&cv::imread))>::value,
    "imread");
static_assert(
    std::is_same<ImdecodeFunction,
                 decltype(static_cast<ImdecodeFunction>(&cv::imdecode))>::value,
    "imdecode");
static_assert(
    std::is_same<ImencodeFunction,
                 decltype(static_cast<ImencodeFunction>(&cv::imencode))>::value,
    "imencode");
static_assert(std::is_same<NamedWindowFunction,
                           decltype(static_cast<NamedWindowFunction>(
                               &cv::namedWindow))>::value,
              "namedWindow");
static_assert(
    std::is_same<ImshowFunction,
                 decltype(static_cast<ImshowFunction>(&cv::imshow))>::value,
    "imshow");
static_assert(
    std::is_same<WaitKeyFunction,
                 decltype(static_cast<WaitKeyFunction>(&cv::waitKey))>::value,
    "waitKey");

// The symbols of those declarations in the C++ ABI of the build's compiler
// and standard library.
constexpr const char* kImreadSymbol =
    "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi";
// The assertions above do not cover these strings. dlsym matches on the name alone, so a changed
// pointer type needs its symbol changed by hand as well.
constexpr const char* kImdecodeSymbol = "_ZN2cv8imdecodeERKNS_11_InputArrayEi";
constexpr const char* kImencodeSymbol =
    "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERK"
    "NS_11_InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE";
constexpr const char* kNamedWindowSymbol =
    "_ZN2cv11namedWindowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcE"
    "EEi";
constexpr const char* kImshowSymbol =
    "_ZN2cv6imshowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_"
    "11_InputArrayE";
constexpr const char* kWaitKeySymbol = "_ZN2cv7waitKeyEi";

// One library's functions, found once. A process that has the library
// already uses it as it is; otherwise it is opened at the path the build
// found it at (no search path, so nothing in the environment chooses what is
// loaded). The handle is never closed: the functions stay callable until the
// process ends.
struct Library {
  // One address per symbol, in the order of the constructor's list; all of them are null once
  // `failure` is set.
  std::vector<void*> functions;
  // Empty as long as the functions can be called, so it serves as the state as well as the
  // message.
  std::string failure;

  Library(const char* path, std::initializer_list<const char*> symbols) {
    bool present = true;
    for (const char* symbol : symbols) {
      // The result is stored even when it is null, so that the vector reaches its full length for
      // the writes by index below.
      void* function = ::dlsym(RTLD_DEFAULT, symbol);
      if (function == nullptr) present = false;
      functions.push_back(function);
    }
    // One absent symbol is enough to go on and look up the whole set in the opened library, so
    // addresses from the two lookups are not mixed.
    if (present) return;
    ::dlerror();
    // The dlerror call just above drops any older message, so the text read on failure belongs to
    // this dlopen. RTLD_NOW makes an unresolved reference fail here, where it can be reported, and
    // not at a later call; RTLD_LOCAL keeps the library's symbols out of global lookups.
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      failure = std::string("OpenCV's library ") + path +
                " could not be loaded (" +
                (reason != nullptr ? reason : "no reason given") + ")";
      // Also drops the addresses that were found in the process, so no function of an incomplete
      // set is called.
      functions.assign(functions.size(), nullptr);
      return;
    }
    std::size_t i = 0;
    for (const char* symbol : symbols) {
      functions[i] = ::dlsym(handle, symbol);
      // Keeps the first absent symbol as the reason; later ones do not overwrite it.
      if (functions[i] == nullptr && failure.empty())
        failure = std::string("OpenCV's library ") + path + " has no " + symbol;
      ++i;
    }
    // The set is usable as a whole or not at all: a library with imread but no imencode leaves all
    // three codec pointers null.
    if (!failure.empty()) functions.assign(functions.size(), nullptr);
  }

  bool available(std::string* why) const {
    if (failure.empty()) return true;
    if (why) *why = failure;
    return false;
  }
};

const Library& imageCodecs() {
  // A local static is initialised once even when several threads arrive together. A failed load is
  // kept in it too, so it is not tried again in this process.
  static const Library library(
      LUMEVO_OPENCV_IMGCODECS_PATH,
      {kImreadSymbol, kImdecodeSymbol, kImencodeSymbol});
  return library;
}

const Library& windows() {
  // Held apart from the codecs so that a run that shows no window does not load this library.
  static const Library library(
      LUMEVO_OPENCV_HIGHGUI_PATH,
      {kNamedWindowSymbol, kImshowSymbol, kWaitKeySymbol});
  return library;
}

template <typename Pointer>
Pointer as(void* function) {
  // Nothing here checks the type: the caller must name the one that belongs to the symbol at its
  // index, or the call passes its arguments wrongly.
  return reinterpret_cast<Pointer>(function);
}

}  // namespace

bool imageCodecsAvailable(std::string* why) {
  return imageCodecs().available(why);
}

cv::Mat imread(const std::string& filename, int flags) {
  const auto function = as<ImreadFunction>(imageCodecs().functions[0]);
  return function != nullptr ? function(filename, flags) : cv::Mat();
}

cv::Mat imdecode(cv::InputArray buf, int flags) {
  const auto function = as<ImdecodeFunction>(imageCodecs().functions[1]);
  return function != nullptr ? function(buf, flags) : cv::Mat();
}

bool imencode(const std::string& ext,
              cv::InputArray img,
              std::vector<uchar>& buf,
              const std::vector<int>& params) {
  const auto function = as<ImencodeFunction>(imageCodecs().functions[2]);
  // The null test comes first, so an unavailable library gives false and leaves `buf` untouched.
  return function != nullptr && function(ext, img, buf, params);
}

bool windowsAvailable(std::string* why) { return windows().available(why); }

void namedWindow(const std::string& winname, int flags) {
  const auto function = as<NamedWindowFunction>(windows().functions[0]);
  if (function != nullptr) function(winname, flags);
}

void imshow(const std::string& winname, cv::InputArray mat) {
  const auto function = as<ImshowFunction>(windows().functions[1]);
  if (function != nullptr) function(winname, mat);
}

int waitKey(int delay) {
  const auto function = as<WaitKeyFunction>(windows().functions[2]);
  return function != nullptr ? function(delay) : -1;
}

const void* resolvedAddress(Function function) {
  switch (function) {
    case Function::kImread:
      return imageCodecs().functions[0];
    case Function::kImdecode:
      return imageCodecs().functions[1];
    case Function::kImencode:
      return imageCodecs().functions[2];
    case Function::kNamedWindow:
      return windows().functions[0];
    case Function::kImshow:
      return windows().functions[1];
    case Function::kWaitKey:
      return windows().functions[2];
  }
  // Reached only by a value outside the enumeration. Without a default case a compiler can warn
  // when an enumerator is added and not handled.
  return nullptr;
}

}  // namespace lazy_cv
