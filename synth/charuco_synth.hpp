#pragma once

#include <string>

namespace lumevo_synth {

// Writes synthetic photographs of lumevo's ChArUco board, "charuco.<n>.png",
// into directory (ending with '/'), with the true camera beside them.
// Returns false with a reason in `error` when a file cannot be written.
bool writeCharucoPhotographs(const std::string& directory, std::string& error);

}  // namespace lumevo_synth
