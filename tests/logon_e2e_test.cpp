// End-to-end tests of logons under attack, against the real program: a rush
// of wrong passwords for one machine user, each logon from an address not
// seen before (so the failed-logon count of an address never bites), and a
// management service that does not answer. Meanwhile a logged-on user's
// calls are answered within a second and another user's logon within five,
// and a failed password check is answered no sooner than PAM asks.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtc/RtcClientModule.h"
#include "platform/rtc/RtcHttpClient.h"
#include "platform/rtc/RtcServerModule.h"
#include "server/AppServer_fixture_test.h"
#include "server/FakeTWMS_test.h"
#include "tests/ClientFromAddress_test.h"
#include "tests/MuteTWMS_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
namespace rtc = platform::rtc;
using namespace std::chrono_literals;
using e2e::Brief;
using e2e::Clock;
using e2e::Program;
using e2e::TClient;
using e2e::TListWatch;
using e2e::TMuteTWMS;
using testing::FreePort;
using testing::TTestUser;
using Millis = std::chrono::milliseconds;

constexpr const char* kUserPassword = "Logon-Us3r-Pass";
constexpr const char* kLocalPassword = "Logon-Local-Pass";

Millis Since(Clock::time_point start) { return std::chrono::duration_cast<Millis>(Clock::now() - start); }

// The wait that the PAM stack of the service the program uses is set to ask
// for after a failed check (pam_faildelay's "delay="); 0 when it names none.
// PAM asks for that wait give or take up to half of it, at random.
Millis PamFailDelay() {
  const std::string file = fs::exists("/etc/pam.d/tidewellperch") ? "/etc/pam.d/tidewellperch" : "/etc/pam.d/login";
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const std::string code = line.substr(0, line.find('#'));
    const auto module = code.find("pam_faildelay.so");
    const auto delay = code.find("delay=", module == std::string::npos ? code.size() : module);
    if (delay == std::string::npos) continue;
    return std::chrono::duration_cast<Millis>(std::chrono::microseconds(std::atoll(code.c_str() + delay + 6)));
  }
  return Millis(0);
}

// Clients that keep logging on, on `count` threads at once until stopped,
// each logon from the address `from` gives (its session opened first, so
// that only the logon call is timed). Counts the answers.
class TLogonRush {
 public:
  TLogonRush(std::uint16_t port, int count, std::function<std::string()> from, std::string user,
             std::string password)
      : user_(std::move(user)),
        password_(std::move(password)),
        rush_(port, count, std::move(from), [this](TClient& client) {
          const auto start = Clock::now();
          const std::string answer = client.LogOn(user_, password_);
          Count(answer, Since(start));
        }) {}
  // No logon starts from now on.
  void Halt() { rush_.Halt(); }
  // Waits for the logons out to end. REQUIRES: Halt() first.
  void Join() { rush_.Join(); }
  // Logons sent so far.
  int Sent() const { return rush_.Sent(); }
  // How often each answer came.
  std::map<std::string, int> Answers() const {
    std::lock_guard<std::mutex> hold(lock_);
    return answers_;
  }
  int Answered(const std::string& answer) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = answers_.find(answer);
    return it == answers_.end() ? 0 : it->second;
  }
  // How long answer `answer` took on average; nothing when it never came.
  std::optional<Millis> Mean(const std::string& answer) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = answers_.find(answer);
    return it == answers_.end() ? std::nullopt : std::optional<Millis>(total_.at(answer) / it->second);
  }
  // The quickest answer `answer` came; nothing when it never came.
  std::optional<Millis> Quickest(const std::string& answer) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = quickest_.find(answer);
    return it == quickest_.end() ? std::nullopt : std::optional<Millis>(it->second);
  }

 private:
  void Count(const std::string& answer, Millis took) {
    std::lock_guard<std::mutex> hold(lock_);
    ++answers_[answer];
    total_[answer] += took;
    const auto [it, first] = quickest_.emplace(answer, took);
    if (!first) it->second = std::min(it->second, took);
  }

  const std::string user_;
  const std::string password_;
  mutable std::mutex lock_;
  std::map<std::string, int> answers_;    // guarded by lock_
  std::map<std::string, Millis> quickest_;  // guarded by lock_
  std::map<std::string, Millis> total_;     // guarded by lock_
  // Last: its threads end before what they count into goes.
  e2e::TClientRush rush_;
};

// Loopback addresses never given before: 127.1.0.1, 127.1.0.2, ...
std::function<std::string()> NewAddresses() {
  auto next = std::make_shared<std::atomic<int>>(0);
  return [next] {
    const int n = next->fetch_add(1);
    return "127." + std::to_string(1 + n / 62500) + "." + std::to_string(n / 250 % 250) + "." +
           std::to_string(n % 250 + 1);
  };
}

class LogonE2ETest : public e2e::RootServiceTest {
 protected:
  LogonE2ETest() : RootServiceTest(kLocalPassword) {}

  // The test's folder as a client names it.
  std::string ListedFolder() const { return "/c" + folder_.Path(""); }
};

// With impersonation on, 200 clients keep logging on as one machine user
// with wrong passwords, each logon from a new address. Meanwhile a user
// logged on before calls "list" (each answered within a second), and
// another user logs on twice (each within five seconds); every wrong
// password is answered no sooner than the wait PAM asks after a failure
// (at least half the wait its stack is set to).
// Before, the wrong passwords' checks and PAM's waits after them held every
// worker: the other user's logon and the listing waited many seconds.
TEST_F(LogonE2ETest, WrongPasswordsFromManyAddressesHoldUpNeitherOtherLogonsNorCalls) {
  TTestUser victim("lgnv", kUserPassword);
  TTestUser other("lgno", kUserPassword);
  TTestUser lister("lgnl", kUserPassword);
  constexpr int kAttackers = 200;
  const Millis fail_delay = PamFailDelay();
  RecordProperty("pam_fail_delay_ms", static_cast<int>(fail_delay.count()));

  auto program = Start("wrong", {{"Impersonate", "1"}});
  TClient logged_on(port_);
  ASSERT_EQ(logged_on.LogOn(lister.Name(), kUserPassword), "true") << program->Output();

  TLogonRush rush(port_, kAttackers, NewAddresses(), victim.Name(), "Wrong-Pass");
  // In full swing: every attacker has a logon out, and answers come back.
  const auto started = Clock::now();
  while ((rush.Sent() < kAttackers || rush.Answered("false") == 0) && Since(started) < 60s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(rush.Answered("false"), 0) << program->Output();

  auto listing = std::async(std::launch::async, [&] { return TListWatch(logged_on, ListedFolder()).Run(3s); });
  std::vector<Millis> other_logons;
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    TClient client(port_, "127.0.0." + std::to_string(2 + i));
    EXPECT_EQ(client.LogOn(other.Name(), kUserPassword), "true");
    other_logons.push_back(Since(start));
  }
  const auto [longest_list, lists] = listing.get();
  // The logons still out end with the program.
  rush.Halt();
  Stop(program);
  rush.Join();

  RecordProperty("longest_list_ms", static_cast<int>(longest_list.count()));
  RecordProperty("lists", lists);
  for (std::size_t i = 0; i < other_logons.size(); ++i) {
    RecordProperty("other_logon_" + std::to_string(i) + "_ms", static_cast<int>(other_logons[i].count()));
    EXPECT_LT(other_logons[i], 5s) << "another user's logon " << i;
  }
  EXPECT_LT(longest_list, 1s) << "a logged-on user's call";
  const std::optional<Millis> quickest = rush.Quickest("false");
  ASSERT_TRUE(quickest.has_value());
  RecordProperty("quickest_failure_ms", static_cast<int>(quickest->count()));
  RecordProperty("mean_failure_ms", static_cast<int>(rush.Mean("false")->count()));
  RecordProperty("failures_answered", rush.Answered("false"));
  EXPECT_GE(*quickest, fail_delay / 2) << "a wrong password answered before PAM's wait";
  EXPECT_EQ(rush.Answered("true"), 0);
}

// 70 clients from one address keep logging on while the management service
// does not answer: it accepts and stays silent, it lets no connection
// through (so connecting waits for its time-out), or nobody listens.
// Meanwhile a user logged on before calls "list", each answered within a
// second, and a silent service holds a quarter of the workers at most.
// Before, each logon held a worker while it waited for the management
// service (64 of them with the silent one), and the listing waited until
// those waits ended.
TEST_F(LogonE2ETest, AManagementServiceThatDoesNotAnswerHoldsUpNoLoggedOnUsersCalls) {
  testing::TFakeTWMSServer twms;
  twms.Users["twc"] = {"Tw-Pass-1", false};
  constexpr int kAttackers = 70;
  constexpr int kWorkers = 64;
  auto program = Start("twms", {{"TWMS_Hostname", "127.0.0.1"}, {"TWMS_Port", std::to_string(twms.Port())}});
  TClient logged_on(port_);
  ASSERT_EQ(logged_on.LogOn("twc", "Tw-Pass-1"), "true") << program->Output();

  struct Case {
    const char* name;
    std::optional<TMuteTWMS::TKind> mute;  // nothing: nobody listens
  };
  const Case cases[] = {{"silent", TMuteTWMS::kSilent}, {"never_accepts", TMuteTWMS::kNeverAccepts}, {"refuses", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TMuteTWMS> mute;
    if (c.mute) mute.emplace(*c.mute);
    Set("TWMS_Port", std::to_string(mute ? mute->Port() : FreePort()));
    TLogonRush rush(port_, kAttackers, [] { return std::string("127.0.0.9"); }, "tw-guess", "Guess-1");
    // Every attacker has a logon out, and a silent service holds a share of them.
    const auto started = Clock::now();
    while ((rush.Sent() < kAttackers || (c.mute == TMuteTWMS::kSilent && mute->Accepted() < kWorkers / 4)) &&
           Since(started) < 30s) {
      std::this_thread::sleep_for(10ms);
    }
    // The calls of the window; at its end the peer goes, so that a call
    // still out gets its answer.
    constexpr Millis kWindow(2500);
    auto listing = std::async(std::launch::async, [&] { return TListWatch(logged_on, ListedFolder()).Run(kWindow); });
    (void)listing.wait_for(kWindow);
    const int held = mute ? mute->Accepted() : 0;
    rush.Halt();
    if (mute) mute->Release();
    const auto [longest_list, lists] = listing.get();
    rush.Join();
    RecordProperty(std::string(c.name) + "_longest_list_ms", static_cast<int>(longest_list.count()));
    RecordProperty(std::string(c.name) + "_connections_held", held);
    EXPECT_LT(longest_list, 1s) << "a logged-on user's call";
    EXPECT_LE(held, kWorkers / 4) << "the logons waiting for it hold a quarter of the workers at most";
    for (const auto& [answer, count] : rush.Answers()) {
      EXPECT_TRUE(answer.rfind("E:", 0) == 0 || answer.rfind("failed: ", 0) == 0) << answer << " (" << count << ")";
    }
  }
  Set("TWMS_Port", std::to_string(twms.Port()));
  EXPECT_EQ(logged_on.LogOn("twc", "Tw-Pass-1"), "true") << "the service logs on once the management service answers";
  Stop(program);
}

}  // namespace
}  // namespace twp
