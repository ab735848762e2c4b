// Test helper of the end-to-end tests: a network namespace of the test
// program's own, a folder per test, the settings store of a state folder, the
// program run as a child process, and a client that speaks as the Tidewell
// client programs do. Header-only; every end-to-end test file includes it.
//
// Thread-safety: one test thread drives each object.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/WideRegistry.h"
#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/win/WinReg.h"
#include "server/LoopbackPort_test.h"
#include "server/ServiceSettings.h"

extern char** environ;

namespace twp::e2e {

namespace fs = std::filesystem;
namespace rtc = platform::rtc;
namespace win = platform::win;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CanConnect;
using testing::FreePort;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

// One namespace for the whole test program, however many files include this.
inline const ::testing::Environment* const kNetworkNamespace =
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
  // The process id while it runs, -1 once it ended.
  pid_t Pid() const { return pid_; }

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

}  // namespace twp::e2e
