#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// The one pool of threads of a run, sized once by main (--threads) and
// handed to every stage that works in parallel: the set decoder, the reads
// ahead, the background writes, the per-row loops, and (through
// OpenCvOnPool) OpenCV's own parallel loops.
//
// Contract: a task never waits for another task's future; only the owner of
// a future (main or a stage, on its own thread) waits. parallelFor may be
// called from anywhere, a task included: the calling thread runs chunks
// itself, so it finishes even when every worker is busy.
class ThreadPool {
 public:
  // `threads` threads in all, the caller counted: threads - 1 workers. 0 or
  // less: one per core. With one thread, submit runs each task at once on
  // the calling thread and parallelFor runs its range there.
  explicit ThreadPool(int threads = 0);
  // Runs what is still queued, then joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Threads in all, the caller counted.
  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs `task` on a worker; its result (or exception) comes through the
  // future.
  template <typename Task>
  auto submit(Task task) -> std::future<std::invoke_result_t<Task>> {
    using Result = std::invoke_result_t<Task>;
    auto packaged =
        std::make_shared<std::packaged_task<Result()>>(std::move(task));
    std::future<Result> result = packaged->get_future();
    enqueue([packaged] { (*packaged)(); });
    return result;
  }

  // Calls body(chunkBegin, chunkEnd) over [begin, end) split into at most
  // `chunks` consecutive pieces (0: four per thread), on the workers and
  // the calling thread, and returns when every piece is done. Each index is
  // in exactly one piece, so a body whose rows do not depend on each other
  // gives the same result whatever the split.
  void parallelFor(int begin,
                   int end,
                   const std::function<void(int, int)>& body,
                   int chunks = 0);

  // Index of the calling thread within this pool: 1 .. size() - 1 on a
  // worker, 0 elsewhere.
  int threadIndex() const;

 private:
  void enqueue(std::function<void()> task);
  void work(int index);

  std::vector<std::thread> workers_;
  std::deque<std::function<void()>> queue_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;
};

// body(begin, end) over [0, count): split on `pool` when there is one, else
// in one piece on the calling thread. For loops whose pieces write only
// their own indices, so that the pool changes nothing but the time.
inline void parallelForOn(ThreadPool* pool,
                          int count,
                          const std::function<void(int, int)>& body) {
  if (pool == nullptr) {
    body(0, count);
  } else {
    pool->parallelFor(0, count, body);
  }
}

