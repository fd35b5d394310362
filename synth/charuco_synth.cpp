#include "charuco_synth.hpp"
