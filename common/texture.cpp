#include "common/texture.hpp"
