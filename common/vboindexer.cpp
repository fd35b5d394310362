#include "common/vboindexer.hpp"
