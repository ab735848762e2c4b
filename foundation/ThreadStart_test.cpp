// A thread that a request or a job needs and the system refuses: the request
// or job fails with an error that reads as the refusal logged for it.
#include "foundation/ThreadStart.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/ThreadTimer.h"
#include "platform/rtl/RefusedThreads_test.h"
#include "platform/rtl/SysUtils.h"

namespace twp {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ThreadStart, ARefusedThreadFailsItsJobWithTheTextItsRefusalIsLoggedIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as an account with a thread limit";
  const std::string answer = testing::WithThreadsRefused([] {
    std::string logged;
    SetThreadErrorHook([&logged](const std::string&, const std::string& message) { logged = message; });
    try {
      StartThread("A delta job's thread", "the job fails", [] {}).join();
      return std::string("started");
    } catch (const platform::rtl::EOSError& e) {
      return e.Message() + "\n" + logged;
    }
  });
  const std::size_t cut = answer.find('\n');
  ASSERT_NE(cut, std::string::npos) << answer;
  const std::string raised = answer.substr(0, cut);
  EXPECT_EQ(raised, answer.substr(cut + 1)) << "the job's error and the log say one thing";
  EXPECT_THAT(raised, StartsWith("A delta job's thread could not be started"));
  EXPECT_THAT(raised, HasSubstr("Resource temporarily unavailable"));
  EXPECT_THAT(raised, EndsWith("the job fails"));
}

}  // namespace
}  // namespace twp
