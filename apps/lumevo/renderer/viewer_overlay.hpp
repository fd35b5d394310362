#pragma once

#include <string>
#include <vector>

// The colour bar of a view that maps a value to a colour, with the values at
// its ticks in the map's own units. Drawn inside a frame of the viewer's
// overlay layer (viewer_panel.hpp).
struct ColourBar {
  enum class Scale {
    Heights,  // the shader's height colours, blue (low) to red (high)
    Grey,     // black (low) to white (high), as a channel of the difference
  };
  Scale scale = Scale::Heights;
  double low = 0.0;
  double high = 1.0;
  std::string caption;
};

// The bar of the heights view of a mesh whose z runs from zLow to zHigh in
// world units: the mesh is one unit tall over `rows` map pixels, so the
// heights' own unit, the pixel, is 1 / rows.
ColourBar heightsColourBar(float zLow, float zHigh, int rows);
// The bar of the difference view: |shading - photograph| per channel, in the
// photographs' 0..1 scale.
ColourBar differenceColourBar();

// Values printed beside the bar, from its top (high) to its bottom (low).
std::vector<std::string> colourBarLabels(const ColourBar& bar);

// The colour of the bar at t in 0..1 (0 is low), red, green, blue in 0..1:
// for the heights, the same piecewise-linear ramp the shader paints.
void colourBarColour(ColourBar::Scale scale, float t, float rgb[3]);

// Inside an ImGui frame: the bar along the right edge of a window of
// width x height, and the key table in its middle.
void drawColourBar(const ColourBar& bar, float width, float height);
void drawKeyTable(const std::string& keys, float width, float height);
