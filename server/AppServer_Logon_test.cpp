// Logging on over the real protocol: with the local password, through TWMS,
// and as system users through PAM with impersonation, where the work of a call
// runs as the user; administrators and the calls refused to others.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/win/Identity.h"
#include "platform/win/StateFolder.h"
#include "server/AppServer_Module.h"
#include "server/AppServer_fixture_test.h"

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

TEST_F(LogonTest, AnUnreadableSettingsStoreRefusesTheLogon) {
  TTestServer server;
  TTestClient client(server);
  const std::string store = platform::win::RegistryFolderPath() + "/HKEY_LOCAL_MACHINE.reg";
  std::stringstream saved;
  saved << std::ifstream(store).rdbuf();
  ASSERT_FALSE(saved.str().empty());
  { std::ofstream(store, std::ios::trunc) << "this is no registry script\n[[[\n"; }
  const std::string answer = AnswerText(client.Call(LogonCall("LOGIN", "x", kPassword)));
  { std::ofstream(store, std::ios::trunc) << saved.str(); }
  EXPECT_EQ(answer.rfind("E:", 0), 0u) << answer;
  EXPECT_NE(answer.find("settings cannot be read"), std::string::npos) << answer;
  EXPECT_EQ(AnswerText(client.Call(FileExistsCall())), "E:Invalid user credentials!");
  EXPECT_TRUE(client.Logon("x", kPassword)) << "a readable store again";
}

// A management service that knows one user.
class TFakeTWMS : public ITWMSLogon {
 public:
  TFakeTWMS(std::string user, bool admin) : user_(std::move(user)), admin_(admin) {}
  bool LoginOnTWMS(const std::string& host, std::int32_t port, const std::string& username,
                   const std::string& password, bool& isAdmin) override {
    EXPECT_EQ(host, "twms.example");
    EXPECT_EQ(port, 8100);
    isAdmin = admin_;
    return username == user_ && password == "twms pw";
  }

 private:
  std::string user_;
  bool admin_;
};

TEST_F(LogonTest, WithATWMSHostTheManagementServiceDecides) {
  WriteSetting("TWMS_Hostname", "twms.example");
  {
    TTestServer unreachable;  // no client for TWMS yet
    TTestClient client(unreachable);
    EXPECT_EQ(AnswerText(client.Call(LogonCall("LOGIN", "bob", "twms pw"))),
              "E:Error connecting to TWMS! (Exception)");
  }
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
  // The session's password is kept for the calls, in memory only.
  std::shared_ptr<TAppSrv_Module::TRtcSession> session;
  ASSERT_TRUE(server.Module().FindSession(admin2.SessionID(), session));
  EXPECT_EQ(session->LockValues()->asText("pass"), kUserPassword);

  // Logging off forgets user, password and token.
  EXPECT_EQ(AnswerText(admin2.Call(LogonCall("LOGOUT", "", ""))), "true");
  auto values = session->LockValues();
  EXPECT_EQ(values->asText("user"), "");
  EXPECT_EQ(values->asText("pass"), "");
  EXPECT_EQ(values->asText("token"), "");
}

TEST_F(ImpersonationTest, ACallWhoseUserCannotLogOnIsRefused) {
  SetImpersonation(true, false);
  TTestUser eve("eve", kUserPassword);
  TTestUser locked("locked", kUserPassword);
  locked.Lock();
  TTestServer server;
  Watch(server);
  TTestClient client(server);
  EXPECT_FALSE(client.Logon(locked.Name(), kUserPassword)) << "a locked account";
  ASSERT_TRUE(client.Logon(eve.Name(), kUserPassword));
  // The logon only proved the credentials; the first call logs on again.
  eve.Lock();
  server.Recorder().Clear();
  const std::string answer = AnswerText(client.Call(FileExistsCall()));
  EXPECT_EQ(answer.rfind("E:The logon of the session user failed", 0), 0u) << answer;
  EXPECT_TRUE(server.Recorder().Calls().empty()) << "the operation never ran as the service";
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

}  // namespace
}  // namespace twp
