/*
 * Exercises the settings functions against a real registry store on disk, in a temporary state
 * folder that the fixture makes for each test and removes after it. Tests plant values through
 * Key(), as an installer would, call the service's functions, and then check the result, the
 * stored values or the raw store file. The drive map, the registry log callback and the state
 * folder variable belong to the whole process, so the fixture puts them back after each test. Some
 * tests go below the interface: they damage the store file, change it from a forked process, or
 * call from an impersonating thread.
 */
#include "server/ServiceSettings.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/DateTimeUtils.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Identity.h"
#include "platform/win/PathMapper.h"
#include "platform/win/RegistryStore.h"
#include "platform/win/StateFolder.h"
#include "platform/win/WinError.h"

namespace twp {
namespace {

using namespace platform::win;
namespace rtl = platform::rtl;

// Gives each test its own state folder, which starts without a store. A test that never calls
// Key() and saves nothing therefore sees the service as it is before any setting exists.
class ServiceSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/twp-settings-XXXXXX";
    // A fatal failure here makes gtest skip the test body, so no test goes on without a folder of
    // its own.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("TIDEWELLPERCH_HOME", home_.c_str(), 1);
    // Swallows the registry's reports, since many tests store bad values on purpose. The test that
    // counts reports installs its own callback over this one.
    SetRegistryLogCallback([](const std::string&, bool) {});
  }
  void TearDown() override {
    // One test changes the drive map. The empty text brings back the default, C: at the root, on
    // which WindowsForm relies.
    SetDriveMap("");
    // The callback of the report test refers to a vector local to that test, which is already
    // destroyed here, so it must not stay installed for the next test.
    SetRegistryLogCallback(nullptr);
    ::unsetenv("TIDEWELLPERCH_HOME");
    std::system(("rm -rf " + home_).c_str());
  }

  // The settings key as the installer would leave it.
  static std::unique_ptr<TTWWideRegistry> Key() {
    // The 32-bit view is the one the service reads; values written to another view would not be
    // the service's settings.
    auto reg = TTWWideRegistry::Create32();
    reg->SetRootKey(HKEY_LOCAL_MACHINE);
    // True creates the key when it is missing, so merely calling Key() changes the store. Tests of
    // the state without a key must not call it first.
    EXPECT_TRUE(reg->OpenKey(kSettingsKeyPath, true));
    return reg;
  }

  // The single file that holds all of HKEY_LOCAL_MACHINE. Tests use it to look at, damage or
  // remove the store behind the registry's back.
  std::string StorePath() const { return RegistryFolderPath() + "/HKEY_LOCAL_MACHINE.reg"; }
  // A native path under the default drive map (C=/) as a Windows name.
  static std::string WindowsForm(std::string native) {
    for (char& c : native)
      if (c == '/') c = '\\';
    // With C: mapped to the root, the drive letter only has to be put in front: "/tmp/x" becomes
    // "C:\tmp\x".
    return "C:" + native;
  }
  // Reads the bytes unchanged, so that two readings can be compared exactly. A file that cannot be
  // opened gives empty text, not an error.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string home_;
};

TEST_F(ServiceSettingsTest, NoKeyGivesTheDefaults) {
  TTWFSConfigRecord rec;
  // The fields start with values that differ from the defaults, so the checks show that Load
  // overwrites them and does not just leave a new record alone.
  rec.TWMS_Address = "stale";
  rec.DeviceID = "device";
  rec.ResetPasswordToBlank = true;
  rec.Load();
  EXPECT_EQ(rec.TWMS_Address, "");
  EXPECT_EQ(rec.TWMS_Port, 8100);
  EXPECT_EQ(rec.LocalPassword, "");
  EXPECT_EQ(rec.TWFS_Port, 8080);
  EXPECT_EQ(rec.MaxHashCacheSize, 0);
  EXPECT_EQ(rec.DeviceID, "");
  EXPECT_TRUE(rec.ResetPasswordToBlank) << "fields that are not stored stay";
  EXPECT_TRUE(IsPRTPWanted());
  // Output flags start as the opposite of the expected answer here and below, so a function that
  // forgets to set its flag fails the test.
  bool admins = true;
  EXPECT_FALSE(GetImpersonateSettings(admins));
  EXPECT_FALSE(admins);
  EXPECT_EQ(GetSandboxFolder(), "");
  bool noUpdate = true;
  EXPECT_EQ(GetLastUpdateCheck(noUpdate), -1);
  EXPECT_FALSE(noUpdate);
  // A store that was never written counts as an empty one, not as a damaged one, so a fresh
  // machine reports no problem.
  EXPECT_EQ(GetSettingsStoreStatus(), 0u);
}

TEST_F(ServiceSettingsTest, NumbersThatDoNotParseGiveTheirDefault) {
  struct Case {
    const char* text;
    std::int32_t port;
    const char* why;
  };
  // Load checks only that the text is a 32-bit number, not that it is a usable port, hence -5
  // comes through. 2147483648 is one more than the largest signed 32-bit value, so it counts as
  // unparsable and gives 8080.
  const Case cases[] = {
      {"8443", 8443, "a plain number"},
      {"  81", 81, "leading blanks are allowed"},
      {"81 ", 8080, "trailing text is not"},
      {"abc", 8080, "not a number"},
      {"", 8080, "empty"},
      {"-5", -5, "a sign is a number"},
      {"2147483648", 8080, "above 32 bits"},
      {"0x50", 8080, "no hexadecimal"},
  };
  for (const Case& c : cases) {
    Key()->WriteString("TWFS_Port", c.text);
    TTWFSConfigRecord rec;
    rec.Load();
    EXPECT_EQ(rec.TWFS_Port, c.port) << c.why;
  }
  // Twenty nines exceed the largest signed 64-bit value, about 9.2 * 10^18. The result must be the
  // default 0, not a clipped or wrapped number.
  Key()->WriteString("MaxHashCacheSize", "99999999999999999999");
  TTWFSConfigRecord rec;
  rec.Load();
  EXPECT_EQ(rec.MaxHashCacheSize, 0) << "above 64 bits";
}

TEST_F(ServiceSettingsTest, ServerBoundsReadTheirValuesOrKeepTheirDefaults) {
  Key()->WriteString("MaxSessionsPerAddress", "50");
  Key()->WriteString("MinBodyRate", "0");
  // The limits are unsigned, so a careless conversion would turn -1 into 4294967295 and in effect
  // lift the bound.
  Key()->WriteString("MaxConnections", "-1");
  Key()->WriteString("PreLogonMaxValues", "many");
  TServerLimits limits;
  limits.Load();
  EXPECT_EQ(limits.MaxSessionsPerAddress, 50u);
  EXPECT_EQ(limits.MinBodyRate, 0u) << "0 turns the bound off";
  EXPECT_EQ(limits.MaxConnections, 10000u) << "a negative number gives the default";
  EXPECT_EQ(limits.PreLogonMaxValues, 10000u) << "not a number";
  EXPECT_EQ(limits.MaxInFlightMB, 1024u) << "absent";
  EXPECT_EQ(limits.PreLogonSessionLive, 120u);
}

TEST_F(ServiceSettingsTest, SaveWritesOnlyWhatTheRulesAllow) {
  TTWFSConfigRecord rec;
  rec.TWMS_Address = "twms.example";
  rec.TWMS_Port = 8200;
  rec.TWFS_Port = 9090;
  // Cut to 32 bits, 5000000000 would come back as 705032704, so this value shows that the full 64
  // bits are stored and parsed.
  rec.MaxHashCacheSize = 5000000000;
  rec.LocalPassword = PasswordHash("pw");
  ASSERT_TRUE(rec.Save());

  TTWFSConfigRecord loaded;
  loaded.Load();
  EXPECT_EQ(loaded.TWMS_Address, "twms.example");
  EXPECT_EQ(loaded.TWMS_Port, 8200);
  EXPECT_EQ(loaded.TWFS_Port, 9090);
  EXPECT_EQ(loaded.MaxHashCacheSize, 5000000000) << "above 2^32 round-trips";
  EXPECT_EQ(loaded.LocalPassword, PasswordHash("pw"));

  // Each number lies just outside what Save writes: ports must be above 0, the cache limit must be
  // 0 or more. The empty host name is the exception and does replace the stored one.
  TTWFSConfigRecord partial;
  partial.TWMS_Address = "";
  partial.TWMS_Port = 0;
  partial.TWFS_Port = -1;
  partial.MaxHashCacheSize = -1;
  ASSERT_TRUE(partial.Save());
  loaded.Load();
  EXPECT_EQ(loaded.TWMS_Address, "") << "the host name is always written";
  EXPECT_EQ(loaded.TWMS_Port, 8200) << "port 0 leaves the stored port";
  EXPECT_EQ(loaded.TWFS_Port, 9090);
  EXPECT_EQ(loaded.MaxHashCacheSize, 5000000000);
  EXPECT_EQ(loaded.LocalPassword, PasswordHash("pw")) << "an empty password leaves the hash";

  // Without this flag an empty LocalPassword means "leave the hash alone", so the flag is the only
  // way for Save to blank a password.
  partial.ResetPasswordToBlank = true;
  ASSERT_TRUE(partial.Save());
  loaded.Load();
  EXPECT_EQ(loaded.LocalPassword, "") << "reset to blank stores an empty hash";
  // Blanking keeps the value with empty text; it does not delete it. Reading LocalHash alone would
  // not tell the two apart.
  EXPECT_TRUE(Key()->ValueExists("LocalHash"));
}

TEST_F(ServiceSettingsTest, PasswordHash) {
  // Empty text is not hashed, so a blank password is stored as an empty LocalHash and not as the
  // MD5 of nothing.
  EXPECT_EQ(PasswordHash(""), "");
  EXPECT_EQ(PasswordHash("secret"), "5EF50BDFAEBA5BE9DABDC9804099A663");
  // The replacement works on characters, not on UTF-8 bytes: "ä" takes two bytes but gives a
  // single "?".
  EXPECT_EQ(PasswordHash("pässword"), PasswordHash("p?ssword")) << "characters above 127 become ?";
  // Such a character is a surrogate pair in UTF-16, and each half becomes its own "?", hence two
  // of them.
  EXPECT_EQ(PasswordHash("a𝄞"), PasswordHash("a??")) << "a character outside the BMP is two";
  EXPECT_EQ(PasswordHash("a\x7f"), "2701A2099C50935C0A97F9A41E72A492") << "127 itself is kept";
}

TEST_F(ServiceSettingsTest, ClearPasswordBecomesTheHashAndLeavesNoTrace) {
  // An older hash is in place, so the test shows that the clear password replaces it.
  Key()->WriteString("LocalHash", "OLD");
  Key()->WriteString("Password_Clear", "TopSecret-123");
  EXPECT_TRUE(PrepareDataFolder()) << "a new password was taken";
  struct stat st {};
  EXPECT_EQ(::stat((home_ + "/data/Velmorix/TWFS").c_str(), &st), 0) << "the data folder is made";
  EXPECT_EQ(GetDataFolder(), WindowsForm(home_) + "\\data\\Velmorix\\TWFS\\");
  auto reg = Key();
  EXPECT_FALSE(reg->ValueExists("Password_Clear"));
  EXPECT_EQ(reg->ReadString("LocalHash"), PasswordHash("TopSecret-123"));
  // Searches the raw file, because a value that is gone through the registry interface could still
  // have its text on disk.
  EXPECT_EQ(ReadFile(StorePath()).find("TopSecret"), std::string::npos);
  // Working and backup copies beside the store could keep the clear password after the store
  // itself has lost it, so none of these may be left behind.
  for (const char* leftover : {"/HKEY_LOCAL_MACHINE.reg~", "/.HKEY_LOCAL_MACHINE.reg.tmp", "/HKEY_LOCAL_MACHINE.bak"})
    EXPECT_NE(::stat((RegistryFolderPath() + leftover).c_str(), &st), 0) << leftover;

  // An empty clear password must not blank the existing hash. It is removed, and the answer is
  // False because no password was taken.
  reg->WriteString("Password_Clear", "");
  EXPECT_FALSE(PrepareDataFolder()) << "no password taken";
  EXPECT_FALSE(reg->ValueExists("Password_Clear")) << "an empty clear password is only removed";
  EXPECT_EQ(reg->ReadString("LocalHash"), PasswordHash("TopSecret-123"));
  EXPECT_FALSE(PrepareDataFolder()) << "nothing to take";
}

TEST_F(ServiceSettingsTest, DataFolderIsAWindowsNameBelowTheStateFolder) {
  struct Case {
    std::string drive_map;
    std::string folder;
    bool made;
    const char* why;
  };
  // Where several drives hold the folder, the deepest mapping wins: with C=/ and D= the state
  // folder, the name starts at D:. In the last row no drive reaches the folder, so it has no
  // Windows name and is not created, yet this must not raise or stop the password conversion.
  const Case cases[] = {
      {"", WindowsForm(home_) + "\\data\\Velmorix\\TWFS\\", true, "the default map, C: at the root"},
      {"C=/;D=" + home_, "D:\\data\\Velmorix\\TWFS\\", true, "the deepest mapping names it"},
      {"E=" + home_ + "/data", "E:\\Velmorix\\TWFS\\", true, "a drive at the data folder itself"},
      {"C=/nowhere-near", "", false, "no mapping holds the state folder: no name, nothing made"},
  };
  for (const Case& c : cases) {
    // Removes the folder that the previous case made, so the check below tells whether this case
    // creates it.
    std::system(("rm -rf " + home_ + "/data").c_str());
    ASSERT_TRUE(SetDriveMap(c.drive_map)) << c.why;
    // Written anew for each case, since PrepareDataFolder deletes it every time.
    Key()->WriteString("Password_Clear", "pw");
    EXPECT_EQ(GetDataFolder(), c.folder) << c.why;
    EXPECT_NO_THROW(PrepareDataFolder()) << c.why;
    struct stat st {};
    EXPECT_EQ(::stat((home_ + "/data/Velmorix/TWFS").c_str(), &st) == 0, c.made) << c.why;
    EXPECT_EQ(Key()->ReadString("LocalHash"), PasswordHash("pw")) << c.why << ": the password is converted all the same";
    EXPECT_FALSE(Key()->ValueExists("Password_Clear")) << c.why;
  }
}

TEST_F(ServiceSettingsTest, LastUpdateCheckLocalIsTheLocalTimeInTheDefaultFormat) {
  // The local time of a UTC value, worked out by the C library.
  auto local_of = [](TDateTime utc) {
    // A TDateTime counts days, so the distance from the Unix epoch times 86400 gives seconds.
    // Rounding is needed because most times of day are not exact binary fractions; cutting off
    // could lose a second.
    const std::time_t t = static_cast<std::time_t>(std::llround((utc - rtl::kUnixDateDelta) * 86400.0));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    rtl::TDateTimeParts p;
    // The C library counts years from 1900 and months from 0, the date parts count from the year 0
    // and from 1.
    p.year = tm.tm_year + 1900;
    p.month = tm.tm_mon + 1;
    p.day = tm.tm_mday;
    p.hour = tm.tm_hour;
    p.minute = tm.tm_min;
    p.second = tm.tm_sec;
    TDateTime local = 0;
    EXPECT_TRUE(rtl::TryEncodeDateTime(p, local));
    return local;
  };
  // The UTC value whose local time is midnight on 2023-07-01.
  std::tm midnight{};
  // 123 is the year 2023 and month 6 is July, by the same C conventions.
  midnight.tm_year = 123;
  midnight.tm_mon = 6;
  midnight.tm_mday = 1;
  // Lets mktime work out whether daylight saving applies on that day in the zone of the machine
  // running the test.
  midnight.tm_isdst = -1;
  const TDateTime utc_of_local_midnight = rtl::kUnixDateDelta + static_cast<double>(std::mktime(&midnight)) / 86400.0;

  // The expected text uses the same process-wide format settings as the service, so the test does
  // not depend on one fixed date format.
  const rtl::TFormatSettings& fs = TDateTimeUtils::DTFormatSettings();
  struct Case {
    TDateTime utc;
    std::string format;
    const char* why;
  };
  // The first time is 12:34:56 UTC on day 45000. Its 56 seconds keep it away from local midnight
  // in any zone whose offset is in whole minutes, so the time part is always expected there.
  const Case cases[] = {
      {45000.0 + (12 * 3600 + 34 * 60 + 56) / 86400.0, fs.ShortDateFormat + " " + fs.LongTimeFormat,
       "short date and long time of the local time"},
      {utc_of_local_midnight, fs.ShortDateFormat, "at local midnight the time is left out"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetLastUpdateCheck(c.utc)) << c.why;
    EXPECT_EQ(Key()->ReadString("LastUpdateCheckLocal"), rtl::FormatDateTime(c.format, local_of(c.utc), fs)) << c.why;
    bool noUpdate = true;
    // Exact equality of the doubles is intended: the value is kept as 8 bytes, so nothing may be
    // lost by way of a text form.
    EXPECT_EQ(GetLastUpdateCheck(noUpdate), c.utc) << c.why << ": the UTC value is what is read back";
  }
}

TEST_F(ServiceSettingsTest, AccessorsAndTheirTypes) {
  auto reg = Key();
  const std::uint8_t any[3] = {1, 2, 3};
  // Binary data is a type no flag would use, which shows that IsPRTPWanted never looks at the
  // content.
  reg->WriteBinaryData("DisablePRTP", any, 3);
  EXPECT_FALSE(IsPRTPWanted()) << "only the presence counts";
  reg->WriteString("Impersonate", "1");
  reg->WriteString("ImpersonateAdmins", "0");
  bool admins = true;
  EXPECT_TRUE(GetImpersonateSettings(admins));
  EXPECT_FALSE(admins);
  reg->WriteString("SandboxFolder", "C:\\Data");
  EXPECT_EQ(GetSandboxFolder(), "C:\\Data");

  std::string name, hash;
  // In the C++ source each backslash is doubled; the stored name is \\?\C:\m.bin. Backslashes and
  // the question mark must survive the store's file format.
  ASSERT_TRUE(SetMarkerFile("\\\\?\\C:\\m.bin", "ABCDEF"));
  GetMarkerFile(name, hash);
  EXPECT_EQ(name, "\\\\?\\C:\\m.bin");
  EXPECT_EQ(hash, "ABCDEF");

  std::string probe_user, probe_password;
  GetTWMSProbeAccount(probe_user, probe_password);
  EXPECT_EQ(probe_user + "|" + probe_password, "pinguser|dowsetar") << "the defaults";
  reg->WriteString("TWMSProbeUser", "ping2");
  reg->WriteString("TWMSProbePassword", "other");
  GetTWMSProbeAccount(probe_user, probe_password);
  EXPECT_EQ(probe_user + "|" + probe_password, "ping2|other");
  reg->WriteString("TWMSProbePassword", "");
  GetTWMSProbeAccount(probe_user, probe_password);
  EXPECT_EQ(probe_password, "dowsetar") << "an empty password is the default";

  ASSERT_TRUE(SetLastUpdateCheck(45000.5));
  bool noUpdate = true;
  EXPECT_EQ(GetLastUpdateCheck(noUpdate), 45000.5);
  EXPECT_FALSE(noUpdate);
  EXPECT_FALSE(reg->ReadString("LastUpdateCheckLocal").empty());
  reg->WriteInteger("NoUpdate", 1);
  GetLastUpdateCheck(noUpdate);
  EXPECT_TRUE(noUpdate);

  std::string account, password;
  EXPECT_FALSE(ReadServiceAccount(account, password));
  reg->WriteString("ServAccName", "svc");
  reg->WriteString("ServAccPass", "pw");
  EXPECT_TRUE(ReadServiceAccount(account, password));
  EXPECT_EQ(account, "svc");
  EXPECT_EQ(password, "pw");
  EXPECT_TRUE(reg->ValueExists("ServAccName")) << "reading keeps them until the installation is done";
  EXPECT_TRUE(reg->ValueExists("ServAccPass"));
  DeleteServiceAccount();
  EXPECT_FALSE(reg->ValueExists("ServAccName"));
  EXPECT_FALSE(reg->ValueExists("ServAccPass"));
  // An installation without a service account reaches this state too, so deleting absent values
  // must not raise.
  DeleteServiceAccount();  // nothing left to delete

  struct Case {
    const char* why;
    std::function<void()> spoil;
    std::function<void()> read;
    const char* message;
  };
  // The order of the rows matters. NoUpdate is still text when the LastUpdateCheck row runs, and
  // that row expects the complaint about LastUpdateCheck, so it relies on GetLastUpdateCheck
  // reading that value first. In the first row LastUpdateCheck still holds the valid 45000.5
  // written above.
  const Case cases[] = {
      {"NoUpdate stored as text", [&] { reg->WriteString("NoUpdate", "1"); },
       [] { bool n; GetLastUpdateCheck(n); }, "Invalid data type for 'NoUpdate'"},
      {"LastUpdateCheck of 4 bytes", [&] { reg->WriteBinaryData("LastUpdateCheck", any, 3); },
       [] { bool n; GetLastUpdateCheck(n); }, "Invalid data type for 'LastUpdateCheck'"},
      {"a port stored as a dword", [&] { reg->WriteInteger("TWFS_Port", 80); },
       [] { TTWFSConfigRecord r; r.Load(); }, "Invalid data type for 'TWFS_Port'"},
      {"Impersonate stored as a dword", [&] { reg->WriteInteger("Impersonate", 1); },
       [] { bool a; GetImpersonateSettings(a); }, "Invalid data type for 'Impersonate'"},
  };
  for (const Case& c : cases) {
    c.spoil();
    try {
      c.read();
      ADD_FAILURE() << c.why;
    } catch (const platform::rtl::Exception& e) {
      // The handler takes the common base class, so an EWrongSettingType lands here as well. That
      // type only inherits constructors, and the name expected of it is still that of its base.
      EXPECT_STREQ(e.ClassName(), "ERegistryException") << c.why;
      EXPECT_EQ(e.Message(), c.message) << c.why;
    }
  }
}

TEST_F(ServiceSettingsTest, DamagedStoreIsAnErrorNeverTheDefaults) {
  TTWFSConfigRecord rec;
  rec.LocalPassword = PasswordHash("pw");
  ASSERT_TRUE(rec.Save());
  // Leaves a conversion pending, so PrepareDataFolder has something to write and its refusal below
  // means something.
  Key()->WriteString("Password_Clear", "pw2");
  struct Case {
    const char* why;
    std::function<void()> spoil;
    std::function<void()> mend;
    DWORD code;
  };
  const std::string path = StorePath();
  // Taken after both writes, so mending brings back the hash of "pw" as well as the pending clear
  // password.
  const std::string good = ReadFile(path);
  const Case cases[] = {
      {"a corrupt store", [&] { std::ofstream(path, std::ios::app) << "this is not a registry line\n"; },
       [&] { std::ofstream(path, std::ios::trunc) << good; }, ERROR_REGISTRY_CORRUPT},
      {"a store others can write", [&] { ::chmod(path.c_str(), 0666); }, [&] { ::chmod(path.c_str(), 0600); },
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    c.spoil();
    // Read after the damage. The later comparison shows that no failed call, Save included,
    // repaired or replaced the file and so destroyed what could still be rescued from it.
    const std::string before = ReadFile(path);
    std::string problem;
    EXPECT_EQ(GetSettingsStoreStatus(&problem), c.code) << c.why;
    EXPECT_FALSE(problem.empty()) << c.why;
    TTWFSConfigRecord loaded;
    EXPECT_THROW(loaded.Load(), ERegistryException) << c.why;
    EXPECT_THROW(rec.Save(), ERegistryException) << c.why;
    EXPECT_THROW(PrepareDataFolder(), ERegistryException) << c.why;
    bool flag;
    EXPECT_THROW(GetImpersonateSettings(flag), ERegistryException) << c.why;
    EXPECT_THROW(GetSandboxFolder(), ERegistryException) << c.why << ": no sandbox must never be assumed";
    EXPECT_EQ(ReadFile(path), before) << c.why << ": never overwritten";
    // Both ways of mending act on the existing file: rewriting it in place keeps its mode, and the
    // chmod keeps its content.
    c.mend();
    EXPECT_EQ(GetSettingsStoreStatus(), 0u) << c.why;
    loaded.Load();
    // Still the hash of "pw" and not of "pw2": the failed PrepareDataFolder took nothing over. The
    // same record can also be loaded again after a Load that raised.
    EXPECT_EQ(loaded.LocalPassword, PasswordHash("pw")) << c.why;
  }
}

// Load answers from what it read before only while the store is unchanged:
// a change made by another process, a removed store and a damaged one are all
// seen by the very next Load.
TEST_F(ServiceSettingsTest, LoadSeesEveryChangeOfTheStore) {
  TTWFSConfigRecord seed;
  seed.TWFS_Port = 1111;
  seed.TWMS_Address = "first";
  ASSERT_TRUE(seed.Save());
  // The second round may be answered from what the first one read, and must give the same values.
  for (int i = 0; i < 2; ++i) {
    TTWFSConfigRecord rec;
    rec.Load();
    EXPECT_EQ(rec.TWFS_Port, 1111);
    EXPECT_EQ(rec.TWMS_Address, "first");
  }
  // A separate process is needed: its Save cannot touch the values this process remembers, so the
  // parent can learn of the change only from the store.
  const pid_t child = ::fork();
  // The child leaves through _exit, so it neither goes on with the rest of the tests nor flushes
  // output buffers copied from the parent. Its exit code carries the result of Save.
  if (child == 0) {
    TTWFSConfigRecord rec;
    rec.Load();
    rec.TWFS_Port = 2222;
    rec.TWMS_Address = "second";
    ::_exit(rec.Save() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  TTWFSConfigRecord changed;
  changed.Load();
  EXPECT_EQ(changed.TWFS_Port, 2222);
  EXPECT_EQ(changed.TWMS_Address, "second");

  // With the file gone, Load must fall back to the defaults and not go on answering with the
  // remembered 2222.
  ASSERT_EQ(::unlink(StorePath().c_str()), 0);
  TTWFSConfigRecord removed;
  removed.Load();
  EXPECT_EQ(removed.TWFS_Port, 8080);
  EXPECT_EQ(removed.TWMS_Address, "");

  std::ofstream(StorePath(), std::ios::binary | std::ios::trunc) << "not a registry script";
  // Sets the mode the store expects whatever the umask is, so the exception below comes from the
  // content and not from the permissions.
  ASSERT_EQ(::chmod(StorePath().c_str(), 0600), 0);
  TTWFSConfigRecord damaged;
  EXPECT_THROW(damaged.Load(), ERegistryException);
}

TEST_F(ServiceSettingsTest, SettingsRunAsTheServiceFromAnImpersonatingThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to impersonate";
  TTWFSConfigRecord seed;
  seed.TWFS_Port = 9999;
  ASSERT_TRUE(seed.Save());
  TIdentity nobody;
  nobody.uid = nobody.gid = 65534;
  nobody.groups = {65534};
  // Impersonation applies to one thread, so a thread of its own keeps the main thread running as
  // root for the checks that follow.
  std::thread([&] {
    TImpersonation as_nobody(nobody);
    // Inside the lambda a failed ASSERT ends only the lambda; the main thread still goes on to the
    // checks after the join.
    ASSERT_TRUE(as_nobody.Active());
    TTWFSConfigRecord rec;
    EXPECT_NO_THROW(rec.Load());
    EXPECT_EQ(rec.TWFS_Port, 9999);
    rec.TWFS_Port = 7777;
    EXPECT_NO_THROW(rec.Save());
    // Settings access switches to the service identity for its duration. If it did not switch
    // back, the rest of a client's request would run as root.
    EXPECT_EQ(CurrentThreadIdentity().uid, 65534u) << "the impersonation is back after the settings I/O";
  }).join();
  TTWFSConfigRecord rec;
  rec.Load();
  EXPECT_EQ(rec.TWFS_Port, 7777);
  struct stat st {};
  ASSERT_EQ(::stat(StorePath().c_str(), &st), 0);
  // Saving as the impersonated user would have made uid 65534 the owner of the settings file, or
  // failed outright.
  EXPECT_EQ(st.st_uid, 0u) << "written as the service, not as the user";
}


// A value written with another type than the service reads it as is
// reported in the event log once per setting and per value, naming the
// setting and the type it needs, and is read as before: the bound keeps its
// default, the update check's read still fails. Before, MaxInFlightMB as a
// dword was taken for 1024 without a word.
TEST_F(ServiceSettingsTest, AValueOfTheWrongTypeIsReportedOncePerSettingAndValue) {
  std::vector<std::string> reports;
  // Replaces the fixture's silent callback. It refers to the local vector, so it is valid only
  // until this test returns; TearDown removes it.
  SetRegistryLogCallback([&reports](const std::string& text, bool) { reports.push_back(text); });
  auto reg = Key();
  const std::uint8_t bytes[3] = {1, 2, 3};
  // One setting's path through the test: spoil, spoil_again, mend, then spoil once more, with read
  // after each step so that the service notices the state.
  struct Row {
    const char* setting;
    std::function<void()> spoil;        // a value of another type
    std::function<void()> spoil_again;  // another value of another type
    std::function<void()> mend;
    std::function<std::string()> read;  // what the service makes of it
    const char* spoiled;                // what it reads while spoiled
    const char* needs;                  // in the report
  };
  const auto limits = [] {
    TServerLimits l;
    l.Load();
    return std::to_string(l.MaxInFlightMB);
  };
  // Turns both outcomes into text, the value read or the message of the exception, so that one
  // comparison fits rows that raise and rows that fall back to a default.
  const auto update_check = [] {
    bool n = false;
    try {
      return std::to_string(GetLastUpdateCheck(n)) + (n ? " off" : " on");
    } catch (const ERegistryException& e) {
      return e.Message();
    }
  };
  // Each row ends mended, which matters for the last two: both go through GetLastUpdateCheck, so a
  // NoUpdate left as text could add an error of its own to the LastUpdateCheck row.
  const Row rows[] = {
      {"MaxInFlightMB", [&] { reg->WriteInteger("MaxInFlightMB", 8); }, [&] { reg->WriteInteger("MaxInFlightMB", 9); },
       [&] { reg->WriteString("MaxInFlightMB", "8"); }, limits, "1024", "text"},
      {"NoUpdate", [&] { reg->WriteString("NoUpdate", "1"); }, [&] { reg->WriteString("NoUpdate", "yes"); },
       [&] { reg->WriteInteger("NoUpdate", 1); }, update_check, "Invalid data type for 'NoUpdate'",
       "a 32-bit integer"},
      {"LastUpdateCheck", [&] { reg->WriteBinaryData("LastUpdateCheck", bytes, 3); },
       [&] { reg->WriteString("LastUpdateCheck", "today"); }, [&] { reg->DeleteValue("LastUpdateCheck"); },
       update_check, "Invalid data type for 'LastUpdateCheck'", "8 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    const auto about = [&] {
      int n = 0;
      // The name is matched with its quotation marks, so LastUpdateCheck does not also count a
      // report about LastUpdateCheckLocal. Each match adds 1.
      for (const auto& r : reports) n += r.find(std::string("\"") + row.setting + "\"") != std::string::npos;
      return n;
    };
    row.spoil();
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(row.read(), row.spoiled);
    // Has to be an ASSERT: the next line takes the last report, which is undefined when there is
    // none.
    ASSERT_EQ(about(), 1) << "once, not at every read";
    EXPECT_NE(reports.back().find(row.needs), std::string::npos) << reports.back();
    // The type is as wrong as before and only the value differs, so the second report shows that
    // the value counts and not just the setting.
    row.spoil_again();
    (void)row.read();
    (void)row.read();
    EXPECT_EQ(about(), 2) << "a changed value is reported again";
    row.mend();
    (void)row.read();
    EXPECT_EQ(about(), 2) << "a value of the right type is no problem";
    // This is the very value of the first step, already reported then. It must be reported again,
    // because a right value was read in between.
    row.spoil();
    (void)row.read();
    EXPECT_EQ(about(), 3) << "spoiled again after it was mended";
    row.mend();
  }
}

}  // namespace
}  // namespace twp
