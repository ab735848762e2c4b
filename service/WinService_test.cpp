/*
 * Runs the service, its worker thread and its installation against throwaway folders and local
 * ports, then judges them by log lines, settings, unit files and open ports. The fixture points
 * the program at a fresh state folder through an environment variable before a test writes
 * settings, so what one test stores is gone for the next. EventLog is where the threads meet:
 * service and worker append lines while the test thread polls or waits for them. The installation
 * fixture adds a unit folder beside the state folder. The sandbox folder and the drive and share
 * maps outlive a test, so the tests that set them clear them again.
 */
#include "service/WinService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/WideRegistry.h"
#include "foundation/WinVSS.h"
#include "foundation/WindowsFS.h"
#include "platform/win/Firewall.h"
#include "platform/win/PathMapper.h"
#include "platform/win/ServiceApp.h"
#include "platform/win/StateFolder.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFiles.h"
#include "server/AppServer_Module.h"
#include "server/LoopbackPort_test.h"
#include "server/ServiceSettings.h"

namespace twp {
namespace {

namespace win = platform::win;
using namespace std::chrono_literals;

// Everything the service writes to its event log, in order.
class EventLog {
 public:
  // The returned function keeps a bare pointer to this log, so the log must outlive the service
  // that holds it. That is why the tests declare the log before the service.
  platform::win::TService::TLogWriter Writer() {
    return [this](const std::string& message, win::DWORD type) { Add(message, type); };
  }
  // Feeds the same list as Writer(), so lines from the worker and from the service's own events
  // end up in one order that IndexOf can compare.
  TLogCallBack Callback() {
    return [this](const std::string& message, std::uint32_t type) { Add(message, type); };
  }
  // Waits (at most 10 s) until a line holding `text` is there.
  bool Await(const std::string& text) {
    std::unique_lock<std::mutex> hold(lock_);
    // The text is looked for before the first wait, so a line logged before the call counts too.
    // After 10 s without it the answer is false, and the caller has to check that or go on without
    // the line.
    return changed_.wait_for(hold, 10s, [&] { return FindLocked(text) >= 0; });
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    return FindLocked(text) >= 0;
  }
  // Answers the position of the first line holding the text, or -1. Position 0 therefore means the
  // very first line logged, and a result above 0 proves both that the line exists and that another
  // came before it.
  int IndexOf(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    return FindLocked(text);
  }
  // Returns copies, so the caller can go through them without the lock while other threads still
  // log.
  std::vector<std::string> OfType(win::DWORD type) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    for (const auto& [m, t] : lines_) {
      if (t == type) out.push_back(m);
    }
    return out;
  }

 private:
  void Add(const std::string& message, win::DWORD type) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.emplace_back(message, type);
    // Wakes all waiters, since each may be waiting for a different text and only its own search
    // can tell.
    changed_.notify_all();
  }
  // The caller must hold lock_. The mutex is not recursive, so this must not be replaced by a call
  // to Has or IndexOf from code that already holds it.
  int FindLocked(const std::string& text) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].first.find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  // Guards lines_, which is written from the service thread and the worker while the test thread
  // reads it.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, win::DWORD>> lines_;
};

using testing::CanConnect;
using testing::FreePort;
using testing::HeldPort;

// Each test gets a state folder of its own.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/twp-svc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // The final 1 overwrites a value inherited from the caller's environment, so a test run never
    // touches the folder named there.
    setenv("TIDEWELLPERCH_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TIDEWELLPERCH_HOME");
    std::filesystem::remove_all(home_);
  }

  // Opens the settings key anew on each call, creating it when it is missing, as it is in a fresh
  // state folder. Tests thus read what is in the store at that moment, including changes the
  // service made through its own registry object.
  static std::unique_ptr<TTWWideRegistry> Settings() {
    auto reg = TTWWideRegistry::Create32();
    reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(reg->OpenKey(kSettingsKeyPath, true));
    return reg;
  }
  static void WriteSetting(const std::string& name, const std::string& value) {
    Settings()->WriteString(name, value);
  }
  static bool SettingExists(const std::string& name) { return Settings()->ValueExists(name); }

  // Runs a worker until its server listens (or its setup failed), then stops it.
  void RunWorker(EventLog& log, TTidewellPerch* service) {
    // Discovery port 0 takes a free port, so runs do not collide on the fixed one. The HTTP port
    // still comes from TWFS_Port, which the calling test sets beforehand.
    TServiceThread worker(true, log.Callback(), service, 0);
    worker.Start();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // An error line ends the wait as well. With a null service a failed setup just idles, and
    // without this condition such a run would use up the full 10 s. Reaching the limit reports
    // nothing here; callers find out from the log.
    while (!worker.ServerListening() && log.OfType(win::EVENTLOG_ERROR_TYPE).empty() &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    // Terminate has to come before WaitFor: a listening worker idles until it is told to stop, so
    // waiting first would never return.
    worker.Terminate();
    worker.WaitFor();
  }

  std::string home_;
};

TEST_F(ServiceTest, WorkerServesThenTakesEverythingDown) {
  const std::uint16_t port = FreePort();
  WriteSetting("TWFS_Port", std::to_string(port));
  WriteSetting("Password_Clear", "secret");
  EventLog log;
  // Declared outside the inner block because the worker keeps an unowned pointer to it. The worker
  // must be gone before the service is.
  TTidewellPerch service(log.Writer());
  {
    TServiceThread worker(true, log.Callback(), &service, 0);
    worker.Start();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!worker.ServerListening() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    // A failed assertion leaves the test here. The worker's destructor then terminates and joins
    // the thread, so nothing keeps running against the removed folder.
    ASSERT_TRUE(worker.ServerListening());
    EXPECT_TRUE(CanConnect(port));
    worker.Terminate();
    worker.WaitFor();
    EXPECT_FALSE(worker.ServerListening());
    EXPECT_FALSE(CanConnect(port)) << "the server is gone once the worker has ended";
  }
  EXPECT_TRUE(log.OfType(win::EVENTLOG_ERROR_TYPE).empty());
  EXPECT_TRUE(log.Has("AddServiceFirewallRule -> Added firewall rule successfully for " + win::ProgramPath()));
  EXPECT_FALSE(SettingExists("Password_Clear")) << "turned into LocalHash at the start";
  EXPECT_EQ(Settings()->ReadString("LocalHash"), PasswordHash("secret"));
  EXPECT_TRUE(log.Has("A new local password was taken from Password_Clear")) << "the administrator learns it";
  EXPECT_FALSE(log.Has("secret")) << "never the password";
  EXPECT_FALSE(log.Has("No local password")) << "a password is set";
  EXPECT_TRUE(TWindowsFS::DirectoryExists(GetDataFolder(), nullptr)) << GetDataFolder();

  // The next start finds the rule and adds none.
  EventLog again;
  TTidewellPerch second(again.Writer());
  // Uses the same state folder and TWFS_Port as the first run. It can only listen if the first
  // worker really gave the port up.
  RunWorker(again, &second);
  EXPECT_FALSE(again.Has("AddServiceFirewallRule"));
  EXPECT_FALSE(again.Has("new local password")) << "nothing new was taken";
  // One rule after two starts: the second worker found the stored rule instead of adding a
  // duplicate.
  EXPECT_EQ(win::TRecordedFirewallPolicy(win::FirewallRulesPath()).Rules().size(), 1u);
}

TEST_F(ServiceTest, APortInUseIsLoggedAndTheStopStillEndsCleanly) {
  const HeldPort held;
  WriteSetting("TWFS_Port", held.Text());

  EventLog log;
  // With a null service there is no firewall step and nothing to end through StopWithError, so the
  // listen error is the only error line expected.
  RunWorker(log, nullptr);
  const auto errors = log.OfType(win::EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Listen failed"), std::string::npos) << errors[0];
}

// A start that cannot serve ends the service with its exit status and one
// error line, through the framework as the program runs it.
TEST_F(ServiceTest, AStartThatCannotServeEndsTheService) {
  const HeldPort held;
  const std::string busy = held.Text();

  // Status 78 marks a configuration fault and 1 other failures. "9071x" shows that a number
  // followed by other characters is refused as a whole, and 0 and 70000 lie just outside and well
  // outside the range 1 to 65535. The busy port is a valid setting that fails only when the server
  // tries to listen.
  struct Case { std::string port; int status; std::string error; };
  const Case cases[] = {
      {"abc", 78, "TWFS_Port \"abc\" is not a port number from 1 to 65535"},
      {"9071x", 78, "TWFS_Port \"9071x\" is not a port number from 1 to 65535"},
      {"0", 78, "TWFS_Port \"0\" is not a port number from 1 to 65535"},
      {"70000", 78, "TWFS_Port \"70000\" is not a port number from 1 to 65535"},
      {busy, 1, "Listen failed on port " + busy},
  };
  for (const auto& c : cases) {
    WriteSetting("TWFS_Port", c.port);
    EventLog log;
    // Nobody requests this stop. The run returns only because the failed setup ends the service,
    // so a worker that merely idled would hang the test.
    win::TStopRequest stop;
    TTidewellPerch service(log.Writer());
    service.DiscoveryPort = 0;
    EXPECT_EQ(win::RunServiceApplication(service, win::TStartMode::smService, stop), c.status) << c.port;
    const auto errors = log.OfType(win::EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(errors.size(), 1u) << c.port;
    // rfind with start position 0 can match only at index 0, which makes this a test that the line
    // begins with the text.
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    EXPECT_TRUE(log.Has("TTidewellPerch.ServiceStop")) << "the stop took everything down";
  }
}

TEST_F(ServiceTest, DiscoveryThatCannotBindIsAWarningAndTheServiceServes) {
  // Holds a UDP port, the kind discovery uses. The HTTP port below is a separate free one, so only
  // the responder fails to bind.
  const HeldPort held_udp(SOCK_DGRAM);
  const std::uint16_t port = FreePort();
  WriteSetting("TWFS_Port", std::to_string(port));

  EventLog log;
  TTidewellPerch service(log.Writer());
  // Not suspended, so the thread starts inside the constructor. The worker is declared last and
  // therefore destroyed first, while the log and the service it writes to still exist.
  TServiceThread worker(false, log.Callback(), &service, held_udp.Port());
  ASSERT_TRUE(log.Await("Tidewell Perch 1.5.0.0 serves:"));
  EXPECT_TRUE(worker.ServerListening());
  // The TCP channel takes the port after the HTTP port: with HTTP on 40000 the line names 40001.
  EXPECT_TRUE(log.Has("HTTP port " + std::to_string(port) + ", TCP channel port " + std::to_string(port + 1) +
                      ", discovery off"));
  const auto warnings = log.OfType(win::EVENTLOG_WARNING_TYPE);
  ASSERT_FALSE(warnings.empty());
  // Only the last warning is checked, because no local password is set in this test and other
  // warnings may come before it.
  EXPECT_EQ(warnings.back().rfind("Discovery is off: ", 0), 0u) << warnings.back();
  EXPECT_TRUE(log.OfType(win::EVENTLOG_ERROR_TYPE).empty());
}

// Without any local password, password logons are refused; the start says so.
TEST_F(ServiceTest, AMissingLocalPasswordIsWarnedAtStart) {
  struct Case { const char* name; const char* value; bool warned; const char* why; };
  const Case cases[] = {
      {nullptr, nullptr, true, "no password ever set"},
      {"LocalHash", "", false, "reset to blank on purpose"},
      {"Impersonate", "1", false, "system users log on, not the local password"},
      {"TWMS_Hostname", "twms.invalid", false, "TWMS checks the password"},
  };
  WriteSetting("TWFS_Port", std::to_string(FreePort()));
  for (const auto& c : cases) {
    // The first case has no name and runs with nothing set. Later cases each set one value, which
    // is deleted at the end of the round so that it cannot silence the warning for the next one.
    if (c.name != nullptr) WriteSetting(c.name, c.value);
    EventLog log;
    RunWorker(log, nullptr);
    EXPECT_EQ(log.Has("No local password is set"), c.warned) << c.why;
    // The warning says how to set one.
    EXPECT_EQ(log.Has("put it in the setting Password_Clear and restart the service"), c.warned) << c.why;
    if (c.name != nullptr) Settings()->DeleteValue(c.name);
  }
}

TEST_F(ServiceTest, FirewallRuleForNoCurrentProfileIsAddedAgain) {
  EventLog log;
  TTidewellPerch service(log.Writer());
  win::TFirewallRule rule;
  rule.Name = "Tidewell Perch (x64)";
  // The rule carries the name the service looks for but covers no profile, so a check by name
  // alone would wrongly accept it.
  rule.Profiles = 0;
  win::TRecordedFirewallPolicy(win::FirewallRulesPath()).AddRule(rule);
  EXPECT_FALSE(service.ServiceFirewallRuleExists());
  service.AddServiceFirewallRule();
  EXPECT_TRUE(service.ServiceFirewallRuleExists());
  // The rule that applies is added beside the useless one, which stays, hence two.
  EXPECT_EQ(win::TRecordedFirewallPolicy(win::FirewallRulesPath()).Rules().size(), 2u);
  EXPECT_TRUE(log.OfType(win::EVENTLOG_ERROR_TYPE).empty());
}

TEST_F(ServiceTest, FirewallFailuresAreLoggedAsErrors) {
  std::filesystem::create_directories(win::FirewallRulesPath());  // a folder cannot be read as rules
  EventLog log;
  TTidewellPerch service(log.Writer());
  EXPECT_FALSE(service.ServiceFirewallRuleExists());
  service.AddServiceFirewallRule();
  const auto errors = log.OfType(win::EVENTLOG_ERROR_TYPE);
  // Both methods turn the failure into a log line instead of letting an exception out. The two
  // calls above fix the order of the lines.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("ServiceFirewallRuleExists -> ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("AddServiceFirewallRule -> ", 0), 0u) << errors[1];
}

// Installation runs the service's events through the framework, into a unit
// folder of the test's own; systemd is a recording stand-in.
class InstallTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base runs first because units_ is derived from home_: /tmp/twp-svc-abc123 gives
    // /tmp/twp-svc-abc123-units. That is a sibling folder, so the base's clean-up does not remove
    // it.
    ServiceTest::SetUp();
    units_ = home_ + "-units";
    std::filesystem::create_directories(units_);
    setenv("TIDEWELLPERCH_UNIT_DIR", units_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TIDEWELLPERCH_UNIT_DIR");
    std::filesystem::remove_all(units_);
    // Puts the state owner back to uid 0, root, so that an installation for another account does
    // not carry over into the next test.
    win::TrustStateOwner(0);
    ServiceTest::TearDown();
  }

  // Installs as `/install` does; `systemd` stands in for the machine's.
  int Install(EventLog& log, const win::TSystemd& systemd = {}) {
    // A new service object for each installation: whatever a second one knows of the first comes
    // from the unit file and the state folder.
    TTidewellPerch service(log.Writer());
    return win::InstallService(service, systemd);
  }
  // Answers an empty string when there is no unit file, so a test that expects text to be absent
  // also passes without a unit.
  std::string Unit() const {
    std::ifstream in(units_ + "/TidewellPerch.service");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The owner of the state folder's registry folder.
  uid_t StateOwner() const {
    // Zeroed first, so a failed lstat answers uid 0, the same as root. The expectation below is
    // what tells the two apart.
    struct stat st {};
    EXPECT_EQ(lstat((home_ + "/registry").c_str(), &st), 0);
    return st.st_uid;
  }

  std::string units_;
};

TEST_F(InstallTest, InstallationTakesTheAccountAndNeverLogsItsPassword) {
  WriteSetting("ServAccName", "root");
  WriteSetting("ServAccPass", "pa55-word");
  EventLog log;
  ASSERT_EQ(Install(log), 0);
  EXPECT_NE(Unit().find("User=root\n"), std::string::npos) << Unit();
  EXPECT_NE(Unit().find("Description=Tidewell Perch Service (x64)\n"), std::string::npos) << Unit();
  EXPECT_TRUE(log.Has("Tidewell Perch service account has been set to root"));
  EXPECT_FALSE(log.Has("pa55-word"));
  EXPECT_EQ(Unit().find("pa55-word"), std::string::npos);
  EXPECT_FALSE(SettingExists("ServAccName")) << "taken once the service is installed";
  EXPECT_FALSE(SettingExists("ServAccPass"));

  // Without ServAccName, and without a unit to replace, the service runs as root.
  std::filesystem::remove(units_ + "/TidewellPerch.service");
  EventLog again;
  ASSERT_EQ(Install(again), 0);
  EXPECT_EQ(Unit().find("User="), std::string::npos) << Unit();
}

// An installation for a service account gives it the state folder; the next
// one, run as root, reads its settings there and keeps the account the unit
// was installed with. The account's settings may name no other account: it
// could have written them itself.
TEST_F(InstallTest, ASecondInstallationKeepsTheAccountAndReadsItsStateFolder) {
  // The usual uid of nobody on Linux. Handing it the state folder takes root rights, so this test
  // has to run as root.
  constexpr uid_t kNobody = 65534;
  WriteSetting("ServAccName", "nobody");
  WriteSetting("ServAccPass", "unused");
  EventLog first;
  ASSERT_EQ(Install(first), 0);
  ASSERT_NE(Unit().find("User=nobody\n"), std::string::npos) << Unit();
  ASSERT_EQ(StateOwner(), kNobody);
  EXPECT_FALSE(SettingExists("ServAccName"));

  EventLog second;
  EXPECT_EQ(Install(second), 0) << "a repair of the installation";
  EXPECT_NE(Unit().find("User=nobody\n"), std::string::npos) << "the account stays: " << Unit();
  EXPECT_EQ(StateOwner(), kNobody);
  EXPECT_TRUE(second.OfType(win::EVENTLOG_ERROR_TYPE).empty());

  const std::string unit = Unit();
  // The same value is accepted while the state folder belongs to root, as the previous test shows.
  // Here the folder is nobody's, so its settings must not raise the account to root.
  WriteSetting("ServAccName", "root");
  EventLog third;
  EXPECT_EQ(Install(third), 1) << "the account's own settings ask for root";
  EXPECT_EQ(Unit(), unit);
  EXPECT_EQ(StateOwner(), kNobody);
  EXPECT_EQ(Settings()->ReadString("ServAccName"), "root") << "left for the administrator to see";
}

// Every check comes before the first change; a step that fails after the
// unit was written puts the old unit and the state folder's owner back, and
// the account's values stay for the next attempt.
TEST_F(InstallTest, AFailedInstallationLeavesTheSettingsAndTheUnitAsTheyWere) {
  std::string message;
  // Puts a unit in place first, so that each failed installation below has an old text to restore
  // and compare with.
  ASSERT_EQ(win::WriteServiceUnit({"TidewellPerch", "Tidewell Perch", "/usr/sbin/TidewellPerch", "", ""}, message),
            0u)
      << message;
  const std::string old_unit = Unit();
  std::vector<std::string> calls;
  // Joins the arguments with spaces, records them and fails only "enable". The daemon-reload
  // before it succeeds, so the failure comes after the new unit has been written.
  const win::TSystemd failing_enable{true, [&calls](const std::vector<std::string>& args) {
                                       std::string line;
                                       for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
                                       calls.push_back(line);
                                       return args[0] == "enable" ? 1 : 0;
                                     }};
  // The first case fails at the account check, before the unit is touched. The second passes that
  // check and has to be undone.
  struct Case { const char* account; win::TSystemd systemd; const char* why; };
  const Case cases[] = {
      {"no-such-user-twp", {}, "an account this machine does not have"},
      {"nobody", failing_enable, "systemd refuses to enable the unit"},
  };
  for (const auto& c : cases) {
    WriteSetting("ServAccName", c.account);
    WriteSetting("ServAccPass", "pa55-word");
    EventLog log;
    EXPECT_EQ(Install(log, c.systemd), 1) << c.why;
    EXPECT_EQ(Unit(), old_unit) << c.why;
    EXPECT_EQ(Settings()->ReadString("ServAccName"), c.account) << c.why;
    EXPECT_EQ(Settings()->ReadString("ServAccPass"), "pa55-word") << c.why;
    EXPECT_EQ(StateOwner(), 0u) << c.why << ": the state folder is root's again";
  }
  // All three calls come from the second case, the only one using the recording function: reload
  // for the new unit, the refused enable, and a reload once the old unit is back.
  EXPECT_EQ(calls, (std::vector<std::string>{"daemon-reload", "enable TidewellPerch.service", "daemon-reload"}));
}

// Stopping right after the start: the framework runs ServiceStart,
// ServiceExecute and, from its loop, ServiceStop; everything is taken down.
TEST_F(ServiceTest, StartThenStopAtOnceThroughTheFramework) {
  WriteSetting("TWFS_Port", std::to_string(FreePort()));
  EventLog log;
  win::TStopRequest stop;
  TTidewellPerch service(log.Writer());
  service.DiscoveryPort = 0;
  // RunServiceApplication blocks this thread until the service ends, so the stop has to come from
  // another. Waiting for the start line puts the request after ServiceStart, possibly while the
  // worker is still setting up.
  std::thread stopper([&] {
    log.Await("TTidewellPerch.ServiceStart");
    stop.Request();
  });
  EXPECT_EQ(win::RunServiceApplication(service, win::TStartMode::smService, stop), 0);
  // Joined before the locals it refers to go away; destroying a joinable std::thread would end the
  // program.
  stopper.join();
  EXPECT_TRUE(service.Terminated());
  EXPECT_EQ(log.IndexOf("TTidewellPerch.ServiceStart"), 0);
  EXPECT_GT(log.IndexOf("TTidewellPerch.ServiceStop"), 0);
  EXPECT_TRUE(log.OfType(win::EVENTLOG_ERROR_TYPE).empty());

  // Called by hand, since the run above ended through ServiceStop and never reaches this event.
  service.ServiceShutdown();
  EXPECT_TRUE(log.Has("TTWFSService.ServiceShutdown"));
}

TEST_F(ServiceTest, StartupSettingsReachThePathRules) {
  WriteSetting("SandboxFolder", "C:\\tmp");
  WriteSetting("DriveMap", "C=/;D=/tmp");
  EventLog log;
  EXPECT_TRUE(ReadStartupSettings(log.Callback()));
  EXPECT_EQ(TAppSrv_Module::SandboxFolder(), "C:\\tmp");
  EXPECT_EQ(win::GetDriveMap(), "C=/;D=/tmp");

  WriteSetting("DriveMap", "not a map");
  EXPECT_FALSE(ReadStartupSettings(log.Callback()));
  EXPECT_TRUE(log.Has("DriveMap \"not a map\" is not valid"));
  EXPECT_EQ(win::GetDriveMap(), "C=/;D=/tmp") << "a bad map changes nothing";

  WriteSetting("MaxShadowCopies", "3");
  // The result is not checked: DriveMap still holds the bad text, so the answer stays false
  // whatever the cap does. The call also shows that one bad setting does not keep the others from
  // being read.
  ReadStartupSettings(log.Callback());
  EXPECT_EQ(VSSManager().MaxShadowCopies(), 3);
  WriteSetting("MaxShadowCopies", "-1");
  ReadStartupSettings(log.Callback());
  // The message names the cap in force, 3 from the round before, and not a built-in default.
  EXPECT_TRUE(log.Has("MaxShadowCopies \"-1\" is not valid; the cap stays 3"));
  Settings()->DeleteValue("MaxShadowCopies");

  // A store that cannot be read leaves the sandbox as it was: never none.
  std::ofstream(win::RegistryFolderPath() + "/HKEY_LOCAL_MACHINE.reg", std::ios::trunc) << "garbage\n";
  EXPECT_FALSE(ReadStartupSettings(log.Callback()));
  EXPECT_EQ(TAppSrv_Module::SandboxFolder(), "C:\\tmp");

  // Sandbox and drive map belong to the process, not to the state folder, so removing the folder
  // would leave them set for later tests.
  TAppSrv_Module::SetSandboxFolder("");
  win::SetDriveMap("");
}

// The sandbox folder is a Windows name: its native folder is the one that the
// maps read at the same start give, and a link inside never leads out.
TEST_F(ServiceTest, StartupSandboxLiesUnderTheMapsReadWithIt) {
  namespace fs = std::filesystem;
  const fs::path home(home_);
  fs::create_directories(home / "drive" / "srv");
  fs::create_directories(home / "outside");
  { std::ofstream(home / "drive" / "srv" / "in.txt") << "in"; }
  { std::ofstream(home / "outside" / "secret.txt") << "out"; }
  // The link's own name lies inside the sandbox while its target lies beside it, so comparing
  // names alone would let it through.
  fs::create_symlink(home / "outside", home / "drive" / "srv" / "link");
  struct Case {
    std::string drive_map;
    std::string share_map;
    std::string sandbox;
    std::string inside;  // a Windows name of drive/srv/in.txt
    const char* why;
  };
  const std::string drive = (home / "drive").string();
  // In the first case C: stands for <home>/drive, so C:\srv becomes <home>/drive/srv. The second
  // reaches that folder through D: while C: is the root, and the third through the share
  // \\host\files. All three must give the same native root.
  const Case cases[] = {
      {"C=" + drive, "", "C:\\srv", "C:\\srv", "C: moved"},
      {"C=/;D=" + drive, "", "D:\\srv", "D:\\srv", "another drive"},
      {"", "host\\files=" + drive, "\\\\host\\files\\srv", "\\\\host\\files\\srv", "a share"},
  };
  for (const Case& c : cases) {
    WriteSetting("DriveMap", c.drive_map);
    WriteSetting("ShareMap", c.share_map);
    WriteSetting("SandboxFolder", c.sandbox);
    EventLog log;
    ASSERT_TRUE(ReadStartupSettings(log.Callback())) << c.why;
    EXPECT_EQ(win::GetSandboxRoot(), (home / "drive" / "srv").string()) << c.why;
    // Goes the way of a file request, from Windows name to local path to open. Answers 0 on
    // success, otherwise the error code, read straight after the failed call before another can
    // replace it.
    auto open = [](const std::string& name) {
      const std::string local = TAppSrv_Module::MakeFilename(name);
      win::FileHandle file = win::CreateFileW(local, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING,
                                              win::FILE_ATTRIBUTE_NORMAL);
      return file ? 0u : static_cast<unsigned>(win::GetLastError());
    };
    EXPECT_EQ(open(c.inside + "\\in.txt"), 0u) << c.why;
    // 5 is the Windows code for access denied. The target file exists, so the refusal comes from
    // the link leading outside and not from a missing file.
    EXPECT_EQ(open(c.inside + "\\link\\secret.txt"), 5u) << c.why << ": the link leads out";
  }
  // All three are cleared, because each case sets the sandbox and both maps for the whole process.
  TAppSrv_Module::SetSandboxFolder("");
  win::SetDriveMap("");
  win::SetShareMap("");
}

}  // namespace
}  // namespace twp
