// minimisation: shades a textured, normal-mapped surface under one fixed
// point light, shows the diffuse and the specular result in the windows
// "diffuse" and "specular" (each waits for a key), then fits one parameter
// by least squares and prints the solver's report.
//
// Inputs are read from the data directory "data/minimisation/", relative to
// the working directory, so running `lumevo-synth data` and then
// `minimisation` from the same directory works:
//   shirt.texture.png    8-bit colour texture; its size sets the output size
//   shirt.normalmap.exr  32-bit float EXR, channels (as read) x, y, z of the
//                        normal; at least as large as the texture
// A missing or unfitting input ends the run with one line on standard error
// and status 1 before any window opens; so does a missing display, which
// would make the window system abort the process at the first window.
#include <ceres/ceres.h>
#include <glog/logging.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "shading.hpp"

namespace {

const char kDataDirectory[] = "data/minimisation/";

// Residual 10 - x: the fit has its minimum at x = 10 and uses none of the
// image data.
struct CostFunctor {
  template <typename T>
  bool operator()(const T* const x, T* residual) const {
    residual[0] = 10.0 - x[0];
    return true;
  }
};

// cv::imread of a regular file only (a FIFO would block the run), with the
// library's exceptions (a header declaring more pixels than it allows) turned
// into an empty result. This program shares no code with lumevo, so it keeps
// its own copy of this guard.
cv::Mat readImageFile(const std::string& path, int flags, std::string& why) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    why = "missing";
    return cv::Mat();
  }
  if (!S_ISREG(status.st_mode)) {
    why = "not a regular file";
    return cv::Mat();
  }
  // A PNG declares its size in its first 24 bytes; one that declares more
  // pixels than a 100-megapixel photograph has, with room to spare, is
  // refused before the decoder allocates for them.
  constexpr uint64_t kMaxPixels = 200000000;
  unsigned char head[24] = {};
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    static const unsigned char kPng[8] = {
        0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto big32 = [&](int at) {
      return (uint64_t{head[at]} << 24) | (uint64_t{head[at + 1]} << 16) |
             (uint64_t{head[at + 2]} << 8) | uint64_t{head[at + 3]};
    };
    if (got == sizeof head && std::memcmp(head, kPng, 8) == 0 &&
        big32(16) * big32(20) > kMaxPixels) {
      why = "declares " + std::to_string(big32(16)) + " x " +
            std::to_string(big32(20)) +
            " pixels, more than the pixel budget of " +
            std::to_string(kMaxPixels);
      return cv::Mat();
    }
  }
  try {
    cv::Mat image = cv::imread(path, flags);
    if (image.empty()) why = "cannot be decoded";
    return image;
  } catch (const std::exception&) {
    why = "cannot be decoded";
  }
  return cv::Mat();
}

// Whether the windows can open. An X display named ":N" (or "unix:N") on this
// machine has its socket in /tmp/.X11-unix; other names (a remote host,
// Wayland) are trusted as given.
bool haveDisplay(std::string& why) {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x == nullptr || *x == '\0') &&
      (wayland == nullptr || *wayland == '\0')) {
    why = "DISPLAY is not set";
    return false;
  }
  if (x == nullptr || *x == '\0') return true;
  std::string name = x;
  if (name.rfind("unix:", 0) == 0) name = name.substr(4);
  if (name.empty() || name[0] != ':') return true;
  const std::string number = name.substr(1, name.find('.') - 1);
  if (number.empty() ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return true;
  }
  struct stat status {};
  if (::stat(("/tmp/.X11-unix/X" + number).c_str(), &status) != 0) {
    why = "the display " + std::string(x) + " is not running";
    return false;
  }
  return true;
}

// Shows a shaded image in its own window until a key is pressed, converting
// it in place to 8 bits first.
void showAndWait(const char* title, cv::Mat& image) {
  ConvertForDisplay(image);
  cv::imshow(title, image);
  cv::waitKey(0);
}

}  // namespace

int main(int, char** argv) {
  // OpenCV decides at its first image call whether it may read EXR files.
  setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
  google::InitGoogleLogging(argv[0]);
  // A missing input is reported below in one line; OpenCV's own warning
  // would only repeat it.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

  const std::string directory = kDataDirectory;
  const std::string normalMapPath = directory + "shirt.normalmap.exr";
  const std::string texturePath = directory + "shirt.texture.png";
  std::string why;
  const cv::Mat normalMap =
      readImageFile(normalMapPath, cv::IMREAD_ANYDEPTH | cv::IMREAD_COLOR, why);
  if (normalMap.empty()) {
    std::cerr << "minimisation: cannot read the normal map " << normalMapPath
              << " (" << why << ")" << std::endl;
    return 1;
  }
  const cv::Mat texture = readImageFile(texturePath, cv::IMREAD_COLOR, why);
  if (texture.empty()) {
    std::cerr << "minimisation: cannot read the texture " << texturePath << " ("
              << why << ")" << std::endl;
    return 1;
  }
  if (!haveDisplay(why)) {
    std::cerr << "minimisation: Error: the windows need a display, and " << why
              << "." << std::endl;
    return 1;
  }

  cv::Mat diffuse;
  cv::Mat specular;
  if (!ShadeSurface(texture, normalMap, diffuse, specular)) return 1;

  showAndWait("diffuse", diffuse);
  showAndWait("specular", specular);

  double x = 0.5;
  const double initialX = x;
  // The problem owns the cost function, which owns the functor.
  ceres::Problem problem;
  problem.AddResidualBlock(
      new ceres::AutoDiffCostFunction<CostFunctor, 1, 1>(new CostFunctor),
      nullptr,
      &x);
  ceres::Solver::Options options;
  options.minimizer_progress_to_stdout = true;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);

  std::cout << summary.BriefReport() << "\n";
  std::cout << "x : " << initialX << " -> " << x << "\n";
  return 0;
}
