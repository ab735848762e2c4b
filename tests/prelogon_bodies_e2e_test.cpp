// End-to-end tests of request bodies sent by clients that have not logged on,
// against the real program with a small bound on memory in flight: uploads
// naming a made-up session, and handshake bodies sent in part or a byte at a
// time, from many connections that then trickle. Meanwhile a logged-on user's
// cheap calls must be answered within 1 s and another user's logon within
// 5 s, and the trickling connections must not outlive a few windows of the
// minimum rate.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/rtl/NetEncoding.h"
#include "platform/win/PathMapper.h"
#include "server/AppServer_fixture_test.h"
#include "tests/ProcessMemory_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
using namespace e2e;
using rtc::nettest::RawSocket;
using testing::FreePort;
using testing::TTestUser;

constexpr const char* kUserPassword = "Pre-L0gon-Bodies";
constexpr std::size_t kMiB = 1 << 20;
// The grace time and window of the minimum rate (500 bytes a second).
constexpr auto kRateGrace = 4s;

// The bytes that process `pid` has read through read calls (sockets and
// files alike).
std::uint64_t ReadBytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Waits until process `pid` has stopped reading (its count unchanged over
// 300 ms), at most 10 s: it has taken of the attack what it will take.
void AwaitSettled(pid_t pid) {
  const auto limit = Clock::now() + 10s;
  std::uint64_t last = ReadBytes(pid);
  while (Clock::now() < limit) {
    std::this_thread::sleep_for(300ms);
    const std::uint64_t now = ReadBytes(pid);
    if (now == last) return;
    last = now;
  }
}

long long Milliseconds(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Connections from one address that each send a header and a burst of its
// body at once, then a byte every 2 s until the service closes them or the
// attack is stopped. With `early_part`, that much of the burst goes first,
// and the answer to it is read (within 2 s) before the rest is sent.
class BodyAttack {
 public:
  BodyAttack(std::uint16_t port, const char* from, int connections, const std::string& head, std::size_t burst,
             std::size_t early_part = 0)
      : results_(static_cast<std::size_t>(connections)) {
    for (int i = 0; i < connections; ++i) {
      running_.push_back(std::async(std::launch::async, [=, this, &result = results_[static_cast<std::size_t>(i)]] {
        RawSocket socket(port, from, 2000);
        const auto start = Clock::now();
        if (early_part > 0) {
          socket.Send(head + std::string(early_part, 'e'));
          result.early = socket.ReadAnswer();
          socket.Send(std::string(burst - early_part, 'b'));
        } else {
          socket.Send(head + std::string(burst, 'b'));
        }
        ++sent_;
        while (!stop_.load()) {
          if (socket.WaitClosed(2000)) {
            result.closed_after = Clock::now() - start;
            return;
          }
          if (!socket.Send("t")) {
            result.closed_after = Clock::now() - start;
            return;
          }
        }
      }));
    }
  }
  ~BodyAttack() { Stop(); }

  // Waits until every connection has sent its burst (at most 60 s).
  bool AwaitSent() {
    const auto limit = Clock::now() + 60s;
    while (sent_.load() < static_cast<int>(results_.size())) {
      if (Clock::now() >= limit) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Waits up to `limit` until the service has closed every connection.
  bool AwaitAllClosed(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (auto& running : running_) {
      if (running.wait_until(end) != std::future_status::ready) return false;
    }
    return true;
  }
  void Stop() {
    stop_.store(true);
    for (auto& running : running_) running.wait();
  }

  struct Result {
    rtc::nettest::RawAnswer early;                // the answer to the early part, if read
    std::optional<Clock::duration> closed_after;  // from the connection's first byte to the service's close
  };
  // REQUIRES: stopped.
  const std::vector<Result>& Results() const { return results_; }

 private:
  std::vector<Result> results_;
  std::atomic<int> sent_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::future<void>> running_;
};

// What the logged-on user and the one logging on saw during an attack.
struct VictimFigures {
  Clock::duration slowest_call{0};
  int calls_failed = 0;
  Clock::duration slowest_logon{0};
  int logons_failed = 0;
};

// The service with impersonation on, two users who log on with their system
// passwords, and a small bound on memory in flight (64 MiB, of which 8 MiB
// for bodies without a logon), so that a few dozen connections show what
// thousands would do at the default bound.
class PreLogonBodiesE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users";
    user_ = std::make_unique<TTestUser>("bodu", kUserPassword);
    other_ = std::make_unique<TTestUser>("bodo", kUserPassword);
    const std::string files = folder_.Path("files");
    fs::create_directories(files);
    std::ofstream(files + "/small") << "small";
    fs::permissions(files + "/small", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(platform::win::NativeToWindowsName(files + "/small", small_));

    port_ = FreePort();
    program_ = StartService("svc", port_,
                            {{"Impersonate", "1"},
                             {"MaxInFlightMB", "64"},
                             {"BodyRateGrace", std::to_string(kRateGrace.count())}});
    ASSERT_TRUE(program_->AwaitListening(port_)) << program_->Output();
    pid_ = ChildProcess("TidewellPerch");
    ASSERT_GT(pid_, 0);
    logged_on_ = std::make_unique<Client>(port_);
    const rtc::TRtcValue logon = logged_on_->Logon(kUserPassword, user_->Name());
    ASSERT_TRUE(logon.isType() == rtc::TRtcValueTypes::rtc_Boolean && logon.asBoolean()) << program_->Output();
  }

  // Five cheap calls of the logged-on user, then two logons of the other
  // user, each timed.
  VictimFigures MeasureVictims() {
    VictimFigures figures;
    rtc::TRtcFunctionInfo exists("fileexists");
    exists.setWideString("filename", small_);
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      bool ok = false;
      try {
        const rtc::TRtcValue answer = logged_on_->Call(exists);
        ok = answer.isType() == rtc::TRtcValueTypes::rtc_Boolean && answer.asBoolean();
      } catch (const std::exception&) {
      }
      figures.slowest_call = std::max(figures.slowest_call, Clock::now() - start);
      if (!ok) ++figures.calls_failed;
    }
    for (int i = 0; i < 2; ++i) {
      const auto start = Clock::now();
      bool ok = false;
      try {
        Client fresh(port_);
        const rtc::TRtcValue answer = fresh.Logon(kUserPassword, other_->Name());
        ok = answer.isType() == rtc::TRtcValueTypes::rtc_Boolean && answer.asBoolean();
      } catch (const std::exception&) {
      }
      figures.slowest_logon = std::max(figures.slowest_logon, Clock::now() - start);
      if (!ok) ++figures.logons_failed;
    }
    return figures;
  }

  void ExpectServed(const char* row, const VictimFigures& figures) {
    std::printf("[ figures  ] %s: slowest cheap call %lld ms (%d of 5 failed), slowest logon %lld ms (%d of 2 "
                "failed)\n",
                row, Milliseconds(figures.slowest_call), figures.calls_failed, Milliseconds(figures.slowest_logon),
                figures.logons_failed);
    EXPECT_EQ(figures.calls_failed, 0) << row;
    EXPECT_LE(figures.slowest_call, Clock::duration(1s)) << row;
    EXPECT_EQ(figures.logons_failed, 0) << row;
    EXPECT_LE(figures.slowest_logon, Clock::duration(5s)) << row;
  }

  std::unique_ptr<TTestUser> user_;
  std::unique_ptr<TTestUser> other_;
  std::string small_;  // a file everybody may read, in Windows form
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
  pid_t pid_ = -1;
  std::unique_ptr<Client> logged_on_;
};

// Uploads to the HTTP file channel naming a session that does not exist,
// each announcing 64 MiB and sending 8 MiB at once: each is answered "Invalid
// user credentials!" as soon as its header is there, and its connection closes
// with the body unread. Before, each body was read (and its memory held) up to
// 256 MiB, and the 8 MiB bought hours of trickling.
TEST_F(PreLogonBodiesE2ETest, UploadsWithAMadeUpSessionAreAnsweredBeforeTheirBody) {
  const std::string head = "POST /UPLOADEX HTTP/1.1\r\nHost: localhost\r\nsid: 0123456789ABCDEF0123456789ABCDEF\r\n"
                           "filename: " +
                           platform::rtl::Base64Encode(small_) + "\r\npos: 0\r\nhash: \r\nhashmethod: 0\r\n"
                           "Content-Length: " +
                           std::to_string(64 * kMiB) + "\r\n\r\n";
  BodyAttack attack(port_, "127.0.0.2", 16, head, 8 * kMiB, 64 * 1024);
  ASSERT_TRUE(attack.AwaitSent());
  AwaitSettled(pid_);
  ExpectServed("uploads with a made-up session", MeasureVictims());
  EXPECT_TRUE(attack.AwaitAllClosed(5s)) << "closed with the body unread";
  attack.Stop();
  const std::string refusal = "exception: " + platform::rtl::Base64Encode("Invalid user credentials!");
  int answered = 0;
  for (const auto& result : attack.Results()) {
    if (result.early.status_line == "HTTP/1.1 200 OK" && result.early.head.find(refusal) != std::string::npos) {
      ++answered;
    }
  }
  std::printf("[ figures  ] uploads with a made-up session: %d of 16 answered before their body\n", answered);
  EXPECT_EQ(answered, 16);
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
  EXPECT_EQ(program_->Output().find("Sanitizer"), std::string::npos) << program_->Output();
}

// Handshake bodies announced at 1 MiB (the most taken before a logon): 80
// connections send 600 KB each at once, then trickle, and 200 more send a
// single byte. Before, each held a megabyte of the budget, which a few dozen
// of them filled: cheap calls and logons got 503 or waited for a password
// check in vain. Now a byte holds room for one read, and beyond 16 KiB a
// body draws only on its eighth of the budget; the trickling ones are cut
// once a window of the minimum rate goes by without its share.
TEST_F(PreLogonBodiesE2ETest, HandshakeBodiesSentInPartOrAByteAtATimeLeaveRoomForUsers) {
  const std::string head = "POST /TEST?ACTION=HELLO HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                           std::to_string(kMiB) + "\r\n\r\n";
  {
    BodyAttack bytes(port_, "127.0.0.3", 200, head, 1);
    ASSERT_TRUE(bytes.AwaitSent());
    AwaitSettled(pid_);
    ExpectServed("a byte each of 200 bodies of 1 MiB", MeasureVictims());
  }
  BodyAttack parts(port_, "127.0.0.4", 80, head, 600 * 1000);
  ASSERT_TRUE(parts.AwaitSent());
  AwaitSettled(pid_);
  ExpectServed("600 KB each of 80 bodies of 1 MiB", MeasureVictims());
  // Each is refused once it has waited 2 s for room, or cut by the minimum
  // rate a window after it last moved the rate's share; as those refused
  // give room to others, the last went some 15 s after its first byte in
  // trials, and the rest is margin for a loaded machine. (Before, 600 KB
  // bought 20 minutes.)
  const bool all_closed = parts.AwaitAllClosed(30s);
  parts.Stop();
  Clock::duration last_close{0};
  int closed = 0;
  for (const auto& result : parts.Results()) {
    if (!result.closed_after) continue;
    ++closed;
    last_close = std::max(last_close, *result.closed_after);
  }
  std::printf("[ figures  ] 600 KB each of 80 bodies of 1 MiB: %d closed, the last %lld ms after its first byte\n",
              closed, Milliseconds(last_close));

  EXPECT_TRUE(all_closed) << closed << " of 80 closed";
  const std::string output = program_->Output();
  EXPECT_NE(output.find("The memory for request bodies without a logon is used up (8388608 bytes)"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("came too slowly (the minimum is 500 bytes a second)"), std::string::npos) << output;
  EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
  EXPECT_EQ(program_->Output().find("Sanitizer"), std::string::npos) << program_->Output();
}

}  // namespace
}  // namespace twp
