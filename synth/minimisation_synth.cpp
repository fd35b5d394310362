#include "minimisation_synth.hpp"

namespace lumevo_synth {

bool writeMinimisationInputs(const std::string&, std::string&) { return true; }

}  // namespace lumevo_synth
