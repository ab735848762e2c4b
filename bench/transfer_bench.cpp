// Moving a 1 GiB file up and down over loopback: through the remote functions
// ("uploadpart" / "download", encrypted and compressed as the service runs)
// and through the HTTP file channel ("/UPLOADEX" / "/DOWNLOADEX", bodies
// enciphered), each in MB/s and as a ratio to curl moving the same file to and
// from nginx serving a folder on loopback in the same run. Every copy is
// checked by its MD5: a wrong result fails the run.
//
// The service's parts move as clients move them, several at once (default 4
// streams, each with its own connection); curl moves the file in one stream.
// The clients run in a process of their own (this program started again with
// "--client"), as curl runs beside nginx: their enciphering and copying is
// not charged to the server's process.
//
//   build-bench/bench/transfer_bench [size in MiB, default 1024] [part size in MiB, default 16] [streams, default 4]
//
// Needs nginx and curl on the PATH (scripts/install-deps.sh test installs them).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/HashingAlg.h"
#include "foundation/WideRegistry.h"
#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/rtc/RtcMemoryBudget.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/win/FileStream.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinReg.h"
#include "server/AppServer_Module.h"
#include "bench/BenchSupport.h"
#include "server/FuncInterface.h"
#include "server/HttpFileChannelClient_test.h"
#include "server/LoopbackPort_test.h"
#include "server/ServiceSettings.h"

extern char** environ;

namespace {

using namespace twp;
namespace fs = std::filesystem;
namespace rtc = twp::platform::rtc;
namespace win = twp::platform::win;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "bench";

using bench::Fail;

// Runs a program and waits for it; answers its exit status.
int Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// User and system CPU seconds of `who` (RUSAGE_SELF, RUSAGE_CHILDREN) so far.
double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// nginx serving `root` on a free loopback port with a configuration of its
// own (PUT allowed), stopped when the object goes.
class TNginx {
 public:
  TNginx(const std::string& folder, const std::string& root) : port_(twp::testing::FreePort()) {
    conf_ = folder + "/nginx.conf";
    // Run as root, nginx's workers would take another account that cannot
    // reach the bench's private folder.
    std::ofstream(conf_) << (::geteuid() == 0 ? "user root;\n" : "")
                         << "daemon off;\nworker_processes 1;\npid " << folder << "/nginx.pid;\n"
                         << "error_log " << folder << "/nginx.err;\n"
                         << "events { worker_connections 64; }\n"
                         << "http {\n  access_log off;\n  sendfile on;\n"
                         << "  client_body_temp_path " << folder << "/body;\n"
                         << "  proxy_temp_path " << folder << "/proxy;\n"
                         << "  fastcgi_temp_path " << folder << "/fcgi;\n"
                         << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
                         << "  scgi_temp_path " << folder << "/scgi;\n"
                         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root << ";\n"
                         << "    client_max_body_size 0;\n    dav_methods PUT;\n  }\n}\n";
    std::vector<std::string> args{"nginx", "-p", folder, "-c", conf_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) Fail("cannot start nginx");
    for (int i = 0; i < 500 && !twp::testing::CanConnect(port_); ++i) ::usleep(10000);
    if (!twp::testing::CanConnect(port_)) Fail("nginx does not listen");
  }
  ~TNginx() {
    kill(pid_, SIGQUIT);
    waitpid(pid_, nullptr, 0);
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  std::uint16_t port_;
  std::string conf_;
  pid_t pid_ = 0;
};

void PrepareSettings(const std::string& home) {
  ::setenv("TIDEWELLPERCH_HOME", home.c_str(), 1);
  auto reg = TTWWideRegistry::Create32();
  reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
  if (!reg->OpenKey(kSettingsKeyPath, true)) Fail("settings key cannot be opened");
  reg->WriteString("LocalHash", PasswordHash(kPassword));
  TAppSrv_Module::SetSandboxFolder("");
}

// What the client process is told on its command line; the server's secure
// key travels in the environment.
struct TClientArgs {
  std::uint16_t port = 0;
  std::string files;     // native folder of the source and the copies
  std::string expected;  // MD5 of the source
  std::int64_t size = 0;
  std::int64_t part_size = 0;
  int streams = 0;
  std::string results;  // the file the four times are written to
};

constexpr char kKeyVariable[] = "TWP_TRANSFER_BENCH_KEY";

struct TResult {
  const char* what;
  double up;    // seconds
  double down;  // seconds
};

// The clients: every stream is a client of its own (connection and logged-on
// session) moving every `streams`-th part, as clients move parts at the same
// time. Writes the seconds of the four moves to `a.results`; every copy is
// checked by its MD5 after its move and removed.
void ClientMain(const TClientArgs& a) {
  const char* key_text = std::getenv(kKeyVariable);
  const std::string key = key_text != nullptr ? key_text : "";
  const std::string& files = a.files;
  const std::string source = files + "/source.bin";
  const std::string win_files = bench::WindowsNameOf(files);
  const std::int64_t size = a.size;
  const std::int64_t part_size = a.part_size;
  const int streams = a.streams;
  const std::int64_t parts = (size + part_size - 1) / part_size;
  auto check = [&](const std::string& native, const char* what) {
    if (bench::FileMD5(native) != a.expected) Fail(std::string(what) + ": the copy differs from the source");
    fs::remove(native);
  };

  struct TStream {
    std::unique_ptr<rtc::nettest::TRtcLoopbackClient> client;
    std::unique_ptr<twp::testing::THttpFileChannelClient> channel;
  };
  std::vector<TStream> clients(static_cast<std::size_t>(streams));
  for (TStream& c : clients) {
    c.client = std::make_unique<rtc::nettest::TRtcLoopbackClient>(a.port, true, true);
    rtc::TRtcFunctionInfo logon("logon");
    logon.setWideString("action", "LOGIN");
    logon.setWideString("password", kPassword);
    if (!c.client->Call(logon).asBoolean()) Fail("logon failed");
    c.channel = std::make_unique<twp::testing::THttpFileChannelClient>(a.port, c.client->SessionID(), key);
  }
  auto start_upload = [&](const std::string& name) {
    rtc::TRtcFunctionInfo call("uploadstart");
    call.setWideString("filename", win_files + "\\" + name);
    if (!clients[0].client->Call(call).isNull()) Fail("uploadstart failed");
  };
  // Runs `move(stream, part number from 0)` for every part, `streams` at once.
  auto run_streams = [&](const std::function<void(TStream&, std::int64_t)>& move) {
    std::vector<std::thread> threads;
    for (int t = 0; t < streams; ++t) {
      threads.emplace_back([&, t] {
        for (std::int64_t part = t; part < parts; part += streams) move(clients[static_cast<std::size_t>(t)], part);
      });
    }
    for (auto& thread : threads) thread.join();
  };
  auto read_part = [&](std::int64_t part) {
    std::ifstream in(source, std::ios::binary);
    in.seekg(part * part_size);
    std::string bytes(static_cast<std::size_t>(std::min(part_size, size - part * part_size)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  };
  auto write_part = [&](const std::string& native, std::int64_t part, std::string_view bytes) {
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), part * part_size) != static_cast<ssize_t>(bytes.size())) {
      Fail("cannot write " + native);
    }
    ::close(fd);
  };

  start_upload("calls-up.bin");
  const double calls_up = Seconds([&] {
    run_streams([&](TStream& c, std::int64_t part) {
      rtc::TRtcFunctionInfo call("uploadpart");
      call.setLargeInt("pos", part * part_size);
      call.setWideString("filename", win_files + "\\calls-up.bin");
      call.setByteArray("data", read_part(part));
      if (!c.client->Call(call).isNull()) Fail("uploadpart failed");
    });
  });
  check(files + "/calls-up.bin", "remote-function upload");

  start_upload("channel-up.bin");
  const double channel_up = Seconds([&] {
    run_streams([&](TStream& c, std::int64_t part) {
      const rtc::TRtcResponse r = c.channel->Upload(win_files + "\\channel-up.bin", part * part_size, read_part(part));
      if (r.Header("exception") != nullptr) Fail("/UPLOADEX: " + twp::testing::THttpFileChannelClient::ExceptionOf(r));
    });
  });
  check(files + "/channel-up.bin", "file channel upload");

  const double calls_down = Seconds([&] {
    run_streams([&](TStream& c, std::int64_t part) {
      rtc::TRtcFunctionInfo call("download");
      call.setWideString("filename", win_files + "\\source.bin");
      call.setLargeInt("part", part + 1);
      call.setLargeInt("size", part_size);
      const rtc::TRtcValue answer = c.client->Call(call);
      const rtc::TRtcRecord* rec = answer.asRecord();
      if (rec == nullptr) Fail("download failed");
      write_part(files + "/calls-down.bin", part, rec->asByteView("data"));
    });
  });
  check(files + "/calls-down.bin", "remote-function download");

  const double channel_down = Seconds([&] {
    run_streams([&](TStream& c, std::int64_t part) {
      const rtc::TRtcResponse r = c.channel->Download(win_files + "\\source.bin", part + 1, part_size);
      if (r.Header("exception") != nullptr) Fail("/DOWNLOADEX: " + twp::testing::THttpFileChannelClient::ExceptionOf(r));
      write_part(files + "/channel-down.bin", part, r.Body);
    });
  });
  check(files + "/channel-down.bin", "file channel download");

  std::ofstream out(a.results);
  out.precision(17);
  out << calls_up << ' ' << channel_up << ' ' << calls_down << ' ' << channel_down << '\n';
  if (!out.flush()) Fail("cannot write " + a.results);
}

}  // namespace

int main(int argc, char** argv) {
  // Both sides set up memory as the service program does: the clients move
  // parts of the same size through buffers of the same size.
  rtc::RtcReuseLargeBuffers();
  if (argc == 9 && std::string(argv[1]) == "--client") {
    TClientArgs a;
    a.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    a.files = argv[3];
    a.expected = argv[4];
    a.size = std::atoll(argv[5]);
    a.part_size = std::atoll(argv[6]);
    a.streams = std::atoi(argv[7]);
    a.results = argv[8];
    ClientMain(a);
    return 0;
  }
  const std::int64_t mib = 1024 * 1024;
  const std::int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) * mib;
  const std::int64_t part_size = (argc > 2 ? std::atoll(argv[2]) : 16) * mib;
  const int streams = argc > 3 ? std::atoi(argv[3]) : 4;
  if (size <= 0 || part_size <= 0 || part_size > kDefaultMaxDownloadPartSize || streams < 1) Fail("bad arguments");

  bench::TBenchFolder folder("twp_xfer_bench");
  const std::string files = folder.path + "/files";
  fs::create_directories(files);
  fs::create_directories(folder.path + "/home");
  PrepareSettings(folder.path + "/home");

  const std::string source = files + "/source.bin";
  bench::MakeIncompressibleFile(source, size);
  const std::string expected = bench::FileMD5(source);
  auto check = [&](const std::string& native, const char* what) {
    if (bench::FileMD5(native) != expected) Fail(std::string(what) + ": the copy differs from the source");
    fs::remove(native);
  };

  // The anchor: curl and nginx on the same folder.
  TNginx nginx(folder.path, files);
  const double curl_up = Seconds([&] {
    if (Run({"curl", "-sf", "-T", source, nginx.Url("curl-up.bin")}) != 0) Fail("curl upload failed");
  });
  check(files + "/curl-up.bin", "curl upload");
  const double curl_down = Seconds([&] {
    if (Run({"curl", "-sf", "-o", files + "/curl-down.bin", nginx.Url("source.bin")}) != 0) {
      Fail("curl download failed");
    }
  });
  check(files + "/curl-down.bin", "curl download");

  // The service as it runs: encrypted and compressed remote calls.
  TConfigRTCSettings settings;
  settings.Port = 0;
  settings.Threads = 16;
  TAppSrv_Module server(settings, nullptr, std::make_shared<TAppSrvFunctions>());
  server.Start();

  const TClientArgs client{server.ListenPort(), files, expected, size, part_size, streams, folder.path + "/times"};
  ::setenv(kKeyVariable, server.SecureKey().c_str(), 1);
  const double server_cpu_before = CpuSeconds(RUSAGE_SELF);
  const double clients_cpu_before = CpuSeconds(RUSAGE_CHILDREN);
  const int status = Run({"/proc/self/exe", "--client", std::to_string(client.port), client.files, client.expected,
                          std::to_string(size), std::to_string(part_size), std::to_string(streams), client.results});
  const double server_cpu = CpuSeconds(RUSAGE_SELF) - server_cpu_before;
  const double clients_cpu = CpuSeconds(RUSAGE_CHILDREN) - clients_cpu_before;
  ::unsetenv(kKeyVariable);
  if (status != 0) Fail("the client process failed");
  double calls_up = 0, channel_up = 0, calls_down = 0, channel_down = 0;
  std::ifstream times(client.results);
  if (!(times >> calls_up >> channel_up >> calls_down >> channel_down)) Fail("the client process left no times");

  const double megabytes = static_cast<double>(size) / 1e6;
  std::printf("%lld MiB in parts of %lld MiB, %d streams; MB/s, and the ratio to one curl with nginx (target)\n",
              static_cast<long long>(size / mib), static_cast<long long>(part_size / mib), streams);
  std::printf("  curl + nginx           up %8.1f   down %8.1f\n", megabytes / curl_up, megabytes / curl_down);
  const TResult results[] = {
      {"file channel", channel_up, channel_down},
      {"remote functions", calls_up, calls_down},
  };
  for (const TResult& r : results) {
    std::printf("  %-22s up %8.1f (%.2f)   down %8.1f (%.2f)   target %s\n", r.what, megabytes / r.up,
                curl_up / r.up, megabytes / r.down, curl_down / r.down,
                std::string(r.what) == "file channel" ? "0.50" : "0.25");
  }
  // CPU time does not depend on what else the machine runs as much as the
  // figures above do: it shows a gain where a busy machine hides it.
  std::printf("  CPU seconds for the four moves (%.0f MB each, checks included for the clients): server %.2f, clients %.2f\n",
              megabytes, server_cpu, clients_cpu);
  return 0;
}
