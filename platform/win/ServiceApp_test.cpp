/*
 * Exercises the service framework through its public functions: the start decision, the writing
 * and removal of unit files, and the way a stop request reaches the service's events. Tests that
 * write units point TIDEWELLPERCH_UNIT_DIR at a temporary folder, and the one that needs systemd's
 * answers passes in a TSystemd with a recording callback. The loop tests call
 * RunServiceApplication directly, so the events run on the test's own thread and can share plain
 * variables with it. The environment is shared by the whole process, so tests that change it must
 * not run side by side in one process.
 */
#include "platform/win/ServiceApp.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/win/WinError.h"

namespace twp::platform::win {
namespace {

TEST(ServiceAppTest, SwitchesNeedAPrefixAndIgnoreCase) {
  struct Case { const char* arg; bool is_install; const char* why; };
  const Case cases[] = {
      {"-install", true, "dash, lower case"},
      {"/INSTALL", true, "slash, upper case"},
      {"/Install", true, "mixed case"},
      {"INSTALL", false, "no prefix is no switch"},
      {"--install", false, "two dashes"},
      {"/INSTALLX", false, "longer word"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSwitch(c.arg, "INSTALL"), c.is_install) << c.why;
}

TEST(ServiceAppTest, StartDecision) {
  struct Case { std::vector<std::string> args; bool systemd; TStartMode mode; const char* why; };
  // The row with both "/uninstall" and a systemd start fixes the order of the checks: asking about
  // systemd first would answer smService there.
  const Case cases[] = {
      {{}, false, TStartMode::smDesktop, "started by hand"},
      {{}, true, TStartMode::smService, "started by systemd"},
      {{"--foreground"}, false, TStartMode::smService, "foreground on request"},
      {{"/uninstall"}, true, TStartMode::smUninstall, "switch wins over a service start"},
      {{"-INSTALL"}, false, TStartMode::smInstall, "install switch"},
      {{"INSTALL"}, false, TStartMode::smDesktop, "bare word is no switch"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideStartMode(c.args, c.systemd), c.mode) << c.why;
}

// Only systemd's own signs count: its notification socket, or being a unit
// whose parent is the service manager. INVOCATION_ID alone, which any shell can
// set, does not.
TEST(ServiceAppTest, StartedBySystemdNeedsSystemdsOwnSigns) {
  // The rows below keep a pointer into this string, so it must outlive the table. The parent's PID
  // is read at run time because a test cannot choose its parent.
  const std::string parent = std::to_string(getppid());
  struct Case { const char* notify; const char* invocation; const char* manager; bool systemd; const char* why; };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, "a plain shell"},
      {nullptr, "0123abcd", nullptr, getppid() == 1, "INVOCATION_ID alone, unless PID 1 is the parent"},
      {nullptr, "0123abcd", "1", getppid() == 1, "a manager's PID that is not the parent's"},
      {nullptr, "0123abcd", parent.c_str(), true, "a user's manager is the parent"},
      {nullptr, nullptr, parent.c_str(), false, "a manager's PID without being its unit"},
      {"/run/systemd/notify", nullptr, nullptr, true, "the notification socket"},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, const char*> vars[] = {
        {"NOTIFY_SOCKET", c.notify}, {"INVOCATION_ID", c.invocation}, {"MANAGERPID", c.manager}};
    for (const auto& [name, value] : vars) {
      // A null entry means unset, not empty. Each row sets or clears all three variables, so
      // nothing carries over from the row before or from the environment the tests were started
      // in.
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    EXPECT_EQ(StartedBySystemd(), c.systemd) << c.why;
  }
  for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID", "MANAGERPID"}) unsetenv(name);
}

TEST(ServiceAppTest, InstallThenUninstallInATemporaryUnitFolder) {
  // mkdtemp writes the folder's final name over the X's, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/twp-unit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  setenv("TIDEWELLPERCH_UNIT_DIR", dir.c_str(), 1);
  // A folder of its own is not one systemd loads units from: systemctl is
  // never asked, whether systemd runs here or not.

  TServiceDefinition def{"twp-test-unit", "Tidewell Perch", "/opt/tw perch/TidewellPerch", "root", ""};
  std::string message;
  const DWORD code = InstallServiceUnit(def, message);
  EXPECT_EQ(code, ERROR_SUCCESS) << message;
  const std::string unit = dir + "/twp-test-unit.service";
  std::ifstream in(unit);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Description=Tidewell Perch\n"), std::string::npos);
  // The program's path contains a space. Without the quotes systemd would split the line there and
  // take /opt/tw as the program.
  EXPECT_NE(text.find("ExecStart=\"/opt/tw perch/TidewellPerch\"\n"), std::string::npos);
  EXPECT_NE(text.find("User=root\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(unit.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's mode 0100644 becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(UninstallServiceUnit("twp-test-unit", message), ERROR_SUCCESS) << message;
  EXPECT_NE(access(unit.c_str(), F_OK), 0);
  EXPECT_EQ(UninstallServiceUnit("twp-test-unit", message), ERROR_SERVICE_DOES_NOT_EXIST);
  unsetenv("TIDEWELLPERCH_UNIT_DIR");
  std::filesystem::remove_all(dir);
}

// Removing the unit of a running service would leave it serving with nothing
// to stop it by name: systemd is asked to stop and disable it first, and when
// it cannot, the unit stays. systemd is a recording stand-in here.
TEST(ServiceAppTest, UninstallStopsTheServiceBeforeRemovingItsUnit) {
  char tmpl[] = "/tmp/twp-unit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  setenv("TIDEWELLPERCH_UNIT_DIR", dir.c_str(), 1);
  const std::string unit = dir + "/twp-stop.service";
  struct Case { int disable_exit; DWORD code; bool removed; std::vector<std::string> calls; std::string said; };
  // `calls` is the exact sequence expected. After a failed disable it ends at once, without
  // daemon-reload, because the unit file has not changed.
  const Case cases[] = {
      {0, ERROR_SUCCESS, true, {"disable --now twp-stop.service", "daemon-reload"}, "Service stopped and disabled"},
      {1, ERROR_GEN_FAILURE, false, {"disable --now twp-stop.service"}, "the unit is left at " + unit},
  };
  for (const auto& c : cases) {
    std::string message;
    // Written afresh for each row, since the accepted row removes the file. WriteServiceUnit never
    // involves systemctl, so the recording holds the removal's calls alone.
    ASSERT_EQ(WriteServiceUnit({"twp-stop", "Tidewell Perch", "/usr/bin/true", "", ""}, message), ERROR_SUCCESS);
    std::vector<std::string> calls;
    // Joins the arguments with spaces, so {"disable", "--now", "twp-stop.service"} is recorded as
    // one line. Only "disable" gets the row's exit code; other commands succeed.
    const TSystemd systemd{true, [&](const std::vector<std::string>& args) {
                             std::string line;
                             for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
                             calls.push_back(line);
                             return args[0] == "disable" ? c.disable_exit : 0;
                           }};
    EXPECT_EQ(UninstallServiceUnit("twp-stop", message, systemd), c.code) << message;
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(access(unit.c_str(), F_OK) != 0, c.removed) << message;
    EXPECT_NE(message.find(c.said), std::string::npos) << message;
  }
  // Without systemd there is nothing to stop, and the message says so.
  std::string message;
  // Relies on the refused row being last in the table: it left the unit in place, so there is a
  // file to remove here. A default TSystemd has an empty systemctl, and calling it would throw.
  EXPECT_EQ(UninstallServiceUnit("twp-stop", message, TSystemd{}), ERROR_SUCCESS);
  EXPECT_NE(message.find("no service was stopped"), std::string::npos) << message;
  unsetenv("TIDEWELLPERCH_UNIT_DIR");
  std::filesystem::remove_all(dir);
}

TEST(ServiceAppTest, TheUnitsAccountIsItsUserLine) {
  EXPECT_EQ(ServiceUnitAccount(ServiceUnitText({"u", "d", "/x", "nobody", ""})), "nobody");
  EXPECT_EQ(ServiceUnitAccount(ServiceUnitText({"u", "d", "/x", "", ""})), "") << "root";
}

TEST(ServiceAppTest, RefusesAccountsAndTextsAUnitCannotCarry) {
  struct Case { TServiceDefinition def; DWORD code; const char* why; };
  // A line break would let a text add a directive of its own to the unit, such as a command to
  // run, and "../u" would name a file outside the unit folder.
  const Case cases[] = {
      {{"u", "d", "/x", "no-such-user-twp", ""}, ERROR_INVALID_SERVICE_ACCOUNT, "unknown account"},
      {{"u", "d", "/x", "root\nExecStartPre=/bin/sh", ""}, ERROR_INVALID_SERVICE_ACCOUNT, "line break in the account"},
      {{"u", "d\nUser=root", "/x", "", ""}, ERROR_INVALID_PARAMETER, "line break in the description"},
      {{"../u", "d", "/x", "", ""}, ERROR_INVALID_PARAMETER, "slash in the unit name"},
  };
  setenv("TIDEWELLPERCH_UNIT_DIR", "/nonexistent-twp", 1);
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(InstallServiceUnit(c.def, message), c.code) << c.why;
  }
  unsetenv("TIDEWELLPERCH_UNIT_DIR");
  EXPECT_TRUE(IsValidServiceAccount("root"));
}


TEST(ServiceAppTest, DescriptionReplacesTheUnitsLineAndNeedsAUnit) {
  char tmpl[] = "/tmp/twp-unit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  setenv("TIDEWELLPERCH_UNIT_DIR", dir.c_str(), 1);
  EXPECT_FALSE(SystemdManagesUnitFolder()) << "a folder of its own never reaches systemd";

  EXPECT_EQ(SetServiceUnitDescription("twp-desc", "Tidewell Perch Service (x64)"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_NE(access((dir + "/twp-desc.service").c_str(), F_OK), 0) << "nothing is written without a unit";

  std::string message;
  ASSERT_EQ(WriteServiceUnit({"twp-desc", "Tidewell Perch", "/usr/bin/true", "", ""}, message), ERROR_SUCCESS);
  EXPECT_EQ(SetServiceUnitDescription("twp-desc", "Tidewell Perch Service (x64)"), ERROR_SUCCESS);
  EXPECT_EQ(SetServiceUnitDescription("twp-desc", "x\nExecStartPre=/bin/sh"), ERROR_INVALID_PARAMETER);
  // Read after both the accepted and the refused change, so one text shows that the first took
  // effect and the second left no trace.
  std::ifstream in(dir + "/twp-desc.service");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Description=Tidewell Perch Service (x64)\n"), std::string::npos);
  // The line break in the search matters: the old description is the beginning of the new one, so
  // without it the new line would match too.
  EXPECT_EQ(text.find("Description=Tidewell Perch\n"), std::string::npos);
  EXPECT_EQ(text.find("ExecStartPre"), std::string::npos);
  unsetenv("TIDEWELLPERCH_UNIT_DIR");
  std::filesystem::remove_all(dir);
}

// The framework's request loop: a stop request runs OnStop once; a refused
// stop leaves the service running and may be asked for again.
TEST(ServiceAppTest, StopRequestsReachOnStopOnTheServiceThread) {
  TStopRequest stop;
  TService service("twp-test", "Test", nullptr);
  int stops = 0;
  bool accept = false;
  service.OnStop = [&](bool& stopped) {
    ++stops;
    stopped = accept;
  };
  // Runs on the service thread, as ProcessRequests requires, and while the service holds its stop
  // request.
  service.OnExecute = [&] {
    stop.Request();
    service.ProcessRequests(false);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(service.Terminated()) << "refused stop";
    // The refused request was cleared when it was taken, so this call finds none and `stops` stays
    // 1. Passing true would wait here for a request that nobody makes.
    service.ProcessRequests(false);
    EXPECT_EQ(stops, 1) << "no new request, no new OnStop";
    accept = true;
    // Left pending on purpose: the framework serves it after OnExecute returns, which brings
    // `stops` to 2 and ends the service. Without it RunServiceApplication would go on waiting.
    stop.Request();
  };
  EXPECT_EQ(RunServiceApplication(service, TStartMode::smService, stop), 0);
  EXPECT_EQ(stops, 2);
  EXPECT_TRUE(service.Terminated());
}

TEST(ServiceAppTest, AServiceThatDoesNotStartEndsWithOne) {
  TStopRequest stop;
  TService service("twp-test", "Test", nullptr);
  bool executed = false;
  service.OnStart = [](bool& started) { started = false; };
  service.OnExecute = [&] { executed = true; };
  EXPECT_EQ(RunServiceApplication(service, TStartMode::smService, stop), 1);
  // The exit status alone would not show whether OnExecute was skipped, so the flag is checked as
  // well, before the desktop start below reuses the service.
  EXPECT_FALSE(executed);
  EXPECT_EQ(RunServiceApplication(service, TStartMode::smDesktop, stop), 1);
}

}  // namespace
}  // namespace twp::platform::win
