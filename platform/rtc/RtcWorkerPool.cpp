#include "platform/rtc/RtcWorkerPool.h"
#include "platform/win/Identity.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace twp::platform::rtc {

namespace {

// The calling thread's nice value (Linux keeps one per thread).
int ThreadNice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : 0;
}

}  // namespace

TRtcWorkerPool::TRtcWorkerPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(1, max_threads)),
      worker_nice_(std::min(ThreadNice() + kWorkerNiceness, 19)) {}

TRtcWorkerPool::~TRtcWorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  // A task queued while no thread ran at all still runs, so nothing posted is lost.
  for (auto& task : queue_) {
    try {
      task();
    } catch (...) {
    }
  }
}

void TRtcWorkerPool::Post(std::function<void()> task) {
  bool start_thread = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (!stopping_ && idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] {
        win::BeginServiceThread();  // never inherit a caller's identity
        // Set outright, not added: the thread that posts may be a worker itself.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), worker_nice_);
        Run();
      });
      start_thread = true;
    }
  }
  if (!start_thread) wake_.notify_one();
}

std::size_t TRtcWorkerPool::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TRtcWorkerPool::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A handler's failure must not take the pool thread with it.
    }
    task = nullptr;  // release what the task captured before waiting again
    lock.lock();
  }
}

}  // namespace twp::platform::rtc
