// End-to-end tests of TidewellPerch as a Linux daemon: a start that cannot
// serve ends the program with its exit status and one log line, systemd hears
// READY=1 only once the HTTP port listens, SIGHUP leaves it serving, open
// modes are tightened, /install gives a unit that starts, for root and for
// a service account, and the program installed by cmake --install installs,
// installs again and uninstalls its unit and finds its updater.
#include <sys/un.h>

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/win/Process.h"
#include "server/AppServer_fixture_test.h"
#include "server/FakeTWMS_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

using namespace e2e;
using testing::CanConnect;
using testing::FreePort;
using testing::Run;
using testing::TTestUser;

constexpr uid_t kNobody = 65534;

// How many lines of the program's output are errors.
int ErrorLines(const std::string& output) {
  int count = 0;
  for (std::size_t pos = output.find("[error]"); pos != std::string::npos; pos = output.find("[error]", pos + 1))
    ++count;
  return count;
}

// A notification socket as systemd's: the program sends its state to it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path), fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind " + path);
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& Path() const { return path_; }

  // The next message within 10 s.
  std::optional<std::string> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_;
};

class DaemonTest : public ::testing::Test {
 protected:
  TestFolder folder_;
};

TEST_F(DaemonTest, EachBadConfigurationEndsTheStartWithItsStatusAndOneLine) {
  const testing::HeldPort held;
  const std::string busy = held.Text();
  // The port before a held one: the HTTP port is free, the channel's (the
  // next one) is taken. The test's network namespace has no other listener.
  const std::string before_busy = std::to_string(held.Port() - 1);
  const auto port_setting = [](const std::string& value) {
    return [value](const std::string& home) { Settings(home)->WriteString("TWFS_Port", value); };
  };

  struct Case {
    std::string name;
    std::function<void(const std::string& home)> prepare;  // given the state folder to use
    std::string home;                                       // empty: folder_/<name>
    std::string run_as;                                     // empty: root
    int status;
    std::string text;
    bool no_threads = false;  // every thread the program asks for is refused
  };
  const Case cases[] = {
      {"relative", nullptr, "relative/state", "", 78, "the state folder must be an absolute path"},
      {"missing-parent", nullptr, folder_.Path("nowhere/state"), "", 78, "its parent folder"},
      {"file", [](const std::string& home) { std::ofstream(home) << "x"; }, "", "", 78, "is not a folder"},
      {"link", [this](const std::string& home) {
         fs::create_directory(folder_.Path("target"));
         fs::create_directory_symlink(folder_.Path("target"), home);
       }, "", "", 78, "is a symbolic link"},
      {"open-not-ours", [](const std::string& home) {
         fs::create_directory(home);
         chown(home.c_str(), kNobody, kNobody);
         chmod(home.c_str(), 0777);
       }, "", "", 78, "is open to group or others (mode 0777) and the service does not own it"},
      {"unwritable", [](const std::string& home) { fs::create_directory(home); }, "", "nobody", 78,
       "cannot be written by the service"},
      {"store-read-by-others", [](const std::string& home) {
         Settings(home)->WriteString("TWFS_Port", "1");
         chmod((home + "/registry/HKEY_LOCAL_MACHINE.reg").c_str(), 0644);
         chown(home.c_str(), kNobody, kNobody);
         chown((home + "/registry").c_str(), kNobody, kNobody);
       }, "", "nobody", 78, "group or others can read it (mode 0644) and the service does not own it"},
      {"store-corrupt", [](const std::string& home) {
         Settings(home)->WriteString("TWFS_Port", "1");
         std::ofstream(home + "/registry/HKEY_LOCAL_MACHINE.reg", std::ios::trunc) << "garbage\n";
       }, "", "", 78, "is not a registry script"},
      {"port-abc", port_setting("abc"), "", "", 78, "TWFS_Port \"abc\" is not a port number from 1 to 65535"},
      {"port-9071x", port_setting("9071x"), "", "", 78, "TWFS_Port \"9071x\" is not a port number"},
      {"port-0", port_setting("0"), "", "", 78, "TWFS_Port \"0\" is not a port number"},
      {"port-in-use", port_setting(busy), "", "", 1, "Listen failed on port " + busy},
      {"channel-port-in-use", port_setting(before_busy), "", "", 1,
       "Could not bind socket. Port " + busy + " (the TCP file channel's port): "},
      {"no-threads", nullptr, "", "nobody", 1, "thread could not be started (Resource temporarily unavailable)", true},
  };
  for (const auto& c : cases) {
    const std::string home = c.home.empty() ? folder_.Path(c.name) : c.home;
    if (c.prepare) c.prepare(home);
    std::vector<std::string> args = {"--foreground"};
    std::string program_path;
    std::map<std::string, std::string> env;
    if (c.no_threads) {
      // The account lowers its own limit on threads to none, then runs a copy
      // of the program that it can reach. A sanitizer build's leak check
      // would want a thread of its own at the exit.
      program_path = "/usr/bin/prlimit";
      const std::string copy = folder_.Path("TidewellPerch");
      if (!fs::exists(copy)) fs::copy_file(TWP_PROGRAM, copy);
      args.insert(args.begin(), {"--nproc=0", copy});
      env["LSAN_OPTIONS"] = "detect_leaks=0";
    }
    Program program(args, home, folder_.Path(c.name + ".log"), env, c.run_as, program_path);
    EXPECT_EQ(program.AwaitExit(10000ms), std::optional<int>(c.status)) << c.name << "\n" << program.Output();
    const std::string output = program.Output();
    EXPECT_EQ(ErrorLines(output), 1) << c.name << "\n" << output;
    EXPECT_NE(output.find(c.text), std::string::npos) << c.name << "\n" << output;
  }
  EXPECT_FALSE(fs::exists("relative")) << "nothing made for a relative state folder";
  EXPECT_FALSE(fs::exists(folder_.Path("nowhere"))) << "no missing parent is made";
}

TEST_F(DaemonTest, UnderANotifySocketItIsReadyOnlyWhenListeningAndSighupLeavesItServing) {
  const std::string home = folder_.Path("state");
  const std::uint16_t port = FreePort();
  Settings(home)->WriteString("TWFS_Port", std::to_string(port));
  NotifySocket notify(folder_.Path("notify"));

  // No --foreground: the notification socket is how systemd starts it.
  Program program({}, home, folder_.Path("out.log"), {{"NOTIFY_SOCKET", notify.Path()}});
  const auto ready = notify.Receive();
  ASSERT_TRUE(ready.has_value()) << program.Output();
  EXPECT_TRUE(CanConnect(port)) << "READY=1 came before the port listened";
  EXPECT_EQ(ready->rfind("READY=1\n", 0), 0u) << *ready;
  ASSERT_TRUE(program.AwaitOutput("Tidewell Perch 1.5.0.0 serves: state folder " + home + ", HTTP port " +
                                  std::to_string(port) + ", TCP channel port " + std::to_string(port + 1) +
                                  ", discovery"))
      << program.Output();

  program.Signal(SIGHUP);
  ASSERT_TRUE(program.AwaitOutput("SIGHUP received")) << program.Output();
  Client client(port);
  EXPECT_EQ(client.Call(rtc::TRtcFunctionInfo("getversioninfo")).isType(), rtc::TRtcValueTypes::rtc_Record)
      << program.Output();

  EXPECT_EQ(program.Terminate(), std::optional<int>(0)) << program.Output();
  EXPECT_EQ(notify.Receive(), std::optional<std::string>("STOPPING=1"));
  EXPECT_NE(program.Output().find("Tidewell Perch stopped, exit status 0"), std::string::npos) << program.Output();
  EXPECT_EQ(ErrorLines(program.Output()), 0) << program.Output();
}

TEST_F(DaemonTest, OpenModesThatTheServiceOwnsAreTightenedWithAWarning) {
  const std::string home = folder_.Path("state");
  const std::uint16_t port = FreePort();
  Settings(home)->WriteString("TWFS_Port", std::to_string(port));
  const std::string store = home + "/registry/HKEY_LOCAL_MACHINE.reg";
  chmod(home.c_str(), 0777);
  chmod(store.c_str(), 0604);

  Program program({"--foreground"}, home, folder_.Path("out.log"));
  ASSERT_TRUE(program.AwaitListening(port)) << program.Output();
  const std::string output = program.Output();
  EXPECT_NE(output.find("[warning] " + home + " was open to group or others (mode 0777): tightened to 0755"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("[warning] the registry store " + store +
                        " was open to group or others (mode 0604): tightened to 0600"),
            std::string::npos)
      << output;
  EXPECT_EQ(fs::status(home).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(store).permissions(), fs::perms(0600));
  EXPECT_EQ(program.Terminate(), std::optional<int>(0)) << program.Output();
}

// systemd's own check of a unit, where the command exists.
void ExpectSystemdAccepts(const std::string& unit) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) return;
  const int rc = Run("systemd-analyze verify '" + unit + "'");
  EXPECT_EQ(rc, 0) << ReadFile(unit);
}

TEST_F(DaemonTest, InstallGivesAUnitThatStartsForRootAndForAServiceAccount) {
  const std::string home = folder_.Path("state");
  const std::string units = folder_.Path("units");
  fs::create_directories(units);
  const std::map<std::string, std::string> env{{"TIDEWELLPERCH_UNIT_DIR", units}};
  const std::string unit = units + "/TidewellPerch.service";
  const std::uint16_t port = FreePort();
  Settings(home)->WriteString("TWFS_Port", std::to_string(port));

  Program as_root({"/install"}, home, folder_.Path("install-root.log"), env);
  ASSERT_EQ(as_root.AwaitExit(10000ms), std::optional<int>(0)) << as_root.Output();
  EXPECT_NE(as_root.Output().find("not enabled: systemd does not"), std::string::npos) << as_root.Output();
  const std::string root_unit = ReadFile(unit);
  EXPECT_NE(root_unit.find("Type=notify\n"), std::string::npos) << root_unit;
  EXPECT_NE(root_unit.find("LimitNOFILE=65536\n"), std::string::npos) << "room for the connection cap";
  EXPECT_NE(root_unit.find("Restart=on-failure\n"), std::string::npos) << root_unit;
  EXPECT_EQ(root_unit.find("User="), std::string::npos) << root_unit;
  for (const char* kept : {"ProtectSystem", "ProtectHome", "PrivateTmp"})
    EXPECT_EQ(root_unit.find(kept), std::string::npos) << kept << " would take from the service's job";
  ExpectSystemdAccepts(unit);

  TTestUser account("daemon", "unused-Pa55");
  Settings(home)->WriteString("ServAccName", account.Name());
  Program install({"/install"}, home, folder_.Path("install.log"), env);
  ASSERT_EQ(install.AwaitExit(10000ms), std::optional<int>(0)) << install.Output();
  const std::string account_unit = ReadFile(unit);
  EXPECT_NE(account_unit.find("User=" + account.Name() + "\n"), std::string::npos) << account_unit;
  ExpectSystemdAccepts(unit);
  for (const std::string& path : {home, home + "/registry", home + "/registry/HKEY_LOCAL_MACHINE.reg"}) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, account.Uid()) << path << " belongs to the unit's account";
  }

  // As the unit would run it: as the account, which can read its settings.
  Program service({"--foreground"}, home, folder_.Path("service.log"), {}, account.Name());
  ASSERT_TRUE(service.AwaitListening(port)) << service.Output();
  EXPECT_EQ(service.Terminate(), std::optional<int>(0)) << service.Output();
  EXPECT_EQ(ErrorLines(service.Output()), 0) << service.Output();
}

// cmake --install of this build into `prefix`, as the README has it; answers
// its exit status.
int InstallBuildTo(const std::string& prefix) {
  return Run(std::string("'") + TWP_CMAKE_COMMAND + "' --install '" + TWP_BUILD_DIR + "' --prefix '" + prefix + "'");
}

// The README's steps with the installed program: /install for a service
// account, /install again (a repair: the account and its state folder stay),
// the service as the unit runs it, then /uninstall. No systemd is asked: the
// unit goes to a folder of the test's own.
TEST_F(DaemonTest, TheInstalledProgramInstallsInstallsAgainAndUninstalls) {
  const std::string prefix = folder_.Path("prefix");
  ASSERT_EQ(InstallBuildTo(prefix), 0);
  const std::string program = fs::canonical(prefix + "/sbin/TidewellPerch").string();
  const std::string home = folder_.Path("state");
  const std::string units = folder_.Path("units");
  fs::create_directories(units);
  const std::map<std::string, std::string> env{{"TIDEWELLPERCH_UNIT_DIR", units}};
  const std::string unit = units + "/TidewellPerch.service";
  const std::uint16_t port = FreePort();
  TTestUser account("inst", "unused-Pa55");
  {
    auto settings = Settings(home);
    settings->WriteString("TWFS_Port", std::to_string(port));
    settings->WriteString("ServAccName", account.Name());
    settings->WriteString("ServAccPass", "unused-Pa55");
  }

  for (const std::string step : {"first", "second"}) {
    Program install({"/install"}, home, folder_.Path("install-" + step + ".log"), env, "", program);
    ASSERT_EQ(install.AwaitExit(10000ms), std::optional<int>(0)) << step << ": " << install.Output();
    const std::string text = ReadFile(unit);
    EXPECT_NE(text.find("ExecStart=\"" + program + "\"\n"), std::string::npos) << step << ": " << text;
    EXPECT_NE(text.find("User=" + account.Name() + "\n"), std::string::npos) << step << ": " << text;
    struct stat st {};
    ASSERT_EQ(lstat((home + "/registry/HKEY_LOCAL_MACHINE.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account.Uid()) << step << ": the settings stay the account's";
  }

  Program service({"--foreground"}, home, folder_.Path("service.log"), {}, account.Name(), program);
  ASSERT_TRUE(service.AwaitListening(port)) << service.Output();
  EXPECT_EQ(service.Terminate(), std::optional<int>(0)) << service.Output();

  Program uninstall({"/uninstall"}, home, folder_.Path("uninstall.log"), env, "", program);
  ASSERT_EQ(uninstall.AwaitExit(10000ms), std::optional<int>(0)) << uninstall.Output();
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_NE(uninstall.Output().find("no service was stopped"), std::string::npos) << uninstall.Output();
}

// The update thread starts TWPerchUpdate from the running program's own
// folder: cmake --install puts it there, and the installed service hands a
// downloaded installer to it. Without systemd the updater can reach no service
// manager and says so in its log; with systemd the test would stop real
// services, so it does not run there.
TEST_F(DaemonTest, TheInstalledServiceHandsAnUpdateToTheUpdaterBesideIt) {
  if (win::SystemdRunning()) GTEST_SKIP() << "would control the machine's services";
  const std::string prefix = folder_.Path("prefix");
  ASSERT_EQ(InstallBuildTo(prefix), 0);
  EXPECT_EQ(access((prefix + "/sbin/TWPerchUpdate").c_str(), X_OK), 0) << "installed beside the service";

  const testing::TNewerInstallerOffer offer(folder_.Path("installer-ran"));
  const std::string home = folder_.Path("state");
  {
    auto settings = Settings(home);
    settings->WriteString("TWFS_Port", std::to_string(FreePort()));
    for (const auto& [name, value] : offer.Settings()) settings->WriteString(name, value);
  }
  Program service({"--foreground"}, home, folder_.Path("service.log"), {}, "", prefix + "/sbin/TidewellPerch");
  EXPECT_EQ(offer.AwaitRun(), "/VERYSILENT\n") << service.Output();
  const std::string log = ReadFile(home + "/data/Velmorix/TWFS/TWPServiceInstall.log");
  EXPECT_NE(log.find("Tidewell Perch Installer V65535.0.0.1 has been found."), std::string::npos) << log;
  EXPECT_EQ(service.Terminate(), std::optional<int>(0)) << service.Output();
}


// The owner of every entry of `folder`, the folder itself included; links are
// not followed.
std::map<std::string, std::pair<uid_t, gid_t>> Owners(const std::string& folder) {
  std::map<std::string, std::pair<uid_t, gid_t>> owners;
  const auto note = [&owners](const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) owners[path] = {st.st_uid, st.st_gid};
  };
  note(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) note(entry.path().string());
  return owners;
}

// A second /install for a service account whose hand-over of the state
// folder fails half-way (one file in it is immutable): every entry keeps the
// owner it had, the unit stays root's, and the service still starts as the
// unit runs it. Before, the entries given before the failure stayed the
// account's and the start ended with 78 ("neither root nor the service
// account").
TEST_F(DaemonTest, AFailedHandOverOfTheStateFolderGivesBackEveryOwnerItChanged) {
  const std::string home = folder_.Path("state");
  const std::string units = folder_.Path("units");
  fs::create_directories(units);
  const std::map<std::string, std::string> env{{"TIDEWELLPERCH_UNIT_DIR", units}};
  const std::string unit = units + "/TidewellPerch.service";
  const std::uint16_t port = FreePort();
  Settings(home)->WriteString("TWFS_Port", std::to_string(port));
  Program first({"/install"}, home, folder_.Path("install-root.log"), env);
  ASSERT_EQ(first.AwaitExit(10000ms), std::optional<int>(0)) << first.Output();
  {
    // What a run leaves: its temporary and data folders filled.
    Program service({"--foreground"}, home, folder_.Path("run.log"));
    ASSERT_TRUE(service.AwaitListening(port)) << service.Output();
    ASSERT_EQ(service.Terminate(), std::optional<int>(0)) << service.Output();
  }

  TTestUser account("handover", "unused-Pa55");
  Settings(home)->WriteString("ServAccName", account.Name());
  const std::string pinned = home + "/data/pinned";
  std::ofstream(pinned) << "pinned";
  if (twp::testing::Run("chattr +i '" + pinned + "' 2>/dev/null") != 0) GTEST_SKIP() << "no immutable files on this file system";
  struct Unpin {
    std::string path;
    ~Unpin() { twp::testing::Run("chattr -i '" + path + "'"); }
  } unpin{pinned};
  const auto owners = Owners(home);
  const std::string root_unit = ReadFile(unit);

  Program second({"/install"}, home, folder_.Path("install-account.log"), env);
  ASSERT_EQ(second.AwaitExit(10000ms), std::optional<int>(1)) << second.Output();
  EXPECT_NE(second.Output().find("Operation not permitted"), std::string::npos) << second.Output();
  EXPECT_NE(second.Output().find("the unit is as it was"), std::string::npos) << second.Output();
  EXPECT_EQ(second.Output().find("service account has been set"), std::string::npos)
      << "said only once the installation stands\n"
      << second.Output();
  EXPECT_EQ(ReadFile(unit), root_unit);
  const auto after = Owners(home);
  int changed = 0;
  for (const auto& [path, owner] : owners) {
    const auto it = after.find(path);
    if (it == after.end() || it->second != owner) ++changed;
  }
  EXPECT_EQ(changed, 0) << "entries that did not get their owner back";

  Program service({"--foreground"}, home, folder_.Path("after.log"));
  ASSERT_TRUE(service.AwaitListening(port)) << service.Output();
  EXPECT_EQ(service.Terminate(), std::optional<int>(0)) << service.Output();
  EXPECT_EQ(ErrorLines(service.Output()), 0) << service.Output();
}

// /install makes no missing parent of the state folder, as the start makes
// none: it fails and says which. Before, it made the parents and installed.
TEST_F(DaemonTest, InstallMakesNoMissingParentOfTheStateFolder) {
  const std::string units = folder_.Path("units");
  fs::create_directories(units);
  const std::string home = folder_.Path("nowhere/state");
  Program install({"/install"}, home, folder_.Path("install.log"), {{"TIDEWELLPERCH_UNIT_DIR", units}});
  EXPECT_EQ(install.AwaitExit(10000ms), std::optional<int>(1)) << install.Output();
  EXPECT_NE(install.Output().find("its parent folder " + folder_.Path("nowhere") + " does not exist"),
            std::string::npos)
      << install.Output();
  EXPECT_FALSE(fs::exists(folder_.Path("nowhere"))) << "no missing parent is made";
  EXPECT_FALSE(fs::exists(units + "/TidewellPerch.service")) << "nothing is installed";
}

// The run command starts the service it built from the build folder; the
// service starts its updater from its own folder, so the run command builds
// the updater too, and this build puts it beside the program, in the folder
// the run command starts the program from. Before, it built only the service.
TEST_F(DaemonTest, TheRunCommandBuildsTheUpdaterBesideTheServiceItStarts) {
  const std::string script = ReadFile(std::string(TWP_SOURCE_DIR) + "/scripts/run.sh");
  const auto line_after = [&script](const std::string& start) {
    const std::size_t at = script.find("\n" + start);
    if (at == std::string::npos) return std::string();
    const std::size_t begin = at + 1 + start.size();
    return script.substr(begin, script.find('\n', begin) - begin);
  };
  const std::string build = line_after("cmake --build build-release ");
  ASSERT_FALSE(build.empty()) << script;
  std::vector<std::string> targets;
  std::istringstream words(build.substr(build.find("--target") == std::string::npos ? build.size()
                                                                                  : build.find("--target") + 8));
  for (std::string word; words >> word && word.rfind("-", 0) != 0;) targets.push_back(word);
  for (const char* needed : {"TidewellPerch", "TWPerchUpdate"})
    EXPECT_NE(std::find(targets.begin(), targets.end(), needed), targets.end()) << needed << " in: " << build;

  const std::string exec = line_after("exec build-release/");
  ASSERT_FALSE(exec.empty()) << script;
  const fs::path started = exec.substr(0, exec.find(' '));
  EXPECT_EQ(started.filename(), "TidewellPerch");
  const fs::path program(TWP_PROGRAM);
  EXPECT_EQ(fs::relative(program.parent_path(), TWP_BUILD_DIR), started.parent_path());
  EXPECT_TRUE(fs::exists(program.parent_path() / "TWPerchUpdate")) << "the build puts the updater beside it";
}

}  // namespace
}  // namespace twp
