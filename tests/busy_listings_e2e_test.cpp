// End-to-end test of one user's listings of a huge folder against the real
// program with impersonation on: many sessions of that user list it over and
// over, while another user lists a small folder and logs on again and again.
// The other user is served at once, the service holds no more memory than
// its bound on memory in flight, and gives the memory back once the listings
// end.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/PathMapper.h"
#include "server/AppServer_fixture_test.h"
#include "tests/ProcessMemory_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
using namespace e2e;
using testing::FreePort;
using testing::TTestUser;

constexpr const char* kUserPassword = "Busy-L1st-Pass";
constexpr const char* kLocalPassword = "Busy-Local-Pass";
constexpr const char* kNoRoom = "Not enough memory is free for this answer now; try again shortly";
constexpr std::uint64_t kMiB = 1 << 20;

// Scaled down from 100 sessions listing 100,000 files with 1 GiB in flight:
// more sessions than the service has workers, a folder whose listing takes
// about 25 MiB (half that under the sanitizers, whose cost per entry would
// make the test slow on small machines), and a bound a sixteenth of which
// still holds a password check.
constexpr int kSessions = 100;
#if defined(__SANITIZE_ADDRESS__)
constexpr int kFiles = 10000;
// The sanitizer's allocator is not the one whose free memory the service
// gives back: what it keeps is only recorded.
constexpr bool kGivesBack = false;
#else
constexpr int kFiles = 20000;
constexpr bool kGivesBack = true;
#endif
constexpr std::uint64_t kInFlightMiB = 512;
// How long the other user is measured while the listings go on, from their start.
constexpr auto kMeasured = 6s;

std::unique_ptr<Client> LogOn(std::uint16_t port, const std::string& user, const std::string& password) {
  auto client = std::make_unique<Client>(port);
  const rtc::TRtcValue answer = client->Logon(password, user);
  if (answer.isType() != rtc::TRtcValueTypes::rtc_Boolean || !answer.asBoolean()) return nullptr;
  return client;
}

rtc::TRtcFunctionInfo ListCall(const std::string& path) {
  rtc::TRtcFunctionInfo call("list");
  call.setWideString("path", path);
  call.setInteger("ntfssectype", 0);
  return call;
}

std::string WinName(const std::string& native) {
  std::string win;
  EXPECT_TRUE(platform::win::NativeToWindowsName(native, win));
  return win;
}

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// How the huge listings were answered.
struct TListings {
  std::atomic<int> whole{0};
  std::atomic<int> refused{0};        // no room, found while the listing was built
  std::atomic<int> refused_after{0};  // no room, found once it was built
  std::atomic<int> other{0};
};

// 100 sessions of one user list a folder of 20,000 files over and over with
// 512 MiB for requests in flight, more at once than the service has
// workers: from their start on, another user's listing of a small folder is
// answered within 1 s and its logon within 5 s, the service's peak memory
// stays within the bound and 64 MiB for the rest of it, no listing is
// refused for memory once it has been built, and once the listings end the
// memory goes back (a quarter of the bound may stay for listings to come).
// Before, the other user's listing waited 6.3 to 7.6 s behind the workers
// the huge listings held and its logon 5.7 to 7.7 s for the memory they
// held, the service grew to 840 MiB and kept it, and 3 to 6 listings were
// refused only once built (two processors).
TEST(BusyListingsE2ETest, OneUsersHugeListingsHoldUpNoOtherUserAndTheirMemoryGoesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users";
  TTestUser alice("lsta", kUserPassword);
  TTestUser bob("lstb", kUserPassword);
  // 100 logons: a quick check keeps the test light.
  ASSERT_EQ(testing::Run("echo '" + alice.Name() + ":" + kUserPassword + "' | chpasswd -c SHA512"), 0);
  TestFolder folder;
  const std::string huge = folder.Path("huge");
  const std::string small = folder.Path("small");
  fs::create_directories(huge);
  fs::create_directories(small);
  for (int i = 0; i < kFiles; ++i) std::ofstream(huge + "/a file with a name of some length " + std::to_string(i));
  for (int i = 0; i < 20; ++i) std::ofstream(small + "/f" + std::to_string(i)) << i;

  const std::uint16_t port = FreePort();
  {
    // A sanitizer build keeps freed memory aside for a while; a small
    // quarantine keeps its figures close to those of the plain build. The
    // program inherits the variable; this process read its own at its start.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=4";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    auto settings = Settings(folder.Path("state"));
    settings->WriteString("TWFS_Port", std::to_string(port));
    settings->WriteString("Password_Clear", kLocalPassword);
    settings->WriteString("Impersonate", "1");
    settings->WriteString("MaxInFlightMB", std::to_string(kInFlightMiB));
  }
  // Declared before the program: their calls end when it does.
  std::atomic<bool> stop{false};
  TListings listings;
  std::vector<std::unique_ptr<Client>> alices;
  std::vector<std::future<void>> listers;
  auto program = std::make_unique<Program>(std::vector<std::string>{"--foreground"}, folder.Path("state"),
                                           folder.Path("state.log"));
  // The listings stop however the test ends, before the program goes.
  struct TStopListings {
    std::atomic<bool>& stop;
    ~TStopListings() { stop = true; }
  } stop_listings{stop};
  ASSERT_TRUE(program->AwaitListening(port)) << program->Output();
  const pid_t pid = ChildProcess("TidewellPerch");
  ASSERT_GT(pid, 0);

  auto bob_client = LogOn(port, bob.Name(), kUserPassword);
  ASSERT_NE(bob_client, nullptr) << program->Output();
  ASSERT_NE(bob_client->Call(ListCall(WinName(small))).asArray(), nullptr);
  {
    std::vector<std::future<std::unique_ptr<Client>>> logons;
    for (int i = 0; i < kSessions; ++i) {
      logons.push_back(std::async(std::launch::async, [&] { return LogOn(port, alice.Name(), kUserPassword); }));
    }
    for (auto& logon : logons) {
      alices.push_back(logon.get());
      ASSERT_NE(alices.back(), nullptr) << program->Output();
    }
  }
  const std::uint64_t idle = ResidentMemory(pid);

  for (auto& client : alices) {
    listers.push_back(std::async(std::launch::async, [&, c = client.get(), name = WinName(huge)] {
      while (!stop.load()) {
        try {
          const rtc::TRtcValue answer = c->Call(ListCall(name));
          if (answer.asArray() != nullptr && answer.asArray()->Count() == kFiles + 2) {
            ++listings.whole;
          } else if (answer.isType() == rtc::TRtcValueTypes::rtc_Exception && answer.asException() == kNoRoom) {
            ++listings.refused_after;  // the module's answer to code it had no room for
          } else if (answer.isType() == rtc::TRtcValueTypes::rtc_Exception &&
                     answer.asException() == std::string(kNoRoom) + " (Exception)") {
            ++listings.refused;  // the listing's own
          } else {
            ++listings.other;
          }
        } catch (const std::exception&) {
          ++listings.other;
        }
      }
    }));
  }

  std::chrono::milliseconds worst_list{0};
  std::chrono::milliseconds worst_logon{0};
  int rounds = 0;
  for (const auto measured = Clock::now(); Clock::now() - measured < kMeasured; ++rounds) {
    auto asked = Clock::now();
    const rtc::TRtcValue listing = bob_client->Call(ListCall(WinName(small)));
    worst_list = std::max(worst_list, Since(asked));
    ASSERT_NE(listing.asArray(), nullptr) << Text(listing);
    EXPECT_EQ(listing.asArray()->Count(), 22);
    asked = Clock::now();
    const bool logged_on = LogOn(port, bob.Name(), kUserPassword) != nullptr;
    worst_logon = std::max(worst_logon, Since(asked));
    ASSERT_TRUE(logged_on) << program->Output();
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& lister : listers) lister.get();
  const std::uint64_t peak = PeakMemory(pid);

  // What the allocator keeps goes back once the service is idle.
  const std::uint64_t back_to = idle + (kInFlightMiB / 4 + 64) * kMiB;
  const std::uint64_t after = kGivesBack ? AwaitResidentAtMost(pid, back_to, 10s) : ResidentMemory(pid);
  RecordProperty("rounds", rounds);
  RecordProperty("worst_list_ms", static_cast<int>(worst_list.count()));
  RecordProperty("worst_logon_ms", static_cast<int>(worst_logon.count()));
  RecordProperty("whole", listings.whole.load());
  RecordProperty("refused_while_built", listings.refused.load());
  RecordProperty("refused_once_built", listings.refused_after.load());
  RecordProperty("idle_MiB", static_cast<int>(idle / kMiB));
  RecordProperty("peak_MiB", static_cast<int>(peak / kMiB));
  RecordProperty("after_MiB", static_cast<int>(after / kMiB));
  EXPECT_LT(worst_list, 1s) << "the other user's listing waits behind the huge ones";
  EXPECT_LT(worst_logon, 5s) << "the other user's logon waits behind the huge listings";
  EXPECT_GT(listings.whole, 0);
  EXPECT_EQ(listings.refused_after, 0) << "a listing was refused only once it was built";
  EXPECT_EQ(listings.other, 0);
  EXPECT_LT(peak, idle + (kInFlightMiB + 64) * kMiB)
      << "within the bound; idle: " << idle / kMiB << " MiB, peak: " << peak / kMiB << " MiB";
  if (kGivesBack) {
    EXPECT_LE(after, back_to) << "given back; idle: " << idle / kMiB << " MiB, after: " << after / kMiB << " MiB";
  }

  program->Signal(SIGTERM);
  EXPECT_EQ(program->AwaitExit(10s), std::optional<int>(0)) << program->Output();
  EXPECT_EQ(program->Output().find("Sanitizer"), std::string::npos) << program->Output();
}

}  // namespace
}  // namespace twp
