// Logon of real system users through PAM, the identity table, impersonation of
// a token's user on the calling thread, and the administrator test.
#include "server/WinUser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/win/Identity.h"
#include "platform/win/WinError.h"
#include "server/AppServer_fixture_test.h"

namespace twp {
namespace {

namespace win = platform::win;
using namespace twp::testing;

constexpr char kPassword[] = "Tw-p4ss word";

TEST(WinUserTest, LogonChecksTheCredentialsThroughPam) {
  TestHome();
  TTestUser user("logon", kPassword);
  TTestUser locked("locked", kPassword);
  locked.Lock();
  struct Case {
    std::string name;
    std::string password;
    bool ok;
    const char* why;
  };
  // Each refused row differs from a working logon in one thing. In the last one the string runs on
  // past the NUL: cut there, it would be the valid name with its right password, so only a look at
  // the whole length refuses it.
  const std::vector<Case> cases = {
      {user.Name(), kPassword, true, "right password"},
      {"HOST\\" + user.Name(), kPassword, true, "a domain in front names the same account"},
      {"HOST\\" + user.Name() + "\\extra", kPassword, true, "parts after the account are ignored"},
      {user.Name(), "wrong", false, "wrong password"},
      {user.Name(), "", false, "an empty password never logs on over the network"},
      {locked.Name(), kPassword, false, "a locked account"},
      {"twp-no-such-user", kPassword, false, "an unknown account"},
      {"", kPassword, false, "no account"},
      {user.Name() + std::string(1, '\0') + "x", kPassword, false, "a NUL in the name"},
  };
  // The wait PAM asks after a failure is reported, never waited; a test's
  // stands in for it here.
  constexpr std::chrono::milliseconds kFailDelay(1234);
  SetLogonFailDelayForTesting(kFailDelay);
  for (const auto& c : cases) {
    TLogonToken token = 0;
    // Cleared first, so that the non-zero error expected of a failure must come from this call.
    win::SetLastError(0);
    // Neither outcome leaves -1, so the checks below prove that LogonUser wrote the value, on
    // success and on failure alike.
    std::chrono::milliseconds fail_delay(-1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(LogonUser(c.name, c.password, token, nullptr, &fail_delay), c.ok) << c.why;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kFailDelay) << c.why << ": nothing waits";
    if (c.ok) {
      EXPECT_EQ(fail_delay.count(), 0) << c.why << ": a successful logon asks for no wait";
      ASSERT_NE(token, 0u) << c.why;
      const auto identity = FindLogonToken(token);
      ASSERT_TRUE(identity.has_value()) << c.why;
      EXPECT_EQ(identity->uid, user.Uid());
      EXPECT_EQ(identity->name, user.Name());
      CloseLogonToken(std::to_string(token));
      EXPECT_FALSE(FindLogonToken(token).has_value()) << "closed tokens are gone";
    } else {
      EXPECT_EQ(token, 0u) << c.why;
      EXPECT_NE(win::GetLastError(), 0u) << c.why;
      // Both values pass, because a name refused before PAM runs reports 0 while a failed check
      // reports 1234; the calls after the loop pin one example of each.
      EXPECT_TRUE(fail_delay == kFailDelay || fail_delay.count() == 0) << c.why;
    }
  }
  // One variable serves both calls: it starts at 0 and must become 1234, then the call that makes
  // no check must set it back to 0.
  std::chrono::milliseconds fail_delay(0);
  TLogonToken token = 0;
  EXPECT_FALSE(LogonUser(user.Name(), "wrong", token, nullptr, &fail_delay));
  EXPECT_EQ(fail_delay, kFailDelay) << "a failed check reports the wait";
  EXPECT_FALSE(LogonUser("", kPassword, token, nullptr, &fail_delay));
  EXPECT_EQ(fail_delay.count(), 0) << "no check, no wait";
  // Left at 0 rather than at nothing, so that a later failed check does not report PAM's own wait.
  SetLogonFailDelayForTesting(std::chrono::milliseconds(0));
}

// Password checks run a few at a time, each charged to the budget of
// requests in flight, all together holding at most half of it, and taking
// room wherever the budget has it.
TEST(WinUserTest, PasswordChecksAreBoundedInNumberAndChargedToTheBudget) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::size_t at_once;
    std::uint64_t budget;    // bytes; 0: no bound
    std::uint64_t others;    // bytes others hold of the budget
    std::size_t admitted;    // checks that get in at once
    std::uint64_t charge;    // bytes each takes
    const char* why;
  };
  // Half the budget bounds both the charge and the count. Of 128 MiB, 64 / 20 gives 3 checks; of
  // 16 MiB the half is 8, so the charge drops from 20 to 8 and one fits. In the last row half of
  // 1024 would hold all 8, but only 64 MiB are free, so 3 get in.
  const Case cases[] = {
      {2, 1024 * kMiB, 0, 2, 20 * kMiB, "the number at once bounds a large budget"},
      {8, 128 * kMiB, 0, 3, 20 * kMiB, "128 MiB: the checks hold at most 64 MiB, so three fit"},
      {8, 16 * kMiB, 0, 1, 8 * kMiB, "a budget too small for two: one at a time, charged half"},
      {3, 0, 0, 3, 20 * kMiB, "no budget: the number alone"},
      {8, 1024 * kMiB, 960 * kMiB, 3, 20 * kMiB, "large answers hold most of it: the room they leave is used"},
  };
  for (const Case& c : cases) {
    platform::rtc::TRtcMemoryBudget budget(c.budget);
    platform::rtc::TRtcMemoryCharge others(&budget);
    ASSERT_TRUE(others.GrowTo(c.others)) << c.why;
    // Nothing leaves while this thread is entering, so an Enter that finds no room can only time
    // out; 20 ms keeps that short. Declared after the budget, which must outlive it.
    TPasswordChecks checks(c.at_once, &budget, std::chrono::milliseconds(20));
    EXPECT_EQ(checks.Charge(), c.charge) << c.why;
    // The loop's bound of 10 lies above the largest at_once, 8, so that admitting too many shows
    // as a wrong count instead of an endless loop.
    std::size_t admitted = 0;
    while (admitted < 10 && checks.Enter()) ++admitted;
    EXPECT_EQ(admitted, c.admitted) << c.why;
    EXPECT_EQ(checks.Running(), c.admitted) << c.why;
    EXPECT_EQ(budget.InUse(), c.others + c.admitted * c.charge) << c.why;
    for (std::size_t i = 0; i < admitted; ++i) checks.Leave();
    EXPECT_EQ(budget.InUse(), c.others) << c.why;
    EXPECT_EQ(checks.Running(), 0u) << c.why;
  }

  // A check waiting for its turn gets it when one leaves, and a stop ends
  // every wait at once.
  platform::rtc::TRtcMemoryBudget budget(0);
  // The unbounded budget leaves the single turn as the only limit, and 60 s is long enough to tell
  // a stopped wait from one that ran out.
  TPasswordChecks checks(1, &budget, std::chrono::seconds(60));
  ASSERT_TRUE(checks.Enter());
  // Whether this Enter runs before or after the Leave below, it gets the turn and keeps it, so the
  // next Enter has to wait.
  auto waiting = std::async(std::launch::async, [&] { return checks.Enter(); });
  checks.Leave();
  EXPECT_TRUE(waiting.get()) << "the turn passes on";
  const auto started = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { return checks.Enter(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "it waits its turn";
  checks.SetStopping(true);
  EXPECT_FALSE(stopped.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the stop ended the wait";
  // The turn is still taken here, so without the stop this call would block for up to 60 s.
  EXPECT_FALSE(checks.Enter()) << "nothing starts while stopping";
  checks.Leave();
  checks.SetStopping(false);
  EXPECT_TRUE(checks.Enter());
  checks.Leave();
}

// A logon that finds no turn for its check fails without a check, and asks
// for no wait after it; a failed check gives its turn back at once.
TEST(WinUserTest, LogonTakesATurnForItsCheckAndGivesItBackAtOnce) {
  TestHome();
  TTestUser user("turn", kPassword);
  platform::rtc::TRtcMemoryBudget budget(0);
  TPasswordChecks checks(1, &budget, std::chrono::milliseconds(20));
  SetLogonFailDelayForTesting(std::chrono::milliseconds(3000));

  ASSERT_TRUE(checks.Enter());  // the one turn is taken
  TLogonToken token = 0;
  std::chrono::milliseconds fail_delay(-1);
  // The password is right, so the failure can only come from the missing turn, which this same
  // thread holds and cannot give back during the call.
  EXPECT_FALSE(LogonUser(user.Name(), kPassword, token, &checks, &fail_delay));
  EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(token, 0u);
  EXPECT_EQ(fail_delay.count(), 0) << "no check was made";
  checks.Leave();

  EXPECT_FALSE(LogonUser(user.Name(), "wrong", token, &checks, &fail_delay));
  EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_LOGON_FAILURE));
  EXPECT_EQ(fail_delay.count(), 3000) << "the wait after a failure is the caller's";
  EXPECT_EQ(checks.Running(), 0u) << "the turn is back";

  EXPECT_TRUE(LogonUser(user.Name(), kPassword, token, &checks));
  EXPECT_EQ(checks.Running(), 0u);
  // The table belongs to the whole process: this count holds only if every earlier test closed its
  // tokens.
  EXPECT_EQ(LogonTokenCount(), 1u);
  CloseLogonToken(token);
  EXPECT_EQ(LogonTokenCount(), 0u);
  SetLogonFailDelayForTesting(std::chrono::milliseconds(0));
}

TEST(WinUserTest, TokensAreReadFromDecimalText) {
  EXPECT_EQ(ParseLogonToken("12345"), 12345u);
  EXPECT_EQ(ParseLogonToken(""), 0u);
  EXPECT_EQ(ParseLogonToken("12a"), 0u);
  // A parser that wraps negative numbers would turn this into the largest 64-bit value, which the
  // next line accepts as a token in its own right.
  EXPECT_EQ(ParseLogonToken("-1"), 0u);
  EXPECT_EQ(ParseLogonToken("18446744073709551615"), 18446744073709551615u);
  CloseLogonToken("");         // nothing to close
  CloseLogonToken("garbage");  // nothing to close
}

TEST(WinUserTest, ImpersonationRunsFileAccessAsTheUserUntilReverted) {
  TestHome();
  SetImpersonation(true, false);
  TTestUser user("imp", kPassword);
  const std::filesystem::path dir = SharedTestFolder();
  const std::string secret = (dir / "root-only").string();
  { std::ofstream(secret) << "x"; }
  ::chmod(secret.c_str(), 0600);

  TLogonToken token = 0;
  ASSERT_TRUE(LogonAndImpersonate(user.Name(), kPassword, token));
  EXPECT_TRUE(win::IsThreadImpersonating());
  EXPECT_FALSE(IsAdmin());
  const std::string made = (dir / "made-by-user").string();
  const int fd = ::open(made.c_str(), O_CREAT | O_WRONLY, 0644);
  const int read_fd = ::open(secret.c_str(), O_RDONLY);
  // Saved at once, before the calls that follow can overwrite errno.
  const int read_errno = errno;
  // Reverts before the results are asserted: a failed ASSERT leaves the function, and the thread
  // would go on as the user into later tests.
  EXPECT_TRUE(RevertImpersonation());
  EXPECT_FALSE(win::IsThreadImpersonating());
  EXPECT_TRUE(IsAdmin());  // the service runs as root

  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.Uid());
  EXPECT_EQ(read_fd, -1);
  EXPECT_EQ(read_errno, EACCES);

  // The token stays usable: a second impersonation needs no new logon.
  const TLogonToken first = token;
  ASSERT_TRUE(LogonAndImpersonate(user.Name(), "not asked again", token));
  EXPECT_EQ(token, first);
  RevertImpersonation();
  CloseLogonToken(token);
  // Closing took the number by value, so the variable is still non-zero: no new logon is made even
  // with the right password, and the stale number is looked up and refused.
  EXPECT_FALSE(LogonAndImpersonate(user.Name(), kPassword, token)) << "a closed token is refused";
  EXPECT_FALSE(win::IsThreadImpersonating());
}

TEST(WinUserTest, AdministratorsAreRootAndMembersOfTheAdminGroup) {
  TestHome();
  SetImpersonation(true, true);
  TTestGroup admins("admins");
  TTestUser admin("admin", kPassword, {admins.Name()});
  TTestUser plain("plain", kPassword);
  WriteSetting("AdminGroup", admins.Name());
  struct Case {
    const TTestUser* user;
    bool admin;
  };
  for (const Case c : {Case{&admin, true}, Case{&plain, false}}) {
    TLogonToken token = 0;
    ASSERT_TRUE(LogonAndImpersonate(c.user->Name(), kPassword, token));
    // EXPECT, not ASSERT, so that a wrong answer still reaches the revert and the close below.
    EXPECT_EQ(IsAdmin(), c.admin) << c.user->Name();
    RevertImpersonation();
    CloseLogonToken(token);
  }
  DeleteSetting("AdminGroup");  // back to "sudo", which the admin is not in
  TLogonToken token = 0;
  // Same user, same group membership as in the loop: only the setting differs, so it alone turns
  // the answer to False.
  ASSERT_TRUE(LogonAndImpersonate(admin.Name(), kPassword, token));
  EXPECT_FALSE(IsAdmin());
  RevertImpersonation();
  CloseLogonToken(token);
}

}  // namespace
}  // namespace twp
