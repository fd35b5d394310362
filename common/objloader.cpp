#include "common/objloader.hpp"
