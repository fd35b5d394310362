// lumevo-rim-figures: where an estimated sphere's normals go wrong, and how
// much of its integrated shape the rim holds.
//
//   lumevo-rim-figures NORMALS.exr MASK.png CX,CY,R [PHOTOGRAPH.png ...]
//
// NORMALS.exr is an export's normal map (world axes, as the exports write
// it), MASK.png the set's mask (covered from half on), and CX,CY,R the
// sphere's circle in pixels (x right, y down). With the photographs, a pixel
// counts a light as lit where its grey is above 8 levels.
//
// Prints the estimated normals' angle to the analytic sphere's and their
// polar-angle bias (negative = more frontal than the sphere) by r / R and by
// the number of lit photographs, then the scale, tilt and RMS against the
// sphere of the Poisson and bilateral integrations of the estimated
// normals, of the analytic ones, of the estimated ones with the ring beyond
// a fraction of the radius taken from the sphere, and of the estimated ones
// with the occluding-boundary blend.
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bilateral_heights.hpp"
#include "file_io.hpp"
#include "height_error.hpp"
#include "occluding_boundary.hpp"
#include "poisson_heights.hpp"
#include "reporter.hpp"

namespace {

struct Circle {
  double cx = 0, cy = 0, r = 0;
};

// The normal of the stage's frame (row down, column right, z towards the
// camera) of the sphere at pixel (x, y); the last pixels of a mask that
// reaches past the circle take the normal just inside it.
cv::Vec3f sphereNormal(const Circle& c, int x, int y) {
  double dy = (y - c.cy) / c.r, dx = (x - c.cx) / c.r;
  const double rr = dx * dx + dy * dy;
  if (rr > 0.999 * 0.999) {
    const double s = 0.999 / std::sqrt(rr);
    dx *= s;
    dy *= s;
  }
  return cv::Vec3f(static_cast<float>(dy),
                   static_cast<float>(dx),
                   static_cast<float>(std::sqrt(1.0 - dx * dx - dy * dy)));
}

void gradientsOf(const cv::Mat& normals,
                 const cv::Mat& mask,
                 cv::Mat& p,
                 cv::Mat& q) {
  p = cv::Mat::zeros(normals.size(), CV_32F);
  q = cv::Mat::zeros(normals.size(), CV_32F);
  for (int y = 0; y < normals.rows; ++y) {
    for (int x = 0; x < normals.cols; ++x) {
      if (!mask.at<uchar>(y, x)) continue;
      const cv::Vec3f n = normals.at<cv::Vec3f>(y, x);
      if (!(n[2] > 0.0f)) continue;
      p.at<float>(y, x) = n[0] / n[2];
      q.at<float>(y, x) = n[1] / n[2];
    }
  }
}

double degrees(double radians) { return radians * 180.0 / CV_PI; }

struct Bin {
  int count = 0;
  double error = 0, bias = 0, up = 0, right = 0;
  void add(double e, double b, const cv::Vec3f& miss) {
    ++count;
    error += e;
    bias += b;
    up -= miss[0];
    right += miss[1];
  }
};

void printBin(Reporter& reporter, const std::string& label, const Bin& b) {
  char line[160];
  std::snprintf(line,
                sizeof line,
                "%-14s %7d  %6.2f deg  %+6.2f deg  %+7.4f %+7.4f",
                label.c_str(),
                b.count,
                b.count ? b.error / b.count : 0.0,
                b.count ? b.bias / b.count : 0.0,
                b.count ? b.up / b.count : 0.0,
                b.count ? b.right / b.count : 0.0);
  reporter.info() << line << "\n";
}

}  // namespace

// With a synthesised set's true normals: the angle of the estimated and of
// the mended normals to them, by distance from the mask's border.
int againstTruth(const cv::Mat& estimated,
                 const std::string& truthFile,
                 Reporter& reporter) {
  cv::FileStorage truth(truthFile, cv::FileStorage::READ);
  cv::Mat normals, mask;
  if (truth.isOpened()) {
    truth["normals"] >> normals;
    truth["mask"] >> mask;
  }
  if (normals.type() != CV_32FC3 || normals.size() != estimated.size() ||
      mask.size() != estimated.size()) {
    reporter.error() << "Error: no normals and mask in " << truthFile << "."
                     << std::endl;
    return 1;
  }
  mask = mask != 0;
  const cv::Mat mended = occludingBoundaryNormals(estimated, mask);
  cv::Mat distance;
  cv::distanceTransform(mask, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  const int bins = 8;
  std::vector<Bin> before(bins), after(bins);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      if (!mask.at<uchar>(y, x)) continue;
      const cv::Vec3f t = normals.at<cv::Vec3f>(y, x);
      const int bin = std::min(bins - 1, int(distance.at<float>(y, x) / 2));
      for (int k = 0; k < 2; ++k) {
        const cv::Vec3f n = (k ? mended : estimated).at<cv::Vec3f>(y, x);
        const double e = degrees(std::acos(
            std::min(1.0, double(n.dot(t)) / std::max(1e-9, cv::norm(n)))));
        const double bias =
            degrees(std::acos(std::min(1.0, double(n[2]) / cv::norm(n))) -
                    std::acos(std::min(1.0f, t[2])));
        (k ? after : before)[bin].add(e, bias, n - t);
      }
    }
  }
  reporter.info() << "px from border  pixels   error      polar bias  "
                     "(estimated, then mended)\n";
  for (int i = 0; i < bins; ++i) {
    printBin(reporter, std::to_string(2 * i) + "-", before[i]);
    printBin(reporter, "", after[i]);
  }
  return 0;
}

int main(int argc, char** argv) {
  Reporter& reporter = consoleReporter();
  if (argc == 4 && std::string(argv[1]) == "--truth") {
    const cv::Mat world = readImage(argv[2], cv::IMREAD_UNCHANGED);
    if (world.type() != CV_32FC3) return 1;
    cv::Mat estimated(world.size(), CV_32FC3);
    for (int y = 0; y < world.rows; ++y) {
      for (int x = 0; x < world.cols; ++x) {
        const cv::Vec3f w = world.at<cv::Vec3f>(y, x);
        estimated.at<cv::Vec3f>(y, x) = cv::Vec3f(-w[1], w[2], w[0]);
      }
    }
    return againstTruth(estimated, argv[3], reporter);
  }
  Circle c;
  if (argc < 4 ||
      std::sscanf(argv[3], "%lf,%lf,%lf", &c.cx, &c.cy, &c.r) != 3 ||
      !(c.r > 0)) {
    reporter.error() << "Usage: lumevo-rim-figures NORMALS.exr MASK.png "
                        "CX,CY,R [PHOTOGRAPH.png ...]"
                     << std::endl;
    return 2;
  }
  const cv::Mat world = readImage(argv[1], cv::IMREAD_UNCHANGED);
  cv::Mat mask = readImage(argv[2], cv::IMREAD_GRAYSCALE);
  if (world.type() != CV_32FC3 || mask.size() != world.size()) {
    reporter.error() << "Error: no normal map with a mask of its size."
                     << std::endl;
    return 1;
  }
  mask = mask >= 128;
  std::vector<cv::Mat> photographs;
  for (int i = 4; i < argc; ++i) {
    const cv::Mat g = readImage(argv[i], cv::IMREAD_GRAYSCALE);
    if (g.size() != world.size()) {
      reporter.error() << "Error: " << argv[i] << " is not of the map's size."
                       << std::endl;
      return 1;
    }
    photographs.push_back(g);
  }

  // The files hold blue, green, red = z, y up, x.
  cv::Mat estimated(world.size(), CV_32FC3), analytic(world.size(), CV_32FC3);
  cv::Mat reference(world.size(), CV_32F);
  for (int y = 0; y < world.rows; ++y) {
    for (int x = 0; x < world.cols; ++x) {
      const cv::Vec3f w = world.at<cv::Vec3f>(y, x);
      estimated.at<cv::Vec3f>(y, x) = cv::Vec3f(-w[1], w[2], w[0]);
      analytic.at<cv::Vec3f>(y, x) = sphereNormal(c, x, y);
      const double rest =
          c.r * c.r - (x - c.cx) * (x - c.cx) - (y - c.cy) * (y - c.cy);
      reference.at<float>(y, x) =
          rest >= 0 ? static_cast<float>(std::sqrt(rest)) : NAN;
    }
  }

  const double edges[] = {0.5, 0.7, 0.8, 0.85, 0.9, 0.95, 1.0, 2.0};
  const int binCount = sizeof edges / sizeof edges[0];
  std::vector<Bin> byRadius(binCount), byLit(photographs.size() + 1);
  for (int y = 0; y < world.rows; ++y) {
    for (int x = 0; x < world.cols; ++x) {
      if (!mask.at<uchar>(y, x)) continue;
      const cv::Vec3f e = estimated.at<cv::Vec3f>(y, x);
      const cv::Vec3f a = analytic.at<cv::Vec3f>(y, x);
      if (!(cv::norm(e) > 0.5)) continue;
      const double error =
          degrees(std::acos(std::min(1.0, double(e.dot(a)) / cv::norm(e))));
      const double polarE = std::acos(std::min(1.0, e[2] / cv::norm(e)));
      const double bias = degrees(polarE - std::acos(a[2]));
      const double rr = std::hypot(x - c.cx, y - c.cy) / c.r;
      int bin = 0;
      while (bin + 1 < binCount && rr >= edges[bin]) ++bin;
      const cv::Vec3f miss = e / cv::norm(e) - a;
      byRadius[bin].add(error, bias, miss);
      if (!photographs.empty()) {
        int lit = 0;
        for (const cv::Mat& g : photographs) lit += g.at<uchar>(y, x) > 8;
        byLit[lit].add(error, bias, miss);
      }
    }
  }
  reporter.info()
      << "r/R below      pixels   error      polar bias  mean miss up, right\n";
  for (int i = 0; i < binCount; ++i) {
    char label[32];
    std::snprintf(label, sizeof label, "%.2f", edges[i]);
    printBin(reporter, label, byRadius[i]);
  }
  if (!photographs.empty()) {
    reporter.info() << "\nlit lights     pixels   error      polar bias  mean "
                       "miss up, right\n";
    for (size_t i = 0; i < byLit.size(); ++i)
      if (byLit[i].count) printBin(reporter, std::to_string(i), byLit[i]);
  }

  auto integrate = [&](const std::string& label, const cv::Mat& normals) {
    cv::Mat p, q;
    gradientsOf(normals, mask, p, q);
    const HeightError poisson =
        heightError(poissonHeights(p, q, mask, reporter), reference, mask);
    const HeightError bilateral =
        heightError(bilateralHeights(p, q, mask), reference, mask);
    char line[200];
    std::snprintf(line,
                  sizeof line,
                  "%-24s poisson %.3f / %.2f deg / %.2f %%   bilateral %.3f / "
                  "%.2f deg / %.2f %%",
                  label.c_str(),
                  poisson.scale,
                  poisson.tiltDegrees,
                  poisson.rmsPercent,
                  bilateral.scale,
                  bilateral.tiltDegrees,
                  bilateral.rmsPercent);
    reporter.info() << line << "\n";
  };
  reporter.info() << "\nintegrated (scale / tilt / RMS)\n";
  integrate("estimated", estimated);
  integrate("analytic", analytic);
  for (const double from : {0.95, 0.9, 0.85, 0.8, 0.7}) {
    cv::Mat mixed = estimated.clone();
    for (int y = 0; y < world.rows; ++y)
      for (int x = 0; x < world.cols; ++x)
        if (std::hypot(x - c.cx, y - c.cy) >= from * c.r)
          mixed.at<cv::Vec3f>(y, x) = analytic.at<cv::Vec3f>(y, x);
    char label[64];
    std::snprintf(label, sizeof label, "rim beyond %.2f R", from);
    integrate(label, mixed);
  }
  for (const double band : {0.0125, 0.025, 0.05, 0.1}) {
    OcclusionSettings settings;
    settings.band = band;
    char label[64];
    std::snprintf(label, sizeof label, "occluding, band %.4f", band);
    integrate(label, occludingBoundaryNormals(estimated, mask, settings));
  }
  return 0;
}
