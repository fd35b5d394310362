#include "point_light.hpp"
