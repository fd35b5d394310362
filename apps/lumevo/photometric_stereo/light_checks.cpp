#include "light_checks.hpp"

#include <limits>

#include "reporter.hpp"

double lightCondition(const cv::Mat& lightDirections) {
  if (lightDirections.rows < 3 || lightDirections.cols != 3) {
    return std::numeric_limits<double>::infinity();
  }
  cv::Mat lights;
  lightDirections.convertTo(lights, CV_64F);
  cv::Mat w;
  cv::SVD::compute(lights, w, cv::SVD::NO_UV);
  const double largest = w.at<double>(0);
  const double smallest = w.at<double>(2);
  if (!(smallest > 0.0)) return std::numeric_limits<double>::infinity();
  return largest / smallest;
}

bool lightsDetermineNormals(const cv::Mat& lightDirections,
                            Reporter& reporter) {
  const int n = lightDirections.rows;
  if (n < 3) {
    reporter.error()
        << "Error: " << n << (n == 1 ? " light direction" : " light directions")
        << " cannot determine a normal; photometric stereo needs at "
           "least three lights in independent directions."
        << std::endl;
    return false;
  }
  const double condition = lightCondition(lightDirections);
  if (!(condition < kSingularLightCondition)) {
    reporter.error() << "Error: The " << n
                     << " light directions span fewer than three independent "
                        "directions (condition number "
                     << condition << "), so they cannot determine a normal."
                     << std::endl;
    return false;
  }
  if (condition > kPoorLightCondition) {
    reporter.warning()
        << "Warning: The light directions are poorly conditioned "
           "(condition number "
        << condition
        << "); noise in the images grows by up to that factor in the "
           "normals."
        << std::endl;
  }
  return true;
}

bool modelImagesMatchLights(const std::vector<cv::Mat>& images,
                            const cv::Mat& lightDirections,
                            Reporter& reporter) {
  if (static_cast<int>(images.size()) == lightDirections.rows) return true;
  reporter.error() << "Error: There are " << images.size()
                   << " model images but " << lightDirections.rows
                   << " light directions; each model image needs its own light."
                   << std::endl;
  return false;
}
