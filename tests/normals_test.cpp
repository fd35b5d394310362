/*
 * Checks getSurfaceNormals, which turns grey images and the pseudo-inverse of a light matrix into
 * a normal map and the gradient maps p and q. solve() prepares zeroed maps, inverts the lights,
 * makes the call with a recording reporter and returns maps and text; tests that need their own
 * weights or maps call the function directly. Expected values come from small cases worked by
 * hand, from a rendered dome with known normals, and from referenceSolve(), a plain loop whose
 * result must be matched bit for bit. Progress text is compared as exact strings, so its wording
 * and order are fixed here too.
 */
#include "normals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "psm_synth.hpp"
#include "reporter.hpp"
#include "test_support.hpp"

namespace {

// A reporter of the test's own whose lines are recorded, not printed.
struct Heard {
  // Must stay ahead of the recorder: members are constructed in order of declaration, and the
  // recorder is built on this object.
  Reporter reporter;
  ReportRecorder recorder{reporter};
};

// What the console would show of the recorded lines on standard output.
std::string standardOutput(const ReportRecorder& recorder) {
  std::string text;
  for (const ReportEvent& event : recorder.events()) {
    if (event.kind == ReportKind::kProgress ||
        event.kind == ReportKind::kInformation)
      text += event.text;
  }
  return text;
}

constexpr double kPi = 3.14159265358979323846;

struct Solve {
  cv::Mat normals, p, q;
  std::string out;       // the lines on standard output
  std::string progress;  // those of them that are progress
};

// Takes one light direction per row, in the order of images. images must not be empty, since the
// first one sets the size of the maps.
Solve solve(const std::vector<cv::Mat>& images, const cv::Mat& lights) {
  Solve s;
  const cv::Size size = images.front().size();
  s.normals = cv::Mat::zeros(size, CV_32FC3);
  s.p = cv::Mat::zeros(size, CV_32F);
  s.q = cv::Mat::zeros(size, CV_32F);
  cv::Mat pseudoInverse;
  // SVD also handles a matrix that is not square, so the same helper serves 2, 3 or 12 lights: N x
  // 3 directions give 3 x N weights.
  cv::invert(lights, pseudoInverse, cv::DECOMP_SVD);
  Heard heard;
  getSurfaceNormals(s.normals, s.p, s.q, pseudoInverse, images, heard.reporter);
  s.out = standardOutput(heard.recorder);
  s.progress = heard.recorder.text(ReportKind::kProgress);
  return s;
}

struct PixelCase {
  const char* name;
  int i0, i1, i2;  // intensities under lights along axes 0, 1, 2
  cv::Vec3f normal;
  float p, q;
};

class IdentityLights : public ::testing::TestWithParam<PixelCase> {};

TEST_P(IdentityLights, SolvesOnePixel) {
  const PixelCase& c = GetParam();
  const std::vector<cv::Mat> images = {
      cv::Mat(1, 1, CV_8UC1, cv::Scalar(c.i0)),
      cv::Mat(1, 1, CV_8UC1, cv::Scalar(c.i1)),
      cv::Mat(1, 1, CV_8UC1, cv::Scalar(c.i2))};
  // The identity is its own inverse, so the three intensities are themselves the normal before
  // scaling. For 100, 0, 100 the length is about 141.42, which gives (0.7071, 0, 0.7071) and p =
  // 0.7071 / 0.7071 = 1.
  const Solve s = solve(images, cv::Mat::eye(3, 3, CV_32F));
  const cv::Vec3f n = s.normals.at<cv::Vec3f>(0, 0);
  const double kTolerance = 1e-6;
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(n[k], c.normal[k], kTolerance) << c.name;
  EXPECT_NEAR(s.p.at<float>(0, 0), c.p, kTolerance) << c.name;
  EXPECT_NEAR(s.q.at<float>(0, 0), c.q, kTolerance) << c.name;
}

const float kHalfRoot2 = static_cast<float>(1.0 / std::sqrt(2.0));

INSTANTIATE_TEST_SUITE_P(
    Pixels,
    IdentityLights,
    ::testing::Values(
        PixelCase{"facing", 0, 0, 200, {0, 0, 1}, 0, 0},
        PixelCase{
            "tilted down", 100, 0, 100, {kHalfRoot2, 0, kHalfRoot2}, 1, 0},
        PixelCase{"tilted right", 0, 30, 30, {0, kHalfRoot2, kHalfRoot2}, 0, 1},
        // Black everywhere: g = 0, taken as facing the camera.
        PixelCase{"black", 0, 0, 0, {0, 0, 1}, 0, 0},
        // In the image plane: n[2] = 0 becomes 1 and the normal keeps length
        // sqrt(2) instead of producing an infinite gradient.
        PixelCase{"edge on",
                  50,
                  50,
                  0,
                  {kHalfRoot2, kHalfRoot2, 1},
                  kHalfRoot2,
                  kHalfRoot2}));

TEST(getSurfaceNormals, NormalsFacingAwayKeepTheirSign) {
  // A light behind the surface (negative z) gives n[2] < 0; nothing clamps it.
  cv::Mat lights = (cv::Mat_<float>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, -1);
  const std::vector<cv::Mat> images = {cv::Mat(1, 1, CV_8UC1, cv::Scalar(60)),
                                       cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)),
                                       cv::Mat(1, 1, CV_8UC1, cv::Scalar(80))};
  // This light matrix is its own inverse, so g = (60, 0, -80) with length 100. The normal is (0.6,
  // 0, -0.8) and p = 0.6 / -0.8 = -0.75.
  const Solve s = solve(images, lights);
  EXPECT_NEAR(s.normals.at<cv::Vec3f>(0, 0)[2], -0.8f, 1e-6);
  EXPECT_NEAR(s.p.at<float>(0, 0), -0.75f, 1e-6);
}

// The counter rises at most once per column and never reaches 100.
TEST(getSurfaceNormals, ProgressRisesOncePerColumn) {
  for (int cols : {1, 50, 200, 333}) {
    std::vector<cv::Mat> images(3, cv::Mat(4, cols, CV_8UC1, cv::Scalar(10)));
    const Solve s = solve(images, cv::Mat::eye(3, 3, CV_32F));
    const std::string heading = "\nEstimating Surface Normals.\n";
    std::string counters;
    int counter = 0;
    for (int x = 0; x < cols; ++x) {
      // An if and not a loop: the counter moves by one for a column even when the percentage jumps
      // further. With 50 columns the percentage is 2 at x = 1 but the counter goes to 1, and it
      // ends at 49. With 200 columns it first rises at x = 2 and ends at 99.
      if (x * 100 / cols > counter)
        counters += std::to_string(++counter) + "%\n";
    }
    EXPECT_EQ(s.out, heading + counters) << cols << " columns";
    EXPECT_EQ(s.progress, counters) << cols << " columns";
  }
  std::vector<cv::Mat> images(3, cv::Mat(2, 50, CV_8UC1, cv::Scalar(10)));
  const std::string out = solve(images, cv::Mat::eye(3, 3, CV_32F)).out;
  EXPECT_NE(out.find("\n49%\n"), std::string::npos);
  EXPECT_EQ(out.find("50%"), std::string::npos);
}

// Averages the angle between both normals over the pixels where mask is not zero. The mask must
// mark at least one pixel, otherwise 0 / 0 gives NaN, which fails the caller's less-than check.
double meanAngularErrorDegrees(const cv::Mat& found,
                               const cv::Mat& truth,
                               const cv::Mat& mask) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < found.rows; ++y) {
    for (int x = 0; x < found.cols; ++x) {
      if (mask.at<uint8_t>(y, x) == 0) continue;
      const cv::Vec3f a = found.at<cv::Vec3f>(y, x),
                      b = truth.at<cv::Vec3f>(y, x);
      const double c = a.dot(b) / (cv::norm(a) * cv::norm(b));
      // Rounding can push the cosine of nearly equal normals just past 1, where acos returns NaN
      // and would spoil the whole sum.
      sum += std::acos(std::min(1.0, std::max(-1.0, c)));
      ++count;
    }
  }
  return sum / count * 180.0 / kPi;
}

// With the lights that rendered it, a Lambertian dome comes back within a
// degree on average; 8-bit rounding is the only error left.
TEST(getSurfaceNormals, RecoversASynthesisedLambertianDome) {
  const std::vector<cv::Vec3f> lights =
      lumevo_synth::makeLightDirections(12, 1);
  const lumevo_synth::ObjectSet set =
      lumevo_synth::renderBumpyDome(lights, 96, 80, 1);
  std::vector<cv::Mat> grey;
  for (const cv::Mat& image : set.images) {
    // Declared inside the loop on purpose: push_back copies only the header, so with one shared g
    // cvtColor would reuse its buffer and each element would show the last image.
    cv::Mat g;
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    grey.push_back(g);
  }
  cv::Mat lightMatrix(12, 3, CV_32F);
  // Row i must hold the light of image i, because column i of the weights is applied to images[i].
  for (int i = 0; i < 12; ++i) {
    for (int c = 0; c < 3; ++c) lightMatrix.at<float>(i, c) = lights[i][c];
  }
  const Solve s = solve(grey, lightMatrix);
  const double error =
      meanAngularErrorDegrees(s.normals, set.normals, set.mask);
  std::cout << "mean normal error with the exact lights (96 x 80 dome): "
            << error << " degrees" << std::endl;
  const double kDegrees = 1.0;
  EXPECT_LT(error, kDegrees);
  // Runs over the background as well as the dome. ASSERT stops at the first bad pixel instead of
  // reporting thousands.
  for (int y = 0; y < s.p.rows; ++y) {
    for (int x = 0; x < s.p.cols; ++x) {
      const cv::Vec3f n = s.normals.at<cv::Vec3f>(y, x);
      ASSERT_FLOAT_EQ(s.p.at<float>(y, x), n[0] / n[2]);
      ASSERT_FLOAT_EQ(s.q.at<float>(y, x), n[1] / n[2]);
    }
  }
}

// The per-pixel arithmetic written out plainly: single-precision sums of
// products light by light, the length in double precision stored as float.
void referenceSolve(const cv::Mat& weights,
                    const std::vector<cv::Mat>& images,
                    cv::Mat& normals,
                    cv::Mat& p,
                    cv::Mat& q) {
  const cv::Size size = images.front().size();
  normals.create(size, CV_32FC3);
  p.create(size, CV_32F);
  q.create(size, CV_32F);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      float g[3] = {0, 0, 0};
      for (size_t k = 0; k < images.size(); ++k) {
        const float value = images[k].at<uint8_t>(y, x);
        // The order of the lights matters: float addition is not associative, so another order
        // could change the last bit and break the exact comparison.
        for (int c = 0; c < 3; ++c)
          g[c] += weights.at<float>(c, static_cast<int>(k)) * value;
      }
      // The squares are multiplied and summed in double, and only the finished root is rounded to
      // float; summing in float could give a different rho.
      const float rho = static_cast<float>(std::sqrt(
          static_cast<double>(g[0]) * g[0] + static_cast<double>(g[1]) * g[1] +
          static_cast<double>(g[2]) * g[2]));
      // A black pixel has rho 0 and must skip the division, which would give NaN. g stays (0, 0,
      // 0) and the next step makes it (0, 0, 1).
      if (rho > 0) {
        for (float& v : g) v /= rho;
      }
      // Matches -0 as well as 0. It has to come before the divisions below, which would otherwise
      // give infinity or NaN.
      if (g[2] == 0.0f) g[2] = 1.0f;
      normals.at<cv::Vec3f>(y, x) = cv::Vec3f(g[0], g[1], g[2]);
      p.at<float>(y, x) = g[0] / g[2];
      q.at<float>(y, x) = g[1] / g[2];
    }
  }
}

bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  // memcmp is stricter than ==, as it tells -0 from 0. It reads the pixels as one block, so both
  // matrices must be continuous, as those allocated whole by create, zeros or clone are.
  return a.size() == b.size() && a.type() == b.type() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Random weights and intensities, widths on both sides of the 8 pixels solved
// together, black rows, and a pseudo-inverse whose third row is zero (every
// normal in the image plane): bit for bit the plain loop.
TEST(getSurfaceNormals, MatchesThePlainPerPixelLoopBitForBit) {
  cv::RNG rng(11);
  struct Case {
    int lights, width, height;
    bool flat;
  };
  // Width 7 is less than one group of 8, 64 is whole groups alone, and 203 is 25 groups with 3
  // pixels left over. In the 1 x 1 case the single pixel lies in the black row.
  const std::vector<Case> cases = {{1, 1, 1, false},
                                   {3, 7, 3, false},
                                   {3, 8, 2, true},
                                   {12, 9, 4, false},
                                   {12, 37, 5, false},
                                   {5, 64, 3, true},
                                   {12, 203, 7, false}};
  for (const Case& c : cases) {
    cv::Mat weights(3, c.lights, CV_32F);
    rng.fill(weights, cv::RNG::UNIFORM, -0.02, 0.02);
    if (c.flat) weights.row(2).setTo(0);
    std::vector<cv::Mat> images;
    for (int k = 0; k < c.lights; ++k) {
      cv::Mat image(c.height, c.width, CV_8UC1);
      // The upper bound is exclusive, so the values span 0 to 255.
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
      image.row(0).setTo(0);
      images.push_back(image);
    }
    cv::Mat normals = cv::Mat::zeros(c.height, c.width, CV_32FC3);
    cv::Mat p = cv::Mat::zeros(c.height, c.width, CV_32F), q = p.clone();
    Heard heard;
    getSurfaceNormals(normals, p, q, weights, images, heard.reporter);
    cv::Mat wantNormals, wantP, wantQ;
    referenceSolve(weights, images, wantNormals, wantP, wantQ);
    const std::string name = std::to_string(c.lights) + " lights, " +
                             std::to_string(c.width) + " x " +
                             std::to_string(c.height);
    EXPECT_TRUE(sameBits(normals, wantNormals)) << name;
    EXPECT_TRUE(sameBits(p, wantP)) << name;
    EXPECT_TRUE(sameBits(q, wantQ)) << name;
  }
}

TEST(getSurfaceNormals, TwoLightsGiveNormalsInTheirSpan) {
  cv::Mat lights = (cv::Mat_<float>(2, 3) << 0.6f, 0, 0.8f, 0, 0.6f, 0.8f);
  const std::vector<cv::Mat> images = {cv::Mat(2, 2, CV_8UC1, cv::Scalar(120)),
                                       cv::Mat(2, 2, CV_8UC1, cv::Scalar(40))};
  // The pseudo-inverse picks the shortest g that fits both intensities, and that one has no part
  // perpendicular to the two lights.
  const Solve s = solve(images, lights);
  const cv::Vec3f n = s.normals.at<cv::Vec3f>(1, 1);
  const cv::Vec3f across =
      cv::Vec3f(0.6f, 0, 0.8f).cross(cv::Vec3f(0, 0.6f, 0.8f));
  EXPECT_NEAR(n.dot(across), 0.0f, 1e-6);
  EXPECT_NEAR(cv::norm(n), 1.0, 1e-6);
}

TEST(getSurfaceNormals, InputsThatDoNotFitLeaveTheMapsAlone) {
  const cv::Mat eye = cv::Mat::eye(3, 3, CV_32F);
  struct Case {
    const char* name;
    std::vector<cv::Mat> images;
    cv::Size maps;
    const char* says;
  };
  const cv::Mat grey(4, 5, CV_8UC1, cv::Scalar(9));
  // cv::Size puts the width first, so {5, 4} fits images of 4 rows and 5 columns. The messages
  // number images from 0: the smaller one is third and is called 2.
  const std::vector<Case> cases = {
      {"two images, three lights",
       {grey, grey},
       {5, 4},
       "2 model images but 3 light"},
      {"four images, three lights",
       {grey, grey, grey, grey},
       {5, 4},
       "4 model images but 3"},
      {"smaller image",
       {grey, grey, cv::Mat(3, 5, CV_8UC1)},
       {5, 4},
       "Model image 2"},
      {"colour image",
       {grey, cv::Mat(4, 5, CV_8UC3), grey},
       {5, 4},
       "Model image 1"},
      {"maps of another size", {grey, grey, grey}, {4, 4}, "allocated"},
  };
  for (const Case& c : cases) {
    cv::Mat normals(c.maps, CV_32FC3, cv::Scalar(7, 7, 7));
    cv::Mat p(c.maps, CV_32F, cv::Scalar(7)), q(c.maps, CV_32F, cv::Scalar(7));
    Heard heard;
    getSurfaceNormals(normals, p, q, eye, c.images, heard.reporter);
    const std::string err = heard.recorder.text(ReportKind::kError);
    EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(heard.recorder.text(ReportKind::kWarning), "") << c.name;
    // The comparison gives a mask that is nonzero where a cell no longer holds the 7 it was filled
    // with.
    EXPECT_EQ(cv::countNonZero(p != 7), 0) << c.name;
  }
}

}  // namespace
