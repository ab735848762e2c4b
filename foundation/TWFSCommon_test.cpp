#include "foundation/TWFSCommon.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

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

// ---- The TCP channel's cipher filter, against the openssl command line.

// Runs `command` and answers what it printed.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

// What openssl makes of the channel's parameters: the key from
// `openssl kdf ... PBKDF2` and the cipher from `openssl enc -aes-256-ctr`,
// each key stream starting at the IV text's bytes 16 to 31.
class OpenSslChannel {
 public:
  explicit OpenSslChannel(const std::string& key_text) {
    std::string key = Shell("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt pass:'" + key_text +
                            "' -kdfopt hexsalt: -kdfopt iter:2048 PBKDF2");
    for (const char c : key) {
      if (std::isxdigit(static_cast<unsigned char>(c))) key_hex_ += static_cast<char>(std::tolower(c));
    }
    iv_hex_ = ToHex(std::string_view(kTCPIVTextDefault).substr(16, 16));
  }
  bool Available() const { return key_hex_.size() == 64; }

  // `plain` enciphered as one key stream from the IV.
  std::string Encipher(const std::string& plain) const {
    char path[] = "/tmp/twp-ctr-XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    { std::ofstream(path, std::ios::binary) << plain; }
    const std::string out =
        Shell("openssl enc -aes-256-ctr -nosalt -K " + key_hex_ + " -iv " + iv_hex_ + " -in " + path);
    unlink(path);
    return out;
  }

 private:
  std::string key_hex_;
  std::string iv_hex_;
};

std::string Sent(TTWFSIntercept& filter, std::string bytes) {
  filter.Send(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  return bytes;
}
std::string Received(TTWFSIntercept& filter, std::string bytes, bool continues = false) {
  filter.Receive(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), continues);
  return bytes;
}

class TTWFSInterceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_.Available()) << "the openssl command line (with its kdf command) is needed: scripts/install-deps.sh";
  }
  OpenSslChannel start_{kTCPStartKeyDefault};
};

TEST_F(TTWFSInterceptTest, ClearUntilStartedThenEveryBufferFromTheIV) {
  TTWFSIntercept filter;
  EXPECT_TRUE(filter.NoEncryption());
  EXPECT_EQ(Sent(filter, "OK\r\n"), "OK\r\n");
  EXPECT_EQ(Received(filter, "OK\r\n"), "OK\r\n");

  filter.StartCrypto();
  EXPECT_FALSE(filter.NoEncryption());
  const std::string ok = start_.Encipher("OK\r\n");
  ASSERT_EQ(ok.size(), 4u);
  EXPECT_EQ(Sent(filter, "OK\r\n"), ok);
  EXPECT_EQ(Sent(filter, "OK\r\n"), ok) << "a second line starts again at the IV";
  EXPECT_EQ(Received(filter, ok), "OK\r\n");
  // A unit that arrived in two reads continues its key stream.
  std::string got = Received(filter, ok.substr(0, 2));
  got += Received(filter, ok.substr(2), true);
  EXPECT_EQ(got, "OK\r\n");
}

TEST_F(TTWFSInterceptTest, AStreamRunsOneKeyStreamWhateverThePieces) {
  std::string plain(40000, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + 7);
  const std::string whole = start_.Encipher(plain);
  ASSERT_EQ(whole.size(), plain.size());
  const std::string ok = start_.Encipher("OK\r\n");

  TTWFSIntercept filter;
  filter.StartCrypto();
  filter.InitStreamTransfer(40000);
  std::string sent = Sent(filter, plain.substr(0, 32768));
  sent += Sent(filter, plain.substr(32768));
  EXPECT_TRUE(sent == whole) << "the second piece continues at byte 32768 of the run";
  // The receiving side counts on its own; a read that reaches past the end
  // is split there and the rest starts again at the IV.
  std::string got = Received(filter, whole.substr(0, 100));
  got += Received(filter, whole.substr(100, 39000));
  got += Received(filter, whole.substr(39100) + ok);
  EXPECT_TRUE(got == plain + "OK\r\n");
  filter.ResetStreamTransfer();

  // A stream of size 0 ciphers nothing: buffers stay on their own.
  filter.InitStreamTransfer(0);
  filter.ResetStreamTransfer();
  EXPECT_EQ(Sent(filter, "OK\r\n"), ok);
}

TEST_F(TTWFSInterceptTest, ReKeyingRestartsBothDirectionsUnderTheNewKey) {
  const OpenSslChannel session("session-key-7");
  ASSERT_TRUE(session.Available());
  TTWFSIntercept filter;
  filter.StartCrypto();
  filter.InitStreamTransfer(1000);
  (void)Sent(filter, std::string(10, 'a'));
  (void)Received(filter, std::string(10, 'a'));
  filter.ResetStreamTransfer();

  filter.SetKey("session-key-7");
  const std::string ok = session.Encipher("OK\r\n");
  EXPECT_EQ(Sent(filter, "OK\r\n"), ok);
  EXPECT_EQ(Received(filter, ok), "OK\r\n");
  filter.InitStreamTransfer(6);
  EXPECT_EQ(Sent(filter, "abcdef"), session.Encipher("abcdef"));
  std::string got = Received(filter, session.Encipher("abc"));
  got += Received(filter, session.Encipher("abcdef").substr(3));
  EXPECT_EQ(got, "abcdef");

  // A later StartCrypto goes back to the start key.
  filter.ResetStreamTransfer();
  filter.StartCrypto();
  EXPECT_EQ(Sent(filter, "OK\r\n"), start_.Encipher("OK\r\n"));
}

}  // namespace
}  // namespace twp
