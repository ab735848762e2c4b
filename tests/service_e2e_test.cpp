// End-to-end tests of the program TidewellPerch: each starts the real binary as
// a child process in the foreground, with a state folder of its own, and talks
// to it over loopback with the project's own client code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/WideRegistry.h"
#include "foundation/WindowsInfo.h"
#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "tests/ServiceHarness_test.h"
#include "platform/win/WinReg.h"
#include "server/LoopbackPort_test.h"
#include "server/ServiceSettings.h"

namespace twp {
namespace {

using namespace e2e;  // the harness: its aliases (fs, rtc, Clock, ...) and helpers

constexpr std::uint16_t kDiscoveryPort = 24671;
constexpr const char* kDesktopMessage =
    "This program should be installed and run as a Windows Service and not as an application.";

// A UDP socket on loopback that talks to the discovery port.
class DiscoveryClient {
 public:
  DiscoveryClient() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(kDiscoveryPort);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~DiscoveryClient() { close(fd_); }
  void Send(std::string_view bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // The next answer within `ms` milliseconds (0: only one already there).
  std::optional<std::string> Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    char buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Asks "?" until an answer comes (at most 10 s).
  std::optional<std::string> Ask() {
    const auto limit = Clock::now() + 10s;
    while (Clock::now() < limit) {
      Send("?");
      if (auto answer = Receive(50)) return answer;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// One test's running service: its folder, its state, its port, the program.
class E2ETest : public ::testing::Test {
 protected:
  // Starts the service on a free port with the local password set as an
  // installer leaves it (Password_Clear).
  std::unique_ptr<Program> StartService(const std::string& name, std::uint16_t port) {
    const std::string home = folder_.Path(name);
    auto settings = Settings(home);
    settings->WriteString("TWFS_Port", std::to_string(port));
    settings->WriteString("Password_Clear", kPassword);
    return std::make_unique<Program>(std::vector<std::string>{"--foreground"}, home,
                                     folder_.Path(name + ".log"));
  }

  static constexpr const char* kPassword = "e2e-Secret";
  TestFolder folder_;
};

TEST_F(E2ETest, ServesCallsOverLoopbackAndStopsOnSigterm) {
  const std::uint16_t port = FreePort();
  auto program = StartService("a", port);
  ASSERT_TRUE(program->AwaitListening(port)) << program->Output();

  Client client(port);
  const rtc::TRtcValue version = client.Call(rtc::TRtcFunctionInfo("getversioninfo"));
  ASSERT_EQ(version.isType(), rtc::TRtcValueTypes::rtc_Record) << program->Output();
  EXPECT_EQ(version.asRecord()->asText("versionasstring"), "1.5.0.0");
  EXPECT_EQ(version.asRecord()->asInteger("tcptransfersport"), port + 1);

  rtc::TRtcFunctionInfo exists("fileexists");
  exists.setWideString("filename", "/c/etc/hostname");
  const rtc::TRtcValue refused = client.Call(exists);
  ASSERT_EQ(refused.isType(), rtc::TRtcValueTypes::rtc_Exception);
  EXPECT_NE(refused.asException().find("Invalid user credentials!"), std::string::npos) << refused.asException();

  const rtc::TRtcValue wrong = client.Logon("not-the-password");
  ASSERT_EQ(wrong.isType(), rtc::TRtcValueTypes::rtc_Boolean);
  EXPECT_FALSE(wrong.asBoolean());
  const rtc::TRtcValue right = client.Logon(kPassword);
  ASSERT_EQ(right.isType(), rtc::TRtcValueTypes::rtc_Boolean);
  EXPECT_TRUE(right.asBoolean());
  const rtc::TRtcValue after = client.Call(exists);
  EXPECT_TRUE(after.isType() != rtc::TRtcValueTypes::rtc_Exception ||
              after.asException().find("Invalid user credentials!") == std::string::npos)
      << "logged on: the call passes the check";

  EXPECT_EQ(program->Terminate(), std::optional<int>(0)) << program->Output();
  const std::string output = program->Output();
  EXPECT_NE(output.find("TTidewellPerch.ServiceStart"), std::string::npos) << output;
  EXPECT_NE(output.find("TTidewellPerch.ServiceStop"), std::string::npos) << output;
  EXPECT_EQ(output.find("[error]"), std::string::npos) << output;
  EXPECT_EQ(output.find(kPassword), std::string::npos) << "the password is never logged";
  auto settings = Settings(folder_.Path("a"));
  EXPECT_FALSE(settings->ValueExists("Password_Clear"));
  EXPECT_EQ(settings->ReadString("LocalHash"), PasswordHash(kPassword));
}

TEST_F(E2ETest, ASecondInstanceOnTheSamePortLogsTheFailureAndStopsCleanly) {
  const std::uint16_t port = FreePort();
  auto first = StartService("first", port);
  ASSERT_TRUE(first->AwaitListening(port)) << first->Output();

  auto second = StartService("second", port);
  ASSERT_TRUE(second->AwaitOutput("[error]")) << second->Output();
  EXPECT_NE(second->Output().find("Listen failed on port " + std::to_string(port)), std::string::npos)
      << second->Output();
  EXPECT_EQ(second->Terminate(), std::optional<int>(0)) << second->Output();

  // The first one serves on.
  Client client(port);
  EXPECT_EQ(client.Call(rtc::TRtcFunctionInfo("getversioninfo")).isType(), rtc::TRtcValueTypes::rtc_Record);
  EXPECT_EQ(first->Terminate(), std::optional<int>(0)) << first->Output();
}

TEST_F(E2ETest, DiscoveryAnswersAQuestionMarkOnlyAndSurvivesAFlood) {
  const std::uint16_t port = FreePort();
  auto program = StartService("a", port);
  ASSERT_TRUE(program->AwaitListening(port)) << program->Output();
  const std::string expected = GetComputerHostName() + "\r" + std::to_string(port);

  DiscoveryClient asker;
  ASSERT_EQ(asker.Ask(), std::optional<std::string>(expected)) << program->Output();

  // Datagrams are answered in order: had "x" or "??" an answer, it would come
  // before the one for "?".
  DiscoveryClient other;
  other.Send("x");
  other.Send("??");
  other.Send("? ");
  other.Send("?");
  EXPECT_EQ(other.Receive(10000), std::optional<std::string>(expected));
  EXPECT_EQ(other.Receive(0), std::nullopt);

  {
    DiscoveryClient flood;
    for (int i = 0; i < 10000; ++i) flood.Send(i % 2 == 0 ? "!" : std::string(1500, 'A'));
  }
  DiscoveryClient after;
  EXPECT_EQ(after.Ask(), std::optional<std::string>(expected)) << "still answering after the flood";
  EXPECT_EQ(program->Terminate(), std::optional<int>(0)) << program->Output();
}

// A request that once ended the process: a chunked call whose trailer holds a
// field longer than the HTTP library can store. It is answered like an
// over-long header, and the service serves on.
TEST_F(E2ETest, AnOverLongTrailerIsRefusedAndTheServiceServesOn) {
  const std::uint16_t port = FreePort();
  auto program = StartService("a", port);
  ASSERT_TRUE(program->AwaitListening(port)) << program->Output();
  {
    rtc::nettest::RawSocket raw(port);
    raw.Send("POST /TEST HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
             std::string(70000, 't') + "\r\n\r\n");
    EXPECT_EQ(raw.ReadAnswer().status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  }
  Client client(port);
  EXPECT_TRUE(client.Logon(kPassword).asBoolean()) << program->Output();
  EXPECT_EQ(program->Terminate(), std::optional<int>(0)) << program->Output();
}

// A copy of the service outside the test's namespace, on the same HTTP port
// and with the same discovery port, changes nothing for the one inside.
TEST_F(E2ETest, AnInstanceOutsideTheTestDoesNotDisturbIt) {
  std::uint16_t port = 0;
  std::unique_ptr<Program> outside;
  NetworkNamespace::Outside([&] {
    port = FreePort();
    outside = StartService("outside", port);
    ASSERT_TRUE(outside->AwaitListening(port)) << outside->Output();
  });
  ASSERT_NE(outside, nullptr);
  auto inside = StartService("inside", port);
  ASSERT_TRUE(inside->AwaitListening(port)) << inside->Output();
  DiscoveryClient asker;
  EXPECT_EQ(asker.Ask(), std::optional<std::string>(GetComputerHostName() + "\r" + std::to_string(port)))
      << inside->Output();
  Client client(port);
  EXPECT_TRUE(client.Logon(kPassword).asBoolean()) << inside->Output();
  EXPECT_EQ(inside->Terminate(), std::optional<int>(0)) << inside->Output();
  EXPECT_EQ(inside->Output().find("[error]"), std::string::npos) << inside->Output();
  NetworkNamespace::Outside([&] { EXPECT_TRUE(CanConnect(port)) << "the copy outside serves on"; });
  EXPECT_EQ(outside->Terminate(), std::optional<int>(0)) << outside->Output();
}

TEST_F(E2ETest, InstallThenUninstallWritesAndRemovesTheUnitWithoutSystemd) {
  const std::string home = folder_.Path("state");
  const std::string units = folder_.Path("units");
  const std::string bin = folder_.Path("bin");
  const std::string calls = folder_.Path("systemctl-calls");
  fs::create_directories(units);
  fs::create_directories(bin);
  // A systemctl that only records that it was called.
  {
    std::ofstream script(bin + "/systemctl");
    script << "#!/bin/sh\necho \"$@\" >> '" << calls << "'\n";
  }
  fs::permissions(bin + "/systemctl", fs::perms::owner_all);
  const std::map<std::string, std::string> env{
      {"TIDEWELLPERCH_UNIT_DIR", units},
      {"PATH", bin + ":" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin")}};
  {
    auto settings = Settings(home);
    settings->WriteString("ServAccName", "root");
    settings->WriteString("ServAccPass", "unit-pa55");
  }

  Program install({"/install"}, home, folder_.Path("install.log"), env);
  ASSERT_EQ(install.AwaitExit(10000ms), std::optional<int>(0)) << install.Output();
  const std::string unit = ReadFile(units + "/TidewellPerch.service");
  EXPECT_NE(unit.find("Description=Tidewell Perch Service (x64)\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(TWP_PROGRAM).string() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("User=root\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("TIDEWELLPERCH_HOME=" + home), std::string::npos) << unit;
  EXPECT_EQ(unit.find("unit-pa55"), std::string::npos) << "units carry no password";
  EXPECT_EQ(install.Output().find("unit-pa55"), std::string::npos);
  EXPECT_NE(install.Output().find("Tidewell Perch service account has been set to root"), std::string::npos)
      << install.Output();
  {
    auto settings = Settings(home);
    EXPECT_FALSE(settings->ValueExists("ServAccName"));
    EXPECT_FALSE(settings->ValueExists("ServAccPass"));
  }

  Program uninstall({"-UNINSTALL"}, home, folder_.Path("uninstall.log"), env);
  ASSERT_EQ(uninstall.AwaitExit(10000ms), std::optional<int>(0)) << uninstall.Output();
  EXPECT_FALSE(fs::exists(units + "/TidewellPerch.service"));
  EXPECT_FALSE(fs::exists(calls)) << "systemd was asked: " << ReadFile(calls);
}

TEST_F(E2ETest, StartedByHandItOnlySaysItIsAService) {
  Program program({}, folder_.Path("state"), folder_.Path("desktop.log"));
  EXPECT_EQ(program.AwaitExit(10000ms), std::optional<int>(1));
  EXPECT_EQ(program.Output(), std::string(kDesktopMessage) + "\n");
  EXPECT_FALSE(fs::exists(folder_.Path("state"))) << "nothing is touched";
}

}  // namespace
}  // namespace twp
