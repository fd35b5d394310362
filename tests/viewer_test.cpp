// The viewer's state, key table and geometry helpers, without a window.
#include "viewer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "grid_mesh.hpp"
#include "psm_synth.hpp"
#include "renderer.hpp"
#include "run_viewer.hpp"
#include "test_support.hpp"
#include "viewer_overlay.hpp"
#include "viewer_panel.hpp"

namespace {

// Three lights with photographs behind them: enough to tell wrapping forwards from wrapping
// backwards, and to let V reach the difference mode, which is skipped when photographs is false.
// The third light points straight at the viewer, so cases that need a light without a sideways
// tilt select index 2.
ViewerState threeLights() {
  ViewerState state;
  state.lights = {glm::vec3(-0.5f, 0.0f, 0.866f),
                  glm::vec3(0.5f, 0.0f, 0.866f),
                  glm::vec3(0.0f, 0.0f, 1.0f)};
  state.photographs = true;
  return state;
}

// One key from a starting state and what it must leave.
struct KeyCase {
  // Becomes the last part of the test's name through the generator below, so it has to be unique
  // in the table and hold only characters GoogleTest accepts there.
  const char* name;
  int key;
  int mods;
  // Edits the threeLights() state before the key is applied, so a case states just what differs
  // from that start.
  std::function<void(ViewerState&)> before;
  // What applyKey has to return. It is checked apart from the state, because a key such as H or S
  // asks for something to be done without a state change being expected here.
  ViewerAction action;
  std::function<void(const ViewerState&)> check;
};

// Fills the before slot of cases that start from threeLights() as it is; calling an empty
// std::function would throw std::bad_function_call.
void noSetUp(ViewerState&) {}

// The instances run under the suite name Table/viewerKeys, apart from the plain viewerKeys tests
// further down, so a test filter has to cover both names to run them all.
class viewerKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(viewerKeys, ChangeTheStateAsTheKeyListSays) {
  ViewerState state = threeLights();
  GetParam().before(state);
  // EXPECT rather than ASSERT, so a wrong action still lets the check below report what happened
  // to the state.
  EXPECT_EQ(applyKey(state, GetParam().key, GetParam().mods),
            GetParam().action);
  GetParam().check(state);
}

const KeyCase kKeyCases[] = {
    {"DigitSelectsThatLight",
     GLFW_KEY_2,
     0,
     noSetUp,
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.light, 1); }},
    {"DigitOfAMissingLightChangesNothing",
     GLFW_KEY_7,
     0,
     noSetUp,
     ViewerAction::None,
     [](const ViewerState& s) { EXPECT_EQ(s.light, 0); }},
    {"ZeroIsTheTenthLight",
     GLFW_KEY_0,
     0,
     [](ViewerState& s) { s.lights.resize(10, glm::vec3(0, 0, 1)); },
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.light, 9); }},
    {"DigitDropsTheFreeLight",
     GLFW_KEY_1,
     0,
     [](ViewerState& s) { s.freeLight = glm::vec3(0, 0.6f, 0.8f); },
     ViewerAction::Redraw,
     [](const ViewerState& s) {
       // Light 0 was selected already, so the index alone shows nothing; the Redraw is due to the
       // free light being dropped.
       EXPECT_EQ(s.light, 0);
       EXPECT_FALSE(s.freeLight);
     }},
    {"NextLightWraps",
     GLFW_KEY_RIGHT_BRACKET,
     0,
     [](ViewerState& s) { s.light = 2; },
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.light, 0); }},
    {"PreviousLightWraps",
     GLFW_KEY_LEFT_BRACKET,
     0,
     noSetUp,
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.light, 2); }},
    {"MinusHalvesThePower",
     GLFW_KEY_MINUS,
     0,
     noSetUp,
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.specularPower, 1.0); }},
    {"EqualDoublesThePower",
     GLFW_KEY_EQUAL,
     0,
     noSetUp,
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.specularPower, 4.0); }},
    {"PowerStopsAtItsCeiling",
     GLFW_KEY_EQUAL,
     0,
     [](ViewerState& s) { s.specularPower = 4096.0; },
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.specularPower, 4096.0); }},
    {"CommaLowersTheIntensity",
     GLFW_KEY_COMMA,
     0,
     noSetUp,
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.specularIntensity, 0.45); }},
    {"PeriodRaisesTheIntensity",
     GLFW_KEY_PERIOD,
     0,
     noSetUp,
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.specularIntensity, 0.55); }},
    {"IntensityStopsAtOne",
     GLFW_KEY_PERIOD,
     0,
     [](ViewerState& s) { s.specularIntensity = 0.98; },
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.specularIntensity, 1.0); }},
    {"IntensityStopsAtZero",
     GLFW_KEY_COMMA,
     0,
     [](ViewerState& s) { s.specularIntensity = 0.0; },
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.specularIntensity, 0.0); }},
    {"VGoesFromShadedToAlbedo",
     GLFW_KEY_V,
     0,
     noSetUp,
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.mode, ViewMode::Albedo); }},
    {"VReachesTheDifferenceFromTheFront",
     GLFW_KEY_V,
     0,
     [](ViewerState& s) { s.mode = ViewMode::Heights; },
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.mode, ViewMode::Difference); }},
    {"VSkipsTheDifferenceAwayFromTheFront",
     GLFW_KEY_V,
     0,
     [](ViewerState& s) {
       // Heights is the mode just before Difference, so a single press shows whether Difference is
       // entered or passed over. Passing over it wraps round to Shaded.
       s.mode = ViewMode::Heights;
       // Any pitch off the front will do here: a photograph is compared with the relief from the
       // front view only.
       s.pitch = 0.3f;
     },
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.mode, ViewMode::Shaded); }},
    {"VSkipsTheDifferenceWithoutPhotographs",
     GLFW_KEY_V,
     0,
     [](ViewerState& s) {
       // The view stays at the front and no free light is set, so the missing photographs are the
       // single reason left to skip the mode.
       s.mode = ViewMode::Heights;
       s.photographs = false;
     },
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.mode, ViewMode::Shaded); }},
    {"VSkipsTheDifferenceForAFreeLight",
     GLFW_KEY_V,
     0,
     [](ViewerState& s) {
       s.mode = ViewMode::Heights;
       // This direction equals that of the third light, yet the mode is still skipped: what counts
       // is that a free light is set, not where it points.
       s.freeLight = glm::vec3(0, 0, 1);
     },
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_EQ(s.mode, ViewMode::Shaded); }},
    {"OrbitingLeavesTheDifference",
     GLFW_KEY_LEFT,
     0,
     [](ViewerState& s) { s.mode = ViewMode::Difference; },
     ViewerAction::CameraMoved,
     [](const ViewerState& s) {
       // Difference may not outlive the front view, so the key that turns the camera also has to
       // change the mode; otherwise the state would hold a mode that V itself refuses to enter.
       EXPECT_EQ(s.mode, ViewMode::Shaded);
       // One press of the left arrow adds 5 degrees to the yaw, about 0.0873 radians. The
       // tolerance allows for single precision.
       EXPECT_NEAR(s.yaw, kFrontYaw + 5.0f * 3.1415927f / 180.0f, 1e-5f);
     }},
    {"PTogglesThePerspective",
     GLFW_KEY_P,
     0,
     noSetUp,
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_TRUE(s.perspective); }},
    {"RResetsTheViewButNotTheLightOrProjection",
     GLFW_KEY_R,
     0,
     [](ViewerState& s) {
       // Each field is moved off its default first, since a reset that missed one would otherwise
       // go unnoticed. The last two, perspective and light, are changed to show that they survive.
       s.yaw = 1.0f;
       s.pitch = -0.4f;
       s.zoom = 3.0f;
       s.target = glm::vec3(0.2f, 0.1f, 0.0f);
       s.perspective = true;
       s.light = 2;
     },
     ViewerAction::Redraw,
     [](const ViewerState& s) {
       EXPECT_TRUE(s.frontView());
       EXPECT_EQ(s.zoom, 1.0f);
       EXPECT_EQ(s.target, glm::vec3(0.0f));
       EXPECT_TRUE(s.perspective);
       EXPECT_EQ(s.light, 2);
     }},
    {"UpArrowTipsTheTopAway",
     GLFW_KEY_UP,
     0,
     noSetUp,
     ViewerAction::CameraMoved,
     [](const ViewerState& s) { EXPECT_GT(s.pitch, 0.0f); }},
    {"ShiftArrowPans",
     GLFW_KEY_RIGHT,
     GLFW_MOD_SHIFT,
     noSetUp,
     ViewerAction::CameraMoved,
     [](const ViewerState& s) {
       // The view moves right, so the orbited point moves left.
       EXPECT_LT(s.target.x, 0.0f);
       // Panning shifts the orbited point and leaves yaw and pitch alone, so the view still counts
       // as the front one.
       EXPECT_TRUE(s.frontView());
     }},
    {"ControlArrowMovesTheLightThatWay",
     GLFW_KEY_RIGHT,
     GLFW_MOD_CONTROL,
     [](ViewerState& s) { s.light = 2; },
     ViewerAction::Redraw,
     [](const ViewerState& s) {
       // Has to be an ASSERT: the lines below dereference the optional, which is undefined when it
       // is empty. It leaves just this lambda, which is the end of the case anyway.
       ASSERT_TRUE(s.freeLight);
       // The case starts from light 2, whose x is 0, so the whole sideways tilt comes from the
       // key.
       EXPECT_GT(s.freeLight->x, 0.05f);
       // The moved light has to stay a unit vector, as a direction that grew with each press would
       // change the shading as well as the angle.
       EXPECT_NEAR(glm::length(*s.freeLight), 1.0f, 1e-5f);
     }},
    {"PageUpZoomsIn",
     GLFW_KEY_PAGE_UP,
     0,
     noSetUp,
     ViewerAction::CameraMoved,
     [](const ViewerState& s) { EXPECT_GT(s.zoom, 1.0f); }},
    {"PageDownZoomsOut",
     GLFW_KEY_PAGE_DOWN,
     0,
     noSetUp,
     ViewerAction::CameraMoved,
     [](const ViewerState& s) { EXPECT_LT(s.zoom, 1.0f); }},
    {"HAsksForTheKeyList",
     GLFW_KEY_H,
     0,
     noSetUp,
     ViewerAction::Help,
     [](const ViewerState&) {}},
    {"SAsksForAScreenshot",
     GLFW_KEY_S,
     0,
     noSetUp,
     ViewerAction::Screenshot,
     [](const ViewerState&) {}},
    {"TabTogglesThePanel",
     GLFW_KEY_TAB,
     0,
     noSetUp,
     ViewerAction::TogglePanel,
     [](const ViewerState&) {}},
    {"EscapeQuits",
     GLFW_KEY_ESCAPE,
     0,
     noSetUp,
     ViewerAction::Quit,
     [](const ViewerState&) {}},
    {"QQuitsAsEscapeDoes",
     GLFW_KEY_Q,
     0,
     noSetUp,
     ViewerAction::Quit,
     [](const ViewerState&) {}},
    {"WShowsTheWireframe",
     GLFW_KEY_W,
     0,
     noSetUp,
     ViewerAction::Redraw,
     [](const ViewerState& s) {
       EXPECT_TRUE(s.wireframe);
       // Wireframe is a flag beside the mode and not one of the modes, so W can be combined with
       // each of them and V does not pass through it.
       EXPECT_EQ(s.mode, ViewMode::Shaded);
     }},
    {"WAgainShowsTheFaces",
     GLFW_KEY_W,
     0,
     [](ViewerState& s) { s.wireframe = true; },
     ViewerAction::Redraw,
     [](const ViewerState& s) { EXPECT_FALSE(s.wireframe); }},
    {"AnUnboundKeyChangesNothing",
     GLFW_KEY_J,
     0,
     noSetUp,
     ViewerAction::None,
     [](const ViewerState& s) {
       // These are the starting values of threeLights(), so the checks hold only if the key left
       // them alone.
       EXPECT_EQ(s.light, 0);
       EXPECT_EQ(s.mode, ViewMode::Shaded);
       EXPECT_TRUE(s.frontView());
     }},
};

INSTANTIATE_TEST_SUITE_P(Table,
                         viewerKeys,
                         ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return info.param.name; });

// The comparisons are exact on purpose. Adding 0.05 over and over in binary floating point drifts,
// so the steps have to land on clean values. Of the 25 presses 20 reach 1 and five push against
// the ceiling; ten presses back then give 1 - 10 * 0.05 = 0.5, which also shows that the surplus
// presses were not stored up.
TEST(viewerKeys, TwentyIntensityStepsLandExactlyOnBothEnds) {
  ViewerState state = threeLights();
  state.specularIntensity = 0.0;
  for (int i = 0; i < 25; ++i) applyKey(state, GLFW_KEY_PERIOD, 0);
  EXPECT_EQ(state.specularIntensity, 1.0);
  for (int i = 0; i < 10; ++i) applyKey(state, GLFW_KEY_COMMA, 0);
  EXPECT_EQ(state.specularIntensity, 0.5);
}

TEST(viewerKeys, VCyclesThroughEveryModeAndBack) {
  ViewerState state = threeLights();
  std::set<ViewMode> seen;
  for (int i = 0; i < 5; ++i) {
    // Recorded before the press, so the starting mode is counted too. Five different modes in five
    // rounds means none was repeated, and the fifth press has to close the circle.
    seen.insert(state.mode);
    applyKey(state, GLFW_KEY_V, 0);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(state.mode, ViewMode::Shaded);
}

TEST(viewerCamera, PitchStopsShortOfThePolesAndZoomWithinItsLimits) {
  ViewerState state;
  // A negative vertical amount raises the pitch. Five radians is far past the pole at about
  // 1.5708, so the result is the upper limit itself, which the two checks place between 1.4 and
  // the pole.
  orbitBy(state, 0.0f, -5.0f);
  EXPECT_LT(state.pitch, 1.5708f);
  EXPECT_GT(state.pitch, 1.4f);
  // Starts from the upper limit, so ten radians are more than enough to cross the whole range and
  // meet the lower one.
  orbitBy(state, 0.0f, 10.0f);
  EXPECT_GT(state.pitch, -1.5708f);
  zoomBy(state, 1e9f);
  EXPECT_LE(state.zoom, 50.0f);
  zoomBy(state, 0.0f);  // ignored
  // A NaN that reached the zoom would stay there, because arithmetic with NaN gives NaN; the value
  // has to be rejected before it is used.
  zoomBy(state, std::nanf(""));
  EXPECT_TRUE(std::isfinite(state.zoom));
  EXPECT_GT(state.zoom, 0.0f);
}

// The trackball in the front view, where the view and world frames agree
// up to the renderer's tiny yaw rounding.
struct DragCase {
  const char* name;
  // Cursor positions in window pixels, with y growing downwards as GLFW reports them.
  glm::vec2 from, to;
  // The light before the drag, given as a unit vector up to rounding.
  glm::vec3 start;
  std::function<void(glm::vec3)> check;
};

class viewerLightDrag : public ::testing::TestWithParam<DragCase> {};

TEST_P(viewerLightDrag, TurnsTheLightWithTheDrag) {
  // A window of 400 by 300 has its centre at (200, 150), where most of the drags begin. The
  // identity matrix makes view and world axes agree, so the checks can read x as right and y as
  // up.
  const glm::vec3 light = dragLight(GetParam().start,
                                    GetParam().from,
                                    GetParam().to,
                                    glm::vec2(400, 300),
                                    glm::mat3(1.0f));
  EXPECT_NEAR(glm::length(light), 1.0f, 1e-5f);
  // A light behind the relief could not light its front, so dragLight has to hold z above zero
  // however far the cursor goes.
  EXPECT_GT(light.z, 0.0f) << "stays in front of the relief";
  GetParam().check(light);
}

// The drag is relative: the case without movement starts away from the centre and keeps its tilt,
// so the light does not jump to the cursor. The last case pulls 1800 pixels right from a light
// already near the rim and expects z at 0.02, the lowest height the light is left at.
const DragCase kDragCases[] = {
    {"RightwardTiltsItRight",
     {200, 150},
     {300, 150},
     {0, 0, 1},
     [](glm::vec3 l) {
       EXPECT_GT(l.x, 0.4f);
       EXPECT_NEAR(l.y, 0.0f, 1e-5f);
     }},
    {"UpwardTiltsItUp",
     {200, 150},
     {200, 100},
     {0, 0, 1},
     [](glm::vec3 l) {
       // The cursor goes from y 150 to y 100, a smaller window coordinate, which has to come out
       // as a larger y of the light.
       EXPECT_GT(l.y, 0.2f);
       EXPECT_NEAR(l.x, 0.0f, 1e-5f);
     }},
    {"NoMovementKeepsIt",
     {120, 80},
     {120, 80},
     {0.6f, 0, 0.8f},
     [](glm::vec3 l) { EXPECT_NEAR(l.x, 0.6f, 1e-5f); }},
    {"FarBeyondTheRimStaysOnTheHemisphere",
     {200, 150},
     {2000, 150},
     {0.9f, 0, 0.436f},
     [](glm::vec3 l) { EXPECT_NEAR(l.z, 0.02f, 1e-4f); }},
};

INSTANTIATE_TEST_SUITE_P(Table,
                         viewerLightDrag,
                         ::testing::ValuesIn(kDragCases),
                         [](const auto& info) { return info.param.name; });

TEST(viewerTitle, NamesObjectLightSpecularAndMode) {
  ViewerState state = threeLights();
  // The index counts from zero and the title from one, so 1 is shown as light 2, matching the
  // digit keys.
  state.light = 1;
  state.specularIntensity = 0.45;
  state.specularPower = 0.5;
  state.mode = ViewMode::Normals;
  EXPECT_EQ(viewerTitle(state, "cat"),
            "lumevo: cat | light 2 of 3 | specular 0.45, 0.5 | normals");
  // The selected index is still 1 here; a free light takes its place in the title. The empty
  // object name also has to drop the colon in front of it.
  state.freeLight = glm::vec3(0, 0, 1);
  state.specularPower = 64.0;
  state.mode = ViewMode::Difference;
  EXPECT_EQ(viewerTitle(state, ""),
            "lumevo | light free | specular 0.45, 64 | difference");
  // The wireframe is added after the mode and does not replace it, since both can hold at once.
  state.wireframe = true;
  EXPECT_EQ(viewerTitle(state, ""),
            "lumevo | light free | specular 0.45, 64 | difference | wireframe");
}

TEST(viewerHelp, ListsEveryKey) {
  const std::string help = viewerKeyHelp();
  // The space after a single letter keeps it from matching the start of a longer word. A new key
  // needs an entry here as well, or its absence from the help goes unnoticed.
  for (const char* key : {"1-9, 0",
                          "[ ]",
                          "left drag",
                          "right drag",
                          "wheel",
                          "middle drag",
                          "R ",
                          "P ",
                          "- =",
                          ", .",
                          "V ",
                          "S ",
                          "H ",
                          "Tab",
                          "Escape",
                          "Q, Escape",
                          "W ",
                          "Ctrl+left drag"}) {
    EXPECT_NE(help.find(key), std::string::npos) << key;
  }
}

// While a number of the panel is typed, it takes what it needs for that;
// every other key stays the viewer's.
TEST(panelKeys, ANumberBeingTypedTakesOnlyTheKeysOfANumber) {
  struct Case {
    // The modifiers decide some cases: = is a key of the field only with Shift, and V only with
    // Control. Left moves within the number and is taken, while Up stays with the viewer.
    int key, mods;
    bool field;
  };
  for (const Case c : {Case{GLFW_KEY_0, 0, true},
                       Case{GLFW_KEY_7, 0, true},
                       Case{GLFW_KEY_KP_3, 0, true},
                       Case{GLFW_KEY_PERIOD, 0, true},
                       Case{GLFW_KEY_MINUS, 0, true},
                       Case{GLFW_KEY_EQUAL, GLFW_MOD_SHIFT, true},  // +
                       Case{GLFW_KEY_EQUAL, 0, false},
                       Case{GLFW_KEY_COMMA, 0, false},
                       Case{GLFW_KEY_E, 0, true},
                       Case{GLFW_KEY_BACKSPACE, 0, true},
                       Case{GLFW_KEY_ENTER, 0, true},
                       Case{GLFW_KEY_LEFT, 0, true},
                       Case{GLFW_KEY_V, GLFW_MOD_CONTROL, true},  // paste
                       Case{GLFW_KEY_V, 0, false},
                       Case{GLFW_KEY_R, 0, false},
                       Case{GLFW_KEY_P, 0, false},
                       Case{GLFW_KEY_W, 0, false},
                       Case{GLFW_KEY_Q, 0, false},
                       Case{GLFW_KEY_H, 0, false},
                       Case{GLFW_KEY_LEFT_BRACKET, 0, false},
                       Case{GLFW_KEY_RIGHT_BRACKET, 0, false},
                       Case{GLFW_KEY_UP, 0, false},
                       Case{GLFW_KEY_PAGE_UP, 0, false},
                       Case{GLFW_KEY_TAB, 0, false},
                       Case{GLFW_KEY_TAB, GLFW_MOD_SHIFT, false},
                       Case{GLFW_KEY_ESCAPE, 0, false}}) {
    EXPECT_EQ(numberFieldKey(c.key, c.mods), c.field)
        << "key " << c.key << " mods " << c.mods;
  }
}

// ---------------------------------------------------------------------------
// The colour bars, in the units of the map they stand for.

TEST(colourBar, HeightsAreLabelledInPixelsOfTheMap) {
  // A mesh 1 unit tall over 120 rows: z from -0.5 to 0.25 is -60 to 30 px.
  const ColourBar bar = heightsColourBar(-0.5f, 0.25f, 120);
  // One unit of z is as long as the 120 rows, so -0.5 * 120 = -60 and 0.25 * 120 = 30.
  EXPECT_DOUBLE_EQ(bar.low, -60.0);
  EXPECT_DOUBLE_EQ(bar.high, 30.0);
  // Five ticks from the top down, a quarter of the range apart: (30 + 60) / 4 = 22.5, hence 30,
  // 7.5, -15, -37.5, -60.
  EXPECT_EQ(colourBarLabels(bar),
            (std::vector<std::string>{"30", "7.5", "-15", "-37.5", "-60"}));
}

TEST(colourBar, LabelsTellNeighbouringTicksApart) {
  struct Case {
    double low, high;
    std::vector<std::string> labels;
  };
  // Labels carry as many decimals as the tick spacing needs and drop trailing zeros, so 1000.5
  // stands beside 1000.25. The flat case has a spacing of zero, which must not upset the choice of
  // digits.
  for (const Case& c :
       {Case{0.0, 1.0, {"1", "0.75", "0.5", "0.25", "0"}},
        // Far from zero, a narrow range still needs its digits.
        Case{1000.0, 1001.0, {"1001", "1000.75", "1000.5", "1000.25", "1000"}},
        // Symmetric: the middle tick is exactly zero, not a rounding residue.
        Case{-0.3, 0.3, {"0.3", "0.15", "0", "-0.15", "-0.3"}},
        // A flat map has one height.
        Case{2.0, 2.0, {"2", "2", "2", "2", "2"}}}) {
    ColourBar bar;
    bar.low = c.low;
    bar.high = c.high;
    EXPECT_EQ(colourBarLabels(bar), c.labels) << c.low << " " << c.high;
  }
}

TEST(colourBar, DifferenceRunsFromBlackToWhiteOverThePhotographsScale) {
  const ColourBar bar = differenceColourBar();
  EXPECT_EQ(bar.low, 0.0);
  EXPECT_EQ(bar.high, 1.0);
  float rgb[3];
  colourBarColour(bar.scale, 0.0f, rgb);
  EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 0.0f);
  colourBarColour(bar.scale, 1.0f, rgb);
  // With each channel between 0 and 1, a sum of 3 can only be white, just as a sum of 0 above can
  // only be black.
  EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 3.0f);
}

// ---------------------------------------------------------------------------
// The window size the viewer settles on, which main also opens the window at.

struct WindowCase {
  const char* name;
  int width, height;
  // Zero for both means that the screen size is not known, and then no upper limit applies.
  int screenWidth, screenHeight;
  int expectedWidth, expectedHeight;
};

class viewerWindowSizes : public ::testing::TestWithParam<WindowCase> {};

TEST_P(viewerWindowSizes, KeepTheShapeBetweenTheMinimumAndTheScreen) {
  const WindowCase& c = GetParam();
  // The default settings supply the minimum of 640 by 480 that the table counts on.
  const glm::ivec2 size = viewerWindowSize(
      c.width, c.height, ViewerSettings(), c.screenWidth, c.screenHeight);
  EXPECT_EQ(size, glm::ivec2(c.expectedWidth, c.expectedHeight));
  // Sized once, a window is left as it is.
  EXPECT_EQ(
      viewerWindowSize(
          size.x, size.y, ViewerSettings(), c.screenWidth, c.screenHeight),
      size);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    viewerWindowSizes,
    ::testing::Values(
        WindowCase{"FitsAsItIs", 800, 600, 1280, 1024, 800, 600},
        WindowCase{"SmallGrowsToTheMinimum", 160, 120, 1280, 1024, 640, 480},
        WindowCase{"WideGrowsUntilItsHeightIsTheMinimum",
                   320,
                   100,
                   1280,
                   1024,
                   1536,
                   480},
        WindowCase{"TwelveMegapixelsShrinkToTheScreen",
                   4000,
                   3000,
                   1280,
                   1024,
                   1280,
                   960},
        WindowCase{"NeverBelowTheMinimumOnATinyScreen",
                   4000,
                   3000,
                   320,
                   240,
                   640,
                   480},
        WindowCase{"NoScreenKnownOnlyGrows", 4000, 3000, 0, 0, 4000, 3000}),
    [](const ::testing::TestParamInfo<WindowCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// The decimated mesh.

struct DecimationCase {
  int rows, cols, step;
  // Two for each coarse cell, with the cells rounded up in both directions: 5 by 7 at step 2 gives
  // 3 * 4 cells and 24 triangles.
  int triangles;
};

class decimatedGrid : public ::testing::TestWithParam<DecimationCase> {};

TEST_P(decimatedGrid, CoversTheGridWithSharedCornersWoundAsTheFullMesh) {
  const DecimationCase c = GetParam();
  const std::vector<unsigned int> list =
      grid_mesh::triangles(c.rows, c.cols, c.step);
  // An ASSERT, because the loop below reads three indices at a time and relies on a length
  // divisible by three.
  ASSERT_EQ(static_cast<int>(list.size()), 3 * c.triangles);
  // Vertices sit on the corners of the cells, one more per row than there are columns. For 5 by 7
  // the stride is 8 and the last index is 6 * 8 - 1 = 47.
  const unsigned int stride = static_cast<unsigned int>(c.cols) + 1;
  const unsigned int last = (c.rows + 1) * stride - 1;
  bool touchesCorner = false;
  double area = 0.0;
  for (size_t t = 0; t < list.size(); t += 3) {
    glm::vec2 p[3];
    for (int k = 0; k < 3; ++k) {
      ASSERT_LE(list[t + k], last);
      touchesCorner = touchesCorner || list[t + k] == last;
      // Undoes index = row * stride + column, so the triangle can be measured in units of cells.
      p[k] = glm::vec2(list[t + k] % stride, list[t + k] / stride);
    }
    // Counter-clockwise with y up, as the full mesh.
    const float cross = (p[1].x - p[0].x) * (p[2].y - p[0].y) -
                        (p[1].y - p[0].y) * (p[2].x - p[0].x);
    // Strictly greater, which rejects triangles without area as well as those wound the other way.
    // A cut-off cell at the edge could easily produce either.
    EXPECT_GT(cross, 0.0f);
    area += 0.5 * cross;
  }
  EXPECT_TRUE(touchesCorner) << "the last row and column are kept";
  // All areas are positive, so none can cancel another: a dropped cell makes the sum too small.
  // Halves and small whole numbers are exact in a double, so the sum needs no allowance for
  // rounding.
  EXPECT_DOUBLE_EQ(area, static_cast<double>(c.rows) * c.cols);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         decimatedGrid,
                         ::testing::Values(DecimationCase{3, 5, 1, 30},
                                           DecimationCase{4, 4, 2, 8},
                                           DecimationCase{5, 7, 2, 24},
                                           DecimationCase{10, 3, 4, 6},
                                           DecimationCase{2, 2, 9, 2}));

TEST(decimatedGrid, StepOneIsTheFullMeshAndBadInputIsEmpty) {
  std::vector<glm::vec3> vertices, normals;
  std::vector<glm::vec2> uvs;
  std::vector<unsigned int> full;
  // Keeps what buildMesh prints out of the test's own output; the captured text is not used.
  lumevo_test::captureStdout([&] {
    buildMesh(cv::Mat(4, 6, CV_32FC3, cv::Scalar(0, 0, 1)),
              cv::Mat::zeros(4, 6, CV_32FC1),
              vertices,
              uvs,
              normals,
              full);
  });
  // Compares the order of the indices too, not just the set of triangles, so both builders have to
  // walk the grid and split each cell in the same way.
  EXPECT_EQ(grid_mesh::triangles(4, 6, 1), full);
  EXPECT_TRUE(grid_mesh::triangles(0, 6, 1).empty());
  EXPECT_TRUE(grid_mesh::triangles(4, 6, 0).empty());
}

TEST(decimatedGrid, StepKeepsTwelveMegapixelsNearTwoMillionTriangles) {
  // Step 3 would give 2 * 1000 * 1334 = 2668000 triangles, over the budget; step 4 gives 2 * 750 *
  // 1000 = 1500000. The lower bound below guards against a step coarser than needed.
  const int step = grid_mesh::decimationStepFor(3000, 4000, 2000000);
  EXPECT_EQ(step, 4);
  const std::size_t triangles =
      2u * ((3000 + step - 1) / step) * ((4000 + step - 1) / step);
  EXPECT_LE(triangles, 2000000u);
  EXPECT_GT(triangles, 1000000u);
  // 2 * 340 * 512 = 348160 triangles fit as they are, so nothing is left out. An empty grid also
  // gets 1, a step that is valid to divide by.
  EXPECT_EQ(grid_mesh::decimationStepFor(340, 512, 2000000), 1);
  EXPECT_EQ(grid_mesh::decimationStepFor(0, 0, 10), 1);
}

// ---------------------------------------------------------------------------
// --light against the lights of the run.

TEST(lightOption, AcceptsTheLightsThereAreAndNamesTheRangeOtherwise) {
  const int lights = 12;
  struct Case {
    int light;
    bool accepted;
  };
  // Both ends of the range and their neighbours. Zero is accepted although the lights are numbered
  // from 1, so a check for 1 to 12 alone would be too strict.
  for (const Case c : {Case{0, true},
                       Case{1, true},
                       Case{12, true},
                       Case{13, false},
                       Case{-1, false}}) {
    Options options;
    options.light = c.light;
    bool accepted = false;
    const std::string err = lumevo_test::captureStderr(
        [&] { accepted = checkLightOption(options, lights); });
    EXPECT_EQ(accepted, c.accepted) << c.light;
    // Silence and acceptance go together: a message for a valid light is as wrong as a refusal
    // without one.
    EXPECT_EQ(err.empty(), c.accepted) << err;
    if (!c.accepted) {
      // rfind with position 0 can match only at the very start, so this tests for a prefix.
      EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
      EXPECT_NE(err.find("1 to 12"), std::string::npos) << err;
      EXPECT_EQ(lumevo_test::lineCount(err), 1) << err;
    }
  }
}

TEST(lightOption, OutOfRangeStopsTheProgramWithStatus255BeforeAnyWindow) {
  lumevo_test::TempDir root;
  lumevo_synth::PsmOptions options;
  options.width = 80;
  options.height = 60;
  // Six lights make 7 the first number out of range, so a comparison that is off by one shows up
  // here.
  options.lights = 6;
  std::string error;
  ASSERT_TRUE(lumevo_synth::writePsmDataSet(root.path(), options, error))
      << error;
  // No display: a window attempt would fail differently.
  const auto result = lumevo_test::runProgram(
      {lumevo_test::builtProgram("apps/lumevo/lumevo"), "dome", "--light", "7"},
      {{"LUMEVO_DATA_ROOT", root.path()}, {"DISPLAY", ""}});
  EXPECT_EQ(result.status, 255) << result.err;
  EXPECT_NE(result.err.find("Error: --light 7 does not exist; the lights are "
                            "numbered 1 to 6.\n"),
            std::string::npos)
      << result.err;
  // Status and message alone would not show the order of the steps; this line shows that the
  // option was refused before the window library was started.
  EXPECT_EQ(result.out.find("Initialised GLFW"), std::string::npos);
}

}  // namespace
