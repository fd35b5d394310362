/*
 * Runs queued tasks on worker threads and splits index ranges among them. Workers sleep on ready_
 * until a task arrives or the pool stops. parallelFor puts the state of its range in a shared
 * Loop, queues helpers for it, claims pieces on the calling thread too, then waits until the count
 * of finished pieces is complete.
 */
#include "thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

namespace {

// Set once by each worker; threadIndex compares the pool, so a worker of another pool gets 0 here.
thread_local const ThreadPool* currentPool = nullptr;
thread_local int currentIndex = 0;

// The pieces of one parallelFor call, shared by the threads that run them.
struct Loop {
  int begin = 0;
  int end = 0;
  int pieces = 0;
  const std::function<void(int, int)>* body = nullptr;
  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  int done = 0;
  std::exception_ptr failure;

  // Runs pieces until none is left to claim.
  void run() {
    for (;;) {
      const int piece = next.fetch_add(1);
      if (piece >= pieces) return;
      // Widened because span * piece can exceed an int. Neighbouring pieces share a bound, so none
      // overlap: 0 to 10 in 4 pieces gives bounds 0, 2, 5, 7, 10.
      const long long span = static_cast<long long>(end) - begin;
      const int from = begin + static_cast<int>(span * piece / pieces);
      const int to = begin + static_cast<int>(span * (piece + 1) / pieces);
      std::exception_ptr error;
      try {
        if (from < to) (*body)(from, to);
      } catch (...) {
        error = std::current_exception();
      }
      // A piece that threw is counted as well, or the caller would wait forever; the first
      // exception is kept and the remaining pieces still run.
      std::lock_guard<std::mutex> lock(mutex);
      if (error && !failure) failure = error;
      if (++done == pieces) finished.notify_all();
    }
  }
};

}  // namespace

ThreadPool::ThreadPool(int threads) {
  if (threads <= 0) {
    threads = static_cast<int>(std::thread::hardware_concurrency());
    if (threads <= 0) threads = 1;
  }
  workers_.reserve(static_cast<std::size_t>(threads - 1));
  for (int i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for; what runs still runs.
      break;
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::enqueue(std::function<void()> task) {
  // Without workers nobody would ever take the task from the queue.
  if (workers_.empty()) {
    task();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void ThreadPool::work(int index) {
  currentPool = this;
  currentIndex = index;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means stopping_ is set; testing the queue instead of the
      // flag drains pending tasks first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

int ThreadPool::threadIndex() const {
  return currentPool == this ? currentIndex : 0;
}

void ThreadPool::parallelFor(int begin,
                             int end,
                             const std::function<void(int, int)>& body,
                             int chunks) {
  if (end <= begin) return;
  const int span = end - begin;
  if (chunks <= 0) chunks = 4 * size();
  chunks = std::min(chunks, span);
  if (workers_.empty() || chunks <= 1) {
    body(begin, end);
    return;
  }
  // Shared ownership, because a late helper may still read the counters after this call has
  // returned.
  auto loop = std::make_shared<Loop>();
  loop->begin = begin;
  loop->end = end;
  loop->pieces = chunks;
  loop->body = &body;
  // A helper that starts after every piece is claimed returns at once; the
  // body outlives them all, since this call waits for every piece.
  const int helpers = std::min(chunks - 1, static_cast<int>(workers_.size()));
  for (int i = 0; i < helpers; ++i) enqueue([loop] { loop->run(); });
  loop->run();
  std::unique_lock<std::mutex> lock(loop->mutex);
  loop->finished.wait(lock, [&] { return loop->done == loop->pieces; });
  if (loop->failure) std::rethrow_exception(loop->failure);
}
