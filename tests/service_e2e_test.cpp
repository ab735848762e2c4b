// End-to-end tests of the program TidewellPerch: each starts the real binary as
// a child process in the foreground, with a state folder of its own, and talks
// to it over loopback with the project's own client code.
#include <gtest/gtest.h>

#include "foundation/WindowsInfo.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/win/Process.h"
#include "server/FakeTWMS_test.h"
#include "tests/NetworkNamespace_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

using namespace e2e;
using testing::CanConnect;
using testing::FreePort;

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

  // The second cannot serve: it ends by itself, with 1 and the reason.
  auto second = StartService("second", port);
  EXPECT_EQ(second->AwaitExit(10000ms), std::optional<int>(1)) << second->Output();
  EXPECT_NE(second->Output().find("Listen failed on port " + std::to_string(port)), std::string::npos)
      << second->Output();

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
  OutsideTestNamespace([&] {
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
  OutsideTestNamespace([&] { EXPECT_TRUE(CanConnect(port)) << "the copy outside serves on"; });
  EXPECT_EQ(outside->Terminate(), std::optional<int>(0)) << outside->Output();
}

// The whole hand-over: the service finds a newer, signed installer at TWMS,
// downloads it and starts the real updater beside it, which runs the
// installer. Without systemd the updater can reach no service manager and
// says so in its log; with systemd the test would stop real services, so it
// does not run there.
TEST_F(E2ETest, ANewerSignedInstallerIsHandedToTheUpdaterWhichRunsIt) {
  if (win::SystemdRunning()) GTEST_SKIP() << "would control the machine's services";
  const testing::TNewerInstallerOffer offer(folder_.Path("installer-ran"));

  const std::uint16_t port = FreePort();
  const std::string home = folder_.Path("u");
  auto program = StartService("u", port, offer.Settings());
  EXPECT_EQ(offer.AwaitRun(), "/VERYSILENT\n") << program->Output();
  const std::string log = ReadFile(home + "/data/Velmorix/TWFS/TWPServiceInstall.log");
  EXPECT_NE(log.find("Tidewell Perch Installer V65535.0.0.1 has been found."), std::string::npos) << log;
  EXPECT_NE(log.find("Error opening service manager."), std::string::npos) << log;
  EXPECT_EQ(program->Terminate(), std::optional<int>(0));
}

}  // namespace
}  // namespace twp
