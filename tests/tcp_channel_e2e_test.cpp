// End-to-end tests of the TCP file channel: the real program, a session from
// a real logon over the remote functions, and the channel on the next port;
// then the channel under hostile clients: floods of silent connections,
// connections that never send their command, floods of incorrect commands,
// a client that stops reading, and a service that cannot start another
// thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/rtc/RtcCodec.h"
#include "server/AppServer_fixture_test.h"
#include "server/FileTCPClient_test.h"
#include "tests/ProcessMemory_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp::e2e {
namespace {

namespace net = platform::net;
using twp::testing::FreePort;
using twp::testing::TFileChannelClient;
using twp::testing::TPatternCheck;
using twp::testing::TPatternStream;

// The large case: its full size in the plain build, less under the
// sanitizers, whose cost per byte would make it slow on small machines.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kLargeSize = std::int64_t{32} << 20;
#else
constexpr std::int64_t kLargeSize = std::int64_t{300} << 20;
#endif

constexpr std::uint64_t kMiB = 1 << 20;

// The Windows name of a native path under the default drive map (C=/).
std::string WinName(const fs::path& native) {
  std::string name = "C:" + native.string();
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

// Writes `size` bytes of the pattern `seed` to the native path `path`.
void WritePatternFile(const fs::path& path, std::uint32_t seed, std::int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint8_t> piece(1 << 20);
  for (std::int64_t pos = 0; pos < size;) {
    const std::int64_t n = std::min<std::int64_t>(size - pos, static_cast<std::int64_t>(piece.size()));
    twp::testing::FillPattern(seed, pos, piece.data(), n);
    out.write(reinterpret_cast<const char*>(piece.data()), n);
    pos += n;
  }
}

// Raises this process's bound on open descriptors (as root may) to at least
// `wanted`, so that thousands of connections fit on both ends: the service
// started afterwards inherits it.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_cur >= wanted) return;
  const rlimit more{wanted, std::max(wanted, now.rlim_max)};
  if (setrlimit(RLIMIT_NOFILE, &more) != 0) {
    const rlimit hard{now.rlim_max, now.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &hard), 0);
  }
}

// A TCP connection from the local address `from` to the loopback `port`
// that sends nothing; -1 when it could not be made.
int SilentConnection(const std::string& from, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the service has closed the connection `fd` (answers at once).
bool ClosedByService(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return true;
  char byte = 0;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Sets the bound on the threads of the account that runs process `pid`
// (RLIMIT_NPROC), from a child process that takes on that account's
// identity: a process may change the limits of one of its own user, and root
// here may lack the right to change anyone's. Answers the errno (0: done).
int SetThreadLimitAs(uid_t uid, gid_t gid, pid_t pid, rlim_t threads) {
  const rlimit limit{threads, threads};
  const pid_t child = fork();
  if (child == 0) {
    // Only system calls between fork and _exit: the test has threads.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(errno);
    _exit(prlimit(pid, RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return EINVAL;
  return WEXITSTATUS(status);
}

// Waits up to `limit` for `done`; its last answer.
bool AwaitTrue(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TcpChannelE2ETest : public E2ETest {
 protected:
  // Starts the service and logs a client on; false when either fails.
  bool Begin(const std::map<std::string, std::string>& extra = {}) {
    port_ = FreePort();
    // A sanitizer build keeps freed memory aside for a while; a small
    // quarantine keeps its figures close to those of the plain build. The
    // program inherits the variable; this process read its own at its start.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=4";
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    program_ = StartService("svc", port_, extra);
    if (!program_->AwaitListening(port_) || !program_->AwaitListening(ChannelPort())) return false;
    pid_ = ChildProcess("TidewellPerch");
    rpc_ = std::make_unique<Client>(port_);
    const rtc::TRtcValue logon = rpc_->Logon(kPassword);
    return logon.isType() == rtc::TRtcValueTypes::rtc_Boolean && logon.asBoolean();
  }
  // Waits until the program's output holds `text`, at most `limit`.
  bool AwaitOutput(const std::string& text, std::chrono::milliseconds limit) {
    return AwaitTrue([&] { return program_->Output().find(text) != std::string::npos; }, limit);
  }
  std::uint16_t ChannelPort() const { return static_cast<std::uint16_t>(port_ + 1); }
  const std::string& Sid() const { return rpc_->SessionID(); }

  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
  pid_t pid_ = -1;  // the program's process
  std::unique_ptr<Client> rpc_;
};

TEST_F(TcpChannelE2ETest, FilesOfEverySizeTravelInClearAndEnciphered) {
  ASSERT_TRUE(Begin()) << program_->Output();
  const fs::path dir = folder_.Path("files");
  fs::create_directories(dir);
  std::uint32_t seed = 100;
  for (const bool start : {false, true}) {
    SCOPED_TRACE(start ? "after /START" : "in clear");
    TFileChannelClient client(ChannelPort());
    if (start) client.Start();
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{1}, kLargeSize}) {
      // The large file goes as V2 after /START (one cipher stream) and as V1
      // in clear; the small ones both ways.
      for (const bool v2 : {false, true}) {
        if (size == kLargeSize && v2 != start) continue;
        SCOPED_TRACE("size " + std::to_string(size) + (v2 ? " V2" : " V1"));
        const fs::path file = dir / ("f" + std::to_string(++seed));
        TPatternStream source(seed, size);
        ASSERT_EQ(client.Upload(v2, Sid(), WinName(file), source, size).last, "OK") << program_->Output();
        ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(file)), size);
        TPatternCheck received(seed);
        const auto down = client.Download(v2, Sid(), WinName(file), received);
        EXPECT_EQ(down.last, "OK");
        EXPECT_EQ(received.Written(), size);
        EXPECT_EQ(received.Mismatches(), 0);
        fs::remove(file);
      }
    }
  }
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
}

TEST_F(TcpChannelE2ETest, WrongSessionsForeignPathsAndLongLinesAreRefused) {
  const fs::path sandbox = folder_.Path("sandbox");
  fs::create_directories(sandbox);
  { std::ofstream(sandbox / "in.txt") << "inside"; }
  { std::ofstream(folder_.Path("outside.txt")) << "outside"; }
  ASSERT_TRUE(Begin({{"SandboxFolder", WinName(sandbox)}})) << program_->Output();

  TFileChannelClient client(ChannelPort());
  client.Start();
  platform::rtl::TMemoryStream sink;
  const auto wrong = client.Download(true, "0123456789ABCDEF0123456789ABCDEF", WinName(sandbox / "in.txt"), sink);
  EXPECT_EQ(wrong.secret, "Error: Cannot transfer file, Session ID does not exist!");
  TPatternCheck ignored(0);
  const auto inside = client.Download(true, Sid(), WinName(sandbox / "in.txt"), sink);
  EXPECT_EQ(inside.last, "OK") << "the connection serves on";
  EXPECT_EQ(inside.size, 6);

  // A path outside the sandbox ends the connection without an answer.
  EXPECT_THROW(client.Download(true, Sid(), WinName(folder_.Path("outside.txt")), sink), net::EConnClosed);

  TFileChannelClient longline(ChannelPort());
  longline.Connection().WriteLn(std::string(16385, 'L'));
  EXPECT_THROW(longline.Connection().ReadLn(), net::EConnClosed);

  // The service serves new connections after all of it.
  TFileChannelClient again(ChannelPort());
  EXPECT_EQ(again.Download(false, Sid(), WinName(sandbox / "in.txt"), sink).last, "OK");
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
}

// A logged-on client that, on a thread of its own until stopped, downloads a
// file over one enciphered channel connection (opened at once) and calls a
// remote function, again and again, counting the rounds and the failures.
class BusyClient {
 public:
  BusyClient(std::uint16_t port, std::uint16_t channel_port, const std::string& password, std::string file,
             std::uint32_t seed, std::int64_t size)
      : rpc_(port), channel_(channel_port) {
    logged_on_ = rpc_.Logon(password).asBoolean();
    channel_.Start();
    thread_ = std::thread([this, file = std::move(file), seed, size] {
      rtc::TRtcFunctionInfo call("fileexists");
      call.setWideString("filename", file);
      while (!stop_.load()) {
        try {
          TPatternCheck received(seed);
          const auto down = channel_.Download(true, rpc_.SessionID(), file, received);
          const rtc::TRtcValue exists = rpc_.Call(call);
          const bool ok = down.last == "OK" && received.Written() == size && received.Mismatches() == 0 &&
                          exists.isType() == rtc::TRtcValueTypes::rtc_Boolean && exists.asBoolean();
          ++(ok ? rounds_ : failures_);
        } catch (const std::exception&) {
          ++failures_;
          return;  // the connection is gone
        }
      }
    });
  }
  ~BusyClient() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool LoggedOn() const { return logged_on_; }
  int Rounds() const { return rounds_.load(); }
  int Failures() const { return failures_.load(); }

 private:
  Client rpc_;
  TFileChannelClient channel_;
  bool logged_on_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

// 5,000 connections that send nothing, from one address and then from many:
// the service keeps no more of them than its bounds allow, holds no thread
// and no buffer for them, gives their memory back once they are gone, and a
// logged-on client's transfers and calls go on all the while.
TEST_F(TcpChannelE2ETest, FloodsOfSilentConnectionsStayWithinTheBoundsAndCostLittle) {
  constexpr int kFlood = 5000;
  RaiseDescriptorLimit(4 * kFlood);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Begin({{"MaxConnections", "4000"}})) << program_->Output();
  ASSERT_GT(pid_, 0);
  const fs::path file = folder_.Path("busy.bin");
  constexpr std::int64_t kFileSize = 4 << 20;  // long enough for the stream's helper threads
  WritePatternFile(file, 7, kFileSize);
  BusyClient busy(port_, ChannelPort(), kPassword, WinName(file), 7, kFileSize);
  ASSERT_TRUE(busy.LoggedOn());
  ASSERT_TRUE(AwaitTrue([&] { return busy.Rounds() >= 3 || busy.Failures() > 0; }, 60s)) << program_->Output();

  const std::uint64_t idle_peak = PeakMemory(pid_);
  const std::uint64_t idle_resident = ResidentMemory(pid_);
  const std::uint64_t idle_threads = ThreadCount(pid_);
  struct Flood {
    const char* name;
    std::function<std::string(int)> from;  // the local address of the i-th connection
    std::size_t bound;                     // the most the service may keep
    std::string report;                    // the log line of that bound
  };
  const Flood floods[] = {
      {"from one address", [](int) { return std::string("127.0.0.2"); }, 1000,
       "TCP file channel: The address 127.0.0.2 holds 1000 connections, the bound per address"},
      {"from many addresses",
       [](int i) { return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }, 4000,
       "TCP file channel: The server holds 4000 connections, its bound"},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    const int rounds_before = busy.Rounds();
    std::vector<int> silent;
    silent.reserve(kFlood);
    const auto start = Clock::now();
    for (int i = 0; i < kFlood; ++i) {
      const int fd = SilentConnection(flood.from(i), ChannelPort());
      ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
      silent.push_back(fd);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    const std::uint64_t threads = ThreadCount(pid_);
    // Connections over a bound are closed as soon as the service has taken
    // them from its queue; the others it keeps for the first-command time
    // (10 s), longer than this wait.
    std::size_t kept = 0;
    AwaitTrue(
        [&] {
          kept = 0;
          for (const int fd : silent) kept += ClosedByService(fd) ? 0 : 1;
          return kept <= flood.bound;
        },
        3s);
    EXPECT_LE(kept, flood.bound);
    EXPECT_LE(threads, idle_threads + 8) << "no thread per silent connection";
    EXPECT_TRUE(AwaitTrue([&] { return busy.Rounds() >= rounds_before + 2 || busy.Failures() > 0; }, 60s))
        << "the logged-on client is served meanwhile";
    EXPECT_NE(program_->Output().find(flood.report), std::string::npos) << program_->Output();
    std::printf("[ figures  ] %s: %d connections in %lld ms, %zu kept; threads idle %llu, during %llu\n",
                flood.name, kFlood, static_cast<long long>(took.count()), kept,
                static_cast<unsigned long long>(idle_threads), static_cast<unsigned long long>(threads));
    for (const int fd : silent) close(fd);
  }
  busy.Stop();
  EXPECT_EQ(busy.Failures(), 0);
  const std::uint64_t peak = PeakMemory(pid_);
  EXPECT_LT(peak, idle_peak + 64 * kMiB) << "idle peak " << idle_peak / kMiB << " MiB, peak " << peak / kMiB << " MiB";

  // Once the connections are gone, so are their threads and their memory.
  EXPECT_TRUE(AwaitTrue([&] { return ThreadCount(pid_) <= idle_threads; }, 30s)) << ThreadCount(pid_);
  const std::uint64_t after = ResidentMemory(pid_);
  EXPECT_LT(after, idle_resident + 16 * kMiB)
      << "resident before " << idle_resident / kMiB << " MiB, after " << after / kMiB << " MiB";
  std::printf("[ figures  ] memory: resident idle %llu MiB, peak idle %llu MiB, peak %llu MiB, resident after %llu "
              "MiB; threads after %llu\n",
              static_cast<unsigned long long>(idle_resident / kMiB), static_cast<unsigned long long>(idle_peak / kMiB),
              static_cast<unsigned long long>(peak / kMiB), static_cast<unsigned long long>(after / kMiB),
              static_cast<unsigned long long>(ThreadCount(pid_)));
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
}

// A connection must send its first command within a short time, and the
// lines of a command up to its session check come as quickly: silent and
// stalled connections are closed; a connection that sent "/START" at once
// waits for its next command as long as the idle time allows.
TEST_F(TcpChannelE2ETest, ConnectionsThatDoNotSendTheirCommandAreClosed) {
  ASSERT_TRUE(Begin()) << program_->Output();
  const fs::path file = folder_.Path("small.bin");
  WritePatternFile(file, 3, 1000);
  const int silent = SilentConnection("127.0.0.1", ChannelPort());
  ASSERT_GE(silent, 0);
  TFileChannelClient stalled(ChannelPort());
  stalled.Connection().WriteLn("/DOWNLOADEX");  // and never the session line
  stalled.Connection().SetIdleTimeout(60s);
  TFileChannelClient started(ChannelPort());
  started.Start();

  // The bound is 10 s; the margin is for a loaded machine.
  EXPECT_TRUE(AwaitTrue([&] { return ClosedByService(silent); }, 40s)) << "a silent connection is closed";
  EXPECT_THROW(stalled.Connection().ReadLn(), net::EConnClosed) << "a stalled command ends its connection";
  close(silent);
  TPatternCheck received(3);
  EXPECT_EQ(started.Download(true, Sid(), WinName(file), received).last, "OK");
  EXPECT_EQ(received.Written(), 1000);
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
}

// Sends `bytes` on the raw connection `fd` without waiting; false when the
// connection is gone.
bool SendNow(int fd, const std::string& bytes) {
  return bytes.empty() || send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                              static_cast<ssize_t>(bytes.size());
}

// Lines sent one byte every 4 s, by a few hundred connections at once: the
// first command, the session line a command waits for, and a later command
// on a connection that has served one. Each line is due whole within 10 s
// of when it was due to begin, however it trickles in, and a connection
// waiting for one holds no thread. Before, every byte bought another 10 s,
// each connection held a thread (300 of them took the service from 13 to
// 313 threads) and all stayed open past 24 s.
TEST_F(TcpChannelE2ETest, LinesTrickledInAreCutWithinTheLineTimeAndHoldNoThread) {
  constexpr int kConnections = 300;
  constexpr auto kPace = 4s;
  // The line time is 10 s; the rest is margin for a loaded machine. A
  // trickled line would be whole only after 48 s.
  constexpr auto kCutBy = 25s;
  constexpr auto kWatch = 40s;
  RaiseDescriptorLimit(4 * kConnections);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Begin()) << program_->Output();
  ASSERT_GT(pid_, 0);
  const fs::path file = folder_.Path("small.bin");
  WritePatternFile(file, 9, 100);
  const std::string name_line = platform::rtl::Base64Encode(WinName(file)) + "\r\n";
  const std::uint64_t idle_threads = ThreadCount(pid_);

  struct Row {
    const char* name;
    std::string whole;      // sent at once
    std::string trickled;   // then a byte every kPace
  };
  const Row rows[] = {
      {"the first command", "", "/DOWNLOADEX\r\n"},
      {"the session line after the command's OK", "/DOWNLOADEXV2\r\n", Sid() + "\r\n"},
      {"a later command", "/DOWNLOADEX\r\n" + Sid() + "\r\n" + name_line, "/DOWNLOADEX\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
      const int fd = SilentConnection("127.0.0.1", ChannelPort());
      ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
      fds.push_back(fd);
      EXPECT_TRUE(SendNow(fd, row.whole));
    }
    const auto start = Clock::now();
    std::vector<std::optional<Clock::duration>> cut(fds.size());
    std::size_t sent = 0;
    auto next_byte = start;
    std::optional<std::uint64_t> threads;  // while they trickle
    std::size_t open_then = 0;
    std::size_t cut_count = 0;
    while (cut_count < fds.size() && Clock::now() - start < kWatch) {
      if (Clock::now() >= next_byte && sent < row.trickled.size()) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (!cut[i]) SendNow(fds[i], row.trickled.substr(sent, 1));
        }
        ++sent;
        next_byte += kPace;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!cut[i] && ClosedByService(fds[i])) {
          cut[i] = Clock::now() - start;
          ++cut_count;
        }
      }
      // Counted after the second byte, well inside the line time.
      if (!threads && Clock::now() - start >= kPace + 1s) {
        threads = ThreadCount(pid_);
        open_then = fds.size() - cut_count;
      }
      std::this_thread::sleep_for(50ms);
    }
    Clock::duration first_cut = Clock::duration::max();
    Clock::duration last_cut{0};
    for (const auto& when : cut) {
      if (!when) continue;
      first_cut = std::min(first_cut, *when);
      last_cut = std::max(last_cut, *when);
    }
    const auto ms = [](Clock::duration d) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("[ figures  ] %s: %zu connections; threads idle %llu, while trickling %llu (%zu open); %zu cut, "
                "from %lld to %lld ms\n",
                row.name, fds.size(), static_cast<unsigned long long>(idle_threads),
                static_cast<unsigned long long>(threads.value_or(0)), open_then, cut_count,
                cut_count > 0 ? ms(first_cut) : -1ll, cut_count > 0 ? ms(last_cut) : -1ll);
    EXPECT_EQ(open_then, fds.size()) << "none is cut before its line time";
    ASSERT_TRUE(threads.has_value());
    EXPECT_LE(*threads, idle_threads + 8) << "no thread per connection that waits for a line";
    EXPECT_EQ(cut_count, fds.size()) << "every trickled line is cut";
    EXPECT_LE(last_cut, Clock::duration(kCutBy));
    for (const int fd : fds) close(fd);
  }
  EXPECT_TRUE(AwaitTrue([&] { return ThreadCount(pid_) <= idle_threads; }, 30s)) << ThreadCount(pid_);
  // The channel serves on.
  TPatternCheck received(9);
  EXPECT_EQ(TFileChannelClient(ChannelPort()).Download(true, Sid(), WinName(file), received).last, "OK");
  EXPECT_EQ(received.Written(), 100);
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
}

// 200 connections from one address send an incorrect command 20 times over,
// in clear and after "/START", without waiting for the answers: each answer
// costs its client 500 ms before its next command is read, yet no thread
// waits the pause out, so the service's threads stay as they were and a
// logged-on client's transfers and calls are answered within a second.
// Before, each such connection held a thread through every pause, for as
// long as its lines lasted: the service went from 14 to 215 threads, and
// from 11 to 16 MiB resident in clear, 18 after "/START".
TEST_F(TcpChannelE2ETest, IncorrectCommandsPauseTheirClientWithoutHoldingAThread) {
  constexpr int kConnections = 200;
  constexpr int kLines = 20;  // 10 s of pauses for each connection
  constexpr auto kPause = 500ms;
  constexpr auto kAnswered = 1s;
  RaiseDescriptorLimit(4 * kConnections);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Begin()) << program_->Output();
  ASSERT_GT(pid_, 0);
  const fs::path file = folder_.Path("small.bin");
  WritePatternFile(file, 4, 5000);
  rtc::TRtcFunctionInfo exists("fileexists");
  exists.setWideString("filename", WinName(file));
  const std::uint64_t idle_threads = ThreadCount(pid_);
  const std::uint64_t idle_resident = ResidentMemory(pid_);

  for (const bool start : {false, true}) {
    SCOPED_TRACE(start ? "after /START" : "in clear");
    // The lines go at once; the answers are left unread.
    std::vector<std::unique_ptr<net::TcpConnection>> flood;
    for (int i = 0; i < kConnections; ++i) {
      const int fd = SilentConnection("127.0.0.2", ChannelPort());
      ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
      flood.push_back(std::make_unique<net::TcpConnection>(fd, "127.0.0.1"));
      auto filter = std::make_unique<TTWFSIntercept>();
      TTWFSIntercept& cipher = *filter;
      flood.back()->SetIntercept(std::move(filter));
      if (start) {
        flood.back()->WriteLn("/START");
        cipher.StartCrypto();
      }
      for (int line = 0; line < kLines; ++line) flood.back()->WriteLn("x");
    }
    // Every connection has had its first answer: all of them pause now.
    ASSERT_TRUE(AwaitTrue(
        [&] {
          return std::all_of(flood.begin(), flood.end(), [](const auto& c) {
            pollfd p{c->Handle(), POLLIN, 0};
            return poll(&p, 1, 0) > 0;
          });
        },
        30s));
    std::uint64_t most_threads = ThreadCount(pid_);
    const std::uint64_t resident = ResidentMemory(pid_);

    // A logged-on client's download on a fresh connection, and a call.
    Clock::duration slowest{0};
    for (int round = 0; round < 5; ++round) {
      const auto asked = Clock::now();
      TFileChannelClient client(ChannelPort());
      client.Start();
      TPatternCheck received(4);
      EXPECT_EQ(client.Download(true, Sid(), WinName(file), received).last, "OK");
      EXPECT_EQ(received.Written(), 5000);
      const rtc::TRtcValue answer = rpc_->Call(exists);
      EXPECT_TRUE(answer.isType() == rtc::TRtcValueTypes::rtc_Boolean && answer.asBoolean());
      slowest = std::max(slowest, Clock::now() - asked);
      most_threads = std::max(most_threads, ThreadCount(pid_));
    }

    // The client pays the pause: its second answer comes no sooner than
    // 500 ms after its first command.
    TFileChannelClient probe(ChannelPort());
    if (start) probe.Start();
    const auto sent = Clock::now();
    probe.Connection().WriteLn("x");
    EXPECT_EQ(probe.Connection().ReadLn(), "Error: Cannot transfer file, incorrect command: x");
    const auto first = Clock::now();
    probe.Connection().WriteLn("x");
    EXPECT_EQ(probe.Connection().ReadLn(), "Error: Cannot transfer file, incorrect command: x");
    const auto second = Clock::now();
    most_threads = std::max(most_threads, ThreadCount(pid_));

    const auto ms = [](Clock::duration d) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("[ figures  ] %s: %d connections pausing; threads idle %llu, most while they pause %llu; resident "
                "idle %llu MiB, while they pause %llu MiB; slowest download and call %lld ms; a client's answers "
                "%lld and %lld ms after its command\n",
                start ? "after /START" : "in clear", kConnections, static_cast<unsigned long long>(idle_threads),
                static_cast<unsigned long long>(most_threads), static_cast<unsigned long long>(idle_resident / kMiB),
                static_cast<unsigned long long>(resident / kMiB), ms(slowest), ms(first - sent), ms(second - sent));
    // Threads that serve one command come and go; one per pausing
    // connection would be 200 more.
    EXPECT_LE(most_threads, idle_threads + kConnections / 4) << "no thread waits out a pause";
    EXPECT_LT(slowest, Clock::duration(kAnswered)) << "a logged-on client is answered within a second";
    EXPECT_GE(second - sent, Clock::duration(kPause)) << "the client waits the pause out";
  }
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
}

// Four clients that stop after a download's size line, under an in-flight
// budget of 8 MiB that the stream buffers of two of them fill: each waiting
// one is cut once its go-ahead is 10 s late, and a fresh download is served
// then. Before, they held their buffers for the idle time (300 s), and every
// other transfer was refused for want of memory.
TEST_F(TcpChannelE2ETest, DownloadsStalledAfterTheirSizeLineDoNotKeepOtherTransfersOut) {
  ASSERT_TRUE(Begin({{"MaxInFlightMB", "8"}})) << program_->Output();
  constexpr std::int64_t kSize = std::int64_t{64} << 20;  // a long stream: 4 MiB of buffers
  const fs::path file = folder_.Path("large.bin");
  {
    // Sparse: its zeros cost no disk.
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, kSize);
  }
  std::vector<std::unique_ptr<TFileChannelClient>> stalled;
  std::optional<Clock::time_point> stalled_at;  // the first size line
  for (int i = 0; i < 4; ++i) {
    auto client = std::make_unique<TFileChannelClient>(ChannelPort());
    auto& c = client->Connection();
    c.WriteLn("/DOWNLOADEXV2");
    ASSERT_EQ(c.ReadLn(), "OK");
    c.WriteLn(Sid());
    ASSERT_EQ(c.ReadLn(), "");
    c.WriteLn(platform::rtl::Base64Encode(WinName(file)));
    ASSERT_EQ(c.ReadLn(), "OK");
    // The size, or the refusal of a client that found no memory free.
    if (c.ReadLn() == std::to_string(kSize)) {
      if (!stalled_at) stalled_at = Clock::now();
      stalled.push_back(std::move(client));
    }
  }
  ASSERT_GE(stalled.size(), 1u);
  twp::testing::TCountingSink refused_sink;
  const std::string while_held =
      TFileChannelClient(ChannelPort()).Download(true, Sid(), WinName(file), refused_sink).last;

  // The bound is 10 s; the margin is for a loaded machine.
  const bool cut = AwaitTrue(
      [&] {
        for (const auto& client : stalled) {
          if (!ClosedByService(client->Connection().Handle())) return false;
        }
        return true;
      },
      40s);
  const auto cut_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *stalled_at);
  twp::testing::TCountingSink sink;
  const auto fresh = TFileChannelClient(ChannelPort()).Download(true, Sid(), WinName(file), sink);
  std::printf("[ figures  ] %zu stalled after the size line; a download meanwhile: \"%s\"; stalled ones %s "
              "%lld ms after the first size line; a download then: \"%s\" (%lld bytes)\n",
              stalled.size(), while_held.c_str(), cut ? "cut" : "still open", static_cast<long long>(cut_after.count()),
              fresh.last.c_str(), static_cast<long long>(sink.Written()));
  EXPECT_TRUE(cut) << "a client that holds buffers and does not answer is cut";
  EXPECT_EQ(fresh.last, "OK") << program_->Output();
  EXPECT_EQ(sink.Written(), kSize);
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
}

// A download whose client stops reading is cut once it falls below the
// minimum rate of request bodies, after their grace time, as a slow body is.
TEST_F(TcpChannelE2ETest, ADownloadWhoseClientStopsReadingIsCut) {
  ASSERT_TRUE(Begin({{"MinBodyRate", "4000000"}, {"BodyRateGrace", "1"}})) << program_->Output();
  const fs::path file = folder_.Path("large.bin");
  {
    // Sparse: its zeros cost no disk.
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, 1ll << 30);
  }
  TFileChannelClient client(ChannelPort());
  auto& c = client.Connection();
  c.WriteLn("/DOWNLOADEX");
  c.WriteLn(Sid());
  EXPECT_EQ(c.ReadLn(), "");
  c.WriteLn(platform::rtl::Base64Encode(WinName(file)));
  ASSERT_EQ(c.ReadInt64(), 1ll << 30);
  // Nothing more is read: the service's sends stall once the sockets are full.
  EXPECT_TRUE(AwaitOutput("TCP file channel: A transfer with 127.0.0.1 moved too slowly (the minimum is 4000000 "
                          "bytes a second): the connection was closed",
                          60s))
      << program_->Output();
  twp::testing::TCountingSink rest;
  EXPECT_THROW(c.ReadStream(rest, 1ll << 30), net::EConnectionEnded);
  EXPECT_LT(rest.Written(), 1ll << 30);
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
}

// A service that cannot start another thread refuses the one connection that
// needed it, says so in its log, and serves on: remote calls, and the channel
// once threads are free again. The service runs as a user of its own, whose
// count of threads a limit bounds.
TEST_F(TcpChannelE2ETest, AConnectionWhoseThreadCannotStartIsRefusedAndTheServiceGoesOn) {
  twp::testing::TTestUser account("nproc", "unused-Pw1");
  const std::string home = folder_.Path("svc");
  port_ = FreePort();
  {
    auto settings = Settings(home);
    settings->WriteString("TWFS_Port", std::to_string(port_));
    settings->WriteString("Password_Clear", kPassword);
  }
  const fs::path file = folder_.Path("shared.bin");
  WritePatternFile(file, 5, 3000);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(std::system(("chown -R " + account.Name() + " " + home).c_str()), 0);
  program_ = std::make_unique<Program>(std::vector<std::string>{"--foreground"}, home, folder_.Path("svc.log"),
                                       std::map<std::string, std::string>{}, account.Name());
  ASSERT_TRUE(program_->AwaitListening(port_) && program_->AwaitListening(ChannelPort())) << program_->Output();
  pid_ = ChildProcess("TidewellPerch");
  ASSERT_GT(pid_, 0);
  rpc_ = std::make_unique<Client>(port_);
  ASSERT_TRUE(rpc_->Logon(kPassword).asBoolean()) << program_->Output();
  {
    TPatternCheck received(5);
    ASSERT_EQ(TFileChannelClient(ChannelPort()).Download(false, Sid(), WinName(file), received).last, "OK");
  }

  // Room for two more threads of the account, then none.
  const auto threads = static_cast<rlim_t>(ThreadCount(pid_));
  const passwd* entry = getpwnam(account.Name().c_str());
  ASSERT_NE(entry, nullptr);
  const int failed = SetThreadLimitAs(entry->pw_uid, entry->pw_gid, pid_, threads + 2);
  ASSERT_EQ(failed, 0) << std::strerror(failed);
  // Each connection's thread waits for the size of its upload (a line that
  // is still to come holds no thread). A refused connection is closed as
  // soon as its command is whole, which can be before its later lines go.
  std::vector<std::unique_ptr<TFileChannelClient>> waiting;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<TFileChannelClient>(ChannelPort()));
    auto& c = waiting.back()->Connection();
    try {
      c.WriteLn("/UPLOADEX");
      c.WriteLn(Sid());
      c.WriteLn(platform::rtl::Base64Encode(WinName(folder_.Path("never.bin"))));
    } catch (const net::EConnClosed&) {
      ++refused;
      waiting.pop_back();
    }
  }
  EXPECT_TRUE(AwaitOutput("TCP file channel: A thread for a connection from 127.0.0.1 could not be started", 30s))
      << program_->Output();
  for (auto& client : waiting) {
    // Open ones answer the session with its secret line, or not yet.
    client->Connection().SetIdleTimeout(200ms);
    try {
      client->Connection().ReadLn();
    } catch (const net::ETimeout&) {
    } catch (const net::EConnectionEnded&) {
      ++refused;
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 6 - 1) << "a connection whose thread started is served";

  // Remote calls go on.
  rtc::TRtcFunctionInfo exists("fileexists");
  exists.setWideString("filename", WinName(file));
  const rtc::TRtcValue answer = rpc_->Call(exists);
  EXPECT_TRUE(answer.isType() == rtc::TRtcValueTypes::rtc_Boolean && answer.asBoolean()) << rtc::RtcToCode(answer);

  // Once the waiting connections are gone, the channel serves again.
  waiting.clear();
  EXPECT_TRUE(AwaitTrue([&] { return ThreadCount(pid_) <= threads; }, 30s)) << ThreadCount(pid_);
  TPatternCheck received(5);
  EXPECT_EQ(TFileChannelClient(ChannelPort()).Download(false, Sid(), WinName(file), received).last, "OK");
  EXPECT_EQ(received.Written(), 3000);
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
}

}  // namespace
}  // namespace twp::e2e
