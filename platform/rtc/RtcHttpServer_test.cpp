// The HTTP server over real sockets on 127.0.0.1: message framing, connection
// handling, limits, time-outs, listening and hostile clients.
#include "platform/rtc/RtcHttpServer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtc/RtcRateWindow.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/rtc/RtcWorkerPool.h"
#include "platform/rtl/SysUtils.h"

namespace twp::platform::rtc {
namespace {

using nettest::RawSocket;

constexpr std::size_t kBigAnswer = 8u << 20;

// Answers "/echo*" with the method, path, query and body ("/echo-big" with
// kBigAnswer bytes, its memory taken first; the body of "/echo-prelogon" is
// one that no logged-on user sends); "/slow" waits until
// released. "/here*" starts on the I/O thread and answers where each step ran;
// "/here-slow" leaves the rest to the pool, where it waits until released.
// "/lane" leaves its rest to the lane named by its body, where it waits until
// released and answers "lane <body>". "/lane-watch" opens a session and
// leaves its rest to lane "w", where it waits until released or until its
// client has gone, as long work does between its slices. "/echo-delay"
// echoes with its answer held back for the milliseconds its body names,
// asked in two halves.
class EchoHandler : public TRtcRequestHandler {
 public:
  bool CheckRequest(const TRtcRequest& request) override {
    return request.FileName.rfind("/echo", 0) == 0 || request.FileName == "/slow" ||
           request.FileName.rfind("/here", 0) == 0 || request.FileName.rfind("/lane", 0) == 0;
  }
  bool RunsOnIoThread(const TRtcRequest& request) override { return request.FileName.rfind("/here", 0) == 0; }
  // Every body is a logged-on user's but those to "/echo-prelogon".
  TRtcBodyCheck CheckBody(const TRtcRequest& request, TRtcHttpServer& /*server*/) override {
    TRtcBodyCheck check;
    check.LoggedOn = request.FileName != "/echo-prelogon";
    return check;
  }
  void ProcessRequest(TRtcRequestContext& ctx) override {
    const TRtcRequest& r = ctx.Request();
    if (r.FileName.rfind("/here", 0) == 0) {
      ctx.Response().Body = std::string(ctx.OnIoThread() ? "io" : "pool") + " " + r.Body;
      if (r.FileName == "/here-slow") {
        ctx.ContinueOnPool([this, &ctx] {
          WaitForRelease();
          ctx.Response().Body += ctx.OnIoThread() ? " then io" : " then pool";
        });
      }
      return;
    }
    if (r.FileName == "/lane") {
      ctx.ContinueOnPool(
          [this, &ctx] {
            {
              std::lock_guard lock(mutex_);
              max_in_lane_ = std::max(max_in_lane_, ++in_lane_);
              ++lane_runs_;
            }
            WaitForRelease();
            {
              std::lock_guard lock(mutex_);
              --in_lane_;
            }
            ctx.Response().Body = "lane " + ctx.Request().Body;
          },
          r.Body);
      return;
    }
    if (r.FileName == "/lane-watch") {
      ctx.OpenSession(std::chrono::minutes(1));
      ctx.ContinueOnPool(
          [this, &ctx] {
            ++watch_runs_;
            WaitForReleaseOrGone(ctx);
            if (ctx.Abandoned()) ++saw_gone_;
            ctx.Response().Body = "watched";
          },
          "w");
      return;
    }
    if (r.FileName == "/slow") WaitForRelease();
    if (r.FileName == "/echo-delay") {
      const std::chrono::milliseconds delay(std::stoi(r.Body));
      ctx.DelayAnswer(delay / 2);
      ctx.DelayAnswer(delay - delay / 2);
      ++delayed_;
    }
    ctx.Response().SetHeader("X-Path", r.FileName);
    if (r.FileName == "/echo-big") {
      // A large answer takes its memory first, as every large answer does.
      if (!ctx.AnswerMemory().Take(kBigAnswer)) return ctx.Response().SetStatus(503, "Service Unavailable");
      ctx.Response().Body.assign(kBigAnswer, 'b');
      return;
    }
    ctx.Response().Body = r.Method + " " + r.FileName + "?" + r.Query + " " + r.Body;
  }
  void WaitForRelease() {
    std::unique_lock lock(mutex_);
    ++slow_waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // As WaitForRelease, or until the client of `ctx` has gone (10 s at most).
  void WaitForReleaseOrGone(const TRtcRequestContext& ctx) {
    std::unique_lock lock(mutex_);
    ++slow_waiting_;
    changed_.notify_all();
    for (int i = 0; i < 1000 && !released_ && !ctx.Abandoned(); ++i) {
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  void WaitSlow(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slow_waiting_ >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The most "/lane" rests that ran at once, and how many ran at all.
  int MaxInLane() {
    std::lock_guard lock(mutex_);
    return max_in_lane_;
  }
  int LaneRuns() {
    std::lock_guard lock(mutex_);
    return lane_runs_;
  }
  // How many "/lane-watch" rests ran, and how many of them saw their client go.
  std::atomic<int> watch_runs_{0};
  // How many "/echo-delay" requests asked for their answer to be held back.
  std::atomic<int> delayed_{0};
  std::atomic<int> saw_gone_{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int slow_waiting_ = 0;
  bool released_ = false;
  int in_lane_ = 0;
  int max_in_lane_ = 0;
  int lane_runs_ = 0;
};

TRtcHttpServerSettings TestSettings() {
  TRtcHttpServerSettings s;
  s.ServerAddr = "127.0.0.1";
  s.ServerPort = 0;
  s.Threads = 8;
  s.IoThreads = 2;
  return s;
}

// A chunked request to /echo with the body "abc", the given trailer fields and
// extra header fields.
std::string Chunked(const std::string& trailer, const std::string& headers = "") {
  return "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + headers + "\r\n3\r\nabc\r\n0\r\n" + trailer +
         "\r\n";
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(TRtcHttpServerSettings settings = TestSettings()) {
    server_ = std::make_unique<TRtcHttpServer>(settings);
    TRtcHttpServerEvents events;
    events.OnClientConnect = [this](const TRtcConnection&) { ++connects_; };
    events.OnClientDisconnect = [this](const TRtcConnection&) { ++disconnects_; };
    events.OnListenStart = [this](TRtcHttpServer&) { ++listen_starts_; };
    events.OnListenStop = [this](TRtcHttpServer&) { ++listen_stops_; };
    server_->SetEvents(events);
    server_->AddHandler(handler_);
    server_->Listen();
    port_ = server_->LocalPort();
  }
  void TearDown() override {
    handler_.Release();
    server_.reset();
  }
  std::string Request(const std::string& raw) {
    RawSocket s(port_);
    s.Send(raw);
    return s.ReadAnswer().head;
  }

  EchoHandler handler_;
  std::unique_ptr<TRtcHttpServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> connects_{0}, disconnects_{0}, listen_starts_{0}, listen_stops_{0};
};

TEST_F(HttpServerTest, AnswersInTheClientsVersionAndClosesWhenAsked) {
  Start();
  struct Case {
    const char* request;
    const char* head;
    bool closes;
    const char* why;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nX-Path: /echo",
       false, "plain HTTP/1.1 stays open"},
      {"POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.0 200 OK\r\nContent-Length: 14\r\nConnection: close\r\nX-Path: /echo", true, "HTTP/1.0 closes"},
      {"POST /echo HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.0 200 OK\r\nContent-Length: 14\r\nConnection: close\r\nX-Path: /echo", true,
       "Connection: close is answered in 1.0"},
      {"POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nX-Path: /echo", false, "1.0 keep-alive stays open"},
  };
  for (const Case& c : cases) {
    RawSocket s(port_);
    ASSERT_TRUE(s.Send(c.request));
    const auto answer = s.ReadAnswer();
    EXPECT_EQ(answer.head, c.head) << c.why;
    EXPECT_EQ(answer.body, "POST /echo? ab") << c.why;
    EXPECT_EQ(s.WaitClosed(c.closes ? 5000 : 100), c.closes) << c.why;
  }
}

TEST_F(HttpServerTest, ServesSeveralRequestsOnOneConnectionInOrder) {
  Start();
  RawSocket s(port_);
  // Two requests sent at once (pipelined) and a chunked one.
  ASSERT_TRUE(s.Send("POST /echo1?a=1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /echo2 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(s.ReadAnswer().body, "POST /echo1?a=1 x");
  EXPECT_EQ(s.ReadAnswer().body, "GET /echo2? ");
  ASSERT_TRUE(s.Send("POST /echo3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(s.ReadAnswer().body, "POST /echo3? abcde");
  ASSERT_TRUE(s.Send("POST http://example:81/echo4?q HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(s.ReadAnswer().body, "POST /echo4?q ") << "absolute URI loses scheme and authority";
}

TEST_F(HttpServerTest, LargeBodiesArriveWholeBothWays) {
  Start();
  RawSocket s(port_);
  const std::string body(3u << 20, 'u');
  ASSERT_TRUE(s.Send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(s.ReadAnswer().body, "POST /echo? " + body);
  ASSERT_TRUE(s.Send("GET /echo-big HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(s.ReadAnswer().body, std::string(kBigAnswer, 'b'));
}

TEST_F(HttpServerTest, UnclaimedPathClosesWithoutAnswer) {
  Start();
  RawSocket s(port_);
  ASSERT_TRUE(s.Send("POST /other HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"));
  EXPECT_TRUE(s.WaitClosed(5000));
  EXPECT_EQ(s.Pending(), "");
}

TEST_F(HttpServerTest, HostileRequestsAreAnsweredAndTheServerGoesOn) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.MaxBodySize = 1000;
  Start(settings);
  struct Case {
    std::string request;
    std::string status;
    const char* why;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large",
       "header over the limit"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
       "announced body over the bound, refused before reading it"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "length that does not fit"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') +
           "\r\n400\r\n" + std::string(1024, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "chunked body over the bound"},
      {Chunked("X-T: " + std::string(70000, 't') + "\r\n"), "HTTP/1.1 431 Request Header Fields Too Large",
       "one trailer field longer than the header limit"},
      {Chunked("X-A: " + std::string(6000, 'a') + "\r\nX-B: " + std::string(6000, 'b') + "\r\nX-C: " +
               std::string(6000, 'c') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", "trailer fields that together pass the limit"},
      {Chunked("X-T: " + std::string(7000, 't') + "\r\n", "X-H: " + std::string(10000, 'h') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", "header and trailer count against one limit"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", "not HTTP"},
      {"POST /echo HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request", "header line without colon"},
  };
  for (const Case& c : cases) {
    RawSocket s(port_);
    s.Send(c.request);
    const auto answer = s.ReadAnswer();
    EXPECT_EQ(answer.status_line, c.status) << c.why;
    EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << c.why;
    EXPECT_TRUE(s.WaitClosed(5000)) << c.why;
  }
  EXPECT_EQ(Request("GET /echo HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Path: /echo");
}

TEST_F(HttpServerTest, TrailersWithinTheLimitAreTaken) {
  Start();
  RawSocket s(port_);
  ASSERT_TRUE(s.Send(Chunked("X-T: " + std::string(8000, 't') + "\r\n", "X-H: " + std::string(7000, 'h') + "\r\n")));
  EXPECT_EQ(s.ReadAnswer().body, "POST /echo? abc");
}

// Past the server's own limits the HTTP library raises on a field it cannot
// hold: only that connection ends, and every I/O thread goes on serving.
TEST_F(HttpServerTest, AnExceptionOfTheHttpLibraryEndsOnlyItsConnection) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.MaxHeaderSize = 1u << 20;
  Start(settings);
  for (int i = 0; i < 2 * settings.IoThreads + 1; ++i) {
    RawSocket s(port_);
    s.Send(Chunked("X-T: " + std::string(70000, 't') + "\r\n"));
    EXPECT_TRUE(s.WaitClosed(5000)) << i;
    EXPECT_EQ(Request("GET /echo HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Path: /echo") << i;
  }
}

TEST_F(HttpServerTest, BodyLongerThanAnnouncedIsTakenAsTheNextRequest) {
  Start();
  RawSocket s(port_);
  ASSERT_TRUE(s.Send("POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nabEXTRA BYTES\r\n\r\n"));
  EXPECT_EQ(s.ReadAnswer().body, "POST /echo? ab");
  EXPECT_EQ(s.ReadAnswer().status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(s.WaitClosed(5000));
}

TEST_F(HttpServerTest, ClientDribblingBytesIsClosedAfterTheHeaderTimeout) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.HeaderTimeout = std::chrono::milliseconds(300);
  Start(settings);
  RawSocket s(port_);
  const std::string request = "POST /echo HTTP/1.1\r\nX-Slow: " + std::string(200, 'z');
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    // One byte per step, always faster than the time-out: only the header deadline ends it.
    if (!s.Send(request.substr(i, 1))) break;
    closed = s.WaitClosed(50);
  }
  EXPECT_TRUE(closed || s.WaitClosed(5000));
  EXPECT_EQ(Request("GET /echo HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Path: /echo");
}

TEST_F(HttpServerTest, IdleConnectionIsClosedAfterTheIdleTimeout) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.IdleTimeout = std::chrono::milliseconds(200);
  Start(settings);
  RawSocket s(port_);
  ASSERT_TRUE(s.Send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(s.ReadAnswer().complete);
  EXPECT_TRUE(s.WaitClosed(5000));
}

TEST_F(HttpServerTest, SurvivesAThousandConnectionsOpenedAndDropped) {
  Start();
  for (int i = 0; i < 1000; ++i) {
    RawSocket s(port_);
    if (i % 3 == 1) s.Send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial");
    if (i % 3 == 2) s.Send("GET /ec");
  }
  EXPECT_EQ(Request("GET /echo HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Path: /echo");
  for (int i = 0; i < 500 && server_->ConnectionCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_EQ(connects_.load(), 1001);
  EXPECT_EQ(disconnects_.load(), 1001);
}

TEST_F(HttpServerTest, SlowHandlerDoesNotStallOtherClients) {
  Start();
  RawSocket slow(port_);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\n\r\n"));
  handler_.WaitSlow(1);
  EXPECT_EQ(Request("GET /echo HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Path: /echo");
  handler_.Release();
  EXPECT_EQ(slow.ReadAnswer().body, "GET /slow? ");
}

// A handler that starts on the I/O thread hands what may block to the pool:
// more such requests than there are I/O threads wait there while every other
// client is served, and each answer comes whole once its rest has run.
TEST_F(HttpServerTest, WorkLeftToThePoolDoesNotStallTheIOThreads) {
  const TRtcHttpServerSettings settings = TestSettings();
  Start(settings);
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (int i = 0; i < 2 * settings.IoThreads + 1; ++i) {
    slow.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(slow.back()->Send("POST /here-slow HTTP/1.1\r\nContent-Length: 1\r\n\r\n" + std::to_string(i)));
  }
  handler_.WaitSlow(2 * settings.IoThreads + 1);
  for (int i = 0; i < 2 * settings.IoThreads + 1; ++i) {
    RawSocket quick(port_);
    ASSERT_TRUE(quick.Send("POST /here HTTP/1.1\r\nContent-Length: 1\r\n\r\nq"));
    EXPECT_EQ(quick.ReadAnswer().body, "io q") << i;
    EXPECT_EQ(Request("GET /echo HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Path: /echo") << i;
  }
  handler_.Release();
  for (int i = 0; i < 2 * settings.IoThreads + 1; ++i) {
    EXPECT_EQ(slow[i]->ReadAnswer().body, "io " + std::to_string(i) + " then pool") << i;
  }
}

// Rests of one lane hold at most LaneThreads workers; the others wait in the
// lane without a thread, while other requests and other lanes are served,
// and each is answered in turn. Rests still waiting when their connections
// are dropped are never run.
TEST_F(HttpServerTest, ALanesRestsHoldOnlyItsShareOfTheWorkers) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.Threads = 4;
  settings.LaneThreads = 2;
  Start(settings);
  std::vector<std::unique_ptr<RawSocket>> lane;
  for (int i = 0; i < 6; ++i) {
    lane.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(lane.back()->Send("POST /lane HTTP/1.1\r\nContent-Length: 1\r\n\r\na"));
  }
  handler_.WaitSlow(2);
  RawSocket other_lane(port_);
  ASSERT_TRUE(other_lane.Send("POST /lane HTTP/1.1\r\nContent-Length: 1\r\n\r\nb"));
  handler_.WaitSlow(3);
  EXPECT_EQ(Request("GET /echo HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Path: /echo")
      << "a worker is left for everybody else";
  handler_.Release();
  for (auto& s : lane) EXPECT_EQ(s->ReadAnswer().body, "lane a");
  EXPECT_EQ(other_lane.ReadAnswer().body, "lane b");
  EXPECT_EQ(handler_.MaxInLane(), 3) << "two of lane a, one of lane b";
}

TEST_F(HttpServerTest, RestsWaitingInALaneAreDroppedWithTheirConnections) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.LaneThreads = 1;
  Start(settings);
  std::vector<std::unique_ptr<RawSocket>> lane;
  for (int i = 0; i < 4; ++i) {
    lane.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(lane.back()->Send("POST /lane HTTP/1.1\r\nContent-Length: 1\r\n\r\na"));
  }
  handler_.WaitSlow(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the others are in the lane by now
  server_->StopListen();
  for (auto& s : lane) EXPECT_TRUE(s->WaitClosed(5000));
  handler_.Release();
  server_.reset();  // waits for every request: none is left hanging
  EXPECT_EQ(handler_.LaneRuns(), 1) << "only the rest that ran before the stop";
}

// True once `done` holds (checked for 5 s at most).
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A client that hangs up while its request is handled has gone: a rest that
// runs learns it (Abandoned) and ends, one that waits in its lane never runs
// and lets go of its session at once, and the lane's place passes on. The
// bytes of a next request sent meanwhile are no hang-up: both requests are
// answered in turn.
TEST_F(HttpServerTest, AClientThatHangsUpLeavesNoWorkBehind) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.LaneThreads = 1;
  Start(settings);
  RawSocket next_request(port_);
  ASSERT_TRUE(next_request.Send("POST /lane HTTP/1.1\r\nContent-Length: 1\r\n\r\np"));
  handler_.WaitSlow(1);
  ASSERT_TRUE(next_request.Send("GET /echo HTTP/1.1\r\n\r\n"));

  auto running = std::make_unique<RawSocket>(port_);
  ASSERT_TRUE(running->Send("GET /lane-watch HTTP/1.1\r\n\r\n"));
  handler_.WaitSlow(2);
  auto waiting = std::make_unique<RawSocket>(port_);
  ASSERT_TRUE(waiting->Send("GET /lane-watch HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(Eventually([&] { return server_->Sessions().InUseCount() == 2; })) << "each holds its session";

  waiting.reset();
  EXPECT_TRUE(Eventually([&] { return server_->Sessions().InUseCount() == 1; }))
      << "the session of the request that waited is let go";
  running.reset();
  EXPECT_TRUE(Eventually([&] { return handler_.saw_gone_.load() == 1; })) << "the running rest learns it";
  EXPECT_TRUE(Eventually([&] { return server_->Sessions().InUseCount() == 0; }));
  EXPECT_EQ(handler_.watch_runs_.load(), 1) << "the rest that waited never ran";

  handler_.Release();
  EXPECT_EQ(next_request.ReadAnswer().body, "lane p");
  EXPECT_EQ(next_request.ReadAnswer().body, "GET /echo? ");
  RawSocket after(port_);
  ASSERT_TRUE(after.Send("GET /lane-watch HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(after.ReadAnswer().body, "watched") << "the lane's place has passed on";
  EXPECT_EQ(handler_.watch_runs_.load(), 2);
  EXPECT_EQ(handler_.saw_gone_.load(), 1);
}

// An answer held back goes out no sooner than its request asked (the
// delays asked add up) and holds no worker meanwhile: the one worker answers
// another request at once. A client that hangs up meanwhile, or a stop,
// ends the wait, and nothing is sent.
TEST_F(HttpServerTest, AnAnswerHeldBackHoldsNoWorkerAndEndsWithItsClient) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.Threads = 1;
  Start(settings);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  RawSocket held(port_);
  ASSERT_TRUE(held.Send("POST /echo-delay HTTP/1.1\r\nContent-Length: 4\r\n\r\n2000"));
  EXPECT_EQ(Request("GET /echo HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Path: /echo");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000)) << "answered while the other answer is held";
  EXPECT_EQ(held.ReadAnswer().body, "POST /echo-delay? 2000");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2000));

  auto gone = std::make_unique<RawSocket>(port_);
  ASSERT_TRUE(gone->Send("POST /echo-delay HTTP/1.1\r\nContent-Length: 5\r\n\r\n60000"));
  EXPECT_TRUE(Eventually([&] { return handler_.delayed_.load() == 2 && server_->ConnectionCount() == 2; }));
  gone.reset();
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 1; })) << "the hang-up ends the wait";

  RawSocket stopped(port_);
  ASSERT_TRUE(stopped.Send("POST /echo-delay HTTP/1.1\r\nContent-Length: 5\r\n\r\n60000"));
  EXPECT_TRUE(Eventually([&] { return handler_.delayed_.load() == 3; }));
  server_->StopListen();
  EXPECT_TRUE(stopped.WaitClosed(5000)) << "the stop ends the wait";
  EXPECT_EQ(stopped.Pending(), "") << "and the answer is never sent";
}

// Handlers running one at a time never start on an I/O thread.
TEST_F(HttpServerTest, WithoutMultiThreadingEveryRequestRunsOnThePool) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.MultiThreaded = false;
  Start(settings);
  RawSocket s(port_);
  ASSERT_TRUE(s.Send("POST /here HTTP/1.1\r\nContent-Length: 1\r\n\r\na"));
  EXPECT_EQ(s.ReadAnswer().body, "pool a");
}

TEST_F(HttpServerTest, ListenEventsAndRefusedPort) {
  Start();
  EXPECT_TRUE(server_->isListening());
  EXPECT_EQ(listen_starts_.load(), 1);
  server_->Listen();  // already listening: nothing happens
  EXPECT_EQ(listen_starts_.load(), 1);

  TRtcHttpServerSettings same_port = TestSettings();
  same_port.ServerPort = port_;
  TRtcHttpServer second(same_port);
  std::atomic<int> errors{0};
  TRtcHttpServerEvents events;
  events.OnListenError = [&](TRtcHttpServer&, const std::exception&) { ++errors; };
  second.SetEvents(events);
  EXPECT_THROW(second.Listen(), rtl::EOSError);
  EXPECT_EQ(errors.load(), 1);
  EXPECT_FALSE(second.isListening());

  server_->StopListen();
  EXPECT_FALSE(server_->isListening());
  EXPECT_EQ(listen_stops_.load(), 1);
  EXPECT_THROW(RawSocket s(port_), std::runtime_error);
}

TEST_F(HttpServerTest, ListensAgainWhenTheListeningSocketIsLost) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.ListenRestartDelay = std::chrono::milliseconds(20);
  Start(settings);
  // Find our listening socket among the process's descriptors and break it the way
  // a failing network stack would.
  int listener = -1;
  for (int fd = 0; fd < 4096 && listener < 0; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int accepting = 0;
    socklen_t alen = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port_ && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 &&
        accepting) {
      listener = fd;
    }
  }
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  for (int i = 0; i < 500 && listen_starts_.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listen_starts_.load(), 2);
  EXPECT_GE(listen_stops_.load(), 1);
  EXPECT_TRUE(server_->isListening());
  EXPECT_EQ(Request("GET /echo HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Path: /echo");
}

// Listening again right after a stop keeps the new listening socket: the
// accept that the stop cancelled is not taken for the loss of the new one
// (which would stop it again and listen once more a moment later).
TEST_F(HttpServerTest, ListeningAgainRightAfterAStopKeepsTheNewSocket) {
  Start();
  constexpr int kCycles = 100;
  for (int i = 0; i < kCycles; ++i) {
    server_->StopListen();
    server_->Listen();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // any cancelled accept has come back by now
  EXPECT_EQ(listen_stops_.load(), kCycles);
  EXPECT_EQ(listen_starts_.load(), kCycles + 1);
  EXPECT_TRUE(server_->isListening());
  EXPECT_EQ(Request("GET /echo HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Path: /echo");
}

TEST_F(HttpServerTest, DisconnectDropsOpenConnections) {
  Start();
  RawSocket s(port_);
  ASSERT_TRUE(s.Send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(s.ReadAnswer().complete);
  server_->Disconnect();
  EXPECT_TRUE(s.WaitClosed(5000));
  EXPECT_TRUE(server_->isListening());
}

TEST(RtcWorkerPool, StartsThreadsOnDemandUpToItsBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  {
    TRtcWorkerPool pool(2);
    for (int i = 0; i < 5; ++i) {
      pool.Post([&, released] {
        released.wait();
        ++done;
      });
    }
    EXPECT_EQ(pool.ThreadCount(), 2u);
    release.set_value();
  }
  EXPECT_EQ(done.load(), 5) << "every queued task runs before the pool is gone";
}

// Tasks of one lane run at most the lane bound at once; the others wait in the
// lane holding no thread, while tasks of other lanes and without a lane run.
TEST(RtcWorkerPool, ALanesTasksRunAFewAtATime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  int running = 0;
  int most = 0;
  int done = 0;
  std::atomic<int> others{0};
  {
    TRtcWorkerPool pool(8, 2);
    for (int i = 0; i < 5; ++i) {
      pool.Post(
          [&, released] {
            {
              std::lock_guard lock(mutex);
              most = std::max(most, ++running);
            }
            released.wait();
            std::lock_guard lock(mutex);
            --running;
            ++done;
          },
          "a");
    }
    EXPECT_EQ(pool.LaneRunning("a"), 2u);
    EXPECT_EQ(pool.LaneWaiting("a"), 3u);
    pool.Post([&] { ++others; });
    pool.Post([&] { ++others; }, "b");
    for (int i = 0; i < 1000 && others.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(others.load(), 2) << "the other tasks ran meanwhile";
    EXPECT_LE(pool.ThreadCount(), 4u) << "the waiting tasks hold no thread";
    release.set_value();
  }
  EXPECT_EQ(done, 5) << "each waiting task ran in turn";
  EXPECT_EQ(most, 2);
}

// Work on the pool gives way to the I/O threads: every worker, also one that
// a worker started, runs a fixed step nicer than the thread that made the pool.
TEST(WorkerPool, WorkersRunNicerThanTheirMaker) {
  const int maker = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  const int expected = std::min(maker + TRtcWorkerPool::kWorkerNiceness, 19);
  std::promise<int> outer_nice;
  std::promise<int> inner_nice;
  std::shared_future<int> inner = inner_nice.get_future().share();
  {
    TRtcWorkerPool pool(2);
    pool.Post([&] {
      outer_nice.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
      // Held until the second task runs, so that one needs a thread of its own.
      pool.Post([&] { inner_nice.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))); });
      inner.wait();
    });
    inner.wait();  // before the pool goes: a pool being destroyed starts no thread
  }
  EXPECT_EQ(outer_nice.get_future().get(), expected);
  EXPECT_EQ(inner.get(), expected) << "a worker's worker is not nicer still";
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), maker) << "the maker keeps its own";
}

// Reports of bounds that bit, as the server's OnLimit gives them.
class LimitLog {
 public:
  void Attach(TRtcHttpServerEvents& events) {
    events.OnLimit = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(text);
    };
  }
  bool Has(const std::string& part) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class HttpServerBoundsTest : public HttpServerTest {
 protected:
  void StartLogged(TRtcHttpServerSettings settings) {
    server_ = std::make_unique<TRtcHttpServer>(settings);
    TRtcHttpServerEvents events;
    log_.Attach(events);
    server_->SetEvents(events);
    server_->AddHandler(handler_);
    server_->Listen();
    port_ = server_->LocalPort();
  }
  // Waits until the server holds `count` connections (at most 5 s).
  bool AwaitConnections(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (server_->ConnectionCount() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  LimitLog log_;
};

TEST_F(HttpServerBoundsTest, ConnectionsAreCappedPerAddressAndInAll) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.MaxConnectionsPerAddress = 3;
  settings.MaxConnections = 5;
  StartLogged(settings);
  const std::string get = "GET /echo HTTP/1.1\r\n\r\n";
  std::vector<std::unique_ptr<RawSocket>> held;
  const auto hold = [&](const char* from) {
    held.push_back(std::make_unique<RawSocket>(port_, from));
    ASSERT_TRUE(held.back()->Send(get));
    ASSERT_TRUE(held.back()->ReadAnswer().complete) << from;
  };
  const auto expect_refused = [&](const char* from, const char* why) {
    RawSocket refused(port_, from);
    refused.Send(get);
    EXPECT_TRUE(refused.WaitClosed(5000)) << why;
    EXPECT_EQ(refused.Pending(), "") << why;
  };
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"}) hold(from);
  expect_refused("127.0.0.1", "a fourth from one address");
  hold("127.0.0.2");
  expect_refused("127.0.0.3", "a sixth in all");
  EXPECT_TRUE(log_.Has("The address 127.0.0.1 holds 3 connections"));
  EXPECT_TRUE(log_.Has("The server holds 5 connections"));

  held.front().reset();
  ASSERT_TRUE(AwaitConnections(4));
  RawSocket again(port_);
  again.Send(get);
  EXPECT_TRUE(again.ReadAnswer().complete) << "a place that came free is taken again";
}

// A body that trickles at a fifth of the minimum is cut, its length told or
// not (chunked).
TEST_F(HttpServerBoundsTest, ABodySlowerThanTheMinimumRateIsCut) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.MinBodyRate = 1000;
  settings.BodyRateGrace = std::chrono::milliseconds(300);
  StartLogged(settings);
  struct Case {
    const char* name;
    const char* head;
    std::string piece;  // 10 bytes of the body, framed as the head says
  };
  const std::string ten(10, 'x');
  const Case cases[] = {
      {"plain", "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", ten},
      {"chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r\n" + ten + "\r\n"},
  };
  for (const Case& c : cases) {
    RawSocket slow(port_);
    ASSERT_TRUE(slow.Send(c.head)) << c.name;
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // 10 bytes every 50 ms: 200 bytes a second, a fifth of the minimum.
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      if (!slow.Send(c.piece)) break;
      closed = slow.WaitClosed(50);
    }
    EXPECT_TRUE(closed || slow.WaitClosed(5000)) << c.name;
    std::printf("[ figures  ] a %s body cut after %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
  }
  EXPECT_TRUE(log_.Has("A request body from 127.0.0.1 came too slowly (the minimum is 1000 bytes a second)"));

  RawSocket fast(port_);
  const std::string body(200000, 'f');
  ASSERT_TRUE(fast.Send("POST /echo HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + body));
  EXPECT_EQ(fast.ReadAnswer().body, "POST /echo? " + body) << "a body at speed is taken";
}

// The windows of the minimum rate, step by step: a body that moves less than
// its share in the first window after the grace time is due at that
// window's end, whether its length is told or not (a chunked body's rest is
// unknown); one that moves its share, or all that is left, starts the next.
TEST(RtcRateWindow, EachWindowAfterTheGraceMustMoveItsShare) {
  using Clock = TRtcRateWindow::Clock;
  constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
  struct Step {
    int at_ms;
    std::uint64_t moved;
    std::uint64_t left;
    int due_ms;  // the end of the window under way
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A grace time of 1 s and 1000 bytes a second: 1000 bytes a window.
  const Case cases[] = {
      {"a plain body that trickles", {{500, 10, 99990, 2000}, {1500, 11, 99989, 2000}, {1900, 12, 99988, 2000}}},
      {"a chunked body that trickles", {{500, 10, kUnknown, 2000}, {1500, 11, kUnknown, 2000}, {1900, 12, kUnknown, 2000}}},
      {"a chunked body that moves its share", {{500, 10, kUnknown, 2000}, {1500, 1010, kUnknown, 2500}, {2400, 2009, kUnknown, 2500}}},
      {"a plain body whose rest is below the share", {{500, 10, 5, 2000}, {1500, 15, 0, 2500}}},
      {"nothing moved in the grace time", {{1200, 999, kUnknown, 2000}, {1300, 1000, kUnknown, 2300}}},
  };
  const Clock::time_point start{};
  for (const Case& c : cases) {
    TRtcRateWindow window;
    window.Start(start, std::chrono::milliseconds(1000), 1000);
    for (const Step& step : c.steps) {
      const auto due = window.Update(start + std::chrono::milliseconds(step.at_ms), step.moved, step.left);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(due - start).count(), step.due_ms)
          << c.name << ", at " << step.at_ms << " ms";
    }
  }
}

// What the server's budget holds, once it has settled on `expected` (at most 5 s).
bool AwaitInUse(TRtcHttpServer& server, std::uint64_t expected) {
  for (int i = 0; i < 500; ++i) {
    if (server.Budget().InUse() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(HttpServerBoundsTest, AnAnswerHoldsItsMemoryUntilTheClientHasTakenIt) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.MaxInFlight = 12u << 20;
  settings.InFlightWait = std::chrono::milliseconds(300);
  StartLogged(settings);
  RawSocket reader(port_);
  ASSERT_TRUE(reader.Send("GET /echo-big HTTP/1.1\r\n\r\n"));
  // The client reads nothing yet: the answer waits, charged.
  for (int i = 0; i < 500 && server_->Budget().InUse() < kBigAnswer; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(server_->Budget().InUse(), kBigAnswer);

  RawSocket refused(port_);
  ASSERT_TRUE(refused.Send("GET /echo-big HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(refused.ReadAnswer().status_line, "HTTP/1.1 503 Service Unavailable")
      << "no room for a second answer while the first is not taken";
  EXPECT_TRUE(log_.Has("The memory for requests in progress is used up (12582912 bytes): an answer to 127.0.0.1 "
                       "was refused"));
  RawSocket small(port_);
  ASSERT_TRUE(small.Send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(small.ReadAnswer().complete) << "a small answer is served meanwhile";

  EXPECT_EQ(reader.ReadAnswer().body, std::string(kBigAnswer, 'b'));
  EXPECT_TRUE(AwaitInUse(*server_, 0)) << "given back once taken; held: " << server_->Budget().InUse();
  ASSERT_TRUE(refused.Send("GET /echo-big HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(refused.ReadAnswer().body.size(), kBigAnswer) << "the memory came back";
}

TEST_F(HttpServerBoundsTest, AnAnswerTakenSlowerThanTheMinimumRateIsCut) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.MinBodyRate = 100000;
  settings.BodyRateGrace = std::chrono::milliseconds(500);
  StartLogged(settings);
  RawSocket idle(port_);
  ASSERT_TRUE(idle.Send("GET /echo-big HTTP/1.1\r\n\r\n"));
  // Nothing is read: whatever the socket buffers took in the grace time, the
  // answer then stands still.
  const auto start = std::chrono::steady_clock::now();
  while (!log_.Has("taken too slowly") && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(log_.Has("An answer to 127.0.0.1 was taken too slowly (the minimum is 100000 bytes a second); the "
                       "connection was closed"));
  EXPECT_TRUE(AwaitInUse(*server_, 0)) << "its memory given back; held: " << server_->Budget().InUse();
  EXPECT_TRUE(idle.WaitClosed(5000));
  EXPECT_LT(idle.Pending().size(), kBigAnswer) << "the answer was cut short";

  RawSocket fast(port_);
  ASSERT_TRUE(fast.Send("GET /echo-big HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(fast.ReadAnswer().body.size(), kBigAnswer) << "a client that reads is served whole";
}

TEST_F(HttpServerBoundsTest, BodiesTakeTheirMemoryFromOneBudget) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.MaxInFlight = 2u << 20;
  settings.InFlightWait = std::chrono::milliseconds(300);
  StartLogged(settings);
  const auto post = [](const char* path, std::size_t size) {
    return std::string("POST ") + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'm');
  };
  // A request held by its handler keeps its body's memory.
  RawSocket holder(port_);
  ASSERT_TRUE(holder.Send(post("/slow", 1500000)));
  handler_.WaitSlow(1);
  EXPECT_GE(server_->Budget().InUse(), 1500000u);

  RawSocket refused(port_);
  refused.Send(post("/echo", 1000000));
  EXPECT_EQ(refused.ReadAnswer().status_line, "HTTP/1.1 503 Service Unavailable")
      << "no room, even after a short wait";
  EXPECT_TRUE(log_.Has("The memory for requests in progress is used up (2097152 bytes)"));
  RawSocket too_big(port_);
  too_big.Send(post("/echo", 3000000));
  EXPECT_EQ(too_big.ReadAnswer().status_line, "HTTP/1.1 503 Service Unavailable") << "more than the whole budget";

  handler_.Release();
  EXPECT_TRUE(holder.ReadAnswer().complete);
  RawSocket after(port_);
  after.Send(post("/echo", 1000000));
  EXPECT_EQ(after.ReadAnswer().status_line, "HTTP/1.1 200 OK") << "the memory came back";
  holder.Send("GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(holder.ReadAnswer().complete);
  EXPECT_EQ(server_->Budget().InUse(), 0u);
}

// Waits up to `limit` for `done`; its last answer.
bool AwaitTrue(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A body sent at once and then trickled, and an answer taken at speed and
// then left: every window of the grace time must move the rate's share, so a
// burst buys one window. (Measured from the start, as before, the 400 KB
// bought 40 s, and what the client took of the answer past the grace time,
// some 300 KB, 30 s.)
TEST_F(HttpServerBoundsTest, ABurstBuysOneWindowOfTheMinimumRate) {
  using Clock = std::chrono::steady_clock;
  TRtcHttpServerSettings settings = TestSettings();
  settings.MinBodyRate = 10000;
  settings.BodyRateGrace = std::chrono::milliseconds(1000);
  StartLogged(settings);

  RawSocket body(port_);
  ASSERT_TRUE(body.Send("POST /echo HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n" + std::string(400000, 'x')));
  const auto sent = Clock::now();
  bool cut = false;
  // Then 100 bytes every 50 ms: a fifth of the minimum.
  while (!cut && Clock::now() - sent < std::chrono::seconds(8)) {
    if (!body.Send(std::string(100, 'x'))) break;
    cut = body.WaitClosed(50);
  }
  cut = cut || body.WaitClosed(0);
  const auto body_cut_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  EXPECT_TRUE(cut) << "the trickle after the burst is cut; it ran " << body_cut_ms << " ms";
  EXPECT_TRUE(log_.Has("A request body from 127.0.0.1 came too slowly (the minimum is 10000 bytes a second)"));

  // A small receive buffer, so that the answer stands still once the client
  // stops. The client takes what has come every 50 ms (up to 1.3 MB a
  // second) until past the grace time, then nothing more.
  RawSocket answer(port_, nullptr, 5000, 64 * 1024);
  ASSERT_TRUE(answer.Send("GET /echo-big HTTP/1.1\r\n\r\n"));
  const auto asked = Clock::now();
  while (Clock::now() - asked < std::chrono::milliseconds(1300)) {
    ASSERT_TRUE(answer.ReadAtLeast(answer.Pending().size() + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto stopped = Clock::now();
  EXPECT_TRUE(AwaitTrue([&] { return log_.Has("taken too slowly"); }, std::chrono::seconds(8)));
  const auto answer_cut_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
  EXPECT_TRUE(answer.WaitClosed(5000));
  EXPECT_LT(answer.Pending().size(), kBigAnswer) << "the answer was cut short";
  EXPECT_TRUE(AwaitInUse(*server_, 0)) << "its memory given back; held: " << server_->Budget().InUse();
  std::printf("[ figures  ] cut %lld ms after the body's burst, %lld ms after the answer's\n",
              static_cast<long long>(body_cut_ms), static_cast<long long>(answer_cut_ms));

  RawSocket fast(port_);
  const std::string whole(200000, 'f');
  ASSERT_TRUE(fast.Send("POST /echo HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + whole));
  EXPECT_EQ(fast.ReadAnswer().body, "POST /echo? " + whole) << "a body at speed is taken";
}

// Bodies that no logged-on user sends: charged as they arrive, and beyond
// their first 16 KiB only from an eighth of the budget, so that however many
// of them there are a logged-on user's body and a small one find room.
// (Before, a byte of an announced megabyte held a megabyte, and a few such
// connections held the whole budget.)
TEST_F(HttpServerBoundsTest, BodiesWithoutALogonAreChargedAsTheyArriveAndWithinTheirShare) {
  TRtcHttpServerSettings settings = TestSettings();
  settings.MaxInFlight = 8u << 20;  // of which 1 MiB for bodies without a logon
  settings.InFlightWait = std::chrono::milliseconds(300);
  StartLogged(settings);
  constexpr int kSenders = 40;
  constexpr std::uint64_t kSmallPart = 16 * 1024;
  std::vector<std::unique_ptr<RawSocket>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(senders.back()->Send("POST /echo-prelogon HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nx"));
  }
  // Each holds room for one read once its byte is there.
  EXPECT_TRUE(AwaitTrue([&] { return server_->Budget().InUse() >= kSenders * 4096u; }, std::chrono::seconds(5)));
  const std::uint64_t one_byte_each = server_->Budget().InUse();
  EXPECT_LE(one_byte_each, kSenders * kSmallPart) << "a byte of a megabyte holds no more than room for a read";
  EXPECT_EQ(server_->PreLogonBodies().InUse(), 0u);

  // 100 KB more each: together more than their share.
  for (auto& sender : senders) sender->Send(std::string(100000, 'p'));
  EXPECT_TRUE(AwaitTrue([&] { return log_.Has("The memory for request bodies without a logon is used up (1048576 bytes)"); },
                        std::chrono::seconds(5)));
  EXPECT_LE(server_->PreLogonBodies().InUse(), 1u << 20);
  EXPECT_LE(server_->Budget().InUse(), (1u << 20) + kSenders * kSmallPart);

  RawSocket user(port_);
  const std::string large(4u << 20, 'u');
  ASSERT_TRUE(user.Send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large));
  const nettest::RawAnswer user_answer = user.ReadAnswer();
  EXPECT_EQ(user_answer.status_line, "HTTP/1.1 200 OK") << "a logged-on user's body finds room";
  EXPECT_EQ(user_answer.body.size(), large.size() + 12);
  RawSocket small(port_);
  ASSERT_TRUE(small.Send("POST /echo-prelogon HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 's')));
  EXPECT_EQ(small.ReadAnswer().status_line, "HTTP/1.1 200 OK") << "so does a small body without a logon";
  std::printf("[ figures  ] %d bodies without a logon: %llu bytes held after a byte each, %llu of the share's "
              "%llu after 100 KB each\n",
              kSenders, static_cast<unsigned long long>(one_byte_each),
              static_cast<unsigned long long>(server_->PreLogonBodies().InUse()),
              static_cast<unsigned long long>(server_->PreLogonBodies().Limit()));

  senders.clear();
  EXPECT_TRUE(AwaitInUse(*server_, 0)) << "held: " << server_->Budget().InUse();
  EXPECT_EQ(server_->PreLogonBodies().InUse(), 0u);
}

}  // namespace
}  // namespace twp::platform::rtc
