#include "minimisation_synth.hpp"
