/*
 * Checks the shared types against fixed wire values and the channel ciphers against independent
 * results. Records are compared both as encoded text and key by key, and version tests are tried
 * on both sides of their thresholds. For the TCP filter, the openssl command line supplies the
 * expected bytes, so those tests need it installed. Parallel stream filters are instead compared
 * with a second filter that takes the same bytes piece by piece, first in memory and then over a
 * local connection whose server echoes what it received.
 */
#include "foundation/TWFSCommon.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/net/TcpServer.h"
#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcValue.h"
#include "platform/rtl/SysUtils.h"

namespace twp {
namespace {

using platform::rtc::RtcToCode;
using platform::rtc::TRtcRecord;
using platform::rtc::TRtcValue;
using platform::rtc::TRtcValueTypes;

// Peers exchange these numbers, so a failure here means an enumerator was moved or inserted. The
// directory list numbers just its first entry, which is why values from its middle and end are
// checked: one insertion shifts all that follow.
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
  // Pins the one-byte underlying type as well as the values.
  EXPECT_EQ(sizeof(EDeltaState), 1u);
}

TEST(TWFSCommon, SetErrorStoresTextsOnlyForSingleFlags) {
  TIOResultDetails d;
  d.SetError(TIOResultDetails::kSetNTFS, "denied");
  EXPECT_EQ(d.ErrorsMask, 4);
  EXPECT_EQ(d.SetNTFSError, "denied");
  EXPECT_TRUE(d.HasSetNTFSError());
  EXPECT_FALSE(d.HasRenameError());
  // 3 is kRename plus kSetAttrib. The mask goes from 4 to 4 | 3 = 7, yet neither of the two texts
  // may appear, since the value equals no single flag.
  d.SetError(3, "both");  // combined flags: the mask gains them, no text is stored
  EXPECT_EQ(d.ErrorsMask, 7);
  EXPECT_EQ(d.RenameError, "");
  EXPECT_EQ(d.SetAttribError, "");
  d.SetError(0, "nothing");
  EXPECT_EQ(d.ErrorsMask, 7);
  // The flag alone, without a text: HasCreateDirError looks at the mask, so it is true while
  // CreateDirError stays empty.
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
  // The encoded text shows keys, kinds and order at once; lookups by key would not notice two
  // fields written in a different order. The texts are present though empty.
  EXPECT_EQ(RtcToCode(v),
            "RE=9;errors:I=;rename:W=;setcreated:W=;setmodified:W=;setaccessed:W=;setattrib:W=;"
            "setntfs:W=;createhash:W=;createdir:W=;");
  d.SetError(TIOResultDetails::kRename, "r");
  // The two escaped bytes are one accented letter in UTF-8, so the round trip below also covers
  // text outside ASCII.
  d.SetError(TIOResultDetails::kDateCreated, "c\xC3\xA9");
  d.SetError(TIOResultDetails::kDateModified, "m");
  d.SetError(TIOResultDetails::kDateAccessed, "a");
  d.SetError(TIOResultDetails::kSetAttrib, "t");
  d.SetError(TIOResultDetails::kSetNTFS, "n");
  d.SetError(TIOResultDetails::kCreateHash, "h");
  d.SetError(TIOResultDetails::kCreateDir, "d");
  TRtcRecord rec;
  d.ToRecord(rec);
  // All eight flags were set one by one: 1 + 2 + 4 + 8 + 16 + 32 + 64 + 128 = 255.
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
  // Each field has a key of its own, both ways.
  struct Field {
    std::int32_t flag;
    const char* key;
    std::string TIOResultDetails::*text;
  };
  // Pairs each key with its member through a member pointer, so both loops below can walk the same
  // table. A new text field needs a row here to be covered.
  const Field fields[] = {
      {TIOResultDetails::kRename, "rename", &TIOResultDetails::RenameError},
      {TIOResultDetails::kDateCreated, "setcreated", &TIOResultDetails::DateCreatedError},
      {TIOResultDetails::kDateModified, "setmodified", &TIOResultDetails::DateModifiedError},
      {TIOResultDetails::kDateAccessed, "setaccessed", &TIOResultDetails::DateAccessedError},
      {TIOResultDetails::kSetAttrib, "setattrib", &TIOResultDetails::SetAttribError},
      {TIOResultDetails::kSetNTFS, "setntfs", &TIOResultDetails::SetNTFSError},
      {TIOResultDetails::kCreateHash, "createhash", &TIOResultDetails::CreateHashError},
      {TIOResultDetails::kCreateDir, "createdir", &TIOResultDetails::CreateDirError},
  };
  // Filled by hand and not through ToRecord: if both routines had the same two keys swapped, a
  // round trip would still succeed, while this record would expose it.
  TRtcRecord by_key;
  // Eight texts follow but the mask says 3, which shows that FromRecord takes the mask from its
  // key and does not derive it from the texts.
  by_key.setInteger("errors", 3);
  for (const Field& f : fields) {
    EXPECT_EQ(rec.asWideString(f.key), d.*f.text) << f.key;
    by_key.setWideString(f.key, std::string("text of ") + f.key);
  }
  TIOResultDetails read;
  read.FromRecord(by_key);
  EXPECT_EQ(read.ErrorsMask, 3);
  for (const Field& f : fields) EXPECT_EQ(read.*f.text, std::string("text of ") + f.key) << f.key;

  TIOResultDetails empty;
  // Starts from a used object, so the test fails if an absent key left the old mask or text in
  // place.
  empty.SetError(1, "stale");
  empty.FromRecord(TRtcRecord());
  EXPECT_EQ(empty.ErrorsMask, 0);
  EXPECT_EQ(empty.RenameError, "");
}

// Builds the version by way of FromValue, so the version tests also depend on the record keys. The
// build number of 999 must not lift a version over a threshold, and the keys left out take their
// defaults.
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
  // Minor and release are 0, below most thresholds, so these passes come from the major alone.
  // Linux is neither of the two platforms that the bound tests ask for.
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
  // If the major were compared as an unsigned number, -1 would become a huge value and pass.
  EXPECT_FALSE(Version(-1, 99, 99).IsAtLeast1_0_12()) << "signed comparison";

  // The reverse of 2.0.0: minor 9 is above the minor of each threshold, but major 0 has to fail
  // them all.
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

// Each test at its threshold and just below it, so that a threshold changed
// (or two swapped) fails.
TEST(TWFSCommon, EachVersionTestHoldsAtItsThresholdAndNotBelow) {
  struct Case {
    const char* name;
    bool (TTWFSVersionInfo::*test)() const;
    int minor;
    int release;
    int platform;  // the one platform it is bound to; -1: any
  };
  const Case cases[] = {
      {"1.0.12", &TTWFSVersionInfo::IsAtLeast1_0_12, 0, 12, -1},
      {"Windows 1.0.25", &TTWFSVersionInfo::IsWindowsAtLeast1_0_25, 0, 25, pfWindows},
      {"1.1.1", &TTWFSVersionInfo::IsAtLeast1_1_1, 1, 1, -1},
      {"1.2.4", &TTWFSVersionInfo::IsAtLeast1_2_4, 2, 4, -1},
      {"1.3.10", &TTWFSVersionInfo::IsAtLeast1_3_10, 3, 10, -1},
      {"1.0.25", &TTWFSVersionInfo::IsAtLeast1_0_25, 0, 25, -1},
      {"1.0.30", &TTWFSVersionInfo::IsAtLeast1_0_30, 0, 30, -1},
      {"Android 1.3.11", &TTWFSVersionInfo::IsAndroidAtLeast1_3_11, 3, 11, pfAndroid},
      {"Windows 1.3.11", &TTWFSVersionInfo::IsWindowsAtLeast1_3_11, 3, 11, pfWindows},
      {"1.3.21", &TTWFSVersionInfo::IsAtLeast1_3_21, 3, 21, -1},
      {"1.5.0", &TTWFSVersionInfo::IsAtLeast1_5_0, 5, 0, -1},
      {"1.7.0", &TTWFSVersionInfo::IsAtLeast1_7_0, 7, 0, -1},
  };
  for (const Case& c : cases) {
    // Unbound tests run as Linux, which shows that they do not quietly ask for Windows or Android.
    const TOSPlatform on = c.platform < 0 ? pfLinux : static_cast<TOSPlatform>(c.platform);
    EXPECT_TRUE((Version(1, c.minor, c.release, on).*c.test)()) << c.name << " at the threshold";
    // The nearest lower version: 1.3.21 becomes 1.3.20. A release of 0 cannot be lowered, so 1.5.0
    // becomes 1.4.9999, which also shows that a large release does not make up for a smaller
    // minor.
    const TTWFSVersionInfo below =
        c.release > 0 ? Version(1, c.minor, c.release - 1, on) : Version(1, c.minor - 1, 9999, on);
    EXPECT_FALSE((below.*c.test)()) << c.name << " just below";
    if (c.platform >= 0) {
      // Picks the platform of the other bound tests, so a Windows test that asked for Android, or
      // the reverse, would be caught.
      const TOSPlatform other = c.platform == pfWindows ? pfAndroid : pfWindows;
      EXPECT_FALSE((Version(1, c.minor, c.release, other).*c.test)()) << c.name << " on another platform";
    }
  }
}

TEST(TWFSCommon, VersionFromValueReadsEveryKey) {
  TRtcValue v;
  TRtcRecord& r = v.newRecord();
  // The texts are stored through three different setters on purpose of coverage: FromValue has to
  // read them all, whichever text kind the record holds.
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
  // Reads into the object filled above. Minor was 5 and Platform was Android, so the zeros and
  // empty texts expected next prove that absent keys overwrite old values.
  info.FromValue(partial);
  EXPECT_EQ(info.Major, 1);
  EXPECT_EQ(info.Minor, 0);
  EXPECT_EQ(info.PlatformName, "");
  EXPECT_EQ(info.Platform, pfWindows);
  EXPECT_EQ(info.TCPTransfersPort, 0);

  // An integer is neither a record nor null, which is the one combination that raises; a null
  // value would read as an empty record.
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
  // Enciphers the known result of the first pass once more. Equality with the doubly enciphered
  // text shows that the second call did not carry on the first one's key stream, and that the
  // string overload agrees with the vector one.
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
  // A failed start gives an empty text, as does a command that prints nothing. The exit status is
  // not reported, so callers have to judge by the output.
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The casts matter where char is signed: byte 0xC3 would otherwise be negative and index outside
// the digit table. It comes out as "c3".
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
  // `key_text` is placed between single quotes in a shell command, so it must not contain a single
  // quote itself.
  explicit OpenSslChannel(const std::string& key_text) {
    std::string key = Shell("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt pass:'" + key_text +
                            "' -kdfopt hexsalt: -kdfopt iter:2048 PBKDF2");
    // openssl prints the key as hex pairs with separators. Keeping just the hex digits leaves 64
    // characters for 32 bytes; if the command is missing or fails, the count differs and Available
    // reports it.
    for (const char c : key) {
      if (std::isxdigit(static_cast<unsigned char>(c))) key_hex_ += static_cast<char>(std::tolower(c));
    }
    iv_hex_ = ToHex(std::string_view(kTCPIVTextDefault).substr(16, 16));
  }
  bool Available() const { return key_hex_.size() == 64; }

  // `plain` enciphered as one key stream from the IV.
  std::string Encipher(const std::string& plain) const {
    // A writable array, because mkstemp puts the real name in place of the X characters. The
    // descriptor is closed straight away, since the file is written and read by name.
    char path[] = "/tmp/twp-ctr-XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    { std::ofstream(path, std::ios::binary) << plain; }
    // The inner block above has ended, so the output stream is closed and its bytes are flushed
    // before openssl opens the file. Counter mode adds no padding, so the result is as long as the
    // input.
    const std::string out =
        Shell("openssl enc -aes-256-ctr -nosalt -K " + key_hex_ + " -iv " + iv_hex_ + " -in " + path);
    unlink(path);
    return out;
  }

 private:
  std::string key_hex_;
  std::string iv_hex_;
};

// Takes the bytes by value because the filter works in place: the caller's text stays as it was
// and the changed copy is returned.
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
  // A fatal assertion in SetUp keeps the test body from running, so a missing openssl shows up as
  // this one message and not as a row of mismatched bytes.
  void SetUp() override {
    ASSERT_TRUE(start_.Available()) << "the openssl command line (with its kdf command) is needed: scripts/install-deps.sh test";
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
  // Without the flag, bytes 2 and 3 would be deciphered with key stream bytes 0 and 1, because
  // outside a transfer a buffer starts again at the IV.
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
  // Pieces of 32768 and 7232 bytes. Outside a transfer the second one would start again at the IV
  // and differ from the single openssl run.
  std::string sent = Sent(filter, plain.substr(0, 32768));
  sent += Sent(filter, plain.substr(32768));
  EXPECT_TRUE(sent == whole) << "the second piece continues at byte 32768 of the run";
  // The receiving side counts on its own; a read that reaches past the end
  // is split there and the rest starts again at the IV.
  std::string got = Received(filter, whole.substr(0, 100));
  got += Received(filter, whole.substr(100, 39000));
  // 39100 bytes are done, so this buffer holds the last 900 of the run and four more. Those four
  // were enciphered from the IV, and they come out right if the split falls exactly after byte
  // 900.
  got += Received(filter, whole.substr(39100) + ok);
  EXPECT_TRUE(got == plain + "OK\r\n");
  filter.ResetStreamTransfer();

  // A stream of size 0 ciphers nothing: buffers stay on their own.
  filter.InitStreamTransfer(0);
  filter.ResetStreamTransfer();
  EXPECT_EQ(Sent(filter, "OK\r\n"), ok);
}

// A stream ciphered in parallel (out of order, in odd chunks) must give the
// bytes, and leave the filter, exactly as the pieces one by one do.
TEST(TTWFSInterceptStream, MatchesThePiecesInAnyOrder) {
  constexpr std::size_t kPiece = 32768;
  struct Case {
    std::int64_t transfer;  // InitStreamTransfer size; 0: none
    std::size_t before;     // stream bytes each direction ciphered first
    std::size_t count;
  };
  // The cases cover a short last piece, one exact piece, earlier bytes that must not matter
  // outside a transfer, a run filled exactly, the same from position 100, a stream that passes the
  // end (100 + 50000 leaves 10100 in the second run), and a run shorter than a piece, repeated two
  // and a half times.
  const Case cases[] = {
      {0, 0, 100000}, {0, 0, kPiece}, {0, 5, 70000},   {40000, 0, 40000},
      {40000, 100, 39900}, {40000, 100, 50000}, {100, 0, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.transfer << " " << c.before << " " << c.count);
    TTWFSIntercept pieces;
    TTWFSIntercept parallel;
    for (TTWFSIntercept* f : {&pieces, &parallel}) {
      f->StartCrypto();
      if (c.transfer > 0) f->InitStreamTransfer(c.transfer);
      (void)Sent(*f, std::string(c.before, 'b'));
      (void)Received(*f, std::string(c.before, 'b'));
    }
    std::string plain(c.count, '\0');
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13 + 1);

    std::string sent = plain;
    std::string received = plain;
    auto* sent_bytes = reinterpret_cast<std::uint8_t*>(sent.data());
    auto* received_bytes = reinterpret_cast<std::uint8_t*>(received.data());
    for (std::size_t off = 0; off < c.count; off += kPiece) {
      const std::size_t n = std::min(kPiece, c.count - off);
      pieces.Send(sent_bytes + off, n);
      // Receives the piece as two reads, the second marked as continuing. Outside a transfer that
      // flag keeps the piece on one key stream; inside one the position does so by itself.
      pieces.Receive(received_bytes + off, n / 2, false);
      pieces.Receive(received_bytes + off + n / 2, n - n / 2, true);
    }

    // Asking for the streams already moves both directions of `parallel` to the end, although no
    // byte has been ciphered yet.
    const auto send_stream = parallel.SendStream(static_cast<std::int64_t>(c.count), kPiece);
    const auto receive_stream = parallel.ReceiveStream(static_cast<std::int64_t>(c.count), kPiece);
    ASSERT_TRUE(send_stream && receive_stream);
    std::string sent2 = plain;
    std::string received2 = plain;
    constexpr std::size_t kChunk = 7001;
    for (std::size_t left = c.count; left > 0;) {
      // Walks from the back: for 100000 bytes the first offset is 14 * 7001 = 98014 with 1986
      // bytes left, and full chunks follow down to 0. As 7001 does not divide 32768, chunks also
      // straddle the ends of pieces.
      const std::size_t off = (left - 1) / kChunk * kChunk;
      send_stream->Apply(static_cast<std::int64_t>(off), reinterpret_cast<std::uint8_t*>(sent2.data()) + off,
                         left - off);
      receive_stream->Apply(static_cast<std::int64_t>(off),
                            reinterpret_cast<std::uint8_t*>(received2.data()) + off, left - off);
      left = off;
    }
    EXPECT_TRUE(sent2 == sent);
    EXPECT_TRUE(received2 == received);
    // Both filters go on alike: a new buffer, and the rest of a unit.
    EXPECT_EQ(Sent(parallel, "tail"), Sent(pieces, "tail"));
    // The flag makes this depend on where the cipher itself was left. After exactly one piece
    // outside a transfer it has to go on at byte 32768, not at the IV.
    EXPECT_EQ(Received(parallel, "more", true), Received(pieces, "more", true));
  }
  TTWFSIntercept clear;
  EXPECT_EQ(clear.SendStream(10, kPiece), nullptr) << "a clear channel needs no filtering";
}

// Over a real connection, a stream long enough to be ciphered on several
// threads: the wire carries exactly what the pieces one by one give, and the
// same wire bytes sent back are deciphered to the original.
TEST(TTWFSInterceptStream, ALongStreamOnTheWireIsWhatThePiecesGive) {
  constexpr std::size_t kPiece = platform::net::TcpConnection::kPieceSize;
  // 5 MiB plus 12345 bytes, which is 5255225.
  constexpr std::int64_t kSize = (std::int64_t{5} << 20) + 12345;
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(kSize));
  // The added i / 4099 shifts the pattern slowly, so blocks swapped or repeated at a regular
  // distance would not go unnoticed.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);

  std::mutex mutex;
  std::vector<std::uint8_t> wire;  // guarded by mutex
  platform::net::TcpServer server;
  // No filter on this side: the wire bytes as they are, and back.
  server.SetHandlers(nullptr, [&](platform::net::TcpConnection& c) {
    platform::rtl::TMemoryStream data;
    c.ReadStream(data, kSize);
    {
      // The copy is stored before the echo is written. Once the client has read the whole echo,
      // `wire` therefore belongs to the current round; the mutex covers the access from two
      // threads.
      const std::lock_guard<std::mutex> hold(mutex);
      wire = data.Bytes();
    }
    // Back to the first byte, so that the echo sends the whole stream.
    data.SetPosition(0);
    c.WriteStream(data, kSize);
  });
  server.Start();

  for (const bool transfer : {false, true}) {
    SCOPED_TRACE(transfer ? "one stream transfer" : "every piece from the IV");
    TTWFSIntercept reference;
    reference.StartCrypto();
    if (transfer) reference.InitStreamTransfer(kSize);
    std::vector<std::uint8_t> expected = plain;
    for (std::size_t off = 0; off < expected.size(); off += kPiece) {
      reference.Send(expected.data() + off, std::min(kPiece, expected.size() - off));
    }

    auto client = platform::net::TcpConnection::Connect("127.0.0.1", server.LocalPort());
    auto filter = std::make_unique<TTWFSIntercept>();
    // Ownership goes to the connection in the next step, so this reference is kept to set the key
    // and the transfer size; it is valid as long as the connection holds the filter.
    TTWFSIntercept& f = *filter;
    client->SetIntercept(std::move(filter));
    f.StartCrypto();
    // One call covers both ways: sending uses up one run and the echo another, each counted on its
    // own.
    if (transfer) f.InitStreamTransfer(kSize);
    platform::rtl::TMemoryStream source(plain);
    client->WriteStream(source, kSize);
    platform::rtl::TMemoryStream back;
    client->ReadStream(back, kSize);
    {
      const std::lock_guard<std::mutex> hold(mutex);
      EXPECT_TRUE(wire == expected);
    }
    // The server returns the enciphered bytes as they came. They decipher to the original because
    // both directions use the same key and IV and the echo starts its own count at 0.
    EXPECT_TRUE(back.Bytes() == plain);
  }
  server.Stop();
}

TEST_F(TTWFSInterceptTest, ReKeyingRestartsBothDirectionsUnderTheNewKey) {
  const OpenSslChannel session("session-key-7");
  ASSERT_TRUE(session.Available());
  TTWFSIntercept filter;
  filter.StartCrypto();
  // Ten bytes each way leave both directions in the middle of a run, so the checks after the new
  // key would fail if an old position or cipher survived.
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
  // Three bytes, then the other three without the continuing flag: inside the transfer of 6 the
  // position alone carries the key stream over.
  std::string got = Received(filter, session.Encipher("abc"));
  got += Received(filter, session.Encipher("abcdef").substr(3));
  EXPECT_EQ(got, "abcdef");

  // A later StartCrypto goes back to the start key.
  filter.ResetStreamTransfer();
  // SetKey did not replace the stored start key text, so the first key can be derived again after
  // a session key was in use.
  filter.StartCrypto();
  EXPECT_EQ(Sent(filter, "OK\r\n"), start_.Encipher("OK\r\n"));
}

}  // namespace
}  // namespace twp
