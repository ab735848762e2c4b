// The HTTP server's pool of worker threads: request handlers and session events
// run here, never on the threads that move socket bytes, so a slow handler or a
// slow client never stalls the others.
//
// Worker threads run a few steps of niceness below the thread that made the
// pool: a download part or a hash that keeps a CPU busy then yields to the
// I/O threads, so cheap calls answered there are not queued behind it when
// CPUs are scarce.
//
// Threads are started on demand, one whenever a task is queued and no thread is
// idle, up to the bound given at construction, and then kept until the pool is
// destroyed. Post() is thread-safe. The destructor runs every queued task, then
// joins the threads; it must not be called from a pool thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace twp::platform::rtc {

class TRtcWorkerPool {
 public:
  // REQUIRES: max_threads >= 1.
  explicit TRtcWorkerPool(std::size_t max_threads);
  ~TRtcWorkerPool();
  TRtcWorkerPool(const TRtcWorkerPool&) = delete;
  TRtcWorkerPool& operator=(const TRtcWorkerPool&) = delete;

  // Queues `task`; it runs on a pool thread. An exception leaving a task is dropped.
  void Post(std::function<void()> task);

  // Number of threads started so far (never above the bound).
  std::size_t ThreadCount() const;
  std::size_t MaxThreads() const { return max_threads_; }

  // How much nicer workers run than the thread that made the pool.
  static constexpr int kWorkerNiceness = 5;

 private:
  void Run();

  const std::size_t max_threads_;
  const int worker_nice_;  // the workers' nice value
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::vector<std::thread> threads_;         // guarded by mutex_
  std::size_t idle_ = 0;                     // threads waiting for work; guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
};

}  // namespace twp::platform::rtc
