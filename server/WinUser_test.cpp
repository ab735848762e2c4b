// Logon of real system users through PAM, the identity table, impersonation of
// a token's user on the calling thread, and the administrator test.
#include "server/WinUser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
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
  // The waits PAM asks for; only a failed logon may wait.
  std::atomic<int> waits{0};
  SetLogonFailDelaySleeper([&waits](unsigned int) { ++waits; });
  for (const auto& c : cases) {
    TLogonToken token = 0;
    win::SetLastError(0);
    waits = 0;
    EXPECT_EQ(LogonUser(c.name, c.password, token), c.ok) << c.why;
    if (c.ok) {
      EXPECT_EQ(waits, 0) << c.why << ": a successful logon waits for nothing";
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
    }
  }
  SetLogonFailDelaySleeper([](unsigned int) {});
}

TEST(WinUserTest, TokensAreReadFromDecimalText) {
  EXPECT_EQ(ParseLogonToken("12345"), 12345u);
  EXPECT_EQ(ParseLogonToken(""), 0u);
  EXPECT_EQ(ParseLogonToken("12a"), 0u);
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
  const int read_errno = errno;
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
    EXPECT_EQ(IsAdmin(), c.admin) << c.user->Name();
    RevertImpersonation();
    CloseLogonToken(token);
  }
  DeleteSetting("AdminGroup");  // back to "sudo", which the admin is not in
  TLogonToken token = 0;
  ASSERT_TRUE(LogonAndImpersonate(admin.Name(), kPassword, token));
  EXPECT_FALSE(IsAdmin());
  RevertImpersonation();
  CloseLogonToken(token);
}

}  // namespace
}  // namespace twp
