// Cheap remote calls against nginx: the real TidewellPerch program and nginx
// (serving a small static body, with a configuration of its own) run side by
// side on loopback, and one load generator, a separate process with the
// project's own client code, drives each over 1, 8 and 64 keep-alive
// connections. Printed per case: calls per second, p50 and p99 in µs, and the
// ratio of the call rate to nginx's. The service's calls are encrypted and
// compressed and come from logged-on sessions: "getversioninfo", and
// "fileexists" on a file that exists. Then the p99 of cheap calls while 8
// other clients download big parts, beside the p99 of the same calls alone.
// Every answer is checked: a wrong or error answer fails the run.
//
//   build/bench/rpc_vs_nginx_bench [seconds per case, default 3] [CPU list for the servers, e.g. 0-1]
//
// With a CPU list the service and nginx run on those CPUs only (taskset) and
// nginx starts a worker for each; the load generator runs anywhere. Needs
// nginx and taskset on the PATH (scripts/install-deps.sh test installs nginx).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/WideRegistry.h"
#include "platform/rtc/RtcHttpClient.h"
#include "bench/BenchSupport.h"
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
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "bench-Secret";
constexpr std::size_t kSmallSize = 300;                  // the static body, about one answer's size
constexpr std::int64_t kBigSize = 256ll * 1024 * 1024;   // the file the long calls download
constexpr std::int64_t kBigPart = 16ll * 1024 * 1024;

using bench::Fail;

std::string SmallBody() {
  std::string body;
  for (std::size_t i = 0; body.size() < kSmallSize; ++i) body += static_cast<char>('a' + i % 26);
  return body;
}

// ---- the load generator (its own process) ---------------------------------

// What one generator run measured.
struct TFigures {
  std::uint64_t calls = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
};

// One kind of call, made and checked on one connection.
class TCaller {
 public:
  virtual ~TCaller() = default;
  virtual void Call() = 0;  // fails the run on a wrong answer
};

class TNginxCaller : public TCaller {
 public:
  explicit TNginxCaller(std::uint16_t port) : http_(Settings(port)), expected_(SmallBody()) {}
  void Call() override {
    const rtc::TRtcResponse answer = http_.Request("GET", "/small.txt", {{"Host", "127.0.0.1"}}, "");
    if (answer.StatusCode != 200 || answer.Body != expected_) Fail("nginx answered " + std::to_string(answer.StatusCode));
  }

 private:
  static rtc::TRtcHttpClientSettings Settings(std::uint16_t port) {
    rtc::TRtcHttpClientSettings settings;
    settings.ServerAddr = "127.0.0.1";
    settings.ServerPort = std::to_string(port);
    return settings;
  }
  rtc::TRtcHttpClient http_;
  const std::string expected_;
};

// A logged-on client of the service: encrypted and compressed, as the client
// programs call.
class TServiceCaller : public TCaller {
 public:
  TServiceCaller(std::uint16_t port, std::string kind, std::string file)
      : client_(port, true, true), kind_(std::move(kind)), file_(std::move(file)) {
    rtc::TRtcFunctionInfo logon("logon");
    logon.setWideString("action", "LOGIN");
    logon.setWideString("username", "admin");
    logon.setWideString("password", kPassword);
    if (!client_.Call(logon).asBoolean()) Fail("logon failed");
  }
  void Call() override {
    if (kind_ == "version") {
      rtc::TRtcFunctionInfo call("getversioninfo");
      const rtc::TRtcValue answer = client_.Call(call);
      const rtc::TRtcRecord* rec = answer.asRecord();
      if (rec == nullptr || rec->asInteger("major") != TWP_VERSION_MAJOR || rec->asInteger("build") != TWP_VERSION_BUILD)
        Fail("getversioninfo answered wrongly");
    } else if (kind_ == "exists") {
      rtc::TRtcFunctionInfo call("fileexists");
      call.setWideString("filename", file_);
      const rtc::TRtcValue answer = client_.Call(call);
      if (answer.isType() != rtc::TRtcValueTypes::rtc_Boolean || !answer.asBoolean()) Fail("fileexists did not find the file");
    } else {
      rtc::TRtcFunctionInfo call("download");
      call.setWideString("filename", file_);
      call.setLargeInt("part", 1 + part_++ % (kBigSize / kBigPart));
      call.setLargeInt("size", kBigPart);
      const rtc::TRtcValue answer = client_.Call(call);
      const rtc::TRtcRecord* rec = answer.asRecord();
      if (rec == nullptr || rec->asByteView("data").size() != static_cast<std::size_t>(kBigPart))
        Fail("download answered wrongly");
    }
  }

 private:
  rtc::nettest::TRtcLoopbackClient client_;
  const std::string kind_;
  const std::string file_;
  std::int64_t part_ = 0;
};

// `clients` connections calling for `seconds` each; the figures of all.
TFigures Generate(const std::function<std::unique_ptr<TCaller>()>& make, int clients, double seconds) {
  std::vector<std::unique_ptr<TCaller>> callers;
  for (int i = 0; i < clients; ++i) callers.push_back(make());
  for (auto& caller : callers) caller->Call();  // connected and warm
  std::vector<std::vector<float>> latencies(static_cast<std::size_t>(clients));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = latencies[static_cast<std::size_t>(i)];
      mine.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        callers[static_cast<std::size_t>(i)]->Call();
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  TFigures figures;
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  figures.calls = all.size();
  if (all.empty()) Fail("no call completed");
  std::sort(all.begin(), all.end());
  figures.p50_us = all[all.size() / 2];
  figures.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return figures;
}

// argv: --generate <nginx|version|exists|download> <port> <clients> <seconds> <file> <out>
int GeneratorMain(char** argv) {
  const std::string kind = argv[2];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  const int clients = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);
  const std::string file = argv[6];
  const TFigures f = Generate(
      [&]() -> std::unique_ptr<TCaller> {
        if (kind == "nginx") return std::make_unique<TNginxCaller>(port);
        return std::make_unique<TServiceCaller>(port, kind, file);
      },
      clients, seconds);
  std::ofstream(argv[7]) << f.calls << ' ' << f.seconds << ' ' << f.p50_us << ' ' << f.p99_us << '\n';
  return 0;
}

// ---- the controller ---------------------------------------------------------

pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env = {},
            const std::string& output = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("cannot start " + args[0]);
  return pid;
}

// A child program stopped with `stop_signal` when the object goes.
class TChild {
 public:
  TChild(pid_t pid, int stop_signal) : pid_(pid), stop_signal_(stop_signal) {}
  ~TChild() {
    ::kill(pid_, stop_signal_);
    ::waitpid(pid_, nullptr, 0);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

 private:
  pid_t pid_;
  int stop_signal_;
};

void AwaitListening(std::uint16_t port, const char* what) {
  for (int i = 0; i < 1000 && !twp::testing::CanConnect(port); ++i) ::usleep(10000);
  if (!twp::testing::CanConnect(port)) Fail(std::string(what) + " does not listen");
}

int CpuCount(const std::string& list) {
  if (list.empty()) return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int count = 0;
  std::stringstream in(list);
  std::string range;
  while (std::getline(in, range, ',')) {
    const auto dash = range.find('-');
    count += dash == std::string::npos ? 1 : std::atoi(range.c_str() + dash + 1) - std::atoi(range.c_str()) + 1;
  }
  return std::max(1, count);
}

std::vector<std::string> Pinned(const std::string& cpus, std::vector<std::string> args) {
  if (cpus.empty()) return args;
  args.insert(args.begin(), {"taskset", "-c", cpus});
  return args;
}

class TBench {
 public:
  TBench(double seconds, std::string self) : seconds_(seconds), self_(std::move(self)) {}
  const std::string& Folder() const { return folder_; }

  // Starts a generator run; Collect waits for it and answers its figures.
  pid_t Start(const std::string& kind, std::uint16_t port, int clients, const std::string& file, const std::string& out) {
    return Spawn({self_, "--generate", kind, std::to_string(port), std::to_string(clients), std::to_string(seconds_),
                  file.empty() ? "-" : file, out});
  }
  TFigures Collect(pid_t pid, const std::string& out) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("a load generator failed (see above)");
    TFigures f;
    std::ifstream in(out);
    if (!(in >> f.calls >> f.seconds >> f.p50_us >> f.p99_us)) Fail("a load generator left no figures");
    return f;
  }
  TFigures Run(const std::string& kind, std::uint16_t port, int clients, const std::string& file = "") {
    const std::string out = folder_ + "/figures.txt";
    return Collect(Start(kind, port, clients, file, out), out);
  }

  std::string folder_;
  const double seconds_;
  const std::string self_;
};

void Print(const char* what, int clients, const TFigures& f, const TFigures* anchor) {
  std::printf("%-34s %3d  %10.0f  %8.1f  %8.1f", what, clients, f.Rate(), f.p50_us, f.p99_us);
  if (anchor != nullptr) std::printf("  %6.2fx  %6.2fx", f.Rate() / anchor->Rate(), f.p50_us / anchor->p50_us);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--generate") return GeneratorMain(argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const std::string cpus = argc > 2 ? argv[2] : "";
  if (seconds <= 0) Fail("bad arguments");
  ::signal(SIGPIPE, SIG_IGN);

  const bench::TBenchFolder bench_folder("twp_rpc_bench");
  const std::string& folder = bench_folder.path;
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string files = folder + "/files";
  const std::string home = folder + "/home";
  fs::create_directories(files);
  fs::create_directories(home);
  std::ofstream(files + "/small.txt", std::ios::binary) << SmallBody();
  bench::MakeIncompressibleFile(files + "/big.bin", kBigSize);
  std::string win_small;
  std::string win_big;
  if (!win::NativeToWindowsName(files + "/small.txt", win_small) || !win::NativeToWindowsName(files + "/big.bin", win_big))
    Fail("no Windows name for the bench's folder");

  // The service: its own state folder, the local password as an installer
  // leaves it.
  const std::uint16_t service_port = twp::testing::FreePort();
  {
    ::setenv("TIDEWELLPERCH_HOME", home.c_str(), 1);
    auto reg = TTWWideRegistry::Create32();
    reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
    if (!reg->OpenKey(kSettingsKeyPath, true)) Fail("settings key cannot be opened");
    reg->WriteString("TWFS_Port", std::to_string(service_port));
    reg->WriteString("Password_Clear", kPassword);
  }
  TChild service(Spawn(Pinned(cpus, {TWP_PROGRAM, "--foreground"}), {"TIDEWELLPERCH_HOME=" + home},
                       folder + "/service.log"),
                 SIGTERM);
  AwaitListening(service_port, "the service");

  // nginx: a worker per CPU it may use, each with a listening socket of its
  // own (reuseport) so the connections spread over them; the small body as a
  // static file.
  const std::uint16_t nginx_port = twp::testing::FreePort();
  const std::string conf = folder + "/nginx.conf";
  std::ofstream(conf) << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes "
                      << CpuCount(cpus) << ";\npid " << folder << "/nginx.pid;\n"
                      << "error_log " << folder << "/nginx.err;\n"
                      << "events { worker_connections 1024; }\n"
                      << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
                      << "  client_body_temp_path " << folder << "/body;\n"
                      << "  proxy_temp_path " << folder << "/proxy;\n"
                      << "  fastcgi_temp_path " << folder << "/fcgi;\n"
                      << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
                      << "  scgi_temp_path " << folder << "/scgi;\n"
                      << "  server {\n    listen 127.0.0.1:" << nginx_port << " reuseport;\n    root " << files << ";\n  }\n}\n";
  TChild nginx(Spawn(Pinned(cpus, {"nginx", "-p", folder, "-c", conf}), {}, folder + "/nginx.out"), SIGQUIT);
  AwaitListening(nginx_port, "nginx");

  TBench bench(seconds, "/proc/self/exe");
  bench.folder_ = folder;
  std::printf("servers on %s; %.1f s per case; rate ratio and p50 ratio to nginx\n",
              cpus.empty() ? "all CPUs" : ("CPUs " + cpus).c_str(), seconds);
  std::printf("%-34s %3s  %10s  %8s  %8s  %7s  %7s\n", "case", "cl", "calls/s", "p50 µs", "p99 µs", "rate", "p50");
  for (const int clients : {1, 8, 64}) {
    const TFigures anchor = bench.Run("nginx", nginx_port, clients);
    Print("nginx GET 300-byte file", clients, anchor, nullptr);
    Print("getversioninfo", clients, bench.Run("version", service_port, clients), &anchor);
    Print("fileexists (existing file)", clients, bench.Run("exists", service_port, clients, win_small), &anchor);
  }

  // Long calls beside cheap ones: the cheap calls' p99 alone and then while 8
  // other clients download 16 MiB parts.
  const TFigures alone = bench.Run("exists", service_port, 8, win_small);
  const std::string long_out = folder + "/long.txt";
  const std::string cheap_out = folder + "/cheap.txt";
  const pid_t long_pid = bench.Start("download", service_port, 8, win_big, long_out);
  ::usleep(300000);  // the long calls are under way
  const TFigures cheap = bench.Collect(bench.Start("exists", service_port, 8, win_small, cheap_out), cheap_out);
  const TFigures downloads = bench.Collect(long_pid, long_out);
  Print("fileexists alone", 8, alone, nullptr);
  Print("fileexists beside 8 downloads", 8, cheap, nullptr);
  Print("download 16 MiB parts (the 8)", 8, downloads, nullptr);
  std::printf("cheap-call p99 beside long calls: %.2fx alone\n", cheap.p99_us / alone.p99_us);
  return 0;
}
