// The TCP server and its line and stream I/O over real sockets on 127.0.0.1.
#include "platform/net/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace twp::platform::net {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Writes raw bytes as one stream piece.
void SendRaw(TcpConnection& c, std::string_view bytes) {
  rtl::TMemoryStream s(Bytes(bytes));
  c.WriteStream(s, static_cast<std::int64_t>(bytes.size()));
}

// Records the units it is handed and leaves the bytes unchanged.
class UnitRecorder : public ConnectionIntercept {
 public:
  void Send(std::uint8_t*, std::size_t) override {}
  void Receive(std::uint8_t* data, std::size_t size, bool continues) override {
    std::lock_guard<std::mutex> hold(*mutex);
    if (!continues) units->emplace_back();
    units->back().append(reinterpret_cast<const char*>(data), size);
  }
  std::mutex* mutex;
  std::vector<std::string>* units;
};

// An echo service: each command line is answered; "INT" echoes an 8-byte
// integer, "DATA" a length-prefixed stream.
class EchoServer {
 public:
  explicit EchoServer(std::chrono::milliseconds idle = 0ms) {
    server.SetIdleTimeout(idle);
    server.SetHandlers(
        [this](TcpConnection& c) {
          auto recorder = std::make_unique<UnitRecorder>();
          recorder->mutex = &mutex;
          recorder->units = &units;
          c.SetIntercept(std::move(recorder));
        },
        [](TcpConnection& c) {
          const std::string line = c.ReadLn();
          if (line == "INT") {
            c.WriteInt64(c.ReadInt64());
          } else if (line == "DATA") {
            rtl::TMemoryStream data;
            data.SetSize(0);
            const std::int64_t size = c.ReadInt64();
            c.ReadStream(data, size);
            data.SetPosition(0);
            c.WriteInt64(size);
            c.WriteStream(data, size);
          } else if (line.size() > 100) {
            c.WriteLn("long:" + std::to_string(line.size()));
          } else {
            c.WriteLn("echo:" + line);
          }
        });
    server.Start();
  }
  std::vector<std::string> Units() {
    std::lock_guard<std::mutex> hold(mutex);
    return units;
  }
  TcpServer server;
  std::mutex mutex;
  std::vector<std::string> units;
};

TEST(TcpServer, LinesIntegersAndStreamsRoundTripInThePeersUnits) {
  EchoServer echo;
  auto c = TcpConnection::Connect("127.0.0.1", echo.server.LocalPort());
  // Three lines in one write: LF alone ends a line, a CR before it is
  // dropped, a byte above 127 reads as "?".
  SendRaw(*c, "one\r\ntwo\nth\xc3\xa9\r\n");
  EXPECT_EQ(c->ReadLn(), "echo:one");
  EXPECT_EQ(c->ReadLn(), "echo:two");
  EXPECT_EQ(c->ReadLn(), "echo:th??");

  c->WriteLn("INT");
  c->WriteInt64(-2);
  EXPECT_EQ(c->ReadInt64(), -2);

  std::string payload(70000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  c->WriteLn("DATA");
  c->WriteInt64(static_cast<std::int64_t>(payload.size()));
  SendRaw(*c, payload);
  ASSERT_EQ(c->ReadInt64(), 70000);
  rtl::TMemoryStream back;
  c->ReadStream(back, 70000);
  EXPECT_EQ(std::string(back.Bytes().begin(), back.Bytes().end()), payload);

  // However the bytes arrived, the filter saw the units the client wrote:
  // each line, each integer, and the stream in pieces of 32768 bytes.
  const std::vector<std::string> expected{"one\r\n", "two\n", "th\xc3\xa9\r\n", "INT\r\n",
                                          std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8), "DATA\r\n",
                                          std::string("\0\0\0\0\0\x01\x11\x70", 8), payload.substr(0, 32768),
                                          payload.substr(32768, 32768), payload.substr(65536)};
  EXPECT_EQ(echo.Units(), expected);
}

TEST(TcpServer, ALineOverTheLimitEndsTheConnection) {
  EchoServer echo;
  auto c = TcpConnection::Connect("127.0.0.1", echo.server.LocalPort());
  c->WriteLn(std::string(TcpConnection::kMaxLineLength, 'a'));
  EXPECT_EQ(c->ReadLn(), "long:16384") << "16384 characters are still a line";
  c->WriteLn(std::string(TcpConnection::kMaxLineLength + 1, 'a'));
  EXPECT_THROW(c->ReadLn(), EConnClosed);
}

TEST(TcpServer, AnIdleConnectionIsClosedAndStopAbortsTheRest) {
  EchoServer echo(200ms);
  auto idle = TcpConnection::Connect("127.0.0.1", echo.server.LocalPort());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(idle->ReadLn(), EConnClosed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  auto busy = TcpConnection::Connect("127.0.0.1", echo.server.LocalPort());
  busy->WriteLn("hello");
  EXPECT_EQ(busy->ReadLn(), "echo:hello");
  echo.server.Stop();
  EXPECT_EQ(echo.server.ConnectionCount(), 0u);
  EXPECT_THROW(busy->ReadLn(), EConnClosed);
}

// Waits up to 10 s for the server to hold `count` connections.
bool AwaitCount(const TcpServer& server, std::size_t count) {
  for (int i = 0; i < 1000 && server.ConnectionCount() != count; ++i) std::this_thread::sleep_for(10ms);
  return server.ConnectionCount() == count;
}

// A source of `size` bytes that holds none of them.
class TPatternSource : public rtl::TStream {
 public:
  explicit TPatternSource(std::int64_t size) : size_(size) {}
  std::int64_t Read(void* buffer, std::int64_t count) override {
    const std::int64_t n = std::max<std::int64_t>(0, std::min(count, size_ - pos_));
    std::memset(buffer, 5, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
  }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return pos_; }

 private:
  std::int64_t size_;
  std::int64_t pos_ = 0;
};

// A sink that takes `limit` bytes and then fails, as a full disk does.
class FailingSink : public rtl::TStream {
 public:
  explicit FailingSink(std::int64_t limit) : limit_(limit) {}
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t count) override {
    const std::int64_t n = std::min(count, limit_ - pos_);
    pos_ += n;
    return n;
  }
  std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return pos_; }

 private:
  std::int64_t limit_;
  std::int64_t pos_ = 0;
};

TEST(TcpServer, ALongStreamsSinkFailureReachesTheReader) {
  // Long streams are written by a helper thread: its failure must surface
  // on the connection's thread as the sink's own error.
  constexpr std::int64_t kSize = 8 << 20;
  TcpServer server;
  server.SetHandlers(nullptr, [](TcpConnection& c) {
    FailingSink sink(3 << 20);
    try {
      c.ReadStream(sink, kSize);
      c.WriteLn("no error");
    } catch (const rtl::EWriteError& e) {
      c.WriteLn(e.Message());
    }
    c.Close();
  });
  server.Start();
  auto c = TcpConnection::Connect("127.0.0.1", server.LocalPort());
  rtl::TMemoryStream data(std::vector<std::uint8_t>(kSize, 7));
  try {
    c->WriteStream(data, kSize);
  } catch (const EConnClosed&) {
    // The server stopped reading; its answer is still on its way.
  }
  EXPECT_EQ(c->ReadLn(), "Stream write error");
}

TEST(TcpServer, ALongStreamIsIdleOnlyWhenNothingComes) {
  // A long stream's reader sleeps until much of the rest is there; a peer
  // that trickles bytes slower than that is still not idle, one that stops
  // sending is.
  constexpr std::int64_t kSize = 3 << 20;
  constexpr auto kIdle = 300ms;
  TcpServer server;
  server.SetIdleTimeout(kIdle);
  server.SetHandlers(nullptr, [](TcpConnection& c) {
    rtl::TMemoryStream sink;
    try {
      c.ReadStream(sink, kSize);
      c.WriteLn("got " + std::to_string(sink.Size()));
    } catch (const ETimeout&) {
      c.WriteLn("idle");
    }
  });
  server.Start();
  const auto send = [](TcpConnection& c, std::int64_t n) {
    rtl::TMemoryStream piece(std::vector<std::uint8_t>(static_cast<std::size_t>(n), 3));
    c.WriteStream(piece, n);
  };
  struct Case {
    bool trickle;
    const char* answer;
  };
  for (const Case& k : {Case{true, "got 3145728"}, Case{false, "idle"}}) {
    SCOPED_TRACE(k.answer);
    auto c = TcpConnection::Connect("127.0.0.1", server.LocalPort());
    const auto start = std::chrono::steady_clock::now();
    std::int64_t sent = (1 << 20) + 100;
    send(*c, sent);
    if (k.trickle) {
      // Twenty small pieces a third of the idle time apart: 2 idle times in all.
      for (int i = 0; i < 20; ++i, sent += 1000) {
        std::this_thread::sleep_for(kIdle / 3);
        send(*c, 1000);
      }
      send(*c, kSize - sent);
    }
    EXPECT_EQ(c->ReadLn(), k.answer);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kIdle);
  }
}

// Lines go out as 7-bit text, one "?" for each character above 127, counted
// in UTF-16 code units as the peer's strings count them.
TEST(TcpServer, ALineGoesOutWithOneQuestionMarkPerCharacterAbove127) {
  struct Case {
    const char* line;
    const char* on_the_wire;
    const char* why;
  };
  const Case cases[] = {
      {"plain", "plain", "7-bit text is unchanged"},
      {"s\xc3\xa9\xe2\x82\xac" "cret", "s??cret", "two characters of the BMP (2 and 3 bytes of UTF-8)"},
      {"a\xf0\x9f\x98\x80" "b", "a??b", "a character outside the BMP is two UTF-16 code units"},
      {"x\xff" "y", "x?y", "a byte that is no UTF-8 is one character"},
  };
  TcpServer server;
  server.SetHandlers(nullptr, [&cases](TcpConnection& c) { c.WriteLn(cases[std::stoi(c.ReadLn())].line); });
  server.Start();
  auto c = TcpConnection::Connect("127.0.0.1", server.LocalPort());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    c->WriteLn(std::to_string(i));
    rtl::TMemoryStream raw;
    const std::string expected = std::string(cases[i].on_the_wire) + "\r\n";
    c->ReadStream(raw, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(std::string(raw.Bytes().begin(), raw.Bytes().end()), expected);
  }
}

// A connection from the local address `from` to the loopback `port`; the
// socket, or -1.
int ConnectFrom(const std::string& from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closed `fd` within `limit`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The threads of this process now.
int ThreadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// Collects what the server reports.
struct Reports {
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex);
    lines.push_back(text);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex);
    for (const auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(TcpServer, ConnectionsOverTheBoundsAreClosedAtOnceAndReported) {
  Reports reports;
  TcpServer server;
  server.SetConnectionLimits(5, 3);
  server.SetLimitReport([&reports](const std::string& text) { reports.Add(text); });
  server.SetHandlers(nullptr, [](TcpConnection& c) { c.WriteLn("echo:" + c.ReadLn()); });
  server.Start();
  struct Case {
    const char* from;
    bool kept;
    const char* why;
  };
  const Case cases[] = {
      {"127.0.0.2", true, "1st of its address"},  {"127.0.0.2", true, "2nd"},
      {"127.0.0.2", true, "3rd"},                 {"127.0.0.2", false, "4th: over the bound per address"},
      {"127.0.0.3", true, "4th in all"},          {"127.0.0.4", true, "5th in all"},
      {"127.0.0.5", false, "6th in all: over the bound in all"},
  };
  std::vector<int> open;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.why);
    const int fd = ConnectFrom(tc.from, server.LocalPort());
    ASSERT_GE(fd, 0);
    open.push_back(fd);
    EXPECT_EQ(ClosedWithin(fd, tc.kept ? 200ms : 5000ms), !tc.kept);
  }
  EXPECT_EQ(server.ConnectionCount(), 5u);
  EXPECT_TRUE(reports.Has("The address 127.0.0.2 holds 3 connections, the bound per address: another one was closed"));
  EXPECT_TRUE(reports.Has("The server holds 5 connections, its bound: one from 127.0.0.5 was closed"));
  // A place freed is a place taken again.
  ::close(open[0]);
  ASSERT_TRUE(AwaitCount(server, 4u));
  auto again = TcpConnection::Connect("127.0.0.1", server.LocalPort());
  again->WriteLn("hello");
  EXPECT_EQ(again->ReadLn(), "echo:hello");
  for (const int fd : open) ::close(fd);
}

// Connections that send nothing hold no thread, and are closed once the
// first-command time has passed; one that sent its command waits for the
// next as long as the idle time allows.
TEST(TcpServer, SilentConnectionsHoldNoThreadAndCloseAfterTheFirstCommandTime) {
  TcpServer server;
  server.SetFirstCommandTimeout(1500ms);
  server.SetHandlers(nullptr, [](TcpConnection& c) { c.WriteLn("echo:" + c.ReadLn()); });
  server.Start();
  auto talker = TcpConnection::Connect("127.0.0.1", server.LocalPort());
  talker->WriteLn("first");
  EXPECT_EQ(talker->ReadLn(), "echo:first");
  const int threads = ThreadsNow();
  std::vector<std::unique_ptr<TcpConnection>> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(TcpConnection::Connect("127.0.0.1", server.LocalPort()));
  ASSERT_TRUE(AwaitCount(server, 51u));
  EXPECT_LE(ThreadsNow(), threads) << "no thread for a connection that sent nothing";
  for (auto& c : silent) EXPECT_THROW(c->ReadLn(), EConnClosed);
  EXPECT_EQ(server.ConnectionCount(), 1u);
  talker->WriteLn("second");
  EXPECT_EQ(talker->ReadLn(), "echo:second");
}

// Whether the peer has closed `c` (answers at once).
bool ClosedByPeer(TcpConnection& c) {
  pollfd p{c.Handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits up to `limit` for `done`; its last answer.
bool AwaitTrue(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// With a line time, a command goes to a thread once its line is whole, and a
// handler's step once the line it asked for is whole; each line is due whole
// within the line time however it trickles in, and no thread waits for it
// beyond a moment.
TEST(TcpServer, LinesAreDueWholeWithinTheLineTimeAndAStepRunsOnceItsLineIsWhole) {
  constexpr auto kLine = 2000ms;     // longer than the moment a thread waits on
  constexpr auto kTrickle = 400ms;   // a byte this often: a line of 10 takes 4 s
  TcpServer server;
  server.SetIdleTimeout(10s);
  server.SetFirstCommandTimeout(kLine);
  server.SetLineTimeout(kLine);
  server.SetHandlers(nullptr, [](TcpConnection& c) {
    const std::string command = c.ReadLn();
    c.WriteLn("go");
    c.AfterNextLine([command](TcpConnection& next) { next.WriteLn(command + "+" + next.ReadLn()); });
  });
  server.Start();
  const int threads = ThreadsNow();

  struct Case {
    const char* name;
    std::string first;                 // sent at once
    bool let_go;                       // `second` goes once no thread serves the connection
    std::string second;
    bool trickle;                      // `second` goes a byte every kTrickle
    const char* answer;                // null: the connection is cut
  };
  const Case cases[] = {
      {"both lines at once", "a\r\nb\r\n", false, "", false, "a+b"},
      {"the step's line after the answer", "a\r\n", false, "b\r\n", false, "a+b"},
      {"the step's line after its thread let go", "a\r\n", true, "b\r\n", false, "a+b"},
      {"a command's line trickled", "", false, "abcdefgh\r\n", true, nullptr},
      {"a step's line trickled", "a\r\n", false, "bcdefgh\r\n", true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = TcpConnection::Connect("127.0.0.1", server.LocalPort());
    if (!k.first.empty()) {
      SendRaw(*c, k.first);
      EXPECT_EQ(c->ReadLn(), "go");
    }
    if (k.let_go) {
      // The thread waits a moment (a second) for the step's line, which is
      // due within the line time: it must let go well before that.
      EXPECT_TRUE(AwaitTrue([&] { return ThreadsNow() <= threads; }, kLine - 500ms))
          << "no thread waits for a line beyond a moment";
    }
    if (!k.trickle) {
      SendRaw(*c, k.second);
      EXPECT_EQ(c->ReadLn(), k.answer);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    bool let_go = false;  // a moment came, before the cut, when no thread served the connection
    for (std::size_t i = 0; i < k.second.size() && !ClosedByPeer(*c); ++i) {
      SendRaw(*c, k.second.substr(i, 1));
      // The next byte goes a trickle's pace later, unless the line is cut first.
      const auto next_byte = std::chrono::steady_clock::now() + kTrickle;
      while (std::chrono::steady_clock::now() < next_byte && !ClosedByPeer(*c)) {
        let_go = let_go || ThreadsNow() <= threads;
        std::this_thread::sleep_for(5ms);
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(let_go) << "no thread waits for a trickled line";
    EXPECT_TRUE(ClosedByPeer(*c)) << "cut before the line was whole";
    EXPECT_LT(took, kTrickle * static_cast<int>(k.second.size()));
    EXPECT_GE(took, kLine - kTrickle) << "not before the line time";
  }
}

// A handler that makes its peer wait before the next command gives its
// thread back at once: connections in a pause hold no thread, each peer has
// its answer at once and its next one (sent ahead, so read in part or whole
// before the pause) no sooner than the pause after, and a stop ends the
// pauses at once.
TEST(TcpServer, APauseBeforeTheNextCommandHoldsNoThread) {
  constexpr auto kPause = 1000ms;
  constexpr int kConnections = 40;
  for (const bool line_time : {true, false}) {
    SCOPED_TRACE(line_time ? "commands begin with a line" : "commands begin at their first byte");
    TcpServer server;
    if (line_time) server.SetLineTimeout(10s);
    server.SetHandlers(nullptr, [](TcpConnection& c) {
      const std::string line = c.ReadLn();
      c.WriteLn("echo:" + line);
      if (line == "wrong") c.PauseBeforeNext(kPause);
    });
    server.Start();
    const int threads = ThreadsNow();
    std::vector<std::unique_ptr<TcpConnection>> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(TcpConnection::Connect("127.0.0.1", server.LocalPort()));
      SendRaw(*clients.back(), "wrong\r\nright\r\n");
    }
    for (auto& c : clients) ASSERT_EQ(c->ReadLn(), "echo:wrong");
    EXPECT_TRUE(AwaitTrue([&] { return ThreadsNow() <= threads; }, kPause / 2))
        << ThreadsNow() << " threads, " << threads << " before: no thread waits through a pause";
    for (auto& c : clients) {
      ASSERT_EQ(c->ReadLn(), "echo:right") << "a command sent ahead is read after the pause";
      EXPECT_GE(std::chrono::steady_clock::now() - start, kPause) << "the peer waits the pause out";
    }
    for (auto& c : clients) {
      c->WriteLn("wrong");
      ASSERT_EQ(c->ReadLn(), "echo:wrong");
    }
    const auto stop = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, kPause / 2) << "a stop waits for no pause";
    EXPECT_EQ(server.ConnectionCount(), 0u);
    for (auto& c : clients) EXPECT_THROW(c->ReadLn(), EConnClosed);
  }
}

// Close() reads and drops what the peer still sends, but not for ever: a
// peer that keeps sending a byte now and then is cut after the drain time.
TEST(TcpServer, CloseDrainsForABoundedTime) {
  TcpServer server;
  server.SetHandlers(nullptr, [](TcpConnection& c) {
    c.ReadLn();
    c.WriteLn("bye");
    c.Close();
  });
  server.Start();
  auto c = TcpConnection::Connect("127.0.0.1", server.LocalPort());
  c->WriteLn("go");
  EXPECT_EQ(c->ReadLn(), "bye") << "the last answer arrives before the connection ends";
  const auto start = std::chrono::steady_clock::now();
  const auto limit = 30s;  // the drain time is 5 s
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(100ms);
    try {
      c->WriteLn("x");
    } catch (const EConnClosed&) {
      cut = true;
    }
  }
  EXPECT_TRUE(cut) << "still draining after " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                   << " s";
}

// A server out of descriptors leaves connections in its queue and tries again
// a little later, instead of spinning on the accept that fails; once
// descriptors are free again it serves them.
TEST(TcpServer, RunningOutOfDescriptorsDoesNotSpinTheAcceptLoop) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors (they probe memory through a pipe)";
#endif
  TcpServer server;
  server.SetHandlers(nullptr, [](TcpConnection& c) { c.WriteLn("echo:" + c.ReadLn()); });
  server.Start();
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free descriptor becomes the bound: no new one can be made.
  const int lowest = ::dup(0);
  ::close(lowest);
  const rlimit none{static_cast<rlim_t>(lowest), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.LocalPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const int fd : clients) ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  rusage start{};
  ::getrusage(RUSAGE_SELF, &start);
  std::this_thread::sleep_for(2s);
  rusage end{};
  ::getrusage(RUSAGE_SELF, &end);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  const auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(end) - cpu(start), 500ms) << "of 2 s waiting for a descriptor";
  for (const int fd : clients) {
    TcpConnection c(fd, "127.0.0.1");  // takes the socket over
    c.WriteLn("queued");
    EXPECT_EQ(c.ReadLn(), "echo:queued");
  }
}

// A memory budget for the stream limits: `limit` bytes; counts what is held.
struct TestBudget {
  explicit TestBudget(std::uint64_t bytes) : limit(bytes) {}
  StreamLimits Limits() {
    StreamLimits limits;
    limits.acquire = [this](std::uint64_t bytes) {
      std::uint64_t now = held.load();
      do {
        if (now + bytes > limit) return false;
      } while (!held.compare_exchange_weak(now, now + bytes));
      return true;
    };
    limits.release = [this](std::uint64_t bytes) { held -= bytes; };
    return limits;
  }
  const std::uint64_t limit;
  std::atomic<std::uint64_t> held{0};
};

// Waits up to 10 s for the budget to hold `bytes`.
bool AwaitHeld(const TestBudget& budget, std::uint64_t bytes) {
  for (int i = 0; i < 1000 && budget.held.load() != bytes; ++i) std::this_thread::sleep_for(10ms);
  return budget.held.load() == bytes;
}

// A stream's buffers are taken from the budget when the stream starts and
// given back when it ends; a stream the budget has no room for is refused
// before any of its bytes move, and the connection serves on.
TEST(TcpServer, StreamBuffersComeFromTheBudgetWhileTheStreamMoves) {
  TestBudget budget(1 << 20);
  std::atomic<std::uint64_t> held_during{0};
  TcpServer server;
  server.SetStreamLimits(budget.Limits());
  server.SetHandlers(nullptr, [&](TcpConnection& c) {
    const std::int64_t size = std::stoll(c.ReadLn());
    try {
      c.ReserveStream(size);
    } catch (const ENoStreamMemory& e) {
      c.WriteLn(e.Message());
      return;
    }
    held_during = budget.held.load();
    c.WriteLn("go");
    rtl::TMemoryStream data(std::vector<std::uint8_t>(static_cast<std::size_t>(size), 9));
    c.WriteStream(data, size);
  });
  server.Start();
  auto c = TcpConnection::Connect("127.0.0.1", server.LocalPort());
  struct Case {
    std::int64_t size;
    bool fits;
    std::uint64_t held;
    const char* why;
  };
  const Case cases[] = {
      {0, true, 0, "an empty stream takes nothing"},
      {70000, true, 70000, "a short stream takes its own size"},
      {3 << 20, false, 0, "a long stream's ring does not fit"},
      {600000, true, TcpConnection::kBatchSize, "a longer one takes one batch"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.why);
    held_during = 0;
    c->WriteLn(std::to_string(tc.size));
    const std::string answer = c->ReadLn();
    if (!tc.fits) {
      EXPECT_EQ(answer, ENoStreamMemory().Message());
      continue;
    }
    ASSERT_EQ(answer, "go");
    rtl::TMemoryStream back;
    c->ReadStream(back, tc.size);
    EXPECT_EQ(back.Size(), tc.size);
    EXPECT_EQ(held_during.load(), tc.held);
  }
  c->WriteLn("1");  // one more command: the last stream has ended on the server
  EXPECT_EQ(c->ReadLn(), "go");
  rtl::TMemoryStream last;
  c->ReadStream(last, 1);
  EXPECT_TRUE(AwaitHeld(budget, 0)) << budget.held.load();
}

// A stream that falls below the minimum rate, once the grace time has
// passed, ends the connection, in either direction; the server reports it.
TEST(TcpServer, AStreamBelowTheMinimumRateIsCut) {
  Reports reports;
  StreamLimits limits;
  limits.min_rate = 4'000'000;
  limits.grace = 300ms;
  TcpServer server;
  server.SetStreamLimits(limits);
  server.SetLimitReport([&reports](const std::string& text) { reports.Add(text); });
  server.SetHandlers(nullptr, [](TcpConnection& c) {
    const std::string line = c.ReadLn();
    if (line == "SEND") {
      // Far more than the sockets hold: the peer reads none of it.
      TPatternSource data(1ll << 30);
      c.WriteStream(data, 1ll << 30);
    } else {
      rtl::TMemoryStream sink;
      c.ReadStream(sink, 1 << 20);
    }
  });
  server.Start();
  for (const char* direction : {"SEND", "RECEIVE"}) {
    SCOPED_TRACE(direction);
    auto c = TcpConnection::Connect("127.0.0.1", server.LocalPort());
    c->WriteLn(direction);
    ASSERT_TRUE(AwaitCount(server, 1u));
    const auto start = std::chrono::steady_clock::now();
    while (server.ConnectionCount() != 0 && std::chrono::steady_clock::now() - start < 30s) {
      std::this_thread::sleep_for(100ms);
      // The receiving server gets a byte now and then, far below the rate.
      try {
        if (std::string(direction) == "RECEIVE") c->WriteLn("x");
      } catch (const EConnClosed&) {
      }
    }
    EXPECT_EQ(server.ConnectionCount(), 0u) << "the server ended the connection";
  }
  EXPECT_TRUE(reports.Has("A transfer with 127.0.0.1 moved too slowly (the minimum is 4000000 bytes a second)"));
}

}  // namespace
}  // namespace twp::platform::net
