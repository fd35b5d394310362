#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Writes of a run's results that nothing later in the run reads, taken off
// the critical path: each runs on a thread of its own while the run goes on,
// and all are joined by wait() or, at the latest, by the destructor, so none
// outlives its owner (main or a stage). A write must own, or share by
// reference count, whatever it writes, and the owner must not change those
// pixels before the write is joined. Writes print nothing; their success is
// not reported, as the synchronous writes' was not.
class PendingWrites {
 public:
  PendingWrites() = default;
  ~PendingWrites();
  PendingWrites(const PendingWrites&) = delete;
  PendingWrites& operator=(const PendingWrites&) = delete;

  // Starts `write` on a new thread. If no thread can be started, `write` runs
  // here and now, as it would without this object.
  void add(std::function<void()> write);

  // Returns once every write started so far has finished.
  void wait();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};
