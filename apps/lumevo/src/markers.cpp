#include "markers.hpp"
