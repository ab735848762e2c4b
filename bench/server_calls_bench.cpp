// Remote calls per second through the real TidewellPerch program over
// loopback: 1, 8 and 64 clients, each with its own connection and logged-on
// session, encrypted and compressed as the client programs call, call
// "fileexists" on a file that exists and "getversioninfo". The program runs as
// a child process with a state folder of its own, so the clients here never
// share the server's threads. Every answer is checked: a wrong one fails the
// run. rpc_vs_nginx_bench sets the same calls beside nginx.
//
//   build/bench/server_calls_bench --benchmark_min_time=3
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/WideRegistry.h"
#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinReg.h"
#include "server/LoopbackPort_test.h"
#include "server/ServiceSettings.h"
#include "twp_version.h"

extern char** environ;

namespace {

using namespace twp;
namespace fs = std::filesystem;
namespace rtc = twp::platform::rtc;
namespace win = twp::platform::win;

constexpr char kPassword[] = "bench-Secret";

std::atomic<bool> g_failed{false};

// The program with its state folder and a file to look for; stopped and
// removed at exit.
class TService {
 public:
  TService() {
    folder_ = (fs::temp_directory_path() / "twp_calls_bench_XXXXXX").string();
    if (::mkdtemp(folder_.data()) == nullptr) std::abort();
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string home = folder_ + "/home";
    fs::create_directories(home);
    std::ofstream(folder_ + "/present.txt") << "here";
    if (!win::NativeToWindowsName(folder_ + "/present.txt", file_)) std::abort();
    port_ = twp::testing::FreePort();
    ::setenv("TIDEWELLPERCH_HOME", home.c_str(), 1);
    {
      auto reg = TTWWideRegistry::Create32();
      reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
      if (!reg->OpenKey(kSettingsKeyPath, true)) std::abort();
      reg->WriteString("TWFS_Port", std::to_string(port_));
      reg->WriteString("Password_Clear", kPassword);
    }
    std::string program = TWP_PROGRAM;
    std::string foreground = "--foreground";
    char* argv[] = {program.data(), foreground.data(), nullptr};
    const std::string log = folder_ + "/service.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) std::abort();
    for (int i = 0; i < 1000 && !twp::testing::CanConnect(port_); ++i) ::usleep(10000);
  }
  ~TService() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::uint16_t Port() const { return port_; }
  const std::string& File() const { return file_; }

 private:
  std::string folder_;
  std::string file_;  // an existing file's Windows name
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

TService& Service() {
  static TService service;
  return service;
}

// A logged-on client, or null (the run marked failed) when the logon fails.
std::unique_ptr<rtc::nettest::TRtcLoopbackClient> LoggedOn(benchmark::State& state) {
  auto client = std::make_unique<rtc::nettest::TRtcLoopbackClient>(Service().Port(), true, true);
  rtc::TRtcFunctionInfo logon("logon");
  logon.setWideString("action", "LOGIN");
  logon.setWideString("username", "admin");
  logon.setWideString("password", kPassword);
  if (client->Call(logon).asBoolean()) return client;
  g_failed = true;
  state.SkipWithError("logon failed");
  return nullptr;
}

void BM_FileExists(benchmark::State& state) {
  auto client = LoggedOn(state);
  if (!client) return;
  rtc::TRtcFunctionInfo call("fileexists");
  call.setWideString("filename", Service().File());
  for (auto _ : state) {
    const rtc::TRtcValue answer = client->Call(call);
    if (answer.isType() != rtc::TRtcValueTypes::rtc_Boolean || !answer.asBoolean()) {
      g_failed = true;
      state.SkipWithError("fileexists did not find the file");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetVersionInfo(benchmark::State& state) {
  auto client = LoggedOn(state);
  if (!client) return;
  rtc::TRtcFunctionInfo call("getversioninfo");
  for (auto _ : state) {
    const rtc::TRtcValue answer = client->Call(call);
    const rtc::TRtcRecord* rec = answer.asRecord();
    if (rec == nullptr || rec->asInteger("major") != TWP_VERSION_MAJOR || rec->asInteger("build") != TWP_VERSION_BUILD) {
      g_failed = true;
      state.SkipWithError("getversioninfo answered wrongly");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FileExists)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_GetVersionInfo)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  Service();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
