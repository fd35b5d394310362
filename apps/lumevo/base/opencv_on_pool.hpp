#pragma once

#include "thread_pool.hpp"

// Makes OpenCV's parallel loops (cv::parallel_for_, and the library's own
// resize, dft, colour conversions) run on `pool` for the life of this
// object, so that the run has one pool and not two competing for the cores.
// Construct it in main before any other OpenCV call and any other thread;
// when it goes, OpenCV runs its loops on the calling thread.
class OpenCvOnPool {
 public:
  explicit OpenCvOnPool(ThreadPool& pool);
  ~OpenCvOnPool();
  OpenCvOnPool(const OpenCvOnPool&) = delete;
  OpenCvOnPool& operator=(const OpenCvOnPool&) = delete;
};
