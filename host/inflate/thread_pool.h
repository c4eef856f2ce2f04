// thread_pool.h - the worker threads of one decompressing stream (kind
// 19): a small pool that inflates ahead of the reader for the stream's
// cursors (see ahead.cpp). The pool knows nothing of cursors: each
// thread calls the stream's work routine under the pool's lock and sleeps
// when it finds nothing to do, until Wake().
#ifndef VSPNG_INFLATE_THREAD_POOL_H
#define VSPNG_INFLATE_THREAD_POOL_H

#include <condition_variable>
#include <mutex>
#include <thread>

#include "stream_internal.h"

namespace vspng::host {

class ThreadPool {
 public:
  // Called by a worker thread with `lock` held; it may release the lock
  // while it works and must hold it again on return. False: nothing to do.
  using WorkFn = bool (*)(void* owner, std::unique_lock<std::mutex>& lock);

  ThreadPool(WorkFn work, void* owner) : work_(work), owner_(owner) {}
  ~ThreadPool() { Stop(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts threads until `threads` run (at most kInflateMaxWorkers). Returns
  // how many run: fewer when the system refuses a thread.
  int Grow(int threads);
  int running() const { return count_; }
  // Wakes the sleeping workers; call with the lock held, after a change that
  // may give them work.
  void Wake() { work_cv_.notify_all(); }
  // Stops every thread and waits for it: a worker ends the engine call it is
  // in and looks for no more work. The lock must not be held.
  void Stop();

  std::mutex mutex;                 // guards what the stream shares with its workers
  std::condition_variable changed;  // a worker finished a call: the reader and Hold wait here

 private:
  void Loop();

  WorkFn work_;
  void* owner_;
  std::condition_variable work_cv_;
  bool stop_ = false;
  int count_ = 0;
  std::thread threads_[kInflateMaxWorkers];
};

}  // namespace vspng::host

#endif  // VSPNG_INFLATE_THREAD_POOL_H
