/*
 * Checks that an identity switch affects only the thread that makes it, using a real file whose
 * mode admits its owner alone. The fixture creates folder and file as root; helper threads then
 * switch user and record the errno an open gives them. Results written by a helper thread are
 * compared only after it has been joined, so plain ints are enough. Without root the fixture skips
 * each test, the name lookup included.
 */
#include "platform/win/Identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace twp::platform::win {
namespace {

constexpr uid_t kNobody = 65534;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
    char tmpl[] = "/tmp/twp-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // others may pass; only the file's own mode decides
    secret_ = dir_ + "/secret";
    const int fd = ::open(secret_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::chmod(secret_.c_str(), 0600);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped or failed; dir_ is then still empty and
    // there is nothing to remove.
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // 0 when the calling thread can open the secret, else errno.
  int TryOpen() const {
    const int fd = ::open(secret_.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }

  static TIdentity Nobody() {
    TIdentity id;
    id.uid = kNobody;
    id.gid = kNobody;
    id.groups = {kNobody};
    return id;
  }

  std::string dir_;
  std::string secret_;
};

TEST_F(IdentityTest, SwitchIsPerThreadAndTheGuardReverts) {
  // Two promises fix the order: the outer thread probes only after the helper has opened the file
  // as the other user, and the helper leaves its scope only after that probe. Both identities are
  // therefore in force at the same moment.
  std::promise<void> switched, probed;
  std::future<void> probed_future = probed.get_future();
  int while_user = -1, after_revert = -1;
  bool impersonating = false;
  std::thread user([&] {
    {
      TImpersonation as_nobody(Nobody());
      ASSERT_TRUE(as_nobody.Active());
      impersonating = IsThreadImpersonating();
      while_user = TryOpen();
      switched.set_value();
      probed_future.wait();  // stays impersonated while the other thread reads
    }
    after_revert = TryOpen();
  });
  switched.get_future().wait();
  EXPECT_EQ(TryOpen(), 0) << "another thread keeps the service identity";
  EXPECT_FALSE(IsThreadImpersonating());
  EXPECT_EQ(CurrentThreadIdentity().groups, ServiceIdentity().groups) << "groups never change process-wide";
  probed.set_value();
  user.join();
  EXPECT_TRUE(impersonating);
  EXPECT_EQ(while_user, EACCES);
  EXPECT_EQ(after_revert, 0);
}

// The scopes nest on one thread, so the open goes from allowed inside the inner scope to EACCES
// after it.
TEST_F(IdentityTest, ServiceScopeRunsAsTheServiceInsideAnImpersonation) {
  std::thread([&] {
    TImpersonation as_nobody(Nobody());
    ASSERT_TRUE(as_nobody.Active());
    {
      TServiceIdentityScope as_service;
      EXPECT_EQ(TryOpen(), 0);
      EXPECT_FALSE(IsThreadImpersonating());
    }
    EXPECT_EQ(TryOpen(), EACCES) << "the impersonation is back after the scope";
    EXPECT_EQ(CurrentThreadIdentity().uid, kNobody);
  }).join();
}

TEST_F(IdentityTest, NewThreadsTakeTheServiceIdentity) {
  // -1 is neither success nor an errno, so a thread that never reached its open fails the checks
  // below.
  int inherited = -1, begun = -1;
  std::thread([&] {
    TImpersonation as_nobody(Nobody());
    ASSERT_TRUE(as_nobody.Active());
    std::thread([&] {
      inherited = TryOpen();  // Linux copies the creator's credentials
      BeginServiceThread();
      begun = TryOpen();
    }).join();
  }).join();
  EXPECT_EQ(inherited, EACCES);
  EXPECT_EQ(begun, 0);
}

TEST_F(IdentityTest, LookupGivesUidGroupsAndName) {
  TIdentity root;
  ASSERT_TRUE(LookupIdentity("root", root));
  EXPECT_EQ(root.uid, 0u);
  EXPECT_EQ(root.name, "root");
  TIdentity by_uid;
  // The typed zero selects the lookup by uid.
  ASSERT_TRUE(LookupIdentity(uid_t{0}, by_uid));
  EXPECT_EQ(by_uid.name, "root");
  TIdentity none;
  EXPECT_FALSE(LookupIdentity("no-such-user-twp", none));
}

}  // namespace
}  // namespace twp::platform::win
