#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Decoding of a numbered set, prefix + i + ".png" for i = 0, 1, ..., on
// several threads at once.
//
// The set keeps the rule of a one-at-a-time reader: it ends at the first
// index whose file cannot be read in every mode asked for. Existence is
// checked first, one index after the other, so a file behind a gap in the
// numbering is never opened; the files that exist are then decoded together,
// one task per file and mode. A file behind one that exists but cannot be
// decoded may have been decoded too, and is dropped.

// The images of one index, one per mode, in the order of the modes.
using DecodedImages = std::vector<cv::Mat>;

// Applied on the decoding thread to the images of one index once all its
// modes are decoded (a resize, a crop), so that only its result is kept.
using DecodedTransform = std::function<void(DecodedImages& images)>;

// Every mode of every index until the set ends: element i holds the images
// of prefix + i + ".png" in the order of `modes` (cv::imread flags), read
// through readImage. `transform` may be empty.
std::vector<DecodedImages> decodeNumberedSet(
    const std::string& prefix,
    const std::vector<int>& modes,
    const DecodedTransform& transform = DecodedTransform());

// Applied on the decoding thread to each image on its own (a resize).
using ImageTransform = std::function<void(cv::Mat& image)>;

// Grey (element 0) and colour (element 1) of every index until the set
// ends, each passed through `transform` (may be empty): the images
// decodeNumberedSet(prefix, {cv::IMREAD_GRAYSCALE, cv::IMREAD_COLOR}) gives,
// but each file is decoded once, in colour, and its grey derived from that
// (decoderGreyFromColour) where that is the decoder's own grey: file 0 is
// decoded both ways and the derivation checked against it, and only files
// of file 0's pngColourSignature are derived. The others, and all of them
// when the check fails, are decoded in grey as well.
//
// With DerivableGrey::kLeftEmpty and no transform, the grey of an index
// whose grey would have been derived is left empty instead: it is
// decoderGreyFromColour of element 1, for the caller to derive where it
// needs it, so that the set is held once.
enum class DerivableGrey { kKept, kLeftEmpty };
std::vector<DecodedImages> decodeGreyAndColourSet(
    const std::string& prefix,
    const ImageTransform& transform = ImageTransform(),
    DerivableGrey derivable = DerivableGrey::kKept);
