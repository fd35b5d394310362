#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "pipeline_records.hpp"

class ThreadPool;

// Decoding of a numbered set, prefix + i + ".png" for i = 0, 1, ..., on the
// threads of the run's pool, tasks taken in index order so that the early
// files, those reported first, are ready first.
//
// The set keeps the rule of a one-at-a-time reader: it ends at the first
// index whose file cannot be read in every mode asked for. Existence is
// checked first, one index after the other, so a file behind a gap in the
// numbering is never opened; the files that exist are then decoded together,
// one task per file and mode. A file behind one that exists but cannot be
// decoded may have been decoded too, and is dropped.

// The images of one index, one per mode, in the order of the modes.
using DecodedImages = std::vector<cv::Mat>;

// Applied on the decoding thread to the images of index `index` once all its
// modes are decoded (a resize, a crop, a measurement), so that only its
// result is kept; it may release images it has no more use for. False (or
// an exception) ends the set at that index, as an unreadable file would.
using DecodedTransform = std::function<bool(int index, DecodedImages& images)>;

// Every mode of every index until the set ends: element i holds the images
// of prefix + i + ".png" in the order of `modes` (cv::imread flags), read
// through readImage, or readImageAtDepth for a mode with IMREAD_ANYDEPTH.
// `transform` may be empty.
std::vector<DecodedImages> decodeNumberedSet(
    ThreadPool& pool,
    const std::string& prefix,
    const std::vector<int>& modes,
    const DecodedTransform& transform = DecodedTransform());

// Applied on the decoding thread to each image on its own (a resize); an
// image it leaves empty ends the set there.
using ImageTransform = std::function<void(cv::Mat& image)>;

// One model photograph: its colour image and its grey, held or marked as
// the decoder's grey of the colour image (GreySource::kFromColour), for the
// caller to derive where it needs it.
struct GreyAndColour {
  cv::Mat colour;
  // Empty exactly when the source is kFromColour.
  cv::Mat grey;
  GreySource greySource = GreySource::kHeld;
};

// Grey and colour of every index until the set ends, each passed through
// `transform` (may be empty): the images decodeNumberedSet(pool, prefix,
// {cv::IMREAD_GRAYSCALE, cv::IMREAD_COLOR}) gives, but each file is decoded
// once, in colour, and its grey derived from that (decoderGreyFromColour)
// where that is the decoder's own grey: file 0 is decoded both ways and the
// derivation checked against it, and only files of file 0's
// pngColourSignature are derived. The others, and all of them when the check
// fails, are decoded in grey as well.
//
// A file of 16-bit samples (grey or colour) is decoded at its depth: its
// colour image is CV_16UC3 and its grey greyFromDeepColour of it, held, or
// marked as below. An 8-bit file is decoded exactly as above.
//
// With DerivableGrey::kMarked and no transform, an index whose grey would
// have been derived holds no grey and is marked kFromColour instead, so
// that the set is held once.
enum class DerivableGrey { kKept, kMarked };
std::vector<GreyAndColour> decodeGreyAndColourSet(
    ThreadPool& pool,
    const std::string& prefix,
    const ImageTransform& transform = ImageTransform(),
    DerivableGrey derivable = DerivableGrey::kKept);

// decodeGreyAndColourSet over the files named, in that order, instead of a
// numbered set: the set ends at the first that cannot be decoded.
std::vector<GreyAndColour> decodeGreyAndColourFiles(
    ThreadPool& pool,
    const std::vector<std::string>& paths,
    const ImageTransform& transform = ImageTransform(),
    DerivableGrey derivable = DerivableGrey::kKept);
