// thread_pool.cpp - the worker threads of one decompressing stream.
#include "thread_pool.h"

#include <system_error>

namespace vspng::host {

int ThreadPool::Grow(int threads) {
  if (threads > kInflateMaxWorkers) threads = kInflateMaxWorkers;
  while (count_ < threads) {
    try {
      threads_[count_] = std::thread(&ThreadPool::Loop, this);
    } catch (const std::system_error&) {
      break;  // no more threads: the stream goes on with those it has (or none)
    }
    count_ += 1;
  }
  return count_;
}

void ThreadPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop_ = true;
    work_cv_.notify_all();
  }
  for (int i = 0; i < count_; i++) threads_[i].join();
  count_ = 0;
}

void ThreadPool::Loop() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stop_) {
    if (!work_(owner_, lock) && !stop_) work_cv_.wait(lock);
  }
}

}  // namespace vspng::host
