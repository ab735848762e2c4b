// The harness of the end-to-end tests: the real TidewellPerch program started
// as a child process with a state folder of its own, its settings, and clients
// that talk to it over loopback with the project's own client code.
//
// Thread-safety: each object belongs to the test that made it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/WideRegistry.h"
#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/win/WinReg.h"
#include "server/LoopbackPort_test.h"
#include "server/ServiceSettings.h"

extern char** environ;

namespace twp::e2e {

// `size` bytes that do not compress and differ per seed.
inline std::string IncompressibleBytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min(sizeof x, size - i));
  }
  return out;
}

namespace fs = std::filesystem;
namespace rtc = platform::rtc;
namespace win = platform::win;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kDiscoveryPort = 24671;
inline constexpr const char* kDesktopMessage =
    "This program should be installed and run as a Windows Service and not as an application.";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of its own for one test: the state folder below it, the program's
// output beside it. Others may enter it (a test may run the program as
// another user).
class TestFolder {
 public:
  TestFolder() {
    char tmpl[] = "/tmp/twp-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
  }
  ~TestFolder() { fs::remove_all(root_); }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// The settings key in the store of the state folder `home`.
inline std::unique_ptr<TTWWideRegistry> Settings(const std::string& home) {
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
  // error go to `output`. With `run_as`, the program runs as that account
  // (through setpriv) instead of as the test's user, from a copy beside
  // `output`, since the build tree may lie where that account cannot reach.
  // With `program_path`, that copy of the program runs (an installed one)
  // instead of the build tree's.
  Program(const std::vector<std::string>& args, const std::string& home, const std::string& output,
          std::map<std::string, std::string> env = {}, const std::string& run_as = "",
          const std::string& program_path = "")
      : output_(output) {
    env["TIDEWELLPERCH_HOME"] = home;
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // A test run under systemd must not make the child think systemd
      // started it, nor that its standard error is the journal.
      if (name == "INVOCATION_ID" || name == "NOTIFY_SOCKET" || name == "MANAGERPID" || name == "JOURNAL_STREAM" ||
          env.count(name) != 0)
        continue;
      envs.push_back(entry);
    }
    for (const auto& [name, value] : env) envs.push_back(name + "=" + value);
    std::vector<std::string> argv_text;
    std::string program = program_path.empty() ? std::string(TWP_PROGRAM) : program_path;
    if (!run_as.empty()) {
      if (program_path.empty()) {
        program = fs::path(output).parent_path() / "TidewellPerch";
        if (!fs::exists(program)) fs::copy_file(TWP_PROGRAM, program);
      }
      const passwd* account = getpwnam(run_as.c_str());
      if (account == nullptr) throw std::runtime_error("no account " + run_as);
      argv_text = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account->pw_uid),
                   "--regid=" + std::to_string(account->pw_gid), "--init-groups"};
    }
    argv_text.push_back(program);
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
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_text[0]);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The program's output so far.
  std::string Output() const { return ReadFile(output_); }

  // Sends `signal` to the program while it runs.
  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }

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
      if (testing::CanConnect(port)) return true;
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
  // Logs on as `user` (a user of this machine, or "admin" with the local
  // password); answers the service's answer.
  rtc::TRtcValue Logon(const std::string& password, const std::string& user = "admin") {
    rtc::TRtcFunctionInfo call("logon");
    call.setWideString("action", "LOGIN");
    call.setWideString("username", user);
    call.setWideString("password", password);
    return Call(call);
  }
};

// The answer of a call in brief: "E:<text>" for an exception, "null", or the value's kind.
inline std::string Text(const rtc::TRtcValue& v) {
  if (v.isType() == rtc::TRtcValueTypes::rtc_Exception) return "E:" + v.asException();
  if (v.isNull()) return "null";
  return "value";
}

// Starts the service in the foreground on `port`, with the state folder
// `home`, the local password `password` set as an installer leaves it
// (Password_Clear) and the further settings `settings` (name to text, such as
// SandboxFolder or DriveMap); its output goes to `output`.
inline std::unique_ptr<Program> StartForegroundService(const std::string& home, const std::string& output,
                                                       std::uint16_t port, const std::string& password,
                                                       const std::map<std::string, std::string>& settings = {}) {
  {
    auto reg = Settings(home);
    reg->WriteString("TWFS_Port", std::to_string(port));
    reg->WriteString("Password_Clear", password);
    for (const auto& [name, value] : settings) reg->WriteString(name, value);
  }
  return std::make_unique<Program>(std::vector<std::string>{"--foreground"}, home, output);
}

// A UDP socket on loopback that talks to the discovery port.
class DiscoveryClient {
 public:
  DiscoveryClient() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(kDiscoveryPort);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~DiscoveryClient() { close(fd_); }
  DiscoveryClient(const DiscoveryClient&) = delete;
  DiscoveryClient& operator=(const DiscoveryClient&) = delete;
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
  // installer leaves it (Password_Clear); `extra`: further settings (name,
  // text) written before the start.
  std::unique_ptr<Program> StartService(const std::string& name, std::uint16_t port,
                                        const std::map<std::string, std::string>& extra = {}) {
    const std::string home = folder_.Path(name);
    auto settings = Settings(home);
    for (const auto& [key, value] : extra) settings->WriteString(key, value);
    settings->WriteString("TWFS_Port", std::to_string(port));
    settings->WriteString("Password_Clear", kPassword);
    return std::make_unique<Program>(std::vector<std::string>{"--foreground"}, home,
                                     folder_.Path(name + ".log"));
  }

  static constexpr const char* kPassword = "e2e-Secret";
  TestFolder folder_;
};

// A test, run as root (it makes machine users), of one service at a time on
// a free port (port_), with state folder home_ below folder_ and the local
// password that the derived test names.
class RootServiceTest : public ::testing::Test {
 protected:
  explicit RootServiceTest(std::string local_password) : local_password_(std::move(local_password)) {}
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users";
  }

  // Starts the service (state folder `name`) with the settings `extra`.
  std::unique_ptr<Program> Start(const std::string& name, const std::map<std::string, std::string>& extra) {
    port_ = testing::FreePort();
    home_ = folder_.Path(name);
    auto settings = Settings(home_);
    settings->WriteString("TWFS_Port", std::to_string(port_));
    settings->WriteString("Password_Clear", local_password_);
    for (const auto& [key, value] : extra) settings->WriteString(key, value);
    auto program = std::make_unique<Program>(std::vector<std::string>{"--foreground"}, home_,
                                             folder_.Path(name + ".log"));
    EXPECT_TRUE(program->AwaitListening(port_)) << program->Output();
    return program;
  }

  // Changes a setting of the running service.
  void Set(const std::string& name, const std::string& value) { Settings(home_)->WriteString(name, value); }

  // Stops the program: it ends cleanly, and a sanitizer build found nothing.
  static void Stop(std::unique_ptr<Program>& program) {
    program->Signal(SIGTERM);
    EXPECT_EQ(program->AwaitExit(std::chrono::seconds(20)), std::optional<int>(0)) << program->Output();
    EXPECT_EQ(program->Output().find("Sanitizer"), std::string::npos) << program->Output();
    program.reset();
  }

  TestFolder folder_;
  std::string home_;
  std::uint16_t port_ = 0;

 private:
  const std::string local_password_;
};

}  // namespace twp::e2e
