// Peak memory of the server under 64 clients that never log on, each sending
// the worst calls it can on a handshaken session, against the bound on memory
// in flight. The server runs in a child process of its own (the whole server
// module, encrypted and compressed as the service runs it), so its peak
// resident memory (VmHWM) is its own; the attackers run in this process.
//
// Each attacker sends, several times over:
//   bomb   a compressed string that inflates to far more than the pre-logon
//          bound (the server stops inflating at the bound, so a larger bomb
//          costs it no more);
//   nulls  a megabyte of code holding ~349,000 null values;
//   raw    a megabyte that does not compress, the longest body taken before
//          a logon.
// Every call must be refused; a call that is answered fails the run.
//
//   build-bench/bench/prelogon_memory_bench
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/WideRegistry.h"
#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/win/WinReg.h"
#include "server/AppServer_Module.h"
#include "server/FuncInterface.h"
#include "server/ServiceSettings.h"
#include "tests/ProcessMemory_test.h"

namespace {

using namespace twp;
namespace rtc = twp::platform::rtc;
using twp::e2e::PeakMemory;

constexpr int kAttackers = 64;
constexpr int kRounds = 3;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kInFlightMB = 1024;  // the service's default bound

// The server's side: a state folder of its own, the module listening on a free
// port, which it writes to `out`; it serves until `in` closes.
[[noreturn]] void ServeUntilClosed(int in, int out) {
  const auto home = std::filesystem::temp_directory_path() / ("twp_prelogon_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("TIDEWELLPERCH_HOME", home.c_str(), 1);
  {
    auto reg = TTWWideRegistry::Create32();
    reg->SetRootKey(platform::win::HKEY_LOCAL_MACHINE);
    if (!reg->OpenKey(kSettingsKeyPath, true)) std::abort();
    reg->WriteString("LocalHash", PasswordHash("bench"));
    reg->WriteString("MaxInFlightMB", std::to_string(kInFlightMB));
  }
  int rc = 0;
  {
    TConfigRTCSettings settings;
    settings.Port = 0;
    settings.Threads = 64;
    TAppSrv_Module module(settings, nullptr, std::make_shared<TAppSrvFunctions>());
    module.Start();
    const std::uint16_t port = module.ListenPort();
    if (::write(out, &port, sizeof port) != sizeof port) rc = 1;
    char byte;
    while (::read(in, &byte, 1) > 0) {
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  ::_exit(rc);
}

struct TServerProcess {
  pid_t pid = -1;
  int to_child = -1;
  std::uint16_t port = 0;

  TServerProcess() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      ServeUntilClosed(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child = down[1];
    if (::read(up[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(up[0]);
  }
  ~TServerProcess() {
    ::close(to_child);
    ::waitpid(pid, nullptr, 0);
  }
};

// Every call names a function that needs a logon: one that gets through the
// bounds is decoded whole, then refused by the logon check.
rtc::TRtcFunctionInfo Bomb() {
  rtc::TRtcFunctionInfo call("fileexists");
  call.setString("filename", std::string(8 * kMiB, '\0'));
  return call;
}

rtc::TRtcFunctionInfo Nulls() {
  rtc::TRtcFunctionInfo call("fileexists");
  rtc::TRtcArray& nulls = call.newArray("filename");
  // "X=;" is three bytes: a megabyte of code, just under the pre-logon bound.
  for (std::size_t i = 0; i < (1000 * 1000) / 3; ++i) nulls.Add();
  return call;
}

rtc::TRtcFunctionInfo Raw() {
  rtc::TRtcFunctionInfo call("fileexists");
  std::string noise(1000 * 1000, '\0');
  std::mt19937 gen(11);
  for (char& c : noise) c = static_cast<char>(gen());
  call.setString("filename", noise);
  return call;
}

void BM_PreLogonAttackers(benchmark::State& state) {
  for (auto _ : state) {
    // Forked first, so the server shares none of the attackers' memory.
    TServerProcess server;
    if (server.port == 0) {
      state.SkipWithError("the server did not start");
      return;
    }
    const rtc::TRtcFunctionInfo calls[] = {Bomb(), Nulls(), Raw()};
    const std::uint64_t baseline = PeakMemory(server.pid);
    std::atomic<int> answered{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < kAttackers; ++i) {
      attackers.emplace_back([&] {
        rtc::nettest::TRtcLoopbackClient client(server.port, true, true);
        client.Call(rtc::TRtcFunctionInfo("getversioninfo"));  // handshaken, not logged on
        for (int round = 0; round < kRounds; ++round) {
          for (const auto& call : calls) {
            try {
              const rtc::TRtcValue answer = client.Call(call);
              if (answer.isType() != rtc::TRtcValueTypes::rtc_Exception) ++answered;
            } catch (const std::exception&) {
            }
          }
        }
      });
    }
    for (auto& t : attackers) t.join();
    const std::uint64_t peak = PeakMemory(server.pid);
    state.counters["baseline_MiB"] = static_cast<double>(baseline) / kMiB;
    state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
    state.counters["bound_MiB"] = static_cast<double>(kInFlightMB);
    state.counters["peak_over_bound"] = static_cast<double>(peak) / static_cast<double>(kInFlightMB * kMiB);
    if (answered.load() != 0) state.SkipWithError("a call before the logon was answered");
    if (peak == 0 || peak > baseline + kInFlightMB * kMiB) state.SkipWithError("peak memory past the bound");
  }
}

BENCHMARK(BM_PreLogonAttackers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
