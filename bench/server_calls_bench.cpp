// Remote calls per second through the whole server: 64 clients, each with its
// own connection and logged-on session, call "fileexists" over loopback, once
// with encryption and compression on (as the service runs) and once with both
// off. The operation itself is a stub, so the figures are those of the
// protocol, the session and logon checks and the path rules.
//
//   build-bench/bench/server_calls_bench --benchmark_min_time=3
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/WideRegistry.h"
#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/win/WinReg.h"
#include "server/AppServer_Module.h"
#include "server/FuncInterface.h"
#include "server/LogonSettings.h"

namespace {

using namespace twp;
namespace rtc = twp::platform::rtc;

constexpr int kClients = 64;
constexpr char kPassword[] = "bench";

class TStubFunctions : public TAppSrvFunctions {
 public:
  void FileExists(const std::string& /*aFilename*/, TRtcValue& aResult) override { aResult.setBoolean(true); }
};

// The bench's state folder, removed at exit.
struct TBenchHome {
  TBenchHome() {
    path = (std::filesystem::temp_directory_path() / "twp_bench_XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~TBenchHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A private state folder with the local password set, made once.
void PrepareSettings() {
  static TBenchHome home;
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("TIDEWELLPERCH_HOME", home.path.c_str(), 1);
    auto reg = TTWWideRegistry::Create32();
    reg->SetRootKey(platform::win::HKEY_LOCAL_MACHINE);
    if (!reg->OpenKey("Software\\Velmorix\\TWFS\\", true)) std::abort();
    reg->WriteString("LocalHash", PasswordHash(kPassword));
    TAppSrv_Module::SetSandboxFolder("");
  });
}

struct TBenchServer {
  std::unique_ptr<TAppSrv_Module> module;
  bool encrypt = false;
  bool compress = false;
};

TBenchServer& ServerFor(bool encrypt_and_compress) {
  static std::mutex lock;
  static TBenchServer servers[2];
  std::lock_guard<std::mutex> hold(lock);
  TBenchServer& server = servers[encrypt_and_compress ? 1 : 0];
  if (!server.module) {
    PrepareSettings();
    TConfigRTCSettings settings;
    settings.Encrypt = encrypt_and_compress;
    settings.Compress = encrypt_and_compress;
    settings.Port = 0;
    settings.Threads = kClients;
    server.module = std::make_unique<TAppSrv_Module>(settings, nullptr, std::make_shared<TStubFunctions>());
    server.module->Start();
    server.encrypt = server.compress = encrypt_and_compress;
  }
  return server;
}

void BM_FileExistsCalls(benchmark::State& state) {
  const bool secure = state.range(0) != 0;
  TBenchServer& server = ServerFor(secure);

  rtc::nettest::TRtcLoopbackClient client(server.module->ListenPort(), secure, secure);

  rtc::TRtcFunctionInfo logon("logon");
  logon.setWideString("action", "LOGIN");
  logon.setWideString("password", kPassword);
  if (!client.Call(logon).asBoolean()) {
    state.SkipWithError("logon failed");
    return;
  }
  rtc::TRtcFunctionInfo call("fileexists");
  call.setWideString("filename", "/c/tmp/bench/some/file.txt");

  for (auto _ : state) {
    const rtc::TRtcValue answer = client.Call(call);
    if (!answer.asBoolean()) {
      state.SkipWithError("fileexists failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FileExistsCalls)
    ->ArgName("encrypt_compress")
    ->Arg(1)
    ->Arg(0)
    ->Threads(kClients)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
