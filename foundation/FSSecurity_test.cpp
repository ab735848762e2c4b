#include "foundation/FSSecurity.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/FsTestSupport.h"
#include "platform/win/WinError.h"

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

TEST(FSSecurityPrivileges, CapabilitiesStandForPrivileges) {
  std::string err = "stale";
  // The tests run as root, which holds every capability.
  EXPECT_TRUE(TFSSecurity::NTSetPrivelage("SeBackupPrivilege", err));
  EXPECT_EQ(err, "");
  EXPECT_FALSE(TFSSecurity::NTSetPrivelage("SeShutdownPrivilege", err));
  EXPECT_EQ(err, win::SysErrorMessage(win::ERROR_NOT_ALL_ASSIGNED));
  EXPECT_FALSE(TFSSecurity::NTSetPrivelage("SeNoSuchPrivilege", err));
  EXPECT_EQ(err, win::SysErrorMessage(win::ERROR_NO_SUCH_PRIVILEGE));
  TFSSecurity::SetupSecurity();
  EXPECT_TRUE(TFSSecurity::NTSetPrivelage("SeRestorePrivilege", err)) << "the others stay enabled";
  EXPECT_FALSE(TFSSecurity::QueryProcessRedirectionTrustPolicy());
  EXPECT_FALSE(TFSSecurity::EnableProcessRedirectionTrustPolicy(true));
  EXPECT_FALSE(TFSSecurity::EnableProcessRedirectionTrustPolicy(false));
}

}  // namespace
}  // namespace twp
