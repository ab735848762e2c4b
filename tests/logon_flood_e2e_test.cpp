// End-to-end test of the failed-logon count per address under a flood of
// wrong passwords, each logon from a loopback address of its own: the flood
// goes on until the count holds as many addresses as it keeps, and on after
// that, while a logged-on client lists a folder and fresh logons are timed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/LogonThrottle.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

using namespace e2e;
using testing::FreePort;

// Wrong local passwords from this many clients at once: more than the
// service has workers, as a flood would be.
constexpr int kAttackers = 96;
// How long the flood goes on once the count is full.
constexpr auto kFullFlood = 4s;

// The loopback address of the flood's `i`-th logon: 127.1.0.1 and on, never
// the logged-on client's 127.0.0.1.
std::string FloodAddress(int i) {
  return "127." + std::to_string(1 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
         std::to_string(i % 250 + 1);
}

long Milliseconds(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

rtc::TRtcFunctionInfo LogonCall(const std::string& password) {
  rtc::TRtcFunctionInfo call("logon");
  call.setWideString("action", "LOGIN");
  call.setWideString("username", "admin");
  call.setWideString("password", password);
  return call;
}

// Runs `body` on a thread until the test's end or until stopped.
class Repeat {
 public:
  Repeat(std::atomic<bool>& stop, std::function<void()> body)
      : stop_(stop), thread_([this, body = std::move(body)] {
          while (!stop_.load()) body();
        }) {}
  ~Repeat() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool>& stop_;
  std::thread thread_;
};

// Each failure from a new address once the count is full costs what it did
// before: a logged-on client's listing is answered within 1 s, and a fresh
// logon within 5 s, while the flood goes on. Before, each such failure looked
// at every address under the count's lock, the workers queued on it, and both
// took many seconds.
TEST(LogonFloodTest, AFullCountOfFailedAddressesHoldsUpNobody) {
#if defined(__SANITIZE_ADDRESS__)
  // The count fills only when its addresses fail within a window; a
  // sanitizer build makes new connections and handshakes too slowly for that,
  // so the count's bookkeeping is tested under the sanitizers on its own.
  GTEST_SKIP() << "a sanitizer build cannot fail " << TLogonThrottle::kMaxAddresses << " addresses within "
               << TLogonThrottle::kWindow.count() << " s";
#endif
  TestFolder folder;
  const std::uint16_t port = FreePort();
  auto program = StartForegroundService(folder.Path("state"), folder.Path("state.log"), port, "Flood-Pass");
  ASSERT_TRUE(program->AwaitListening(port)) << program->Output();
  Client user(port);
  ASSERT_TRUE(user.Logon("Flood-Pass").asBoolean()) << program->Output();
  rtc::TRtcFunctionInfo list("list");
  list.setWideString("path", "/c" + folder.Path("state"));
  list.setInteger("ntfssectype", 0);
  ASSERT_NE(user.Call(list).asArray(), nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::atomic<int> failed{0};  // logons answered `false`
  std::atomic<int> other{0};   // any other answer, or none
  std::vector<std::unique_ptr<Repeat>> flood;
  for (int t = 0; t < kAttackers; ++t) {
    flood.push_back(std::make_unique<Repeat>(stop, [&] {
      try {
        // Uncompressed: each call would set up a compressor for a few bytes.
        rtc::nettest::TRtcLoopbackClient attacker(port, true, false, FloodAddress(next.fetch_add(1)));
        const rtc::TRtcValue answer = attacker.Call(LogonCall("Wrong-Pass"));
        ++(answer.isType() == rtc::TRtcValueTypes::rtc_Boolean && !answer.asBoolean() ? failed : other);
      } catch (const std::exception&) {
        ++other;
      }
    }));
  }

  // The logged-on client lists all along: its longest wait while the count
  // fills and once it is full.
  std::atomic<bool> full{false};
  std::atomic<bool> stop_listing{false};
  std::atomic<long> longest_filling_ms{0};
  std::atomic<long> longest_full_ms{0};
  std::atomic<int> listings_failed{0};
  auto lister = std::make_unique<Repeat>(stop_listing, [&] {
    const bool was_full = full.load();
    const auto start = Clock::now();
    if (user.Call(list).asArray() == nullptr) ++listings_failed;
    std::atomic<long>& longest = was_full ? longest_full_ms : longest_filling_ms;
    longest.store(std::max(longest.load(), Milliseconds(Clock::now() - start)));
    std::this_thread::sleep_for(10ms);
  });

  // The count is full only when its addresses all failed within the window:
  // a machine too busy to mount the flood that fast cannot show the fault.
  constexpr int kFull = static_cast<int>(TLogonThrottle::kMaxAddresses);
  const auto flood_start = Clock::now();
  while (failed.load() < kFull && Clock::now() - flood_start < TLogonThrottle::kWindow) {
    std::this_thread::sleep_for(10ms);
  }
  const auto filled = Clock::now();
  const long fill_ms = Milliseconds(filled - flood_start);
  RecordProperty("fill_ms", static_cast<int>(fill_ms));
  if (failed.load() < kFull) {
    GTEST_SKIP() << "the flood failed only " << failed.load() << " addresses within " << fill_ms << " ms ("
                 << other.load() << " other answers)";
  }
  full.store(true);

  // Fresh logons, one after another, while the flood goes on.
  const int failed_when_full = failed.load();
  long longest_logon_ms = 0;
  int logons = 0;
  while (Clock::now() - filled < kFullFlood) {
    const auto start = Clock::now();
    EXPECT_TRUE(Client(port).Logon("Flood-Pass").asBoolean());
    longest_logon_ms = std::max(longest_logon_ms, Milliseconds(Clock::now() - start));
    ++logons;
  }
  lister.reset();
  const int failed_while_full = failed.load() - failed_when_full;
  flood.clear();

  RecordProperty("failures_while_full", failed_while_full);
  RecordProperty("longest_listing_filling_ms", static_cast<int>(longest_filling_ms.load()));
  RecordProperty("longest_listing_full_ms", static_cast<int>(longest_full_ms.load()));
  RecordProperty("longest_logon_full_ms", static_cast<int>(longest_logon_ms));
  RecordProperty("fresh_logons", logons);
  EXPECT_GT(failed_while_full, kAttackers) << "the flood went on once the count was full";
  EXPECT_LT(longest_filling_ms.load(), 1000) << "a logged-on client's listing while the count fills";
  EXPECT_LT(longest_full_ms.load(), 1000) << "a logged-on client's listing while the count is full";
  EXPECT_LT(longest_logon_ms, 5000) << "the longest of " << logons << " fresh logons while the count is full";
  EXPECT_EQ(listings_failed.load(), 0);
}

}  // namespace
}  // namespace twp
