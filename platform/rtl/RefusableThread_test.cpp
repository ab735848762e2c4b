// A thread that may be refused starts like any other; when the system refuses
// it, the caller gets no thread and the system's reason, and the report of
// the refusal says what, why and what it costs.
#include "platform/rtl/RefusableThread.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "platform/rtl/RefusedThreads_test.h"

namespace twp::platform::rtl {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RefusableThread, AStartedThreadRunsItsBody) {
  std::atomic<bool> ran{false};
  std::string reason;
  std::thread thread = TryStartThread([&ran] { ran = true; }, reason);
  ASSERT_TRUE(thread.joinable());
  thread.join();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(reason.empty()) << "a reason only for a refusal";
}

TEST(RefusableThread, ARefusedThreadIsNotJoinableAndCarriesTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as an account with a thread limit";
  const std::string reason = testing::WithThreadsRefused([] {
    std::atomic<bool> ran{false};
    std::string why;
    std::thread thread = TryStartThread([&ran] { ran = true; }, why);
    if (thread.joinable()) {
      thread.join();
      return std::string("started");
    }
    return ran.load() ? std::string("ran without a thread") : why;
  });
  EXPECT_EQ(reason, "Resource temporarily unavailable");

  const std::string report = ThreadRefusal("A worker thread", reason, "the request was refused");
  EXPECT_THAT(report, StartsWith("A worker thread could not be started"));
  EXPECT_THAT(report, HasSubstr(reason));
  EXPECT_THAT(report, EndsWith("the request was refused"));
}

}  // namespace
}  // namespace twp::platform::rtl
