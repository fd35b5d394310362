// lumevo-height-error: how far an exported height map is from a reference.
//
//   lumevo-height-error HEIGHTS.exr REFERENCE [--mask MASK.png]
//       [--breaks DISCONTINUITIES.png] [--jump PIXELS] [--list-steps 1]
//
// REFERENCE is one of
//   truth:FILE.yml     the "heights" (and "mask") of a lumevo-synth set
//   depths:FILE.dat    int32 width, int32 height, then float32 depths, the
//                      bottom row first (flipped here)
//   sphere:CX,CY,R     the front of a sphere of radius R around pixel
//                      (CX, CY) (x right, y down), radius R
// Prints the fit of heights = scale * reference + plane + offset (scale,
// tilt in degrees, RMS of the scale-and-offset fit and of the full fit as a
// percentage of the reference's range) and the largest height step between
// 4-neighbours that the breaks (pixels marked non-zero on both sides of a
// step) do not mark, with the count of those above --jump (default 5);
// --list-steps 1 prints each of those (pixel, neighbour, size), to show
// whether they lie on a silhouette or inside the object.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "height_error.hpp"
#include "reporter.hpp"
#include "surface_breaks.hpp"

namespace {

bool readDepths(const std::string& path, cv::Mat& depths) {
  std::vector<unsigned char> bytes;
  if (!readFileBytes(path, std::size_t(1) << 30, bytes) || bytes.size() < 8)
    return false;
  std::int32_t size[2];
  std::memcpy(size, bytes.data(), 8);
  if (size[0] <= 0 || size[1] <= 0 ||
      bytes.size() != 8 + 4 * std::size_t(size[0]) * std::size_t(size[1])) {
    return false;
  }
  depths.create(size[1], size[0], CV_32F);
  for (int y = 0; y < size[1]; ++y) {
    std::memcpy(depths.ptr<float>(size[1] - 1 - y),
                bytes.data() + 8 + 4 * std::size_t(y) * size[0],
                4 * std::size_t(size[0]));
  }
  return true;
}

// Pixels marked on both sides of a step as the break bits of that step.
cv::Mat breaksOf(const cv::Mat& marks) {
  cv::Mat bits = cv::Mat::zeros(marks.size(), CV_8U);
  for (int y = 0; y < marks.rows; ++y) {
    for (int x = 0; x < marks.cols; ++x) {
      if (!marks.at<uchar>(y, x)) continue;
      if (x + 1 < marks.cols && marks.at<uchar>(y, x + 1))
        bits.at<uchar>(y, x) |= surface_breaks::kRight;
      if (y + 1 < marks.rows && marks.at<uchar>(y + 1, x))
        bits.at<uchar>(y, x) |= surface_breaks::kDown;
    }
  }
  return bits;
}

}  // namespace

int main(int argc, char** argv) {
  Reporter& reporter = consoleReporter();
  if (argc < 3) {
    reporter.error() << "Usage: lumevo-height-error HEIGHTS.exr "
                        "truth:FILE.yml|depths:FILE.dat|sphere:CX,CY,R "
                        "[--mask MASK.png] [--breaks PNG] [--jump PIXELS]"
                     << std::endl;
    return 2;
  }
  const cv::Mat heights = readImage(argv[1], cv::IMREAD_UNCHANGED);
  if (heights.type() != CV_32F) {
    reporter.error() << "Error: " << argv[1] << " is not a float height map."
                     << std::endl;
    return 1;
  }
  cv::Mat reference, mask, breaks;
  const std::string source = argv[2];
  if (source.rfind("truth:", 0) == 0) {
    cv::FileStorage truth(source.substr(6), cv::FileStorage::READ);
    if (truth.isOpened()) {
      truth["heights"] >> reference;
      truth["mask"] >> mask;
    }
  } else if (source.rfind("depths:", 0) == 0) {
    readDepths(source.substr(7), reference);
  } else if (source.rfind("sphere:", 0) == 0) {
    double cx = 0, cy = 0, r = 0;
    if (std::sscanf(source.c_str() + 7, "%lf,%lf,%lf", &cx, &cy, &r) == 3 &&
        r > 0) {
      reference.create(heights.size(), CV_32F);
      for (int y = 0; y < heights.rows; ++y) {
        for (int x = 0; x < heights.cols; ++x) {
          const double rest = r * r - (x - cx) * (x - cx) - (y - cy) * (y - cy);
          reference.at<float>(y, x) =
              rest >= 0 ? static_cast<float>(std::sqrt(rest)) : NAN;
        }
      }
    }
  }
  if (reference.type() != CV_32F || reference.size() != heights.size()) {
    reporter.error() << "Error: no reference of the heights' size in " << source
                     << "." << std::endl;
    return 1;
  }
  double limit = 5.0;
  bool listSteps = false;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--mask") {
      mask = readImage(argv[i + 1], cv::IMREAD_GRAYSCALE);
      // Anti-aliased masks: the object is what is at least half covered.
      if (!mask.empty()) mask = mask >= 128;
    } else if (name == "--breaks") {
      breaks = breaksOf(readImage(argv[i + 1], cv::IMREAD_GRAYSCALE));
    } else if (name == "--jump") {
      limit = std::atof(argv[i + 1]);
    } else if (name == "--list-steps") {
      listSteps = std::atoi(argv[i + 1]) != 0;
    }
  }
  if (!mask.empty() && mask.size() != heights.size()) mask.release();
  if (!breaks.empty() && breaks.size() != heights.size()) breaks.release();
  const HeightError e = heightError(heights, reference, mask);
  int over = 0;
  const double jump = largestUnmarkedJump(heights, mask, breaks, limit, &over);
  reporter.info() << "pixels " << e.pixels << ", reference range " << e.range
                  << " px\nscale " << e.scale << "\ntilt " << e.tiltDegrees
                  << " degrees\nrms " << e.rmsPercent
                  << " % (scale and offset), " << e.rmsUntiltedPercent
                  << " % (with the plane)\nlargest unmarked step " << jump
                  << " px, " << over << " steps above " << limit << " px\n";
  if (listSteps) {
    // One step at a time, through the same count, so the list and the
    // figure above cannot disagree.
    for (int y = 0; y < heights.rows; ++y) {
      for (int x = 0; x < heights.cols; ++x) {
        for (const cv::Point to : {cv::Point(x + 1, y), cv::Point(x, y + 1)}) {
          if (to.x >= heights.cols || to.y >= heights.rows) continue;
          const cv::Rect pair(cv::Point(x, y), to + cv::Point(1, 1));
          cv::Mat pairMask = mask.empty() ? cv::Mat() : mask(pair).clone();
          cv::Mat pairBreaks;
          if (!breaks.empty()) {
            pairBreaks = breaks(pair).clone();
            // The far pixel's own bits point out of the pair.
            pairBreaks.at<uchar>(pairBreaks.rows - 1, pairBreaks.cols - 1) = 0;
          }
          int one = 0;
          const double step = largestUnmarkedJump(
              heights(pair), pairMask, pairBreaks, limit, &one);
          if (one > 0) {
            reporter.info() << "step " << x << "," << y << " to " << to.x << ","
                            << to.y << ": " << step << " px\n";
          }
        }
      }
    }
  }
  return 0;
}
