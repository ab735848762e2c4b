// End-to-end tests of whom a session's calls run as, against the real program
// with impersonation on: a session logged on again runs every later call as
// its new user while file channel transfers of it run, and a transfer that
// overlaps such a logon runs wholly as its own user; one machine user's
// long calls hold only its lane's share of the workers however its name is
// spelt; and password checks stay within the bound on memory in flight, one
// check per logon.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TWFSCommon.h"
#include "platform/rtc/RtcClientModule.h"
#include "platform/rtc/RtcHttpClient.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/win/PathMapper.h"
#include "server/AppServer_fixture_test.h"
#include "server/FileTCPClient_test.h"
#include "server/HttpFileChannelClient_test.h"
#include "tests/ProcessMemory_test.h"
#include "tests/ClientFromAddress_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
namespace rtc = platform::rtc;
using namespace std::chrono_literals;
using e2e::Brief;
using e2e::Program;
using e2e::TClient;
using e2e::Settings;
using e2e::TestFolder;
using testing::FreePort;
using testing::THttpFileChannelClient;
using testing::TTestUser;

constexpr const char* kUserPassword = "Sess-Us3r-Pass";
constexpr const char* kLocalPassword = "Sess-Local-Pass";
constexpr std::uintmax_t kTerabyte = std::uintmax_t{1} << 40;

rtc::TRtcFunctionInfo FileCall(const char* function, const std::string& name) {
  rtc::TRtcFunctionInfo call(function);
  call.setWideString("filename", name);
  return call;
}

rtc::TRtcFunctionInfo UploadStartCall(const std::string& name) {
  rtc::TRtcFunctionInfo call = FileCall("uploadstart", name);
  call.setBoolean("safecopy", false);
  call.setInteger("deltamethod", EDM_None);
  call.setLargeInt("maxpatchfilesize", -1);
  return call;
}

// Sets the password of `user` hashed by `method` ("YESCRYPT" at the system's
// default cost takes about 16 MiB and a tenth of a second a check, as Debian
// makes them; "SHA512" takes little of either).
void HashPasswordWith(const TTestUser& user, const std::string& password, const std::string& method) {
  ASSERT_EQ(testing::Run("echo '" + user.Name() + ":" + password + "' | chpasswd -c " + method), 0);
}

// How many descriptors of process `pid` are open on the file `native`.
int OpenCount(pid_t pid, const std::string& native) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == native) ++count;
  }
  return count;
}

// The service with impersonation on, its users logging on with their system
// passwords, and a folder of files every user may read and add to.
class SessionUserE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users";
    files_ = folder_.Path("files");
    fs::create_directories(files_);
    fs::permissions(files_, fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(Native("small")) << std::string(1000, 's');
    fs::permissions(Native("small"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
  }

  // Starts the service (state folder `name`) with impersonation on and the
  // settings `extra`.
  std::unique_ptr<Program> Start(const std::string& name, const std::map<std::string, std::string>& extra = {}) {
    // A sanitizer build keeps freed memory aside for a while; a small
    // quarantine keeps its figures close to those of the plain build. The
    // program inherits the variable; this process read its own at its start.
    static const std::string asan_options = [] {
      const char* asan = std::getenv("ASAN_OPTIONS");
      return (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=4";
    }();
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    port_ = FreePort();
    auto settings = Settings(folder_.Path(name));
    settings->WriteString("TWFS_Port", std::to_string(port_));
    settings->WriteString("Password_Clear", kLocalPassword);
    settings->WriteString("Impersonate", "1");
    for (const auto& [key, value] : extra) settings->WriteString(key, value);
    auto program = std::make_unique<Program>(std::vector<std::string>{"--foreground"}, folder_.Path(name),
                                             folder_.Path(name + ".log"));
    EXPECT_TRUE(program->AwaitListening(port_)) << program->Output();
    return program;
  }

  // Stops the program: it ends cleanly, and a sanitizer build found nothing.
  static void Stop(std::unique_ptr<Program>& program) {
    program->Signal(SIGTERM);
    EXPECT_EQ(program->AwaitExit(10s), std::optional<int>(0)) << program->Output();
    EXPECT_EQ(program->Output().find("Sanitizer"), std::string::npos) << program->Output();
    program.reset();
  }

  std::string Native(const std::string& name) const { return files_ + "/" + name; }
  std::string Win(const std::string& name) const {
    std::string win;
    EXPECT_TRUE(platform::win::NativeToWindowsName(Native(name), win));
    return win;
  }
  uid_t OwnerOf(const std::string& name) const {
    struct stat st {};
    return ::stat(Native(name).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  TestFolder folder_;
  std::string files_;
  std::uint16_t port_ = 0;
};

// A session logs on as alice and makes a call; HTTP file channel downloads
// of the session run while it logs on again as bob; the file its next
// uploadstart makes is bob's, in every round. Before, a download that came
// between the logon's dropping alice's token and its setting bob logged
// alice on again and left her token under bob's name: 10 of 10 rounds made
// alice's file.
TEST_F(SessionUserE2ETest, ALogonAgainRunsEveryLaterCallAsTheNewUserWhileTransfersRun) {
  TTestUser alice("sesa", kUserPassword);
  TTestUser bob("sesb", kUserPassword);
  auto program = Start("again");
  TClient client(port_);
  constexpr int kRounds = 10;
  constexpr int kDownloaders = 4;
  int alice_files = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(client.LogOn(alice.Name(), kUserPassword), "true") << program->Output();
    ASSERT_EQ(Brief(client.Call(FileCall("fileexists", Win("small")))), "true");
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::future<void>> downloads;
    for (int i = 0; i < kDownloaders; ++i) {
      downloads.push_back(std::async(std::launch::async, [&, sid = client.SessionID()] {
        THttpFileChannelClient channel(port_, sid, rtc::kRtcServerSecureKeyDefault);
        while (!stop.load()) {
          try {
            (void)channel.Download(Win("small"), 1, 65536);
          } catch (const std::exception&) {
          }
          ++answered;
        }
      }));
    }
    // The downloads are under way before the logon.
    for (int i = 0; i < 2000 && answered.load() < kDownloaders; ++i) std::this_thread::sleep_for(5ms);
    const std::string logon = client.LogOn(bob.Name(), kUserPassword);
    stop = true;
    for (auto& d : downloads) d.get();
    ASSERT_EQ(logon, "true");
    const std::string name = "made" + std::to_string(round);
    ASSERT_EQ(Brief(client.Call(UploadStartCall(Win(name)))), "null");
    EXPECT_EQ(OwnerOf(name), bob.Uid()) << "the file of round " << round << " is not bob's";
    alice_files += OwnerOf(name) == alice.Uid() ? 1 : 0;
  }
  RecordProperty("rounds_made_by_the_earlier_user", alice_files);
  Stop(program);
}

// A TCP file channel upload of alice, whom the service impersonates (she is
// no administrator), whose session logs on again between the upload's
// session line and its file name: once as bob, an administrator (whom the
// service does not impersonate), once as carol. One reading of the
// session's user decides the whole transfer, so it runs as alice or is
// refused; never as the service, nor as another user under alice's name.
// Before, the transfer read the session's user four times: bob's logon made
// it run as the service (the file was root's), carol's as carol.
TEST_F(SessionUserE2ETest, ATcpChannelTransferOverlappingALogonAgainRunsAsItsOwnUserOrIsRefused) {
  testing::TTestGroup admins("sesg");
  TTestUser alice("sest", kUserPassword);
  TTestUser bob("sesu", kUserPassword, {admins.Name()});
  TTestUser carol("sesv", kUserPassword);
  auto program = Start("overlap", {{"AdminGroup", admins.Name()}});
  ASSERT_TRUE(program->AwaitListening(static_cast<std::uint16_t>(port_ + 1))) << program->Output();
  struct Row {
    const char* name;
    const TTestUser& again;  // who logs on in the session mid-transfer
  };
  const Row rows[] = {{"an administrator's logon", bob}, {"another user's logon", carol}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TClient client(port_);
    ASSERT_EQ(client.LogOn(alice.Name(), kUserPassword), "true") << program->Output();
    testing::TFileChannelClient channel(static_cast<std::uint16_t>(port_ + 1));
    auto& c = channel.Connection();
    c.WriteLn("/UPLOADEX");
    c.WriteLn(client.SessionID());
    ASSERT_EQ(c.ReadLn().rfind("Error", 0), std::string::npos) << "the session line is taken as alice's";
    ASSERT_EQ(client.LogOn(row.again.Name(), kUserPassword), "true");
    const std::string name = std::string("overlap-") + row.again.Name();
    c.WriteLn(platform::rtl::Base64Encode(Win(name)));
    const std::string data = "written";
    c.WriteInt64(static_cast<std::int64_t>(data.size()));
    platform::rtl::TMemoryStream bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
    c.WriteStream(bytes, static_cast<std::int64_t>(data.size()));
    const std::string answer = c.ReadLn();
    const uid_t owner = OwnerOf(name);
    const std::string whose = owner == static_cast<uid_t>(-1) ? "no file"
                              : owner == alice.Uid()          ? "alice's file"
                              : owner == 0                    ? "the service's file"
                              : owner == row.again.Uid()      ? "the new user's file"
                                                              : "another's file";
    RecordProperty(row.name, answer + ", " + whose);
    if (answer == "OK") {
      EXPECT_EQ(owner, alice.Uid()) << "a transfer that runs runs as alice";
    } else {
      EXPECT_EQ(answer, "Error: Cannot transfer file, the session user could not be logged on");
      EXPECT_EQ(owner, static_cast<uid_t>(-1)) << "a refused transfer makes no file";
    }
  }
  Stop(program);
}

// One machine user logs on under five spellings of its name (D0\user ...
// D4\user), 16 sessions each, and each session asks for a digest of a
// terabyte: the digests hold at most one lane's share of the workers (a
// quarter of 64), and another user's logon is answered at once. Before, each
// spelling had a lane of its own: the 80 digests held all 64 workers and the
// other user's logon had no answer in 20 s.
TEST_F(SessionUserE2ETest, OneMachineUserUnderSeveralSpellingsHoldsOnlyItsLanesShareOfTheWorkers) {
  TTestUser alice("sesl", kUserPassword);
  TTestUser bob("sesm", kUserPassword);
  // 81 logons: quick checks keep the test light.
  HashPasswordWith(alice, kUserPassword, "SHA512");
  HashPasswordWith(bob, kUserPassword, "SHA512");
  std::ofstream(Native("huge")).close();
  fs::resize_file(Native("huge"), kTerabyte);
  fs::permissions(Native("huge"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  constexpr int kSpellings = 5;
  constexpr int kPerSpelling = 16;
  constexpr int kLaneShare = 64 / 4;

  // Declared before the program: the calls end when the program does.
  std::vector<std::unique_ptr<TClient>> clients;
  std::vector<std::future<void>> digests;
  auto program = Start("lanes");
  const pid_t pid = e2e::ChildProcess("TidewellPerch");
  ASSERT_GT(pid, 0);
  {
    std::vector<std::future<std::unique_ptr<TClient>>> logons;
    for (int i = 0; i < kSpellings * kPerSpelling; ++i) {
      logons.push_back(std::async(std::launch::async, [&, i] {
        auto client = std::make_unique<TClient>(port_);
        const std::string user = "D" + std::to_string(i % kSpellings) + "\\" + alice.Name();
        return client->LogOn(user, kUserPassword) == "true" ? std::move(client) : nullptr;
      }));
    }
    for (auto& logon : logons) {
      clients.push_back(logon.get());
      ASSERT_NE(clients.back(), nullptr) << program->Output();
    }
  }
  for (auto& client : clients) {
    digests.push_back(std::async(std::launch::async, [c = client.get(), name = Win("huge")] {
      rtc::TRtcFunctionInfo call = FileCall("hash", name);
      call.setInteger("hash", EHM_MD5);
      try {
        (void)c->Call(call);
      } catch (const std::exception&) {
      }
    }));
  }
  // The digests are at work: the lane's share of them has the file open.
  const std::string huge = fs::canonical(Native("huge")).string();
  int open = 0;
  for (int i = 0; i < 2000 && open < kLaneShare; ++i) {
    open = OpenCount(pid, huge);
    if (open < kLaneShare) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(open, kLaneShare) << program->Output();

  const auto started = std::chrono::steady_clock::now();
  auto bob_logon = std::async(std::launch::async, [&] {
    try {
      return TClient(port_).LogOn(bob.Name(), kUserPassword);
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  });
  int most_open = open;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() - started < 20s) {
    answered = bob_logon.wait_for(10ms) == std::future_status::ready;
    most_open = std::max(most_open, OpenCount(pid, huge));
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("digests_at_work", most_open);
  RecordProperty("other_logon_ms", static_cast<int>(waited.count()));
  EXPECT_LE(most_open, kLaneShare) << "one machine user's digests hold more than its lane's share";
  EXPECT_TRUE(answered) << "the other user's logon had no answer in 20 s";
  if (answered) {
    EXPECT_EQ(bob_logon.get(), "true");
  }
  EXPECT_LT(waited, 10s);

  Stop(program);
}

// 64 logons of one machine user at once, from 64 addresses, half with a
// wrong password, three times over, with 128 MiB for requests in flight: the
// service's peak memory grows by less than that bound and a little room for
// its threads. A wrong password never logs on; a right one logs on or, when
// no check could be had in time, gets the answer that says nothing of the
// server. Before, every worker checked a password at once (yescrypt takes
// about 16 MiB a check) and the service grew by far more than the bound.
TEST_F(SessionUserE2ETest, ConcurrentPasswordChecksStayWithinTheBoundOnMemoryInFlight) {
  TTestUser user("sesp", kUserPassword);
  HashPasswordWith(user, kUserPassword, "YESCRYPT");
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kInFlight = 128 * kMiB;
  // Stacks, per-thread heaps and PAM's own bits of up to 64 workers.
  constexpr std::uint64_t kThreadsRoom = 64 * kMiB;
  constexpr int kLogons = 64;
  constexpr int kRounds = 3;
  auto program = Start("checks", {{"MaxInFlightMB", "128"}});
  const pid_t pid = e2e::ChildProcess("TidewellPerch");
  ASSERT_GT(pid, 0);
  // One logon first, so that what every logon loads once is there before the
  // peak is taken.
  ASSERT_EQ(TClient(port_).LogOn(user.Name(), kUserPassword), "true") << program->Output();
  const std::uint64_t before = e2e::PeakMemory(pid);
  const std::uint64_t resident_before = e2e::ResidentMemory(pid);

  std::map<std::string, int> answers;  // "right: true", "wrong: false", ...
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<std::string>> logons;
    for (int i = 0; i < kLogons; ++i) {
      logons.push_back(std::async(std::launch::async, [&, i] {
        const bool right = i % 2 == 0;
        const std::string from = "127.0.1." + std::to_string(i + 1);
        std::string answer;
        try {
          answer = TClient(port_, from).LogOn(user.Name(), right ? kUserPassword : "Wrong-Pass");
        } catch (const std::exception& e) {
          answer = std::string("failed: ") + e.what();
        }
        return std::string(right ? "right: " : "wrong: ") + answer;
      }));
    }
    for (auto& logon : logons) ++answers[logon.get()];
  }
  const std::uint64_t grown = e2e::PeakMemory(pid) - before;
  RecordProperty("peak_growth_mib", static_cast<int>(grown / kMiB));
  RecordProperty("resident_growth_after_mib",
                 static_cast<int>((static_cast<std::int64_t>(e2e::ResidentMemory(pid)) -
                                   static_cast<std::int64_t>(resident_before)) /
                                  static_cast<std::int64_t>(kMiB)));
  EXPECT_LT(grown, kInFlight + kThreadsRoom) << grown / kMiB << " MiB";
  const std::string unavailable =
      "E:The service cannot check logons now; its administrator finds the reason in the service log (Exception)";
  for (const auto& [answer, count] : answers) {
    RecordProperty(answer, count);
    EXPECT_TRUE(answer == "right: true" || answer == "wrong: false" || answer == "right: " + unavailable ||
                answer == "wrong: " + unavailable)
        << answer << " (" << count << ")";
  }
  EXPECT_GT(answers["right: true"], 0);
  EXPECT_EQ(answers["wrong: true"], 0);
  EXPECT_EQ(TClient(port_).LogOn(user.Name(), kUserPassword), "true") << "the service logs on after the rush";
  Stop(program);
}

// A logon checks the password once: the session's calls run with what the
// logon proved, so a password changed after the logon does not stop them.
// Before, the session's first call checked the password again (a second
// check per logon, and a password kept in memory for it) and was refused.
TEST_F(SessionUserE2ETest, TheCallsAfterALogonCheckNoPasswordAgain) {
  TTestUser user("seso", kUserPassword);
  auto program = Start("once");
  TClient client(port_);
  ASSERT_EQ(client.LogOn(user.Name(), kUserPassword), "true") << program->Output();
  ASSERT_EQ(testing::Run("echo '" + user.Name() + ":Changed-Pass-1' | chpasswd"), 0);
  EXPECT_EQ(Brief(client.Call(UploadStartCall(Win("once")))), "null");
  EXPECT_EQ(OwnerOf("once"), user.Uid());
  EXPECT_EQ(client.LogOn(user.Name(), kUserPassword), "false") << "a new logon checks the new password";
  EXPECT_EQ(client.LogOn(user.Name(), "Changed-Pass-1"), "true");
  Stop(program);
}

}  // namespace
}  // namespace twp
