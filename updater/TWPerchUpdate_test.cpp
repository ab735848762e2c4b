// The updater against a fake service controller, with real installers (small
// scripts) and its real log: the steps and log lines in order, a failing
// installer, a missing one, and what the service manager may answer.
#include "updater/TWPerchUpdate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/rtl/TestFolder_test.h"
#include "platform/win/FileVersion.h"
#include "twp_version.h"

namespace twp::updater {
namespace {

using TResult = IServiceControl::TResult;

// Records the requests; answers what the test set. At each request it notes
// whether the installer had run by then.
class TFakeServiceControl : public IServiceControl {
 public:
  // ran_marker is the path of the file that the installer script writes when it runs.
  explicit TFakeServiceControl(std::string ran_marker) : ran_marker_(std::move(ran_marker)) {}
  TOutcome RequestStop(const std::string& service) override { return Note("stop " + service, StopAnswer); }
  bool WaitUntilStopped(const std::string& service) override {
    // Only the recording matters here; the returned outcome is dropped and Stops gives the answer.
    Note("wait " + service, {});
    return Stops;
  }
  TOutcome Start(const std::string& service) override { return Note("start " + service, StartAnswer); }

  // A default TOutcome is Done, so a fake left as it is accepts both requests.
  TOutcome StopAnswer;
  TOutcome StartAnswer;
  bool Stops = true;
  std::vector<std::string> Calls;

 private:
  TOutcome Note(const std::string& call, TOutcome answer) {
    // The suffix fixes the order between requests and installer: a start made once the marker
    // exists is recorded as "start TidewellPerch (after the installer)".
    Calls.push_back(call + (access(ran_marker_.c_str(), F_OK) == 0 ? " (after the installer)" : ""));
    return answer;
  }
  std::string ran_marker_;
};

// Gives each test its own state folder, named to the updater through TIDEWELLPERCH_HOME, so that
// the real log code runs against temporary files.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TIDEWELLPERCH_HOME", home_.c_str(), 1);
    // The updater creates no folder, so the log folder must be there before a run.
    std::filesystem::create_directories(home_ + "/data/Velmorix/TWFS");
    installer_ = home_ + "/TidewellPerch_Setup.exe";
    ran_ = home_ + "/ran";
  }
  // The environment belongs to the whole process, so the variable must not outlive the test.
  void TearDown() override { ::unsetenv("TIDEWELLPERCH_HOME"); }
  // An installer script that notes its arguments; its version record is put
  // together at run time (this test program carries only the updater's own).
  void MakeInstaller(const std::string& version, mode_t mode = 0700) {
    // The existence of ran_ shows that the script ran, and its content shows with which arguments.
    // An empty version leaves the marker line out, so the file has no version record.
    std::ofstream(installer_) << "#!/bin/sh\n"
                              << (version.empty() ? "" : "# " + std::string(platform::win::kFileVersionMarker) + version)
                              << "\necho \"$@\" > '" << ran_ << "'\n";
    ::chmod(installer_.c_str(), mode);
  }
  std::string LogPath() const { return home_ + "/data/Velmorix/TWFS/TWPServiceInstall.log"; }
  // The log's messages, without their time stamps.
  std::vector<std::string> LogMessages() {
    std::ifstream in(LogPath(), std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      // getline removes the LF but leaves the CR, which the pattern requires at the end. The stamp
      // must be two words without blanks inside them.
      EXPECT_TRUE(std::regex_search(line, std::regex("^\\S+ \\S+ -> .*\r$"))) << line;
      const std::size_t arrow = line.find(" -> ");
      // The 5 is four characters of " -> " and one CR. For "D T -> Hi" plus CR, the size is 10 and
      // the arrow is at 3, so 2 characters from position 7 are taken: "Hi".
      out.push_back(line.substr(arrow + 4, line.size() - arrow - 5));
    }
    return out;
  }
  // Answers the empty string when the installer did not run, as there is then no file to read.
  std::string Ran() {
    std::ifstream in(ran_);
    std::string args;
    std::getline(in, args);
    return args;
  }

  // Must stay declared before home_, which is initialised from it; members are built in the order
  // of their declaration.
  testing::TTestFolder folder_{"twp_upd_"};
  const std::string home_ = folder_.Path();
  std::string installer_;
  std::string ran_;
};

const std::string kStarted = std::string("Tidewell Perch Update V") + TWP_VERSION_STRING + " has been started.";

TEST_F(UpdaterTest, StopsRunsTheInstallerAndStartsInOrder) {
  MakeInstaller("2.0.0.1");
  TFakeServiceControl control(ran_);
  EXPECT_EQ(RunUpdater({installer_}, control), 0);
  // Stop and wait carry no suffix, which shows that both came before the installer ran.
  EXPECT_EQ(control.Calls, (std::vector<std::string>{"stop TidewellPerch", "wait TidewellPerch",
                                                      "start TidewellPerch (after the installer)"}));
  EXPECT_EQ(Ran(), "/VERYSILENT");
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{
                               "***** START LOG *****",
                               kStarted,
                               "Tidewell Perch Installer V2.0.0.1 has been found.",
                               "Shutting down Tidewell Perch service.",
                               "[TidewellPerch] Tidewell Perch service stop requested.",
                               "[TidewellPerch] Tidewell Perch service has been stopped.",
                               "Launching Tidewell Perch Installer.",
                               "Starting Tidewell Perch service.",
                               "[TidewellPerch] Tidewell Perch service has been started.",
                               "***** END LOG *****",
                           }));
  struct stat st {};
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same log and fake are used again, so the checks below count on top of the first run.
  EXPECT_EQ(RunUpdater({}, control), 0);
  const auto log = LogMessages();
  // Ten lines from the first run and four from this one: start, version, error and end. The error
  // is therefore at index 12.
  ASSERT_EQ(log.size(), 14u) << "a second run appends";
  EXPECT_EQ(log[12], "[Error] Could not locate Tidewell Perch Installer at location ") << "no argument";
  // The three calls are those of the first run.
  EXPECT_EQ(control.Calls.size(), 3u) << "without an installer the service is left alone";
}

TEST_F(UpdaterTest, AFailingInstallerIsLoggedAndTheServiceStartsAgain) {
  // The file exists, so the updater gets past its check and fails only when it tries to run it.
  MakeInstaller("", 0600);  // not executable, no version record
  TFakeServiceControl control(ran_);
  RunUpdater({installer_}, control);
  const auto log = LogMessages();
  // The ten lines of a good run plus the installer's error at index 7, which moves the later lines
  // down by one.
  ASSERT_EQ(log.size(), 11u);
  EXPECT_EQ(log[2], "Tidewell Perch Installer V0.0.0.0 has been found.");
  EXPECT_EQ(log[7], "[Error] Running Tidewell Perch Installer returned error message: Access is denied");
  EXPECT_EQ(log[9], "[TidewellPerch] Tidewell Perch service has been started.");
  // No suffix here, because the installer never wrote its marker.
  EXPECT_EQ(control.Calls.back(), "start TidewellPerch");
}

TEST_F(UpdaterTest, WhatTheServiceManagerAnswersIsLoggedAndTheInstallerStillRuns) {
  struct Case {
    IServiceControl::TOutcome answer;
    bool stops;
    std::string stop_line;
    std::string start_line;
  };
  // Each answer is given to both the stop and the start. The first three never reach the wait, so
  // their stops value has no effect; the last accepts the request but reports that the service
  // still runs.
  const Case cases[] = {
      {{TResult::NoManager, "no manager"}, true, "Error opening service manager. no manager",
       "Error opening service manager. no manager"},
      {{TResult::NoService, "no such unit"}, true, "[TidewellPerch] Error locating service: no such unit",
       "[TidewellPerch] Error locating service: no such unit"},
      {{TResult::Failed, "refused"}, true, "[TidewellPerch] refused", "[TidewellPerch] refused"},
      {{}, false, "[TidewellPerch] Tidewell Perch service has not stopped.",
       "[TidewellPerch] Tidewell Perch service has been started."},
  };
  for (const Case& c : cases) {
    // The log is appended to and the marker would remain, so both are removed: each case then
    // counts its lines from 0 and proves its own installer run.
    std::filesystem::remove(LogPath());
    std::filesystem::remove(ran_);
    MakeInstaller("2.0.0.1");
    TFakeServiceControl control(ran_);
    control.StopAnswer = c.answer;
    control.StartAnswer = c.answer;
    control.Stops = c.stops;
    RunUpdater({installer_}, control);
    const auto log = LogMessages();
    // A refused stop logs no result of the wait, which leaves nine of the ten lines. The assertion
    // also protects the indexing below.
    ASSERT_GE(log.size(), 9u) << c.stop_line;
    EXPECT_EQ(log[4], c.answer.Result == TResult::Done ? "[TidewellPerch] Tidewell Perch service stop requested."
                                                       : c.stop_line);
    if (c.answer.Result == TResult::Done) {
      EXPECT_EQ(log[5], c.stop_line);
    }
    // Counted from the end, the start's line is the last but one whether or not a wait was logged.
    EXPECT_EQ(log[log.size() - 2], c.start_line);
    EXPECT_EQ(Ran(), "/VERYSILENT") << c.stop_line;
  }
}

TEST_F(UpdaterTest, WithoutItsLogFolderTheUpdaterStillRuns) {
  // Takes away the folder SetUp made, so each attempt to open the log fails and the run must go on
  // without it.
  std::filesystem::remove_all(home_ + "/data/Velmorix");
  MakeInstaller("2.0.0.1");
  TFakeServiceControl control(ran_);
  EXPECT_EQ(RunUpdater({installer_}, control), 0);
  EXPECT_EQ(Ran(), "/VERYSILENT");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/data/Velmorix")) << "the updater creates no folder";
}

}  // namespace
}  // namespace twp::updater
