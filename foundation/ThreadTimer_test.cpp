/*
 * Exercises the timer with real threads and short intervals: destruction before, during and after
 * a handler call, the sender passed, the identity the handler runs under, and the reports of
 * escaped exceptions. Handlers signal the test through promises or a condition variable instead of
 * sleeps. A 1 ms timer can fire again before it is destroyed, so a handler that sets a promise
 * makes sure to do so once; a second set_value would throw and end the loop.
 */
#include "foundation/ThreadTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/win/Identity.h"

namespace twp {
namespace {

// Restores the default report hook when a test ends.
class ThreadTimerTest : public ::testing::Test {
 protected:
  // The hook outlives a test body, and one test installs a lambda that refers to its locals. That
  // test joins its timer inside the body, so the stale hook is not called before it is dropped
  // here.
  void TearDown() override { SetThreadErrorHook(nullptr); }
};

TEST_F(ThreadTimerTest, FreedBeforeTheFirstIntervalNeverCalls) {
  std::atomic<int> calls{0};
  {
    TThreadTimer timer(60'000, [&](TThreadTimer&) { ++calls; });
  }  // returns at once: the terminate event ends the wait
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ThreadTimerTest, DestroyingRightAfterCreatingIsNeverLost) {
  // An endless wait: a terminate signal given before the thread waits must
  // still be seen, or the destructor would block for ever.
  for (int k = 0; k < 50; ++k) {
    TThreadTimer timer(-1, [](TThreadTimer&) { FAIL() << "never called"; });
    EXPECT_EQ(timer.Interval(), TThreadTimer::kInfinite);
  }
  TThreadTimer no_handler(1, nullptr);  // a timer without a handler only waits
}

TEST_F(ThreadTimerTest, FreeingWaitsForTheRunningHandlerAndCallsNoMore) {
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  std::promise<void> entered;
  auto timer = std::make_unique<TThreadTimer>(1, [&](TThreadTimer& sender) {
    if (++calls > 1) return;
    entered.set_value();
    // Hold the handler until destruction has begun.
    while (!sender.Terminated()) std::this_thread::yield();
    finished = true;
  });
  entered.get_future().wait();
  const TThreadTimer* raw = timer.get();
  // The handler spins until Terminated() turns true, which happens only inside this call. Finding
  // finished set afterwards therefore proves that the destructor waited for the handler.
  timer.reset();
  EXPECT_TRUE(finished.load()) << "the destructor returned before the handler did";
  EXPECT_EQ(calls.load(), 1);
  (void)raw;
}

TEST_F(ThreadTimerTest, HandlerGetsTheTimerAsSender) {
  // Declared before the timer and so destroyed after it: the handler may keep firing until the
  // destructor joins, and it refers to both of these.
  std::promise<const TThreadTimer*> sender;
  std::atomic<bool> once{false};
  TThreadTimer timer(1, [&](TThreadTimer& s) {
    if (!once.exchange(true)) sender.set_value(&s);
  });
  EXPECT_EQ(sender.get_future().get(), &timer);
  timer.SetInterval(5);
  EXPECT_EQ(timer.Interval(), 5u);
}

TEST_F(ThreadTimerTest, HandlerRunsAsTheServiceWhateverTheCreatorImpersonates) {
  namespace win = platform::win;
  win::TIdentity user;
  user.uid = win::ServiceIdentity().uid + 4321;  // any identity other than the service's
  user.gid = win::ServiceIdentity().gid + 4321;
  std::promise<uid_t> handler_uid;
  std::atomic<bool> once{false};
  {
    // Impersonation is active while the timer is constructed and until the handler has answered,
    // so the service's uid can only come from the switch at the start of Execute, not from the
    // creator having reverted.
    win::TImpersonation as_user(user);
    ASSERT_TRUE(as_user.Active());
    TThreadTimer timer(1, [&](TThreadTimer&) {
      if (!once.exchange(true)) handler_uid.set_value(win::CurrentThreadIdentity().uid);
    });
    EXPECT_EQ(handler_uid.get_future().get(), win::ServiceIdentity().uid);
  }
}

TEST_F(ThreadTimerTest, EscapedExceptionEndsTheLoopAndIsReported) {
  std::mutex mutex;
  std::condition_variable cv;
  std::string reported;
  SetThreadErrorHook([&](const std::string& thread, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    reported = thread + ": " + message;
    cv.notify_all();
  });
  std::atomic<int> calls{0};
  {
    TThreadTimer timer(1, [&](TThreadTimer&) {
      ++calls;
      throw std::runtime_error("purge failed");
    });
    // Declared after the timer, so it is released before the destructor joins. Joining with this
    // mutex held could block for ever on a hook that is waiting to take it.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !reported.empty(); }));
    EXPECT_TRUE(timer.FatalException() != nullptr);
  }  // freeing a stopped timer returns normally
  EXPECT_EQ(calls.load(), 1) << "called once and never again";
  EXPECT_NE(reported.find("purge failed"), std::string::npos) << reported;
  EXPECT_NE(reported.find("TThreadTimer"), std::string::npos) << reported;
}

TEST_F(ThreadTimerTest, DefaultReportGoesToStandardError) {
  std::promise<void> called;
  testing::internal::CaptureStderr();
  {
    TThreadTimer timer(1, [&](TThreadTimer&) {
      called.set_value();
      // An int does not derive from std::exception, so this takes the catch-all branch of
      // DescribeException.
      throw 42;
    });
    called.get_future().wait();
  }  // joined: the report is written
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown exception"), std::string::npos) << err;
}

}  // namespace
}  // namespace twp
