// Logging on over the real protocol: with the local password, through TWMS,
// and as system users through PAM with impersonation, where the work of a call
// runs as the user; administrators and the calls refused to others.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/win/Identity.h"
#include "platform/win/StateFolder.h"
#include "server/AppServer_Module.h"
#include "server/AppServer_fixture_test.h"
#include "server/FakeTWMS_test.h"
#include "server/HttpFileChannelClient_test.h"
#include "server/LoopbackPort_test.h"
#include "server/WinUser.h"

namespace twp {
namespace {

using platform::rtc::TRtcFunctionInfo;
using platform::rtc::TRtcValue;
using namespace twp::testing;

constexpr char kPassword[] = "L0cal pw";
constexpr char kUserPassword[] = "Us3r pw!";

TRtcFunctionInfo FileExistsCall() {
  TRtcFunctionInfo call("fileexists");
  call.setWideString("filename", "/c/x");
  return call;
}

TRtcFunctionInfo LogonCall(const std::string& action, const std::string& user, const std::string& password) {
  TRtcFunctionInfo call("logon");
  call.setWideString("action", action);
  call.setWideString("username", user);
  call.setWideString("password", password);
  return call;
}

TRtcFunctionInfo SetSettingsCall() {
  TRtcFunctionInfo call("setsettings");
  call.setWideString("password", "new");
  return call;
}

class LogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetServerSettings(kPassword);
    DeleteSetting("AdminGroup");
  }
};

TEST_F(LogonTest, LocalPasswordLogsOnAndAnyOtherActionLogsOff) {
  TTestServer server;
  TTestClient client(server);
  struct Step {
    std::string action;
    std::string password;
    std::string answer;  // of the logon
    bool logged_on;      // afterwards
    const char* why;
  };
  const std::vector<Step> steps = {
      {"LOGIN", kPassword, "true", true, "the local password"},
      {"LOGOUT", "", "true", false, "any other action logs off"},
      {"login", kPassword, "true", true, "the action in any case"},
      {"", "", "true", false, "an empty action logs off too"},
      {"LOGIN", "wrong", "false", false, "a wrong password"},
      {"LOGIN", kPassword, "true", true, "again"},
      {"LOGIN", "L0CAL PW", "false", false, "a failed logon logs the session off"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(AnswerText(client.Call(LogonCall(s.action, "anyone", s.password))), s.answer) << s.why;
    EXPECT_EQ(AnswerText(client.Call(FileExistsCall())), s.logged_on ? "done" : "E:Invalid user credentials!")
        << s.why;
  }
  // The local password makes an administrator, known by a fixed name.
  ASSERT_TRUE(client.Logon("anyone", kPassword));
  client.Call(SetSettingsCall());
  EXPECT_EQ(server.Recorder().LastCall(), "SetSettings(|new|false|0|0|0)");
  std::shared_ptr<TAppSrv_Module::TRtcSession> session;
  ASSERT_TRUE(server.Module().FindSession(client.SessionID(), session));
  auto values = session->LockValues();
  EXPECT_EQ(values->asText("user"), TAppSrv_Module::kLocalUser);
  EXPECT_TRUE(values->asBoolean("isadmin"));
  EXPECT_EQ(values->asText("pass"), "") << "the password logon keeps no password";
}

TEST_F(LogonTest, WithoutALocalPasswordNobodyLogsOnButABlankOneIsAccepted) {
  TTestServer server;
  TTestClient client(server);
  DeleteSetting("LocalHash");
  EXPECT_FALSE(client.Logon("x", "")) << "no password was ever set";
  EXPECT_FALSE(client.Logon("x", "anything"));
  SetLocalPassword("");  // reset to blank
  EXPECT_TRUE(client.Logon("x", ""));
  EXPECT_FALSE(client.Logon("x", "anything"));
}

// The lines the server writes to the event log.
class TLogLines {
 public:
  explicit TLogLines(TAppSrv_Module& module) {
    module.SetLogCallBack([this](const std::string& message, std::uint32_t) {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.push_back(message);
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST_F(LogonTest, AnUnreadableSettingsStoreRefusesTheLogonAndTellsOnlyTheLog) {
  TTestServer server;
  TLogLines log(server.Module());
  TTestClient client(server);
  const std::string store = platform::win::RegistryFolderPath() + "/HKEY_LOCAL_MACHINE.reg";
  std::stringstream saved;
  saved << std::ifstream(store).rdbuf();
  ASSERT_FALSE(saved.str().empty());
  { std::ofstream(store, std::ios::trunc) << "this is no registry script\n[[[\n"; }
  const std::string answer = AnswerText(client.Call(LogonCall("LOGIN", "x", kPassword)));
  const std::string version = AnswerText(client.Call(TRtcFunctionInfo("getversioninfo")));
  { std::ofstream(store, std::ios::trunc) << saved.str(); }
  // Before logon, an answer says nothing about the server: no path, no parse error.
  EXPECT_EQ(answer, "E:The service cannot check logons now; its administrator finds the reason in the service log (Exception)");
  EXPECT_EQ(version, "E:The service cannot answer now; its administrator finds the reason in the service log (Exception)");
  EXPECT_EQ(log.Count("settings cannot be read"), 2) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(log.Count("from 127.0.0.1"), 2);
  EXPECT_EQ(AnswerText(client.Call(FileExistsCall())), "E:Invalid user credentials!");
  EXPECT_TRUE(client.Logon("x", kPassword)) << "a readable store again";
}

TEST_F(LogonTest, EveryLogonAndLogOffIsLoggedWithAddressUserAndMethodButNoPassword) {
  TTestServer server;
  TLogLines log(server.Module());
  TTestClient client(server);
  EXPECT_FALSE(client.Logon("ann\nForged line", "secret guess"));
  EXPECT_TRUE(client.Logon("ann", kPassword));
  EXPECT_EQ(AnswerText(client.Call(LogonCall("LOGOUT", "", ""))), "true");
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "Failed logon for user \"ann\\x0AForged line\" from 127.0.0.1 (local password)",
                "Accepted logon for user \"ann\" from 127.0.0.1 (local password)",
                "Log-off of user \"$TWPLocalUser$\" from 127.0.0.1",
            }));
}

// Logon calls in a plain (unencrypted) body sent from `from`, answered as text.
std::string RawLogons(std::uint16_t port, const char* from, int count, const std::string& password) {
  std::string code;
  for (int i = 0; i < count; ++i) platform::rtc::RtcAppendCode(code, LogonCall("LOGIN", "bob", password));
  platform::rtc::nettest::RawSocket raw(port, from);
  raw.Send("POST /TEST?ID=NEW HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(code.size()) +
           "\r\n\r\n" + code);
  return raw.ReadAnswer().body;
}

TEST_F(LogonTest, RepeatedFailuresFromOneAddressBlockItsLogonsForAWhile) {
  TTestServer server(/*encrypt=*/false, /*compress=*/false);
  TLogLines log(server.Module());
  std::atomic<int> seconds{0};
  const auto start = TLogonThrottle::Clock::now();
  server.Module().LogonThrottle().SetClockForTesting(
      [&] { return start + std::chrono::seconds(seconds.load()); });
  TTestClient client(server);
  struct Step {
    const char* password;
    int advance;  // seconds, before the logon
    std::string answer;
    const char* why;
  };
  const std::string blocked = "E:Too many failed logons from this address; try again later (Exception)";
  const std::vector<Step> steps = {
      {"wrong 1", 0, "false", "first failure"},
      {"wrong 2", 10, "false", ""},
      {"wrong 3", 10, "false", ""},
      {"wrong 4", 10, "false", ""},
      {kPassword, 0, "true", "a success clears the count"},
      {"wrong 5", 0, "false", "counted anew"},
      {"wrong 6", 0, "false", ""},
      {"wrong 7", 0, "false", ""},
      {"wrong 8", 0, "false", ""},
      {"wrong 9", 0, "false", "the fifth failure within a minute starts the block"},
      {kPassword, 1, blocked, "refused without checking the password"},
      {kPassword, 58, blocked, "still blocked after 59 s"},
      {kPassword, 1, "true", "accepted once the block has passed"},
  };
  for (const auto& s : steps) {
    seconds += s.advance;
    EXPECT_EQ(AnswerText(client.Call(LogonCall("LOGIN", "ann", s.password))), s.answer) << s.why;
  }
  EXPECT_EQ(log.Count("Logons from 127.0.0.1 are refused for 60 seconds after 5 failed logons"), 1);
  EXPECT_EQ(log.Count("Failed logon for user \"ann\" from 127.0.0.1"), 9);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;

  // Every logon call of one body counts; another address is not affected.
  const std::string answers = RawLogons(server.Port(), "127.0.0.2", 6, "wrong");
  EXPECT_EQ(answers.find("Too many failed logons"), answers.rfind("Too many failed logons")) << answers;
  EXPECT_NE(answers.find("Too many failed logons"), std::string::npos) << answers;
  EXPECT_EQ(log.Count("Logons from 127.0.0.2 are refused"), 1);
  EXPECT_TRUE(client.Logon("ann", kPassword)) << "127.0.0.1 is not blocked by 127.0.0.2's failures";
}

// The code of `call`.
std::string CodeOf(const TRtcFunctionInfo& call) {
  std::string code;
  platform::rtc::RtcAppendCode(code, call);
  return code;
}

// What a value answers, as text: AnswerText of a plain value, an array's
// items in brackets, a record's fields in braces.
std::string Shown(const TRtcValue& value) {
  std::string text;
  if (const auto* array = value.asArray()) {
    for (int i = 0; i < array->Count(); ++i) text += (i ? ", " : "") + Shown(array->Item(i));
    return "[" + text + "]";
  }
  if (const auto* record = value.asRecord()) {
    for (int i = 0; i < record->Count(); ++i) {
      text += (i ? ", " : "") + record->FieldName(i) + ": " + Shown(record->FieldValue(i));
    }
    return "{" + text + "}";
  }
  return AnswerText(value);
}

// Several calls in one request value (an array or a record of them), or
// several values in one request, are each answered in turn, each call
// running where it belongs: a digest after a logon in the lane of the user
// the logon made, a log-out after a digest.
TEST_F(LogonTest, EveryCallOfEveryValueInARequestIsAnswered) {
  TTestServer server(/*encrypt=*/false, /*compress=*/false);
  TRtcFunctionInfo hash("hash");
  hash.setWideString("filename", "/c/f");
  hash.setInteger("hash", 2);
  TRtcFunctionInfo version("getversioninfo");
  const std::string login = CodeOf(LogonCall("LOGIN", "anyone", kPassword));
  const std::string logout = CodeOf(LogonCall("LOGOUT", "", ""));
  // The version this server answers (its file channel on port 1: it serves
  // on any free port).
  const std::string v = "{major: 1, minor: 5, tcptransfersport: 1, loginmethod: 0}";
  struct Case {
    bool logged_on;    // sent in a session logged on before; else in a new one
    std::string body;  // the request's values
    std::vector<std::string> answers;
    bool logged_on_after;
    const char* why;
  };
  const Case cases[] = {
      {false, "AR=2;" + login + CodeOf(hash), {"[true, done]"}, true, "[logon, hash]"},
      {false, "AR=2;" + login + CodeOf(hash) + CodeOf(version), {"[true, done]", v}, true,
       "[logon, hash], then getversioninfo"},
      {false, "RE=2;a:" + login + "b:" + CodeOf(hash), {"{a: true, b: done}"}, true, "{a: logon, b: hash}"},
      {true, "AR=2;" + CodeOf(hash) + logout, {"[done, true]"}, false, "logged on: [hash, logon(LOGOUT)]"},
      {true, "AR=2;" + CodeOf(version) + CodeOf(hash), {"[" + v + ", done]"}, true, "logged on: [getversioninfo, hash]"},
  };
  for (const Case& c : cases) {
    std::string id = "NEW";
    if (c.logged_on) {
      TTestClient client(server);
      ASSERT_TRUE(client.Logon("anyone", kPassword));
      id = client.SessionID();
    }
    platform::rtc::nettest::RawSocket raw(server.Port());
    raw.Send("POST /TEST?ID=" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.body.size()) +
             "\r\n\r\n" + c.body);
    const platform::rtc::nettest::RawAnswer answer = raw.ReadAnswer();
    ASSERT_TRUE(answer.complete) << c.why;
    if (id == "NEW") {
      const std::size_t cookie = answer.head.find("Set-Cookie: ID=");
      ASSERT_NE(cookie, std::string::npos) << c.why << "\n" << answer.head;
      id = answer.head.substr(cookie + 15, 32);
    }
    std::vector<std::string> answers;
    platform::rtc::TRtcCodeReader reader(answer.body);
    for (TRtcValue value; reader.ReadNext(value);) answers.push_back(Shown(value));
    EXPECT_EQ(answers, c.answers) << c.why;
    std::shared_ptr<TAppSrv_Module::TRtcSession> session;
    ASSERT_TRUE(server.Module().FindSession(id, session)) << c.why;
    EXPECT_EQ(session->LoggedOn(), c.logged_on_after) << c.why;
  }
}

TEST_F(LogonTest, AMissingLocalPasswordIsLoggedOncePerChange) {
  TTestServer server;
  TLogLines log(server.Module());
  TTestClient client(server);
  // Named by the setting an administrator sets, as the start's warning does.
  const std::string missing =
      "Password logons are refused: no local password is set (put it in the setting Password_Clear and restart "
      "the service)";
  DeleteSetting("LocalHash");
  EXPECT_FALSE(client.Logon("x", kPassword));
  EXPECT_FALSE(client.Logon("x", kPassword));
  EXPECT_EQ(log.Count(missing), 1);
  SetLocalPassword(kPassword);
  EXPECT_TRUE(client.Logon("x", kPassword));
  DeleteSetting("LocalHash");
  EXPECT_FALSE(client.Logon("x", kPassword));
  EXPECT_EQ(log.Count(missing), 2) << "missing again after it was set";
}

// A management service that knows one user.
class TFakeTWMS : public ITWMSLogon {
 public:
  TFakeTWMS(std::string user, bool admin) : user_(std::move(user)), admin_(admin) {}
  bool LoginOnTWMS(const std::string& host, std::int32_t port, const std::string& username,
                   const std::string& password, bool& isAdmin, std::string& answerProblem) override {
    EXPECT_EQ(host, "twms.example");
    EXPECT_EQ(port, 8100);
    isAdmin = admin_;
    answerProblem.clear();
    return username == user_ && password == "twms pw";
  }

 private:
  std::string user_;
  bool admin_;
};

TEST_F(LogonTest, WithATWMSHostTheManagementServiceDecides) {
  WriteSetting("TWMS_Hostname", "127.0.0.1");
  WriteSetting("TWMS_Port", std::to_string(FreePort()));
  {
    TTestServer unreachable;  // the real client; nobody listens on the TWMS port
    TTestClient client(unreachable);
    EXPECT_EQ(AnswerText(client.Call(LogonCall("LOGIN", "bob", "twms pw"))),
              "E:Error connecting to TWMS! (Exception)");
  }
  DeleteSetting("TWMS_Port");
  WriteSetting("TWMS_Hostname", "twms.example");
  TTestServer server(true, true, nullptr, std::make_shared<TFakeTWMS>("bob", false));
  TTestClient client(server);
  EXPECT_FALSE(client.Logon("bob", "wrong"));
  ASSERT_TRUE(client.Logon("bob", "twms pw"));
  const TRtcValue settings = client.Call(TRtcFunctionInfo("getsettings"));
  ASSERT_NE(settings.asRecord(), nullptr);
  EXPECT_EQ(settings.asRecord()->asWideString("password"), "") << "no password hash for non-administrators";
  server.Recorder().Clear();
  EXPECT_EQ(AnswerText(client.Call(SetSettingsCall())),
            "E:You are not authorized to perform this operation! (Exception)");
  EXPECT_TRUE(server.Recorder().Calls().empty());

  TTestServer admin_server(true, true, nullptr, std::make_shared<TFakeTWMS>("ann", true));
  TTestClient admin(admin_server);
  ASSERT_TRUE(admin.Logon("ann", "twms pw"));
  EXPECT_EQ(AnswerText(admin.Call(SetSettingsCall())), "done");
}

// Through the real management-service client: a peer that will not encrypt
// is refused and the log says why; an answer the management service never
// sends is logged as such, apart from a refused password.
TEST_F(LogonTest, TheLogTellsAMisbehavingManagementServiceFromAWrongPassword) {
  TFakeTWMSServer plain(/*encrypt=*/false);
  plain.Users["bob"] = {"twms pw", false};
  TFakeTWMSServer twms;
  twms.Users["bob"] = {"twms pw", false};
  WriteSetting("TWMS_Hostname", "127.0.0.1");
  TTestServer server;
  TLogLines log(server.Module());
  TTestClient client(server);

  WriteSetting("TWMS_Port", std::to_string(plain.Port()));
  const std::string refused =
      "Error connecting to TWMS! It answered without encryption; nothing was sent to it, since calls to the "
      "management service travel only encrypted";
  EXPECT_EQ(AnswerText(client.Call(LogonCall("LOGIN", "bob", "twms pw"))), "E:" + refused + " (Exception)");
  EXPECT_EQ(log.Count("Logon of user \"bob\" from 127.0.0.1 (management service) could not be checked: " + refused),
            1)
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(plain.VerifyCalls(), 0) << "the password never went to it";

  WriteSetting("TWMS_Port", std::to_string(twms.Port()));
  const std::string failed = "Failed logon for user \"bob\" from 127.0.0.1 (management service)";
  const std::string never = "The management service at 127.0.0.1:" + std::to_string(twms.Port()) +
                            " answered the logon of user \"bob\" from 127.0.0.1 with what it never sends: ";
  struct Case {
    const char* answer;  // "": the fake's own answer
    const char* password;
    bool accepted;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", "wrong", false, {failed}},
      {"not json", "twms pw", false,
       {never + "its text is not JSON", failed + ": the management service's answer could not be read"}},
      {"{\"Item\":{\"Success\":\"false\",\"isAdmin\":false}}", "twms pw", false,
       {never + "\"Item\" holds \"Success\" as Text, not as true or false",
        failed + ": the management service's answer could not be read"}},
      {"", "twms pw", true, {"Accepted logon for user \"bob\" from 127.0.0.1 (management service)"}},
  };
  for (const Case& c : cases) {
    twms.VerifyAnswer = c.answer;
    const std::size_t before = log.Lines().size();
    EXPECT_EQ(client.Logon("bob", c.password), c.accepted) << c.answer;
    const std::vector<std::string> all = log.Lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.lines)
        << c.answer;
  }
  DeleteSetting("TWMS_Port");
  DeleteSetting("TWMS_Hostname");
}

// What a call did on the server: as whom it ran and whether it could read a
// file that only root may read.
struct TCallEvidence {
  std::mutex lock;
  uid_t owner = 0;           // owner of the file the call made
  bool impersonating = false;
  int read_errno = 0;        // 0 when the root-only file could be read
};

class ImpersonationTest : public LogonTest {
 protected:
  void SetUp() override {
    LogonTest::SetUp();
    secret_ = SharedTestFolder() + "/root-only";
    { std::ofstream(secret_) << "secret"; }
    ::chmod(secret_.c_str(), 0600);
  }

  // Makes the recorder's fileexists create a file and try the secret.
  void Watch(TTestServer& server) {
    server.Recorder().Hook = [this](const std::string& op, TRtcValue&) {
      if (op != "FileExists") return;
      std::lock_guard<std::mutex> hold(evidence_.lock);
      const std::string made = SharedTestFolder() + "/made" + std::to_string(++made_count_);
      const int fd = ::open(made.c_str(), O_CREAT | O_WRONLY, 0644);
      struct stat st {};
      evidence_.owner = fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
      if (fd >= 0) ::close(fd);
      const int secret_fd = ::open(secret_.c_str(), O_RDONLY);
      evidence_.read_errno = secret_fd >= 0 ? 0 : errno;
      if (secret_fd >= 0) ::close(secret_fd);
      evidence_.impersonating = platform::win::IsThreadImpersonating();
    };
  }

  // Calls fileexists and answers the evidence of the call.
  std::tuple<uid_t, bool, int> RunCall(TTestClient& client) {
    EXPECT_EQ(AnswerText(client.Call(FileExistsCall())), "done");
    std::lock_guard<std::mutex> hold(evidence_.lock);
    return {evidence_.owner, evidence_.impersonating, evidence_.read_errno};
  }

  std::string secret_;
  TCallEvidence evidence_;
  int made_count_ = 0;
};

TEST_F(ImpersonationTest, SystemUsersCallsRunAsThemselvesAndAdministratorsAsTheService) {
  SetImpersonation(true, false);
  TTestGroup admins("srvadm");
  WriteSetting("AdminGroup", admins.Name());
  TTestUser alice("alice", kUserPassword);
  TTestUser dave("dave", kUserPassword);
  TTestUser bob("bob", kUserPassword, {admins.Name()});
  TTestServer server;
  Watch(server);

  TTestClient client(server);
  EXPECT_FALSE(client.Logon(alice.Name(), "wrong"));
  EXPECT_EQ(AnswerText(client.Call(FileExistsCall())), "E:Invalid user credentials!");
  ASSERT_TRUE(client.Logon(alice.Name(), kUserPassword));
  EXPECT_EQ(RunCall(client), std::make_tuple(alice.Uid(), true, EACCES));
  EXPECT_EQ(AnswerText(client.Call(SetSettingsCall())),
            "E:You are not authorized to perform this operation! (Exception)");

  // A second logon in the same session: the next call runs as the new user.
  ASSERT_TRUE(client.Logon(dave.Name(), kUserPassword));
  EXPECT_EQ(RunCall(client), std::make_tuple(dave.Uid(), true, EACCES));

  // An administrator's calls run as the service while administrators are not
  // impersonated.
  TTestClient admin(server);
  ASSERT_TRUE(admin.Logon(bob.Name(), kUserPassword));
  EXPECT_EQ(RunCall(admin), std::make_tuple(uid_t{0}, false, 0));
  EXPECT_EQ(AnswerText(admin.Call(SetSettingsCall())), "done");

  // ...and as themselves once administrators are impersonated too.
  SetImpersonation(true, true);
  TTestClient admin2(server);
  ASSERT_TRUE(admin2.Logon(bob.Name(), kUserPassword));
  EXPECT_EQ(RunCall(admin2), std::make_tuple(bob.Uid(), true, EACCES));
  // The session keeps the token its logon made, never the password.
  std::shared_ptr<TAppSrv_Module::TRtcSession> session;
  ASSERT_TRUE(server.Module().FindSession(admin2.SessionID(), session));
  EXPECT_EQ(session->LockValues()->asText("pass"), "");
  const TLogonToken token = ParseLogonToken(session->LockValues()->asText("token"));
  ASSERT_TRUE(FindLogonToken(token).has_value());
  EXPECT_EQ(FindLogonToken(token)->uid, bob.Uid());

  // Logging off forgets user, password and token.
  EXPECT_EQ(AnswerText(admin2.Call(LogonCall("LOGOUT", "", ""))), "true");
  auto values = session->LockValues();
  EXPECT_EQ(values->asText("user"), "");
  EXPECT_EQ(values->asText("pass"), "");
  EXPECT_EQ(values->asText("token"), "");
  EXPECT_FALSE(FindLogonToken(token).has_value()) << "the token is closed";
}

TEST_F(ImpersonationTest, ACallWhoseUserCannotBeImpersonatedIsRefused) {
  SetImpersonation(true, false);
  TTestUser eve("eve", kUserPassword);
  TTestUser locked("locked", kUserPassword);
  locked.Lock();
  TTestServer server;
  Watch(server);
  TTestClient client(server);
  EXPECT_FALSE(client.Logon(locked.Name(), kUserPassword)) << "a locked account";
  ASSERT_TRUE(client.Logon(eve.Name(), kUserPassword));
  // The calls run with the token the logon made; once it is gone, they are
  // refused rather than run as the service.
  std::shared_ptr<TAppSrv_Module::TRtcSession> session;
  ASSERT_TRUE(server.Module().FindSession(client.SessionID(), session));
  CloseLogonToken(session->LockValues()->asText("token"));
  server.Recorder().Clear();
  const std::string answer = AnswerText(client.Call(FileExistsCall()));
  EXPECT_EQ(answer.rfind("E:The logon of the session user failed", 0), 0u) << answer;
  EXPECT_TRUE(server.Recorder().Calls().empty()) << "the operation never ran as the service";
}

// The lane of a session's long calls is whom its calls are for, whatever
// name the logon was typed with: one machine user is one lane, however it is
// spelt; all local-password sessions are one lane.
TEST_F(ImpersonationTest, LongCallLanesAreKeyedByWhomTheCallsAreForNotByTheNameTyped) {
  SetImpersonation(true, false);
  TTestUser ann("lanea", kUserPassword);
  TTestUser ben("laneb", kUserPassword);
  TTestServer server;
  const auto lane_of = [&](TTestClient& client) {
    std::shared_ptr<TAppSrv_Module::TRtcSession> session;
    EXPECT_TRUE(server.Module().FindSession(client.SessionID(), session));
    return session ? TAppSrv_Module::LongCallLane(session.get()) : std::string("no session");
  };
  struct Spelling {
    std::string name;
    const TTestUser* user;
  };
  const std::vector<Spelling> spellings = {
      {ann.Name(), &ann},
      {"D0\\" + ann.Name(), &ann},
      {"d1\\" + ann.Name() + "\\more", &ann},
      {ben.Name(), &ben},
      {"D0\\" + ben.Name(), &ben},
  };
  std::map<const TTestUser*, std::set<std::string>> lanes;
  for (const Spelling& s : spellings) {
    TTestClient client(server);
    ASSERT_TRUE(client.Logon(s.name, kUserPassword)) << s.name;
    lanes[s.user].insert(lane_of(client));
    EXPECT_EQ(AnswerText(client.Call(LogonCall("LOGOUT", "", ""))), "true");
    EXPECT_EQ(lane_of(client), "") << "nobody logged on: no lane";
  }
  EXPECT_EQ(lanes[&ann].size(), 1u) << ::testing::PrintToString(lanes[&ann]);
  EXPECT_EQ(lanes[&ben].size(), 1u) << ::testing::PrintToString(lanes[&ben]);
  EXPECT_NE(*lanes[&ann].begin(), *lanes[&ben].begin());
  EXPECT_NE(*lanes[&ann].begin(), "");

  SetImpersonation(false, false);
  TTestClient one(server);
  TTestClient two(server);
  ASSERT_TRUE(one.Logon("someone", kPassword));
  ASSERT_TRUE(two.Logon("someone else", kPassword));
  EXPECT_EQ(lane_of(one), lane_of(two));
  EXPECT_NE(lane_of(one), "");
  EXPECT_NE(lane_of(one), *lanes[&ann].begin());
}

// File channel transfers of a session run while it logs on again and then
// closes: once the session is gone, so is every token made for it. Before, a
// transfer that found no token (the logon had just dropped it) logged the
// user on again and stored the token it made, also into a session that had
// closed meanwhile, where nothing ever closed it.
TEST_F(ImpersonationTest, NoTokenOutlivesItsSessionWhileTransfersRace) {
  SetImpersonation(true, false);
  TTestUser fay("fay", kUserPassword);
  TTestServer server;
  ASSERT_EQ(LogonTokenCount(), 0u);
  constexpr int kRounds = 10;
  constexpr int kTransfers = 2;
  int left_over = 0;
  for (int round = 0; round < kRounds; ++round) {
    TTestClient client(server);
    ASSERT_TRUE(client.Logon(fay.Name(), kUserPassword));
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> transfers;
    for (int i = 0; i < kTransfers; ++i) {
      transfers.emplace_back([&, sid = client.SessionID()] {
        THttpFileChannelClient channel(server.Port(), sid, platform::rtc::kRtcServerSecureKeyDefault);
        while (!stop.load()) {
          try {
            (void)channel.Download("C:\\x", 1, 16);
          } catch (const std::exception&) {
          }
          ++answered;
        }
      });
    }
    for (int i = 0; i < 2000 && answered.load() < kTransfers; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A logon again, with the transfers at work, and the session's close
    // right after it.
    ASSERT_TRUE(client.Logon(fay.Name(), kUserPassword));
    std::shared_ptr<TAppSrv_Module::TRtcSession> session;
    ASSERT_TRUE(server.Module().FindSession(client.SessionID(), session));
    session->Close();
    for (int i = 0; i < 2000 && server.Module().SessionCount() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (auto& t : transfers) t.join();
    ASSERT_EQ(server.Module().SessionCount(), 0u) << "the session closed";
    left_over += static_cast<int>(LogonTokenCount());
    EXPECT_EQ(LogonTokenCount(), 0u) << "round " << round;
    // What was left is cleared, so that each round counts its own.
    for (TLogonToken token = 1; LogonTokenCount() != 0 && token < 100000; ++token) CloseLogonToken(token);
  }
  RecordProperty("tokens_left_over", left_over);
}

TEST_F(ImpersonationTest, TWMSMustAuthorizeImpersonationWhenConfigured) {
  SetImpersonation(true, false);
  WriteSetting("TWMS_Hostname", "twms.example");
  TTestUser user("twmsimp", kUserPassword);
  TTestServer server(true, true, nullptr, std::make_shared<TFakeTWMS>("op", false));
  TTestClient client(server);
  TRtcFunctionInfo call = LogonCall("LOGIN", user.Name(), kUserPassword);
  call.setWideString("TWMSusername", "op");
  call.setWideString("TWMSpassword", "wrong");
  EXPECT_EQ(AnswerText(client.Call(call)),
            "E:Impersonation of user has not been authorized by TWMS (Exception)");
  call.setWideString("TWMSpassword", "twms pw");
  EXPECT_EQ(AnswerText(client.Call(call)), "true");
}

// A login that does not succeed leaves nobody logged on in the session,
// however it ends, and the earlier user's token is closed. Before, a login
// refused by the management service, by the failed-logon count of its
// address or for settings that could not be read left the earlier user
// logged on, and one whose step after the password check raised left the
// new user logged on though the client was told the logon failed.
TEST_F(ImpersonationTest, ALoginThatDoesNotSucceedLeavesNobodyLoggedOn) {
  SetImpersonation(true, false);
  WriteSetting("TWMS_Hostname", "twms.example");
  TTestUser alice("offa", kUserPassword);
  TTestUser bob("offb", kUserPassword);
  const std::string store = platform::win::RegistryFolderPath() + "/HKEY_LOCAL_MACHINE.reg";
  const auto login = [](const std::string& user, const std::string& password, const std::string& twms_password) {
    TRtcFunctionInfo call = LogonCall("LOGIN", user, password);
    call.setWideString("TWMSusername", "op");
    call.setWideString("TWMSpassword", twms_password);
    return call;
  };
  struct Case {
    const char* why;
    std::string password;       // bob's
    std::string twms_password;  // the management service's
    std::function<void(TTestServer&)> spoil;  // before bob's login; null: nothing
  };
  std::string saved_store;
  const std::vector<Case> cases = {
      {"a wrong password", "wrong", "twms pw", nullptr},
      {"the management service refuses", kUserPassword, "wrong", nullptr},
      {"the address has failed too often", kUserPassword, "twms pw",
       [&](TTestServer& server) {
         TTestClient guesser(server);
         for (int i = 0; i < TLogonThrottle::kMaxFailures; ++i) {
           EXPECT_EQ(AnswerText(guesser.Call(login(bob.Name(), "wrong", "twms pw"))), "false");
         }
       }},
      {"the settings cannot be read", kUserPassword, "twms pw",
       [&](TTestServer&) {
         std::stringstream saved;
         saved << std::ifstream(store).rdbuf();
         saved_store = saved.str();
         std::ofstream(store, std::ios::trunc) << "this is no registry script\n[[[\n";
       }},
      {"a step after the password check raises", kUserPassword, "twms pw",
       [](TTestServer& server) {
         server.Module().SetLogCallBack([](const std::string& message, std::uint32_t) {
           if (message.rfind("Accepted logon", 0) == 0) throw platform::rtl::Exception("The event log is full");
         });
       }},
  };
  for (const Case& c : cases) {
    const std::size_t tokens_before = LogonTokenCount();
    TTestServer server(true, true, nullptr, std::make_shared<TFakeTWMS>("op", false));
    TTestClient client(server);
    ASSERT_EQ(AnswerText(client.Call(login(alice.Name(), kUserPassword, "twms pw"))), "true") << c.why;
    std::shared_ptr<TAppSrv_Module::TRtcSession> session;
    ASSERT_TRUE(server.Module().FindSession(client.SessionID(), session));
    const TLogonToken alices = ParseLogonToken(session->LockValues()->asText("token"));
    ASSERT_TRUE(FindLogonToken(alices).has_value()) << c.why;

    if (c.spoil) c.spoil(server);
    const std::string answer = AnswerText(client.Call(login(bob.Name(), c.password, c.twms_password)));
    if (!saved_store.empty()) std::ofstream(store, std::ios::trunc) << std::exchange(saved_store, {});
    EXPECT_NE(answer, "true") << c.why;

    EXPECT_EQ(AnswerText(client.Call(FileExistsCall())), "E:Invalid user credentials!") << c.why;
    EXPECT_EQ(session->LockValues()->asText("user"), "") << c.why;
    EXPECT_FALSE(FindLogonToken(alices).has_value()) << c.why << ": the earlier user's token is closed";
    EXPECT_EQ(LogonTokenCount(), tokens_before) << c.why << ": no token is left";
  }
  DeleteSetting("TWMS_Hostname");
  SetImpersonation(false, false);
}

}  // namespace
}  // namespace twp
