#include "foundation/FSSecurity.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/FsTestSupport.h"
#include "platform/win/WinError.h"
#include "platform/win/WinSecurity.h"

namespace twp {
namespace {

namespace win = platform::win;
using fstest::ScratchDrive;

constexpr std::int32_t kOwnerGroupDacl = 7;
constexpr uid_t kUid = 1234;
constexpr gid_t kGid = 5678;

class FSSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.WriteFile("f", "data");
    ASSERT_EQ(::chown(drive_.Native("f").c_str(), kUid, kGid), 0);
    ASSERT_EQ(::chmod(drive_.Native("f").c_str(), 0640), 0);
  }
  std::string Get(const std::string& rel, std::int32_t bits = kOwnerGroupDacl) {
    std::string sddl;
    const std::string err = TFSSecurity::GetNTFSSecurity(drive_.Long(rel), bits, sddl);
    EXPECT_EQ(err, "") << rel;
    return sddl;
  }
  mode_t Mode(const std::string& rel) {
    struct stat st {};
    ::stat(drive_.Native(rel).c_str(), &st);
    return st.st_mode & 07777;
  }
  ScratchDrive drive_;
};

TEST_F(FSSecurityTest, PartsNeverSetAreMadeFromOwnerGroupAndMode) {
  EXPECT_EQ(Get("f"),
            "O:S-1-22-1-1234G:S-1-22-2-5678"
            "D:(A;;0x1f019f;;;S-1-22-1-1234)(A;;FR;;;S-1-22-2-5678)");
  ASSERT_EQ(::chmod(drive_.Native("f").c_str(), 0755), 0);
  EXPECT_EQ(Get("f", 4), "D:(A;;FA;;;S-1-22-1-1234)(A;;0x1200a9;;;S-1-22-2-5678)(A;;0x1200a9;;;WD)");
  EXPECT_EQ(Get("f", 8 | 0), "") << "no SACL was ever set";
}

TEST_F(FSSecurityTest, SettingTheDaclOnlyKeepsOwnerAndGroup) {
  const std::string dacl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  EXPECT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("f"), 4, "O:BAG:SY" + dacl), "");
  EXPECT_EQ(Get("f"), "O:S-1-22-1-1234G:S-1-22-2-5678" + dacl);
  EXPECT_EQ(Mode("f"), 0640u) << "a DACL in Windows' own terms leaves the mode alone";
}

TEST_F(FSSecurityTest, TextsAsWindowsWritesThemRoundTrip) {
  const std::string text =
      "O:S-1-5-21-1004336348-1177238915-682003330-1001G:S-1-5-21-1004336348-1177238915-682003330-513"
      "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)";
  EXPECT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("f"), kOwnerGroupDacl, text), "");
  EXPECT_EQ(Get("f"), text);
  struct stat st {};
  ::stat(drive_.Native("f").c_str(), &st);
  EXPECT_EQ(st.st_uid, kUid) << "a Windows owner is kept beside the inode's";
}

TEST_F(FSSecurityTest, UnixSidsChangeTheInodeButNeverSetSpecialBits) {
  ASSERT_EQ(::chmod(drive_.Native("f").c_str(), 04755), 0);
  EXPECT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("f"), kOwnerGroupDacl,
                                         "O:S-1-22-1-4321G:S-1-22-2-8765"
                                         "D:(D;;FW;;;S-1-22-2-8765)(A;;FA;;;S-1-22-1-4321)(A;;FR;;;WD)"),
            "");
  struct stat st {};
  ::stat(drive_.Native("f").c_str(), &st);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0744u) << "rwx from the DACL, setuid gone";
}

TEST_F(FSSecurityTest, MalformedTextLeavesTheFileUntouched) {
  const std::string good = "D:(A;;FA;;;BA)";
  ASSERT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("f"), 4, good), "");
  const std::string before = Get("f");
  EXPECT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("f"), kOwnerGroupDacl,
                                         "O:S-1-22-1-1G:S-1-22-2-1D:(A;;FA;;;S-1-22-1-1)(A;;XX;;;WD)"),
            win::SysErrorMessage(win::ERROR_INVALID_ACL));
  EXPECT_EQ(Get("f"), before);
  EXPECT_EQ(Mode("f"), 0640u);
}

TEST_F(FSSecurityTest, FailuresComeBackAsSystemMessages) {
  std::string sddl = "stale";
  EXPECT_EQ(TFSSecurity::GetNTFSSecurity(drive_.Long("missing"), kOwnerGroupDacl, sddl),
            "The system cannot find the file specified");
  EXPECT_EQ(sddl, "");
  EXPECT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("f"), 1, "D:(A;;FA;;;WD)"),
            win::SysErrorMessage(win::ERROR_INVALID_OWNER))
      << "the owner was asked for and not given";
  EXPECT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("no\\f"), 4, "D:"),
            "The system cannot find the path specified");
}

TEST_F(FSSecurityTest, OnlyTheOwnerSetsSecurityAndTheSaclNeedsThePrivilege) {
  fstest::AsNobody([&] {
    EXPECT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("f"), 4, "D:(A;;FA;;;WD)"), "Access is denied");
    std::string sddl;
    EXPECT_EQ(TFSSecurity::GetNTFSSecurity(drive_.Long("f"), 8, sddl),
              "A required privilege is not held by the client");
  });
  EXPECT_EQ(Mode("f"), 0640u);
  EXPECT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("f"), 8, "S:(AU;SAFA;FA;;;WD)"), "");
  EXPECT_EQ(Get("f", 8), "S:(AU;SAFA;FA;;;WD)");
  // The label alone is the SACL's mandatory-label entries.
  EXPECT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("f"), 0x10, "S:(ML;;NW;;;LW)"), "");
  EXPECT_EQ(Get("f", 0x10), "S:(ML;;NW;;;LW)");
  EXPECT_EQ(Get("f", 8), "S:(AU;SAFA;FA;;;WD)(ML;;NW;;;LW)");

  // The owner himself may set the DACL of his own file.
  ASSERT_EQ(::chown(drive_.Native("f").c_str(), 65534, 65534), 0);
  fstest::AsNobody([&] {
    EXPECT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long("f"), 4, "D:(A;;FA;;;S-1-22-1-65534)"), "");
  });
  EXPECT_EQ(Mode("f"), 0700u);
}

// The stored parts of a file as they lie in its extended attributes (none:
// absent).
std::vector<std::optional<std::string>> StoredParts(const std::string& native) {
  std::vector<std::optional<std::string>> out;
  for (const char* name : {"user.twp.sd.owner", "user.twp.sd.group", "user.twp.sd.dacl", "user.twp.sd.sacl"}) {
    std::string value(1 << 17, '\0');
    const ssize_t n = ::getxattr(native.c_str(), name, value.data(), value.size());
    out.push_back(n < 0 ? std::nullopt : std::optional<std::string>(value.substr(0, static_cast<std::size_t>(n))));
  }
  return out;
}

// Whether the file system of `folder` keeps a value of `size` bytes in one
// extended attribute (ext4 keeps about 4 KiB; every file system refuses more
// than the kernel's 64 KiB).
bool KeepsOneAttributeOf(const std::string& folder, std::size_t size) {
  const std::string probe = folder + "/.probe";
  std::ofstream(probe) << "";
  const std::string value(size, 'x');
  const bool kept = ::setxattr(probe.c_str(), "user.probe", value.data(), value.size(), 0) == 0;
  ::unlink(probe.c_str());
  return kept;
}

// `count` entries of `head` ("A;;FR", "AU;SA;FR") for users the file does not
// know, named by SIDs that start with `sid`.
std::string ManyEntries(int count, const std::string& head = "A;;FR", const std::string& sid = "S-1-22-1-") {
  std::string text;
  for (int i = 0; i < count; ++i) text += "(" + head + ";;;" + sid + std::to_string(10000 + i) + ")";
  return text;
}

// Domain SIDs spell long: 1,500 such entries are a valid ACL (under 64 KiB
// as Windows holds it) whose text exceeds the kernel's 64 KiB for any
// extended attribute.
constexpr const char* kLongSid = "S-1-5-21-4294967295-4294967295-4294967295-";

// Every part is applied or none is: when a later step fails, what was
// already changed (stored parts, owner, group, mode) is put back, and the
// answer names the real cause. A part too large for one extended attribute
// is no full disk.
TEST_F(FSSecurityTest, AFailedChangeLeavesEveryPartAsItWas) {
  const std::string too_large = win::SysErrorMessage(win::ERROR_EAS_DIDNT_FIT);
  const std::string new_owner = "O:S-1-22-1-4321G:S-1-22-2-8765";
  const std::string four_hundred = "D:(A;;FA;;;S-1-22-1-4321)" + ManyEntries(399);
  const std::string beyond_any = "D:(A;;FA;;;S-1-22-1-4321)" + ManyEntries(1500, "A;;FR", kLongSid);
  const bool ext4_like = !KeepsOneAttributeOf(drive_.Native(), four_hundred.size());
  struct Case {
    std::int32_t bits;
    std::string sddl;
    bool as_nobody;
    bool fails;
    std::string answer;
    const char* why;
  };
  const std::vector<Case> cases = {
      {kOwnerGroupDacl, new_owner + four_hundred, false, ext4_like, ext4_like ? too_large : "",
       "a DACL of 400 entries, beyond ext4's limit for one attribute"},
      {kOwnerGroupDacl, new_owner + beyond_any, false, true, too_large,
       "a DACL beyond the kernel's limit for any attribute"},
      {kOwnerGroupDacl | 8, new_owner + "D:(A;;FA;;;S-1-22-1-4321)S:" + ManyEntries(1500, "AU;SA;FR", kLongSid), false, true,
       too_large, "a SACL too large after a DACL that fits"},
      {kOwnerGroupDacl, "O:S-1-22-1-0G:S-1-22-2-65534D:(A;;FA;;;S-1-22-1-0)(A;;FR;;;WD)", true, true,
       win::SysErrorMessage(win::ERROR_INVALID_OWNER), "an owner the caller may not give, refused after the DACL"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string rel = "g" + std::to_string(i++);
    drive_.WriteFile(rel, "data");
    const std::string native = drive_.Native(rel);
    ASSERT_EQ(TFSSecurity::SetNTFSSecurity(drive_.Long(rel), 4, "D:PAI(A;;FA;;;BA)(A;;FR;;;BU)"), "") << c.why;
    const uid_t uid = c.as_nobody ? 65534 : kUid;
    const gid_t gid = c.as_nobody ? 65534 : kGid;
    ASSERT_EQ(::chown(native.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(native.c_str(), 0640), 0);
    const std::string before = Get(rel, 0xF);
    const auto stored_before = StoredParts(native);

    std::string answer;
    if (c.as_nobody) {
      fstest::AsNobody([&] { answer = TFSSecurity::SetNTFSSecurity(drive_.Long(rel), c.bits, c.sddl); });
    } else {
      answer = TFSSecurity::SetNTFSSecurity(drive_.Long(rel), c.bits, c.sddl);
    }
    EXPECT_EQ(answer, c.answer) << c.why;
    struct stat st {};
    ASSERT_EQ(::stat(native.c_str(), &st), 0);
    if (c.fails) {
      EXPECT_EQ(st.st_uid, uid) << c.why;
      EXPECT_EQ(st.st_gid, gid) << c.why;
      EXPECT_EQ(st.st_mode & 07777, 0640u) << c.why;
      EXPECT_EQ(Get(rel, 0xF), before) << c.why;
      EXPECT_EQ(StoredParts(native), stored_before) << c.why;
    } else {
      // A file system that keeps it: all of it applies.
      std::cout << "[ NOTE     ] " << c.why << ": this file system keeps it, so it is applied whole\n";
      EXPECT_EQ(st.st_uid, 4321u) << c.why;
      EXPECT_EQ(st.st_gid, 8765u) << c.why;
      EXPECT_EQ(Get(rel, 4).size(), c.sddl.size() - new_owner.size()) << c.why;
    }
  }
}

// Changes the calling thread's capability `cap`: out of the effective set,
// and out of the permitted set too when `for_good`.
void DropCapability(int cap, bool for_good) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  const std::uint32_t bit = 1u << (cap % 32);
  data[cap / 32].effective &= ~bit;
  if (for_good) {
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// Privileges are capabilities of the calling thread. Each case runs on a
// thread of its own whose capabilities it changes first, so that enabling
// has something to do (the tests run as root, whose threads start with
// every capability in effect) and a missing one can be missed.
TEST(FSSecurityPrivileges, CapabilitiesStandForPrivileges) {
  if (!win::ThreadHasCapability(CAP_DAC_READ_SEARCH) || !win::ThreadHasCapability(CAP_SYS_NICE)) {
    GTEST_SKIP() << "this test changes capabilities its process must hold (run it as root)";
  }
  const auto on_own_thread = [](const std::function<void()>& body) { std::thread(body).join(); };

  on_own_thread([] {
    DropCapability(CAP_DAC_READ_SEARCH, false);
    ASSERT_FALSE(win::ThreadHasCapability(CAP_DAC_READ_SEARCH));
    std::string err = "stale";
    EXPECT_TRUE(TFSSecurity::NTSetPrivelage("SeBackupPrivilege", err));
    EXPECT_EQ(err, "");
    EXPECT_TRUE(win::ThreadHasCapability(CAP_DAC_READ_SEARCH)) << "enabled in effect";
  });

  on_own_thread([] {
    DropCapability(CAP_SYS_NICE, true);
    std::string err;
    EXPECT_FALSE(TFSSecurity::NTSetPrivelage("SeIncreaseBasePriorityPrivilege", err)) << "not held";
    EXPECT_EQ(err, win::SysErrorMessage(win::ERROR_NOT_ALL_ASSIGNED));
    EXPECT_FALSE(win::ThreadHasCapability(CAP_SYS_NICE));
  });

  on_own_thread([] {
    // Every privilege out of effect, one not held at all: the setup enables
    // the others all the same.
    for (int cap : {CAP_FOWNER, CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_DAC_READ_SEARCH}) DropCapability(cap, false);
    DropCapability(CAP_SYS_NICE, true);
    TFSSecurity::SetupSecurity();
    for (int cap : {CAP_FOWNER, CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_DAC_READ_SEARCH}) {
      EXPECT_TRUE(win::ThreadHasCapability(cap)) << cap;
    }
    EXPECT_FALSE(win::ThreadHasCapability(CAP_SYS_NICE));
  });

  std::string err;
  EXPECT_FALSE(TFSSecurity::NTSetPrivelage("SeShutdownPrivilege", err)) << "never granted";
  EXPECT_EQ(err, win::SysErrorMessage(win::ERROR_NOT_ALL_ASSIGNED));
  EXPECT_FALSE(TFSSecurity::NTSetPrivelage("SeNoSuchPrivilege", err));
  EXPECT_EQ(err, win::SysErrorMessage(win::ERROR_NO_SUCH_PRIVILEGE));
  EXPECT_FALSE(TFSSecurity::QueryProcessRedirectionTrustPolicy());
  EXPECT_FALSE(TFSSecurity::EnableProcessRedirectionTrustPolicy(true));
  EXPECT_FALSE(TFSSecurity::EnableProcessRedirectionTrustPolicy(false));
}

}  // namespace
}  // namespace twp
