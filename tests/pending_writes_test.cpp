#include "pending_writes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "thread_pool.hpp"

namespace {

// A write added runs as a task of the pool: it has not necessarily run when
// add() returns, and has always run once wait() returns; the latch holds the
// writes back until the test has looked, so nothing here depends on timing.
// The pool has a worker per held write, so that the owner's wait is the
// only one that waits on them.
TEST(PendingWrites, WaitReturnsOnlyAfterEveryWrite) {
  ThreadPool pool(4);
  PendingWrites writes(pool);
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

// Whatever the pool (a pool of one runs each write in add(), as does an
// object without a pool), the destructor joins every write and one that
// throws ends nothing.
TEST(PendingWrites, DestructorJoinsAndAThrowingWriteEndsNothing) {
  for (int threads : {1, 3}) {
    ThreadPool pool(threads);
    std::atomic<int> done{0};
    {
      PendingWrites writes(pool);
      writes.add([] { throw std::runtime_error("disk full"); });
      writes.add([&done] { ++done; });
    }
    EXPECT_EQ(done, 1) << threads;
  }
  std::atomic<int> done{0};
  {
    PendingWrites inline_;
    inline_.add([&done] { ++done; });
    EXPECT_EQ(done, 1);
  }
}

}  // namespace
