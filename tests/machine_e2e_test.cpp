// End-to-end: what the real program tells a client about the machine, the
// settings an administrator changes, path variables and the ransomware marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>

#include "foundation/HashingAlg.h"
#include "foundation/TWFSCommon.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

using namespace e2e;
using testing::FreePort;
using K = rtc::TRtcValueTypes;

// Runs one real service process and walks a single logged-on client through it: first read-only
// questions, then the life of a marker file, then a settings change read back. The steps share
// that process, its home folder and the connection, so their order matters: each marker state
// follows from the step before it, and the process is stopped last. Checks whose failure would
// make later steps meaningless are ASSERTs, the rest are EXPECTs.
constexpr const char* kPassword = "e2e-Machine";

// A native path as the client names it ("/c/..." on the default drive map).
std::string ClientName(const std::string& native) { return "/c" + native; }

TEST(MachineE2ETest, TheProgramDescribesItselfKeepsTheMarkerAndTakesNewSettings) {
  TestFolder folder;
  const std::string home = folder.Path("svc");
  const std::uint16_t port = FreePort();
  {
    // The inner scope ends the settings object's life before the program starts on the same home
    // folder.
    auto settings = Settings(home);
    settings->WriteString("TWFS_Port", std::to_string(port));
    settings->WriteString("Password_Clear", kPassword);
  }
  Program program({"--foreground"}, home, folder.Path("svc.log"));
  ASSERT_TRUE(program.AwaitListening(port)) << program.Output();
  Client client(port);
  ASSERT_TRUE(client.Logon(kPassword).asBoolean()) << program.Output();

  const rtc::TRtcValue details = client.Call(rtc::TRtcFunctionInfo("fsdetails"));
  ASSERT_EQ(details.isType(), K::rtc_Record) << program.Output();
  EXPECT_TRUE(details.asRecord()->asBoolean("casesensitive"));
  EXPECT_EQ(details.asRecord()->asString("slash"), "\\");

  rtc::TRtcFunctionInfo library("commondirs");
  library.setInteger("dir", ECD_Library);
  // Builds the expected answer in Windows form, with a closing separator: a program at
  // /opt/twp/svc gives C:\opt\twp\.
  std::string program_folder = "C:" + fs::path(TWP_PROGRAM).parent_path().string() + "/";
  for (char& c : program_folder) c = c == '/' ? '\\' : c;
  EXPECT_EQ(client.Call(library).asWideString(), program_folder) << "the service program's own folder";

  rtc::TRtcFunctionInfo version("evalvariable");
  // The leading "v" is plain text, so the answer also shows that text around a variable survives
  // the expansion.
  version.setWideString("variable", "v%TWP_VERSION%");
  EXPECT_EQ(client.Call(version).asWideString(), "v1.5.0.0");

  // The marker: planted, checked, changed, removed.
  const std::string marker = folder.Path("marker.bin");
  const std::string data = "canary";
  const std::string md5 = TMD5Hash::Hash(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  rtc::TRtcFunctionInfo plant("initransomdetection");
  plant.setWideString("filename", ClientName(marker));
  plant.setWideString("md5hash", md5);
  plant.setByteArray("data", data);
  EXPECT_TRUE(client.Call(plant).isNull());
  EXPECT_EQ(ReadFile(marker), data);
  // Folds two fields into one number, state * 10 + reason, so that one comparison checks both: 12
  // is state 1 with reason 2, 20 is state 2 with reason 0. An answer without a record gives -1,
  // which matches none of the expected values.
  const auto state = [&] {
    const rtc::TRtcValue answer = client.Call(rtc::TRtcFunctionInfo("requestransomdetectstate"));
    return answer.asRecord() ? answer.asRecord()->asInteger("state") * 10 + answer.asRecord()->asInteger("reason")
                             : -1;
  };
  EXPECT_EQ(state(), 0);
  // The temporary stream closes at the end of this statement, so the new content is in the file
  // before the next state is asked for.
  std::ofstream(marker, std::ios::binary | std::ios::trunc) << "encrypted";
  EXPECT_EQ(state(), 12) << "hash mismatch";
  // The same function as for planting, but with no fields set: this removes the marker file and
  // its configuration.
  rtc::TRtcFunctionInfo remove("initransomdetection");
  EXPECT_TRUE(client.Call(remove).isNull());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(state(), 20) << "none configured";

  // New settings are stored, not applied: the service keeps its port.
  rtc::TRtcFunctionInfo change("setsettings");
  change.setInteger("TWFSport", 8123);
  change.setLargeInt("cachesize", 1000);
  EXPECT_TRUE(client.Call(change).isNull()) << program.Output();
  const rtc::TRtcValue shown = client.Call(rtc::TRtcFunctionInfo("getsettings"));
  ASSERT_EQ(shown.isType(), K::rtc_Record);
  EXPECT_EQ(shown.asRecord()->asInteger("TWFSport"), 8123);
  EXPECT_EQ(shown.asRecord()->asLargeInt("cachesize"), 1000);
  // The change named no password, so the one written in clear before the start must still hold,
  // and it is reported as its hash.
  EXPECT_EQ(shown.asRecord()->asWideString("password"), PasswordHash(kPassword));
  EXPECT_EQ(program.Terminate(), std::optional<int>(0)) << program.Output();
}

}  // namespace
}  // namespace twp
