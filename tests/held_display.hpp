#pragma once

// Included once by each test executable that opens GL windows.
//
// Xvfb resets itself whenever its last client disconnects, and a test that
// connects during the reset cannot open its window. One connection held for
// the whole run keeps the server up between the windows of the tests.

#include <gtest/gtest.h>

#include "test_support.hpp"

// Xlib's own header defines macros (None, Status, Bool) that break gtest's,
// so only the two calls needed are declared, as Xlib declares them.
struct _XDisplay;
extern "C" _XDisplay* XOpenDisplay(const char* name);
extern "C" int XCloseDisplay(_XDisplay* display);

namespace lumevo_test {
namespace {

class HeldDisplayConnection : public ::testing::Environment {
 public:
  void SetUp() override {
    if (haveDisplay()) display_ = XOpenDisplay(nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
  }

 private:
  _XDisplay* display_ = nullptr;
};

::testing::Environment* const kHeldDisplay =
    ::testing::AddGlobalTestEnvironment(new HeldDisplayConnection);

}  // namespace
}  // namespace lumevo_test
