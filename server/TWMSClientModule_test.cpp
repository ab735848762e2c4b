// The management-service client against a fake TWMS made of our own server
// code on loopback: verifying users, the version query, installer parts, the
// answers of the wrong kind, and the configured secure key.
#include "server/TWMSClientModule.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/WindowsInfo.h"
#include "platform/rtc/RtcTap_test.h"
#include "server/AppServer_fixture_test.h"
#include "server/FakeTWMS_test.h"
#include "server/LoopbackPort_test.h"

namespace twp {
namespace {

using namespace twp::testing;

// The test framework builds a new fixture for each test, so users, canned answers and faults set
// on the fake server do not carry over to the next one.
class TWMSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestHome();
    // The setting lives outside the fixture. A key left behind by a test that stopped early would
    // make the handshakes of later tests fail.
    DeleteSetting("TWMSSecureKey");
    // The pair holds the password and whether the user is an administrator.
    twms_.Users["bob"] = {"bob pw", false};
    twms_.Users["ann"] = {"ann pw", true};
  }
  std::unique_ptr<TTWMSClientDM> Client() {
    auto client = std::make_unique<TTWMSClientDM>(TTWMSClientDM::PrepareRTCSettings("127.0.0.1", twms_.Port()));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(client->Connect());
    return client;
  }
  TFakeTWMSServer twms_;
};

TEST_F(TWMSClientTest, LoginOnTWMSVerifiesUsersWithTheMachinesIdentity) {
  struct Case {
    const char* user;
    const char* password;
    bool accepted;
    bool admin;
    const char* why;
  };
  const Case cases[] = {
      {"bob", "bob pw", true, false, "a user"},
      {"ann", "ann pw", true, true, "an administrator"},
      {"bob", "ann pw", false, false, "a wrong password"},
      {"eve", "", false, false, "an unknown user"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that ann's true cannot pass for the answer to a later login.
    bool admin = false;
    EXPECT_EQ(TTWMSClientDM::LoginOnTWMS("127.0.0.1", twms_.Port(), c.user, c.password, admin), c.accepted) << c.why;
    EXPECT_EQ(admin, c.admin) << c.why;
  }
  // This is the call of the last case, eve: the identity is sent whether or not the user is
  // accepted.
  const auto sent = twms_.LastVerify();
  EXPECT_EQ(sent.asWideString("description"), GetComputerHostName());
  // Compared with the client's own function, so the test also holds on a machine without an
  // adapter, where both sides are the "not found" text.
  EXPECT_EQ(sent.asWideString("uniqueid"), TTWMSClientDM::GetFirstMACAddress());

  bool admin = false;
  try {
    TTWMSClientDM::LoginOnTWMS("127.0.0.1", FreePort(), "bob", "bob pw", admin);
    FAIL() << "nobody listens";
  } catch (const rtl::Exception& e) {
    // The whole text is compared, since a refusal to encrypt begins with the same words and adds
    // its reason.
    EXPECT_EQ(e.Message(), "Error connecting to TWMS!");
  }
}

TEST_F(TWMSClientTest, VerifyAnswersThatAreNotUsable) {
  auto client = Client();
  // Starts as true, since a false could not show whether the calls left it alone.
  bool admin = true;
  twms_.VerifyAnswer = "[1,2]";
  EXPECT_FALSE(client->VerifyUser("bob", "bob pw", "id", "host", admin)) << "JSON but no object";
  twms_.VerifyAnswer = "not json";
  EXPECT_FALSE(client->VerifyUser("bob", "bob pw", "id", "host", admin));
  EXPECT_TRUE(admin) << "isAdmin is left as it was";
  // This answer does hold "Item", so `admin` becomes false here. The check that it was left alone
  // therefore has to come before this call.
  twms_.VerifyAnswer = "{\"Item\":{\"Success\":\"yes\"}}";
  EXPECT_FALSE(client->VerifyUser("bob", "bob pw", "id", "host", admin)) << "only a JSON true accepts";
}

// What TWMS sends is {"Item":{"Success":true|false,"isAdmin":true|false}};
// any other answer is named, so that it is not taken for a refused password.
TEST_F(TWMSClientTest, MalformedVerifyAnswersAreToldApartFromARefusal) {
  struct Case {
    const char* answer;  // nullptr: the fake's own answer
    const char* password;
    bool accepted;
    const char* problem;  // "" when the answer is as TWMS sends it
  };
  // Acceptance and problem are separate results. A wrong password is refused without a problem,
  // while the last row is accepted although "isAdmin" is missing, since "Success" alone decides.
  const Case cases[] = {
      {nullptr, "bob pw", true, ""},
      {nullptr, "wrong", false, ""},
      {"not json", "bob pw", false, "its text is not JSON"},
      {"[1,2]", "bob pw", false, "its JSON is not an object holding the object \"Item\""},
      {"{\"Item\":\"yes\"}", "bob pw", false, "its JSON is not an object holding the object \"Item\""},
      {"{\"Item\":{\"Success\":\"true\",\"isAdmin\":false}}", "bob pw", false,
       "\"Item\" holds \"Success\" as Text, not as true or false"},
      {"{\"Item\":{\"Success\":1,\"isAdmin\":false}}", "bob pw", false,
       "\"Item\" holds \"Success\" as Integer, not as true or false"},
      {"{\"Item\":{\"Success\":true}}", "bob pw", true, "\"Item\" holds no \"isAdmin\", not as true or false"},
  };
  for (const Case& c : cases) {
    // Assigned in every round, so that no case runs with the answer of the one before.
    twms_.VerifyAnswer = c.answer ? c.answer : "";
    bool admin = false;
    // A leftover text shows that a well-formed answer empties the problem and does not merely
    // leave it alone.
    std::string problem = "stale";
    EXPECT_EQ(TTWMSClientDM::LoginOnTWMS("127.0.0.1", twms_.Port(), "bob", c.password, admin, &problem), c.accepted)
        << (c.answer ? c.answer : c.password);
    EXPECT_EQ(problem, c.problem) << (c.answer ? c.answer : c.password);
  }
}

// A peer on the management service's address that does not encrypt (our own
// server with encryption off) is refused before any call: the user name and
// password never reach it, neither in a call nor anywhere on the wire.
TEST_F(TWMSClientTest, APeerThatWillNotEncryptGetsNoCall) {
  TFakeTWMSServer plain(/*encrypt=*/false);
  plain.Users["bob"] = {"bob pw", false};
  // Guards `wire` between the tap's callback and the checks at the end. Both are declared before
  // the tap, so they outlive the callback that refers to them.
  std::mutex lock;
  std::string wire;  // every request that reached the peer
  platform::rtc::nettest::Tap tap(plain.Port(), [&](int, const std::string& request) {
    std::lock_guard<std::mutex> hold(lock);
    wire += request;
    return platform::rtc::nettest::Tap::Action();
  });
  bool admin = false;
  try {
    TTWMSClientDM::LoginOnTWMS("127.0.0.1", tap.Port(), "bob", "bob pw", admin);
    FAIL() << "a peer without encryption";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(),
              "Error connecting to TWMS! It answered without encryption; nothing was sent to it, since calls to "
              "the management service travel only encrypted");
  }
  std::int32_t v[4] = {};
  TTWMSClientDM versions(TTWMSClientDM::PrepareRTCSettings("127.0.0.1", tap.Port()));
  // Connecting succeeds even with this peer; the refusal comes with the first call, so every kind
  // of call has to be covered by it.
  ASSERT_TRUE(versions.Connect());
  EXPECT_THROW(versions.CheckTWFSVersion(v[0], v[1], v[2], v[3]), rtl::Exception) << "the update thread's query too";
  EXPECT_EQ(plain.VerifyCalls(), 0);
  EXPECT_EQ(plain.VersionQueries(), 0);
  std::lock_guard<std::mutex> hold(lock);
  // Without this check the two searches below would also pass on a tap that had recorded nothing.
  EXPECT_NE(wire, "") << "the handshake was asked for";
  // The password "bob pw" begins with the user name, so one search covers both.
  EXPECT_EQ(wire.find("bob"), std::string::npos);
  EXPECT_EQ(wire.find("Verify"), std::string::npos);
}

TEST_F(TWMSClientTest, TheVersionQueryRaisesUnlessItGetsAVersion) {
  auto client = Client();
  std::int32_t v[4] = {};
  // Four different numbers, so that two members read in the wrong order would show.
  twms_.Version[0] = 3, twms_.Version[1] = 1, twms_.Version[2] = 4, twms_.Version[3] = 15;
  client->CheckTWFSVersion(v[0], v[1], v[2], v[3]);
  EXPECT_EQ((std::vector<std::int32_t>(v, v + 4)), (std::vector<std::int32_t>{3, 1, 4, 15}));
  // The first two answers hold an "Item" but fail on "major", which is missing or a text. The
  // other two yield no "Item" at all and raise before any part is read.
  for (const char* answer : {"{\"Item\":{}}", "{\"Item\":{\"major\":\"3\",\"minor\":1,\"release\":4,\"build\":5}}",
                             "{}", "garbage"}) {
    twms_.VersionAnswer = answer;
    EXPECT_THROW(client->CheckTWFSVersion(v[0], v[1], v[2], v[3]), rtl::Exception) << answer;
  }
}

TEST_F(TWMSClientTest, InstallerPartsAreAppended) {
  twms_.Installer = "0123456789";
  twms_.Signature = "sig";
  auto client = Client();
  rtl::TMemoryStream out;
  std::int64_t size = -1, remaining = -1;
  std::string md5 = "old", signature;
  EXPECT_TRUE(client->GetNewTWFSVersion(out, 1, 4, size, remaining, md5, &signature));
  // Part 3 of ten bytes in fours holds only the last two, so the stream grows from 4 to 6 bytes
  // and nothing remains. The client appends whichever part was asked for and does not track their
  // sequence.
  EXPECT_TRUE(client->GetNewTWFSVersion(out, 3, 4, size, remaining, md5, &signature));
  EXPECT_EQ(out.Size(), 6);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(remaining, 0);
  // The hash is that of all ten bytes, although only six were fetched.
  EXPECT_EQ(md5, "781E5E245D69B566979B86E28D23F2C7");
  EXPECT_EQ(signature, "sig");

  twms_.Fault = TFakeTWMSServer::TFault::NullPart;
  // Marker values that no answer for this installer would give, so an assignment would be noticed.
  size = remaining = 77;
  EXPECT_FALSE(client->GetNewTWFSVersion(out, 1, 4, size, remaining, md5));
  EXPECT_EQ(md5, "") << "emptied first";
  EXPECT_EQ(size, 77) << "a null answer sets nothing";
  EXPECT_EQ(remaining, 77);

  twms_.Fault = TFakeTWMSServer::TFault::WrongKind;
  try {
    client->GetNewTWFSVersion(out, 1, 4, size, remaining, md5);
    FAIL() << "a text is no record";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "Expecting Record. Unknown result type: WideString");
  }
}

TEST_F(TWMSClientTest, ExceptionAnswersAndDroppedConnectionsRaise) {
  auto client = Client();
  rtl::TMemoryStream out;
  std::int64_t size = 0, remaining = 0;
  std::string md5;
  twms_.Fault = TFakeTWMSServer::TFault::Raise;
  try {
    client->GetNewTWFSVersion(out, 1, 4, size, remaining, md5);
    FAIL() << "an exception answer";
  } catch (const rtl::Exception& e) {
    // Execute passes the text on without adding to it.
    EXPECT_EQ(e.Message(), "Installer not available") << "TWMS's own text";
  }
  twms_.Fault = TFakeTWMSServer::TFault::Drop;
  EXPECT_THROW(client->GetNewTWFSVersion(out, 1, 4, size, remaining, md5), rtl::Exception) << "a dropped connection";
  // Bytes are written as the last step of a successful call, so neither failure left anything in
  // the stream.
  EXPECT_EQ(out.Size(), 0);
}

TEST_F(TWMSClientTest, TheSecureKeyIsASetting) {
  // The server keeps running while the setting changes: each login reads the key again, so no
  // restart is needed between the steps.
  WriteSetting("TWMSSecureKey", "another key of the same length!!");
  bool admin = false;
  EXPECT_THROW(TTWMSClientDM::LoginOnTWMS("127.0.0.1", twms_.Port(), "bob", "bob pw", admin), rtl::Exception)
      << "TWMS refuses a handshake with another key";
  WriteSetting("TWMSSecureKey", "");
  EXPECT_TRUE(TTWMSClientDM::LoginOnTWMS("127.0.0.1", twms_.Port(), "bob", "bob pw", admin)) << "empty: the default";
  DeleteSetting("TWMSSecureKey");
}

// These functions are static and need no server, hence no fixture.
TEST(TWMSClient, MACAddressesAreSixHexPairs) {
  const std::string mac = TTWMSClientDM::GetFirstMACAddress();
  // Both forms are accepted, because the machine running the test may have no adapter besides the
  // loopback.
  EXPECT_TRUE(mac == "NIC MAC not found" || std::regex_match(mac, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << mac;
  EXPECT_EQ(TTWMSClientDM::GetMACAddress(100000), "NIC MAC not found");
}

}  // namespace
}  // namespace twp
