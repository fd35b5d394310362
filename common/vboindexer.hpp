#pragma once

#include <glm/glm.hpp>
#include <vector>
