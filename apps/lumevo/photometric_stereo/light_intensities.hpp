#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "pipeline_records.hpp"
#include "reporter.hpp"

class ThreadPool;

// Lights of unequal brightness: photographs that are divided by their
// light's brightness before any solve, and brightnesses measured on a matte
// sphere photographed under the same lights.
//
// Brightnesses are N x 3 CV_32F rows (r, g, b), one per light, in any unit:
// only their ratios matter to the normals.

// The sets with every model photograph divided by its light's brightness,
// channel by channel, relative to the dimmest brightness of all: a channel
// of brightness b is multiplied by min / b, so no value is pushed past full
// white and the photographs keep their type. The albedo solved from them is
// then in units of the dimmest light. The grey of each photograph is that of
// its divided colour image (derived where it is needed, as the decoder's
// grey is), so grey and colour stay one photograph. The result records the
// brightnesses (lightIntensities); `sets` is not changed, except that a set
// held open (bandedModelSet), which both share, divides its photographs from
// then on as it reads their bands. False, with `why`, when there is not one
// positive finite brightness per photograph.
bool equaliseLightIntensities(const LoadedSets& sets,
                              const cv::Mat& intensities,
                              ThreadPool& pool,
                              LoadedSets& equalised,
                              std::string* why);

// The sphere a mask outlines: the largest region of non-zero pixels, its
// centre and radius from the area and centroid of the mask's values (an
// anti-aliased rim counts by its coverage), in pixels, x along the columns,
// y along the rows, pixel centres at whole numbers.
struct SphereCircle {
  cv::Point2d centre;
  double radius = 0.0;
};
bool fitSphereCircle(const cv::Mat& mask, SphereCircle& circle);

// Fraction of the radius inside which the sphere's pixels are used: the rim
// is where the mask's edge and the analytic normal disagree most.
constexpr double kSphereInnerFraction = 0.9;
// Lowest n . l of a pixel that counts as lit: near the terminator a small
// error of the normal is a large error of the ratio.
constexpr double kLitCosine = 0.2;

// Brightness of each light from photographs of a matte sphere (colour,
// one per light, in light order) whose outline `mask` gives: per light and
// channel, the median over the sphere's lit pixels (n . l at least
// kLitCosine, within kSphereInnerFraction of the radius, not saturated) of
// observation / (n . l), with the sphere's analytic normals. Each channel is
// then divided by its mean over the lights, so the brightnesses have mean 1
// per channel: the sphere's own colour, which no photograph can tell apart
// from a colour common to every light, drops out. False, with `why`, when
// the mask outlines no sphere, the counts differ, or a light lights too few
// of its pixels.
bool estimateLightIntensities(const std::vector<cv::Mat>& sphereImages,
                              const cv::Mat& mask,
                              const cv::Mat& lightDirections,
                              cv::Mat& intensities,
                              std::string* why);

// One line per light, "Light K intensity: r = R, g = G, b = B".
void reportLightIntensities(const cv::Mat& intensities, Reporter& reporter);
