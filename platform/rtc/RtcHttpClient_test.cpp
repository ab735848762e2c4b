// The HTTP client against our own server on 127.0.0.1: the request it writes,
// the kept connection, forced HTTP/1.0, and failures before the answer.
#include "platform/rtc/RtcHttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/rtc/RtcDataProvider.h"
#include "platform/rtc/RtcHttpServer.h"

namespace twp::platform::rtc {
namespace {

// Runs a real server whose handler echoes each request into the answer body, so one string
// comparison checks the method, target, version, header order and body together.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRtcHttpServerSettings settings;
    settings.ServerAddr = "127.0.0.1";
    // Port 0 lets the system pick a free port; ClientSettings reads the real one back, so it works
    // only after Listen.
    settings.ServerPort = 0;
    settings.IdleTimeout = std::chrono::milliseconds(idle_ms_);
    server_ = std::make_unique<TRtcHttpServer>(settings);
    TRtcHttpServerEvents events;
    events.OnClientConnect = [this](const TRtcConnection&) { ++connects_; };
    server_->SetEvents(events);
    // No other handler is registered, so the server drops a request for "/unclaimed" without
    // answering it.
    provider_.OnCheckRequest = [](const TRtcRequest& r) { return r.FileName != "/unclaimed"; };
    provider_.OnDataReceived = [](TRtcRequestContext& ctx) {
      const TRtcRequest& r = ctx.Request();
      std::string headers;
      for (const auto& [name, value] : r.Headers) headers += name + "=" + value + ";";
      ctx.Response().SetStatus(r.FileName == "/missing" ? 404 : 200, r.FileName == "/missing" ? "Gone away" : "OK");
      ctx.Response().Body = r.Method + " " + r.URI + (r.Http10 ? " 1.0 " : " 1.1 ") + headers + " " + r.Body;
    };
    server_->AddHandler(provider_);
    server_->Listen();
  }
  TRtcHttpClientSettings ClientSettings() {
    TRtcHttpClientSettings s;
    s.ServerAddr = "127.0.0.1";
    s.ServerPort = std::to_string(server_->LocalPort());
    return s;
  }

  int idle_ms_ = 300000;
  // Declared before server_ and therefore destroyed after it, since the server keeps a pointer to
  // this handler.
  TRtcDataProvider provider_;
  std::unique_ptr<TRtcHttpServer> server_;
  // Atomic because the server counts on its own thread. It does so before it starts reading from
  // the connection, so the count is settled once an answer has arrived.
  std::atomic<int> connects_{0};
};

TEST_F(HttpClientTest, WritesHostThenLengthAndKeepsTheConnection) {
  TRtcHttpClient client(ClientSettings());
  for (int i = 0; i < 3; ++i) {
    const TRtcResponse answer = client.Request("POST", "/rtc?ID=NEW", {{"Host", "twms.example"}}, "abc");
    EXPECT_EQ(answer.StatusCode, 200);
    EXPECT_EQ(answer.Body, "POST /rtc?ID=NEW 1.1 Host=twms.example;Content-Length=3; abc");
  }
  const TRtcResponse missing = client.Request("POST", "/missing", {}, "");
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_EQ(missing.StatusText, "Gone away");
  EXPECT_EQ(connects_.load(), 1) << "one kept-alive connection";
}

// Both sides close after an HTTP/1.0 answer, so two requests need two connections.
TEST_F(HttpClientTest, ForcedHttp10ConnectsForEachRequest) {
  TRtcHttpClientSettings settings = ClientSettings();
  settings.ForceOldHTTP = true;
  TRtcHttpClient client(settings);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client.Request("POST", "/rtc", {{"Host", "h"}}, "x").Body,
              "POST /rtc 1.0 Host=h;Content-Length=1;Connection=close; x");
  }
  EXPECT_EQ(connects_.load(), 2);
}

// Covers both values of Connected(): a connection lost after the request went out, and one that
// was never opened.
TEST_F(HttpClientTest, FailuresRaiseConnectionErrors) {
  TRtcHttpClient client(ClientSettings());
  try {
    client.Request("POST", "/unclaimed", {}, "x");  // the server closes without answering
    FAIL() << "no answer must raise";
  } catch (const ERtcConnectionError& e) {
    EXPECT_TRUE(e.Connected());
  }
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(client.Request("POST", "/again", {}, "").StatusCode, 200) << "the next request connects anew";

  // Taken while the server still exists, because ClientSettings asks it for its port.
  const TRtcHttpClientSettings settings = ClientSettings();
  server_.reset();
  TRtcHttpClient refused(settings);
  EXPECT_FALSE(refused.Connect());
  try {
    refused.Request("POST", "/rtc", {}, "x");
    FAIL() << "a closed port must raise";
  } catch (const ERtcConnectionError& e) {
    EXPECT_FALSE(e.Connected());
  }
}

class HttpClientIdleTest : public HttpClientTest {
 protected:
  // The constructor runs before SetUp, which copies idle_ms_ into the server settings; setting it
  // later would have no effect.
  HttpClientIdleTest() { idle_ms_ = 50; }
};

TEST_F(HttpClientIdleTest, ConnectionClosedByTheServerWhileIdleIsOpenedAgain) {
  TRtcHttpClient client(ClientSettings());
  EXPECT_EQ(client.Request("POST", "/a", {}, "").StatusCode, 200);
  // Waits up to 2 seconds (200 times 10 ms) for the server to drop the idle connection. With a
  // time-out of 50 ms its housekeeping runs at least every 12 ms (50 / 4), so the loop normally
  // ends early.
  for (int i = 0; i < 200 && server_->ConnectionCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(client.Request("POST", "/b", {}, "").StatusCode, 200);
  EXPECT_EQ(connects_.load(), 2);
}

}  // namespace
}  // namespace twp::platform::rtc
