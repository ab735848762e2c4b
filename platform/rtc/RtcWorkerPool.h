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
// destroyed. When the system refuses a new thread the task waits for one that
// runs (the refusal is reported through the callback given); only when no
// thread runs at all is the task refused.
//
// Lanes: a task posted under a lane (a non-empty key, such as a session
// user's long calls) runs only while fewer than the lane bound of that lane's
// tasks run; the others wait in the lane, in order, holding no thread, and
// each task that ends lets the next of its lane in. Tasks without a lane are
// never held back.
//
// Lane groups (TRtcLaneGroup, fixed at construction): the lanes whose keys
// start with a group's prefix also share the group's bound, so that their
// tasks together run only that many at once (a lane in no group has only its
// own bound). A task of such a lane waits while either bound is reached, and
// a place that frees in the group goes to the group's lanes in turn: to the
// next lane, in the order they began waiting, that has a task waiting and
// room of its own, which then goes to the back of the line. So a lane with
// many tasks waiting takes one place in turn with each other lane, and a
// task of another lane waits a turn or two, never for all of them.
//
// A task that has not started yet can be taken back (Withdraw): it leaves
// the queue or its lane's waiting line, and a place it held in its lane
// (and group) passes on as when a task ends.
//
// Post() and Withdraw() are thread-safe. The destructor joins the threads,
// then runs every task still queued and those its lane lets in after it; it
// must not be called from a pool thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/rtc/RtcLaneGroup.h"

namespace twp::platform::rtc {

class TRtcWorkerPool {
 public:
  // Receives the system's reason when a thread cannot be started. Called on
  // the posting thread without the pool's lock; must not throw.
  using TStartFailure = std::function<void(const std::string& reason)>;

  // REQUIRES: max_threads >= 1; the groups' prefixes are not empty and none
  // starts with another. `max_per_lane` 0: a quarter of max_threads, at
  // least 1.
  explicit TRtcWorkerPool(std::size_t max_threads, std::size_t max_per_lane = 0,
                          TStartFailure on_start_failure = {}, const std::vector<TRtcLaneGroup>& groups = {});
  ~TRtcWorkerPool();
  TRtcWorkerPool(const TRtcWorkerPool&) = delete;
  TRtcWorkerPool& operator=(const TRtcWorkerPool&) = delete;

  // Queues `task` (in `lane` when not empty); it runs on a pool thread. An
  // exception leaving a task is dropped. False, with nothing queued, when no
  // thread runs and none can be started. With `ticket`, the task's ticket
  // for Withdraw is stored there before the task can start (so a ticket
  // stored there is never replaced by that of a task posted earlier).
  bool Post(std::function<void()> task, const std::string& lane = {},
            std::atomic<std::uint64_t>* ticket = nullptr);
  // Takes back the task posted with `ticket` unless it has started: it will
  // not run, and a place it held in its lane passes on. Answers the task, to
  // be destroyed by the caller outside the pool's lock; empty when it has
  // started (or `ticket` names none).
  std::function<void()> Withdraw(std::uint64_t ticket);

  // Number of threads started so far (never above the bound).
  std::size_t ThreadCount() const;
  std::size_t MaxThreads() const { return max_threads_; }
  // How many tasks of one lane run at once, at most.
  std::size_t MaxPerLane() const { return max_per_lane_; }
  // Tasks of `lane` running or queued to run, and waiting in it.
  std::size_t LaneRunning(const std::string& lane) const;
  std::size_t LaneWaiting(const std::string& lane) const;
  // Tasks of the group with `prefix` running or queued to run; 0 for a
  // prefix that names no group.
  std::size_t GroupRunning(const std::string& prefix) const;

  // How much nicer workers run than the thread that made the pool.
  static constexpr int kWorkerNiceness = 5;

 private:
  struct Job {
    std::function<void()> task;
    std::string lane;          // empty: none
    std::uint64_t ticket = 0;  // for Withdraw
  };
  struct Group {
    std::string prefix;
    std::size_t bound = 1;
    std::size_t running = 0;  // its lanes' tasks admitted: queued or running
    // Its lanes that have tasks waiting, each once, in the order they get
    // the next place.
    std::deque<std::string> turns;
  };
  struct Lane {
    std::size_t running = 0;  // admitted: queued or running
    std::deque<Job> waiting;
    Group* group = nullptr;   // the group it belongs to; null: none
  };

  void Run();
  // The group whose prefix starts `lane`; null when none. REQUIRES: mutex_ held.
  Group* GroupOf(const std::string& lane);
  // True when a task of `lane` may be admitted now: nothing waits before it
  // and both its lane's and its group's bounds leave room.
  bool HasRoom(const Lane& lane) const;
  // Counts a task of `lane` as admitted (to its lane and its group).
  static void Admit(Lane& lane);
  // A task of `lane` that was admitted is done or taken back: its place
  // passes to its lane's next task, or (in a group) to the next lane in
  // turn, or is counted free. REQUIRES: mutex_ held.
  void LeaveLane(const std::string& lane);
  // Lets one waiting task into the queue when the group has a place free:
  // the first of the next lane in turn that has room. REQUIRES: mutex_ held.
  void AdmitNextOf(Group& group);
  // Starts one more thread when the queue needs one. False when it could not
  // be started (`reason` says why). REQUIRES: mutex_ held.
  bool GrowLocked(std::string& reason);

  const std::size_t max_threads_;
  const std::size_t max_per_lane_;
  const int worker_nice_;  // the workers' nice value
  const TStartFailure on_start_failure_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;                         // guarded by mutex_
  // Fixed at construction (a lane points into it); guarded by mutex_.
  std::vector<Group> groups_;
  // Lanes with a task admitted or waiting; guarded by mutex_.
  std::unordered_map<std::string, Lane> lanes_;
  std::vector<std::thread> threads_;              // guarded by mutex_
  std::size_t idle_ = 0;                          // threads waiting for work; guarded by mutex_
  std::uint64_t next_ticket_ = 1;                 // guarded by mutex_
  bool stopping_ = false;                         // guarded by mutex_
};

}  // namespace twp::platform::rtc
