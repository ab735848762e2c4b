// End-to-end tests of the service under hostile clients, scaled down to a
// test's time: bombs and floods before a logon, bodies sent without a session,
// connections that dribble, and floods of sessions. Each checks the service's
// peak memory (from /proc), that a logged-on client's cheap call answers
// meanwhile, and that the service answers normally afterwards.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "tests/ProcessMemory_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

using namespace e2e;
using testing::FreePort;

constexpr std::uint64_t kMiB = 1 << 20;

// A call that needs a logon, and whether its answer got past the logon check
// (whatever the handler then answered).
rtc::TRtcFunctionInfo CheapCall() {
  rtc::TRtcFunctionInfo call("fileexists");
  call.setWideString("filename", "/c/etc/hostname");
  return call;
}
bool PassedTheLogonCheck(const rtc::TRtcValue& answer) {
  return answer.isType() != rtc::TRtcValueTypes::rtc_Exception ||
         answer.asException().find("Invalid user credentials!") == std::string::npos;
}

// A logged-on client that calls a cheap function over and over on a thread
// of its own until stopped, counting the answers and the failures.
class CheapCaller {
 public:
  CheapCaller(std::uint16_t port, const std::string& password) : client_(port) {
    logged_on_ = client_.Logon(password).asBoolean();
    thread_ = std::thread([this] {
      const rtc::TRtcFunctionInfo call = CheapCall();
      while (!stop_.load()) {
        try {
          if (PassedTheLogonCheck(client_.Call(call))) {
            ++answered_;
          } else {
            ++failed_;
          }
        } catch (const std::exception&) {
          ++failed_;
        }
      }
    });
  }
  ~CheapCaller() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool LoggedOn() const { return logged_on_; }
  int Answered() const { return answered_.load(); }
  int Failed() const { return failed_.load(); }

 private:
  Client client_;
  bool logged_on_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

class HardeningTest : public E2ETest {
 protected:
  // Starts the service with the given bounds (registry value names to values).
  void StartService(const std::map<std::string, std::string>& bounds) {
    port_ = FreePort();
    // A sanitizer build keeps freed memory aside for a while; a small
    // quarantine keeps its figures close to those of the plain build. The
    // program inherits the variable; this process read its own at its start.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=4";
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    program_ = E2ETest::StartService("state", port_, bounds);
    ASSERT_TRUE(program_->AwaitListening(port_)) << program_->Output();
    pid_ = ChildProcess("TidewellPerch");
    ASSERT_GT(pid_, 0);
  }

  // Runs `attack` on `threads` threads at once and waits for them.
  static void Attack(int threads, const std::function<void(int)>& attack) {
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) running.emplace_back(attack, i);
    for (auto& t : running) t.join();
  }

  // The service answers a fresh client normally, and stops cleanly.
  void ExpectServesOnAndStops() {
    Client after(port_);
    EXPECT_TRUE(after.Logon(kPassword).asBoolean()) << program_->Output();
    EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
  pid_t pid_ = -1;  // the program's process
};

// Calls on handshaken sessions without a logon: a compressed string that
// inflates to 16 MiB, and a megabyte of code decoding to 300,000 null values.
// Each is refused at its bound, the memory stays under the bound in flight.
TEST_F(HardeningTest, BombsAndValueFloodsBeforeALogonStayWithinTheBounds) {
  StartService({{"MaxInFlightMB", "64"}});
  CheapCaller cheap(port_, kPassword);
  ASSERT_TRUE(cheap.LoggedOn());
  const std::uint64_t before = PeakMemory(pid_);

  rtc::TRtcFunctionInfo bomb("get");
  bomb.setString("v", std::string(16 * kMiB, '\0'));
  rtc::TRtcFunctionInfo flood("get");
  rtc::TRtcArray& nulls = flood.newArray("v");
  for (int i = 0; i < 300000; ++i) nulls.Add();
  std::atomic<int> refused{0};
  Attack(8, [&](int i) {
    Client attacker(port_);
    for (int round = 0; round < 3; ++round) {
      try {
        const rtc::TRtcValue answer = attacker.Call(i % 2 == 0 ? bomb : flood);
        if (answer.isType() == rtc::TRtcValueTypes::rtc_Exception) ++refused;
      } catch (const std::exception&) {
        ++refused;
      }
    }
  });
  EXPECT_EQ(refused.load(), 24);
  cheap.Stop();
  EXPECT_GT(cheap.Answered(), 0);
  EXPECT_EQ(cheap.Failed(), 0);

  const std::uint64_t peak = PeakMemory(pid_);
  RecordProperty("peak_MiB_before", static_cast<int>(before / kMiB));
  RecordProperty("peak_MiB_after", static_cast<int>(peak / kMiB));
  EXPECT_GT(before, 0u);
  EXPECT_LT(peak, before + 64 * kMiB) << "within the bound in flight; before the attack: " << before / kMiB
                                      << " MiB, peak: " << peak / kMiB << " MiB";
  const std::string output = program_->Output();
  EXPECT_NE(output.find("its code inflates to more than 1048576 bytes"), std::string::npos) << output;
  EXPECT_NE(output.find("holds more than 10000 values"), std::string::npos) << output;

  // After a logon the larger bounds apply: a call of 4 MiB that does not
  // compress goes through to its handler.
  Client user(port_);
  ASSERT_TRUE(user.Logon(kPassword).asBoolean());
  rtc::TRtcFunctionInfo large = CheapCall();
  std::string noise(4 * kMiB, '\0');
  std::uint32_t x = 1;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  large.setString("filename", noise);
  EXPECT_TRUE(PassedTheLogonCheck(user.Call(large)));
  ExpectServesOnAndStops();
}

// Large bodies sent with no session: the header is answered before the body
// is read, so none of them is held.
TEST_F(HardeningTest, BodiesWithoutASessionAreRefusedUnread) {
  StartService({});
  const std::uint64_t before = PeakMemory(pid_);
  std::atomic<int> refused{0};
  Attack(4, [&](int) {
    rtc::nettest::RawSocket raw(port_);
    raw.Send("POST /TEST HTTP/1.1\r\nContent-Length: " + std::to_string(64 * kMiB) + "\r\n\r\n");
    // Part of the body may still go out before the connection closes.
    raw.Send(std::string(4 * kMiB, 'b'));
    if (raw.ReadAnswer().status_line == "HTTP/1.1 412 Encryption required.") ++refused;
  });
  EXPECT_EQ(refused.load(), 4);
  EXPECT_LT(PeakMemory(pid_), before + 16 * kMiB) << "no body was held";
  ExpectServesOnAndStops();
}

// A hundred connections sending a body a byte at a time, with low caps: the
// caps refuse what is over them at once, the rate cuts the rest, and a
// logged-on client from another address is served all along.
TEST_F(HardeningTest, DribblingConnectionsAreCappedAndCut) {
  StartService({{"MaxConnectionsPerAddress", "50"},
                {"MaxConnections", "80"},
                {"MinBodyRate", "1000"},
                {"BodyRateGrace", "1"}});
  CheapCaller cheap(port_, kPassword);
  ASSERT_TRUE(cheap.LoggedOn());

  std::vector<std::unique_ptr<rtc::nettest::RawSocket>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<rtc::nettest::RawSocket>(port_, "127.0.0.2"));
    slow.back()->Send("POST /TEST?ACTION=HELLO HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
  }
  int open = 0;
  for (int step = 0; step < 100; ++step) {
    open = 0;
    for (auto& s : slow) {
      if (!s->WaitClosed(0) && s->Send("x")) ++open;
    }
    if (open == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(open, 0) << "every dribbling connection was refused or cut";
  cheap.Stop();
  EXPECT_GT(cheap.Answered(), 0);
  EXPECT_EQ(cheap.Failed(), 0);
  const std::string output = program_->Output();
  EXPECT_NE(output.find("The address 127.0.0.2 holds 50 connections"), std::string::npos) << output;
  EXPECT_NE(output.find("came too slowly (the minimum is 1000 bytes a second)"), std::string::npos) << output;
  ExpectServesOnAndStops();
}

// A thousand sessions opened without a logon, and garbage handshakes, from
// the address of a logged-on client: the bound per address closes the oldest
// sessions without a logon, never the logged-on one.
TEST_F(HardeningTest, SessionFloodsCloseTheOldestSessionsWithoutALogon) {
  StartService({{"MaxSessionsPerAddress", "100"}});
  Client user(port_);
  ASSERT_TRUE(user.Logon(kPassword).asBoolean());
  const std::uint64_t before = PeakMemory(pid_);

  Attack(4, [&](int) {
    for (int i = 0; i < 250; ++i) {
      Client opener(port_);
      opener.Call(rtc::TRtcFunctionInfo("getversioninfo"));
      rtc::nettest::RawSocket garbage(port_);
      garbage.Send("POST /TEST?ACTION=HELLO HTTP/1.1\r\nContent-Length: 7\r\n\r\ngarbage");
      garbage.ReadAnswer();
    }
  });
  const rtc::TRtcValue answer = user.Call(CheapCall());
  EXPECT_TRUE(PassedTheLogonCheck(answer)) << "the logged-on session is still there: " << rtc::RtcToCode(answer);
  const std::string output = program_->Output();
  EXPECT_NE(output.find("The address 127.0.0.1 holds 100 sessions, its bound: the oldest without a logged-on "
                        "user was closed"),
            std::string::npos)
      << output;
  EXPECT_LT(PeakMemory(pid_), before + 32 * kMiB) << "the sessions the bounds leave cost little";
  ExpectServesOnAndStops();
}

}  // namespace
}  // namespace twp
