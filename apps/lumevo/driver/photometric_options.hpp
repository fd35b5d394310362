#pragma once

#include "options.hpp"
#include "photometric_stage.hpp"

// The photometric-stereo settings the command line asks for. The albedo is
// computed whenever a later step may use it: the albedo texture, the
// exports and the specular fit.
PhotometricSettings photometricSettings(const Options& options);
