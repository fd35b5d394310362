#include "specular_fit.hpp"
