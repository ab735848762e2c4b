// The server module over real sockets: every recorded raw probe gets the
// recorded answer, and the session rules (binding, one request at a time,
// events, closing) hold.
#include "platform/rtc/RtcServerModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rtc/RtcCompression.h"
#include "platform/rtc/RtcDataProvider.h"
#include "platform/rtc/RtcTestVectors.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/rtc/RtcTestFunctions_test.h"

namespace twp::platform::rtc {
namespace {

using nettest::MaskSessionIds;
using nettest::RawSocket;
using nettest::TestServer;
using nettest::Unescape;

std::vector<std::string> HeadLines(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    lines.push_back(MaskSessionIds(head.substr(pos, end == std::string::npos ? std::string::npos : end - pos)));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return lines;
}

std::string Inflate(std::string_view zlib) {
  std::string out;
  EXPECT_TRUE(RtcZlibInflate(zlib, 1 << 20, out));
  return out;
}

TEST(RtcServerModuleProbes, EveryRecordedProbeGetsTheRecordedAnswer) {
  TestServer plain(nettest::PlainModuleSettings());
  TestServer forced;  // encryption 16 forced, compression fast: the defaults
  const testing::Json probes = testing::ReadJsonFile(std::string(TWP_VECTORS_DIR) + "/http_probes.json");
  ASSERT_GT(probes.items.size(), 20u);
  for (const testing::Json& probe : probes.items) {
    const std::string name = probe["case"].Latin1();
    SCOPED_TRACE(name);
    const bool encrypted = probe["server"].Latin1().rfind("encryption", 0) == 0;
    RawSocket socket(encrypted ? forced.Port() : plain.Port());
    ASSERT_TRUE(socket.Send(Unescape(probe["request"].Latin1())));
    const auto answer = socket.ReadAnswer();
    ASSERT_TRUE(answer.complete);

    const std::string recorded = Unescape(probe["response"].Latin1());
    const std::size_t split = recorded.find("\r\n\r\n");
    const std::string recorded_head = recorded.substr(0, split);
    const std::string recorded_body = recorded.substr(split + 4);

    if (name == "two_calls_long_answers_compressed_separately") {
      // The platform's server compresses each answer on its own, which its clients
      // cannot read back; ours compresses the answers together, once.
      EXPECT_EQ(HeadLines(answer.head)[0], "HTTP/1.1 200 OK");
      ASSERT_FALSE(answer.body.empty());
      EXPECT_EQ(answer.body.back(), '\0');
      const std::size_t first_end = recorded_body.find(std::string("\0\x78\x01", 3));  // 00, then the next zlib header
      const std::string expected = Inflate(std::string_view(recorded_body).substr(0, first_end)) +
                                   Inflate(std::string_view(recorded_body).substr(first_end + 1,
                                                                                  recorded_body.size() - first_end - 2));
      EXPECT_EQ(Inflate(std::string_view(answer.body).substr(0, answer.body.size() - 1)), expected);
      continue;
    }
    EXPECT_EQ(HeadLines(answer.head), HeadLines(recorded_head));
    EXPECT_EQ(MaskSessionIds(answer.body), MaskSessionIds(recorded_body));
    const bool closes = recorded_head.find("Connection: close") != std::string::npos;
    EXPECT_EQ(socket.WaitClosed(closes ? 5000 : 20), closes);
  }
}

TEST(RtcServerModule, PathMustMatchExactly) {
  TestServer server(nettest::PlainModuleSettings());
  for (const char* path : {"/test", "/TEST/x", "/TESTX", "/"}) {
    RawSocket socket(server.Port());
    socket.Send(std::string("POST ") + path + " HTTP/1.1\r\nContent-Length: 18\r\n\r\nFC=get;RE=1;v:I=1;");
    EXPECT_TRUE(socket.WaitClosed(5000)) << path;
    EXPECT_EQ(socket.Pending(), "") << path << ": nothing claims it, nothing is answered";
  }
}

std::string Post(std::uint16_t port, const std::string& query, const std::string& body, const char* from = nullptr,
                 const std::string& extra_headers = "") {
  RawSocket socket(port, from);
  socket.Send("POST /TEST" + query + " HTTP/1.1\r\n" + extra_headers + "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto answer = socket.ReadAnswer();
  return answer.head + "\r\n\r\n" + answer.body;
}

std::string NewSession(std::uint16_t port, const std::string& extra_headers = "") {
  const std::string answer = Post(port, "?ID=NEW", "FC=sess;RE=0;", nullptr, extra_headers);
  const std::size_t at = answer.find("Set-Cookie: ID=");
  return at == std::string::npos ? std::string() : answer.substr(at + 15, 32);
}

TEST(RtcServerModule, SessionIsBoundToTheAddressAndForwardingHeaderThatOpenedIt) {
  TestServer server(nettest::PlainModuleSettings());
  const std::string id = NewSession(server.Port());
  ASSERT_EQ(id.size(), 32u);
  const std::string query = "?ID=" + id;
  EXPECT_EQ(Post(server.Port(), query, "FC=get;RE=1;v:I=1;", "127.0.0.2"),
            "HTTP/1.1 410 Session not found\r\nContent-Length: 0\r\n\r\n")
      << "another client address";
  EXPECT_EQ(Post(server.Port(), query, "FC=get;RE=1;v:I=1;", nullptr, "X-Forwarded-For: 10.1.1.1\r\n"),
            "HTTP/1.1 410 Session not found\r\nContent-Length: 0\r\n\r\n")
      << "a forwarding header the session was not opened with";
  EXPECT_EQ(Post(server.Port(), query, "FC=get;RE=1;v:I=1;"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nI=1;");

  const std::string proxied = NewSession(server.Port(), "X-Forwarded-For: 10.1.1.1\r\n");
  EXPECT_EQ(Post(server.Port(), "?ID=" + proxied, "FC=get;RE=1;v:I=1;", nullptr, "X-Forwarded-For: 10.1.1.2\r\n"),
            "HTTP/1.1 410 Session not found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Post(server.Port(), "?ID=" + proxied, "FC=get;RE=1;v:I=1;", nullptr, "X-Forwarded-For: 10.1.1.1\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nI=1;");
}

// A module whose "wait" function (marked long) blocks until released, to
// hold a session in use; "where" (marked quick) and "elsewhere" (not) answer
// whether they ran on an I/O thread; "grow" (marked as growing long) takes
// "n" KiB of its answer's memory and answers n. A session's long calls run
// in the lane that "lane" kept in it (parameter "v"; none until then).
// "keyed" blocks as "wait" does, in a lane of its own that each call names
// ("k:" and its parameter "k"; none without it). "close" closes the session.
class BlockingServer {
 public:
  explicit BlockingServer(TRtcHttpServerSettings settings = TestServer::DefaultHttpSettings(),
                          TRtcServerModuleSettings module = nettest::PlainModuleSettings())
      : module_(std::move(module)), server_(settings) {
    wait_.OnExecute = [this](TRtcRequestContext& sender, TRtcFunctionInfo&, TRtcValue& result) {
      Block(LaneOf(sender), sender.HeldLane());
      result.setBoolean(true);
    };
    wait_.Long = true;
    wait_.SetParentGroup(&group_);
    keyed_.OnExecute = [this](TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
      Block("k:" + param.asText("k"), sender.HeldLane());
      result.setBoolean(true);
    };
    keyed_.Lane = [](TRtcRequestContext&, TRtcFunctionInfo& param) {
      return param.asText("k").empty() ? std::string() : "k:" + param.asText("k");
    };
    keyed_.SetParentGroup(&group_);
    lane_.OnExecute = [](TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
      sender.Session()->LockValues()->setText("lane", param.asText("v"));
      result.setBoolean(true);
    };
    lane_.SetParentGroup(&group_);
    group_.LongCallLane = [](TRtcRequestContext& sender) { return LaneOf(sender); };
    close_.OnExecute = [](TRtcRequestContext& sender, TRtcFunctionInfo&, TRtcValue& result) {
      sender.Session()->Close();
      result.setBoolean(true);
    };
    close_.SetParentGroup(&group_);
    for (TRtcFunction* where : {&where_, &elsewhere_}) {
      where->OnExecute = [](TRtcRequestContext& sender, TRtcFunctionInfo&, TRtcValue& result) {
        result.setBoolean(sender.OnIoThread());
      };
      where->SetParentGroup(&group_);
    }
    where_.Quick = true;
    grow_.OnExecute = [this](TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
      {
        std::unique_lock lock(mutex_);
        grown_in_.push_back(sender.HeldLane());
        changed_.notify_all();
        if (param.asBoolean("hold")) changed_.wait(lock, [this] { return !holding_growth_; });
      }
      const int n = param.asInteger("n");
      for (int i = 0; i < n; ++i) {
        if (!sender.AnswerMemory().Take(1024)) return result.setException("no room");
      }
      result.setInteger(n);
    };
    grow_.GrowsLong = true;
    grow_.SetParentGroup(&group_);
    module_.SetFunctionGroup(&group_);
    provider_.OnCheckRequest = [](const TRtcRequest& r) { return r.FileName == "/FILE"; };
    provider_.OnDataReceived = [](TRtcRequestContext& ctx) {
      switch (ctx.FindSession(ctx.Request().HeaderText("sid"))) {
        case TRtcSessionLookup::Found:
          ctx.Response().Body = "found " + ctx.Session()->ID();
          break;
        case TRtcSessionLookup::Locked:
          ctx.Response().Body = "locked";
          break;
        case TRtcSessionLookup::NotFound:
          ctx.Response().Body = "not found";
          break;
      }
    };
    TRtcHttpServerEvents events;
    events.OnSessionOpen = [this](const std::shared_ptr<TRtcSession>&) { ++opened_; };
    events.OnSessionClose = [this](const std::shared_ptr<TRtcSession>&) { ++closed_; };
    server_.SetEvents(events);
    server_.AddHandler(module_);
    server_.AddHandler(provider_);
    server_.Listen();
  }
  ~BlockingServer() { Release(); }
  void WaitBlocked(int count = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, count] { return waiting_ >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The most "wait" calls of `lane` that ran at once.
  int Most(const std::string& lane) {
    std::lock_guard lock(mutex_);
    return most_[lane];
  }
  // The lane whose place each run of "grow" held ("": none), and forgets them.
  std::vector<std::string> TakeGrownIn() {
    std::lock_guard lock(mutex_);
    return std::exchange(grown_in_, {});
  }
  // The lane whose place each run of "wait" and "keyed" held ("": none),
  // and forgets them.
  std::vector<std::string> TakeBlockedIn() {
    std::lock_guard lock(mutex_);
    return std::exchange(blocked_in_, {});
  }
  // Waits until "grow" has run `count` times since TakeGrownIn.
  void WaitGrown(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, count] { return grown_in_.size() >= count; });
  }
  // Lets the runs of "grow" with "hold" set go on.
  void ReleaseGrowth() {
    std::lock_guard lock(mutex_);
    holding_growth_ = false;
    changed_.notify_all();
  }
  std::uint16_t Port() const { return server_.LocalPort(); }
  std::atomic<int> opened_{0}, closed_{0};

 private:
  static std::string LaneOf(TRtcRequestContext& sender) {
    return sender.Session() != nullptr ? sender.Session()->LockValues()->asText("lane") : std::string();
  }
  // Counts a call of `lane` while it blocks until released; `held`: the
  // lane whose place it holds.
  void Block(const std::string& lane, const std::string& held) {
    std::unique_lock lock(mutex_);
    blocked_in_.push_back(held);
    ++waiting_;
    most_[lane] = std::max(most_[lane], ++in_wait_[lane]);
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    --in_wait_[lane];
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
  std::map<std::string, int> in_wait_;  // guarded by mutex_
  std::map<std::string, int> most_;     // guarded by mutex_
  std::vector<std::string> grown_in_;   // guarded by mutex_
  std::vector<std::string> blocked_in_;  // guarded by mutex_
  bool holding_growth_ = true;          // guarded by mutex_
  TRtcFunctionGroup group_;
  TRtcFunction lane_{"lane"};
  TRtcFunction wait_{"wait"};
  TRtcFunction keyed_{"keyed"};
  TRtcFunction close_{"close"};
  TRtcFunction where_{"where"};
  TRtcFunction elsewhere_{"elsewhere"};
  TRtcFunction grow_{"grow"};
  TRtcServerModule module_;
  TRtcDataProvider provider_;
  TRtcHttpServer server_;
};

std::string FileRequest(std::uint16_t port, const std::string& sid, const char* from = nullptr) {
  RawSocket socket(port, from);
  socket.Send("GET /FILE HTTP/1.1\r\nsid: " + sid + "\r\n\r\n");
  return socket.ReadAnswer().body;
}

TEST(RtcServerModule, OneRequestAtATimePerSessionForTheModuleAndOtherPaths) {
  BlockingServer server;
  const std::string id = NewSession(server.Port());
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(FileRequest(server.Port(), id), "found " + id) << "other paths find the module's session by id";
  EXPECT_EQ(FileRequest(server.Port(), id, "127.0.0.2"), "not found") << "bound to the client address";
  EXPECT_EQ(FileRequest(server.Port(), "0123456789ABCDEF0123456789ABCDEF"), "not found");

  RawSocket busy(server.Port());
  busy.Send("POST /TEST?ID=" + id + " HTTP/1.1\r\nContent-Length: 13\r\n\r\nFC=wait;RE=0;");
  server.WaitBlocked();
  EXPECT_EQ(Post(server.Port(), "?ID=" + id, "FC=get;RE=1;v:I=1;"),
            "HTTP/1.1 410 Session locked\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(FileRequest(server.Port(), id), "locked");
  server.Release();
  EXPECT_EQ(busy.ReadAnswer().body, "B=T;");
  EXPECT_EQ(FileRequest(server.Port(), id), "found " + id) << "free again once the request ended";
}

// A call runs on the I/O thread that read it up to its first value that calls
// a function not marked quick; that value and the rest run on the pool, and
// the answer keeps the values' order. Blocked calls on the pool hold up no
// quick call.
TEST(RtcServerModule, OnlyQuickFunctionsRunWhereTheCallWasRead) {
  BlockingServer server;
  const std::string id = NewSession(server.Port());
  ASSERT_EQ(id.size(), 32u);
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"FC=where;RE=0;", "B=T;"},
      {"FC=elsewhere;RE=0;", "B=;"},
      {"FC=where;RE=0;FC=elsewhere;RE=0;FC=where;RE=0;", "B=T;B=;B=;"},
      {"I=7;FC=where;RE=0;", "I=7;B=T;"},
  };
  for (const Case& c : cases) {
    for (const std::string& query : {std::string(), "?ID=" + id}) {
      EXPECT_EQ(Post(server.Port(), query, c.body),
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.answer.size()) + "\r\n\r\n" + c.answer)
          << c.body << " " << query;
    }
  }

  std::vector<std::unique_ptr<RawSocket>> busy;
  for (int i = 0; i < 5; ++i) {
    busy.push_back(std::make_unique<RawSocket>(server.Port()));
    busy.back()->Send("POST /TEST HTTP/1.1\r\nContent-Length: 27\r\n\r\nFC=where;RE=0;FC=wait;RE=0;");
  }
  server.WaitBlocked(5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Post(server.Port(), "?ID=" + id, "FC=where;RE=0;"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nB=T;");
  }
  server.Release();
  for (auto& socket : busy) EXPECT_EQ(socket->ReadAnswer().body, "B=T;B=T;");
}

// A session in lane `lane`, opened by a call of "lane".
std::string SessionInLane(std::uint16_t port, int lane) {
  const std::string answer = Post(port, "?ID=NEW", "FC=lane;RE=1;v:I=" + std::to_string(lane) + ";");
  const std::size_t at = answer.find("Set-Cookie: ID=");
  return at == std::string::npos ? std::string() : answer.substr(at + 15, 32);
}

// Long calls of one lane hold at most LaneThreads workers, also when a call
// reaches its long function only on a worker (after a call that is not long);
// the others wait without a thread while other lanes and other calls are
// served, and each is answered in turn.
TEST(RtcServerModule, LongCallsOfOneLaneHoldOnlyItsShareOfTheWorkers) {
  TRtcHttpServerSettings settings = TestServer::DefaultHttpSettings();
  settings.Threads = 4;
  settings.LaneThreads = 2;
  BlockingServer server(settings);
  const char* const kBodies[] = {"FC=wait;RE=0;", "FC=elsewhere;RE=0;FC=wait;RE=0;"};
  const char* const kAnswers[] = {"B=T;", "B=;B=T;"};
  std::vector<std::unique_ptr<RawSocket>> lane1;
  for (int i = 0; i < 6; ++i) {
    const std::string id = SessionInLane(server.Port(), 1);
    ASSERT_EQ(id.size(), 32u) << i;
    const std::string body = kBodies[i % 2];
    lane1.push_back(std::make_unique<RawSocket>(server.Port()));
    lane1.back()->Send("POST /TEST?ID=" + id + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
  }
  server.WaitBlocked(2);
  const std::string other = SessionInLane(server.Port(), 2);
  RawSocket lane2(server.Port());
  lane2.Send("POST /TEST?ID=" + other + " HTTP/1.1\r\nContent-Length: 13\r\n\r\nFC=wait;RE=0;");
  server.WaitBlocked(3);
  EXPECT_EQ(Post(server.Port(), "", "FC=elsewhere;RE=0;"), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nB=;")
      << "a worker is left for everybody else";
  server.Release();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(lane1[i]->ReadAnswer().body, kAnswers[i % 2]) << i;
  EXPECT_EQ(lane2.ReadAnswer().body, "B=T;");
  EXPECT_EQ(server.Most("1"), 2);
  EXPECT_EQ(server.Most("2"), 1);
}

// A function with a lane of its own runs in the lane it names for each call,
// whatever the session: calls that name one lane hold at most its share of
// the workers, and a call that names another lane runs meanwhile.
TEST(RtcServerModule, AFunctionWithALaneOfItsOwnRunsInTheLaneEachCallNames) {
  TRtcHttpServerSettings settings = TestServer::DefaultHttpSettings();
  settings.Threads = 4;
  settings.LaneThreads = 2;
  BlockingServer server(settings);
  std::vector<std::unique_ptr<RawSocket>> calls;
  const auto call = [&](const std::string& body) {
    calls.push_back(std::make_unique<RawSocket>(server.Port()));
    calls.back()->Send("POST /TEST HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  for (int i = 0; i < 4; ++i) call("FC=keyed;RE=1;k:I=1;");
  call("FC=elsewhere;RE=0;FC=keyed;RE=1;k:I=1;");  // reached on a worker, after a call in no lane
  server.WaitBlocked(2);
  call("FC=keyed;RE=1;k:I=2;");
  server.WaitBlocked(3);
  EXPECT_EQ(Post(server.Port(), "", "FC=elsewhere;RE=0;"), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nB=;")
      << "a worker is left for everybody else";
  server.Release();
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i]->ReadAnswer().body, i == 4 ? "B=;B=T;" : "B=T;");
  EXPECT_EQ(server.Most("k:1"), 2);
  EXPECT_EQ(server.Most("k:2"), 1);
}

// Every call of a value runs in its own lane's place, in turn, wherever it
// stands in the value: a call that must wait for its lane gives back the
// place the value holds, the rest of the value waits with it, and every call
// and every value after it is answered. A call in no lane holds no lane's
// place.
TEST(RtcServerModule, EveryCallOfAValueRunsInItsOwnLanesPlace) {
  BlockingServer server;
  server.Release();  // "wait" and "keyed" answer at once
  const std::string in_lane = SessionInLane(server.Port(), 1);
  ASSERT_EQ(in_lane.size(), 32u);
  struct Case {
    bool logged_on;  // in a session whose long calls run in lane "1"; else a new one, in none
    std::string body;
    std::string answer;
    std::vector<std::string> held;  // the lane whose place each "wait" or "keyed" held
    const char* why;
  };
  const Case cases[] = {
      {false, "AR=2;FC=lane;RE=1;v:I=1;FC=wait;RE=0;", "AR=2;B=T;B=T;", {"1"}, "a long call after the call naming its lane"},
      {false, "AR=2;FC=lane;RE=1;v:I=1;FC=wait;RE=0;FC=elsewhere;RE=0;", "AR=2;B=T;B=T;B=;", {"1"},
       "and the value after it"},
      {false, "RE=2;a:FC=lane;RE=1;v:I=1;b:FC=wait;RE=0;", "RE=2;a:B=T;b:B=T;", {"1"}, "in a record"},
      {true, "AR=2;FC=elsewhere;RE=0;FC=wait;RE=0;", "AR=2;B=;B=T;", {"1"}, "after a call in no lane"},
      {true, "RE=2;a:FC=keyed;RE=1;k:I=1;b:FC=wait;RE=0;", "RE=2;a:B=T;b:B=T;", {"k:1", "1"},
       "after a call in another lane"},
      {false, "FC=elsewhere;RE=1;x:FC=keyed;RE=1;k:I=1;", "B=;", {"k:1"}, "a call with a lane inside another call"},
      {false, "FC=keyed;RE=1;x:FC=keyed;RE=1;k:I=1;", "B=T;", {"k:1", ""},
       "inside a call of the same function in no lane"},
      {false, "RE=2;a:FC=elsewhere;RE=0;b:FC=keyed;RE=1;k:I=1;", "RE=2;a:B=;b:B=T;", {"k:1"},
       "behind a call in no lane"},
      {true, "AR=2;FC=wait;RE=0;FC=close;RE=0;", "AR=2;B=T;B=T;", {"1"}, "the call after a long call runs too"},
  };
  for (const Case& c : cases) {
    const std::string id = c.logged_on ? in_lane : NewSession(server.Port());
    const std::string answer = Post(server.Port(), "?ID=" + id, c.body);
    EXPECT_NE(answer.find("\r\n\r\n" + c.answer), std::string::npos) << c.why << "\n" << answer;
    EXPECT_EQ(server.TakeBlockedIn(), c.held) << c.why;
  }
  EXPECT_EQ(Post(server.Port(), "?ID=" + in_lane, "FC=elsewhere;RE=0;"),
            "HTTP/1.1 410 Session not found\r\nContent-Length: 0\r\n\r\n")
      << "the close after the long call ran";
}

// A call of a function that may grow starts where it is; once its answer
// grows past the mark while it holds no place in its lane, it gives up what
// it built and runs again from its start in its lane. A call that holds the
// place already, or that cannot be kept as it came, never runs twice; nor
// do more calls of a lane start outside it at once than run in it.
TEST(RtcServerModule, ACallThatGrowsLargeStartsAgainInItsLane) {
  TRtcServerModuleSettings module = nettest::PlainModuleSettings(TRtcCompressLevel::cNone);
  module.GrowsLongAt = 64 * 1024;
  TRtcHttpServerSettings http = TestServer::DefaultHttpSettings();
  http.LaneThreads = 1;
  BlockingServer server(http, module);
  server.Release();  // "wait" answers at once: a call that holds its lane's place
  const std::string id = SessionInLane(server.Port(), 1);
  ASSERT_EQ(id.size(), 32u);
  struct Case {
    std::string body;
    std::string answer;
    std::vector<std::string> runs;  // the lane each run held
    const char* why;
  };
  const Case cases[] = {
      {"FC=grow;RE=1;n:I=10;", "I=10;", {""}, "small: runs where it started"},
      {"FC=grow;RE=1;n:I=1000;", "I=1000;", {"", "1"}, "large: runs again in its lane"},
      {"FC=grow;RE=1;n:I=1000;FC=grow;RE=1;n:I=1000;", "I=1000;I=1000;", {"", "1", "1"},
       "the rest of the call keeps the lane's place"},
      {"FC=wait;RE=0;FC=grow;RE=1;n:I=1000;", "B=T;I=1000;", {"1"}, "holding the lane's place: never again"},
      {"RE=1;x:FC=grow;RE=1;n:I=1000;", "RE=1;x:I=1000;", {"", "1"}, "inside a record: alike"},
      {"FC=grow;RE=2;n:I=1000;r:RE=0;", "I=1000;", {"1"}, "not kept as it came: waits in its lane first"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post(server.Port(), "?ID=" + id, c.body),
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.answer.size()) + "\r\n\r\n" + c.answer)
        << c.why;
    EXPECT_EQ(server.TakeGrownIn(), c.runs) << c.why;
  }

  // No more calls of a lane start outside it at once than the lane lets run
  // (here one): the next starts in the lane.
  RawSocket held(server.Port());
  const std::string holding = "FC=grow;RE=2;n:I=1;hold:B=T;";
  held.Send("POST /TEST?ID=" + id + " HTTP/1.1\r\nContent-Length: " + std::to_string(holding.size()) + "\r\n\r\n" +
            holding);
  server.WaitGrown(1);
  const std::string other = SessionInLane(server.Port(), 1);
  EXPECT_EQ(Post(server.Port(), "?ID=" + other, "FC=grow;RE=1;n:I=1;"),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nI=1;");
  server.ReleaseGrowth();
  EXPECT_EQ(held.ReadAnswer().body, "I=1;");
  EXPECT_EQ(server.TakeGrownIn(), (std::vector<std::string>{"", "1"}));
}

// The reports of the bounds that bit (OnLimit) on a server, from when it is
// made. Make it before the server serves.
class LimitReports {
 public:
  explicit LimitReports(TRtcHttpServer& server) {
    TRtcHttpServerEvents events;
    events.OnLimit = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      reports_.push_back(text);
    };
    server.SetEvents(events);
  }
  std::vector<std::string> Taken() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;  // guarded by mutex_
};

TEST(RtcServerModule, ClosingASessionTellsTheClientAndReportsTheClose) {
  BlockingServer server;
  const std::string id = NewSession(server.Port());
  EXPECT_EQ(server.opened_.load(), 1);
  EXPECT_EQ(Post(server.Port(), "?ID=" + id, "FC=close;RE=0;"),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nSet-Cookie: ID=-" + id + "\r\n\r\nB=T;");
  EXPECT_EQ(server.closed_.load(), 1) << "reported before the answer is sent";
  EXPECT_EQ(Post(server.Port(), "?ID=" + id, "FC=get;RE=1;v:I=1;"),
            "HTTP/1.1 410 Session not found\r\nContent-Length: 0\r\n\r\n");
}

TEST(RtcServerModule, UnusedSessionExpiresAfterItsLife) {
  TRtcServerModuleSettings settings = nettest::PlainModuleSettings();
  settings.AutoSessionsLive = std::chrono::milliseconds(100);
  TestServer server(settings);
  const std::string id = NewSession(server.Port());
  ASSERT_EQ(server.Server().Sessions().Count(), 1u);
  for (int i = 0; i < 300 && server.Server().Sessions().Count() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.Server().Sessions().Count(), 0u);
  EXPECT_EQ(Post(server.Port(), "?ID=" + id, "FC=get;RE=1;v:I=1;"),
            "HTTP/1.1 410 Session not found\r\nContent-Length: 0\r\n\r\n");
}

// A call before a logon is held to small bounds: its inflated code and the
// values it decodes to; once a user is logged on in the session, the same
// call goes through. Each bound is reported.
TEST(RtcServerModule, CallsBeforeALogonAreHeldToSmallBounds) {
  TRtcServerModuleSettings settings = nettest::PlainModuleSettings(TRtcCompressLevel::cNone);
  settings.PreLogonMaxSize = 64 * 1024;
  settings.PreLogonMaxValues = 100;
  TRtcHttpServerSettings http = TestServer::DefaultHttpSettings();
  TestServer server(settings, http);
  // Set before the server serves the first request below.
  LimitReports limits(server.Server());

  std::string nulls = "FC=get;RE=1;v:AR=150;";
  for (int i = 0; i < 150; ++i) nulls += "X=;";
  const std::string bomb_code = "FC=get;RE=1;v:S=200000\"" + std::string(200000, 'z') + "\";";
  const std::string bomb = RtcZlibCompress(bomb_code) + std::string(1, '\0');
  ASSERT_LT(bomb.size(), 4096u);

  const std::string id = NewSession(server.Port());
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string body;
    std::string before_logon;
    const char* why;
  };
  const Case cases[] = {
      {bomb, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n", "a small body that inflates past the bound"},
      {nulls, "E=24\"#-32700:Too many values.\";", "more values than the bound"},
  };
  for (const Case& c : cases) {
    const std::string answer = Post(server.Port(), "?ID=" + id, c.body);
    EXPECT_NE(answer.find(c.before_logon), std::string::npos) << c.why << ": " << answer;
  }
  {
    const std::vector<std::string> reports = limits.Taken();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("(not logged on) was refused: its code inflates to more than 65536 bytes"),
              std::string::npos)
        << reports[0];
    EXPECT_NE(reports[1].find("holds more than 100 values"), std::string::npos) << reports[1];
  }

  ASSERT_NE(Post(server.Port(), "?ID=" + id, "FC=signin;RE=0;").find("B=T;"), std::string::npos);
  EXPECT_NE(Post(server.Port(), "?ID=" + id, bomb).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(Post(server.Port(), "?ID=" + id, nulls).find("AR=150;X=;"), std::string::npos);
}

// Only a session of this client with a logged-on user vouches for a call's
// body: before the logon, or from another address, a long call draws on the
// eighth of the budget set aside for bodies without a logon and finds no
// room there; after it, the same call may use the whole budget.
TEST(RtcServerModule, OnlyALoggedOnSessionsCallsMayUseTheWholeBudget) {
  TRtcServerModuleSettings settings = nettest::PlainModuleSettings(TRtcCompressLevel::cNone);
  settings.PreLogonMaxSize = 0;  // no bound of the module's own on the call
  TRtcHttpServerSettings http = TestServer::DefaultHttpSettings();
  http.MaxInFlight = 8u << 20;  // 1 MiB of it for bodies without a logon
  http.InFlightWait = std::chrono::milliseconds(100);
  TestServer server(settings, http);
  const std::string id = NewSession(server.Port());
  ASSERT_FALSE(id.empty());
  const std::string call = "FC=get;RE=1;v:S=1500000\"" + std::string(1500000, 'z') + "\";";
  EXPECT_NE(Post(server.Port(), "?ID=" + id, call).find("HTTP/1.1 503 Service Unavailable"), std::string::npos)
      << "before the logon";
  ASSERT_NE(Post(server.Port(), "?ID=" + id, "FC=signin;RE=0;").find("B=T;"), std::string::npos);
  EXPECT_NE(Post(server.Port(), "?ID=" + id, call, "127.0.0.2").find("HTTP/1.1 503 Service Unavailable"),
            std::string::npos)
      << "from another address";
  const std::string answer = Post(server.Port(), "?ID=" + id, call);
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << "after the logon: " << answer.substr(0, 100);
  EXPECT_NE(answer.find(std::string(1500000, 'z')), std::string::npos);
}

// What the server's budget holds once it has settled on `expected` (at most 5 s).
bool AwaitInUse(TRtcHttpServer& server, std::uint64_t expected) {
  for (int i = 0; i < 500 && server.Budget().InUse() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.Budget().InUse() == expected;
}

// Compressed code that inflates to more than half of what one call may hold
// could never be read beside its values (which copy its long values): it is
// refused as too large once its size is known, before it takes the memory,
// and reported; code of a little less goes through.
TEST(RtcServerModule, CodeThatCouldNeverBeReadBesideItsValuesIsRefusedAtOnce) {
  TRtcServerModuleSettings settings = nettest::PlainModuleSettings(TRtcCompressLevel::cNone);
  TRtcHttpServerSettings http = TestServer::DefaultHttpSettings();
  http.MaxInFlight = 16u << 20;  // one call may hold 15 MiB of it
  http.InFlightWait = std::chrono::milliseconds(100);
  TestServer server(settings, http);
  // Set before the server serves the first request below.
  LimitReports limits(server.Server());
  const std::string id = NewSession(server.Port());
  ASSERT_FALSE(id.empty());
  ASSERT_NE(Post(server.Port(), "?ID=" + id, "FC=signin;RE=0;").find("B=T;"), std::string::npos);
  const auto compressed_get = [](std::size_t bytes) {
    return RtcZlibCompress("FC=get;RE=1;v:S=" + std::to_string(bytes) + "\"" + std::string(bytes, 'z') + "\";") +
           std::string(1, '\0');
  };

  const std::string hopeless = Post(server.Port(), "?ID=" + id, compressed_get(8u << 20));
  EXPECT_NE(hopeless.find("HTTP/1.1 413 Payload Too Large"), std::string::npos) << hopeless.substr(0, 200);
  EXPECT_TRUE(AwaitInUse(server.Server(), 0));
  {
    const std::vector<std::string> reports = limits.Taken();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("was refused: its code inflates to more than half of the memory for requests in "
                              "progress (16777216 bytes)"),
              std::string::npos)
        << reports[0];
  }
  const std::string answer = Post(server.Port(), "?ID=" + id, compressed_get(4u << 20));
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer.substr(0, 200);
  EXPECT_NE(answer.find(std::string(4u << 20, 'z')), std::string::npos);
}

// An answer is charged from the function's values to the last byte sent:
// a part whose memory the function took is encoded in its own buffer (never
// held twice), and a result too large for the room left is answered as an
// error a client can act on.
TEST(RtcServerModule, AnswersTakeTheirMemoryFromTheBudgetOnce) {
  TRtcHttpServerSettings http = TestServer::DefaultHttpSettings();
  http.MaxInFlight = 3u << 20;
  http.InFlightWait = std::chrono::milliseconds(100);
  TestServer server(nettest::PlainModuleSettings(TRtcCompressLevel::cNone), http);
  // Set before the server serves the first request below.
  LimitReports limits(server.Server());
  const std::string id = NewSession(server.Port());
  ASSERT_FALSE(id.empty());
  ASSERT_NE(Post(server.Port(), "?ID=" + id, "FC=signin;RE=0;").find("B=T;"), std::string::npos);

  const std::string part = Post(server.Port(), "?ID=" + id, "FC=part;RE=1;n:I=2000000;");
  EXPECT_NE(part.find("BS=2000000\"" + std::string(2000000, 'p') + "\";"), std::string::npos)
      << "two thirds of the budget, encoded where it lies: " << part.substr(0, 200);
  EXPECT_TRUE(AwaitInUse(server.Server(), 0));

  const std::string big = Post(server.Port(), "?ID=" + id, "FC=big;RE=1;n:I=4000000;");
  EXPECT_NE(big.find("Not enough memory is free for this answer now; try again shortly"), std::string::npos)
      << big.substr(0, 200);
  EXPECT_TRUE(AwaitInUse(server.Server(), 0));
  {
    const std::vector<std::string> reports = limits.Taken();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "The memory for requests in progress is used up (3145728 bytes): an answer to 127.0.0.1 "
                          "was refused");
  }
  EXPECT_NE(Post(server.Port(), "?ID=" + id, "FC=part;RE=1;n:I=2000000;").find("HTTP/1.1 200 OK"),
            std::string::npos)
      << "the memory came back";
}

// What the header tells is checked before the body is read: a long body for
// a session that does not exist, of another client, without encryption, or
// without a logon is answered at once, and the connection closes unread.
TEST(RtcServerModule, LongBodiesAreJudgedByTheirHeaderFirst) {
  TRtcServerModuleSettings settings;  // encryption forced
  settings.PreLogonMaxSize = 64 * 1024;
  TestServer forced(settings);
  TRtcServerModuleSettings plain_settings = nettest::PlainModuleSettings();
  plain_settings.PreLogonMaxSize = 64 * 1024;
  TestServer plain(plain_settings);
  const std::string plain_id = NewSession(plain.Port());
  ASSERT_FALSE(plain_id.empty());
  struct Case {
    std::uint16_t port;
    std::string query;
    const char* from;
    const char* status;
    const char* why;
  };
  const Case cases[] = {
      {plain.Port(), "?ID=0123456789ABCDEF0123456789ABCDEF", nullptr, "HTTP/1.1 410 Session not found", "no session"},
      {plain.Port(), "?ID=" + plain_id, "127.0.0.2", "HTTP/1.1 410 Session not found", "another client's session"},
      {plain.Port(), "?ID=" + plain_id, nullptr, "HTTP/1.1 413 Payload Too Large", "nobody logged on"},
      {plain.Port(), "", nullptr, "HTTP/1.1 413 Payload Too Large", "no session at all"},
      {forced.Port(), "", nullptr, "HTTP/1.1 412 Encryption required.", "forced encryption, none in place"},
  };
  for (const Case& c : cases) {
    RawSocket socket(c.port, c.from);
    // Only the header is sent: the answer must not wait for 10 MB.
    ASSERT_TRUE(socket.Send("POST /TEST" + c.query + " HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n"));
    const auto answer = socket.ReadAnswer();
    EXPECT_EQ(answer.status_line, c.status) << c.why;
    EXPECT_TRUE(socket.WaitClosed(5000)) << c.why;
  }
  EXPECT_NE(Post(plain.Port(), "?ID=" + plain_id, "FC=get;RE=1;v:I=7;").find("I=7;"), std::string::npos)
      << "a small call on the same session goes on";
}

// A handshake that fails leaves no session behind: a flood of garbage HELLOs
// costs nothing that stays.
TEST(RtcServerModule, AFailedHandshakeLeavesNoSession) {
  TestServer forced;
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(Post(forced.Port(), "?ACTION=HELLO", "garbage" + std::to_string(i)).find("417 Encryption Key error."),
              std::string::npos);
  }
  EXPECT_EQ(forced.Server().Sessions().Count(), 0u);
}

}  // namespace
}  // namespace twp::platform::rtc
