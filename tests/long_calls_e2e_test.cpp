// End-to-end tests of long calls against the real program: digests of a
// terabyte (a sparse file: hours of reading), delta jobs over it and
// transfers of it must not hold up other users nor the stop, and a thread
// the system refuses ends one request, never the service.
#include <sys/resource.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/Classes.h"
#include "platform/win/BtrfsTestVolume.h"
#include "platform/win/PathMapper.h"
#include "server/AppServer_fixture_test.h"
#include "server/FileTCPClient_test.h"
#include "tests/ProcessMemory_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
using namespace e2e;
using testing::FreePort;
using testing::TTestUser;

constexpr const char* kUserPassword = "Long-Ca11s-Pass";
constexpr const char* kLocalPassword = "Local-Long-Pass";
constexpr std::uintmax_t kTerabyte = std::uintmax_t{1} << 40;

// A client logged on as `user` on a connection of its own; null when the
// logon failed.
std::unique_ptr<Client> LogOn(std::uint16_t port, const std::string& user, const std::string& password) {
  auto client = std::make_unique<Client>(port);
  const rtc::TRtcValue answer = client->Logon(password, user);
  if (answer.isType() != rtc::TRtcValueTypes::rtc_Boolean || !answer.asBoolean()) return nullptr;
  return client;
}

rtc::TRtcFunctionInfo HashCall(const std::string& name, EHashMethod method) {
  rtc::TRtcFunctionInfo call("hash");
  call.setWideString("filename", name);
  call.setInteger("hash", method);
  return call;
}

rtc::TRtcFunctionInfo DownloadCall(const std::string& name) {
  rtc::TRtcFunctionInfo call("download");
  call.setWideString("filename", name);
  call.setLargeInt("part", 1);
  call.setLargeInt("size", 65536);
  call.setInteger("hash", EHM_MD5);
  return call;
}

rtc::TRtcFunctionInfo DeltaCall(const char* function, const std::string& name) {
  rtc::TRtcFunctionInfo call(function);
  call.setWideString("filename", name);
  return call;
}

// The state querydelta answers for `name` once the job has left EDS_Ready
// (at most 10 s); -1 when it answers no record.
int DeltaState(Client& client, const std::string& name) {
  for (int i = 0; i < 1000; ++i) {
    const rtc::TRtcValue answer = client.Call(DeltaCall("querydelta", name));
    if (answer.asRecord() == nullptr) return -1;
    const int state = answer.asRecord()->asInteger("state");
    if (state != EDS_Ready) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return EDS_Ready;
}

// What the kernel counts for a process or one of its threads: CPU time in
// clock ticks, and bytes read through read calls (files and sockets alike).
struct TUsage {
  std::int64_t cpu_ticks = 0;
  std::uint64_t read_bytes = 0;
};

// The usage of the process or thread whose folder in /proc is `dir`; zeros
// when it is gone.
TUsage UsageOf(const std::string& dir) {
  TUsage usage;
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (std::getline(stat, line) && line.rfind(')') != std::string::npos) {
    // After the name: the state (field 3) ... utime (14) and stime (15).
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> field;
    for (std::string f; fields >> f;) field.push_back(f);
    if (field.size() > 12) usage.cpu_ticks = std::stoll(field[11]) + std::stoll(field[12]);
  }
  std::ifstream io(dir + "/io");
  while (std::getline(io, line)) {
    if (line.rfind("rchar:", 0) == 0) usage.read_bytes = std::stoull(line.substr(6));
  }
  return usage;
}

TUsage UsageOf(pid_t pid) { return UsageOf("/proc/" + std::to_string(pid)); }

// The usage of each thread of process `pid`, by thread id.
using TThreadUsage = std::map<std::string, TUsage>;
TThreadUsage ThreadUsage(pid_t pid) {
  TThreadUsage usage;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    usage[task.path().filename().string()] = UsageOf(task.path().string());
  }
  return usage;
}

// Waits (at most 60 s) until at least `count` threads of process `pid` have
// each read `bytes` more than in `before` (a thread new since counts from
// nothing): that many long calls are at work. False when the time ran out.
bool AwaitThreadsReading(pid_t pid, const TThreadUsage& before, int count, std::uint64_t bytes = 1 << 20) {
  const auto limit = Clock::now() + 60s;
  for (;;) {
    int reading = 0;
    for (const auto& [tid, now] : ThreadUsage(pid)) {
      const auto was = before.find(tid);
      if (now.read_bytes >= (was != before.end() ? was->second.read_bytes : 0) + bytes) ++reading;
    }
    if (reading >= count) return true;
    if (Clock::now() >= limit) {
      ADD_FAILURE() << "only " << reading << " threads of the service read, not " << count;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Waits (at most 60 s) until the file at `path` holds `text`.
bool AwaitText(const std::string& path, const std::string& text) {
  const auto limit = Clock::now() + 60s;
  while (ReadFile(path).find(text) == std::string::npos) {
    if (Clock::now() >= limit) {
      ADD_FAILURE() << path << " never says \"" << text << "\": " << ReadFile(path);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Waits (at most 60 s) until process `pid` has read `bytes` more than `before`.
bool AwaitRead(pid_t pid, const TUsage& before, std::uint64_t bytes) {
  const auto limit = Clock::now() + 60s;
  while (UsageOf(pid).read_bytes < before.read_bytes + bytes) {
    if (Clock::now() >= limit) {
      ADD_FAILURE() << "the service read only " << UsageOf(pid).read_bytes - before.read_bytes << " bytes";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// What process `pid` used over `window` from now: CPUs (1.0: one CPU all
// the time) and bytes read a second.
struct TRate {
  double cpus = 0;
  double read_per_second = 0;
};
TRate RateOver(pid_t pid, std::chrono::milliseconds window) {
  const TUsage first = UsageOf(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const TUsage last = UsageOf(pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  TRate rate;
  rate.cpus = static_cast<double>(last.cpu_ticks - first.cpu_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
              seconds;
  rate.read_per_second = static_cast<double>(last.read_bytes - first.read_bytes) / seconds;
  return rate;
}

// The service's workers, and how many of them one user's long calls may
// hold at once (a quarter).
constexpr int kWorkers = 64;
constexpr int kLaneWorkers = kWorkers / 4;

// Work of one user that runs until the service stops: calls that wait for
// their answer on threads of their own, and whatever else the case needs.
struct TLongWork {
  std::vector<std::future<void>> waiting;
  std::vector<std::unique_ptr<Client>> clients;
  std::unique_ptr<testing::TFileChannelClient> channel;
};

// The service with two users who log on with their system passwords
// (impersonation on), and a terabyte-long file both may read.
class LongCallsE2ETest : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users";
    alice_ = std::make_unique<TTestUser>("longa", kUserPassword);
    bob_ = std::make_unique<TTestUser>("longb", kUserPassword);
    files_ = folder_.Path("files");
    fs::create_directories(files_);
    fs::permissions(files_, fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(Native("huge")).close();
    fs::resize_file(Native("huge"), kTerabyte);
    std::ofstream(Native("small")) << std::string(1000, 's');
    for (const char* name : {"huge", "small"}) {
      fs::permissions(Native(name), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
    }
  }

  // Starts a service of its own (state folder `name`) with `extra` settings;
  // with `system_users` its users are alice and bob, else everybody logs on
  // with the local password (a quicker logon) as one user.
  std::unique_ptr<Program> Start(const std::string& name, bool system_users,
                                 const std::map<std::string, std::string>& extra = {}) {
    port_ = FreePort();
    system_users_ = system_users;
    home_ = folder_.Path(name);
    auto settings = Settings(home_);
    settings->WriteString("TWFS_Port", std::to_string(port_));
    settings->WriteString("Password_Clear", kLocalPassword);
    settings->WriteString("Impersonate", system_users ? "1" : "0");
    for (const auto& [key, value] : extra) settings->WriteString(key, value);
    auto program = std::make_unique<Program>(std::vector<std::string>{"--foreground"}, folder_.Path(name),
                                             folder_.Path(name + ".log"));
    EXPECT_TRUE(program->AwaitListening(port_)) << program->Output();
    pid_ = ChildProcess("TidewellPerch");
    EXPECT_GT(pid_, 0);
    return program;
  }

  std::string Native(const std::string& name) const { return files_ + "/" + name; }
  std::string Win(const std::string& name) const {
    std::string win;
    EXPECT_TRUE(platform::win::NativeToWindowsName(Native(name), win));
    return win;
  }
  std::unique_ptr<Client> Alice() {
    return system_users_ ? LogOn(port_, alice_->Name(), kUserPassword) : LogOn(port_, "admin", kLocalPassword);
  }
  std::unique_ptr<Client> Bob() {
    return system_users_ ? LogOn(port_, bob_->Name(), kUserPassword) : LogOn(port_, "admin", kLocalPassword);
  }
  // Logs alice on `count` times at once into `work`; false when a logon failed.
  bool Alices(int count, TLongWork& work);
  // Sends `call` on `client` from a thread of its own, whose answer comes
  // when it comes (or never, once the service has gone).
  void Await(TLongWork& work, Client* client, rtc::TRtcFunctionInfo call);

  TestFolder folder_;
  std::unique_ptr<TTestUser> alice_;
  std::unique_ptr<TTestUser> bob_;
  std::string files_;
  std::uint16_t port_ = 0;
  std::string home_;  // the state folder of the service that Start started
  pid_t pid_ = -1;    // the service that Start started
  bool system_users_ = false;
};

bool LongCallsE2ETest::Alices(int count, TLongWork& work) {
  std::vector<std::future<std::unique_ptr<Client>>> logons;
  for (int i = 0; i < count; ++i) logons.push_back(std::async(std::launch::async, [this] { return Alice(); }));
  bool all = true;
  for (auto& logon : logons) {
    work.clients.push_back(logon.get());
    all = all && work.clients.back() != nullptr;
  }
  EXPECT_TRUE(all) << "alice logs on";
  return all;
}

void LongCallsE2ETest::Await(TLongWork& work, Client* client, rtc::TRtcFunctionInfo call) {
  work.waiting.push_back(std::async(std::launch::async, [client, call = std::move(call)] {
    try {
      (void)client->Call(call);
    } catch (const std::exception&) {
    }
  }));
}

// Alice keeps the service busy in each way below; meanwhile a download of a
// small file (by bob, another user, where the case has two) is answered at
// once, and SIGTERM ends the service within 10 s with the exit code of a
// stop. Before, the digests held the stop for hours (and 70 of them took
// every worker), a job waiting for a shadow copy held it for minutes.
TEST_F(LongCallsE2ETest, OtherUsersAreServedAndAStopEndsTheLongWorkAtOnce) {
  platform::win::btrfstest::BtrfsTestVolume volume;
  // Each case starts alice's work; false (with the failure reported) when
  // it could not.
  struct Case {
    const char* what;
    bool system_users;  // alice and bob are two users (else one, logging on quicker)
    bool needs_volume;
    std::function<bool(LongCallsE2ETest&, TLongWork&)> start;
  };
  const Case cases[] = {
      {"8 hash calls and a hashasync of a terabyte", true, false,
       [](LongCallsE2ETest& t, TLongWork& work) {
         if (!t.Alices(9, work)) return false;
         for (int i = 0; i < 8; ++i) {
           t.Await(work, work.clients[static_cast<std::size_t>(i)].get(),
                   HashCall(t.Win("huge"), i % 2 == 0 ? EHM_MD5 : EHM_SHA256));
         }
         rtc::TRtcFunctionInfo async("hashasync");
         async.setWideString("filename", t.Win("huge"));
         async.setInteger("hash", EHM_SHA1);
         async.setLargeInt("filesize", -1);
         const rtc::TRtcValue answer = work.clients.back()->Call(async);
         EXPECT_NE(answer.asRecord(), nullptr) << Text(answer);
         return answer.asRecord() != nullptr && answer.asRecord()->asInteger("state") == EHS_Hashing;
       }},
      {"70 hash calls of a terabyte, more than the workers", true, false,
       [](LongCallsE2ETest& t, TLongWork& work) {
         if (!t.Alices(70, work)) return false;
         const TThreadUsage before = ThreadUsage(t.pid_);
         for (auto& client : work.clients) t.Await(work, client.get(), HashCall(t.Win("huge"), EHM_MD5));
         // Alice's digests hold every worker her long calls may have.
         return AwaitThreadsReading(t.pid_, before, kLaneWorkers);
       }},
      {"a delta job hashing a terabyte", false, false,
       [](LongCallsE2ETest& t, TLongWork& work) {
         if (!t.Alices(1, work)) return false;
         Client& client = *work.clients.back();
         EXPECT_EQ(Text(client.Call(DeltaCall("requestdeltahash", t.Win("huge")))), "null");
         const int state = DeltaState(client, t.Win("huge"));
         EXPECT_EQ(state, EDS_CreatingHash);
         return state == EDS_CreatingHash;
       }},
      {"a delta job waiting for a shadow copy that the cap on copies holds back", false, true,
       [](LongCallsE2ETest& t, TLongWork& work) {
         if (!t.Alices(1, work)) return false;
         Client& client = *work.clients.back();
         rtc::TRtcFunctionInfo always("setshadowcopymode");
         always.setInteger("mode", ESC_Always);
         EXPECT_EQ(Text(client.Call(always)), "null");
         // The one copy the cap allows, of drive D.
         bool made = false;
         std::string last;
         for (int i = 0; i < 400 && !made; ++i) {
           const rtc::TRtcValue part = client.Call(DownloadCall("D:\\f"));
           made = part.asRecord() != nullptr && !part.asRecord()->asBoolean("waitforVSS");
           last = Text(part);
           if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         EXPECT_TRUE(made) << "the copy of D: " << last;
         // A copy of drive E is refused by the cap and retried for minutes:
         // the job waits once the debug log says the copy is asked for again.
         EXPECT_EQ(Text(client.Call(DeltaCall("requestdeltahash", "E:\\huge"))), "null");
         if (!AwaitText(t.home_ + "/tmp/TidewellPerch.log", "Trying again...")) return false;
         const int state = DeltaState(client, "E:\\huge");
         EXPECT_EQ(state, EDS_CreatingHash);
         return made && state == EDS_CreatingHash;
       }},
      {"a TCP channel download of a terabyte", false, false,
       [](LongCallsE2ETest& t, TLongWork& work) {
         if (!t.Alices(1, work)) return false;
         const std::string sid = work.clients.back()->SessionID();
         work.channel = std::make_unique<testing::TFileChannelClient>(static_cast<std::uint16_t>(t.port_ + 1));
         testing::TFileChannelClient* channel = work.channel.get();
         const std::string name = t.Win("huge");
         const TUsage before = UsageOf(t.pid_);
         work.waiting.push_back(std::async(std::launch::async, [channel, sid, name] {
           try {
             testing::TCountingSink sink;
             channel->Start();
             (void)channel->Download(true, sid, name, sink);
           } catch (const std::exception&) {
           }
         }));
         // The file is being read.
         return AwaitRead(t.pid_, before, 64 << 20);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_volume && !volume.ok()) {
      std::printf("skipped \"%s\": %s\n", c.what, volume.problem().c_str());
      continue;
    }
    std::map<std::string, std::string> extra;
    if (c.needs_volume) {
      fs::create_directories(folder_.Path("e"));
      std::ofstream(folder_.Path("e") + "/huge").close();
      fs::resize_file(folder_.Path("e") + "/huge", kTerabyte);
      fs::permissions(folder_.Path("e") + "/huge", fs::perms::owner_read | fs::perms::group_read |
                                                      fs::perms::others_read);
      std::ofstream(volume.Native("data/f")) << "f";
      // The users reach the volume (its image lies in a private folder).
      fs::permissions(fs::path(volume.Native("data")).parent_path().parent_path(),
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
      extra = {{"DriveMap", "C=/;D=" + volume.Native("data") + ";E=" + folder_.Path("e")},
               {"MaxShadowCopies", "1"}};
    }
    TLongWork work;  // outlives the program: its calls end when the program does
    std::unique_ptr<Program> program =
        Start(std::string("state-") + std::to_string(&c - cases), c.system_users, extra);
    auto bob = Bob();
    if (bob == nullptr || bob->Call(DownloadCall(Win("small"))).asRecord() == nullptr) {
      ADD_FAILURE() << "bob is served before: " << program->Output();
      continue;
    }

    if (!c.start(*this, work)) {
      ADD_FAILURE() << program->Output();
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    auto answered = std::async(std::launch::async, [&bob, this] {
      try {
        return Text(bob->Call(DownloadCall(Win("small"))));
      } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
      }
    });
    const bool in_time = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "bob's download waits behind alice's work";
    if (in_time) {
      EXPECT_EQ(answered.get(), "value");
      RecordProperty(std::string("download_ms_") + std::to_string(&c - cases),
                     static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count()));
    }

    started = std::chrono::steady_clock::now();
    program->Signal(SIGTERM);
    EXPECT_EQ(program->AwaitExit(std::chrono::seconds(10)), std::optional<int>(0)) << program->Output();
    RecordProperty(std::string("stop_ms_") + std::to_string(&c - cases),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count()));
    program.reset();  // a service that did not stop is killed: the waiting calls end
  }
}

// Clients of one user ask for digests of a terabyte, more than the user's
// long calls may run at once, and then hang up: the digests under way end at
// their next slice and those waiting for a place never start, so the
// service falls idle at once and reads nothing more, and the user's next
// long call is served. Before, the service went on digesting for clients
// that had gone: every core busy seconds later, until each digest had read
// its terabyte or the service stopped.
TEST_F(LongCallsE2ETest, WorkForClientsThatHangUpEndsAtItsNextSlice) {
  constexpr int kClients = kLaneWorkers + 8;  // 8 wait for a place
  std::unique_ptr<Program> program = Start("state-hangup", false);
  ASSERT_GT(pid_, 0);
  const TThreadUsage before = ThreadUsage(pid_);

  // The clients live in a process of their own, whose end closes all their
  // connections at once, as clients that hang up do.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::uint16_t port = port_;
  const std::string huge = Win("huge");
  const pid_t clients = ::fork();
  ASSERT_GE(clients, 0);
  if (clients == 0) {
    ::close(ready[0]);
    try {
      std::vector<std::unique_ptr<Client>> logged_on;
      for (int i = 0; i < kClients; ++i) {
        logged_on.push_back(LogOn(port, "admin", kLocalPassword));
        if (logged_on.back() == nullptr) ::_exit(1);
      }
      for (auto& client : logged_on) {
        std::thread([client = client.get(), huge] {
          try {
            (void)client->Call(HashCall(huge, EHM_MD5));
          } catch (...) {
          }
        }).detach();
      }
      const char sent = '1';
      if (::write(ready[1], &sent, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  struct TClients {  // killed whatever happens: their connections close
    pid_t pid;
    void HangUp() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~TClients() { HangUp(); }
  } hang_up{clients};
  pollfd sent{ready[0], POLLIN, 0};
  char byte = 0;
  const bool all_sent = ::poll(&sent, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1 && byte == '1';
  ::close(ready[0]);
  ASSERT_TRUE(all_sent) << "the clients log on and ask";
  ASSERT_TRUE(AwaitThreadsReading(pid_, before, kLaneWorkers)) << program->Output();
  const TRate busy = RateOver(pid_, 500ms);
  RecordProperty("busy_cpus_x100", static_cast<int>(busy.cpus * 100));

  hang_up.HangUp();
  const auto hung_up = Clock::now();
  // A window in which the service used less than a tenth of a CPU and
  // read less than a MiB a second: it has nothing left to do.
  const auto idle = [](const TRate& r) { return r.cpus < 0.1 && r.read_per_second < (1 << 20); };
  TRate rate = RateOver(pid_, 500ms);
  while (!idle(rate) && Clock::now() - hung_up < 10s) rate = RateOver(pid_, 500ms);
  const auto idle_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hung_up);
  EXPECT_TRUE(idle(rate)) << "10 s after the clients hung up the service still used " << rate.cpus
                          << " CPUs and read " << rate.read_per_second / (1 << 20) << " MiB a second (while they "
                          << "waited: " << busy.cpus << " CPUs)";
  RecordProperty("idle_after_ms", static_cast<int>(idle_after.count()));
  RecordProperty("cpus_x100_at_end", static_cast<int>(rate.cpus * 100));
  // The calls that waited for a place never start: nothing more is read.
  const TRate after = RateOver(pid_, 1000ms);
  EXPECT_TRUE(idle(after)) << after.cpus << " CPUs, " << after.read_per_second << " bytes a second";

  // Every place of the user's long calls has passed on: the next is served.
  auto next = std::async(std::launch::async, [this] {
    try {
      auto client = LogOn(port_, "admin", kLocalPassword);
      return client == nullptr ? std::string("not logged on") : Text(client->Call(HashCall(Win("small"), EHM_MD5)));
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  });
  const bool served = next.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(served) << "the user's next long call waits";
  if (!served) program.reset();  // the call ends with the service
  EXPECT_EQ(next.get(), "value");
}

// The number of threads of process `pid`; 0 when unknown.
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// Lets the account of process `pid` (whose user and group are `uid`, `gid`)
// have at most `count` threads in all; 0: as many as its hard limit allows.
// Only the soft limit changes, by a helper running as that account, which
// needs no privilege that a container may withhold.
void LimitThreads(pid_t pid, uid_t uid, gid_t gid, rlim_t count) {
  const pid_t helper = ::fork();
  if (helper == 0) {
    rlimit limit{};
    bool ok = ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
              ::prlimit(pid, RLIMIT_NPROC, nullptr, &limit) == 0;
    limit.rlim_cur = count != 0 ? count : limit.rlim_max;
    ok = ok && ::prlimit(pid, RLIMIT_NPROC, &limit, nullptr) == 0;
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(helper, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the limit could not be set";
}

// How often `text` stands in `output`.
int Count(const std::string& output, const std::string& text) {
  int n = 0;
  for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
  return n;
}

// The service runs as an account whose threads the system caps (as a limit
// on its address space or on threads does): a request or job whose thread
// cannot be started is refused with a clear answer, the refusal is logged at
// most once every 10 s for each kind of thread, and the service serves on
// and, once threads can be had again, serves as before. Before, a request
// that found no worker was never answered, and a delta job without a thread
// stayed "ready" for ever and counted against its user's jobs.
TEST(ThreadsE2ETest, AThreadThatCannotBeStartedEndsOneRequestNotTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account and cap its threads";
  TTestUser account("thr", "unused-Pa55word");
  TestFolder folder;
  const std::string home = folder.Path("home");
  const std::string files = folder.Path("files");
  fs::create_directories(files);
  for (int i = 0; i < 5; ++i) std::ofstream(files + "/f" + std::to_string(i)) << "abc";
  const std::uint16_t port = FreePort();
  {
    auto settings = Settings(home);
    settings->WriteString("TWFS_Port", std::to_string(port));
    settings->WriteString("Password_Clear", kLocalPassword);
  }
  ASSERT_EQ(testing::Run("chown -R " + account.Name() + ": " + home + " " + files), 0);
  Program program({"--foreground"}, home, folder.Path("log"), {}, account.Name());
  ASSERT_TRUE(program.AwaitListening(port)) << program.Output();
  const pid_t pid = ChildProcess("TidewellPerch");
  ASSERT_GT(pid, 0);
  const passwd* entry = ::getpwnam(account.Name().c_str());
  ASSERT_NE(entry, nullptr);
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  auto win = [&](const std::string& name) {
    std::string text;
    EXPECT_TRUE(platform::win::NativeToWindowsName(files + "/" + name, text));
    return text;
  };

  // No worker runs yet and none can be started: a call is refused at once.
  const auto first_refusal = std::chrono::steady_clock::now();
  LimitThreads(pid, uid, gid, static_cast<rlim_t>(ThreadsOf(pid)));
  auto refused = std::async(std::launch::async, [port] {
    try {
      return LogOn(port, "admin", kLocalPassword) != nullptr ? std::string("logged on") : std::string("refused");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the call was never answered";
  EXPECT_NE(refused.get().find("503"), std::string::npos);

  // One worker, and not a thread more: calls wait for the worker and are
  // answered; each job and the background hasher are refused as such.
  LimitThreads(pid, uid, gid, static_cast<rlim_t>(ThreadsOf(pid) + 1));
  auto client = LogOn(port, "admin", kLocalPassword);
  ASSERT_NE(client, nullptr) << program.Output();
  std::vector<std::future<std::string>> downloads;
  for (int i = 0; i < 4; ++i) {
    downloads.push_back(std::async(std::launch::async, [&, i] {
      auto other = LogOn(port, "admin", kLocalPassword);
      if (other == nullptr) return std::string("not logged on");
      return Text(other->Call(DownloadCall(win("f" + std::to_string(i)))));
    }));
  }
  for (auto& download : downloads) {
    ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(download.get(), "value");
  }
  for (int i = 0; i < 5; ++i) {
    const std::string name = win("f" + std::to_string(i));
    EXPECT_EQ(Text(client->Call(DeltaCall("requestdeltahash", name))), "null") << i;
    const rtc::TRtcValue job = client->Call(DeltaCall("querydelta", name));
    ASSERT_NE(job.asRecord(), nullptr) << Text(job);
    EXPECT_EQ(job.asRecord()->asInteger("state"), EDS_Error) << i;
    EXPECT_EQ(job.asRecord()->asText("error").rfind("A delta job's thread could not be started (", 0), 0u)
        << job.asRecord()->asText("error");
  }
  rtc::TRtcFunctionInfo async("hashasync");
  async.setWideString("filename", win("f0"));
  async.setInteger("hash", EHM_MD5);
  async.setLargeInt("filesize", -1);
  EXPECT_EQ(Text(client->Call(async)).rfind("E:Hash Exception: The background hasher's thread could not be started", 0),
            0u);
  // Each kind is logged at most once every 10 s, however often it is refused.
  const std::string output = program.Output();
  const auto periods = 1 + (std::chrono::steady_clock::now() - first_refusal) / std::chrono::seconds(10);
  for (const char* kind : {"A delta job's thread could not be started", "A worker thread could not be started"}) {
    EXPECT_GE(Count(output, kind), 1) << kind << ": " << output;
    EXPECT_LE(Count(output, kind), periods) << kind << ": " << output;
  }

  // Threads can be had again: everything is served as before.
  LimitThreads(pid, uid, gid, 0);
  EXPECT_EQ(Text(client->Call(DeltaCall("requestdeltahash", win("f0")))), "null");
  const int state = DeltaState(*client, win("f0"));
  EXPECT_TRUE(state == EDS_CreatingHash || state == EDS_Done) << state;
  const rtc::TRtcValue hashing = client->Call(async);
  ASSERT_NE(hashing.asRecord(), nullptr) << Text(hashing);
  EXPECT_EQ(hashing.asRecord()->asInteger("state"), EHS_Hashing);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.AwaitExit(std::chrono::seconds(10)), std::optional<int>(0)) << program.Output();
  EXPECT_EQ(program.Output().find("terminate called"), std::string::npos);
}

}  // namespace
}  // namespace twp
