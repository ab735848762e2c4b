// End-to-end tests of the program TidewellPerch: each starts the real binary as
// a child process in the foreground, with a state folder of its own, and talks
// to it over loopback with the project's own client code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/WideRegistry.h"
#include "foundation/WindowsInfo.h"
#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/win/WinReg.h"
#include "server/LoopbackPort_test.h"
#include "server/ServiceSettings.h"

extern char** environ;

namespace twp {
namespace {

namespace fs = std::filesystem;
namespace rtc = platform::rtc;
namespace win = platform::win;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kDiscoveryPort = 24671;
constexpr const char* kDesktopMessage =
    "This program should be installed and run as a Windows Service and not as an application.";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using testing::CanConnect;
using testing::FreePort;

// Every test process runs in a network namespace of its own, with only a
// loopback interface: the services it starts bind the discovery port and
// their HTTP ports there, whatever else runs on the machine (another instance
// of the service, the tests of another checkout). The tests run as root.
class NetworkNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    // The namespace the process started in, to reach it again from a thread.
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0) << std::strerror(errno);
    // Still one thread here, so every thread and child made later is inside.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace of its own needs root: " << std::strerror(errno);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    lo.ifr_flags = IFF_UP | IFF_RUNNING;
    const int rc = ioctl(fd, SIOCSIFFLAGS, &lo);
    close(fd);
    ASSERT_EQ(rc, 0) << "loopback cannot be brought up: " << std::strerror(errno);
  }

  // Runs `fn` on a thread that is back in the namespace the process started in.
  static void Outside(const std::function<void()>& fn) {
    std::thread outside([&fn] {
      if (setns(original_, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns: " << std::strerror(errno);
        return;
      }
      fn();
    });
    outside.join();
  }

 private:
  static inline int original_ = -1;
};

const ::testing::Environment* const kNetworkNamespace =
    ::testing::AddGlobalTestEnvironment(new NetworkNamespace);  // gtest owns it

// A folder of its own for one test: the state folder below it, the program's
// output beside it.
class TestFolder {
 public:
  TestFolder() {
    char tmpl[] = "/tmp/twp-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TestFolder() { fs::remove_all(root_); }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// The settings key in the store of the state folder `home`.
std::unique_ptr<TTWWideRegistry> Settings(const std::string& home) {
  setenv("TIDEWELLPERCH_HOME", home.c_str(), 1);
  auto reg = TTWWideRegistry::Create32();
  reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
  if (!reg->OpenKey(kSettingsKeyPath, true)) throw std::runtime_error("settings key cannot be opened");
  return reg;
}

// The program running as a child process; killed if a test leaves it running.
class Program {
 public:
  // Starts TidewellPerch with `args`, the state folder `home`, and `env`
  // added to (or replacing in) the test's environment; standard output and
  // error go to `output`.
  Program(const std::vector<std::string>& args, const std::string& home, const std::string& output,
          std::map<std::string, std::string> env = {})
      : output_(output) {
    env["TIDEWELLPERCH_HOME"] = home;
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // A test run under systemd must not make the child think systemd started it.
      if (name == "INVOCATION_ID" || env.count(name) != 0) continue;
      envs.push_back(entry);
    }
    for (const auto& [name, value] : env) envs.push_back(name + "=" + value);
    std::vector<std::string> argv_text{TWP_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, TWP_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + std::string(TWP_PROGRAM));
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The program's output so far.
  std::string Output() const { return ReadFile(output_); }

  // Waits until the output holds `text` (at most 10 s; false when the
  // program ended or the time ran out first).
  bool AwaitOutput(const std::string& text) {
    const auto limit = Clock::now() + 10s;
    while (Clock::now() < limit) {
      if (Output().find(text) != std::string::npos) return true;
      if (Ended()) return Output().find(text) != std::string::npos;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until `port` accepts connections (at most 10 s).
  bool AwaitListening(std::uint16_t port) {
    const auto limit = Clock::now() + 10s;
    while (Clock::now() < limit && !Ended()) {
      if (CanConnect(port)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The exit code once the program has ended within `limit`; nullopt when it
  // still runs then (or ended by a signal).
  std::optional<int> AwaitExit(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (Ended()) break;
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

  // Sends SIGTERM and answers the exit code when the program ended within 2 s.
  std::optional<int> Terminate() {
    kill(pid_, SIGTERM);
    return AwaitExit(2000ms);
  }

 private:
  bool Ended() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  std::string output_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// A client of the service as the Tidewell client programs are: encrypted with
// the built-in secure key, compressed, module "/TEST".
class Client : public rtc::nettest::TRtcLoopbackClient {
 public:
  explicit Client(std::uint16_t port) : TRtcLoopbackClient(port, true, true) {}
  rtc::TRtcValue Logon(const std::string& password) {
    rtc::TRtcFunctionInfo call("logon");
    call.setWideString("action", "LOGIN");
    call.setWideString("username", "admin");
    call.setWideString("password", password);
    return Call(call);
  }
};

// A UDP socket on loopback that talks to the discovery port.
class DiscoveryClient {
 public:
  DiscoveryClient() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(kDiscoveryPort);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~DiscoveryClient() { close(fd_); }
  void Send(std::string_view bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // The next answer within `ms` milliseconds (0: only one already there).
  std::optional<std::string> Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    char buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Asks "?" until an answer comes (at most 10 s).
  std::optional<std::string> Ask() {
    const auto limit = Clock::now() + 10s;
    while (Clock::now() < limit) {
      Send("?");
      if (auto answer = Receive(50)) return answer;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// One test's running service: its folder, its state, its port, the program.
class E2ETest : public ::testing::Test {
 protected:
  // Starts the service on a free port with the local password set as an
  // installer leaves it (Password_Clear).
  std::unique_ptr<Program> StartService(const std::string& name, std::uint16_t port) {
    const std::string home = folder_.Path(name);
    auto settings = Settings(home);
    settings->WriteString("TWFS_Port", std::to_string(port));
    settings->WriteString("Password_Clear", kPassword);
    return std::make_unique<Program>(std::vector<std::string>{"--foreground"}, home,
                                     folder_.Path(name + ".log"));
  }

  static constexpr const char* kPassword = "e2e-Secret";
  TestFolder folder_;
};

TEST_F(E2ETest, ServesCallsOverLoopbackAndStopsOnSigterm) {
  const std::uint16_t port = FreePort();
  auto program = StartService("a", port);
  ASSERT_TRUE(program->AwaitListening(port)) << program->Output();

  Client client(port);
  const rtc::TRtcValue version = client.Call(rtc::TRtcFunctionInfo("getversioninfo"));
  ASSERT_EQ(version.isType(), rtc::TRtcValueTypes::rtc_Record) << program->Output();
  EXPECT_EQ(version.asRecord()->asText("versionasstring"), "1.5.0.0");
  EXPECT_EQ(version.asRecord()->asInteger("tcptransfersport"), port + 1);

  rtc::TRtcFunctionInfo exists("fileexists");
  exists.setWideString("filename", "/c/etc/hostname");
  const rtc::TRtcValue refused = client.Call(exists);
  ASSERT_EQ(refused.isType(), rtc::TRtcValueTypes::rtc_Exception);
  EXPECT_NE(refused.asException().find("Invalid user credentials!"), std::string::npos) << refused.asException();

  const rtc::TRtcValue wrong = client.Logon("not-the-password");
  ASSERT_EQ(wrong.isType(), rtc::TRtcValueTypes::rtc_Boolean);
  EXPECT_FALSE(wrong.asBoolean());
  const rtc::TRtcValue right = client.Logon(kPassword);
  ASSERT_EQ(right.isType(), rtc::TRtcValueTypes::rtc_Boolean);
  EXPECT_TRUE(right.asBoolean());
  const rtc::TRtcValue after = client.Call(exists);
  EXPECT_TRUE(after.isType() != rtc::TRtcValueTypes::rtc_Exception ||
              after.asException().find("Invalid user credentials!") == std::string::npos)
      << "logged on: the call passes the check";

  EXPECT_EQ(program->Terminate(), std::optional<int>(0)) << program->Output();
  const std::string output = program->Output();
  EXPECT_NE(output.find("TTidewellPerch.ServiceStart"), std::string::npos) << output;
  EXPECT_NE(output.find("TTidewellPerch.ServiceStop"), std::string::npos) << output;
  EXPECT_EQ(output.find("[error]"), std::string::npos) << output;
  EXPECT_EQ(output.find(kPassword), std::string::npos) << "the password is never logged";
  auto settings = Settings(folder_.Path("a"));
  EXPECT_FALSE(settings->ValueExists("Password_Clear"));
  EXPECT_EQ(settings->ReadString("LocalHash"), PasswordHash(kPassword));
}

TEST_F(E2ETest, ASecondInstanceOnTheSamePortLogsTheFailureAndStopsCleanly) {
  const std::uint16_t port = FreePort();
  auto first = StartService("first", port);
  ASSERT_TRUE(first->AwaitListening(port)) << first->Output();

  auto second = StartService("second", port);
  ASSERT_TRUE(second->AwaitOutput("[error]")) << second->Output();
  EXPECT_NE(second->Output().find("Listen failed on port " + std::to_string(port)), std::string::npos)
      << second->Output();
  EXPECT_EQ(second->Terminate(), std::optional<int>(0)) << second->Output();

  // The first one serves on.
  Client client(port);
  EXPECT_EQ(client.Call(rtc::TRtcFunctionInfo("getversioninfo")).isType(), rtc::TRtcValueTypes::rtc_Record);
  EXPECT_EQ(first->Terminate(), std::optional<int>(0)) << first->Output();
}

TEST_F(E2ETest, DiscoveryAnswersAQuestionMarkOnlyAndSurvivesAFlood) {
  const std::uint16_t port = FreePort();
  auto program = StartService("a", port);
  ASSERT_TRUE(program->AwaitListening(port)) << program->Output();
  const std::string expected = GetComputerHostName() + "\r" + std::to_string(port);

  DiscoveryClient asker;
  ASSERT_EQ(asker.Ask(), std::optional<std::string>(expected)) << program->Output();

  // Datagrams are answered in order: had "x" or "??" an answer, it would come
  // before the one for "?".
  DiscoveryClient other;
  other.Send("x");
  other.Send("??");
  other.Send("? ");
  other.Send("?");
  EXPECT_EQ(other.Receive(10000), std::optional<std::string>(expected));
  EXPECT_EQ(other.Receive(0), std::nullopt);

  {
    DiscoveryClient flood;
    for (int i = 0; i < 10000; ++i) flood.Send(i % 2 == 0 ? "!" : std::string(1500, 'A'));
  }
  DiscoveryClient after;
  EXPECT_EQ(after.Ask(), std::optional<std::string>(expected)) << "still answering after the flood";
  EXPECT_EQ(program->Terminate(), std::optional<int>(0)) << program->Output();
}

// A request that once ended the process: a chunked call whose trailer holds a
// field longer than the HTTP library can store. It is answered like an
// over-long header, and the service serves on.
TEST_F(E2ETest, AnOverLongTrailerIsRefusedAndTheServiceServesOn) {
  const std::uint16_t port = FreePort();
  auto program = StartService("a", port);
  ASSERT_TRUE(program->AwaitListening(port)) << program->Output();
  {
    rtc::nettest::RawSocket raw(port);
    raw.Send("POST /TEST HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
             std::string(70000, 't') + "\r\n\r\n");
    EXPECT_EQ(raw.ReadAnswer().status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  }
  Client client(port);
  EXPECT_TRUE(client.Logon(kPassword).asBoolean()) << program->Output();
  EXPECT_EQ(program->Terminate(), std::optional<int>(0)) << program->Output();
}

// A copy of the service outside the test's namespace, on the same HTTP port
// and with the same discovery port, changes nothing for the one inside.
TEST_F(E2ETest, AnInstanceOutsideTheTestDoesNotDisturbIt) {
  std::uint16_t port = 0;
  std::unique_ptr<Program> outside;
  NetworkNamespace::Outside([&] {
    port = FreePort();
    outside = StartService("outside", port);
    ASSERT_TRUE(outside->AwaitListening(port)) << outside->Output();
  });
  ASSERT_NE(outside, nullptr);
  auto inside = StartService("inside", port);
  ASSERT_TRUE(inside->AwaitListening(port)) << inside->Output();
  DiscoveryClient asker;
  EXPECT_EQ(asker.Ask(), std::optional<std::string>(GetComputerHostName() + "\r" + std::to_string(port)))
      << inside->Output();
  Client client(port);
  EXPECT_TRUE(client.Logon(kPassword).asBoolean()) << inside->Output();
  EXPECT_EQ(inside->Terminate(), std::optional<int>(0)) << inside->Output();
  EXPECT_EQ(inside->Output().find("[error]"), std::string::npos) << inside->Output();
  NetworkNamespace::Outside([&] { EXPECT_TRUE(CanConnect(port)) << "the copy outside serves on"; });
  EXPECT_EQ(outside->Terminate(), std::optional<int>(0)) << outside->Output();
}

TEST_F(E2ETest, InstallThenUninstallWritesAndRemovesTheUnitWithoutSystemd) {
  const std::string home = folder_.Path("state");
  const std::string units = folder_.Path("units");
  const std::string bin = folder_.Path("bin");
  const std::string calls = folder_.Path("systemctl-calls");
  fs::create_directories(units);
  fs::create_directories(bin);
  // A systemctl that only records that it was called.
  {
    std::ofstream script(bin + "/systemctl");
    script << "#!/bin/sh\necho \"$@\" >> '" << calls << "'\n";
  }
  fs::permissions(bin + "/systemctl", fs::perms::owner_all);
  const std::map<std::string, std::string> env{
      {"TIDEWELLPERCH_UNIT_DIR", units},
      {"PATH", bin + ":" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin")}};
  {
    auto settings = Settings(home);
    settings->WriteString("ServAccName", "root");
    settings->WriteString("ServAccPass", "unit-pa55");
  }

  Program install({"/install"}, home, folder_.Path("install.log"), env);
  ASSERT_EQ(install.AwaitExit(10000ms), std::optional<int>(0)) << install.Output();
  const std::string unit = ReadFile(units + "/TidewellPerch.service");
  EXPECT_NE(unit.find("Description=Tidewell Perch Service (x64)\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(TWP_PROGRAM).string() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("User=root\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("TIDEWELLPERCH_HOME=" + home), std::string::npos) << unit;
  EXPECT_EQ(unit.find("unit-pa55"), std::string::npos) << "units carry no password";
  EXPECT_EQ(install.Output().find("unit-pa55"), std::string::npos);
  EXPECT_NE(install.Output().find("Tidewell Perch service account has been set to root"), std::string::npos)
      << install.Output();
  {
    auto settings = Settings(home);
    EXPECT_FALSE(settings->ValueExists("ServAccName"));
    EXPECT_FALSE(settings->ValueExists("ServAccPass"));
  }

  Program uninstall({"-UNINSTALL"}, home, folder_.Path("uninstall.log"), env);
  ASSERT_EQ(uninstall.AwaitExit(10000ms), std::optional<int>(0)) << uninstall.Output();
  EXPECT_FALSE(fs::exists(units + "/TidewellPerch.service"));
  EXPECT_FALSE(fs::exists(calls)) << "systemd was asked: " << ReadFile(calls);
}

TEST_F(E2ETest, StartedByHandItOnlySaysItIsAService) {
  Program program({}, folder_.Path("state"), folder_.Path("desktop.log"));
  EXPECT_EQ(program.AwaitExit(10000ms), std::optional<int>(1));
  EXPECT_EQ(program.Output(), std::string(kDesktopMessage) + "\n");
  EXPECT_FALSE(fs::exists(folder_.Path("state"))) << "nothing is touched";
}

}  // namespace
}  // namespace twp
