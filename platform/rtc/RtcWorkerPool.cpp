#include "platform/rtc/RtcWorkerPool.h"
#include "platform/rtl/RefusableThread.h"
#include "platform/win/Identity.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace twp::platform::rtc {

namespace {

// The calling thread's nice value (Linux keeps one per thread).
int ThreadNice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : 0;
}

}  // namespace

TRtcWorkerPool::TRtcWorkerPool(std::size_t max_threads, std::size_t max_per_lane, TStartFailure on_start_failure,
                               const std::vector<TRtcLaneGroup>& groups)
    : max_threads_(std::max<std::size_t>(1, max_threads)),
      max_per_lane_(max_per_lane != 0 ? max_per_lane : std::max<std::size_t>(1, max_threads_ / 4)),
      worker_nice_(std::min(ThreadNice() + kWorkerNiceness, 19)),
      on_start_failure_(std::move(on_start_failure)) {
  // Room for every thread at once: a thread once started is never lost to a
  // vector that cannot grow.
  threads_.reserve(max_threads_);
  groups_.reserve(groups.size());
  for (const TRtcLaneGroup& group : groups) {
    groups_.push_back(Group{group.Prefix, group.Bound != 0 ? group.Bound : max_per_lane_, 0, {}});
  }
}

TRtcWorkerPool::~TRtcWorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  // A task queued while no thread ran at all still runs, and so do those its
  // lane lets in after it, so nothing posted is lost.
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job.task();
    } catch (...) {
    }
    job.task = nullptr;
    lock.lock();
    if (!job.lane.empty()) LeaveLane(job.lane);
  }
}

bool TRtcWorkerPool::GrowLocked(std::string& reason) {
  std::thread thread = rtl::TryStartThread(
      [this] {
        win::BeginServiceThread();  // never inherit a caller's identity
        // Set outright, not added: the thread that posts may be a worker itself.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), worker_nice_);
        Run();
      },
      reason);
  if (!thread.joinable()) return false;
  threads_.push_back(std::move(thread));
  return true;
}

bool TRtcWorkerPool::Post(std::function<void()> task, const std::string& lane, std::atomic<std::uint64_t>* ticket) {
  bool started = false;
  bool refused = false;
  std::string reason;
  Job dropped;  // a refused task, destroyed after the lock is released
  {
    std::lock_guard lock(mutex_);
    Job job{std::move(task), lane, next_ticket_++};
    if (ticket != nullptr) ticket->store(job.ticket);
    if (!lane.empty()) {
      const auto [it, added] = lanes_.try_emplace(lane);
      Lane& l = it->second;
      if (added) l.group = GroupOf(lane);
      if (!HasRoom(l)) {
        if (l.group != nullptr && l.waiting.empty()) l.group->turns.push_back(lane);
        l.waiting.push_back(std::move(job));
        return true;
      }
      Admit(l);
    }
    queue_.push_back(std::move(job));
    if (!stopping_ && idle_ < queue_.size() && threads_.size() < max_threads_) {
      started = GrowLocked(reason);
      if (!started && threads_.empty()) {
        // Nobody would ever run it.
        refused = true;
        dropped = std::move(queue_.back());
        queue_.pop_back();
        if (!lane.empty()) LeaveLane(lane);
      }
    }
  }
  if (!reason.empty() && on_start_failure_) on_start_failure_(reason);
  if (refused) {
    if (ticket != nullptr) ticket->store(0);
    return false;
  }
  if (!started) wake_.notify_one();
  return true;
}

std::function<void()> TRtcWorkerPool::Withdraw(std::uint64_t ticket) {
  if (ticket == 0) return {};
  const auto same = [ticket](const Job& job) { return job.ticket == ticket; };
  std::lock_guard lock(mutex_);
  if (const auto queued = std::find_if(queue_.begin(), queue_.end(), same); queued != queue_.end()) {
    // Admitted, not started: the thread that would have taken it takes the
    // next task of its lane, if one waits.
    Job job = std::move(*queued);
    queue_.erase(queued);
    if (!job.lane.empty()) LeaveLane(job.lane);
    return std::move(job.task);
  }
  for (auto it = lanes_.begin(); it != lanes_.end(); ++it) {
    Lane& lane = it->second;
    const auto waiting = std::find_if(lane.waiting.begin(), lane.waiting.end(), same);
    if (waiting == lane.waiting.end()) continue;
    std::function<void()> task = std::move(waiting->task);
    lane.waiting.erase(waiting);
    if (lane.waiting.empty()) {
      // Nothing of the lane waits for a turn in its group any more.
      if (lane.group != nullptr) std::erase(lane.group->turns, it->first);
      if (lane.running == 0) lanes_.erase(it);
    }
    return task;
  }
  return {};
}

TRtcWorkerPool::Group* TRtcWorkerPool::GroupOf(const std::string& lane) {
  for (Group& group : groups_) {
    if (lane.starts_with(group.prefix)) return &group;
  }
  return nullptr;
}

bool TRtcWorkerPool::HasRoom(const Lane& lane) const {
  return lane.waiting.empty() && lane.running < max_per_lane_ &&
         (lane.group == nullptr || lane.group->running < lane.group->bound);
}

void TRtcWorkerPool::Admit(Lane& lane) {
  ++lane.running;
  if (lane.group != nullptr) ++lane.group->running;
}

void TRtcWorkerPool::LeaveLane(const std::string& lane) {
  const auto it = lanes_.find(lane);
  if (it == lanes_.end()) return;
  Lane& l = it->second;
  if (l.group == nullptr) {
    if (!l.waiting.empty()) {
      // The place passes to the next task of the lane; the thread that
      // frees it takes the task from the queue at once.
      queue_.push_back(std::move(l.waiting.front()));
      l.waiting.pop_front();
      return;
    }
    if (--l.running == 0) lanes_.erase(it);
    return;
  }
  // In a group the place is the group's: it goes to the lanes in turn, this
  // one among them.
  --l.running;
  --l.group->running;
  AdmitNextOf(*l.group);
  if (l.running == 0 && l.waiting.empty()) lanes_.erase(it);
}

void TRtcWorkerPool::AdmitNextOf(Group& group) {
  if (group.running >= group.bound) return;
  for (auto turn = group.turns.begin(); turn != group.turns.end(); ++turn) {
    Lane& l = lanes_.find(*turn)->second;  // it has tasks waiting, so it is there
    if (l.running >= max_per_lane_) continue;  // its own bound holds it back: the next lane's turn
    queue_.push_back(std::move(l.waiting.front()));
    l.waiting.pop_front();
    Admit(l);
    std::string name = std::move(*turn);
    group.turns.erase(turn);
    if (!l.waiting.empty()) group.turns.push_back(std::move(name));  // to the back of the line
    return;
  }
}

std::size_t TRtcWorkerPool::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t TRtcWorkerPool::LaneRunning(const std::string& lane) const {
  std::lock_guard lock(mutex_);
  const auto it = lanes_.find(lane);
  return it == lanes_.end() ? 0 : it->second.running;
}

std::size_t TRtcWorkerPool::LaneWaiting(const std::string& lane) const {
  std::lock_guard lock(mutex_);
  const auto it = lanes_.find(lane);
  return it == lanes_.end() ? 0 : it->second.waiting.size();
}

std::size_t TRtcWorkerPool::GroupRunning(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  for (const Group& group : groups_) {
    if (group.prefix == prefix) return group.running;
  }
  return 0;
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
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job.task();
    } catch (...) {
      // A handler's failure must not take the pool thread with it.
    }
    job.task = nullptr;  // release what the task captured before waiting again
    lock.lock();
    if (!job.lane.empty()) LeaveLane(job.lane);
  }
}

}  // namespace twp::platform::rtc
