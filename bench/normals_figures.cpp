// lumevo-normals-figures: the angular error of each normal estimator against
// the truth of synthesised glossy, shadowed scenes, as a table per case.
//
//   lumevo-normals-figures [--size N] [--lights 12,48,96] [--quick]
//   lumevo-normals-figures --proxy [--lights N]   benchmark-shaped scenes
//   lumevo-normals-figures --real PSM_FOLDER      the real grey sphere, buddha
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "classical_normals.hpp"
#include "diffuse_normals.hpp"
#include "image_sets.hpp"
#include "light_directions.hpp"
#include "light_intensities.hpp"
#include "material_synth.hpp"
#include "normals.hpp"
#include "proxy_synth.hpp"
#include "psm_synth.hpp"
#include "robust_normals.hpp"
#include "thread_pool.hpp"

namespace {

constexpr double kDegrees = 180.0 / 3.14159265358979323846;

struct Errors {
  // Both in degrees, and both stay zero when the mask selects no pixel.
  double mean = 0, p90 = 0;
};

// Compares directions only, over the non-zero mask pixels. The two maps must be CV_32FC3 and the
// mask 8-bit, all of the same size.
Errors angularErrors(const cv::Mat& found,
                     const cv::Mat& truth,
                     const cv::Mat& mask) {
  std::vector<double> angles;
  for (int y = 0; y < truth.rows; ++y) {
    for (int x = 0; x < truth.cols; ++x) {
      if (mask.at<uint8_t>(y, x) == 0) continue;
      const cv::Vec3f a = found.at<cv::Vec3f>(y, x);
      const cv::Vec3f b = truth.at<cv::Vec3f>(y, x);
      // Dividing by both lengths lets either map hold unnormalised vectors. The floor turns a zero
      // vector into a cosine of 0, so a pixel without a normal counts as 90 degrees off.
      const double c = a.dot(b) / std::max(1e-12, cv::norm(a) * cv::norm(b));
      // Rounding can push the cosine of two equal directions slightly above 1, where acos gives
      // NaN. One NaN would spoil the mean and break the ordering that sort needs.
      angles.push_back(std::acos(std::max(-1.0, std::min(1.0, c))) * kDegrees);
    }
  }
  Errors e;
  if (angles.empty()) return e;
  for (double a : angles) e.mean += a;
  e.mean /= angles.size();
  std::sort(angles.begin(), angles.end());
  // With 100 angles this picks index 90 of the sorted list, with a single angle index 0.
  e.p90 = angles[std::min(angles.size() - 1, angles.size() * 9 / 10)];
  return e;
}

class Quiet {
 public:
  Quiet() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~Quiet() { std::cout.rdbuf(saved_); }

 private:
  // Has to be declared before saved_, whose initialiser hands this stream's buffer to std::cout.
  std::ostringstream sink_;
  std::streambuf* saved_;
};

// One light per row, in the order given. The estimators pair row i with image i, so neither list
// may be reordered alone.
cv::Mat lightMatrix(const std::vector<cv::Vec3f>& lights) {
  cv::Mat m(static_cast<int>(lights.size()), 3, CV_32F);
  for (int i = 0; i < m.rows; ++i)
    for (int c = 0; c < 3; ++c) m.at<float>(i, c) = lights[i][c];
  return m;
}

// The estimators compared, in the order of every table: least squares,
// the two published classical ones, robust, diffuse.
const std::vector<std::string> kEstimators = {
    "least-squares", "sbl-2012", "low-rank-2010", "robust", "diffuse"};

// Set once by main from the command line and read by estimate in whichever mode runs.
bool gSkipPublished = false;

// Every estimator on one set of grey images; `seconds` (when given) receives
// each one's time on the pool.
std::vector<cv::Mat> estimate(const cv::Mat& lights,
                              const std::vector<cv::Mat>& grey,
                              const cv::Mat& mask,
                              ThreadPool& pool,
                              const diffuse_normals_detail::Parameters& tuned,
                              std::vector<double>* seconds = nullptr) {
  // Takes the size from the first image, so the set must not be empty.
  const cv::Size size = grey.front().size();
  // Filled in the order of kEstimators, because callers look up each column's name by its index
  // here. A new estimator has to be added at the same place in both.
  std::vector<cv::Mat> out;
  // Catches only what goes to std::cout. The tables are written with std::printf and pass
  // untouched.
  Quiet quiet;
  Reporter reporter;
  int64 start = cv::getTickCount();
  // Records the time since the previous lap and restarts the clock, so each estimator must be
  // followed by exactly one call to keep seconds aligned with out.
  auto lap = [&] {
    const int64 now = cv::getTickCount();
    if (seconds != nullptr)
      seconds->push_back(double(now - start) / cv::getTickFrequency());
    start = now;
  };
  {
    cv::Mat n(size, CV_32FC3), p(size, CV_32F), q(size, CV_32F), pinv;
    // Falls inside the first lap, so the least-squares time includes the pseudo-inverse.
    cv::invert(lights, pinv, cv::DECOMP_SVD);
    getSurfaceNormals(n, p, q, pinv, grey, reporter);
    out.push_back(n);
    lap();
  }
  // A study of lumevo's own estimators may leave the slow published ones
  // out; their columns then repeat least squares.
  out.push_back(gSkipPublished ? out.back()
                               : classical_normals::sparseBayesian(
                                     lights, grey, mask, pool));
  // Also called when the estimator was skipped: a near-zero time is recorded and seconds keeps one
  // entry per column, which proxyTables indexes.
  lap();
  // front() is the least-squares map. It shares its pixels with the repeated columns, so these are
  // to be read, not modified.
  out.push_back(gSkipPublished ? out.front()
                               : classical_normals::lowRankSparse(
                                     lights, grey, mask, pool));
  lap();
  {
    // The gradients are required outputs of the solver, but only the normals are kept for
    // comparison.
    cv::Mat n(size, CV_32FC3), p(size, CV_32F), q(size, CV_32F);
    getRobustSurfaceNormals(n, p, q, lights, grey, mask, nullptr, reporter);
    out.push_back(n);
    lap();
  }
  {
    cv::Mat n(size, CV_32FC3), p(size, CV_32F), q(size, CV_32F);
    // The only estimator that receives tuned, so the parameter options move the last column and
    // leave the others as they were.
    diffuse_normals_detail::solve(
        n, p, q, lights, grey, mask, nullptr, pool, tuned, reporter);
    out.push_back(n);
    lap();
  }
  return out;
}

// The benchmark-shaped scenes: 612 x 512, 16-bit, lamps of the 8 x 12 grid
// of unequal known brightness (the photographs divided by it, as
// --light-intensities does), per object the mean angular error of every
// estimator, and the mean of the objects per light count.
int proxyTables(const std::vector<int>& lightCounts,
                const diffuse_normals_detail::Parameters& tuned,
                bool withTimes) {
  ThreadPool pool;
  for (const int count : lightCounts) {
    const std::vector<cv::Vec3f> lights = lumevo_synth::gridLights(count);
    const std::vector<float> intensities =
        lumevo_synth::gridIntensities(static_cast<int>(lights.size()), 1);
    const cv::Mat rows = lightMatrix(lights);
    // Prints the number of lights returned rather than count. The intensities are sized from the
    // same vector, so heading and data agree even where the two numbers differ.
    std::printf("%d lights, 612 x 512, 16-bit; mean angular error (degrees)\n",
                static_cast<int>(lights.size()));
    std::printf("%-13s", "object");
    for (const std::string& name : kEstimators)
      std::printf(" %14s", name.c_str());
    std::printf("\n");
    std::vector<double> sums(kEstimators.size(), 0.0),
        times(kEstimators.size(), 0.0);
    const std::vector<std::string> objects = lumevo_synth::proxyObjects();
    for (const std::string& object : objects) {
      lumevo_synth::ProxySet set =
          lumevo_synth::renderProxy(object, lights, intensities);
      const float dimmest =
          *std::min_element(intensities.begin(), intensities.end());
      // Scales every photograph to the level of the dimmest lamp. With intensities 0.5 and 2 the
      // factors are 1 and 0.25; none exceeds 1, so the scaling cannot overflow 16 bits. The
      // intensities must be positive.
      for (size_t i = 0; i < set.images.size(); ++i)
        set.images[i].convertTo(
            set.images[i], CV_16U, dimmest / intensities[i]);
      std::vector<double> seconds;
      const std::vector<cv::Mat> found =
          estimate(rows, set.images, set.mask, pool, tuned, &seconds);
      std::printf("%-13s", object.c_str());
      for (size_t m = 0; m < found.size(); ++m) {
        // found, seconds and the sums share the estimator index, so position m is the same method
        // in all of them.
        const Errors e = angularErrors(found[m], set.normals, set.mask);
        sums[m] += e.mean;
        times[m] += seconds[m];
        std::printf(" %14.2f", e.mean);
      }
      std::printf("\n");
    }
    std::printf("%-13s", "mean");
    // Each object weighs the same here, however many pixels its mask has.
    for (double sum : sums) std::printf(" %14.2f", sum / objects.size());
    std::printf("\n");
    if (withTimes) {
      std::printf("%-13s", "seconds");
      // These are totals over all objects, unlike the averaged row above them.
      for (double t : times) std::printf(" %14.2f", t);
      std::printf("\n");
    }
    std::printf("\n");
  }
  return 0;
}

std::vector<cv::Mat> greyOf(const std::vector<cv::Mat>& colour) {
  std::vector<cv::Mat> grey;
  for (const cv::Mat& image : colour) {
    // A new Mat per image, since a shared one would leave every entry of grey pointing at the last
    // conversion.
    cv::Mat g;
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    grey.push_back(g);
  }
  return grey;
}

// Both vectors must be non-zero, as the divisor has no floor here. The clamp keeps rounding from
// taking acos out of its domain.
double angleBetween(const cv::Vec3f& a, const cv::Vec3f& b) {
  const double c = a.dot(b) / (cv::norm(a) * cv::norm(b));
  return std::acos(std::max(-1.0, std::min(1.0, c))) * kDegrees;
}

// Light errors of the truncated and the sub-pixel centroid on rendered
// chrome spheres of 231, 461 and 1024 pixels across, 36 lights each.
void lightTable() {
  std::printf(
      "sphere  truncated mean / worst  sub-pixel box  sub-pixel outline\n");
  for (const int frame : {256, 512, 1137}) {
    // Slot 0 is the truncated centroid, slot 1 the sub-pixel one with the bounding box, slot 2 the
    // sub-pixel one with the fitted outline.
    double sum[3] = {0, 0, 0}, worst[3] = {0, 0, 0};
    int count = 0;
    float diameter = 0;
    for (unsigned seed = 5; seed < 8; ++seed) {
      const std::vector<cv::Vec3f> truth =
          lumevo_synth::makeLightDirections(12, seed);
      const lumevo_synth::ChromeSet set =
          lumevo_synth::renderChromeSphere(truth, frame, frame);
      diameter = 2 * set.radius;
      const cv::Rect box = cv::boundingRect(set.mask);
      const SphereOutline outline = sphereOutlineOf(set.mask, box);
      for (size_t i = 0; i < truth.size(); ++i) {
        cv::Mat grey;
        cv::cvtColor(set.images[i], grey, cv::COLOR_BGR2GRAY);
        // Measured once per image and then converted in three ways, so the columns differ only by
        // the conversion.
        const SphereHighlight h = measureSphereHighlight(grey, box);
        Reporter reporter;
        for (int precise = 0; precise < 3; ++precise) {
          const double e =
              angleBetween(lightDirectionFromHighlight(
                               h,
                               box,
                               "l",
                               reporter,
                               precise > 0,
                               precise == 2 ? outline : SphereOutline()),
                           truth[i]);
          sum[precise] += e;
          worst[precise] = std::max(worst[precise], e);
        }
        // Counts lights, not conversions: three seeds of 12 lights make 36, the divisor for each
        // of the three sums.
        ++count;
      }
    }
    std::printf("%6.0f  %9.2f / %5.2f  %6.2f / %5.2f  %8.2f / %5.2f\n",
                diameter,
                sum[0] / count,
                worst[0],
                sum[1] / count,
                worst[1],
                sum[2] / count,
                worst[2]);
  }
}

std::vector<cv::Mat> readSet(const std::string& folder,
                             const std::string& name,
                             int flags) {
  std::vector<cv::Mat> images;
  // Reads name.0.png, name.1.png and so on until one cannot be loaded. A gap ends the set: with 0,
  // 1 and 3 present, two images are returned. No error is raised, so callers check for an empty or
  // short result.
  for (int i = 0;; ++i) {
    cv::Mat image = cv::imread(
        folder + name + "/" + name + "." + std::to_string(i) + ".png", flags);
    if (image.empty()) break;
    images.push_back(image);
  }
  return images;
}

// The real grey sphere against the analytic normals of its mask circle and
// the real buddha against its reference normals (rows stored bottom first),
// for each estimator under the truncated and the sub-pixel lights.
int realTables(const std::string& psm,
               const diffuse_normals_detail::Parameters& tuned) {
  // Plain concatenation, so psm must end in a slash; main appends one where it is missing.
  const std::string folder = psm + "2017-12-04/";
  const cv::Mat chromeMask =
      cv::imread(folder + "chrome/chrome.mask.png", cv::IMREAD_GRAYSCALE);
  const std::vector<cv::Mat> chrome =
      readSet(folder, "chrome", cv::IMREAD_GRAYSCALE);
  if (chromeMask.empty() || chrome.empty()) {
    std::fprintf(stderr, "no chrome set below %s\n", folder.c_str());
    return 1;
  }
  Reporter reporter;
  const cv::Rect box = getBoundingBox(chromeMask, reporter);
  const SphereOutline outline = sphereOutlineOf(chromeMask, box);
  std::vector<SphereHighlight> highlights;
  for (const cv::Mat& image : chrome)
    highlights.push_back(measureSphereHighlight(image, box));
  // Truncated, sub-pixel, and the directions that shipped with the data
  // (x right, y up, z towards the camera; here row down, column right).
  cv::Mat lights[3];
  {
    std::ifstream shipped(psm + "reference/lights.txt");
    int count = 0;
    shipped >> count;
    // A missing file or unreadable number leaves count at 0, and a negative one is clamped, so the
    // matrix never gets a negative size.
    lights[2] = cv::Mat(std::max(0, count), 3, CV_32F);
    for (int i = 0; i < count; ++i) {
      float x = 0, y = 0, z = 0;
      shipped >> x >> y >> z;
      // Changes axes to row down, column right: a shipped (0.1, 0.2, 0.97) becomes (-0.2, 0.1,
      // 0.97). The truth maps use the same axes, otherwise the angles would mean nothing.
      lights[2].at<float>(i, 0) = -y;
      lights[2].at<float>(i, 1) = x;
      lights[2].at<float>(i, 2) = z;
    }
    // One test after the loop is enough, because a stream that failed once stays failed. The count
    // must equal the number of chrome photographs, since lights are matched to photographs by
    // index.
    if (!shipped || count != static_cast<int>(chrome.size())) {
      std::fprintf(stderr, "no reference lights\n");
      return 1;
    }
  }
  {
    Quiet quiet;
    // Fills slots 0 and 1 from the same highlights; slot 2 already holds the shipped directions.
    for (int precise = 0; precise < 2; ++precise) {
      lights[precise] = getLightDirectionsFromHighlights(
          highlights, box, reporter, precise == 1, outline);
    }
  }

  // Grey sphere truth.
  const cv::Mat greyMask =
      cv::imread(folder + "gray/gray.mask.png", cv::IMREAD_GRAYSCALE);
  // With the binary flag every selected pixel counts as 1, so m00 is the area, and the first
  // moments over it give the centre. The radius follows from area = pi r^2: 31416 pixels give
  // about 100.
  const cv::Moments m = cv::moments(greyMask >= 128, true);
  const double cx = m.m10 / m.m00, cy = m.m01 / m.m00,
               r = std::sqrt(m.m00 / 3.14159265358979323846);
  cv::Mat greyTruth(greyMask.size(), CV_32FC3, cv::Scalar(0, 0, 1));
  cv::Mat greyInside = cv::Mat::zeros(greyMask.size(), CV_8UC1);
  for (int y = 0; y < greyMask.rows; ++y) {
    for (int x = 0; x < greyMask.cols; ++x) {
      const double a = (y - cy) / r, b = (x - cx) / r, rr = a * a + b * b;
      // Stricter than the threshold used for the circle: soft edge pixels helped to place it but
      // are not scored. Requiring rr below 1 keeps the square root real.
      if (greyMask.at<uint8_t>(y, x) < 255 || rr >= 1) continue;
      // The row offset, the column offset and the remaining height make a unit vector by
      // construction, since a^2 + b^2 + (1 - rr) = 1.
      greyTruth.at<cv::Vec3f>(y, x) =
          cv::Vec3f(float(a), float(b), float(std::sqrt(1 - rr)));
      greyInside.at<uint8_t>(y, x) = 255;
    }
  }
  // Buddha reference.
  std::ifstream file(psm + "reference/buddha/buddha.normals.dat",
                     std::ios::binary);
  // The file begins with width and height as 32-bit integers in the machine's own byte order. Any
  // size other than 512 x 340 is refused before the buffer is allocated.
  int32_t size[2] = {0, 0};
  file.read(reinterpret_cast<char*>(size), sizeof size);
  if (!file || size[0] != 512 || size[1] != 340) {
    std::fprintf(stderr, "no buddha reference normals\n");
    return 1;
  }
  std::vector<float> values(size_t(size[0]) * size[1] * 3);
  file.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
  cv::Mat buddhaTruth(size[1], size[0], CV_32FC3);
  for (int y = 0; y < size[1]; ++y) {
    for (int x = 0; x < size[0]; ++x) {
      // Image row 0 comes from stored row 339. The size_t cast carries the index arithmetic out of
      // int.
      const float* v = &values[(size_t(size[1] - 1 - y) * size[0] + x) * 3];
      // The same axis change as for the shipped lights: up becomes minus row, right becomes
      // column.
      buddhaTruth.at<cv::Vec3f>(y, x) = cv::Vec3f(-v[1], v[0], v[2]);
    }
  }
  const cv::Mat buddhaMask = cv::imread(folder + "buddha/buddha.mask.png",
                                        cv::IMREAD_GRAYSCALE) >= 128;

  ThreadPool pool;
  // Borrows matrices that live in this function. The set name serves both as the folder to read
  // and as the label in the table.
  struct Case {
    const char* set;
    const cv::Mat* truth;
    const cv::Mat* inside;
  };
  const Case cases[2] = {{"gray", &greyTruth, &greyInside},
                         {"buddha", &buddhaTruth, &buddhaMask}};
  std::printf("object  lights     estimator       mean / p90 (degrees)\n");
  for (const Case& c : cases) {
    const std::vector<cv::Mat> grey =
        readSet(folder, c.set, cv::IMREAD_GRAYSCALE);
    for (int precise = 0; precise < 3; ++precise) {
      // The photographs stay the same while the lights change, so differences between these rows
      // of one object come from the light directions.
      const std::vector<cv::Mat> found =
          estimate(lights[precise], grey, *c.inside, pool, tuned);
      for (size_t e = 0; e < found.size(); ++e) {
        const Errors errors = angularErrors(found[e], *c.truth, *c.inside);
        std::printf(
            "%-7s %-10s %-15s %5.2f / %5.2f\n",
            c.set,
            precise == 2 ? "shipped" : (precise ? "sub-pixel" : "truncated"),
            kEstimators[e].c_str(),
            errors.mean,
            errors.p90);
      }
    }
  }
  return 0;
}

// Where the real grey sphere's error comes from: the least-squares and
// diffuse normals under the shipped lights, with the photographs taken as
// linear or as gamma-encoded (and linearised first), against the analytic
// normals of circles a little smaller and larger than the mask's.
int greySphereStudy(const std::string& psm) {
  const std::string folder = psm + "2017-12-04/";
  std::ifstream shipped(psm + "reference/lights.txt");
  int count = 0;
  shipped >> count;
  cv::Mat lights(std::max(0, count), 3, CV_32F);
  for (int i = 0; i < count; ++i) {
    float x = 0, y = 0, z = 0;
    shipped >> x >> y >> z;
    // Converted to row-down, column-right axes as in realTables, so that the fitted lights can be
    // compared with these directly.
    lights.at<float>(i, 0) = -y;
    lights.at<float>(i, 1) = x;
    lights.at<float>(i, 2) = z;
  }
  const std::vector<cv::Mat> grey =
      readSet(folder, "gray", cv::IMREAD_GRAYSCALE);
  const cv::Mat greyMask =
      cv::imread(folder + "gray/gray.mask.png", cv::IMREAD_GRAYSCALE);
  // Stops unless there is one grey photograph per light, because the loops below index grey by
  // light.
  if (!shipped || grey.size() != size_t(count) || greyMask.empty()) return 1;
  const cv::Moments m = cv::moments(greyMask >= 128, true);
  const double cx = m.m10 / m.m00, cy = m.m01 / m.m00,
               r0 = std::sqrt(m.m00 / 3.14159265358979323846);
  std::printf("mask circle centre (%.2f, %.2f) radius %.2f\n", cx, cy, r0);
  {
    // The silhouette the photographs themselves show: lit in any of them.
    cv::Mat brightest = cv::Mat::zeros(greyMask.size(), CV_8U);
    for (const cv::Mat& g : grey) cv::max(brightest, g, brightest);
    // Several thresholds show how far the apparent radius depends on where dark pixels are cut
    // off.
    for (const int t : {5, 10, 20, 40}) {
      const cv::Mat lit = brightest > t;
      cv::Mat labels, stats, centroids;
      const int n =
          cv::connectedComponentsWithStats(lit, labels, stats, centroids);
      // Label 0 is the background, so the search for the largest component starts at 1. Smaller
      // lit specks are thereby kept out of the circle.
      int best = 1;
      for (int k = 2; k < n; ++k)
        if (stats.at<int>(k, cv::CC_STAT_AREA) >
            stats.at<int>(best, cv::CC_STAT_AREA))
          best = k;
      const cv::Mat region = labels == best;
      const cv::Moments mm = cv::moments(region, true);
      const cv::Rect box = cv::boundingRect(region);
      std::printf(
          "lit above %d: centre (%.2f, %.2f) radius %.2f box %d..%d x %d..%d\n",
          t,
          mm.m10 / mm.m00,
          mm.m01 / mm.m00,
          std::sqrt(mm.m00 / 3.14159265358979323846),
          box.x,
          box.x + box.width - 1,
          box.y,
          box.y + box.height - 1);
    }
    const cv::Rect box = cv::boundingRect(greyMask >= 128);
    std::printf("mask box %d..%d x %d..%d\n",
                box.x,
                box.x + box.width - 1,
                box.y,
                box.y + box.height - 1);
  }
  ThreadPool pool;
  // Default parameters: the tuning options of the command line do not reach this study.
  diffuse_normals_detail::Parameters tuned;
  // Lamps of unequal brightness, measured on this very sphere (so only a
  // diagnosis: the sphere is then its own calibration).
  std::vector<cv::Mat> equalised;
  {
    const std::vector<cv::Mat> colour =
        readSet(folder, "gray", cv::IMREAD_COLOR);
    cv::Mat intensities;
    std::string why;
    if (!estimateLightIntensities(
            colour, greyMask, lights, intensities, &why)) {
      std::fprintf(stderr, "no intensities: %s\n", why.c_str());
      return 1;
    }
    std::vector<double> b;
    for (int i = 0; i < intensities.rows; ++i) {
      const cv::Vec3f v = intensities.at<cv::Vec3f>(i);
      // Averages the three colour channels into one brightness, because the equalised images are
      // grey.
      b.push_back((v[0] + v[1] + v[2]) / 3.0);
      std::printf("light %d brightness %.3f\n", i, b.back());
    }
    const double dimmest = *std::min_element(b.begin(), b.end());
    for (size_t i = 0; i < grey.size(); ++i) {
      cv::Mat out;
      // 257 stretches 8 bits to 16, as 255 x 257 = 65535. The brightness ratio is at most 1, so
      // the dimmest lamp's image keeps the full range and one twice as bright is halved.
      grey[i].convertTo(out, CV_16U, 257.0 * dimmest / b[i]);
      equalised.push_back(out);
    }
  }
  // The lights the grey sphere itself sees: per light, the least-squares
  // fit of I = n . s over its lit inner pixels (analytic n), s the light
  // scaled by albedo and brightness.
  cv::Mat fitted(lights.rows, 3, CV_32F);
  {
    for (int k = 0; k < lights.rows; ++k) {
      // Zero rows but fixed column counts, so that push_back can append one equation per accepted
      // pixel.
      cv::Mat a(0, 3, CV_64F), rhs(0, 1, CV_64F);
      // Steps of two in both directions use about a quarter of the pixels, still far more
      // equations than the three unknowns.
      for (int y = 0; y < greyMask.rows; y += 2) {
        for (int x = 0; x < greyMask.cols; x += 2) {
          const double u = (y - cy) / r0, v = (x - cx) / r0, rr = u * u + v * v;
          const double value = grey[size_t(k)].at<uint8_t>(y, x);
          // Keeps to the inner 0.9 of the radius (0.9^2 = 0.81). Very dark and nearly saturated
          // values are dropped because I = n . s does not hold in shadow or at clipping.
          if (rr >= 0.81 || value < 20 || value > 250) continue;
          const double row[3] = {u, v, std::sqrt(1 - rr)};
          // The temporary header only borrows the local array row; clone gives the values storage
          // of their own.
          a.push_back(cv::Mat(1, 3, CV_64F, const_cast<double*>(row)).clone());
          rhs.push_back(value);
        }
      }
      cv::Mat s;
      cv::solve(a, rhs, s, cv::DECOMP_SVD);
      const cv::Vec3d d(s.at<double>(0), s.at<double>(1), s.at<double>(2));
      // Dividing by the length discards albedo and brightness together and leaves only the
      // direction.
      const cv::Vec3f unit(d / cv::norm(d));
      for (int c = 0; c < 3; ++c) fitted.at<float>(k, c) = unit[c];
      const cv::Mat residual = a * s - rhs;
      // The same with a constant added (ambient light or a black level).
      cv::Mat a4, s4;
      // The column of ones makes the constant a fourth unknown, read back as s4(3). A clearly
      // smaller residual than without it points to an offset in the grey levels.
      cv::hconcat(a, cv::Mat::ones(a.rows, 1, CV_64F), a4);
      cv::solve(a4, rhs, s4, cv::DECOMP_SVD);
      const cv::Mat residual4 = a4 * s4 - rhs;
      const cv::Vec3d d4(s4.at<double>(0), s4.at<double>(1), s4.at<double>(2));
      std::printf(
          "light %2d: fitted vs shipped %.2f deg, rms residual %.2f grey "
          "levels; "
          "with a constant %.1f: %.2f deg, rms %.2f\n",
          k,
          angleBetween(unit, lights.row(k).reshape(3).at<cv::Vec3f>(0)),
          std::sqrt(cv::mean(residual.mul(residual))[0]),
          s4.at<double>(3),
          angleBetween(cv::Vec3f(d4 / cv::norm(d4)),
                       lights.row(k).reshape(3).at<cv::Vec3f>(0)),
          std::sqrt(cv::mean(residual4.mul(residual4))[0]));
    }
  }
  // Positive values are real exponents. 0.0 selects the brightness-equalised images and -1.0 the
  // plain photographs with the lights fitted above; the printed gamma is then just a label.
  for (const double gamma : {1.0, 1.8, 0.0, -1.0}) {
    std::vector<cv::Mat> linear;
    if (gamma == 0.0) linear = equalised;
    if (gamma < 0.0) linear = grey;
    for (const cv::Mat& g : gamma <= 0.0 ? std::vector<cv::Mat>() : grey) {
      cv::Mat f, out;
      g.convertTo(f, CV_32F, 1.0 / 255.0);
      // Linearises on a 0 to 1 scale and then widens to 16 bits, so dark values keep their steps.
      // At gamma 1.8, grey level 128 becomes 0.502^1.8 = 0.289, stored as about 18950.
      cv::pow(f, gamma, f);
      f.convertTo(out, CV_16U, 65535.0);
      linear.push_back(out);
    }
    const std::vector<cv::Mat> found = estimate(
        gamma < 0 ? fitted : lights, linear, greyMask >= 128, pool, tuned);
    if (gamma < 0) std::printf("lights fitted on the sphere itself:\n");
    // The radius changes only the truth, so one set of estimates per gamma is scored against three
    // circles.
    for (const double rs : {0.97, 1.0, 1.03}) {
      const double r = rs * r0;
      cv::Mat truth(greyMask.size(), CV_32FC3, cv::Scalar(0, 0, 1));
      cv::Mat inside = cv::Mat::zeros(greyMask.size(), CV_8UC1);
      for (int y = 0; y < greyMask.rows; ++y) {
        for (int x = 0; x < greyMask.cols; ++x) {
          // Uses the scaled radius r, so both the expected slope at a pixel and the set of scored
          // pixels change with rs.
          const double a = (y - cy) / r, b = (x - cx) / r, rr = a * a + b * b;
          // The inner nine tenths, where a misplaced rim matters least.
          if (rr >= 0.81) continue;
          truth.at<cv::Vec3f>(y, x) =
              cv::Vec3f(float(a), float(b), float(std::sqrt(1 - rr)));
          inside.at<uint8_t>(y, x) = 255;
        }
      }
      std::printf("gamma %.1f radius x %.2f:", gamma, rs);
      for (size_t e = 0; e < found.size(); ++e) {
        // Leaves out the two published estimators. estimate still runs them unless they are
        // skipped, so the indices keep matching kEstimators.
        if (e == 1 || e == 2) continue;
        const Errors errors = angularErrors(found[e], truth, inside);
        std::printf("  %s %.2f / %.2f",
                    kEstimators[e].c_str(),
                    errors.mean,
                    errors.p90);
      }
      std::printf("\n");
    }
  }
  return 0;
}

// Single-thread times of the least-squares solve and of the diffuse one
// with the given parameters, on a 2000 x 1500 glossy dome: a quick look at
// where the time goes, beside lumevo-bench's figures.
void timing(const diffuse_normals_detail::Parameters& tuned) {
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 1);
  lumevo_synth::SceneEffects effects;
  effects.specularIntensity = 0.3;
  effects.specularPower = 20.0;
  lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(lights, 2000, 1500, 1, effects);
  const std::vector<cv::Mat> grey = greyOf(set.images);
  const cv::Mat rows = lightMatrix(lights);
  cv::Mat pinv;
  // Done before the clock starts, so the least-squares figure here is the solve alone, unlike the
  // lap in estimate.
  cv::invert(rows, pinv, cv::DECOMP_SVD);
  const cv::Size size = grey.front().size();
  cv::Mat n(size, CV_32FC3), p(size, CV_32F), q(size, CV_32F);
  // The pool bounds the diffuse solver and the next call bounds OpenCV's own parallel loops; both
  // are needed for single-thread figures. The OpenCV setting is process-wide and is not restored.
  ThreadPool pool(1);
  cv::setNumThreads(1);
  Quiet quiet;
  Reporter reporter;
  // Starts above any real time so that the first repeat replaces it. The fastest of three is kept,
  // as interruptions only ever add time.
  double best[2] = {1e9, 1e9};
  for (int repeat = 0; repeat < 3; ++repeat) {
    int64 t0 = cv::getTickCount();
    getSurfaceNormals(n, p, q, pinv, grey, reporter);
    int64 t1 = cv::getTickCount();
    diffuse_normals_detail::solve(
        n, p, q, rows, grey, cv::Mat(), nullptr, pool, tuned, reporter);
    int64 t2 = cv::getTickCount();
    best[0] = std::min(best[0], double(t1 - t0) / cv::getTickFrequency());
    best[1] = std::min(best[1], double(t2 - t1) / cv::getTickFrequency());
  }
  // stderr keeps this line apart from any tables on stdout; the factor 1e3 turns seconds into
  // milliseconds.
  std::fprintf(stderr,
               "least squares %.1f ms, diffuse %.1f ms, ratio %.2f\n",
               1e3 * best[0],
               1e3 * best[1],
               best[1] / best[0]);
}

}  // namespace

int main(int argc, char** argv) {
  // Side length in pixels of the square material scenes; the other modes do not use it.
  int size = 256;
  std::vector<int> lightCounts = {12, 48, 96};
  diffuse_normals_detail::Parameters tuned;
  // A mode (and the real sets' folder) comes first, then the settings.
  const std::string mode = argc > 1 ? argv[1] : "";
  // Index of the first setting: 1 without a mode, 2 after a mode alone, 3 after a mode and its
  // folder. A wrong start would pair names with the wrong values.
  int first = 1;
  if (mode == "--proxy" || mode == "--time" || mode == "--light-table")
    first = 2;
  if (mode == "--real" || mode == "--grey-sphere") first = 3;
  // Settings come as name and value pairs. A last name without a value is not read, and unknown
  // names are passed over silently.
  for (int i = first; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const double value = std::atof(argv[i + 1]);
    // Takes a number like the other settings: 1 skips the published estimators, 0 keeps them.
    if (arg == "--skip-published") gSkipPublished = value != 0;
    if (arg == "--size") size = static_cast<int>(value);
    if (arg == "--lights") lightCounts = {static_cast<int>(value)};
    // This and the settings below overwrite single fields of tuned; those not named keep their
    // defaults.
    if (arg == "--adaptive") tuned.adaptive = static_cast<float>(value);
    if (arg == "--above") tuned.above = static_cast<float>(value);
    if (arg == "--below") tuned.below = static_cast<float>(value);
    if (arg == "--share") tuned.brightShare = static_cast<float>(value);
    if (arg == "--rounds") tuned.rounds = static_cast<int>(value);
    if (arg == "--scale") tuned.residualScale = static_cast<float>(value);
    if (arg == "--start") tuned.startConditioning = static_cast<float>(value);
  }
  if (argc > 2 && std::string(argv[1]) == "--real") {
    std::string psm = argv[2];
    // The folder is joined to file names by concatenation, so the slash has to be there.
    if (psm.back() != '/') psm += '/';
    return realTables(psm, tuned);
  }
  if (argc > 2 && std::string(argv[1]) == "--grey-sphere") {
    std::string psm = argv[2];
    if (psm.back() != '/') psm += '/';
    return greySphereStudy(psm);
  }
  if (argc > 1 && std::string(argv[1]) == "--time") {
    timing(tuned);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--light-table") {
    lightTable();
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--proxy") {
    std::vector<int> counts = {96, 48, 12};
    // The default list has three entries and --lights leaves one, so a length of one shows that
    // the option was given. Otherwise this mode runs its own order, largest count first.
    if (lightCounts.size() == 1) counts = lightCounts;
    return proxyTables(counts, tuned, true);
  }
  ThreadPool pool;
  // One running sum per estimator across all light counts, materials and shadow settings.
  std::vector<double> sums(kEstimators.size(), 0.0);
  int cases = 0;
  for (const int count : lightCounts) {
    // Lights up to 50 degrees off the camera axis, as a dome of lamps.
    const std::vector<cv::Vec3f> lights =
        lumevo_synth::makeLightDirections(count, 3, 10.0, 50.0);
    const cv::Mat lightRows = lightMatrix(lights);
    for (const lumevo_synth::Material& material :
         lumevo_synth::referenceMaterials()) {
      // Each material is rendered twice under the same lights, so a pair of neighbouring lines
      // shows the effect of cast shadows alone.
      for (const bool shadows : {false, true}) {
        lumevo_synth::MaterialScene scene;
        scene.material = material;
        scene.castShadows = shadows;
        const lumevo_synth::MaterialSet set =
            lumevo_synth::renderMaterialScene(lights, size, size, scene);
        const std::vector<cv::Mat> found =
            estimate(lightRows, greyOf(set.images), set.mask, pool, tuned);
        std::printf("%3d lights  %-15s %-10s",
                    count,
                    material.name.c_str(),
                    shadows ? "shadows" : "no-shadows");
        for (size_t m = 0; m < found.size(); ++m) {
          const Errors e = angularErrors(found[m], set.normals, set.mask);
          sums[m] += e.mean;
          std::printf(
              "  %s %6.2f / %6.2f", kEstimators[m].c_str(), e.mean, e.p90);
        }
        std::printf("\n");
        // Counts rendered scenes, which makes the final mean weigh each scene equally, whatever
        // its number of mask pixels.
        ++cases;
      }
    }
  }
  std::printf("mean over %d cases:", cases);
  for (size_t m = 0; m < sums.size(); ++m)
    std::printf("  %s %.2f", kEstimators[m].c_str(), sums[m] / cases);
  std::printf("\n");
  return 0;
}
