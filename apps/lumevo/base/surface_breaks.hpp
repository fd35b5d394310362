#pragma once

#include <cstdint>

// A map of where a surface breaks: CV_8U of the maps' size, one value per
// pixel holding the bits below for the two steps that leave the pixel
// towards its right and lower neighbour (row 0 at the top, as the maps).
// A set bit means the heights on the two sides of that step belong to
// different surfaces (one occludes the other), so nothing may join them: no
// mesh triangle, no smoothing. An empty map breaks nothing.
namespace surface_breaks {

constexpr std::uint8_t kRight = 1;  // between (row, col) and (row, col + 1)
constexpr std::uint8_t kDown = 2;   // between (row, col) and (row + 1, col)

}  // namespace surface_breaks
