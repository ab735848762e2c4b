/*
 * Checks the update thread in two ways: with its real thread, for counting, waking and stopping,
 * and pass by pass without it. For the latter, the fixture points the settings at a fake TWMS and
 * supplies a clock and a launcher that live in its own members. PassAt moves the clock, runs one
 * pass and returns the lines it logged. The tests then compare these with the recorded launches,
 * the installer file on disk, the stored check time and the fake's counters.
 */
#include "server/TWFSUpdater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/win/RegistryStore.h"
#include "platform/win/StateFolder.h"
#include "server/AppServer_fixture_test.h"
#include "server/FakeTWMS_test.h"
#include "server/LoopbackPort_test.h"
#include "server/ServiceSettings.h"

namespace twp {
namespace {

using platform::rtc::TRtcConnection;
using TFault = testing::TFakeTWMSServer::TFault;

// Collects what the thread writes to the log.
class LogRecorder {
 public:
  // The callback holds a pointer to this recorder, so the recorder must outlive the thread object
  // it is given to.
  TLogCallBack Callback() {
    return [this](const std::string& message, std::uint32_t type) {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.push_back({message, type});
      changed_.notify_all();
    };
  }
  // Waits (at most `limit`) for a first line; answers it, or empty.
  std::pair<std::string, std::uint32_t> First(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is tested before waiting, so a line logged earlier is not missed.
    changed_.wait_for(hold, limit, [this] { return !lines_.empty(); });
    return lines_.empty() ? std::pair<std::string, std::uint32_t>{} : lines_.front();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_.size();
  }
  std::pair<std::string, std::uint32_t> Line(std::size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_.at(i);
  }

 private:
  // Guards lines_, which the update thread may append to while the test reads.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::uint32_t>> lines_;
};

// Waits until the thread has finished its first pass.
void AwaitFirstPass(const TTWFSUpdThread& thread) {
  // The limit turns a thread that never finishes a pass into a failed assertion instead of a hang.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread.PassCount() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A failed ASSERT returns from this helper alone; the calling test goes on.
  ASSERT_GT(thread.PassCount(), 0u);
}

TEST(TTWFSUpdThreadTest, CountsConnectionsFromManyThreads) {
  testing::TestHome();
  // No log callback is needed: Log skips an empty one.
  TTWFSUpdThread thread(nullptr);
  const TRtcConnection connection(1, "127.0.0.1", 40000, "127.0.0.1", 8080);
  EXPECT_EQ(thread.LastDisconnection(), -1) << "nobody left yet";

  std::vector<std::thread> clients;
  // Each thread makes 1001 connects and 1000 disconnects, so exactly one connection per thread
  // remains, 8 in all.
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        thread.ClientConnect(connection);
        thread.ClientDisconnect(connection);
      }
      thread.ClientConnect(connection);
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(thread.NumOfConnections(), 8) << "no connection lost or counted twice";
  // The count may touch 0 on the way and set a time, but a later connect clears it again.
  EXPECT_EQ(thread.LastDisconnection(), -1) << "clients are connected";

  for (int i = 0; i < 8; ++i) thread.ClientDisconnect(connection);
  EXPECT_EQ(thread.NumOfConnections(), 0);
  EXPECT_GT(thread.LastDisconnection(), 0) << "the last client left now";
  // One disconnect more than there were connects.
  thread.ClientDisconnect(connection);
  EXPECT_EQ(thread.NumOfConnections(), 0) << "never below 0";
}

// Freeing the thread wakes it from its five-minute wait at once (the test
// would hang for five minutes otherwise).
TEST(TTWFSUpdThreadTest, FreeingWakesTheWaitingThread) {
  testing::TestHome();
  // Without a host RunPass skips the whole check, so whatever else is stored cannot cause a log
  // line.
  testing::DeleteSetting("TWMS_Hostname");
  LogRecorder log;
  auto thread = std::make_unique<TTWFSUpdThread>(log.Callback());
  // Freeing the thread before its first pass would not exercise the wait, so the test lets that
  // pass finish first.
  AwaitFirstPass(*thread);
  thread.reset();
  EXPECT_EQ(log.Count(), 0u) << "without a TWMS host a pass does nothing";
}

// With a TWMS host configured the pass reads the update-check settings: a
// NoUpdate of the wrong type ends the pass with a warning, which the settings
// write to the event log (the registry's log) where the value is read.
TEST(TTWFSUpdThreadTest, ASettingOfTheWrongTypeIsAWarning) {
  testing::TestHome();
  // Names under .invalid never resolve, so no real host could be reached even if the pass went
  // that far.
  testing::WriteSetting("TWMS_Hostname", "twms.invalid");
  // Written as text, which is not the type the settings expect for this value.
  testing::WriteSetting("NoUpdate", "1");
  LogRecorder log;
  const TLogCallBack event_log = log.Callback();
  // The lambda refers to event_log, so the registry callback is taken out again before that
  // variable goes. The 2 stands for a warning, as in the Windows event types.
  platform::win::SetRegistryLogCallback([&event_log](const std::string& text, bool warning) {
    event_log(text, warning ? 2u : 1u);
  });
  {
    // The thread gets no callback of its own, so a recorded line can have come from the registry's
    // log alone.
    TTWFSUpdThread thread(nullptr);
    const auto line = log.First(std::chrono::seconds(10));
    EXPECT_NE(line.first.find("NoUpdate"), std::string::npos) << line.first;
    EXPECT_EQ(line.second, 2u);
  }
  platform::win::SetRegistryLogCallback(nullptr);
  testing::DeleteSetting("NoUpdate");
  testing::DeleteSetting("TWMS_Hostname");
}


// ---- pass by pass -------------------------------------------------------------

constexpr double kMinute = 1.0 / (24 * 60);
constexpr double kHour = 1.0 / 24;

// An installer of `version` of a little over two parts, its version record
// put together at run time (this test program carries none).
std::string Installer(const std::string& version) {
  // The filler is 2 * 131072 + 1000 = 263144 bytes; with the short script head before it the file
  // needs a third, partly filled part.
  return "#!/bin/sh\n# " + std::string(platform::win::kFileVersionMarker) + version + "\nexit 0\n" +
         std::string(2 * TTWFSUpdThread::kPartSize + 1000, '#');
}

// The update thread without its thread, against a fake TWMS, with a clock
// the test moves and a launcher that records what it was asked to start.
class UpdatePassTest : public ::testing::Test {
 protected:
  // The settings must be in place before the first pass, not before the thread object is built,
  // because each pass loads them anew.
  void SetUp() override {
    testing::TestHome();
    testing::WriteSetting("TWMS_Hostname", "127.0.0.1");
    testing::WriteSetting("TWMS_Port", std::to_string(twms_.Port()));
    testing::WriteSetting("UpdatePublicKey", signer_.PublicPem());
    // With no stored check the first pass is due at whatever time it runs.
    testing::DeleteSetting("LastUpdateCheck");
    testing::DeleteSetting("NoUpdate");
    ServeInstaller(Installer("2.0.0.1"));
    env_.Now = [this] { return now_; };
    // UTC runs an hour behind local time here, so a check time stored from the wrong clock would
    // be noticed.
    env_.NowUTC = [this] { return now_ - kHour; };
    // Every request is recorded, even one that is then answered with an error; an empty
    // launch_error_ means the updater was started.
    env_.Launch = [this](const std::string& updater, const std::string& installer) {
      launches_.push_back({updater, installer});
      return launch_error_;
    };
    env_.OwnVersion = {2, 0, 0, 0};
    env_.UpdaterPath = "/opt/twp/TWPerchUpdate";
    env_.InstallerPath = platform::win::TempFolderPath() + "/TidewellPerch_Setup.exe";
    // Removes what an earlier test left, so that the mode and content read later come from this
    // test's download.
    std::filesystem::remove(env_.InstallerPath);
    // The environment is copied, but its functions point back to the fixture, so changing now_ or
    // launch_error_ later still takes effect.
    thread_ = std::make_unique<TTWFSUpdThread>(log_.Callback(), env_, false);
  }
  void TearDown() override {
    // Freed first, while the log, the fake and the settings it uses still exist.
    thread_.reset();
    for (const char* name : {"TWMS_Hostname", "TWMS_Port", "UpdatePublicKey", "LastUpdateCheck", "NoUpdate"})
      testing::DeleteSetting(name);
  }
  void ServeInstaller(const std::string& bytes, bool sign = true) {
    // The signature is made from the same bytes that are served, so the two match unless a test
    // replaces one of them.
    twms_.Installer = bytes;
    twms_.Signature = sign ? signer_.Sign(bytes) : std::string();
  }
  // Runs one pass at `at` (local time); answers the warnings it wrote.
  std::vector<std::string> PassAt(double at) {
    now_ = at;
    // Remembers where the log stood, so that only lines from this pass are returned.
    const std::size_t before = log_.Count();
    thread_->RunPass();
    std::vector<std::string> out;
    for (std::size_t i = before; i < log_.Count(); ++i) {
      EXPECT_EQ(log_.Line(i).second, 2u) << "every message is a warning";
      out.push_back(log_.Line(i).first);
    }
    return out;
  }
  double LastCheck() {
    // The NoUpdate answer is not needed here. A missing check time comes back as -1, which several
    // tests rely on.
    bool noUpdate = false;
    return GetLastUpdateCheck(noUpdate);
  }
  mode_t InstallerMode() {
    struct stat st {};
    // The mask drops the file type and keeps the permission bits; 0 means there is no file.
    return ::stat(env_.InstallerPath.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  const double t0_ = 46000.5;  // 2025-12-09 12:00 local
  testing::TFakeTWMSServer twms_;
  testing::TInstallerSigner signer_;
  LogRecorder log_;
  TUpdEnvironment env_;
  double now_ = t0_;
  std::vector<std::pair<std::string, std::string>> launches_;
  std::string launch_error_;
  // Declared last and so destroyed first, since it calls into the log and the clock above.
  std::unique_ptr<TTWFSUpdThread> thread_;
};

TEST_F(UpdatePassTest, ANewerSignedVersionIsDownloadedAndHandedOverAtOnceWhenIdle) {
  EXPECT_EQ(PassAt(t0_), std::vector<std::string>{});
  EXPECT_EQ(twms_.Parts(), 3) << "parts of 131072 bytes";
  ASSERT_EQ(launches_.size(), 1u) << "no client since the start: at once";
  EXPECT_EQ(launches_[0], std::make_pair(env_.UpdaterPath, env_.InstallerPath));
  std::ifstream in(env_.InstallerPath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), twms_.Installer);
  EXPECT_EQ(InstallerMode(), 0700u) << "executable only once it has passed its tests";
  EXPECT_DOUBLE_EQ(LastCheck(), t0_ - kHour) << "the check time is UTC";
  EXPECT_FALSE(thread_->InstallerReady());

  // Times are in days, so 6 * 24 * kHour is 6. Both the stored and the current UTC time are an
  // hour back, so the difference is a full 6 days here and exactly 7 below, where the check
  // becomes due.
  PassAt(t0_ + 6 * 24 * kHour);
  EXPECT_EQ(twms_.VersionQueries(), 1) << "the next check is a week later";
  PassAt(t0_ + 7 * 24 * kHour);
  EXPECT_EQ(twms_.VersionQueries(), 2);
}

TEST_F(UpdatePassTest, TheUpdaterWaitsUntilTheLastClientHasBeenGoneFiveMinutes) {
  const TRtcConnection connection(1, "127.0.0.1", 40000, "127.0.0.1", 8080);
  thread_->ClientConnect(connection);
  thread_->ClientConnect(connection);
  // Connected clients hold back the launch but not the check and the download.
  PassAt(t0_);
  EXPECT_TRUE(thread_->InstallerReady());
  EXPECT_TRUE(launches_.empty()) << "clients are connected";
  thread_->ClientDisconnect(connection);
  PassAt(t0_ + 5 * kMinute);
  EXPECT_TRUE(launches_.empty()) << "one client is still connected";
  // ClientDisconnect reads the clock itself, so the time is set by hand before the call.
  now_ = t0_ + 10 * kMinute;
  thread_->ClientDisconnect(connection);
  PassAt(t0_ + 15 * kMinute);
  EXPECT_TRUE(launches_.empty()) << "gone exactly five minutes: not yet";
  launch_error_ = "No such file or directory";
  // The clients have been gone ten minutes, so the launcher is called, and its error text comes
  // out wrapped with the updater's path.
  EXPECT_EQ(PassAt(t0_ + 20 * kMinute),
            std::vector<std::string>{"TWFSUpdater.RunTWFSUpdater: No such file or directory [/opt/twp/TWPerchUpdate]"});
  EXPECT_TRUE(thread_->InstallerReady()) << "the next pass tries again";
  launch_error_.clear();
  PassAt(t0_ + 25 * kMinute);
  // The failed attempt was recorded too, hence two.
  EXPECT_EQ(launches_.size(), 2u);
  EXPECT_FALSE(thread_->InstallerReady());
  EXPECT_EQ(twms_.Parts(), 3) << "downloaded once";
}

TEST_F(UpdatePassTest, NoNewerVersionDownloadsNothing) {
  twms_.Version[3] = 0;  // 2.0.0.0, the own version
  EXPECT_EQ(PassAt(t0_), std::vector<std::string>{});
  EXPECT_EQ(twms_.Parts(), 0);
  EXPECT_DOUBLE_EQ(LastCheck(), t0_ - kHour);
  testing::WriteSetting("TWMS_Hostname", "");
  // Makes a check due again, so that the empty host is the one thing that prevents it.
  testing::DeleteSetting("LastUpdateCheck");
  // One whole day later, as the clock counts in days.
  PassAt(t0_ + 1);
  EXPECT_EQ(twms_.VersionQueries(), 1) << "no TWMS host: no check";
}

TEST_F(UpdatePassTest, AnInstallerThatCannotBeTrustedIsNotRun) {
  struct Case {
    std::string key;
    bool sign;
    bool other_signer;
    std::string problem;
  };
  // Has a key of its own, so what it signs does not verify against the configured one.
  const testing::TInstallerSigner other;
  const Case cases[] = {
      {"", true, false, "no public key is configured (UpdatePublicKey)"},
      {signer_.PublicPem(), false, false, "TWMS sent no signature for it"},
      {signer_.PublicPem(), true, true, "the signature does not match"},
  };
  for (const Case& c : cases) {
    testing::WriteSetting("UpdatePublicKey", c.key);
    // The case before stored a check at the same t0_; without this reset the next one would not be
    // due.
    testing::DeleteSetting("LastUpdateCheck");
    ServeInstaller(Installer("2.0.0.1"), c.sign);
    // A genuine signature of the very bytes served, but made with the other key.
    if (c.other_signer) twms_.Signature = other.Sign(twms_.Installer);
    EXPECT_EQ(PassAt(t0_), std::vector<std::string>{"Tidewell Perch installer 2.0.0.1 was downloaded to " +
                                                    env_.InstallerPath + " but is not run: " + c.problem});
    EXPECT_TRUE(launches_.empty()) << c.problem;
    EXPECT_FALSE(thread_->InstallerReady()) << c.problem;
    EXPECT_EQ(InstallerMode(), 0600u) << c.problem << ": kept, not executable";
    EXPECT_DOUBLE_EQ(LastCheck(), t0_ - kHour) << c.problem << ": not fetched again every pass";
  }
}

TEST_F(UpdatePassTest, AVersionMismatchIsReportedAndNothingRuns) {
  ServeInstaller(Installer("2.0.0.2"));
  EXPECT_EQ(PassAt(t0_), std::vector<std::string>{
                             "Tidewell Perch installer version mismatch. Reported 2.0.0.1, actual is 2.0.0.2"});
  EXPECT_TRUE(launches_.empty());
  EXPECT_EQ(LastCheck(), -1) << "the next pass tries again";
}

TEST_F(UpdatePassTest, DownloadFaultsEndTheDownloadCleanly) {
  struct Case {
    TFault fault;
    std::int64_t part;
    std::string message;
  };
  const Case cases[] = {
      {TFault::NullPart, 2, "TWMS sent no data for part 2"},
      {TFault::WrongKind, 1, "Expecting Record. Unknown result type: WideString"},
      {TFault::BadDigest, 1, "Tidewell Perch installer hash mismatch!"},
      {TFault::Oversize, 1, "TWMS sent part 1 with a wrong size"},
      {TFault::Endless, 2, "TWMS sent part 2 with a wrong size"},
      {TFault::Drop, 2, ""},  // the connection's own text
  };
  // A failed download stores no check time, so every case is due at the same t0_ without a reset.
  for (const Case& c : cases) {
    twms_.Fault = c.fault;
    twms_.FaultPart = c.part;
    const auto warnings = PassAt(t0_);
    // The version query succeeded, so each download failure is logged at once and not held back by
    // the three-hour error period.
    ASSERT_EQ(warnings.size(), 1u) << c.message;
    // rfind from position 0 tests for a prefix. For the dropped connection the expected message is
    // empty, so just the method's own prefix is compared.
    EXPECT_EQ(warnings[0].rfind("TWFSUpdater.DownloadTWFSInstaller: " + c.message, 0), 0u) << warnings[0];
    EXPECT_TRUE(launches_.empty());
    EXPECT_FALSE(thread_->InstallerReady());
    EXPECT_EQ(LastCheck(), -1);
  }
  twms_.Fault = TFault::None;
  // The file of the last failed attempt is still there; it has to be removed before the new one
  // can be created exclusively.
  PassAt(t0_ + kMinute);
  EXPECT_EQ(launches_.size(), 1u) << "a later pass downloads again, over what was left";
}

// Stopping the thread while it downloads ends the download at the next part.
TEST_F(UpdatePassTest, AStopRequestEndsTheDownload) {
  std::mutex lock;
  std::condition_variable changed;
  bool in_part = false;
  bool release = false;
  // Holds the fake inside a part until the test releases it, so that the stop request surely
  // arrives while the first part is on its way.
  twms_.OnPart = [&](std::int64_t) {
    std::unique_lock<std::mutex> hold(lock);
    in_part = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  };
  // Replaces the fixture's object with one that has a real thread; its first pass starts the
  // download at once.
  thread_ = std::make_unique<TTWFSUpdThread>(log_.Callback(), env_, true);
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return in_part; }));
  }
  // The flag is set while part 1 is still held. Once released, that part completes and the loop
  // stops before asking for part 2.
  thread_->Terminate();
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  // Waits for the thread to end, so the counters and the log below no longer change.
  thread_.reset();
  EXPECT_EQ(twms_.Parts(), 1);
  ASSERT_EQ(log_.Count(), 1u);
  EXPECT_EQ(log_.Line(0).first, "TWFSUpdater.DownloadTWFSInstaller: The download was stopped");
  EXPECT_TRUE(launches_.empty());
}

TEST_F(UpdatePassTest, AFailingTWMSIsReportedOncePerThreeHours) {
  // A port that was just found free, so the connection is refused.
  testing::WriteSetting("TWMS_Port", std::to_string(testing::FreePort()));
  const std::string failure = "TWFSUpdater.CheckForTWFSUpdateVersion: Error connecting to TWMS!";
  EXPECT_EQ(PassAt(t0_), std::vector<std::string>{failure}) << "the first error at once";
  // At exactly three hours the error is still just counted, because the period must be exceeded.
  for (double h = 1; h <= 3; ++h) EXPECT_EQ(PassAt(t0_ + h * kHour), std::vector<std::string>{}) << h;
  // Five failures: at 0, 1, 2 and 3 hours and now. The summary also opens the next period, so the
  // failure at 4 hours stays silent.
  EXPECT_EQ(PassAt(t0_ + 3 * kHour + kMinute),
            std::vector<std::string>{failure + " [Occured 5 times in the last 3 hours]"});
  EXPECT_EQ(PassAt(t0_ + 4 * kHour), std::vector<std::string>{});
  testing::WriteSetting("TWMS_Port", std::to_string(twms_.Port()));
  // The service's own version, so this successful query leads to no download or launch.
  twms_.Version[3] = 0;
  PassAt(t0_ + 5 * kHour);
  testing::WriteSetting("TWMS_Port", std::to_string(testing::FreePort()));
  // The success stored a check time; removing it makes the next pass query again.
  testing::DeleteSetting("LastUpdateCheck");
  // The period opened at 3 hours 1 minute would have kept this failure silent until after 6 hours
  // 1 minute; it is reported because the success closed that period.
  EXPECT_EQ(PassAt(t0_ + 6 * kHour), std::vector<std::string>{failure}) << "a success ends the period";
}


// A NoUpdate of the wrong type still ends every pass, but the warning is
// written once, not at every pass. Before, each pass (every five minutes)
// wrote it again.
TEST_F(UpdatePassTest, ASettingOfTheWrongTypeIsReportedOnceNotAtEveryPass) {
  std::vector<std::string> event_log;
  platform::win::SetRegistryLogCallback(
      [&event_log](const std::string& text, bool) { event_log.push_back(text); });
  testing::WriteSetting("NoUpdate", "1");
  std::size_t lines = 0;
  // Steps of five minutes, as the real thread would take. Lines from the thread's own log are
  // added up here.
  for (int pass = 0; pass < 3; ++pass) lines += PassAt(t0_ + pass * 5 * kMinute).size();
  platform::win::SetRegistryLogCallback(nullptr);
  // Both logs are summed, so a repeated warning would be noticed in whichever of them it appeared.
  lines += event_log.size();
  EXPECT_EQ(lines, 1u) << "one line for three passes";
  EXPECT_TRUE(launches_.empty()) << "no pass went on to the update check";
  EXPECT_EQ(twms_.VersionQueries(), 0);
}

}  // namespace
}  // namespace twp
