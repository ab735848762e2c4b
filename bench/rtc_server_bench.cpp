// Remote calls per second through the HTTP server and the server module over
// loopback, from 1, 8 and 64 concurrent clients (each its own connection and
// session), with encryption and compression on and off, and the 99th-percentile
// latency of one call.
//
// The called function is trivial ("ping": answers its parameter "v"), so what is
// measured is the protocol path: socket, HTTP, session look-up, cipher, codec,
// worker hand-off. A second series sends a 1 KiB text so that compression has
// something to do (calls under 256 bytes are never compressed).
//
// Every answer is checked against what was sent: a wrong answer fails the run.
//
// Run: build with -DTWP_BUILD_BENCH=ON, then bench/rtc_server_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtc/RtcClientModule.h"
#include "platform/rtc/RtcFunctionGroup.h"
#include "platform/rtc/RtcHttpClient.h"
#include "platform/rtc/RtcHttpServer.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/rtc/RtcValue.h"

namespace {

using namespace twp::platform::rtc;

constexpr int kCallsPerRound = 20000;

std::atomic<bool> g_failed{false};

struct Bench {
  TRtcFunctionGroup group;
  TRtcFunction ping{"ping", [](TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
                      if (TRtcValue* v = param.Find("v")) result = std::move(*v);
                    }};
  std::unique_ptr<TRtcServerModule> module;
  std::unique_ptr<TRtcHttpServer> server;

  Bench(bool encrypt, bool compress) {
    ping.SetParentGroup(&group);
    TRtcServerModuleSettings settings;
    settings.EncryptionKey = encrypt ? 16 : 0;
    settings.ForceEncryption = encrypt;
    if (!encrypt) settings.SecureKey.clear();
    settings.Compression = compress ? TRtcCompressLevel::cFast : TRtcCompressLevel::cNone;
    module = std::make_unique<TRtcServerModule>(settings);
    module->SetFunctionGroup(&group);
    TRtcHttpServerSettings http;
    http.ServerAddr = "127.0.0.1";
    http.ServerPort = 0;
    http.Threads = 64;
    server = std::make_unique<TRtcHttpServer>(http);
    server->AddHandler(*module);
    server->Listen();
  }
  ~Bench() { server.reset(); }
};

struct Client {
  std::unique_ptr<TRtcHttpClient> http;
  std::unique_ptr<TRtcClientModule> module;
};

void BM_RemoteCalls(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool encrypt = state.range(1) != 0;
  const bool compress = state.range(2) != 0;
  const int payload = static_cast<int>(state.range(3));
  Bench bench(encrypt, compress);

  std::vector<Client> pool(static_cast<std::size_t>(clients));
  TRtcFunctionInfo call("ping");
  const std::string text(static_cast<std::size_t>(payload), 'x');
  if (payload > 0) {
    call.setText("v", text);
  } else {
    call.setInteger("v", 7);
  }
  // "ping" answers its parameter: the text, or the number 7.
  const auto right = [&](const TRtcValue& result) {
    return payload > 0 ? result.asText() == text : !result.isNull() && result.asInteger() == 7;
  };
  std::atomic<bool> wrong{false};
  for (Client& c : pool) {
    TRtcHttpClientSettings http;
    http.ServerAddr = "127.0.0.1";
    http.ServerPort = std::to_string(bench.server->LocalPort());
    c.http = std::make_unique<TRtcHttpClient>(http);
    TRtcClientModuleSettings settings;
    settings.ModuleFileName = "/TEST";
    settings.EncryptionKey = encrypt ? 16 : 0;
    settings.SecureKey = encrypt ? kRtcServerSecureKeyDefault : "";
    settings.ForceEncryption = encrypt;
    settings.Compression = compress ? TRtcCompressLevel::cFast : TRtcCompressLevel::cNone;
    c.module = std::make_unique<TRtcClientModule>(*c.http, settings);
    if (!right(c.module->Execute(call))) wrong = true;  // handshake and session outside the measurement
  }

  const int per_client = std::max(1, kCallsPerRound / clients);
  std::vector<double> latencies;
  std::int64_t calls = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&, t] {
        auto& mine = per_thread[static_cast<std::size_t>(t)];
        mine.reserve(static_cast<std::size_t>(per_client));
        for (int i = 0; i < per_client; ++i) {
          const auto start = std::chrono::steady_clock::now();
          TRtcValue result = pool[static_cast<std::size_t>(t)].module->Execute(call);
          if (!right(result)) wrong.store(true, std::memory_order_relaxed);
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& v : per_thread) latencies.insert(latencies.end(), v.begin(), v.end());
    calls += static_cast<std::int64_t>(per_client) * clients;
  }
  if (wrong) {
    g_failed = true;
    state.SkipWithError("a call was answered wrongly");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clients", "encrypt", "compress", "payload"});
  for (int clients : {1, 8, 64}) {
    for (int encrypt : {0, 1}) {
      for (int compress : {0, 1}) b->Args({clients, encrypt, compress, 0});
    }
  }
  for (int encrypt : {0, 1}) {
    for (int compress : {0, 1}) b->Args({64, encrypt, compress, 1024});
  }
}

BENCHMARK(BM_RemoteCalls)->Apply(Args)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
