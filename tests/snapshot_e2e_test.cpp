// End-to-end tests of shadow copies under the installed unit: the program
// runs with exactly the capabilities the unit it writes leaves it, on a btrfs
// volume of its own, and must delete every snapshot it takes; one it cannot
// delete is reported in the event log, and one an earlier run left behind is
// removed at the next start.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TWFSCommon.h"
#include "platform/win/BtrfsTestVolume.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

using namespace e2e;
using testing::FreePort;

constexpr const char* kPassword = "Snap-5hots-Pass";

// The capabilities the unit's CapabilityBoundingSet= keeps, in setpriv's
// names ("chown", "sys_admin", ...).
std::vector<std::string> UnitCapabilities(const std::string& unit) {
  const std::string key = "\nCapabilityBoundingSet=";
  const std::size_t at = unit.find(key);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size();
  std::istringstream line(unit.substr(begin, unit.find('\n', begin) - begin));
  std::vector<std::string> caps;
  for (std::string cap; line >> cap;) {
    if (cap.rfind("CAP_", 0) == 0) cap = cap.substr(4);
    std::transform(cap.begin(), cap.end(), cap.begin(), [](unsigned char c) { return std::tolower(c); });
    caps.push_back(cap);
  }
  return caps;
}

// The snapshots in the volume's snapshot folder.
std::vector<std::string> Snapshots(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().string());
  return names;
}

class SnapshotE2ETest : public ::testing::Test {
 protected:
  // Starts the program through setpriv with the bounding set `caps` and the
  // unit's other restriction on privileges (no new privileges).
  std::unique_ptr<Program> Start(const std::string& name, const std::vector<std::string>& caps) {
    std::string bounding = "-all";
    for (const auto& cap : caps) bounding += ",+" + cap;
    return std::make_unique<Program>(
        std::vector<std::string>{"--bounding-set=" + bounding, "--inh-caps=-all", "--no-new-privs", TWP_PROGRAM,
                                 "--foreground"},
        home_, folder_.Path(name + ".log"), std::map<std::string, std::string>{}, "", "/usr/bin/setpriv");
  }

  // Logs on, asks for shadow copies always and reads D:\f until it comes
  // from a copy; false when no copy was made within 20 s.
  bool TakeCopy(std::string& last) {
    Client client(port_);
    if (client.Logon(kPassword).isType() != rtc::TRtcValueTypes::rtc_Boolean) return false;
    rtc::TRtcFunctionInfo always("setshadowcopymode");
    always.setInteger("mode", ESC_Always);
    (void)client.Call(always);
    rtc::TRtcFunctionInfo download("download");
    download.setWideString("filename", "D:\\f");
    download.setLargeInt("part", 1);
    download.setLargeInt("size", 65536);
    download.setInteger("hash", EHM_MD5);
    for (int i = 0; i < 400; ++i) {
      const rtc::TRtcValue part = client.Call(download);
      if (part.asRecord() != nullptr && !part.asRecord()->asBoolean("waitforVSS")) return true;
      last = part.isType() == rtc::TRtcValueTypes::rtc_Exception ? part.asException() : "waiting";
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TestFolder folder_;
  std::string home_ = folder_.Path("state");
  std::uint16_t port_ = FreePort();
};

// Each run takes a shadow copy of drive D (a btrfs volume) and ends as its
// row says; the unit's capabilities let the service delete the snapshot it
// took at the stop, and the leftover of an earlier run at the start. Before,
// the unit kept no CAP_SYS_ADMIN: every snapshot stayed, and only the debug
// log said "Operation not permitted".
TEST_F(SnapshotE2ETest, UnderTheUnitsCapabilitiesNoSnapshotOutlivesTheServiceThatTookIt) {
  platform::win::btrfstest::BtrfsTestVolume volume;
  if (!volume.ok()) GTEST_SKIP() << volume.problem();
  std::ofstream(volume.Native("data/f")) << "f";
  const std::string snapshots = volume.Native(".tidewellperch-snapshots");
  {
    auto settings = Settings(home_);
    settings->WriteString("TWFS_Port", std::to_string(port_));
    settings->WriteString("Password_Clear", kPassword);
    settings->WriteString("DriveMap", "C=/;D=" + volume.Native("data"));
  }
  const std::string units = folder_.Path("units");
  fs::create_directories(units);
  Program install({"/install"}, home_, folder_.Path("install.log"), {{"TIDEWELLPERCH_UNIT_DIR", units}});
  ASSERT_EQ(install.AwaitExit(10000ms), std::optional<int>(0)) << install.Output();
  const std::vector<std::string> unit_caps = UnitCapabilities(ReadFile(units + "/TidewellPerch.service"));
  ASSERT_FALSE(unit_caps.empty()) << ReadFile(units + "/TidewellPerch.service");
  std::vector<std::string> without_admin;
  for (const auto& cap : unit_caps)
    if (cap != "sys_admin") without_admin.push_back(cap);

  enum class End { kStop, kKill };
  struct Row {
    const char* what;
    bool may_delete;        // the unit's capabilities, else without CAP_SYS_ADMIN
    std::size_t left_before;  // snapshots an earlier run left
    End end;
    std::size_t left_after;
  };
  const Row rows[] = {
      {"without the right to delete: the stop reports the snapshot it cannot delete", false, 0, End::kStop, 1},
      {"the unit's capabilities: the start removes the earlier run's, the stop its own", true, 1, End::kStop, 0},
      {"killed while it holds a copy", true, 0, End::kKill, 1},
      {"the next start removes what the killed run left", true, 1, End::kStop, 0},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Snapshots(snapshots).size(), row.left_before);
    auto program = Start("run" + std::to_string(++run), row.may_delete ? unit_caps : without_admin);
    ASSERT_TRUE(program->AwaitListening(port_)) << program->Output();
    EXPECT_TRUE(Snapshots(snapshots).empty()) << "left by an earlier run, removed at the start\n"
                                              << program->Output();
    std::string last;
    ASSERT_TRUE(TakeCopy(last)) << last << "\n" << program->Output();
    const std::vector<std::string> taken = Snapshots(snapshots);
    ASSERT_EQ(taken.size(), 1u);
    if (row.end == End::kKill) {
      program->Signal(SIGKILL);
      EXPECT_EQ(program->AwaitExit(10000ms), std::nullopt) << "ended by the signal";
    } else {
      EXPECT_EQ(program->Terminate(), std::optional<int>(0)) << program->Output();
    }
    EXPECT_EQ(Snapshots(snapshots).size(), row.left_after) << program->Output();
    const std::string output = program->Output();
    const bool reported = output.find("[error]") != std::string::npos &&
                          output.find(taken.front()) != std::string::npos &&
                          output.find("Operation not permitted") != std::string::npos;
    EXPECT_EQ(reported, !row.may_delete) << "the event log names the snapshot left and why\n" << output;
  }
}

}  // namespace
}  // namespace twp
