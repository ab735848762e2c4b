// The TCP server and its line and stream I/O over real sockets on 127.0.0.1.
#include "platform/net/TcpServer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace twp::platform::net
