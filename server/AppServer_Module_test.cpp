// The server over the real protocol on 127.0.0.1: every one of the 44 remote
// functions, refused without a logon, reaching the implementation with its
// parameters in the right kinds after one, and answering an exception of the
// implementation as "message (ClassName)". Also the session table, the file
// channel's port, and the implementation's version answer.
#include "server/AppServer_Module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "server/AppServer_fixture_test.h"
#include "server/FuncInterface.h"
#include "twp_version.h"

namespace twp {
namespace {

using platform::rtc::TRtcFunctionInfo;
using platform::rtc::TRtcValue;
using platform::rtc::TRtcValueTypes;
using namespace twp::testing;

// SetUp stores this password in the server's settings and the tests log on with it, so both sides
// take it from this one constant.
constexpr char kPassword[] = "s3cret pw";
// The expected texts below spell this name out, so a change here must be repeated in every row
// that prints the user.
constexpr char kUser[] = "$TWPLocalUser$";

// One row serves several tests: the registration order, the refusal without a logon, the dispatch
// after one, the exception answers and the null answers. A new remote function therefore gets its
// checks from a single new row.
struct CatalogueRow {
  const char* name;
  // Fills a fresh call and captures nothing, so the same row can be replayed by any number of
  // tests.
  std::function<void(TRtcFunctionInfo&)> params;
  const char* expected_call;  // what the implementation receives; "" when it is not called
};

// The catalogue, in registration order. Values are chosen so that a parameter
// read with the wrong kind shows: large integers beyond 32 bits, dates with a
// time of day, paths in the client's form, bytes that are no text.
const std::vector<CatalogueRow>& Catalogue() {
  // Built once, on first use, and shared by the tests. The order matters twice: it is compared
  // with the server's registration order, and the session test takes uploadstart by its index, 10.
  // A row put in before that one shifts the index.
  static const std::vector<CatalogueRow> rows = {
      {"list", [](TRtcFunctionInfo& p) { p.setWideString("path", "/c/dir"); p.setInteger("ntfssectype", 7); },
       R"(List(\\?\c:\dir|7))"},
      {"listex", [](TRtcFunctionInfo& p) { p.setWideString("path", "\\d\\dir"); p.setInteger("ntfssectype", 7); },
       R"(ListEx(\\?\d:\dir|7|1|$TWPLocalUser$))"},
      {"delete", [](TRtcFunctionInfo& p) { p.setWideString("filename", "/c/f.txt"); }, R"(Delete(\\?\c:\f.txt))"},
      {"rename",
       [](TRtcFunctionInfo& p) { p.setWideString("oldfilename", "/c/a"); p.setWideString("newfilename", "D:\\b"); },
       R"(Rename(\\?\c:\a|\\?\D:\b))"},
      {"getattrs", [](TRtcFunctionInfo& p) { p.setWideString("filename", "/c/f"); }, R"(GetAttrs(\\?\c:\f))"},
      {"getntfssecurity",
       [](TRtcFunctionInfo& p) { p.setWideString("filenameorpath", "/c/f"); p.setInteger("ntfssectype", 4); },
       R"(GetNTFSSecurity(\\?\c:\f|4))"},
      {"setntfssecurity",
       [](TRtcFunctionInfo& p) {
         // Traced through MakeFilename: "/c/f" becomes "\c\f", the leading "\c\" becomes "c:\",
         // and WideFilename puts the long-path prefix in front, which gives "\\?\c:\f". The drive
         // letter keeps its case, as the rename row shows with "D:".
         p.setWideString("filenameorpath", "/c/f");
         // The recorded arguments are joined with "|". This text has colons, semicolons and
         // parentheses but no bar, so the borders between arguments stay clear.
         p.setString("ntfssecurity", "O:BAG:BAD:(A;;FA;;;WD)");
         p.setInteger("ntfssectype", 4);
       },
       R"(SetNTFSSecurity(\\?\c:\f|O:BAG:BAD:(A;;FA;;;WD)|4))"},
      {"getdirattrs", [](TRtcFunctionInfo& p) { p.setWideString("path", "/c/d"); }, R"(GetDirAttrs(\\?\c:\d))"},
      {"setattrs",
       [](TRtcFunctionInfo& p) { p.setWideString("filename", "/c/f"); p.setLargeInt("attrs", 5000000001); },
       R"(SetAttrs(\\?\c:\f|5000000001))"},
      {"setdirattrs", [](TRtcFunctionInfo& p) { p.setWideString("path", "/c/d"); p.setLargeInt("attrs", 16); },
       R"(SetDirAttrs(\\?\c:\d|16))"},
      {"uploadstart",
       [](TRtcFunctionInfo& p) {
         // The secret and the key are missing from the expected call: they stay in the session and
         // are not passed on as arguments. SessionsAreFoundByIdAndKeepTheChannelSecrets reads them
         // back from there.
         p.setWideString("secret", "sec");
         p.setWideString("cryptokey", "key");
         p.setWideString("filename", "/c/up");
         // True here and false in the next row, so a handler that ignored the parameter and passed
         // a fixed value would fail one of the two.
         p.setBoolean("safecopy", true);
         p.setInteger("deltamethod", 2);
         p.setString("modifiedhashvalue", "ABC");
         // Cut to 32 bits this would arrive as 1705032704. The user name and the 1 printed before
         // it are added by the server; the client does not send them.
         p.setLargeInt("maxpatchfilesize", 6000000000);
       },
       R"(UploadStart(\\?\c:\up|true|2|ABC|$TWPLocalUser$|1|6000000000))"},
      {"uploadstartwithquery",
       [](TRtcFunctionInfo& p) {
         p.setWideString("secret", "sec");
         p.setWideString("cryptokey", "key");
         p.setWideString("filename", "/c/up");
         p.setBoolean("safecopy", false);
         p.setInteger("deltamethod", 3);
         p.setString("modifiedhashvalue", "DEF");
         // A negative limit has to keep its sign on the way; read as unsigned it would print as a
         // huge positive number.
         p.setLargeInt("maxpatchfilesize", -1);
       },
       R"(UploadStartWithQuery(\\?\c:\up|false|3|DEF|$TWPLocalUser$|1|-1))"},
      {"uploadpart",
       [](TRtcFunctionInfo& p) {
         // Sent first but printed third: an expected text follows the order of the
         // implementation's arguments, not the order in which the client sets the parameters.
         p.setLargeInt("pos", 7000000000);
         p.setWideString("filename", "/c/up");
         // The length must be given. Built from the literal alone, the string would end at the
         // leading zero byte and be empty. The recorder prints the bytes in hexadecimal, here
         // 00FF10.
         p.setByteArray("data", std::string("\x00\xFF\x10", 3));
         p.setString("hash", "D41D");
         p.setInteger("hashmethod", 1);
       },
       R"(UploadPart(\\?\c:\up|00FF10|7000000000|D41D|1|$TWPLocalUser$))"},
      {"uploadfinish",
       [](TRtcFunctionInfo& p) {
         // Both names go through the path conversion, so the temporary name is expected with the
         // long-path prefix as well.
         p.setWideString("safefilename", "/c/up.tmp");
         p.setWideString("filename", "/c/up");
         p.setString("ntfssecurity", "D:");
         p.setLargeInt("attrs", 33);
         // The three dates differ, so a swapped pair shows. Their fractions are quarters, which a
         // double holds exactly, so the printed text can be compared without rounding.
         p.setDateTime("mod", 45000.25);
         p.setDateTime("create", 45001.5);
         p.setDateTime("access", 45002.75);
         p.setInteger("ntfssectype", 4);
       },
       R"(UploadFinish(\\?\c:\up.tmp|\\?\c:\up|D:|33|45000.25|45001.5|45002.75|4|$TWPLocalUser$))"},
      {"uploadabort", [](TRtcFunctionInfo& p) { p.setWideString("filename", "/c/up"); },
       R"(UploadAbort(\\?\c:\up|$TWPLocalUser$))"},
      {"download",
       [](TRtcFunctionInfo& p) {
         p.setWideString("filename", "/c/f");
         p.setLargeInt("part", 3);
         // A 32-bit read would turn this into 705032704.
         p.setLargeInt("size", 5000000000);
         p.setInteger("hash", 3);
         // The false printed after this 0 does not come from the client's parameters; the server
         // side supplies it.
         p.setInteger("ntfssectype", 0);
       },
       R"(Download(\\?\c:\f|3|5000000000|3|1|$TWPLocalUser$|0|false))"},
      {"downloadstart",
       [](TRtcFunctionInfo& p) {
         p.setWideString("secret", "sec");
         p.setWideString("cryptokey", "key");
         p.setWideString("filename", "/c/f");
         p.setInteger("ntfssectype", 4);
       },
       R"(DownloadStart(\\?\c:\f|1|$TWPLocalUser$|4))"},
      {"downloaddeltafinish", [](TRtcFunctionInfo& p) { p.setWideString("filename", "/c/f"); },
       R"(DownloadDeltaFinish(\\?\c:\f|$TWPLocalUser$))"},
      {"getdates", [](TRtcFunctionInfo& p) { p.setWideString("filename", "/c/f"); }, R"(GetDates(\\?\c:\f))"},
      {"setdates",
       [](TRtcFunctionInfo& p) {
         p.setWideString("filename", "/c/f");
         p.setDateTime("mod", 45000.25);
         // A whole number prints without a decimal point, hence the plain 1 in the expected text.
         p.setDateTime("create", 1.0);
         p.setDateTime("access", 45002.75);
       },
       R"(SetDates(\\?\c:\f|45000.25|1|45002.75))"},
      {"commondirs", [](TRtcFunctionInfo& p) { p.setInteger("dir", 4); }, "CommonDirs(4)"},
      {"evalvariable", [](TRtcFunctionInfo& p) { p.setWideString("variable", "/%TEMP%/x"); },
       "EvalVariable(/%TEMP%/x)"},
      {"makedir",
       [](TRtcFunctionInfo& p) {
         p.setWideString("path", "/c/new");
         p.setDateTime("mod", 45000.25);
         p.setDateTime("create", 45001.5);
         p.setDateTime("access", 45002.75);
         p.setLargeInt("attrs", 16);
         p.setString("ntfssecurity", "D:");
         p.setInteger("ntfssectype", 4);
       },
       R"(MakeDir(\\?\c:\new|45000.25|45001.5|45002.75|16|D:|4))"},
      {"rmdir", [](TRtcFunctionInfo& p) { p.setWideString("path", "/c/d"); }, R"(RmDir(\\?\c:\d))"},
      {"movedir", [](TRtcFunctionInfo& p) { p.setWideString("oldpath", "/c/a"); p.setWideString("newpath", "/c/b"); },
       R"(MoveDir(\\?\c:\a|\\?\c:\b))"},
      {"fileexists", [](TRtcFunctionInfo& p) { p.setWideString("filename", "/c/f"); }, R"(FileExists(\\?\c:\f))"},
      {"direxists", [](TRtcFunctionInfo& p) { p.setWideString("path", "/c/d"); }, R"(DirExists(\\?\c:\d))"},
      {"getdirdates", [](TRtcFunctionInfo& p) { p.setWideString("path", "/c/d"); }, R"(GetDirDates(\\?\c:\d))"},
      {"setdirdates",
       [](TRtcFunctionInfo& p) {
         p.setWideString("path", "/c/d");
         p.setDateTime("mod", 45000.25);
         p.setDateTime("create", 45001.5);
         // A value below one has a fraction but no whole day; it must still arrive as it is and
         // not be taken for a missing date.
         p.setDateTime("access", 0.5);
       },
       R"(SetDirDates(\\?\c:\d|45000.25|45001.5|0.5))"},
      {"fsdetails", [](TRtcFunctionInfo&) {}, "FSDetails()"},
      {"hash", [](TRtcFunctionInfo& p) { p.setWideString("filename", "/c/f"); p.setInteger("hash", 2); },
       R"(Hash(\\?\c:\f|2))"},
      {"hashasync",
       [](TRtcFunctionInfo& p) {
         p.setWideString("filename", "/c/f");
         p.setInteger("hash", 1);
         p.setLargeInt("filesize", 5000000000);
       },
       R"(HashAsync(\\?\c:\f|1|5000000000))"},
      {"logon", [](TRtcFunctionInfo& p) { p.setWideString("action", "LOGOUT"); }, ""},
      {"getsettings", [](TRtcFunctionInfo&) {}, "GetSettings()"},
      {"setsettings",
       [](TRtcFunctionInfo& p) {
         // An empty text is still an argument: the expected call starts with a bar directly after
         // the parenthesis.
         p.setWideString("TWMSaddress", "");
         p.setWideString("password", "pw");
         p.setBoolean("resetpasswordtoblank", false);
         p.setInteger("TWMSport", 8100);
         p.setInteger("TWFSport", 8081);
         p.setLargeInt("cachesize", 5000000000);
       },
       "SetSettings(|pw|false|8100|8081|5000000000)"},
      {"setshadowcopymode", [](TRtcFunctionInfo& p) { p.setInteger("mode", 2); },
       "SetShadowCopyMode(2|$TWPLocalUser$)"},
      {"getshadowcopystate", [](TRtcFunctionInfo&) {}, "GetShadowCopyState($TWPLocalUser$)"},
      // The configured port is 0 (any free port), so the file channel's is 1.
      {"getversioninfo", [](TRtcFunctionInfo&) {}, "GetVersionInfo(1)"},
      {"shutdownrequest", [](TRtcFunctionInfo&) {}, ""},
      {"querydelta", [](TRtcFunctionInfo& p) { p.setWideString("filename", "/c/f"); p.setBoolean("abort", true); },
       R"(QueryDelta(\\?\c:\f|true|$TWPLocalUser$))"},
      {"requestdeltahash", [](TRtcFunctionInfo& p) { p.setWideString("filename", "/c/f"); },
       R"(RequestDeltaHash(\\?\c:\f|$TWPLocalUser$|1))"},
      {"requestransomdetectstate", [](TRtcFunctionInfo&) {}, "RequestRansomDetectState()"},
      {"initransomdetection",
       [](TRtcFunctionInfo& p) {
         p.setWideString("filename", "/c/marker");
         p.setWideString("md5hash", "ABCDEF");
         p.setByteArray("data", std::string("\x01\x02", 2));
       },
       R"(InitRansomDetection(\\?\c:\marker|ABCDEF|0102))"},
      {"doesdriveexist", [](TRtcFunctionInfo& p) { p.setWideString("path", "/c"); p.setBoolean("flushdrive", true); },
       R"(DoesDriveExist(\\?\c:|true))"},
  };
  return rows;
}

// Builds a new call each time, so nothing set on one call, or left in it by sending, carries over
// to the next.
TRtcFunctionInfo CallOf(const CatalogueRow& row) {
  TRtcFunctionInfo call(row.name);
  row.params(call);
  return call;
}

// Settings outlive a single test, and some tests change them. Resetting them before each test
// body, and so before its server is built, gives all tests the same start.
class AppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetServerSettings(kPassword);
  }
};

// Comparing whole vectors makes a missing, extra, repeated or misplaced name fail alike.
TEST_F(AppServerTest, RegistersTheCatalogueInOrder) {
  TTestServer server;
  std::vector<std::string> expected;
  for (const auto& row : Catalogue()) expected.emplace_back(row.name);
  EXPECT_EQ(server.Module().RegisteredFunctionNames(), expected);
}

// One client that never logs on sends every row, so a refused call must also leave the connection
// usable for the next one.
TEST_F(AppServerTest, WithoutLogonOnlyVersionAndLogonAreServed) {
  TTestServer server;
  TTestClient client(server);
  for (const auto& row : Catalogue()) {
    const TRtcValue answer = client.Call(CallOf(row));
    const std::string name = row.name;
    if (name == "getversioninfo") {
      // This answer carries loginmethod, so a client can find out how to log on before it has done
      // so.
      EXPECT_EQ(answer.isType(), TRtcValueTypes::rtc_Record) << name;
    } else if (name == "logon") {
      EXPECT_EQ(AnswerText(answer), "true") << name;  // a log-off always succeeds
    } else {
      // The refusal has no class name in parentheses, unlike an exception of the implementation,
      // so the two can be told apart by their text.
      EXPECT_EQ(AnswerText(answer), "E:Invalid user credentials!") << name;
    }
  }
  // A single record after the whole catalogue shows that the refused calls were stopped before the
  // implementation and did not merely get an error answer afterwards.
  EXPECT_EQ(server.Recorder().Calls(), std::vector<std::string>{"GetVersionInfo(1)"});

  // The two exceptions are recognised by their exact names only.
  server.Recorder().Clear();
  EXPECT_EQ(AnswerText(client.Call(TRtcFunctionInfo("GetVersionInfo"))), "E:Invalid user credentials!");
  EXPECT_TRUE(server.Recorder().Calls().empty());
}

TEST_F(AppServerTest, EveryFunctionReachesTheImplementationWithItsParameters) {
  TTestServer server;
  for (const auto& row : Catalogue()) {
    // A session of its own per function, so that no call sees another's
    // session values (such as the shadow-copy mode).
    TTestClient client(server);
    ASSERT_TRUE(client.Logon(kUser, kPassword));
    // Clearing after the logon leaves only what the call under test records.
    server.Recorder().Clear();
    const TRtcValue answer = client.Call(CallOf(row));
    const std::string name = row.name;
    const auto calls = server.Recorder().Calls();
    // This holds for logon and shutdownrequest, which the module handles itself. The answer is not
    // checked for them here, only that nothing was recorded.
    if (*row.expected_call == '\0') {
      EXPECT_TRUE(calls.empty()) << name;
      continue;
    }
    // Must be an assertion that ends the test, because the next line reads calls[0]. The answer is
    // printed since it usually names the error that kept the call from arriving.
    ASSERT_EQ(calls.size(), 1u) << name << ": " << AnswerText(answer);
    EXPECT_EQ(calls[0], row.expected_call) << name;
    if (name == "getsettings") {
      // asRecord gives null for an answer that is no record, so this has to stop the test before
      // the pointer is used.
      ASSERT_NE(answer.asRecord(), nullptr);
      EXPECT_FALSE(answer.asRecord()->asBoolean("impersonation"));
      EXPECT_EQ(answer.asRecord()->asWideString("password"), "0123456789ABCDEF0123456789ABCDEF");
    } else if (name == "getversioninfo") {
      ASSERT_NE(answer.asRecord(), nullptr);
      // The reset settings name no other way to log on; LoginMethodTellsHowUsersLogOn covers the
      // remaining values.
      EXPECT_EQ(answer.asRecord()->asInteger("loginmethod"), ELM_Password);
    } else {
      EXPECT_EQ(AnswerText(answer), "done") << name;
    }
  }
}

// Texts that are not ASCII arrive whole: a path or text read as a narrow
// string would lose these characters.
TEST_F(AppServerTest, NonAsciiTextsReachTheImplementationWhole) {
  // In UTF-8 these characters take two bytes (ü), three (日) and four (😀), so each longer form is
  // tried. MakeFilename works byte by byte but replaces only "/", a byte that never occurs inside
  // a longer sequence.
  const CatalogueRow rows[] = {
      {"list", [](TRtcFunctionInfo& p) { p.setWideString("path", "/c/Grüße/日本"); p.setInteger("ntfssectype", 0); },
       R"(List(\\?\c:\Grüße\日本|0))"},
      {"rename",
       [](TRtcFunctionInfo& p) { p.setWideString("oldfilename", "/c/ä"); p.setWideString("newfilename", "D:\\😀"); },
       R"(Rename(\\?\c:\ä|\\?\D:\😀))"},
      {"getntfssecurity",
       [](TRtcFunctionInfo& p) { p.setWideString("filenameorpath", "/c/Ωmega"); p.setInteger("ntfssectype", 4); },
       R"(GetNTFSSecurity(\\?\c:\Ωmega|4))"},
      {"movedir", [](TRtcFunctionInfo& p) { p.setWideString("oldpath", "/c/é"); p.setWideString("newpath", "/c/ß"); },
       R"(MoveDir(\\?\c:\é|\\?\c:\ß))"},
      {"evalvariable", [](TRtcFunctionInfo& p) { p.setWideString("variable", "/%TEMP%/ñ"); }, "EvalVariable(/%TEMP%/ñ)"},
      {"setsettings",
       [](TRtcFunctionInfo& p) {
         p.setWideString("TWMSaddress", "hôte");
         p.setWideString("password", "pässwörd");
         p.setBoolean("resetpasswordtoblank", false);
         p.setInteger("TWMSport", 1);
         p.setInteger("TWFSport", 2);
         p.setLargeInt("cachesize", 3);
       },
       "SetSettings(hôte|pässwörd|false|1|2|3)"},
  };
  TTestServer server;
  TTestClient client(server);
  // One session is enough here, since none of these expected calls prints the shadow-copy mode
  // that an earlier call could have changed.
  ASSERT_TRUE(client.Logon(kUser, kPassword));
  for (const auto& row : rows) {
    // Without this, a call that never arrived would be compared with the record of the row before
    // it.
    server.Recorder().Clear();
    client.Call(CallOf(row));
    EXPECT_EQ(server.Recorder().LastCall(), row.expected_call) << row.name;
  }
}

// A missing pos and an explicit null both reach the implementation as -1, which cannot be confused
// with 0, the start of the file.
TEST_F(AppServerTest, UploadPartWithoutPositionAppends) {
  TTestServer server;
  TTestClient client(server);
  ASSERT_TRUE(client.Logon(kUser, kPassword));
  TRtcFunctionInfo absent("uploadpart");
  // Everything else is left out, which shows the defaults: no data, position -1, an empty hash and
  // hash method 0 give "||-1||0|" after the file name.
  absent.setWideString("filename", "/c/f");
  client.Call(absent);
  EXPECT_EQ(server.Recorder().LastCall(), R"(UploadPart(\\?\c:\f||-1||0|$TWPLocalUser$))");
  TRtcFunctionInfo null_pos("uploadpart");
  // Here the parameter exists but has no value, a different case for the reader than a name that
  // is not found.
  null_pos.setNull("pos");
  null_pos.setWideString("filename", "/c/f");
  client.Call(null_pos);
  EXPECT_EQ(server.Recorder().LastCall(), R"(UploadPart(\\?\c:\f||-1||0|$TWPLocalUser$))");
}

TEST_F(AppServerTest, ExceptionsOfTheImplementationAnswerMessageAndClass) {
  TTestServer server;
  TTestClient client(server);
  ASSERT_TRUE(client.Logon(kUser, kPassword));
  struct Case {
    // Throws the concrete type itself, because the class name in the answer comes from the type of
    // the exception.
    std::function<void()> raise;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[] { throw platform::rtl::Exception("boom"); }, "E:boom (Exception)"},
      {[] { throw platform::rtl::EFOpenError("Cannot open file \"x\". Access is denied"); },
       "E:Cannot open file \"x\". Access is denied (EFOpenError)"},
  };
  for (const auto& c : cases) {
    // The recorder raises this on every call until it is replaced. All rows run in one session, so
    // a failed call must not end the logon.
    server.Recorder().Failure = c.raise;
    for (const auto& row : Catalogue()) {
      if (*row.expected_call == '\0') continue;
      EXPECT_EQ(AnswerText(client.Call(CallOf(row))), c.expected) << row.name;
    }
  }
  // Has to be cleared first, or the error below could come from the recorder and not from reading
  // the parameter.
  server.Recorder().Failure = nullptr;
  // A parameter of a kind that cannot be read as the one asked for.
  TRtcFunctionInfo bad("setattrs");
  bad.setWideString("filename", "/c/f");
  // A record cannot be converted to the large integer that setattrs asks for. The checks below fix
  // only the error mark and the class name and leave the wording of the message open.
  bad.newRecord("attrs");
  EXPECT_EQ(AnswerText(client.Call(bad)).substr(0, 2), "E:");
  EXPECT_NE(AnswerText(client.Call(bad)).find("(EConvertError)"), std::string::npos);
}

TEST_F(AppServerTest, WithoutImplementationHandlersAnswerNull) {
  TConfigRTCSettings settings;
  // Port 0 lets the system pick a free port, so the client must ask the running module for the
  // real one through ListenPort.
  settings.Port = 0;
  TAppSrv_Module module(settings, nullptr, nullptr);
  module.Start();
  EXPECT_TRUE(module.Listening());
  EXPECT_FALSE(module.FileChannelWanted());
  TTestClient client(module.ListenPort(), true, true);
  // The logon is the module's own work and succeeds although there is no implementation behind it.
  EXPECT_TRUE(client.Logon(kUser, kPassword));
  for (const auto& row : Catalogue()) {
    if (*row.expected_call == '\0') continue;
    // After a logon a missing implementation is not an error to the client: the call is answered,
    // with a null value.
    EXPECT_EQ(AnswerText(client.Call(CallOf(row))), "null") << row.name;
  }
  module.Stop();
  EXPECT_FALSE(module.Listening());
}

TEST_F(AppServerTest, SessionsAreFoundByIdAndKeepTheChannelSecrets) {
  TTestServer server;
  TTestClient client(server);
  ASSERT_TRUE(client.Logon(kUser, kPassword));
  client.Call(CallOf(Catalogue()[10]));  // uploadstart
  std::shared_ptr<TAppSrv_Module::TRtcSession> session;
  std::string id = client.SessionID();
  // The lookup must ignore the case of the id. The cast to unsigned char is needed because tolower
  // is undefined for negative values.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(server.Module().FindSession(id, session));
  {
    // The values are held only within this block, so they are released before the next lookup.
    auto values = session->LockValues();
    EXPECT_EQ(values->asWideString("secret"), "sec");
    EXPECT_EQ(values->asWideString("cryptokey"), "key");
    EXPECT_EQ(values->asText("user"), kUser);
  }
  // The variable still holds the session found above, so this also shows that a failed lookup
  // empties it.
  EXPECT_FALSE(server.Module().FindSession("00000000000000000000000000000000", session));
  EXPECT_EQ(session, nullptr);
}

TEST_F(AppServerTest, SetShadowCopyModeIsKeptForTheSessionsLaterCalls) {
  struct Case {
    std::int32_t mode;
    const char* answer;
    const char* kept;  // the mode the session's later calls carry
    const char* why;
  };
  // A value out of range is refused and never wraps onto a valid mode; the
  // session keeps the mode it had (on demand, 1, for a new one).
  const Case cases[] = {
      {2, "done", "2", "never"},
      {0, "done", "0", "always"},
      {256, "E:Invalid shadow copy mode: 256 (Exception)", "1", "256 is not mode 0"},
      {258, "E:Invalid shadow copy mode: 258 (Exception)", "1", "258 is not mode 2"},
      {3, "E:Invalid shadow copy mode: 3 (Exception)", "1", "one past the last mode"},
      {-1, "E:Invalid shadow copy mode: -1 (Exception)", "1", "negative"},
  };
  TTestServer server;
  // A new client per case starts with mode 1, which is why the refused values expect "1" whatever
  // the case before them stored.
  for (const Case& c : cases) {
    TTestClient client(server);
    ASSERT_TRUE(client.Logon(kUser, kPassword));
    TRtcFunctionInfo mode("setshadowcopymode");
    mode.setInteger("mode", c.mode);
    EXPECT_EQ(AnswerText(client.Call(mode)), c.answer) << c.why;
    // listex prints the session's mode, which makes the stored value visible. With no ntfssectype
    // set, mode 2 gives "ListEx(\\?\c:\|0|2|$TWPLocalUser$)".
    TRtcFunctionInfo list("listex");
    list.setWideString("path", "/c/");
    client.Call(list);
    EXPECT_EQ(server.Recorder().LastCall(), std::string(R"(ListEx(\\?\c:\|0|)") + c.kept + "|$TWPLocalUser$)")
        << c.why;
  }
}

// Counts the server's notifications.
class TCountingCallbacks : public IAppSrvCallbacks {
 public:
  void ListenStart(platform::rtc::TRtcHttpServer&) override { ++listen_start; }
  void ListenStop(platform::rtc::TRtcHttpServer&) override { ++listen_stop; }
  void ListenError(platform::rtc::TRtcHttpServer&, const std::exception&) override { ++listen_error; }
  void ClientConnect(const platform::rtc::TRtcConnection&) override { ++connect; }
  void ClientDisconnect(const platform::rtc::TRtcConnection&) override { ++disconnect; }
  // Atomic, so that a notification may be counted on another thread than the one that reads the
  // totals.
  std::atomic<int> listen_start{0}, listen_stop{0}, listen_error{0}, connect{0}, disconnect{0};
};

TEST_F(AppServerTest, ListeningAndConnectionsAreReportedToTheCallbacks) {
  // Declared outside the block so that it outlives the module and its counts can still be read
  // after the module's destruction.
  TCountingCallbacks callbacks;
  {
    TConfigRTCSettings settings;
    settings.Port = 0;
    TAppSrv_Module module(settings, &callbacks, nullptr);
    module.Start();
    EXPECT_EQ(callbacks.listen_start.load(), 1);
    TTestClient client(module.ListenPort(), true, true);
    EXPECT_TRUE(client.Logon(kUser, kPassword));
    // The finished logon proves that the connection was accepted, so the count can be read without
    // waiting.
    EXPECT_EQ(callbacks.connect.load(), 1);
    module.Stop();
    EXPECT_EQ(callbacks.listen_stop.load(), 1);
    // Leaves the module listening at the end of the block, so its destructor has a live listener
    // to close; the stop count must stay at 1 all the same.
    module.Start();  // listens again
    EXPECT_EQ(callbacks.listen_start.load(), 2);
  }
  // Destruction reports nothing more: the callbacks object may be gone by then.
  EXPECT_EQ(callbacks.listen_stop.load(), 1);
}

// The file channel takes the next port up: 8080 gives 8081, and 65534 still gives 65535. Above
// 65535 there is no port, and 65536 would wrap to 0 in 16 bits, so the last port steps down to
// 65534.
TEST_F(AppServerTest, FileChannelPortFollowsTheHttpPort) {
  struct Case {
    std::int32_t port;
    std::uint16_t expected;
  };
  for (const Case c : {Case{8080, 8081}, Case{65535, 65534}, Case{65534, 65535}, Case{0, 1}}) {
    TConfigRTCSettings settings;
    settings.Port = c.port;
    // Never started: the number follows from the configured port alone, so no port needs to be
    // free for this test.
    TAppSrv_Module module(settings, nullptr, nullptr);
    EXPECT_EQ(module.FileChannelPort(), c.expected) << c.port;
  }
}

TEST_F(AppServerTest, TheImplementationAnswersOverTheServer) {
  // Puts the real implementation in the recorder's place, so the answers below are computed and
  // not canned.
  TTestServer server(false, false, std::make_shared<TAppSrvFunctions>());
  EXPECT_TRUE(server.Module().FileChannelWanted());  // this build is 1.5 or later
  TTestClient client(server);
  const TRtcValue version = client.Call(TRtcFunctionInfo("getversioninfo"));
  const auto* record = version.asRecord();
  ASSERT_NE(record, nullptr) << AnswerText(version);
  EXPECT_EQ(record->asInteger("platform"), 0);
  // Only this fragment is required, which leaves the rest of the name free to differ between
  // builds.
  EXPECT_NE(record->asString("platformname").find("-bit Edition"), std::string::npos);
  EXPECT_EQ(record->asString("versionasstring"), TWP_VERSION_STRING);
  EXPECT_EQ(record->asInteger("major"), TWP_VERSION_MAJOR);
  EXPECT_EQ(record->asInteger("minor"), TWP_VERSION_MINOR);
  EXPECT_EQ(record->asInteger("release"), TWP_VERSION_RELEASE);
  EXPECT_EQ(record->asInteger("build"), TWP_VERSION_BUILD);
  // Derived from the configured port 0, not from the free port that the server really listens on.
  EXPECT_EQ(record->asInteger("tcptransfersport"), 1);
  EXPECT_EQ(record->asInteger("loginmethod"), ELM_Password);

  ASSERT_TRUE(client.Logon(kUser, kPassword));
  TRtcFunctionInfo exists("direxists");
  // MakeFilename turns this into a single backslash, too short for the drive rule, so it names the
  // root, which exists on any machine.
  exists.setWideString("path", "/");
  EXPECT_EQ(AnswerText(client.Call(exists)), "true");
  TRtcFunctionInfo query("querydelta");
  query.setWideString("filename", "/c/no-such-job");
  const TRtcValue delta = client.Call(query);
  ASSERT_NE(delta.asRecord(), nullptr) << AnswerText(delta);
  // An unknown job is reported inside a normal record, by its state and error text, and not as an
  // exception answer.
  EXPECT_EQ(delta.asRecord()->asInteger("state"), EDS_Error);
  EXPECT_EQ(delta.asRecord()->asText("error"), "Could not find process for this filename");
}

// The settings change while server and client stay up, so the method has to be worked out anew for
// each request. No logon is needed to ask for it.
TEST_F(AppServerTest, LoginMethodTellsHowUsersLogOn) {
  TTestServer server;
  TTestClient client(server);
  struct Case {
    bool twms;
    bool impersonate;
    ELoginMethod expected;
  };
  for (const Case c : {Case{false, false, ELM_Password}, Case{true, false, ELM_TWMS},
                       Case{false, true, ELM_Impersonation}, Case{true, true, ELM_TWMSWithImpersonation}}) {
    // Each case sets or removes both settings, so no result depends on the case before it.
    if (c.twms) {
      WriteSetting("TWMS_Hostname", "twms.example");
    } else {
      DeleteSetting("TWMS_Hostname");
    }
    SetImpersonation(c.impersonate, false);
    const TRtcValue answer = client.Call(TRtcFunctionInfo("getversioninfo"));
    ASSERT_NE(answer.asRecord(), nullptr);
    EXPECT_EQ(answer.asRecord()->asInteger("loginmethod"), c.expected);
  }
}

}  // namespace
}  // namespace twp
