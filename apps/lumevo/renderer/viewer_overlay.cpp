/*
 * Lays the colour bar and the key table over the rendered picture with Dear ImGui. A view's bar is
 * first made as a plain description of scale, end values and caption, which drawColourBar later
 * turns into tick labels, a gradient and a frame. Labels and colours come from functions that make
 * no ImGui calls, while the two drawing functions need a frame begun in the current ImGui context.
 * Nothing is kept here between calls.
 */
#include "viewer_overlay.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Ticks of the bar, ends included; four spans keep the labels apart in the
// smallest window.
constexpr int kTicks = 5;

ImU32 packed(ColourBar::Scale scale, float t) {
  float rgb[3];
  colourBarColour(scale, t, rgb);
  return ImGui::ColorConvertFloat4ToU32(ImVec4(rgb[0], rgb[1], rgb[2], 1.0f));
}

}  // namespace

ColourBar heightsColourBar(float zLow, float zHigh, int rows) {
  ColourBar bar;
  bar.scale = ColourBar::Scale::Heights;
  // Heights arrive in units of the map's height, so the row count turns them into pixels: 0.1 on a
  // map of 2000 rows reads 200. Without rows the values stay unscaled.
  const double perUnit = rows > 0 ? static_cast<double>(rows) : 1.0;
  bar.low = zLow * perUnit;
  bar.high = zHigh * perUnit;
  bar.caption = "height, px";
  return bar;
}

ColourBar differenceColourBar() {
  ColourBar bar;
  bar.scale = ColourBar::Scale::Grey;
  bar.low = 0.0;
  bar.high = 1.0;
  bar.caption = "|shade - photo|";
  return bar;
}

std::vector<std::string> colourBarLabels(const ColourBar& bar) {
  std::vector<std::string> labels;
  const double span = bar.high - bar.low;
  // Enough digits that neighbouring ticks differ, however far the range lies
  // from zero; a flat map has one value at every tick.
  int digits = 3;
  if (span > 0.0 && std::isfinite(span)) {
    const double largest = std::max(std::abs(bar.low), std::abs(bar.high));
    const double step = span / (kTicks - 1);
    // The ratio of the largest value to the step tells how many leading digits neighbours may
    // share. For 1000 to 1004 the step is 1, the logarithm of 1004 rounds up to 4, and 6 digits
    // result.
    digits = std::clamp(
        static_cast<int>(std::ceil(std::log10(largest / step))) + 2, 2, 8);
  }
  // From the high end down, the order in which drawColourBar places labels from the top.
  for (int i = kTicks - 1; i >= 0; --i) {
    double value = bar.low + span * i / (kTicks - 1);
    // Rounding residue near zero would print as a tiny exponent, and a negative zero as "-0".
    if (std::abs(value) < 1e-12 * std::max(1.0, std::abs(span))) value = 0.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    labels.emplace_back(text);
  }
  return labels;
}

void colourBarColour(ColourBar::Scale scale, float t, float rgb[3]) {
  t = std::clamp(t, 0.0f, 1.0f);
  if (scale == ColourBar::Scale::Grey) {
    rgb[0] = rgb[1] = rgb[2] = t;
    return;
  }
  // Blue at 0, cyan at 0.25, green at 0.5, yellow at 0.75 and red at 1; each channel is a clamped
  // straight line between these points.
  rgb[0] = std::clamp(4.0f * t - 2.0f, 0.0f, 1.0f);
  rgb[1] = std::clamp(2.0f - std::abs(4.0f * t - 2.0f), 0.0f, 1.0f);
  rgb[2] = std::clamp(2.0f - 4.0f * t, 0.0f, 1.0f);
}

void drawColourBar(const ColourBar& bar, float width, float height) {
  // Behind the panel and the key table, which may be laid over it.
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  const std::vector<std::string> labels = colourBarLabels(bar);
  float labelWidth = ImGui::CalcTextSize(bar.caption.c_str()).x;
  for (const std::string& label : labels) {
    labelWidth = std::max(labelWidth, ImGui::CalcTextSize(label.c_str()).x);
  }
  const float line = ImGui::GetTextLineHeight();
  const float margin = 8.0f;
  const float barWidth = 16.0f;
  const float boxWidth = margin + barWidth + 6.0f + labelWidth + margin;
  // The top leaves room for the caption, and the bottom lies at least four text lines lower, so
  // that five labels never overlap. A height of 480 with 13-pixel lines gives 96 and 384, with
  // ticks 72 apart.
  const float top = std::max(height * 0.2f, 2.0f * line + margin);
  const float bottom = std::max(top + 4.0f * line, height * 0.8f);
  const ImVec2 boxMin(width - boxWidth - margin, top - line - 2.0f * margin);
  const ImVec2 boxMax(width - margin, bottom + 0.5f * line + margin);
  list->AddRectFilled(boxMin, boxMax, IM_COL32(0, 0, 0, 170), 4.0f);
  list->AddText(ImVec2(boxMin.x + margin, boxMin.y + margin * 0.5f),
                IM_COL32(255, 255, 255, 255),
                bar.caption.c_str());

  const float x0 = boxMin.x + margin;
  const float x1 = x0 + barWidth;
  // The heights ramp is linear between its quarter points, so one gradient
  // per quarter paints it exactly.
  const int spans = bar.scale == ColourBar::Scale::Heights ? 4 : 1;
  for (int i = 0; i < spans; ++i) {
    const float tLow = static_cast<float>(i) / spans;
    const float tHigh = static_cast<float>(i + 1) / spans;
    const float yLow = bottom - (bottom - top) * tLow;
    const float yHigh = bottom - (bottom - top) * tHigh;
    const ImU32 upper = packed(bar.scale, tHigh);
    const ImU32 lower = packed(bar.scale, tLow);
    // Corner colours go clockwise from the upper left, hence the upper colour twice, then the
    // lower.
    list->AddRectFilledMultiColor(
        ImVec2(x0, yHigh), ImVec2(x1, yLow), upper, upper, lower, lower);
  }
  list->AddRect(ImVec2(x0 - 1.0f, top - 1.0f),
                ImVec2(x1 + 1.0f, bottom + 1.0f),
                IM_COL32(255, 255, 255, 255));
  for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
    // The division relies on there being at least two labels; kTicks gives five.
    const float y = top + (bottom - top) * i / (labels.size() - 1);
    list->AddLine(
        ImVec2(x1, y), ImVec2(x1 + 4.0f, y), IM_COL32(255, 255, 255, 255));
    list->AddText(ImVec2(x1 + 6.0f, y - 0.5f * line),
                  IM_COL32(255, 255, 255, 255),
                  labels[i].c_str());
  }
}

void drawKeyTable(const std::string& keys, float width, float height) {
  // The pivot of one half centres the window whatever size its text gives it, and setting this
  // every frame keeps it centred when the viewer is resized.
  ImGui::SetNextWindowPos(ImVec2(0.5f * width, 0.5f * height),
                          ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowBgAlpha(0.85f);
  ImGui::Begin("Keys  (H hides)",
               nullptr,
               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing);
  // Drawn unformatted, so a percent sign in the text stays literal.
  ImGui::TextUnformatted(keys.c_str());
  ImGui::End();
}
