#pragma once

#include <string>

namespace lumevo_synth {

// Writes the inputs of minimisation, "shirt.texture.png" and
// "shirt.normalmap.exr", into directory (ending with '/'). OpenEXR output
// needs OPENCV_IO_ENABLE_OPENEXR set before the process's first image call.
// Returns false with a reason in `error` when a file cannot be written.
bool writeMinimisationInputs(const std::string& directory, std::string& error);

}  // namespace lumevo_synth
