/*
 * Exercises TVSSManager from the start of a copy, through the rewriting of file names, to its
 * release, mainly against a scripted snapshot provider and once on a real btrfs volume. The
 * fixture gives drive T: live content and lets the provider show an older folder as the snapshot,
 * so the text read back tells which side was opened. Copies are made in the background: a test
 * starts one, waits for it in real time with Settled, and then looks at states, paths and the
 * provider's call counts. Idle times and retry pauses run on a clock that the fixture moves, so
 * minutes pass without waiting. The manager holds pointers into the fixture and must end before
 * it, which a local variable in the test ensures.
 */
#include "foundation/WinVSS.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "foundation/DebugLog.h"
#include "foundation/FsTestSupport.h"
#include "platform/rtc/RtcValue.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/BtrfsSnapshotProvider.h"
#include "platform/win/BtrfsTestVolume.h"
#include "platform/win/FileStream.h"
#include "platform/win/SnapshotProvider.h"

namespace twp {
namespace {

namespace win = platform::win;
using fstest::ScratchDrive;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Only this beginning is common to the copies, so tests check it with rfind(kDevice, 0) == 0,
// which is a starts-with test.
constexpr const char* kDevice = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

// The drive T: holds the live files; the scripted provider's snapshots of the
// drive show the folder "snap", which holds the older content.
class VSSManagerTest : public testing::Test {
 protected:
  // The provider shows "snap" as the root of T:, so T:\live\f.txt inside a copy is
  // snap/live/f.txt. Both versions are three bytes long, so a read of three bytes is enough to
  // tell them apart.
  VSSManagerTest() {
    drive_.MakeDir("live");
    drive_.MakeDir("snap");
    drive_.MakeDir("snap/live");
    drive_.WriteFile("live/f.txt", "new");
    drive_.WriteFile("snap/live/f.txt", "old");
    provider_->SetFolder("T:\\", drive_.Native("snap"));
  }

  // A manager on the scripted provider and a clock the test moves; pauses
  // between retries move the clock instead of sleeping.
  std::unique_ptr<TVSSManager> Make(int max_copies = 64, std::uint32_t refresh_ms = 30000) {
    TVSSOptions options;
    options.Provider = provider_;
    // The manager reads the clock from its own threads as well as from the test's, hence the lock.
    // Counting the readings lets a test notice that a background refresh has taken place.
    options.Clock.Now = [this] {
      std::lock_guard<std::mutex> guard(clock_mutex_);
      ++now_calls_;
      return now_;
    };
    // The hook runs before Advance takes clock_mutex_, so it may call into the manager, which may
    // read the clock, without a deadlock on this non-recursive mutex.
    options.Clock.Sleep = [this](std::uint32_t ms) {
      if (on_pause_) on_pause_();
      Advance(milliseconds(ms));
    };
    // Purging is left to the tests, which call DeleteIdleShadows themselves at chosen clock times.
    options.PurgeIntervalMs = 0;
    options.RefreshIntervalMs = refresh_ms;
    options.MaxShadowCopies = max_copies;
    options.DebugLog = &log_;
    return std::make_unique<TVSSManager>(std::move(options));
  }

  // Alice's copies of C: and D:, and Bob's of C:, all made.
  static void CopiesOfAliceAndBob(TVSSManager& m) {
    // The order matters to callers: D: is the copy alice starts last, and DeleteAll("alice") is
    // expected to release that one first.
    m.CreateSingle("C:\\", "alice");
    m.CreateSingle("D:\\", "alice");
    m.CreateSingle("C:\\", "bob");
    // A failing ASSERT_EQ leaves only this helper, not the test that called it, and it needs a
    // function that returns void.
    for (const char* v : {"C:\\", "D:\\"}) ASSERT_EQ(Settled(m, v, "alice"), EVSS_Created);
    ASSERT_EQ(Settled(m, "C:\\", "bob"), EVSS_Created);
  }

  // Takes the lock because both the test and a pausing creation move the clock.
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard<std::mutex> guard(clock_mutex_);
    now_ += d;
  }

  // Waits (really) until the copy is no longer being made.
  static EVSSState Settled(TVSSManager& m, const std::string& volume, const std::string& user,
                           std::string* err = nullptr) {
    std::string text;
    EVSSState state = EVSS_Undefined;
    // Generous: making a copy first writes the volume's dirty data to disk.
    for (int i = 0; i < 30000; ++i) {
      // Init and Creating are the two passing states. Anything else ends the wait, including
      // EVSS_NA for a pair that has no copy.
      state = m.GetShadowVolumeState(volume, user, text);
      if (state != EVSS_Init && state != EVSS_Creating) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (err != nullptr) *err = text;
    // After 30000 rounds of at least 1 ms the last state is still a passing one, so the caller's
    // comparison fails instead of hanging.
    return state;
  }

  ScratchDrive drive_;
  // Shared with the manager, so snapshots can still be counted after the manager has been
  // destroyed.
  std::shared_ptr<win::TScriptedSnapshotProvider> provider_ = std::make_shared<win::TScriptedSnapshotProvider>();
  TDebugLog log_{false, false, false, false, false, false, 10, "", ""};  // silent
  std::mutex clock_mutex_;
  // Starts at the clock's zero point; only differences between readings matter.
  std::chrono::steady_clock::time_point now_{};
  int now_calls_ = 0;  // guarded by clock_mutex_
  // Runs on the thread that pauses and has no lock of its own, so set it before starting the copy
  // that may pause and clear it once that copy has settled.
  std::function<void()> on_pause_;
};

TEST_F(VSSManagerTest, OnDemandReadsAnOpenableFileDirectlyAndStartsNothing) {
  auto m = Make();
  std::string name = drive_.Long("live\\f.txt");
  // False tells the caller not to wait: the name, rewritten or not, can be opened now.
  EXPECT_FALSE(m->WaitForShadow(ESC_OnDemand, "alice", name));
  EXPECT_EQ(name, drive_.Long("live\\f.txt"));
  std::string missing = drive_.Long("live\\none.txt");
  EXPECT_FALSE(m->WaitForShadow(ESC_OnDemand, "alice", missing));
  std::string never = drive_.Long("live\\f.txt");
  EXPECT_FALSE(m->WaitForShadow(ESC_Never, "alice", never));
  // One count covers the three calls above: a file that opens, a missing file and ESC_Never.
  EXPECT_EQ(provider_->CreateCalls(), 0);
}

TEST_F(VSSManagerTest, AlwaysStartsACopyThenReadsThroughItsDevicePath) {
  auto m = Make();
  std::string name = drive_.Long("live\\f.txt");
  // True means the copy is not ready and the caller has to ask again; the name passed by reference
  // is left alone until then.
  EXPECT_TRUE(m->WaitForShadow(ESC_Always, "alice", name));
  ASSERT_EQ(Settled(*m, "t:\\", "ALICE"), EVSS_Created) << "volume and user compare without regard to case";
  EXPECT_EQ(name, drive_.Long("live\\f.txt")) << "unchanged while not ready";
  // The same call now answers False and swaps the drive part of the name for the device path,
  // keeping \live\f.txt.
  EXPECT_FALSE(m->WaitForShadow(ESC_Always, "alice", name));
  const std::string device = m->GetShadowVolumeID("T:\\", "alice");
  ASSERT_EQ(device.rfind(kDevice, 0), 0u) << device;
  EXPECT_EQ(name, device + "\\live\\f.txt");
  win::TFileStream in(name, win::fmOpenRead);
  std::string content(3, '\0');
  ASSERT_EQ(in.Read(content.data(), 3), 3);
  EXPECT_EQ(content, "old");
  EXPECT_EQ(provider_->CreateCalls(), 1);

  // On demand, an existing copy is used too.
  std::string again = drive_.Long("live\\f.txt");
  // The live file could be opened directly, as in the test before, but a finished copy takes
  // precedence.
  EXPECT_FALSE(m->WaitForShadow(ESC_OnDemand, "alice", again));
  EXPECT_EQ(again, device + "\\live\\f.txt");
}

TEST_F(VSSManagerTest, OnDemandMakesACopyForALockedFile) {
  auto m = Make();
  // The exclusive handle makes the manager's own attempt to open the file fail. It has to stay
  // open during WaitForShadow, or the file would be read directly.
  win::TFileStream holder(drive_.Long("live\\f.txt"), win::fmOpenReadWrite | win::fmShareExclusive);
  std::string name = drive_.Long("live\\f.txt");
  EXPECT_TRUE(m->WaitForShadow(ESC_OnDemand, "alice", name));
  EXPECT_EQ(Settled(*m, "T:\\", "alice"), EVSS_Created);
}

TEST_F(VSSManagerTest, OneCopyPerVolumeAndUser) {
  auto m = Make();
  m->CreateSingle("T:\\", "alice");
  m->CreateSingle("t:\\", "Alice");  // the same pair
  m->CreateSingle("T:\\", "bob");
  EXPECT_EQ(Settled(*m, "T:\\", "alice"), EVSS_Created);
  EXPECT_EQ(Settled(*m, "T:\\", "bob"), EVSS_Created);
  // Three requests lead to two provider calls, because the second names the first pair in other
  // letter case.
  EXPECT_EQ(provider_->CreateCalls(), 2);
  EXPECT_NE(m->GetShadowVolumeID("T:\\", "alice"), m->GetShadowVolumeID("T:\\", "bob"));
}

TEST_F(VSSManagerTest, IdleCopiesArePurgedAfterThreeHundredSecondsUnlessUsed) {
  // The refresh interval of 10 ms is real time, so a helper's timer fires soon although the clock
  // stands still.
  auto m = Make(64, 10);
  m->CreateSingle("T:\\", "idle");
  m->CreateSingle("T:\\", "used");
  m->CreateSingle("T:\\", "helped");
  for (const char* user : {"idle", "used", "helped"}) ASSERT_EQ(Settled(*m, "T:\\", user), EVSS_Created);
  const std::string helped_file = m->GetShadowVolumeID("T:\\", "helped") + "\\live\\f.txt";

  // The copies were made at clock time 0, so each is now idle for exactly 300 s, the last moment
  // at which it is kept.
  Advance(seconds(300));
  m->DeleteIdleShadows();
  std::string err;
  EXPECT_EQ(m->GetShadowVolumeState("T:\\", "idle", err), EVSS_Created) << "300 s is not more than 300 s";

  // Moves the use time of this copy to 300 s. Asking for a state does not do so: "idle" was asked
  // about just above and is still purged at 301 s.
  m->SetVolumeUseTime("T:\\", "used");
  {
    TVSSHelper helper(*m, helped_file, "HELPED");
    EXPECT_EQ(helper.Volume(), "T:\\");
    // The helper's timer (every 10 ms here) refreshes the use time at the
    // moved clock; a second reading of the clock means the first refresh is done.
    const int calls = [this] {
      // Read under the lock, as the helper's timer may be reading the clock at the same time.
      std::lock_guard<std::mutex> guard(clock_mutex_);
      return now_calls_;
    }();
    for (int i = 0; i < 5000; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
      std::lock_guard<std::mutex> guard(clock_mutex_);
      if (now_calls_ >= calls + 2) break;
    }
    // At 301 s "idle" has been unused for 301 s, while the other two were used at 300 s and have
    // been idle for 1 s.
    Advance(seconds(1));
    m->DeleteIdleShadows();
    EXPECT_EQ(m->GetShadowVolumeState("T:\\", "idle", err), EVSS_NA) << "301 s idle";
    EXPECT_EQ(m->GetShadowVolumeState("T:\\", "used", err), EVSS_Created);
    EXPECT_EQ(m->GetShadowVolumeState("T:\\", "helped", err), EVSS_Created);
  }
  EXPECT_EQ(provider_->Deleted().size(), 1u) << "the purged copy's snapshot is deleted";
  // The helper is gone and refreshes nothing more. The clock goes from 301 s to 602 s, so even a
  // use at 301 s is now 301 s old and both remaining copies go.
  Advance(seconds(301));
  m->DeleteIdleShadows();
  EXPECT_EQ(provider_->Live().size(), 0u);
}

TEST_F(VSSManagerTest, BusyCodesAreRetriedEveryTwoAndAHalfSeconds) {
  for (int code : {7, 8, 9, 10}) {
    // Three busy answers are queued, so the fourth call finds the queue empty and succeeds.
    provider_->QueueCodes({code, code, code});
    // A new manager for each code starts without a copy for T: and alice, so CreateSingle really
    // creates one.
    auto m = Make();
    const auto start = now_;
    m->CreateSingle("T:\\", "alice");
    EXPECT_EQ(Settled(*m, "T:\\", "alice"), EVSS_Created) << code;
    // Three pauses of 2500 ms move the clock by 7500 ms.
    EXPECT_EQ(now_ - start, milliseconds(3 * 2500)) << code;
  }
  // The provider outlives the managers: four codes with four calls each make 16.
  EXPECT_EQ(provider_->CreateCalls(), 16);
}

TEST_F(VSSManagerTest, RetriesEndAfterAboutTwoHundredNinetyFiveSeconds) {
  // 500 answers are far more than the retries can use up, so it is the time limit that ends them,
  // not an empty queue.
  provider_->QueueCodes(std::vector<int>(500, 7));
  auto m = Make();
  m->CreateSingle("T:\\", "alice");
  std::string err;
  EXPECT_EQ(Settled(*m, "T:\\", "alice", &err), EVSS_Error);
  EXPECT_EQ(err, "Volume is in use.");
  // 295 s divided by 2.5 s gives 118 retries, and the first call makes 119.
  EXPECT_EQ(provider_->CreateCalls(), 119);  // the first call, then one per 2.5 s until 295 s have passed
}

TEST_F(VSSManagerTest, FailedCopiesAnswerTheirTextUntilReleased) {
  // Codes 7 to 10 are absent because they are retried. 13 stands for a code without a text of its
  // own, which is shown as a number.
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {1, "Access denied."},
      {2, "Invalid argument."},
      {3, "Specified volume (T:\\) not found."},
      {4, "Specified volume (T:\\) not supported."},
      {5, "Unsupported shadow copy context."},
      {6, "Insufficient storage."},
      {11, "Shadow copy provider not registered."},
      {12, "Shadow copy provider failure."},
      {13, "Unknown error: 13"},
  };
  for (const auto& c : cases) {
    provider_->QueueCodes({c.code});
    auto m = Make();
    // The provider's count runs on through the loop, so each round compares with its own starting
    // value.
    const int calls = provider_->CreateCalls();
    std::string name = drive_.Long("live\\f.txt");
    EXPECT_TRUE(m->WaitForShadow(ESC_Always, "alice", name));
    std::string err;
    EXPECT_EQ(Settled(*m, "T:\\", "alice", &err), EVSS_Error);
    EXPECT_EQ(err, c.text);
    EXPECT_EQ(provider_->CreateCalls(), calls + 1) << "not retried: " << c.code;
    // A failed copy stays listed: asking again raises its error instead of starting another
    // creation. ADD_FAILURE is reached only when nothing was raised.
    try {
      m->WaitForShadow(ESC_Always, "alice", name);
      ADD_FAILURE() << c.code;
    } catch (const platform::rtl::Exception& e) {
      EXPECT_EQ(e.Message(), std::string("Error creating VSS: ") + c.text);
    }
    // Releasing the failed entry clears the error, so the pair counts as having no copy again.
    m->DeleteAll("alice");
    EXPECT_EQ(m->GetShadowVolumeState("T:\\", "alice", err), EVSS_NA);
  }
  // An exception from the provider must not escape the background creation; it ends as EVSS_Error
  // with the message in the text.
  provider_->SetOnCreate([](const std::string&) { throw platform::rtl::Exception("gone"); });
  auto m = Make();
  m->CreateSingle("T:\\", "alice");
  std::string err;
  EXPECT_EQ(Settled(*m, "T:\\", "alice", &err), EVSS_Error);
  EXPECT_EQ(err, "Unable to create shadow volume: gone");
  EXPECT_THROW(m->GetShadowVolumeID("T:\\", "alice"), platform::rtl::Exception);
}

TEST_F(VSSManagerTest, DeleteAllReleasesTheUsersLastCopyOrEveryCopy) {
  auto m = Make();
  CopiesOfAliceAndBob(*m);
  // Releases one copy, the one alice started last (D:); her copy of C: stays.
  m->DeleteAll("alice");
  std::string err;
  EXPECT_EQ(m->GetShadowVolumeState("C:\\", "alice", err), EVSS_Created);
  EXPECT_EQ(m->GetShadowVolumeState("D:\\", "alice", err), EVSS_NA);
  // Here an empty user stands for everybody, unlike in DeleteAllOfUser, where it matches no one.
  m->DeleteAll("");
  EXPECT_EQ(m->GetShadowVolumeState("C:\\", "alice", err), EVSS_NA);
  EXPECT_EQ(m->GetShadowVolumeState("C:\\", "bob", err), EVSS_NA);
  EXPECT_TRUE(provider_->Live().empty());
}

TEST_F(VSSManagerTest, DeleteAllOfUserReleasesEveryCopyOfThatUserOnly) {
  auto m = Make();
  CopiesOfAliceAndBob(*m);
  m->DeleteAllOfUser("");
  EXPECT_EQ(provider_->Live().size(), 3u) << "an empty user names nobody";
  m->DeleteAllOfUser("ALICE");
  std::string err;
  EXPECT_EQ(m->GetShadowVolumeState("C:\\", "alice", err), EVSS_NA);
  EXPECT_EQ(m->GetShadowVolumeState("D:\\", "alice", err), EVSS_NA);
  EXPECT_EQ(m->GetShadowVolumeState("C:\\", "bob", err), EVSS_Created);
  EXPECT_EQ(provider_->Live().size(), 1u);
}

TEST_F(VSSManagerTest, AllVolumesStatesListEveryMappedDrive) {
  // Two drives are mapped but only T: gets a copy, so the list has to include a drive without one.
  win::SetDriveMap("T=" + drive_.Native("live") + ";U=" + drive_.Native("snap"));
  auto m = Make();
  m->CreateSingle("T:\\", "alice");
  ASSERT_EQ(Settled(*m, "T:\\", "alice"), EVSS_Created);
  platform::rtc::TRtcValue result;
  m->GetAllVolumesStates("bob", result);
  const auto* array = result.asArray();
  // Stops the test before a null array is used.
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->Count(), 2);
  EXPECT_EQ(array->asRecord(0)->asText("volume"), "T");
  EXPECT_EQ(array->asRecord(1)->asText("volume"), "U");
  EXPECT_EQ(array->asRecord(0)->asInteger("state"), EVSS_NA) << "alice's copy is not bob's";
  EXPECT_EQ(array->asRecord(1)->asText("errmsg"), "");
  // The same value object is filled again, so the second answer must replace the first, not add to
  // it.
  m->GetAllVolumesStates("alice", result);
  EXPECT_EQ(result.asArray()->asRecord(0)->asInteger("state"), EVSS_Created);
}

TEST_F(VSSManagerTest, DevicePathsMatchOnComponentBoundariesOnly) {
  std::promise<void> release;
  // The hook is stored in a std::function, which needs a copyable callable; a shared_future can be
  // copied, a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  auto m = Make();
  m->CreateSingle("T:\\", "alice");
  ASSERT_EQ(Settled(*m, "T:\\", "alice"), EVSS_Created);
  const std::string device = m->GetShadowVolumeID("T:\\", "alice");
  // A second copy of the same user, still being made (no device path yet).
  provider_->SetOnCreate([released](const std::string&) { released.wait(); });
  // An empty text is a prefix of every path, so the look-ups below would go wrong if this
  // unfinished copy took part in the matching.
  m->CreateSingle("U:\\", "alice");

  EXPECT_EQ(m->GetVolumeNameFromPath(device + "\\live\\f.txt", "alice"), "T:\\");
  EXPECT_EQ(m->GetVolumeNameFromPath(device, "ALICE"), "T:\\");
  // A plain prefix test would accept this name: a device path ending in 1 also begins one ending
  // in 17.
  EXPECT_EQ(m->GetVolumeNameFromPath(device + "7\\f.txt", "alice"), "") << "copy N must not hold copy N7";
  EXPECT_EQ(m->GetVolumeNameFromPath(drive_.Long("live\\f.txt"), "alice"), "");
  EXPECT_EQ(m->GetVolumeNameFromPath(device + "\\f.txt", "bob"), "");
  TVSSHelper no_copy(*m, drive_.Long("live\\f.txt"), "alice");
  EXPECT_EQ(no_copy.Volume(), "");
  // Needed before the test ends: m is destroyed earlier than the promise, so the creation would
  // still be blocked at that point.
  release.set_value();
}

// Under a sandbox the copy is read beneath the sandbox's place in it: its
// links never lead out, and the rest of the copied drive stays out of reach.
TEST_F(VSSManagerTest, UnderASandboxTheCopyIsReadBeneathTheSandboxsPlace) {
  // The file exists on both sides, so the refusals below come from the sandbox and not from a
  // missing file.
  drive_.WriteFile("secret.txt", "live secret");
  drive_.WriteFile("snap/secret.txt", "old secret");
  // The absolute link leads to the live drive, the relative one to the old file just above the
  // sandbox's folder in the copy.
  drive_.Symlink(drive_.Native("secret.txt"), "snap/live/absolute");
  drive_.Symlink("../secret.txt", "snap/live/relative");
  ASSERT_TRUE(win::SetSandboxRoot(drive_.Native("live")));
  struct Unset {
    // Lifts the sandbox on every way out, a failed ASSERT included, so later tests do not run
    // under it.
    ~Unset() { win::SetSandboxRoot(""); }
  } unset;
  auto m = Make();
  m->CreateSingle("T:\\", "alice");
  ASSERT_EQ(Settled(*m, "T:\\", "alice"), EVSS_Created);
  const std::string device = m->GetShadowVolumeID("T:\\", "alice");

  // Shows that ordinary files in the sandbox still open, without which the refusals would prove
  // little.
  EXPECT_NO_THROW(win::TFileStream(device + "\\live\\f.txt", win::fmOpenRead));
  for (const char* outside : {"\\live\\absolute", "\\live\\relative", "\\secret.txt"}) {
    EXPECT_THROW(win::TFileStream(device + outside, win::fmOpenRead), std::exception) << outside;
  }
}

TEST_F(VSSManagerTest, ACopyWhoseFolderVanishedIsReleased) {
  auto m = Make();
  m->CreateSingle("T:\\", "alice");
  ASSERT_EQ(Settled(*m, "T:\\", "alice"), EVSS_Created);
  // Takes the snapshot's content away behind the manager's back.
  std::filesystem::remove_all(drive_.Native("snap"));
  std::string err;
  // The state query itself notices the loss and releases the copy; no purge is called.
  EXPECT_EQ(m->GetShadowVolumeState("T:\\", "alice", err), EVSS_NA);
  EXPECT_EQ(provider_->Deleted().size(), 1u);
}

TEST_F(VSSManagerTest, TheCapAnswersEightAndIsRetriedUntilAPlaceFrees) {
  auto m = Make(1);
  m->CreateSingle("T:\\", "alice");
  ASSERT_EQ(Settled(*m, "T:\\", "alice"), EVSS_Created);
  TVSSManager* manager = m.get();
  // Bob's first attempt meets the cap of one and pauses. The hook then releases alice's copy
  // during that pause, so the retry finds a place.
  on_pause_ = [manager] { manager->DeleteAll("alice"); };  // the first retry frees a place
  m->CreateSingle("T:\\", "bob");
  EXPECT_EQ(Settled(*m, "T:\\", "bob"), EVSS_Created);
  EXPECT_EQ(provider_->CreateCalls(), 2) << "the capped attempt never reached the provider";
  on_pause_ = nullptr;

  // Bob's copy holds the only place and no hook frees it, so carol's retries run out on the moved
  // clock and end with the text for the cap.
  m->SetMaxShadowCopies(1);
  m->CreateSingle("T:\\", "carol");
  std::string err;
  EXPECT_EQ(Settled(*m, "T:\\", "carol", &err), EVSS_Error);
  EXPECT_EQ(err, "Maximum number of shadow copies reached.");
}

TEST_F(VSSManagerTest, ReleasingACopyBeingMadeDoesNotHoldUpTheOthers) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A promise can be set only once, so this hook must not run for a second copy; it is removed
  // before bob's is started.
  provider_->SetOnCreate([&entered, released](const std::string&) {
    entered.set_value();
    released.wait();
  });
  auto m = Make();
  m->CreateSingle("T:\\", "alice");
  // Makes sure that the creation is inside the provider before the hook is replaced and the
  // release begins.
  entered.get_future().wait();
  provider_->SetOnCreate(nullptr);
  // DeleteAll waits for the creation to end, outside the manager's lock.
  auto deleting = std::async(std::launch::async, [&] { m->DeleteAll("alice"); });
  std::string err;
  // Waits until alice's entry has left the list, which shows that DeleteAll is under way although
  // the creation is still blocked.
  for (int i = 0; i < 5000 && m->GetShadowVolumeState("T:\\", "alice", err) != EVSS_NA; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  m->CreateSingle("T:\\", "bob");  // would wait for ever under a held lock
  EXPECT_EQ(Settled(*m, "T:\\", "bob"), EVSS_Created);
  // The release is still waiting, so bob's copy was made during it and not after it.
  EXPECT_EQ(deleting.wait_for(milliseconds(0)), std::future_status::timeout);
  release.set_value();
  deleting.get();
  m.reset();  // the manager's end releases bob's copy
  EXPECT_TRUE(provider_->Live().empty()) << "alice's snapshot, made after the release began, is deleted too";
}

TEST_F(VSSManagerTest, TheManagerEndsWithItsTimerRunning) {
  TVSSOptions options;
  options.Provider = provider_;
  // With no clock given, the manager uses its own; its purge timer fires every millisecond.
  options.PurgeIntervalMs = 1;
  options.DebugLog = &log_;
  auto m = std::make_unique<TVSSManager>(std::move(options));
  m->CreateSingle("T:\\", "alice");
  ASSERT_EQ(Settled(*m, "T:\\", "alice"), EVSS_Created);
  // Gives the timer time to run, so that destruction meets a live timer. The copy is far too young
  // to be purged.
  std::this_thread::sleep_for(milliseconds(20));
  m.reset();
  EXPECT_TRUE(provider_->Live().empty());
}

// The whole path on a real btrfs volume: the copy is read through its device
// path with the content of the moment it was made, and its snapshot is gone
// once the copy is released.
TEST(VSSManagerBtrfsTest, AChangedFileIsReadWithItsOldContentThroughTheCopy) {
  win::btrfstest::BtrfsTestVolume volume;
  // Skips instead of failing where the machine cannot provide such a volume.
  if (!volume.ok()) GTEST_SKIP() << "no btrfs file system can be made here: " << volume.problem();
  win::SetDriveMap("B=" + volume.Native("data"));
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the copy is made.
  std::ofstream(volume.Native("data/f.txt")) << "old";
  TDebugLog log(false, false, false, false, false, false, 10, "", "");
  TVSSOptions options;
  options.Provider = std::make_shared<win::TBtrfsSnapshotProvider>();
  options.PurgeIntervalMs = 0;
  options.DebugLog = &log;
  TVSSManager m(std::move(options));

  std::string name = "\\\\?\\B:\\f.txt";
  // True means the copy is still being made. The first False comes with the rewritten name and
  // ends the loop.
  for (int i = 0; i < 30000 && m.WaitForShadow(ESC_Always, "alice", name); ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(name.rfind(kDevice, 0), 0u) << name;
  // Has to follow the wait: the live file changes only once the snapshot exists.
  std::ofstream(volume.Native("data/f.txt"), std::ios::trunc) << "new";
  {
    // The block closes the stream before the copy is released.
    win::TFileStream in(name, win::fmOpenRead);
    std::string content(3, '\0');
    ASSERT_EQ(in.Read(content.data(), 3), 3);
    EXPECT_EQ(content, "old");
  }
  const std::string snapshots = volume.Native(win::TBtrfsSnapshotProvider::kSnapshotFolderName);
  // Checked before the release, so that the empty folder afterwards proves a deletion.
  EXPECT_FALSE(std::filesystem::is_empty(snapshots));
  m.DeleteAll("alice");
  EXPECT_TRUE(std::filesystem::is_empty(snapshots)) << "the snapshot is deleted on release";
  // The device path died with the copy, so a name kept from earlier no longer opens.
  EXPECT_THROW(win::TFileStream(name, win::fmOpenRead), std::exception);
  win::SetDriveMap("");
}

}  // namespace
}  // namespace twp
