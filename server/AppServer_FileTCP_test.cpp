// The TCP file channel of a running server, over real sockets on 127.0.0.1,
// with sessions logged on through the remote functions.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/win/FileStream.h"
#include "platform/win/PathMapper.h"
#include "server/AppServer_fixture_test.h"
#include "server/FileTCPClient_test.h"

namespace twp::testing {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
namespace rtl = platform::rtl;
using namespace std::chrono_literals;

constexpr const char* kPassword = "channel-pw";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The Windows name a client uses for a native path.
std::string WinName(const fs::path& native) {
  std::string name;
  EXPECT_TRUE(platform::win::NativeToWindowsName(native.string(), name)) << native;
  return name;
}

class FileChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetServerSettings(kPassword);
    dir_ = fs::path(SharedTestFolder()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::all);  // impersonated users write here too
    // A protocol slip shows as a closed connection, not a five-minute wait.
    WriteSetting("TCPIdleTimeout", "20");
    server_ = std::make_unique<TTestServer>();
    ASSERT_TRUE(server_->Module().FileChannelActive());
    rpc_ = std::make_unique<TTestClient>(*server_);
    ASSERT_TRUE(rpc_->Logon("x", kPassword));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void SetSessionValue(const std::string& name, const std::string& value) {
    std::shared_ptr<TAppSrv_Module::TRtcSession> session;
    ASSERT_TRUE(server_->Module().FindSession(rpc_->SessionID(), session));
    session->LockValues()->setText(name, value);
  }
  std::unique_ptr<TFileChannelClient> Connect() {
    return std::make_unique<TFileChannelClient>(server_->Module().FileChannelPort());
  }
  const std::string& Sid() const { return rpc_->SessionID(); }

  fs::path dir_;
  std::unique_ptr<TTestServer> server_;
  std::unique_ptr<TTestClient> rpc_;
};

TEST_F(FileChannelTest, EveryCommandMovesFilesBothWaysInClearAndEnciphered) {
  SetSessionValue("secret", "client-secret");
  struct Case {
    bool start;
    bool v2;
    bool cryptokey;
    const char* why;
  };
  const Case cases[] = {
      {false, false, false, "V1 in clear"},
      {false, true, true, "V2 in clear: the session's cryptokey is ignored"},
      {true, false, true, "V1 enciphered, piece by piece from the IV"},
      {true, true, false, "V2 enciphered with the start key"},
      {true, true, true, "V2 enciphered with the session's cryptokey"},
  };
  std::uint32_t seed = 1;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.why);
    SetSessionValue("cryptokey", tc.cryptokey ? "session-key" : "");
    auto client = Connect();
    if (tc.start) client->Start();
    if (tc.cryptokey) client->SetCryptoKey("session-key");
    // Several commands on one connection, sizes around the piece size.
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{1}, std::int64_t{32768}, std::int64_t{100001}}) {
      ++seed;
      const fs::path file = dir_ / ("f" + std::to_string(seed));
      TPatternStream source(seed, size);
      const auto up = client->Upload(tc.v2, Sid(), WinName(file), source, size);
      EXPECT_EQ(up.secret, "client-secret");
      ASSERT_EQ(up.last, "OK") << size;
      ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(file)), size);
      TPatternCheck on_disk(seed);
      const std::string bytes = ReadAll(file);
      on_disk.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(on_disk.Mismatches(), 0);

      TPatternCheck received(seed);
      const auto down = client->Download(tc.v2, Sid(), WinName(file), received);
      EXPECT_EQ(down.last, "OK");
      EXPECT_EQ(down.size, size);
      EXPECT_EQ(received.Written(), size);
      EXPECT_EQ(received.Mismatches(), 0);
    }
  }
}

TEST_F(FileChannelTest, RefusalsAnswerAndKeepTheConnection) {
  const fs::path file = dir_ / "data";
  { std::ofstream(file) << "payload"; }
  auto client = Connect();
  auto& c = client->Connection();

  const auto started = std::chrono::steady_clock::now();
  c.WriteLn("/start");
  EXPECT_EQ(c.ReadLn(), "Error: Cannot transfer file, incorrect command: /start");
  c.WriteLn("/UPLOADEX");
  c.WriteLn("0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(c.ReadLn(), "Error: Cannot transfer file, Session ID does not exist!");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms) << "an unknown command costs a pause";

  rtl::TMemoryStream sink;
  auto missing = client->Download(false, Sid(), WinName(dir_ / "missing"), sink);
  EXPECT_EQ(missing.last.rfind("Error reading file: ", 0), 0u) << missing.last;
  EXPECT_EQ(missing.size, -1);

  // A V2 client that answers the size line with anything but "OK".
  c.WriteLn("/DOWNLOADEXV2");
  EXPECT_EQ(c.ReadLn(), "OK");
  c.WriteLn(Sid());
  EXPECT_EQ(c.ReadLn(), "");
  c.WriteLn(rtl::Base64Encode(WinName(file)));
  EXPECT_EQ(c.ReadLn(), "OK");
  EXPECT_EQ(c.ReadLn(), "7");
  c.WriteLn("NO");
  EXPECT_EQ(c.ReadLn(), "Error reading file: Sequence error. Expected OK, received \"NO\"");

  // A session whose user logged off.
  ASSERT_EQ(AnswerText(rpc_->Call([] {
              platform::rtc::TRtcFunctionInfo call("logon");
              call.setWideString("action", "LOGOUT");
              return call;
            }())),
            "true");
  const auto logged_off = client->Download(false, Sid(), WinName(file), sink);
  EXPECT_EQ(logged_off.secret, "Error: Cannot transfer file, Session ID does not exist!");

  ASSERT_TRUE(rpc_->Logon("x", kPassword));
  TPatternCheck after(0);
  EXPECT_EQ(client->Download(true, Sid(), WinName(file), after).last, "OK") << "the connection still serves";
}

TEST_F(FileChannelTest, ASessionIsHonouredOnlyFromTheAddressThatOpenedIt) {
  std::shared_ptr<TAppSrv_Module::TRtcSession> session;
  EXPECT_TRUE(server_->Module().FindSession(Sid(), "127.0.0.1", session));
  EXPECT_FALSE(server_->Module().FindSession(Sid(), "127.0.0.2", session));
  EXPECT_EQ(session, nullptr);
}

TEST_F(FileChannelTest, FailuresThatLeaveTheStreamOutOfStepEndTheConnection) {
  // A line longer than 16384 characters.
  {
    auto client = Connect();
    client->Connection().WriteLn(std::string(16385, 'x'));
    EXPECT_THROW(client->Connection().ReadLn(), net::EConnClosed);
  }
  // A path outside the sandbox: no answer after the secret line.
  {
    const fs::path sandbox = dir_ / "sandbox";
    fs::create_directories(sandbox);
    TAppSrv_Module::SetSandboxFolder(WinName(sandbox));
    auto client = Connect();
    rtl::TMemoryStream sink;
    EXPECT_THROW(client->Download(false, Sid(), WinName(dir_ / "outside"), sink), net::EConnClosed);
    TAppSrv_Module::SetSandboxFolder("");
  }
  // An upload that cannot create its file answers and then ends the
  // connection (the client may still be sending).
  {
    auto client = Connect();
    TPatternStream source(3, 10);
    const auto up = client->Upload(false, Sid(), WinName(dir_ / "no" / "such" / "dir"), source, 10);
    EXPECT_EQ(up.last.rfind("Error creating file: ", 0), 0u) << up.last;
    EXPECT_THROW(client->Connection().ReadLn(), net::EConnClosed);
  }
  // A download whose file fails after data went out: the connection ends
  // rather than an error text arriving as file data.
  {
    const fs::path big = dir_ / "big";
    const std::int64_t size = 48 << 20;
    {
      platform::win::TFileStream out(WinName(big), platform::win::fmCreate);
      TPatternStream source(5, size);
      out.CopyFrom(source, size);
    }
    auto client = Connect();
    auto& c = client->Connection();
    c.WriteLn("/DOWNLOADEX");
    c.WriteLn(Sid());
    EXPECT_EQ(c.ReadLn(), "");
    c.WriteLn(rtl::Base64Encode(WinName(big)));
    ASSERT_EQ(c.ReadInt64(), size);
    fs::resize_file(big, 1 << 20);  // the service is held back by the unread data
    TPatternCheck received(5);
    EXPECT_THROW(c.ReadStream(received, size), net::EConnClosed);
    EXPECT_LT(received.Written(), size);
    EXPECT_EQ(received.Mismatches(), 0) << "no error text among the data";
  }
}

TEST_F(FileChannelTest, ImpersonatedTransfersRunAsTheSessionUser) {
  SetImpersonation(true, true);
  TTestUser user("tcpch", "user-pw-1");
  TTestServer server;
  TTestClient rpc(server);
  ASSERT_TRUE(rpc.Logon(user.Name(), "user-pw-1"));
  TFileChannelClient client(server.Module().FileChannelPort());
  client.Start();
  const fs::path file = dir_ / "mine";
  TPatternStream source(9, 5000);
  ASSERT_EQ(client.Upload(true, rpc.SessionID(), WinName(file), source, 5000).last, "OK");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.Uid());

  // A file only root may read is refused to the user.
  const fs::path root_only = dir_ / "root-only";
  { std::ofstream(root_only) << "x"; }
  ::chmod(root_only.c_str(), 0600);
  rtl::TMemoryStream sink;
  const auto refused = client.Download(true, rpc.SessionID(), WinName(root_only), sink);
  EXPECT_EQ(refused.last.rfind("Error reading file: ", 0), 0u) << refused.last;
  SetImpersonation(false, false);
}

TEST_F(FileChannelTest, TheSecretLineIsSevenBitWithOneQuestionMarkPerCharacter) {
  const fs::path file = dir_ / "data";
  { std::ofstream(file) << "x"; }
  SetSessionValue("secret", "s\xc3\xa9\xe2\x82\xac" "cret");  // "sé€cret"
  auto client = Connect();
  TPatternCheck ignored(0);
  EXPECT_EQ(client->Download(false, Sid(), WinName(file), ignored).secret, "s??cret");
}

// A transfer's buffers come out of the server's budget of memory in flight:
// one the budget has no room for is refused with an error line before any of
// its data moves (a download's connection serves on, an upload's ends, as
// after any failed upload, and the file it would have replaced stays), and
// smaller transfers go ahead.
TEST_F(FileChannelTest, TransfersTheMemoryBudgetHasNoRoomForAreRefused) {
  WriteSetting("MaxInFlightMB", "1");
  struct Restore {
    ~Restore() { DeleteSetting("MaxInFlightMB"); }
  } restore;
  TTestServer server;
  TTestClient rpc(server);
  ASSERT_TRUE(rpc.Logon("x", kPassword));
  const fs::path large = dir_ / "large";
  const fs::path small = dir_ / "small";
  constexpr std::int64_t kLarge = 3 << 20;  // its ring of buffers is more than 1 MiB
  {
    platform::win::TFileStream out(WinName(large), platform::win::fmCreate);
    TPatternStream source(11, kLarge);
    out.CopyFrom(source, kLarge);
  }
  { std::ofstream(small) << "small"; }
  const std::string refusal = "The service has no memory free for the transfer now; try again later.";

  TFileChannelClient client(server.Module().FileChannelPort());
  client.Start();
  TPatternCheck received(11);
  for (const bool v2 : {false, true}) {
    const auto down = client.Download(v2, rpc.SessionID(), WinName(large), received);
    EXPECT_EQ(down.last, "Error reading file: " + refusal);
    EXPECT_EQ(received.Written(), 0);
  }
  rtl::TMemoryStream sink;
  EXPECT_EQ(client.Download(true, rpc.SessionID(), WinName(small), sink).last, "OK") << "the connection serves on";
  EXPECT_EQ(sink.Size(), 5);

  // An upload over the large file: refused, and the file is left as it was.
  TPatternStream source(12, kLarge);
  const auto up = client.Upload(true, rpc.SessionID(), WinName(large), source, kLarge);
  EXPECT_EQ(up.last, "Error creating file: " + refusal);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(large)), kLarge);
}

}  // namespace
}  // namespace twp::testing
