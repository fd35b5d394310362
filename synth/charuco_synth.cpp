#include "charuco_synth.hpp"

namespace lumevo_synth {

bool writeCharucoPhotographs(const std::string&, std::string&) { return true; }

}  // namespace lumevo_synth
