// Lane groups of the worker pool: lanes whose keys share a group's prefix
// share its bound, and a place that frees goes to the group's lanes in turn.
#include "platform/rtc/RtcWorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace twp::platform::rtc {
namespace {

using namespace std::chrono_literals;

// Tasks that note when they start and then hold their thread until the test
// lets them end, one by one.
class THeldTasks {
 public:
  // A task named `name`.
  std::function<void()> Task(const std::string& name) {
    return [this, name] {
      std::unique_lock lock(mutex_);
      started_.push_back(name);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_.count(name) != 0; });
    };
  }
  // Lets task `name` end (also one that has not started yet).
  void Release(const std::string& name) {
    std::lock_guard lock(mutex_);
    released_.insert(name);
    changed_.notify_all();
  }
  // Waits (at most 10 s) until `count` tasks have started; answers their
  // names in the order they started.
  std::vector<std::string> AwaitStarted(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
    return started_;
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;  // guarded by mutex_
  std::set<std::string> released_;    // guarded by mutex_
};

// Two lanes of one group with a bound of 2: only two of their tasks run at
// once, while a task of a lane outside the group runs beside them; as places
// free, the lanes take them in turn, so that lane b's first task waits for
// one of lane a's, never for all of them.
TEST(RtcWorkerPoolGroups, LanesOfAGroupShareItsBoundAndTakeTurns) {
  THeldTasks tasks;
  {
    TRtcWorkerPool pool(8, 4, {}, {{"g:", 2}});
    for (const char* name : {"a1", "a2", "a3", "a4"}) pool.Post(tasks.Task(name), "g:a");
    for (const char* name : {"b1", "b2"}) pool.Post(tasks.Task(name), "g:b");
    pool.Post(tasks.Task("x1"), "other");
    tasks.AwaitStarted(3);
    EXPECT_EQ(pool.GroupRunning("g:"), 2u);
    EXPECT_EQ(pool.LaneWaiting("g:a"), 2u);
    EXPECT_EQ(pool.LaneWaiting("g:b"), 2u);
    EXPECT_EQ(pool.LaneRunning("other"), 1u) << "a lane outside the group is not held back";
    for (const char* name : {"a1", "a2", "a3", "b1"}) {
      const std::size_t started = tasks.Started().size();
      tasks.Release(name);
      tasks.AwaitStarted(started + 1);
      EXPECT_LE(pool.GroupRunning("g:"), 2u);
    }
    const std::vector<std::string> started = tasks.Started();
    ASSERT_EQ(started.size(), 7u);
    EXPECT_EQ(std::set<std::string>(started.begin(), started.begin() + 3), (std::set<std::string>{"a1", "a2", "x1"}));
    EXPECT_EQ(std::vector<std::string>(started.begin() + 3, started.end()),
              (std::vector<std::string>{"a3", "b1", "a4", "b2"}));
    for (const char* name : {"a4", "b2", "x1"}) tasks.Release(name);
  }
}

// A lane's own bound holds inside its group: with one place a lane, a second
// task of lane a waits although the group has room, and b's runs.
TEST(RtcWorkerPoolGroups, ALanesOwnBoundHoldsInsideItsGroup) {
  THeldTasks tasks;
  {
    TRtcWorkerPool pool(8, 1, {}, {{"g:", 3}});
    pool.Post(tasks.Task("a1"), "g:a");
    pool.Post(tasks.Task("a2"), "g:a");
    pool.Post(tasks.Task("b1"), "g:b");
    tasks.AwaitStarted(2);
    EXPECT_EQ(pool.GroupRunning("g:"), 2u);
    EXPECT_EQ(pool.LaneWaiting("g:a"), 1u);
    tasks.Release("a1");
    EXPECT_EQ(tasks.AwaitStarted(3).back(), "a2");
    tasks.Release("a2");
    tasks.Release("b1");
  }
  // a1 and b1 start on two threads at once, in either order.
  const std::vector<std::string> started = tasks.Started();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(std::set<std::string>(started.begin(), started.begin() + 2), (std::set<std::string>{"a1", "b1"}));
  EXPECT_EQ(started[2], "a2");
}

// A waiting task taken back never runs and leaves its lane's turn; a task
// admitted but not started that is taken back passes its place in the group
// to the next lane in turn.
TEST(RtcWorkerPoolGroups, ATaskTakenBackPassesItsPlaceOn) {
  THeldTasks tasks;
  {
    TRtcWorkerPool pool(1, 4, {}, {{"g:", 1}});
    pool.Post(tasks.Task("hold"));  // the only thread
    tasks.AwaitStarted(1);
    std::atomic<std::uint64_t> a_ticket{0};
    std::atomic<std::uint64_t> b_ticket{0};
    pool.Post(tasks.Task("a"), "g:a", &a_ticket);  // admitted, queued for the thread
    pool.Post(tasks.Task("b"), "g:b", &b_ticket);  // waits: the group is full
    pool.Post(tasks.Task("c"), "g:c");             // waits after b
    EXPECT_EQ(pool.GroupRunning("g:"), 1u);

    EXPECT_TRUE(pool.Withdraw(b_ticket.load())) << "b waited, so it is taken back";
    EXPECT_EQ(pool.LaneWaiting("g:b"), 0u);
    EXPECT_TRUE(pool.Withdraw(a_ticket.load())) << "a had not started";
    EXPECT_EQ(pool.GroupRunning("g:"), 1u) << "a's place went to c";
    EXPECT_EQ(pool.LaneRunning("g:c"), 1u);
    EXPECT_FALSE(pool.Withdraw(a_ticket.load())) << "taken back once";
    tasks.Release("hold");
    EXPECT_EQ(tasks.AwaitStarted(2).back(), "c");
    tasks.Release("c");
  }
  EXPECT_EQ(tasks.Started(), (std::vector<std::string>{"hold", "c"}));
}

}  // namespace
}  // namespace twp::platform::rtc
