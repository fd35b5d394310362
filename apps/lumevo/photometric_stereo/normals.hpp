#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "reporter.hpp"

// Per-pixel photometric-stereo solve. Writes every pixel of normalMap
// (CV_32FC3) and of the gradients p = n[0]/n[2] and q = n[1]/n[2] (CV_32F),
// all allocated by the caller at the size of the first grey image.
// pseudoInverse is 3 x N CV_32F, one column per grey image (CV_8UC1, each at
// least the first one's size; or all CV_16UC1, each value v taken as the
// grey level v / 257 of 255). When the counts, sizes or types do not fit, one
// line of error goes to `reporter` and the maps are left as they were.
// Progress is printed as the column-by-column solve would print it, although
// the work runs in row blocks on several threads.
void getSurfaceNormals(cv::Mat& normalMap,
                       cv::Mat& p,
                       cv::Mat& q,
                       cv::Mat pseudoInverse,
                       std::vector<cv::Mat> greyModelImages,
                       Reporter& reporter = consoleReporter());

// True when getSurfaceNormals can solve with these arguments; otherwise one
// error line on `reporter` says why (for a count mismatch, both counts).
bool surfaceNormalInputsFit(const cv::Mat& normalMap,
                            const cv::Mat& p,
                            const cv::Mat& q,
                            const cv::Mat& pseudoInverse,
                            const std::vector<cv::Mat>& images,
                            Reporter& reporter = consoleReporter());

// The same two where an empty grey image k stands for the grey of colour
// image k (greyOfColour: the decoder's grey of a CV_8UC3 one,
// greyFromDeepColour of a CV_16UC3 one): its rows are derived
// as the solve reads them, so that the grey set need not be held. Results
// and printed lines are those of the derived grey images.
bool surfaceNormalInputsFit(const cv::Mat& normalMap,
                            const cv::Mat& p,
                            const cv::Mat& q,
                            const cv::Mat& pseudoInverse,
                            const std::vector<cv::Mat>& greyModelImages,
                            const std::vector<cv::Mat>& colourModelImages,
                            Reporter& reporter = consoleReporter());
void getSurfaceNormals(cv::Mat& normalMap,
                       cv::Mat& p,
                       cv::Mat& q,
                       const cv::Mat& pseudoInverse,
                       const std::vector<cv::Mat>& greyModelImages,
                       const std::vector<cv::Mat>& colourModelImages,
                       Reporter& reporter = consoleReporter());

// The gradients p = n[0]/n[2] and q = n[1]/n[2] of a normal map as the
// per-pixel solve derives them (a zero n[2] divides by 1), so that a map read
// from the cache gives the very height map of a fresh solve. p and q are
// CV_32F of the map's size, allocated by the caller; every pixel is written.
void gradientsFromNormals(const cv::Mat& normalMap, cv::Mat& p, cv::Mat& q);
