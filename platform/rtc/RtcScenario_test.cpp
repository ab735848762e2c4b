// Our client against our server, scenario by scenario as the vectors recorded
// them between the platform's own peers: the same calls give the same decoded answers,
// and the exchanges on the wire (requests, statuses, session cookies,
// connections) follow the recorded ones.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/rtc/RtcClientModule.h"
#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcHttpClient.h"
#include "platform/rtc/RtcTestVectors.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/rtc/RtcTap_test.h"
#include "platform/rtc/RtcTestFunctions_test.h"

namespace twp::platform::rtc {
namespace {

using nettest::MaskSessionIds;

// Wraps the module and writes down each exchange as the recorded files show it.
class Recorder : public TRtcRequestHandler {
 public:
  explicit Recorder(TRtcServerModule& module) : module_(module) {}
  bool CheckRequest(const TRtcRequest& request) override { return module_.CheckRequest(request); }
  // Runs the module first and notes the exchange after it, since the status and cookie come from
  // the response the module fills. The lock is taken only for the noting, so requests on other
  // connections do not wait for each other inside the module.
  void ProcessRequest(TRtcRequestContext& ctx) override {
    module_.ProcessRequest(ctx);
    const TRtcRequest& rq = ctx.Request();
    const TRtcResponse& rs = ctx.Response();
    std::lock_guard lock(mutex_);
    // Connections are numbered from 1 in the order they are first noted, to match the recording
    // whatever IDs the server gives. If the first two IDs seen are 57 and 90, they become 0 + 1 =
    // 1 and 1 + 1 = 2; a later request on 57 finds its entry and stays 1, because emplace leaves
    // an existing key alone.
    auto [it, added] = conns_.emplace(ctx.Connection().ID(), static_cast<int>(conns_.size()) + 1);
    // The layout must stay the same as in RecordedLines, as the two lists are compared as text.
    // The answer's HTTP version is derived from rq.Close, not read from the response.
    std::string line = "conn " + std::to_string(it->second) + ": " + rq.Method + " " + rq.URI +
                       (rq.Http10 ? " HTTP/1.0" : " HTTP/1.1") + " => " + (rq.Close ? "HTTP/1.0 " : "HTTP/1.1 ") +
                       std::to_string(rs.StatusCode) + " " + rs.StatusText;
    if (const std::string* cookie = rs.Header("Set-Cookie")) line += " | Set-Cookie: " + *cookie;
    // Session IDs differ from run to run, so both sides are masked before they are compared.
    lines_.push_back(MaskSessionIds(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  TRtcServerModule& module_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, int> conns_;
  std::vector<std::string> lines_;
};

// A literal's bytes, zero bytes included.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's closing zero, which is left out: "a\0b" has N = 4 and gives 3 bytes.
  // Passing the length keeps the inner zeros, where a plain char pointer would stop at the first.
  return std::string(text, N - 1);
}

struct Scenario {
  // Names the vector file under decoded/ and the test itself, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name = "";
  TRtcServerModuleSettings server;
  TRtcClientModuleSettings client;
  bool http10 = false;
  int drop_exchange = -1;      // the tap drops this exchange's answer
  // An index into the calls, from 0; -1 means no wait. Setting it also shortens the server's
  // session life to 150 ms.
  int pause_before_call = -1;  // wait for the session to expire before this call
  // When the recorded exchanges hold no decoded calls: the calls made and their answers.
  std::vector<std::pair<std::string, std::string>> calls;
  // When set, every call of the scenario must fail with exactly this text, and the answers in
  // `calls` are not looked at.
  std::string error;  // the error the call ends in, when it fails
};

TRtcClientModuleSettings RecordedClient() {
  TRtcClientModuleSettings c;
  c.ModuleFileName = "/TEST";
  c.EncryptionKey = 16;
  c.SecureKey = kRtcServerSecureKeyDefault;
  c.ForceEncryption = true;
  c.Compression = TRtcCompressLevel::cFast;
  c.AutoRepost = 2;
  return c;
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> list;
  // The reference returned points into `list` and is good only until the next add(), which may
  // move the elements.
  auto add = [&](const char* name) -> Scenario& {
    Scenario s;
    s.name = name;
    s.client = RecordedClient();
    list.push_back(std::move(s));
    return list.back();
  };
  add("enc_comp_calls");
  add("enc_session_reuse");
  add("enc_counter_wrap");
  add("enc_session_closed");
  // Call 0 opens the session and call 1 comes after it has expired.
  add("enc_session_expired").pause_before_call = 1;
  add("enc_reset_after_lost_response").drop_exchange = 3;
  {
    Scenario& s = add("plain_nocomp");
    s.server = nettest::PlainModuleSettings(TRtcCompressLevel::cNone);
    s.client.EncryptionKey = 0;
    s.client.ForceEncryption = false;
    s.client.Compression = TRtcCompressLevel::cNone;
  }
  {
    Scenario& s = add("plain_comp");
    s.server = nettest::PlainModuleSettings(TRtcCompressLevel::cFast);
    s.client.EncryptionKey = 0;
    s.client.ForceEncryption = false;
  }
  {
    // The client keeps key size 16 and only stops insisting on encryption. A server module with
    // key size 0 answers HELLO with an empty 200, so no keys are agreed.
    Scenario& s = add("enc_client_vs_plain_server");
    s.server = nettest::PlainModuleSettings(TRtcCompressLevel::cFast);
    s.client.ForceEncryption = false;
  }
  {
    Scenario& s = add("noenc_client_vs_forced");
    s.client.EncryptionKey = 0;
    s.client.ForceEncryption = false;
    s.calls = {{"FC=get;RE=1;v:I=1;", ""}};
    s.error = "Error response #412: Encryption required.";
  }
  {
    // The server deciphers the HELLO body with its own secure key, so the trailer or control key
    // does not check out and Hello() refuses with 417. A bad key in a later call would give 409
    // and a capital "Error" instead.
    Scenario& s = add("wrong_secure_key");
    s.client.SecureKey = "0000000000000000000000000000000A";
    s.calls = {{"FC=get;RE=1;v:I=1;", ""}};
    s.error = "Error response #417: Encryption Key error.";
  }
  for (bool http10 : {false, true}) {
    Scenario& s = add(http10 ? "enc32_modulehost_http10" : "enc32_rtc_path");
    s.server.ModuleFileName = "/rtc";
    s.server.EncryptionKey = 32;
    s.server.SecureKey = kRtcClientSecureKeyDefault;
    // Replaces everything RecordedClient() set, so any change to the client must come after this
    // line.
    s.client = TRtcClientModuleSettings();  // the management service's client
    s.client.ForceEncryption = true;
    s.http10 = http10;
    if (http10) {
      s.client.ModuleHost = "twms.example";
      // Decoded from the capture with the secure key (the file holds the exchanges only).
      s.calls = {{Bytes("FC=echo;RE=1;username:W=10\"a\0l\0i\0c\0e\0\";"), Bytes("RE=1;username:W=10\"a\0l\0i\0c\0e\0\";")},
                 {"FC=get;RE=1;v:I=1;", "I=1;"}};
    }
  }
  return list;
}

// The calls of a recorded scenario with their final answers; re-sends (after a
// 410, or RESET after a lost answer) are the client's own business, not calls.
std::vector<std::pair<std::string, std::string>> RecordedCalls(const testing::Json& exchanges) {
  std::vector<std::pair<std::string, std::string>> calls;
  bool previous_refused = false;
  for (const testing::Json& ex : exchanges.items) {
    // Exchanges without a decoded call are passed over and leave previous_refused as it is, so a
    // handshake between a refused call and its re-send does not part the two.
    if (!ex.Has("request_code")) continue;
    const bool resend = ex["action"].Latin1() == "RESET" || previous_refused;
    const std::string answer = ex.Has("response_code") ? ex["response_code"].Latin1() : std::string();
    // A re-send replaces the answer of the call before it: call A refused with 410, then A again
    // answered "I=1;", gives one entry, A with "I=1;".
    if (resend && !calls.empty()) {
      calls.back().second = answer;
    } else {
      calls.emplace_back(ex["request_code"].Latin1(), answer);
    }
    // The whole status line is compared, so an HTTP/1.0 200 would count as a refusal too.
    previous_refused = ex["status"].Latin1() != "HTTP/1.1 200 OK";
  }
  return calls;
}

std::vector<std::string> RecordedLines(const testing::Json& exchanges) {
  std::vector<std::string> lines;
  for (const testing::Json& ex : exchanges.items) {
    std::string line = "conn " + std::to_string(static_cast<int>(ex["conn"].num)) + ": " + ex["request_line"].Latin1() +
                       " => " + ex["status"].Latin1();
    const std::string& headers = ex["response_headers"].Latin1();
    const std::size_t cookie = headers.find("Set-Cookie: ");
    // Cuts out the one header line; if no line end follows, substr takes the rest of the text.
    if (cookie != std::string::npos) line += " | " + headers.substr(cookie, headers.find("\r\n", cookie) - cookie);
    lines.push_back(MaskSessionIds(line));
  }
  return lines;
}

class ScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, ClientAndServerReplayTheRecording) {
  Scenario scenario = GetParam();
  const testing::Json recorded =
      testing::ReadJsonFile(std::string(TWP_VECTORS_DIR) + "/decoded/" + scenario.name + ".json");
  std::vector<std::pair<std::string, std::string>> calls = scenario.calls;
  if (calls.empty()) calls = RecordedCalls(recorded["exchanges"]);
  ASSERT_FALSE(calls.empty());

  // Well under the 400 ms slept before the call, so the session has run out by then.
  if (scenario.pause_before_call >= 0) scenario.server.AutoSessionsLive = std::chrono::milliseconds(150);
  // The order of these declarations matters: each object refers to ones above it, and they are
  // destroyed in reverse, so the clients and the server go before the recorder, module and
  // functions they use.
  nettest::TestFunctions functions;
  TRtcServerModule module(scenario.server);
  module.SetFunctionGroup(&functions.Group());
  Recorder recorder(module);
  TRtcHttpServer server(nettest::TestServer::DefaultHttpSettings());
  server.AddHandler(recorder);
  server.Listen();
  std::unique_ptr<nettest::Tap> tap;
  if (scenario.drop_exchange >= 0) {
    // The tap stands between client and server, so an exchange whose answer it drops has still
    // reached the recorder.
    tap = std::make_unique<nettest::Tap>(server.LocalPort(), [drop = scenario.drop_exchange](int index, const std::string&) {
      return index == drop ? nettest::Tap::Drop() : nettest::Tap::Action();
    });
  }

  TRtcHttpClientSettings http;
  http.ServerAddr = "127.0.0.1";
  http.ServerPort = std::to_string(tap ? tap->Port() : server.LocalPort());
  http.ForceOldHTTP = scenario.http10;
  TRtcHttpClient client(http);
  TRtcClientModule module_client(client, scenario.client);

  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    if (static_cast<int>(i) == scenario.pause_before_call) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    TRtcValue call_value = nettest::ParseOne(calls[i].first);
    ASSERT_EQ(call_value.isType(), TRtcValueTypes::rtc_Function);
    if (!scenario.error.empty()) {
      try {
        module_client.Execute(*call_value.asFunction());
        ADD_FAILURE() << "the call must fail";
      } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), scenario.error);
      }
      continue;
    }
    const TRtcValue result = module_client.Execute(*call_value.asFunction());
    EXPECT_EQ(MaskSessionIds(RtcToCode(result)), MaskSessionIds(calls[i].second));
  }
  // Compares the whole exchange, handshakes and re-sends included, so an extra request or a new
  // connection fails the test even when all answers are right.
  EXPECT_EQ(recorder.Lines(), RecordedLines(recorded["exchanges"]));
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Scenario's namespace;
// without it a failure would print the parameter's raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

INSTANTIATE_TEST_SUITE_P(Vectors, ScenarioTest, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twp::platform::rtc
