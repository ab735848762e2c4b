#include "foundation/TWFSCommon.h"

#include <gtest/gtest.h>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcValue.h"
#include "platform/rtl/SysUtils.h"

namespace twp {
namespace {

using platform::rtc::RtcToCode;
using platform::rtc::TRtcRecord;
using platform::rtc::TRtcValue;
using platform::rtc::TRtcValueTypes;

TEST(TWFSCommon, OrdinalsAreTheWireNumbers) {
  EXPECT_EQ(EVSS_NA, 5);
  EXPECT_EQ(ESC_OnDemand, 1);
  EXPECT_EQ(ESC_Never, 2);
  EXPECT_EQ(EHM_SHA256, 3);
  EXPECT_EQ(EHS_Error, 4);
  EXPECT_EQ(EDM_DoPatch, 3);
  EXPECT_EQ(EDS_Aborted, 4);
  EXPECT_EQ(EDS_Error, 6);
  EXPECT_EQ(ELM_TWMSWithImpersonation, 3);
  EXPECT_EQ(ECD_Library, 4);
  EXPECT_EQ(ECD_DownloadsPath, 17);
  EXPECT_EQ(ECD_SharedRingtonesPath, 20);
  EXPECT_EQ(pfLinux, 5);
  EXPECT_EQ(sizeof(EDeltaState), 1u);
}

TEST(TWFSCommon, SetErrorStoresTextsOnlyForSingleFlags) {
  TIOResultDetails d;
  d.SetError(TIOResultDetails::kSetNTFS, "denied");
  EXPECT_EQ(d.ErrorsMask, 4);
  EXPECT_EQ(d.SetNTFSError, "denied");
  EXPECT_TRUE(d.HasSetNTFSError());
  EXPECT_FALSE(d.HasRenameError());
  d.SetError(3, "both");  // combined flags: the mask gains them, no text is stored
  EXPECT_EQ(d.ErrorsMask, 7);
  EXPECT_EQ(d.RenameError, "");
  EXPECT_EQ(d.SetAttribError, "");
  d.SetError(0, "nothing");
  EXPECT_EQ(d.ErrorsMask, 7);
  d.AddErrorFlag(128);
  EXPECT_TRUE(d.HasCreateDirError());
  EXPECT_EQ(d.CreateDirError, "");
  d.SetError(64, "accessed");
  EXPECT_TRUE(d.HasDateAccessedError());
  d.Clear();
  EXPECT_EQ(d.ErrorsMask, 0);
  EXPECT_EQ(d.SetNTFSError, "");
  EXPECT_EQ(d.DateAccessedError, "");
}

TEST(TWFSCommon, ResultDetailsRecordHasExactKeysKindsAndOrder) {
  TIOResultDetails d;
  d.Clear();
  TRtcValue v;
  d.ToRecord(v.newRecord());
  EXPECT_EQ(RtcToCode(v),
            "RE=9;errors:I=;rename:W=;setcreated:W=;setmodified:W=;setaccessed:W=;setattrib:W=;"
            "setntfs:W=;createhash:W=;createdir:W=;");
  d.SetError(TIOResultDetails::kRename, "r");
  d.SetError(TIOResultDetails::kDateCreated, "c\xC3\xA9");
  d.SetError(TIOResultDetails::kDateModified, "m");
  d.SetError(TIOResultDetails::kDateAccessed, "a");
  d.SetError(TIOResultDetails::kSetAttrib, "t");
  d.SetError(TIOResultDetails::kSetNTFS, "n");
  d.SetError(TIOResultDetails::kCreateHash, "h");
  d.SetError(TIOResultDetails::kCreateDir, "d");
  TRtcRecord rec;
  d.ToRecord(rec);
  EXPECT_EQ(rec.asInteger("errors"), 255);
  EXPECT_EQ(rec.isType("setcreated"), TRtcValueTypes::rtc_WideString);
  TIOResultDetails back;
  back.FromRecord(rec);
  EXPECT_EQ(back.ErrorsMask, 255);
  EXPECT_EQ(back.RenameError, "r");
  EXPECT_EQ(back.DateCreatedError, "c\xC3\xA9");
  EXPECT_EQ(back.DateModifiedError, "m");
  EXPECT_EQ(back.DateAccessedError, "a");
  EXPECT_EQ(back.SetAttribError, "t");
  EXPECT_EQ(back.SetNTFSError, "n");
  EXPECT_EQ(back.CreateHashError, "h");
  EXPECT_EQ(back.CreateDirError, "d");
  TIOResultDetails empty;
  empty.SetError(1, "stale");
  empty.FromRecord(TRtcRecord());
  EXPECT_EQ(empty.ErrorsMask, 0);
  EXPECT_EQ(empty.RenameError, "");
}

TTWFSVersionInfo Version(int major, int minor, int release, TOSPlatform platform = pfWindows) {
  TRtcValue v;
  TRtcRecord& r = v.newRecord();
  r.setInteger("platform", platform);
  r.setInteger("major", major);
  r.setInteger("minor", minor);
  r.setInteger("release", release);
  r.setInteger("build", 999);
  TTWFSVersionInfo info;
  info.FromValue(v);
  return info;
}

TEST(TWFSCommon, VersionTests) {
  const TTWFSVersionInfo v200 = Version(2, 0, 0, pfLinux);
  EXPECT_TRUE(v200.IsAtLeast1_0_12());
  EXPECT_TRUE(v200.IsAtLeast1_1_1());
  EXPECT_TRUE(v200.IsAtLeast1_2_4());
  EXPECT_TRUE(v200.IsAtLeast1_3_10());
  EXPECT_TRUE(v200.IsAtLeast1_0_25());
  EXPECT_TRUE(v200.IsAtLeast1_0_30());
  EXPECT_TRUE(v200.IsAtLeast1_3_21());
  EXPECT_TRUE(v200.IsAtLeast1_5_0());
  EXPECT_TRUE(v200.IsAtLeast1_7_0());
  EXPECT_FALSE(v200.IsWindowsAtLeast1_0_25()) << "platform-bound on Linux";
  EXPECT_FALSE(v200.IsWindowsAtLeast1_3_11());
  EXPECT_FALSE(v200.IsAndroidAtLeast1_3_11());

  EXPECT_FALSE(Version(1, 4, 99).IsAtLeast1_5_0());
  EXPECT_TRUE(Version(1, 5, 0).IsAtLeast1_5_0());
  EXPECT_TRUE(Version(1, 3, 11).IsWindowsAtLeast1_3_11());
  EXPECT_FALSE(Version(1, 3, 10).IsWindowsAtLeast1_3_11());
  EXPECT_TRUE(Version(1, 4, 0).IsAtLeast1_3_21()) << "a higher minor passes whatever the release";
  EXPECT_FALSE(Version(9, 9, 9, pfAndroid).IsWindowsAtLeast1_3_11());
  EXPECT_TRUE(Version(1, 3, 11, pfAndroid).IsAndroidAtLeast1_3_11());
  EXPECT_FALSE(Version(-1, 99, 99).IsAtLeast1_0_12()) << "signed comparison";

  const TTWFSVersionInfo v0 = Version(0, 9, 99);
  EXPECT_FALSE(v0.IsAtLeast1_0_12());
  EXPECT_FALSE(v0.IsWindowsAtLeast1_0_25());
  EXPECT_FALSE(v0.IsAtLeast1_1_1());
  EXPECT_FALSE(v0.IsAtLeast1_2_4());
  EXPECT_FALSE(v0.IsAtLeast1_3_10());
  EXPECT_FALSE(v0.IsAtLeast1_0_25());
  EXPECT_FALSE(v0.IsAtLeast1_0_30());
  EXPECT_FALSE(v0.IsAndroidAtLeast1_3_11());
  EXPECT_FALSE(v0.IsWindowsAtLeast1_3_11());
  EXPECT_FALSE(v0.IsAtLeast1_3_21());
  EXPECT_FALSE(v0.IsAtLeast1_5_0());
  EXPECT_FALSE(v0.IsAtLeast1_7_0());
}

TEST(TWFSCommon, VersionFromValueReadsEveryKey) {
  TRtcValue v;
  TRtcRecord& r = v.newRecord();
  r.setInteger("platform", 3);
  r.setWideString("platformname", "Android");
  r.setString("versionasstring", "1.5.0.7");
  r.setInteger("major", 1);
  r.setInteger("minor", 5);
  r.setInteger("release", 0);
  r.setInteger("build", 7);
  r.setText("gcmid", "g");
  r.setWideString("uniqueid", "u-1");
  r.setInteger("tcptransfersport", 8502);
  r.setInteger("loginmethod", 2);
  TTWFSVersionInfo info;
  info.FromValue(v);
  EXPECT_EQ(info.Platform, pfAndroid);
  EXPECT_EQ(info.PlatformName, "Android");
  EXPECT_EQ(info.VersionAsString, "1.5.0.7");
  EXPECT_EQ(info.Build, 7);
  EXPECT_EQ(info.GCMID, "g");
  EXPECT_EQ(info.UniqueID, "u-1");
  EXPECT_EQ(info.TCPTransfersPort, 8502);
  EXPECT_EQ(info.LoginMethod, ELM_Impersonation);

  // Missing keys give the container's defaults.
  TRtcValue partial;
  partial.newRecord().setInteger("major", 1);
  info.FromValue(partial);
  EXPECT_EQ(info.Major, 1);
  EXPECT_EQ(info.Minor, 0);
  EXPECT_EQ(info.PlatformName, "");
  EXPECT_EQ(info.Platform, pfWindows);
  EXPECT_EQ(info.TCPTransfersPort, 0);

  TRtcValue not_a_record;
  not_a_record.setInteger(1);
  EXPECT_THROW(info.FromValue(not_a_record), platform::rtl::EConvertError);
}

TEST(TWFSCommon, ChannelRoutinesUseAFreshCipherPerBody) {
  std::vector<std::uint8_t> body{'a', 'b', 'c'};
  EncryptChannelData(body, "abc");
  EXPECT_EQ(body, (std::vector<std::uint8_t>{0x46, 0x6C, 0x83}));
  EncryptChannelData(body, "");
  EXPECT_EQ(body, (std::vector<std::uint8_t>{0x46, 0x6C, 0x83})) << "empty key: unchanged";
  DecryptChannelData(body, "abc");
  EXPECT_EQ(body, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  std::string s = "abc";
  EncryptChannelData(s, "abc");
  EncryptChannelData(s, "abc");  // a second body starts from the key again
  std::string expected = "\x46\x6C\x83";
  EncryptChannelData(expected, "abc");
  EXPECT_EQ(s, expected);
  DecryptChannelData(s, "abc");
  DecryptChannelData(s, "abc");
  EXPECT_EQ(s, "abc");
}

}  // namespace
}  // namespace twp
