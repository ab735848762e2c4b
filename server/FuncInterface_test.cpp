// The machine-information, settings, shadow-copy-session and ransomware-marker
// operations of TAppSrvFunctions, called over the real protocol on
// 127.0.0.1 through the server, on real files and a real settings store; and
// the memory a listing charges for its answer.
#include "server/FuncInterface.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DebugLog.h"
#include "foundation/HashingAlg.h"
#include "foundation/WinVSS.h"
#include "foundation/WindowsInfo.h"
#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcMemoryBudget.h"
#include "platform/win/PathMapper.h"
#include "platform/win/SnapshotProvider.h"
#include "platform/win/StateFolder.h"
#include "server/AppServer_fixture_test.h"
#include "server/FakeTWMS_test.h"
#include "server/LoopbackPort_test.h"
#include "server/ServiceSettings.h"
#include "twp_version.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
using platform::rtc::TRtcFunctionInfo;
using platform::rtc::TRtcRecord;
using platform::rtc::TRtcValue;
using platform::rtc::TRtcValueTypes;
using namespace twp::testing;

// SetUp stores this as the local password, Admin() logs on with it, and the settings tests compare
// the stored hash with PasswordHash of it, so all three must use the same constant.
constexpr char kPassword[] = "Adm1n pw";
// Besides being the logon name for the local password, this is the user under which the
// shadow-copy test creates the copies that the session is then expected to find and free.
constexpr char kLocalUser[] = "$TWPLocalUser$";

using K = TRtcValueTypes;
struct Field {
  const char* name;
  TRtcValueTypes kind;
};

// The fields of a record, in order, with their kinds.
void ExpectFields(const TRtcValue& answer, const std::vector<Field>& fields) {
  const TRtcRecord* record = answer.asRecord();
  ASSERT_NE(record, nullptr) << AnswerText(answer);
  // The counts are compared before the loop so that fields[i] stays in range and a record with
  // extra fields fails too. The order is part of the check: the same fields in another order do
  // not pass.
  ASSERT_EQ(record->Count(), static_cast<int>(fields.size()));
  for (int i = 0; i < record->Count(); ++i) {
    EXPECT_EQ(record->FieldName(i), fields[i].name) << "field " << i;
    EXPECT_EQ(record->isType(fields[i].name), fields[i].kind) << fields[i].name;
  }
}

class FuncInterfaceTest : public ::testing::Test {
 protected:
  // The settings store is real and outlives a single test, so values left by an earlier one are
  // deleted here. Marker tests rely on this to begin with no marker configured, and the settings
  // tests to begin without stored ports or probe account.
  void SetUp() override {
    ResetServerSettings(kPassword);
    for (const char* name : {"TWMS_Port", "TWFS_Port", "MaxHashCacheSize", "MarkerFile", "MarkerFileHash",
                             "TWMSProbeUser", "TWMSProbePassword"}) {
      DeleteSetting(name);
    }
  }

  // A server on the real implementation and a client logged on with the
  // local password (an administrator).
  TTestClient& Admin() {
    // The server is made on first use because it takes the raw pointer in vss_ at that moment. A
    // test that wants shadow copies has to fill vss_ before its first call of Admin(); otherwise
    // the functions are built with a null manager. Later calls return the same logged-on client.
    if (!server_) {
      server_ = std::make_unique<TTestServer>(true, true, std::make_shared<TAppSrvFunctions>(nullptr, vss_.get()));
    }
    if (!client_) {
      client_ = std::make_unique<TTestClient>(*server_);
      // This has to be an EXPECT: the ASSERT macros return without a value, which a function
      // returning a reference cannot do.
      EXPECT_TRUE(client_->Logon(kLocalUser, kPassword));
    }
    return *client_;
  }

  // The shadow-copy manager's log outlives the manager, which outlives the
  // server that uses it.
  TDebugLog vss_log_{false, false, false, false, false, false, 10, "", ""};  // silent
  // Members are destroyed in reverse order of declaration: the client first, then the server, the
  // manager and last the log. The server's functions hold a plain pointer to the manager, and the
  // manager one to the log, so changing the order of these members would leave a pointer to a
  // destroyed object during teardown.
  std::unique_ptr<TVSSManager> vss_;
  std::unique_ptr<TTestServer> server_;
  std::unique_ptr<TTestClient> client_;
};

TEST_F(FuncInterfaceTest, MachineDescriptionsHaveTheirKeysKindsAndValues) {
  const TRtcValue details = Admin().Call(TRtcFunctionInfo("fsdetails"));
  ExpectFields(details, {{"platform", K::rtc_Integer}, {"platformname", K::rtc_String},
                         {"driveletters", K::rtc_Boolean}, {"deltacopy", K::rtc_Boolean},
                         {"shadowcopy", K::rtc_Boolean}, {"slash", K::rtc_String},
                         {"volume", K::rtc_String}, {"casesensitive", K::rtc_Boolean}});
  const TRtcRecord& d = *details.asRecord();
  EXPECT_EQ(d.asInteger("platform"), 0) << "answers are in Windows form";
  EXPECT_FALSE(d.asString("platformname").empty());
  EXPECT_EQ(d.asString("platformname").find("Edition"), std::string::npos) << "a release name, not a description";
  EXPECT_TRUE(d.asBoolean("driveletters") && d.asBoolean("deltacopy") && d.asBoolean("shadowcopy"));
  EXPECT_EQ(d.asString("slash"), "\\");
  EXPECT_EQ(d.asString("volume"), ":");
  EXPECT_TRUE(d.asBoolean("casesensitive")) << "the file systems below tell names apart by case";

  // Without a logon too.
  TTestClient anonymous(*server_);
  // The server exists already, as Admin() created it above. This second client never logs on, so
  // the answer shows that the call needs no session.
  const TRtcValue version = anonymous.Call(TRtcFunctionInfo("getversioninfo"));
  ExpectFields(version, {{"platform", K::rtc_Integer}, {"platformname", K::rtc_String},
                         {"versionasstring", K::rtc_String}, {"major", K::rtc_Integer},
                         {"minor", K::rtc_Integer}, {"release", K::rtc_Integer},
                         {"build", K::rtc_Integer}, {"tcptransfersport", K::rtc_Integer},
                         {"loginmethod", K::rtc_Integer}});
  const TRtcRecord& v = *version.asRecord();
  // rfind with position 0 tests for a prefix: the name given here must begin with the release name
  // from fsdetails but may go on after it.
  EXPECT_EQ(v.asString("platformname").rfind(d.asString("platformname"), 0), 0u) << v.asString("platformname");
  EXPECT_EQ(v.asString("versionasstring"), std::to_string(v.asInteger("major")) + "." +
                                               std::to_string(v.asInteger("minor")) + "." +
                                               std::to_string(v.asInteger("release")) + "." +
                                               std::to_string(v.asInteger("build")));
}


TRtcFunctionInfo CommonDirsCall(int dir) {
  TRtcFunctionInfo call("commondirs");
  call.setInteger("dir", dir);
  return call;
}

// Per-user folders are those of the user the call runs as.
TEST_F(FuncInterfaceTest, CommonFoldersForAnImpersonatedUser) {
  // Impersonation is switched on before the server is made and the user logs on. The test builds
  // its own server and client because Admin() would log on the local user, who has no home folder
  // of this kind to compare with.
  SetImpersonation(true, false);
  TTestUser ann("cdirs", "Ann pw 1");
  TTestServer server(true, true, std::make_shared<TAppSrvFunctions>());
  TTestClient client(server);
  ASSERT_TRUE(client.Logon(ann.Name(), "Ann pw 1"));
  const std::string home = "C:\\home\\" + ann.Name();
  const std::string state = WindowsNameOnC(platform::win::StateFolderPath());
  const std::string temp = WindowsNameOnC(platform::win::TempFolderPath()) + "\\";
  const std::string public_downloads = WindowsNameOnC(platform::win::DataFolderPath());
  // The position in this table is the number sent as "dir", so inserting a row shifts all the
  // later ones. Several numbers share a folder: 7 and 9 both give Pictures, and 11, 15 and 19 all
  // give Music. Only 1 and 4 are expected with a closing backslash; for the others its presence
  // would fail the comparison.
  const std::string cases[] = {
      home + "\\.config",                          // 0 roaming application data
      temp,                                        // 1 the service's, with backslash
      home + "\\Documents",                        // 2
      state + "\\public\\Documents",               // 3
      GetProgramFolder(false),                     // 4 the program's folder, with backslash
      home + "\\.local\\share",                    // 5 local application data
      state + "\\programdata",                     // 6 common application data
      home + "\\Pictures",                         // 7
      state + "\\public\\Pictures",                // 8
      home + "\\Pictures",                         // 9 camera
      state + "\\public\\Pictures",                // 10
      home + "\\Music",                            // 11
      state + "\\public\\Music",                   // 12
      home + "\\Videos",                           // 13
      state + "\\public\\Videos",                  // 14
      home + "\\Music",                            // 15 alarms
      state + "\\public\\Music",                   // 16
      home + "\\Downloads",                        // 17
      public_downloads,                            // 18
      home + "\\Music",                            // 19 ringtones
      state + "\\public\\Music",                   // 20
  };
  for (int dir = 0; dir <= 20; ++dir) {
    const TRtcValue answer = client.Call(CommonDirsCall(dir));
    EXPECT_EQ(answer.isType(), K::rtc_WideString) << dir;
    EXPECT_EQ(AnswerText(answer), cases[dir]) << dir;
  }
  // These are the numbers just outside the table at either end. They answer null rather than an
  // error.
  EXPECT_EQ(AnswerText(client.Call(CommonDirsCall(21))), "null");
  EXPECT_EQ(AnswerText(client.Call(CommonDirsCall(-1))), "null");
  SetImpersonation(false, false);
}

TEST_F(FuncInterfaceTest, EvalVariableExpandsForTheCaller) {
  TRtcFunctionInfo call("evalvariable");
  // One known and one unknown variable in the same text: the known one is replaced, the unknown
  // one stays with its percent signs. With a version string of "1.2" the answer would be
  // "1.2\x%TWP_NOSUCH%".
  call.setWideString("variable", "%twp_version%\\x%TWP_NOSUCH%");
  const TRtcValue answer = Admin().Call(call);
  EXPECT_EQ(answer.isType(), K::rtc_WideString);
  EXPECT_EQ(AnswerText(answer), std::string(TWP_VERSION_STRING) + "\\x%TWP_NOSUCH%");
}

TEST_F(FuncInterfaceTest, DrivesAndSharesExistWhenTheirMapsHoldThem) {
  const std::string share = TestHome() + "/share";
  fs::create_directories(share);
  // The map holds share=folder pairs divided by semicolons. The folder for "gone" is never
  // created, so the table can tell a share that is mapped but missing from one that is not mapped
  // at all.
  ASSERT_TRUE(platform::win::SetShareMap("nas\\pub=" + share + ";nas\\gone=" + TestHome() + "/gone"));
  struct Case {
    const char* path;
    bool flush;
    // The second digit is 0 in every row: a drive or share that does not exist is reported through
    // "exists" alone, not through "nodisk".
    const char* answer;  // "exists|nodisk"
    const char* why;
  };
  const Case cases[] = {
      {"", false, "1|0", "the root of all drives"},
      {"/", false, "1|0", "the root of all drives"},
      {"/c/no/such/folder", false, "1|0", "only the drive counts"},
      {"C:\\", true, "1|0", "flushed first"},
      {"Q:\\x", false, "0|0", "not in the drive map"},
      {"\\\\nas\\pub\\dir", false, "1|0", "a mapped share"},
      {"\\\\NAS\\PUB\\", false, "1|0", "share names ignore case"},
      {"\\\\nas\\gone", false, "0|0", "its folder is missing"},
      {"\\\\nas\\other", false, "0|0", "not mapped"},
      {"\\\\192.0.2.1\\c$", false, "0|0", "no host is contacted"},
  };
  for (const Case& c : cases) {
    TRtcFunctionInfo call("doesdriveexist");
    call.setWideString("path", c.path);
    call.setBoolean("flushdrive", c.flush);
    const TRtcValue answer = Admin().Call(call);
    ExpectFields(answer, {{"exists", K::rtc_Boolean}, {"nodisk", K::rtc_Boolean}});
    // A failed ASSERT inside ExpectFields returns only from that helper, so the record is tested
    // again before it is read, and the remaining rows still run.
    if (const TRtcRecord* r = answer.asRecord()) {
      EXPECT_EQ(std::string(r->asBoolean("exists") ? "1" : "0") + "|" + (r->asBoolean("nodisk") ? "1" : "0"),
                c.answer)
          << c.path << ": " << c.why;
    }
  }
  // The map is not tied to the fixture, so it is emptied here to keep these shares out of later
  // tests.
  platform::win::SetShareMap("");
}

// Some values mean "keep what is stored": port 0, an empty password without the reset flag, and
// cache size -1. An empty address and cache size 0 do not belong to these; they are stored as
// given. The tests below depend on that difference.
TRtcFunctionInfo SetSettingsCall(const std::string& address, std::int32_t twms_port, std::int32_t twfs_port,
                                 const std::string& password, bool reset, std::int64_t cachesize) {
  TRtcFunctionInfo call("setsettings");
  call.setWideString("TWMSaddress", address);
  call.setWideString("password", password);
  call.setBoolean("resetpasswordtoblank", reset);
  call.setInteger("TWMSport", twms_port);
  call.setInteger("TWFSport", twfs_port);
  call.setLargeInt("cachesize", cachesize);
  return call;
}

// A fresh record is loaded on each call, so the text shows what reached the store, not what the
// server may hold in memory. The order is address, TWMS port, TWFS port, cache size, password
// hash, which the expected strings must follow.
std::string StoredSettings() {
  TTWFSConfigRecord c;
  c.Load();
  return c.TWMS_Address + "|" + std::to_string(c.TWMS_Port) + "|" + std::to_string(c.TWFS_Port) + "|" +
         std::to_string(c.MaxHashCacheSize) + "|" + c.LocalPassword;
}

TEST_F(FuncInterfaceTest, AnAdministratorChangesTheSettingsOnceTheManagementServiceAnswers) {
  TFakeTWMSServer twms;
  TTestClient& admin = Admin();
  const std::string hash = PasswordHash(kPassword);

  EXPECT_EQ(AnswerText(admin.Call(SetSettingsCall("127.0.0.1", twms.Port(), 8090, "", false, 42))), "null");
  EXPECT_EQ(twms.LastVerify().asWideString("username"), "pinguser") << "probed with the probe account";
  EXPECT_EQ(twms.LastVerify().asWideString("password"), "dowsetar");
  EXPECT_EQ(StoredSettings(), "127.0.0.1|" + std::to_string(twms.Port()) + "|8090|42|" + hash)
      << "an empty password keeps the stored hash";

  const TRtcValue shown = admin.Call(TRtcFunctionInfo("getsettings"));
  ExpectFields(shown, {{"TWMSaddress", K::rtc_WideString}, {"TWMSport", K::rtc_Integer},
                       {"TWFSport", K::rtc_Integer}, {"password", K::rtc_WideString},
                       {"cachesize", K::rtc_LargeInt}, {"impersonation", K::rtc_Boolean}});
  EXPECT_EQ(shown.asRecord()->asWideString("password"), hash) << "administrators see the hash";
  EXPECT_EQ(shown.asRecord()->asLargeInt("cachesize"), 42);

  // Port 0 keeps the stored port, and the probe goes there; a new password is
  // stored as its hash; the reset flag stores an empty hash.
  twms.Users["pinguser"] = {"dowsetar", false};
  // Both ports are 0 and the cache size is -1, so the fake service's port, 8090 and 42 survive
  // from the first call while the address and the hash change.
  EXPECT_EQ(AnswerText(admin.Call(SetSettingsCall("localhost", 0, 0, "n3w", false, -1))), "null");
  EXPECT_EQ(StoredSettings(), "localhost|" + std::to_string(twms.Port()) + "|8090|42|" + PasswordHash("n3w"));
  // The reset flag wins over the password sent with it: "ignored" is not hashed and the stored
  // hash becomes empty. The address is emptied as well, and 0 replaces 42 as the cache size.
  EXPECT_EQ(AnswerText(admin.Call(SetSettingsCall("", 0, 0, "ignored", true, 0))), "null");
  EXPECT_EQ(StoredSettings(), "|" + std::to_string(twms.Port()) + "|8090|0|");
}

TEST_F(FuncInterfaceTest, RefusedSettingsLeaveTheStoredOnesAsTheyWere) {
  WriteSetting("TWFS_Port", "8088");
  TTestClient& admin = Admin();
  const std::string before = StoredSettings();
  struct Case {
    TRtcFunctionInfo call;
    const char* answer;
    const char* why;
  };
  // A free port is one nobody listens on, so the connection attempt in the first row fails.
  const std::uint16_t nobody = FreePort();
  // Each row also carries values that would be accepted on their own and differ from the stored
  // ones, such as cache size 1 and password "x". If a refused call had stored part of its request,
  // the comparison with the earlier text would show it.
  const Case cases[] = {
      {SetSettingsCall("127.0.0.1", nobody, 8090, "x", false, 1), "E:Error connecting to TWMS!",
       "nothing answers at the address"},
      {SetSettingsCall("", 0, 65536, "x", false, 1),
       "E:The TWFS port 65536 is not a port number from 1 to 65535", "no such port"},
      {SetSettingsCall("", 70000, 8090, "x", false, 1),
       "E:The TWMS port 70000 is not a port number from 1 to 65535", "no such port"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerText(admin.Call(c.call)), c.answer) << c.why;
    EXPECT_EQ(StoredSettings(), before) << c.why;
  }

  // A user the management service names no administrator may read the
  // settings without the hash, and change nothing.
  TFakeTWMSServer twms;
  twms.Users["bob"] = {"bob pw", false};
  // The address and port go straight into the store while the server is already running, and the
  // logon of bob below succeeds only if the server picks them up from there. The comparison text
  // is taken afterwards, because these two writes change it.
  WriteSetting("TWMS_Hostname", "127.0.0.1");
  WriteSetting("TWMS_Port", std::to_string(twms.Port()));
  const std::string with_twms = StoredSettings();
  TTestClient bob(*server_);
  ASSERT_TRUE(bob.Logon("bob", "bob pw"));
  const TRtcValue shown = bob.Call(TRtcFunctionInfo("getsettings"));
  ASSERT_NE(shown.asRecord(), nullptr) << AnswerText(shown);
  EXPECT_EQ(shown.asRecord()->asWideString("password"), "");
  EXPECT_EQ(shown.asRecord()->asInteger("TWFSport"), 8088);
  // The ports are valid or 0 and no address is given, so the caller's missing rights are the
  // reason left for refusing this call.
  EXPECT_EQ(AnswerText(bob.Call(SetSettingsCall("", 0, 8090, "x", false, 1))),
            "E:You are not authorized to perform this operation! (Exception)");
  EXPECT_EQ(StoredSettings(), with_twms);
}

TEST_F(FuncInterfaceTest, NeverUsingShadowCopiesFreesEveryCopyOfTheSessionUser) {
  auto provider = std::make_shared<platform::win::TScriptedSnapshotProvider>();
  TVSSOptions options;
  options.Provider = provider;
  options.PurgeIntervalMs = 0;
  options.DebugLog = &vss_log_;
  // This must come before Admin(), which hands the manager's pointer to the server's functions
  // when it builds them.
  vss_ = std::make_unique<TVSSManager>(std::move(options));
  TTestClient& admin = Admin();
  vss_->CreateSingle("C:\\", kLocalUser);
  vss_->CreateSingle("D:\\", kLocalUser);
  vss_->CreateSingle("C:\\", "other");
  // CreateSingle can return while a copy is still being made, so this polls until no copy is in
  // the Init or Creating state. It sleeps a millisecond per round for at most 30000 rounds, about
  // half a minute or more. On running out it simply returns, and the count asserted after the call
  // reports the failure.
  const auto settled = [&] {
    for (int i = 0; i < 30000; ++i) {
      std::string err;
      bool busy = false;
      for (const char* user : {kLocalUser, "other"}) {
        for (const char* volume : {"C:\\", "D:\\"}) {
          const EVSSState s = vss_->GetShadowVolumeState(volume, user, err);
          busy = busy || s == EVSS_Init || s == EVSS_Creating;
        }
      }
      if (!busy) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  settled();
  ASSERT_EQ(provider->Live().size(), 3u);

  const TRtcValue states = admin.Call(TRtcFunctionInfo("getshadowcopystate"));
  const auto* drives = states.asArray();
  ASSERT_NE(drives, nullptr) << AnswerText(states);
  // How many drives are listed depends on the drive map, so only the first is checked. Its volume
  // is given as the bare letter "C", unlike the "C:\" that the manager takes.
  ASSERT_GE(drives->Count(), 1);
  EXPECT_EQ(drives->asRecord(0)->asString("volume"), "C");
  EXPECT_EQ(drives->asRecord(0)->asInteger("state"), EVSS_Created);

  TRtcFunctionInfo never("setshadowcopymode");
  never.setInteger("mode", ESC_Never);
  EXPECT_EQ(AnswerText(admin.Call(never)), "null");
  std::string err;
  // There is no waiting here: both copies must already be gone when the call has answered.
  EXPECT_EQ(vss_->GetShadowVolumeState("C:\\", kLocalUser, err), EVSS_NA);
  EXPECT_EQ(vss_->GetShadowVolumeState("D:\\", kLocalUser, err), EVSS_NA);
  EXPECT_EQ(vss_->GetShadowVolumeState("C:\\", "other", err), EVSS_Created) << "another user's copy stays";
  // The provider is asked as well as the manager, to show that the copies were deleted and not
  // merely forgotten: three were live, two belonged to the session user, one is left.
  EXPECT_EQ(provider->Live().size(), 1u);
}

// ---- the ransomware marker

std::string Md5(const std::string& data) {
  // The length comes from the string, so zero bytes inside the data are hashed too.
  return TMD5Hash::Hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

TRtcFunctionInfo InitCall(const std::string& filename, const std::string& md5, const std::string& data) {
  TRtcFunctionInfo call("initransomdetection");
  call.setWideString("filename", filename);
  call.setWideString("md5hash", md5);
  call.setByteArray("data", data);
  return call;
}

// "state|reason|error|filename|md5hash" of requestransomdetectstate.
std::string MarkerState(TTestClient& client) {
  // States seen in these tests: 0 the marker is intact, 1 it is missing (reason 1) or altered
  // (reason 2), 2 none is configured, 3 access to it was denied (reason 3). With no marker the
  // text is "2|0|||". An answer that is no record, such as an error, is returned as its own text
  // so that a comparison shows it.
  const TRtcValue answer = client.Call(TRtcFunctionInfo("requestransomdetectstate"));
  const TRtcRecord* r = answer.asRecord();
  if (r == nullptr) return AnswerText(answer);
  return std::to_string(r->asInteger("state")) + "|" + std::to_string(r->asInteger("reason")) + "|" +
         r->asWideString("error") + "|" + r->asWideString("filename") + "|" + r->asString("md5hash");
}

// The heap this process holds now, in bytes.
std::uint64_t HeapInUse() {
  // malloc serves large blocks by separate mappings and counts them in hblkhd, not in uordblks. A
  // long array may sit in such a block, so both figures are needed.
  const struct mallinfo2 heap = ::mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

// A listing charges its answer what its values hold and what their code is
// to take, as it builds them: never less (the budget would not bound the
// memory), and not much more (room there is would be refused). Names long
// and short, ASCII or not, with and without security texts.
TEST(ListingMemoryTest, AListingChargesWhatItsAnswerHolds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator holds more per block than the heap it serves";
#endif
  struct Case {
    std::string name;  // the file names' stem
    std::int32_t security;
    const char* why;
  };
  const Case cases[] = {
      {"f", 0, "short names, held in place"},
      {"a file with a name of some length", 0, "longer names, held apart"},
      {"Grüße aus 日本 und anderswo", 1, "names beyond ASCII, and security texts"},
  };
  constexpr int kFiles = 3000;
  // The sandbox folder is static state of the module and this test has no fixture to reset it, so
  // it is cleared before listing a folder under the temporary directory.
  TAppSrv_Module::SetSandboxFolder("");
  for (const Case& c : cases) {
    // The process id keeps runs that happen side by side out of each other's folder; remnants of
    // an earlier run are removed first, as an extra file would spoil the count.
    const fs::path folder = fs::temp_directory_path() / ("twp_listing_memory_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Each stream is a temporary that closes at the end of its statement, so the loop does not
    // hold thousands of files open.
    for (int i = 0; i < kFiles; ++i) std::ofstream(folder / (c.name + std::to_string(i)));
    const std::string name = TAppSrv_Module::MakeFilename("C:" + folder.string());
    TAppSrvFunctions functions;
    {
      platform::rtc::TRtcAnswerMemory memory;
      TRtcValue first;  // what a first listing of a process allocates once is left out
      functions.List(name, c.security, memory, first);
    }
    platform::rtc::TRtcMemoryBudget budget(0);
    platform::rtc::TRtcAnswerMemory memory(&budget, std::chrono::milliseconds(0), 0, 0);
    // The budget and the charge object exist already, so their own construction is not measured.
    // The figure covers the whole process: anything else allocated between this line and the
    // second reading would be counted as part of the answer.
    const std::uint64_t before = HeapInUse();
    TRtcValue answer;
    functions.List(name, c.security, memory, answer);
    const std::uint64_t values = HeapInUse() - before;
    ASSERT_NE(answer.asArray(), nullptr) << c.why;
    // The listing has two entries beyond the created files, so 3002 here.
    ASSERT_EQ(answer.asArray()->Count(), kFiles + 2) << c.why;
    const std::uint64_t held = values + platform::rtc::RtcCodeSizeBound(answer);
    // This is the charge in percent of what is held, so 110 means a tenth too much. The key
    // carries the security value and the stem's length in bytes to keep the three cases from
    // overwriting each other.
    RecordProperty(std::string("charged_per_held_x100_") + std::to_string(c.security) + "_" +
                       std::to_string(c.name.size()),
                   static_cast<int>(memory.Held() * 100 / held));
    // The charge is bounded on both sides. The upper limit is what is held plus a fifth plus 512
    // KiB: for 10 MiB held, at most 12.5 MiB may be charged. The fixed part matters most for small
    // answers.
    EXPECT_GE(memory.Held(), held) << c.why;
    // The slices taken ahead, and the entries' slots: the array holds one to two per entry.
    EXPECT_LE(memory.Held(), held + held / 5 + (512 << 10)) << c.why;
    fs::remove_all(folder);
  }
}

class MarkerTest : public FuncInterfaceTest {
 protected:
  // The base SetUp is hidden by this override and has to be called by name, or a marker configured
  // by an earlier test would remain. The folder is named after the running test and emptied, so
  // files of other tests or runs cannot be mistaken for its own.
  void SetUp() override {
    FuncInterfaceTest::SetUp();
    dir_ = TestHome() + "/marker-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The client's name of a file in the test's folder, and the service's.
  std::string Client(const std::string& leaf) const { return "/c" + dir_ + "/" + leaf; }
  // This is the form in which the service stores and reports a name: with dir_ "/t/m" and leaf
  // "m.bin", the client sends "/c/t/m/m.bin", the answer holds "\\?\c:\t\m\m.bin", and the file
  // itself is "/t/m/m.bin". The drive letter is lower case, and the comparisons are exact.
  std::string Long(const std::string& leaf) const {
    std::string name = "\\\\?\\c:" + dir_ + "/" + leaf;
    for (char& ch : name) ch = ch == '/' ? '\\' : ch;
    return name;
  }
  std::string Native(const std::string& leaf) const { return dir_ + "/" + leaf; }

  std::string dir_;
};

TEST_F(MarkerTest, APlantedMarkerIsCheckedUntilItChangesOrGoes) {
  TTestClient& client = Admin();
  // The explicit length of 12 keeps the bytes after the embedded zero: six, the zero, and five
  // more. Without it the string would end at "marker".
  const std::string data("marker\0bytes", 12);
  const std::string md5 = Md5(data);
  EXPECT_EQ(MarkerState(client), "2|0|||") << "no marker planted yet";

  EXPECT_EQ(AnswerText(client.Call(InitCall(Client("m.bin"), md5, data))), "null");
  EXPECT_EQ(MarkerState(client), "0|0||" + Long("m.bin") + "|" + md5);

  // A digest in lower case matches too, and is kept as given.
  std::string lower = md5;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(AnswerText(client.Call(InitCall(Client("m.bin"), lower, data))), "null");
  EXPECT_EQ(MarkerState(client), "0|0||" + Long("m.bin") + "|" + lower);

  {
    // Opening for both reading and writing does not truncate the file. Only the zero byte at
    // offset 6 is replaced, so the size stays 12 and the hash alone gives the change away. The
    // block closes the stream, which writes the byte out before the state is asked for.
    std::fstream f(Native("m.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(6);
    f.put('!');
  }
  EXPECT_EQ(MarkerState(client), "1|2|Ransomware marker file hash mismatch|" + Long("m.bin") + "|" + lower);
  fs::remove(Native("m.bin"));
  EXPECT_EQ(MarkerState(client), "1|1|Ransomware marker file does not exist|" + Long("m.bin") + "|" + lower);
  fs::create_directory(Native("m.bin"));
  EXPECT_EQ(MarkerState(client), "1|1|Ransomware marker file does not exist|" + Long("m.bin") + "|" + lower)
      << "a folder is no marker";
  fs::remove(Native("m.bin"));
  // The target never exists, so following the link finds nothing, and the marker counts as missing
  // although the link itself is there.
  fs::create_symlink(Native("gone"), Native("m.bin"));
  EXPECT_EQ(MarkerState(client), "1|1|Ransomware marker file does not exist|" + Long("m.bin") + "|" + lower)
      << "a link is followed";
  fs::remove(Native("m.bin"));

  // Removal deletes the configured file and forgets it.
  EXPECT_EQ(AnswerText(client.Call(InitCall(Client("m2.bin"), md5, data))), "null");
  ASSERT_TRUE(fs::exists(Native("m2.bin")));
  // A request with name, hash and data all empty is the one that means removal; with only some of
  // them empty it is an error, as the next test shows.
  EXPECT_EQ(AnswerText(client.Call(InitCall("", "", ""))), "null");
  EXPECT_FALSE(fs::exists(Native("m2.bin")));
  EXPECT_EQ(MarkerState(client), "2|0|||");
}

TEST_F(MarkerTest, IncompleteOrCorruptRequestsKeepTheConfiguredMarker) {
  TTestClient& client = Admin();
  const std::string data = "planted";
  ASSERT_EQ(AnswerText(client.Call(InitCall(Client("m.bin"), Md5(data), data))), "null");
  const std::string planted = "0|0||" + Long("m.bin") + "|" + Md5(data);
  struct Case {
    TRtcFunctionInfo call;
    std::string answer;
    bool file_left;  // whether the named file exists afterwards
  };
  // It has the length of an MD5 digest but does not match the data, so the request passes the
  // check for an empty hash and fails only at the comparison.
  const std::string wrong(32, '0');
  // Rows with two parts missing fix the order of the checks: data first, then hash, then name. An
  // empty name and no data reports the data; an empty name and no hash reports the hash. The
  // mismatch row leaves its file behind because the hash is compared only after the file has been
  // written.
  const Case cases[] = {
      {InitCall(Client("n.bin"), Md5(data), ""), "E:No data has been uploaded for the ransomware marker file", false},
      {InitCall("", Md5(data), ""), "E:No data has been uploaded for the ransomware marker file", false},
      {InitCall(Client("n.bin"), "", "x"), "E:Marker file hash value cannot be empty", false},
      {InitCall("", "", "x"), "E:Marker file hash value cannot be empty", false},
      {InitCall("", Md5("x"), "x"), "E:Marker file name cannot be empty", false},
      {InitCall(Client("n.bin"), wrong, "x"),
       "E:Written ransomware marker file data is corrupt, expected hash value was \"" + wrong + "\" but got \"" +
           Md5("x") + "\"",
       true},
      {InitCall(Client("no/such/n.bin"), Md5("x"), "x"),
       "E:The ransomware marker file could not be created: Cannot create file", false},
  };
  for (const Case& c : cases) {
    const std::string answer = AnswerText(client.Call(c.call));
    // Only the beginning is compared, since the message about a file that cannot be created may go
    // on with further detail.
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer);
    EXPECT_EQ(fs::exists(Native("n.bin")), c.file_left) << c.answer;
    EXPECT_EQ(MarkerState(client), planted) << c.answer;
    // The file left by the mismatch row must not be there for the next row, which expects none.
    // Removing a file that does not exist is no error.
    fs::remove(Native("n.bin"));
  }
}

TEST_F(MarkerTest, AStoredMarkerOutsideTheSandboxIsNeitherReadNorDeleted) {
  fs::create_directory(Native("box"));
  { std::ofstream(Native("outside.bin")) << "x"; }
  // The marker is written directly to the settings and the sandbox is narrowed to "box"
  // afterwards, which gives a configured marker that the sandbox no longer covers.
  SetMarkerFile(Long("outside.bin"), Md5("x"));
  TAppSrv_Module::SetSandboxFolder("C:" + dir_ + "/box");
  TTestClient& client = Admin();
  const std::string state = MarkerState(client);
  EXPECT_EQ(state.rfind("3|3|Access to", 0), 0u) << state;
  // Removal is refused as a whole: the file stays on disk and its name stays configured, as the
  // checks below confirm.
  EXPECT_NE(AnswerText(client.Call(InitCall("", "", ""))).find("is not permitted"), std::string::npos);
  EXPECT_TRUE(fs::exists(Native("outside.bin")));
  std::string name, hash;
  GetMarkerFile(name, hash);
  EXPECT_EQ(name, Long("outside.bin")) << "the settings stay";
  // The sandbox would otherwise stay in force for the tests that run later in this process.
  TAppSrv_Module::SetSandboxFolder("");
}

}  // namespace
}  // namespace twp
