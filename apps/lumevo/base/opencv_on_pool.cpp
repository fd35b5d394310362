#include "opencv_on_pool.hpp"

#include <memory>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/core/utility.hpp>

namespace {

class PoolBackend : public cv::parallel::ParallelForAPI {
 public:
  explicit PoolBackend(ThreadPool* pool) : pool_(pool) {}

  void parallel_for(int tasks,
                    FN_parallel_for_body_cb_t body,
                    void* data) override {
    if (pool_ == nullptr) {
      body(0, tasks, data);
      return;
    }
    // OpenCV's tasks are its stripes: one piece each.
    pool_->parallelFor(
        0, tasks, [&](int begin, int end) { body(begin, end, data); }, tasks);
  }
  int getThreadNum() const override {
    return pool_ == nullptr ? 0 : pool_->threadIndex();
  }
  int getNumThreads() const override {
    return pool_ == nullptr ? 1 : pool_->size();
  }
  // The pool is sized once, by main.
  int setNumThreads(int) override { return getNumThreads(); }
  const char* getName() const override { return "lumevo"; }

 private:
  ThreadPool* pool_;
};

}  // namespace

OpenCvOnPool::OpenCvOnPool(ThreadPool& pool) {
  cv::parallel::setParallelForBackend(std::make_shared<PoolBackend>(&pool),
                                      false);
  // OpenCV cuts its loops into stripes by its own thread count.
  cv::setNumThreads(pool.size());
}

OpenCvOnPool::~OpenCvOnPool() {
  cv::parallel::setParallelForBackend(std::make_shared<PoolBackend>(nullptr),
                                      false);
}
