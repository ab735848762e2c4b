// The client module's recovery, with a tap between it and our server that spoils,
// drops or answers exchanges: a key error is re-sent with RESET, refused keys
// restart the handshake in the same session, a lost session is replaced once,
// and re-sends stop at the repost limit.
#include "platform/rtc/RtcClientModule.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcTestVectors.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/rtc/RtcTap_test.h"
#include "platform/rtc/RtcTestFunctions_test.h"

namespace twp::platform::rtc {
namespace {

using nettest::MaskSessionIds;
using nettest::Tap;
using nettest::TestServer;

// Runs the module under test against a real server through a tap, so a test can disturb chosen
// exchanges and then check the request lines that passed. The module keeps using the client it was
// given, so client_ is declared before module_ and is destroyed after it.
class ClientModuleTest : public ::testing::Test {
 protected:
  // Starts the tap with `rule`; the request lines it sees are kept.
  void StartTap(std::function<Tap::Action(int, const std::string&)> rule) {
    // The rule is captured by value because the tap goes on calling it after StartTap has
    // returned. Indexes count requests from 0: with encryption on, HELLO is 0, START is 1 and the
    // first call is 2.
    tap_ = std::make_unique<Tap>(server_.Port(), [this, rule](int index, const std::string& request) {
      {
        // The lock ends before the rule runs, since a rule may take mutex_ itself and a std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard lock(mutex_);
        // Keeps the method and the path with its query. Session ids differ from run to run, so
        // they are masked to let tests compare whole lines.
        lines_.push_back(MaskSessionIds(request.substr(0, request.find(" HTTP/"))));
      }
      return rule(index, request);
    });
    TRtcHttpClientSettings http;
    http.ServerAddr = "127.0.0.1";
    http.ServerPort = std::to_string(tap_->Port());
    client_ = std::make_unique<TRtcHttpClient>(http);
    TRtcClientModuleSettings settings;
    settings.ModuleFileName = "/TEST";
    settings.EncryptionKey = 16;
    // Both ends must hold the same key text, and the client's own default is a separate constant.
    settings.SecureKey = kRtcServerSecureKeyDefault;
    module_ = std::make_unique<TRtcClientModule>(*client_, settings);
  }
  std::string Call(const std::string& code) {
    TRtcValue call = nettest::ParseOne(code);
    // With ids masked, equal answers do not prove that the session stayed the same; a test that
    // cares compares SessionID() as well.
    return MaskSessionIds(RtcToCode(module_->Execute(*call.asFunction())));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  TestServer server_;
  std::unique_ptr<Tap> tap_;
  std::unique_ptr<TRtcHttpClient> client_;
  std::unique_ptr<TRtcClientModule> module_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ClientModuleTest, KeyErrorIsSentAgainWithReset) {
  // Request 2 is the first call, so its re-send is request 3 and the second call is request 4.
  StartTap([](int index, const std::string&) { return index == 2 ? Tap::Spoil() : Tap::Action(); });
  EXPECT_EQ(Call("FC=get;RE=1;v:I=1;"), "I=1;");
  EXPECT_EQ(Call("FC=get;RE=1;v:I=2;"), "I=2;") << "both sides go on from the restarted ciphers";
  // Only the re-send carries ACTION=RESET; the second call goes out as a normal one.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"POST /TEST?ACTION=HELLO&ID=NEW", "POST /TEST?ACTION=START&ID=<id>",
                                               "POST /TEST?ID=<id>", "POST /TEST?ID=<id>&ACTION=RESET",
                                               "POST /TEST?ID=<id>"}));
}

// A value other than a call (a record holding calls) goes as a call does:
// its calls are answered in their places.
TEST_F(ClientModuleTest, AnyValueIsSentAndItsCallsAreAnsweredInTheirPlaces) {
  StartTap([](int, const std::string&) { return Tap::Action(); });
  // The inner RE=1 ends after v, so b belongs to the outer record. Field a holds the call and
  // becomes its result, I=1, while b is plain data and comes back unchanged.
  const TRtcValue record = nettest::ParseOne("RE=2;a:FC=get;RE=1;v:I=1;b:I=2;");
  EXPECT_EQ(RtcToCode(module_->Execute(record)), "RE=2;a:I=1;b:I=2;");
}

// A RESET restarts both ciphers from the same keys, so a captured one would
// decrypt again; only a re-send with fresh control-key digits is served.
TEST_F(ClientModuleTest, ReplayedResetIsRefusedAndFreshResetsAreServed) {
  std::string captured;
  StartTap([this, &captured](int index, const std::string& request) {
    if (index == 3) {
      std::lock_guard lock(mutex_);
      captured = request;
    }
    // The first call (2) is dropped and its RESET (3) is captured and let through; the second call
    // (4) is dropped and its RESET (5) goes through.
    return index == 2 || index == 4 ? Tap::Drop() : Tap::Action();
  });
  EXPECT_EQ(Call("FC=sess;RE=1;val:T=1\"a\";"), "RE=2;id:S=32\"<id>\";val:T=1\"a\";");
  EXPECT_EQ(Call("FC=sess;RE=1;val:T=1\"b\";"), "RE=2;id:S=32\"<id>\";val:T=1\"b\";")
      << "a second lost answer: its RESET carries fresh digits and is served";
  EXPECT_EQ(Lines()[3], "POST /TEST?ID=<id>&ACTION=RESET");
  EXPECT_EQ(Lines()[5], "POST /TEST?ID=<id>&ACTION=RESET");

  std::string replay;
  {
    std::lock_guard lock(mutex_);
    replay = captured;
  }
  ASSERT_FALSE(replay.empty());
  // Connects to the server's own port, past the tap, so the replay neither shifts the indexes nor
  // appears in Lines().
  nettest::RawSocket raw(server_.Port());
  ASSERT_TRUE(raw.Send(replay));
  const nettest::RawAnswer answer = raw.ReadAnswer();
  EXPECT_EQ(answer.status_line, "HTTP/1.1 417 Encryption error.");
  // The captured request sets val to "a". Reading back "b" shows that the replay did not run its
  // call.
  EXPECT_EQ(Call("FC=sess;RE=0;"), "RE=2;id:S=32\"<id>\";val:T=1\"b\";")
      << "the replay changed nothing: the client goes on";
}

TEST_F(ClientModuleTest, RefusedKeysRestartTheHandshakeInTheSameSession) {
  StartTap([](int index, const std::string&) {
    // Request 3 is the second call, sent when the session already holds a value that a new session
    // would lack.
    return index == 3 ? Tap::Reply("HTTP/1.1 417 Encryption Key error.\r\nContent-Length: 0\r\n\r\n") : Tap::Action();
  });
  const std::string first = Call("FC=sess;RE=1;val:T=1\"x\";");
  EXPECT_EQ(first, "RE=2;id:S=32\"<id>\";val:T=1\"x\";");
  const std::string id = module_->SessionID();
  EXPECT_EQ(Call("FC=sess;RE=0;"), first) << "same session, values kept";
  EXPECT_EQ(module_->SessionID(), id);
  // The second HELLO names the existing id instead of NEW, which keeps the session. The call then
  // goes out without RESET, as the ciphers start from new keys.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"POST /TEST?ACTION=HELLO&ID=NEW", "POST /TEST?ACTION=START&ID=<id>",
                                               "POST /TEST?ID=<id>", "POST /TEST?ID=<id>",
                                               "POST /TEST?ACTION=HELLO&ID=<id>", "POST /TEST?ACTION=START&ID=<id>",
                                               "POST /TEST?ID=<id>"}));
}

TEST_F(ClientModuleTest, LostAnswersAreSentAgainUpToTheRepostLimit) {
  // The handshake passes and every later request is dropped. AutoRepost is left at 2, so the call
  // is sent 1 + 2 = 3 times, as requests 2, 3 and 4.
  StartTap([](int index, const std::string&) { return index >= 2 ? Tap::Drop() : Tap::Action(); });
  TRtcValue call = nettest::ParseOne("FC=get;RE=1;v:I=1;");
  EXPECT_THROW(module_->Execute(*call.asFunction()), ERtcConnectionError);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"POST /TEST?ACTION=HELLO&ID=NEW", "POST /TEST?ACTION=START&ID=<id>",
                                               "POST /TEST?ID=<id>", "POST /TEST?ID=<id>&ACTION=RESET",
                                               "POST /TEST?ID=<id>&ACTION=RESET"}));
}

TEST_F(ClientModuleTest, SecondLostSessionInARowIsAnError) {
  StartTap([](int, const std::string& request) {
    // Handshake requests carry ACTION= and plain calls do not, so each call is refused however
    // many handshakes come before it.
    return request.find("ACTION=") == std::string::npos
               ? Tap::Reply("HTTP/1.1 410 Session not found\r\nContent-Length: 0\r\n\r\n")
               : Tap::Action();
  });
  TRtcValue call = nettest::ParseOne("FC=get;RE=1;v:I=1;");
  try {
    module_->Execute(*call.asFunction());
    FAIL() << "must fail";
  } catch (const ERtcConnectionError&) {
    FAIL() << "a refusal, not a connection failure";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "Error response #410: Session not found");
  }
  // The new handshake asks for ID=NEW because the old session was dropped. Only one of the two
  // allowed re-sends is used, so it is the second 410 that ends the call, not the repost limit.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"POST /TEST?ACTION=HELLO&ID=NEW", "POST /TEST?ACTION=START&ID=<id>",
                                               "POST /TEST?ID=<id>", "POST /TEST?ACTION=HELLO&ID=NEW",
                                               "POST /TEST?ACTION=START&ID=<id>", "POST /TEST?ID=<id>"}));
}

TEST(ClientModule, ForcingClientRefusesAServerWithoutEncryption) {
  TestServer server(nettest::PlainModuleSettings());
  TRtcHttpClientSettings http;
  http.ServerAddr = "127.0.0.1";
  http.ServerPort = std::to_string(server.Port());
  TRtcHttpClient client(http);
  TRtcClientModuleSettings settings;
  settings.ModuleFileName = "/TEST";
  // EncryptionKey keeps its default of 32, so the handshake is tried. Without this flag the module
  // would go on in the clear and Execute would not raise this exception.
  settings.ForceEncryption = true;
  TRtcClientModule module(client, settings);
  TRtcValue call = nettest::ParseOne("FC=get;RE=1;v:I=1;");
  try {
    module.Execute(*call.asFunction());
    FAIL() << "must fail";
  } catch (const ERtcEncryptionRefused& e) {
    EXPECT_EQ(e.Message(), "Encryption is not supported by the server.");
  }
}

}  // namespace
}  // namespace twp::platform::rtc
