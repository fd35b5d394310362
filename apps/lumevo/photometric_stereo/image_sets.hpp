#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "light_directions.hpp"
#include "pipeline_records.hpp"
#include "reporter.hpp"

// Reads, in this order, the calibration mask, the sphere bounding box, the
// calibration images (each measured for its highlight in the box) and the
// model images (grey and colour, reduced by 1/s), on the request's pool: the
// model set decodes while the calibration set is read, and the lines are
// reported as a one-file-at-a-time reader reports them, in its order. False,
// with `why` (the part of the sets later stages cannot do without: the
// calibration images, the box, the model images), when something is
// missing; what was reported then says why in full.
bool loadSets(const LoadRequest& request, LoadedSets& sets, std::string* why);

// loadSets keeping the calibration images, for callers of the whole sets:
// fills every reference; reports on standard output, errors on standard
// error. On failure the lists stay empty or the box stays empty (area 0); the
// caller tests them.
void loadImages(int& width,
                int& height,
                int s,
                std::vector<cv::Mat>& colourModelImages,
                const std::string& calibrationPrefix,
                std::vector<cv::Mat>& calibrationImages,
                const std::string& modelPrefix,
                std::vector<cv::Mat>& greyModelImages,
                cv::Rect& sphereBoundingBox,
                Reporter& reporter = consoleReporter());

// A mask file as an 8-bit one-channel image, through readImage. An 8-bit
// file is read as cv::imread reads it in grey, so its values (and whatever
// threshold a caller applies to them) are those it always had; a file of
// 16-bit samples, grey or colour, is 255 wherever any channel is non-zero
// and 0 elsewhere, so that a mask of labels 0 and 1 keeps its inside.
cv::Mat readMaskImage(const std::string& path, std::string* why = nullptr);

// Reads prefix + "mask.png" with readMaskImage and sets rows and cols to its
// size. When the file is missing, rows and cols are inputs: the result is a
// rows x cols mask of 255. A file that is there but cannot be read is an
// error: one error line, an empty result and rows = cols = 0.
cv::Mat loadCalibrationMask(const std::string& prefix,
                            int& rows,
                            int& cols,
                            Reporter& reporter = consoleReporter());

// Bounding box of the outer contour of the largest region of non-zero pixels
// of the mask: holes and specks beside the sphere do not count. The mask is
// not changed. A mask without any non-zero
// pixel gives an empty rectangle and one error line.
cv::Rect getBoundingBox(cv::Mat mask, Reporter& reporter = consoleReporter());

// Appends prefix + i + ".png" for i = 0, 1, ... until the first unreadable
// file. cols and rows serve only the printed resolution line. A file whose
// size differs from the first image's is reported as an error and clears
// what this call appended.
void loadCalibrationImages(std::vector<cv::Mat>& images,
                           const std::string& prefix,
                           int cols,
                           int rows,
                           Reporter& reporter = consoleReporter());

// Appends the numbered model images, grey and colour, reduced by 1/s with
// area interpolation. width and height are set from the first colour image
// when one was read. A file whose size differs from the first image's ends
// the run: one error line naming it, and both lists are cleared.
void loadModelImages(std::vector<cv::Mat>& greyImages,
                     std::vector<cv::Mat>& colourImages,
                     const std::string& prefix,
                     int s,
                     int& unscaledCols,
                     int& unscaledRows,
                     int& width,
                     int& height,
                     Reporter& reporter = consoleReporter());

// True when cv::resize by 1/s leaves at least one pixel in each axis.
bool reducesToSomething(cv::Size size, int s);

// Reads prefix + "mask.png" (readMaskImage) reduced by 1/s with
// nearest-neighbour sampling,
// or returns a rows x cols mask of 255 when it is missing.
cv::Mat loadModelMask(const std::string& prefix,
                      int s,
                      int rows,
                      int cols,
                      Reporter& reporter = consoleReporter());

// loadModelMask of the mask file `path` itself.
cv::Mat loadModelMaskFile(const std::string& path,
                          int s,
                          int rows,
                          int cols,
                          Reporter& reporter = consoleReporter());
