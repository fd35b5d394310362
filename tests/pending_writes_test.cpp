#include "pending_writes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace {

// A write started in the background has not necessarily run when add()
// returns, and has always run once wait() returns; the latch holds it back
// until the test has looked, so nothing here depends on timing.
TEST(PendingWrites, WaitReturnsOnlyAfterEveryWrite) {
  PendingWrites writes;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int k = 0; k < 3; ++k) {
    writes.add([gate, &done] {
      gate.wait();
      ++done;
    });
  }
  EXPECT_EQ(done, 0);
  release.set_value();
  writes.wait();
  EXPECT_EQ(done, 3);
  writes.wait();
  writes.add([&done] { ++done; });
  writes.wait();
  EXPECT_EQ(done, 4);
}

TEST(PendingWrites, DestructorJoinsAndAThrowingWriteEndsNothing) {
  std::atomic<int> done{0};
  {
    PendingWrites writes;
    writes.add([] { throw std::runtime_error("disk full"); });
    writes.add([&done] { ++done; });
  }
  EXPECT_EQ(done, 1);
}

}  // namespace
