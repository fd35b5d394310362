#include "pending_writes.hpp"

#include <utility>

#include "thread_pool.hpp"

PendingWrites::~PendingWrites() { wait(); }

void PendingWrites::add(std::function<void()> write) {
  auto guarded = [write = std::move(write)] {
    // A write that fails leaves the old file (or none) in place, as a
    // synchronous failed write does; the atomic writers report it by their
    // result, and nothing it throws may reach the joining stage.
    try {
      write();
    } catch (...) {
    }
  };
  if (pool_ == nullptr) {
    guarded();
    return;
  }
  std::future<void> done = pool_->submit(std::move(guarded));
  std::lock_guard<std::mutex> lock(mutex_);
  running_.push_back(std::move(done));
}

void PendingWrites::wait() {
  std::vector<std::future<void>> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running.swap(running_);
  }
  for (std::future<void>& write : running) write.wait();
}
