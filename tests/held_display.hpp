#pragma once

// Included once by each test executable that opens GL windows.
//
// Xvfb resets itself whenever its last client disconnects, and a test that
// connects during the reset cannot open its window. One connection held for
// the whole run keeps the server up between the windows of the tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return;
    // The previous test process may just have left, so the server can be in
    // its reset; it accepts connections again a moment later.
    for (int attempt = 0; attempt < 50 && display_ == nullptr; ++attempt) {
      display_ = XOpenDisplay(nullptr);
      if (display_ == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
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
