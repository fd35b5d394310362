#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <vector>

class ThreadPool;

// Writes of a run's results that nothing later in the run reads, taken off
// the critical path: each runs as a task of the run's pool while the stage
// goes on, and the stage joins them all by wait() or, at the latest, by the
// destructor, so none outlives its owner. A write must own, or share by
// reference count, whatever it writes, and the owner must not change those
// pixels before the write is joined. A write reports its own failure, in one
// line; its success is not reported, as the synchronous writes' was not.
class PendingWrites {
 public:
  // Writes on the tasks of `pool`.
  explicit PendingWrites(ThreadPool& pool) : pool_(&pool) {}
  // Without a pool each write runs at once, in add(), as it would without
  // this object.
  PendingWrites() = default;
  ~PendingWrites();
  PendingWrites(const PendingWrites&) = delete;
  PendingWrites& operator=(const PendingWrites&) = delete;

  void add(std::function<void()> write);

  // Returns once every write added so far has finished.
  void wait();

  // The pool the writes run on (null: none), for a write that spreads its
  // own work over it.
  ThreadPool* pool() const { return pool_; }

 private:
  ThreadPool* pool_ = nullptr;
  std::mutex mutex_;
  std::vector<std::future<void>> running_;
};
