// End-to-end tests of the TCP file channel: the real program, a session from
// a real logon over the remote functions, and the channel on the next port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/FileTCPClient_test.h"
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

// The Windows name of a native path under the default drive map (C=/).
std::string WinName(const fs::path& native) {
  std::string name = "C:" + native.string();
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

class TcpChannelE2ETest : public E2ETest {
 protected:
  // Starts the service and logs a client on; false when either fails.
  bool Begin(const std::map<std::string, std::string>& extra = {}) {
    port_ = FreePort();
    program_ = StartService("svc", port_, extra);
    if (!program_->AwaitListening(port_) || !program_->AwaitListening(ChannelPort())) return false;
    rpc_ = std::make_unique<Client>(port_);
    const rtc::TRtcValue logon = rpc_->Logon(kPassword);
    return logon.isType() == rtc::TRtcValueTypes::rtc_Boolean && logon.asBoolean();
  }
  std::uint16_t ChannelPort() const { return static_cast<std::uint16_t>(port_ + 1); }
  const std::string& Sid() const { return rpc_->SessionID(); }

  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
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

}  // namespace
}  // namespace twp::e2e
