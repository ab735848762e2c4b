// End-to-end tests of where calls wait, against the real program: a login
// inside another call's value waits where plain logins do, a large listing
// waits behind no digests of other sessions of its user, and the long calls
// of a few users leave workers for everybody else's calls and logons.
#include <sys/types.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TWFSCommon.h"
#include "platform/rtc/RtcValue.h"
#include "platform/win/PathMapper.h"
#include "server/AppServer_fixture_test.h"
#include "server/FakeTWMS_test.h"
#include "tests/ClientFromAddress_test.h"
#include "tests/MuteTWMS_test.h"
#include "tests/ProcessMemory_test.h"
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

constexpr const char* kUserPassword = "Call-Lan3s-Pass";
constexpr const char* kLocalPassword = "Call-Lanes-Local";
constexpr std::uintmax_t kTerabyte = std::uintmax_t{1} << 40;
// The service's workers, and how many of them one lane may hold (a quarter).
constexpr int kWorkers = 64;
constexpr int kLaneWorkers = kWorkers / 4;

Millis Since(Clock::time_point start) { return std::chrono::duration_cast<Millis>(Clock::now() - start); }

rtc::TRtcFunctionInfo ListCall(const std::string& path) {
  rtc::TRtcFunctionInfo call("list");
  call.setWideString("path", path);
  call.setInteger("ntfssectype", 0);
  return call;
}

rtc::TRtcFunctionInfo HashCall(const std::string& name) {
  rtc::TRtcFunctionInfo call("hash");
  call.setWideString("filename", name);
  call.setInteger("hash", EHM_MD5);
  return call;
}

std::string WinName(const std::string& native) {
  std::string win;
  EXPECT_TRUE(platform::win::NativeToWindowsName(native, win));
  return win;
}

// A system user whose password is checked quickly (SHA-512 instead of the
// system's costlier default): many logons keep the test light.
std::unique_ptr<TTestUser> QuickUser(const std::string& tag) {
  auto user = std::make_unique<TTestUser>(tag, kUserPassword);
  EXPECT_EQ(testing::Run("echo '" + user->Name() + ":" + kUserPassword + "' | chpasswd -c SHA512"), 0);
  return user;
}

// What a thread of the service has read so far (files and sockets alike, as
// the kernel counts read calls), and whom it acts for (its file-system user:
// an impersonating thread's is the user's).
struct TThreadRead {
  unsigned fsuid = 0;
  std::uint64_t bytes = 0;
};
using TThreadReads = std::map<std::string, TThreadRead>;  // by thread id

TThreadReads ThreadReads(pid_t pid) {
  TThreadReads reads;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    TThreadRead& read = reads[task.path().filename().string()];
    std::ifstream io(task.path() / "io");
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(io, line);) {
      if (line.rfind("rchar:", 0) == 0) read.bytes = std::stoull(line.substr(6));
    }
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream uids(line.substr(4));
      unsigned real = 0, effective = 0, saved = 0;
      uids >> real >> effective >> saved >> read.fsuid;
    }
  }
  return reads;
}

// The threads (acting for `uid` at `now`, when given) that have read a MiB
// more at `now` than at `before` (a thread new since counts from nothing).
int Reading(const TThreadReads& before, const TThreadReads& now, std::optional<unsigned> uid = {}) {
  int reading = 0;
  for (const auto& [tid, read] : now) {
    const auto was = before.find(tid);
    const std::uint64_t from = was != before.end() ? was->second.bytes : 0;
    if (read.bytes >= from + (1 << 20) && (!uid || read.fsuid == *uid)) ++reading;
  }
  return reading;
}

// Sessions that keep asking for the digest of a terabyte-long file, asking
// again whenever one is answered. They live in a process of their own whose
// end closes all their connections at once, as clients that hang up do: the
// service drops their digests at the next slice, and the test's other
// clients are answered then whatever they waited for.
class THashers {
 public:
  struct TAccount {
    std::string user;
    std::string password;
    int sessions;
  };
  // Logs every session on, each on a thread of its own, and once all are
  // logged on sends their first digests, the accounts taking turns.
  THashers(std::uint16_t port, const std::vector<TAccount>& accounts, const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      Run(port, accounts, name, ready[1]);
    }
    ::close(ready[1]);
    // 0: a logon failed; 1: every session has asked.
    pollfd said{ready[0], POLLIN, 0};
    char byte = 0;
    started_ = ::poll(&said, 1, 120000) == 1 && ::read(ready[0], &byte, 1) == 1 && byte == '1';
    ::close(ready[0]);
  }
  ~THashers() { HangUp(); }
  THashers(const THashers&) = delete;
  THashers& operator=(const THashers&) = delete;

  // True when every session logged on and sent its first digest.
  bool Started() const { return started_; }
  // Closes every connection of the sessions.
  void HangUp() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // The hashing process; never returns.
  [[noreturn]] static void Run(std::uint16_t port, const std::vector<TAccount>& accounts, const std::string& name,
                               int ready) {
    // The sessions in the order their digests are sent: the first session
    // of every account, then the second, ...
    std::vector<const TAccount*> order;
    for (int s = 0;; ++s) {
      const std::size_t before = order.size();
      for (const TAccount& a : accounts) {
        if (s < a.sessions) order.push_back(&a);
      }
      if (order.size() == before) break;
    }
    const int total = static_cast<int>(order.size());
    std::atomic<int> logged_on{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < total; ++k) {
      threads.emplace_back([&, k, account = order[static_cast<std::size_t>(k)]] {
        try {
          TClient client(port);
          if (client.LogOn(account->user, account->password) != "true") {
            failed = true;
            return;
          }
          ++logged_on;
          while (!go.load()) std::this_thread::sleep_for(5ms);
          std::this_thread::sleep_for(Millis(2 * k));
          for (;;) {
            try {
              (void)client.Call(HashCall(name));
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(50ms);  // a refusal is not asked again at once
          }
        } catch (...) {
          failed = true;
        }
      });
    }
    while (logged_on.load() < total && !failed.load()) std::this_thread::sleep_for(10ms);
    go = !failed.load();
    if (go.load()) std::this_thread::sleep_for(Millis(2 * total + 100));
    const char said = go.load() ? '1' : '0';
    if (::write(ready, &said, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }

  pid_t pid_ = -1;
  bool started_ = false;
};

// Clients from one address that keep sending a value, each time on a new
// session (opened first, so that only the value is timed), on `count`
// threads at once until halted.
e2e::TClientRush ValueRush(std::uint16_t port, int count, std::string from, rtc::TRtcValue (*value)()) {
  return e2e::TClientRush(port, count, [from] { return from; }, [value](TClient& client) {
    try {
      (void)client.Call(value());
    } catch (const std::exception&) {
    }
  });
}

class CallLanesE2ETest : public e2e::RootServiceTest {
 protected:
  CallLanesE2ETest() : RootServiceTest(kLocalPassword) {}

  // Starts the service as RootServiceTest does, and finds its process.
  std::unique_ptr<Program> Start(const std::string& name, const std::map<std::string, std::string>& extra) {
    auto program = RootServiceTest::Start(name, extra);
    pid_ = e2e::ChildProcess("TidewellPerch");
    EXPECT_GT(pid_, 0);
    return program;
  }

  // A folder of `count` empty files below the test's folder; its name as a
  // client gives it.
  std::string FolderOf(const std::string& name, int count) {
    const std::string native = folder_.Path(name);
    fs::create_directories(native);
    for (int i = 0; i < count; ++i) std::ofstream(native + "/a file with a name of some length " + std::to_string(i));
    return WinName(native);
  }

  // A sparse file of a terabyte that every user may read; its name as a
  // client gives it.
  std::string Terabyte() {
    const std::string native = folder_.Path("huge");
    std::ofstream(native).close();
    fs::resize_file(native, kTerabyte);
    fs::permissions(native, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    return WinName(native);
  }

  // Waits (at most 60 s) until `test` holds for what the service's threads
  // have read so far.
  bool AwaitReads(const std::function<bool(const TThreadReads&)>& test) const {
    const auto limit = Clock::now() + 60s;
    while (!test(ThreadReads(pid_))) {
      if (Clock::now() >= limit) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  pid_t pid_ = -1;
};

rtc::TRtcFunctionInfo& SetLogon(rtc::TRtcFunctionInfo& call, const char* action) {
  call.setWideString("action", action);
  if (std::string(action) == "LOGIN") {
    call.setWideString("username", "tw-guess");
    call.setWideString("password", "Guess-1");
  }
  return call;
}

// logon(action=LOGOFF, x=logon(action=LOGIN, ...)): the login runs first, as
// the log-off call's parameter.
rtc::TRtcValue LoginInALogOff() {
  rtc::TRtcValue value;
  rtc::TRtcFunctionInfo& off = SetLogon(value.newFunction("logon"), "LOGOFF");
  SetLogon(off.newFunction("x", "logon"), "LOGIN");
  return value;
}

// {a: logon(action=LOGOFF), b: logon(action=LOGIN, ...)}.
rtc::TRtcValue LoginAfterALogOff() {
  rtc::TRtcValue value;
  rtc::TRtcRecord& record = value.newRecord();
  SetLogon(record.newFunction("a", "logon"), "LOGOFF");
  SetLogon(record.newFunction("b", "logon"), "LOGIN");
  return value;
}

// Clients that have not logged on send a login inside another call's value
// (the parameter of a log-off call, or the field of a record after a log-off
// call), 70 of them from one address, over and over, while the management
// service accepts and stays silent. Meanwhile a user logged on before calls
// "list", each answered within a second, and the logins waiting for the
// silent service hold a quarter of the workers at most, as plain logins do.
// Before, the value ran where the call it starts with runs, outside the
// logons' lanes: its login waited for the management service holding a
// worker (64 connections held), and the listing waited for the waits to end
// (until the peer went at the window's end, 3 s).
TEST_F(CallLanesE2ETest, ALoginInsideAnotherCallsValueWaitsInTheLogonLanes) {
  testing::TFakeTWMSServer twms;
  twms.Users["twc"] = {"Tw-Pass-1", false};
  constexpr int kAttackers = 70;
  auto program = Start("twms", {{"TWMS_Hostname", "127.0.0.1"}, {"TWMS_Port", std::to_string(twms.Port())}});
  TClient logged_on(port_);
  ASSERT_EQ(logged_on.LogOn("twc", "Tw-Pass-1"), "true") << program->Output();
  const std::string listed = FolderOf("small", 20);

  struct Shape {
    const char* name;
    rtc::TRtcValue (*value)();
    const char* from;  // an address of its own, whatever the other's logons left behind
  };
  const Shape shapes[] = {{"nested_call", LoginInALogOff, "127.0.0.9"},
                          {"record", LoginAfterALogOff, "127.0.0.10"}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TMuteTWMS mute(TMuteTWMS::kSilent);
    Set("TWMS_Port", std::to_string(mute.Port()));
    e2e::TClientRush rush = ValueRush(port_, kAttackers, shape.from, shape.value);
    // Every attacker has a value out, and the silent service holds a share
    // of them (or they are answered without it).
    const auto started = Clock::now();
    while ((rush.Sent() < kAttackers || (mute.Accepted() < kLaneWorkers && rush.Answered() == 0)) &&
           Since(started) < 30s) {
      std::this_thread::sleep_for(10ms);
    }
    // The calls of the window; at its end the peer goes, so that a call
    // still out gets its answer.
    constexpr Millis kWindow(3000);
    auto listing = std::async(std::launch::async, [&] { return TListWatch(logged_on, listed).Run(kWindow); });
    (void)listing.wait_for(kWindow);
    const int held = mute.Accepted();
    rush.Halt();
    mute.Release();
    const auto [longest_list, lists] = listing.get();
    rush.Join();
    RecordProperty(std::string(shape.name) + "_longest_list_ms", static_cast<int>(longest_list.count()));
    RecordProperty(std::string(shape.name) + "_lists", lists);
    RecordProperty(std::string(shape.name) + "_connections_held", held);
    RecordProperty(std::string(shape.name) + "_values_sent", rush.Sent());
    EXPECT_LT(longest_list, 1s) << "a logged-on user's list waited " << longest_list.count() << " ms (" << lists
                                << " calls in " << kWindow.count() << " ms)";
    EXPECT_LE(held, kLaneWorkers) << "the logins waiting for the silent service held " << held
                                  << " of its connections, not a lane's share of the workers";
  }
  Stop(program);
}

// How many files the large listing holds: its answer passes the size at which
// a listing runs again in its user's lane (2 MiB, about 1,800 files) some
// times over; a little fewer under the sanitizers, whose cost per entry
// would make the listing slow on small machines.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLargeFolder = 2500;
#else
constexpr int kLargeFolder = 5000;
#endif
// How long a listing is waited for before the digests' clients hang up.
constexpr auto kPatience = 12s;

// In the deployment as installed (everybody logs on with the local password,
// no impersonation, no management service), 16 sessions ask for digests of a
// terabyte, as many as one user's long calls may run at once; another
// session, logged on with the same password, lists a large folder: it is
// answered within 3 s (or ten times as long as alone, on a slow machine).
// Before, the listing started on any worker, grew large and ran again in the
// lane of the local password, where it waited for the digests to end (no
// answer within 12 s).
TEST_F(CallLanesE2ETest, ALargeListingWaitsBehindNoDigestsOfOtherSessions) {
  const std::string huge = Terabyte();
  const std::string large = FolderOf("large", kLargeFolder);
  auto program = Start("local", {});
  TClient lister(port_);
  ASSERT_EQ(lister.LogOn("admin", kLocalPassword), "true") << program->Output();
  auto started = Clock::now();
  const rtc::TRtcValue idle = lister.Call(ListCall(large));
  const Millis idle_list = Since(started);
  ASSERT_NE(idle.asArray(), nullptr) << Brief(idle);
  ASSERT_EQ(idle.asArray()->Count(), kLargeFolder + 2);

  const TThreadReads before = ThreadReads(pid_);
  THashers hashers(port_, {{"admin", kLocalPassword, kLaneWorkers}}, huge);
  ASSERT_TRUE(hashers.Started()) << program->Output();
  ASSERT_TRUE(AwaitReads([&](const TThreadReads& now) { return Reading(before, now) >= kLaneWorkers; }))
      << "the digests did not all start: " << Reading(before, ThreadReads(pid_)) << " threads read";

  started = Clock::now();
  auto listing = std::async(std::launch::async, [&] {
    try {
      const rtc::TRtcValue answer = lister.Call(ListCall(large));
      return answer.asArray() != nullptr ? static_cast<int>(answer.asArray()->Count()) : -1;
    } catch (const std::exception&) {
      return -1;
    }
  });
  const bool in_patience = listing.wait_for(kPatience) == std::future_status::ready;
  hashers.HangUp();
  const bool answered = listing.wait_for(30s) == std::future_status::ready;
  const Millis took = Since(started);
  if (!answered) program.reset();  // the listing ends with the service
  const int entries = listing.get();
  RecordProperty("idle_list_ms", static_cast<int>(idle_list.count()));
  RecordProperty("busy_list_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(in_patience) << "the large listing got no answer in " << kPatience.count()
                           << " s beside 16 digests; it came " << took.count()
                           << " ms after it was sent, once the digests' clients hung up";
  // The listing shares the processors with 16 digests that run at its
  // priority: on two processors it gets about an eighth of them, so it may
  // take up to twenty times as long as alone (it waited for hours before).
  const Millis bound = std::max<Millis>(5s, 20 * idle_list);
  EXPECT_LT(took, bound) << "the large listing took " << took.count() << " ms beside 16 digests ("
                         << idle_list.count() << " ms without them)";
  EXPECT_EQ(entries, kLargeFolder + 2);
  if (program) Stop(program);
}

// With impersonation on, 5 machine users log on 16 sessions each, and every
// session asks for digests of a terabyte over and over. Meanwhile another
// machine user, logged on before, calls "list" (each answered within a
// second) and logs on afresh (within five seconds), and each of the 5 users
// has digests under way (users take turns).
// Before, each user's long calls held a quarter of the workers and 4 users'
// held them all: the other user's listing and logon waited until the
// digests ended (no answer within 12 s).
TEST_F(CallLanesE2ETest, AFewUsersLongCallsLeaveWorkersForOtherUsers) {
  constexpr int kHashingUsers = 5;
  std::vector<std::unique_ptr<TTestUser>> users;
  for (int i = 0; i < kHashingUsers; ++i) users.push_back(QuickUser("clh" + std::to_string(i)));
  const auto other = QuickUser("clo");
  const std::string huge = Terabyte();
  const std::string listed = FolderOf("small", 20);
  auto program = Start("users", {{"Impersonate", "1"}});
  TClient logged_on(port_);
  ASSERT_EQ(logged_on.LogOn(other->Name(), kUserPassword), "true") << program->Output();

  std::vector<THashers::TAccount> accounts;
  for (const auto& user : users) accounts.push_back({user->Name(), kUserPassword, kLaneWorkers});
  const TThreadReads before = ThreadReads(pid_);
  THashers hashers(port_, accounts, huge);
  ASSERT_TRUE(hashers.Started()) << program->Output();
  // Every user's digests are under way.
  const auto each_user_reads = [&](const TThreadReads& from, const TThreadReads& now) {
    return std::all_of(users.begin(), users.end(), [&](const auto& u) { return Reading(from, now, u->Uid()) > 0; });
  };
  ASSERT_TRUE(AwaitReads([&](const TThreadReads& now) { return each_user_reads(before, now); }))
      << "not every user's digests started";
  std::this_thread::sleep_for(500ms);  // the rest of the digests take their places

  const TThreadReads window_start = ThreadReads(pid_);
  const int digests = Reading(before, window_start);
  constexpr Millis kWindow(3000);
  auto listing = std::async(std::launch::async, [&] { return TListWatch(logged_on, listed).Run(kWindow); });
  const auto logon_sent = Clock::now();
  auto logon = std::async(std::launch::async, [&] {
    TClient client(port_);
    const std::string answer = client.LogOn(other->Name(), kUserPassword);
    return std::make_pair(answer, Since(logon_sent));
  });
  const auto patience_ends = logon_sent + kPatience;
  const bool in_patience = listing.wait_until(patience_ends) == std::future_status::ready &&
                           logon.wait_until(patience_ends) == std::future_status::ready;
  const TThreadReads window_end = ThreadReads(pid_);
  std::vector<int> reading_per_user;
  for (const auto& user : users) reading_per_user.push_back(Reading(window_start, window_end, user->Uid()));
  hashers.HangUp();
  const bool answered = listing.wait_for(30s) == std::future_status::ready &&
                        logon.wait_for(30s) == std::future_status::ready;
  if (!answered) program.reset();  // the calls end with the service
  const auto [longest_list, lists] = listing.get();
  const auto [logon_answer, logon_took] = logon.get();

  RecordProperty("digests_under_way", digests);
  RecordProperty("longest_list_ms", static_cast<int>(longest_list.count()));
  RecordProperty("lists", lists);
  RecordProperty("logon_ms", static_cast<int>(logon_took.count()));
  EXPECT_TRUE(in_patience) << "the other user's calls got no answer in " << kPatience.count()
                           << " s; they came once the digests' clients hung up";
  EXPECT_LT(longest_list, 1s) << "the other user's list waited " << longest_list.count() << " ms beside "
                              << digests << " digests";
  EXPECT_LT(logon_took, 5s) << "the other user's logon took " << logon_took.count() << " ms beside " << digests
                            << " digests";
  EXPECT_EQ(logon_answer, "true");
  for (std::size_t i = 0; i < reading_per_user.size(); ++i) {
    RecordProperty("user" + std::to_string(i) + "_digests_reading", reading_per_user[i]);
    EXPECT_GT(reading_per_user[i], 0) << "the digests of hashing user " << i << " made no progress in the window";
  }
  if (program) Stop(program);
}

}  // namespace
}  // namespace twp
