#include "pending_writes.hpp"

#include <system_error>
#include <utility>

PendingWrites::~PendingWrites() { wait(); }

void PendingWrites::add(std::function<void()> write) {
  auto guarded = [write = std::move(write)] {
    // An exception leaving a thread would end the program. A write that
    // fails leaves the old file (or none) in place, as a synchronous failed
    // write does; the atomic writers report it by their result.
    try {
      write();
    } catch (...) {
    }
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.reserve(threads_.size() + 1);
    try {
      threads_.emplace_back(guarded);
      return;
    } catch (const std::system_error&) {
    }
  }
  guarded();
}

void PendingWrites::wait() {
  std::vector<std::thread> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running.swap(threads_);
  }
  for (std::thread& thread : running) thread.join();
}
