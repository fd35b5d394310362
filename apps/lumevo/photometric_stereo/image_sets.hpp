#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "light_directions.hpp"

// Reads, in this order, the calibration mask, the sphere bounding box, the
// calibration images and the model images (grey and colour, reduced by 1/s).
// Fills every reference; reports on standard output, errors on standard error.
// On failure the lists stay empty or the box stays empty (area 0); the caller
// tests them.
void loadImages(int& width,
                int& height,
                int s,
                std::vector<cv::Mat>& colourModelImages,
                const std::string& calibrationPrefix,
                std::vector<cv::Mat>& calibrationImages,
                const std::string& modelPrefix,
                std::vector<cv::Mat>& greyModelImages,
                cv::Rect& sphereBoundingBox);

// loadImages for a run that holds each photograph once, with the same
// printed lines and, through the stage's overload for highlights, the same
// results:
// - a model image whose grey is the decoder's grey of its colour image (at
//   scale 1, see decodeGreyAndColourSet) gets an empty grey image, which
//   photometricStereo derives from the colour image where it needs it;
// - each calibration photograph is measured as it is decoded and only its
//   highlight is kept (measureSphereHighlight inside sphereBoundingBox).
void loadImagesHeldOnce(int& width,
                        int& height,
                        int s,
                        std::vector<cv::Mat>& colourModelImages,
                        const std::string& calibrationPrefix,
                        std::vector<SphereHighlight>& sphereHighlights,
                        const std::string& modelPrefix,
                        std::vector<cv::Mat>& greyModelImages,
                        cv::Rect& sphereBoundingBox);

// True when some grey image of a held-once load is left to be derived.
bool greyLeftToDerive(const std::vector<cv::Mat>& greyImages);

// Derives each grey image a held-once load left empty from the colour image
// of its index (decoderGreyFromColour), for the steps that need the whole
// grey set.
void deriveLeftGrey(std::vector<cv::Mat>& greyImages,
                    const std::vector<cv::Mat>& colourImages);

// Reads prefix + "mask.png" as 8-bit grey and sets rows and cols to its size.
// When the file is missing, rows and cols are inputs: the result is a
// rows x cols mask of 255. A file that is there but cannot be read is an
// error: one line on std::cerr, an empty result and rows = cols = 0.
cv::Mat loadCalibrationMask(const std::string& prefix, int& rows, int& cols);

// Bounding box of the outer contour of the largest region of non-zero pixels
// of the mask: holes and specks beside the sphere do not count. The mask is
// not changed. A mask without any non-zero
// pixel gives an empty rectangle and one line on standard error.
cv::Rect getBoundingBox(cv::Mat mask);

// Appends prefix + i + ".png" for i = 0, 1, ... until the first unreadable
// file. cols and rows serve only the printed resolution line. A file whose
// size differs from the first image's is reported on std::cerr and clears
// what this call appended.
void loadCalibrationImages(std::vector<cv::Mat>& images,
                           const std::string& prefix,
                           int cols,
                           int rows);

// Appends the numbered model images, grey and colour, reduced by 1/s with
// area interpolation. width and height are set from the first colour image
// when one was read. A file whose size differs from the first image's ends
// the run: one line naming it on standard error, and both lists are cleared.
void loadModelImages(std::vector<cv::Mat>& greyImages,
                     std::vector<cv::Mat>& colourImages,
                     const std::string& prefix,
                     int s,
                     int& unscaledCols,
                     int& unscaledRows,
                     int& width,
                     int& height);

// True when cv::resize by 1/s leaves at least one pixel in each axis.
bool reducesToSomething(cv::Size size, int s);

// Reads prefix + "mask.png" reduced by 1/s with nearest-neighbour sampling,
// or returns a rows x cols mask of 255 when it is missing.
cv::Mat loadModelMask(const std::string& prefix, int s, int rows, int cols);
