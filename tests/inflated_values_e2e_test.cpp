// End-to-end test of calls whose compressed code inflates to far more than
// the service's bound on memory in flight lets one of them hold: several
// logged-on sessions send them at once, of each kind of value (a long text,
// a byte stream, an array of many small values), while another client logs
// on again and again and lists a small folder. The other client is served
// at once, the service holds no more memory than its bound, and gives it
// back once the calls end; a large call still goes through on its own.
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

#include "platform/rtc/RtcCodec.h"
#include "tests/ProcessMemory_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

using namespace e2e;
using testing::FreePort;

constexpr std::uint64_t kMiB = 1 << 20;
// Scaled down from 16 sessions sending values of 256 MiB with 1 GiB in
// flight: each call inflates to a quarter of the bound, eight at once ask
// for twice the bound for their code alone, and as much again for the values
// decoded from it.
constexpr std::uint64_t kInFlightMiB = 256;
constexpr int kSessions = 8;
constexpr std::size_t kValueBytes = 64 * kMiB;
// Small values: with 20 bytes each, a string does not fit in the value
// itself. 900,000 of them (below the bound of a million values a call)
// make 23 MiB of code and take some 100 MiB once decoded.
constexpr int kSmallValues = 900000;
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator is not the one whose free memory the service
// gives back: what it keeps is only recorded.
constexpr bool kGivesBack = false;
#else
constexpr bool kGivesBack = true;
#endif
// How long the other client is measured while the calls go on.
constexpr auto kMeasured = 6s;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A call of a function the service does not know: the service reads all of
// it (and has to hold it) before it finds that out.
rtc::TRtcFunctionInfo LargeCall(int kind, std::size_t bytes) {
  rtc::TRtcFunctionInfo call("nosuchfunction");
  switch (kind) {
    case 0:
      call.setString("text", std::string(bytes, 'a'));
      break;
    case 1:
      call.setByteStream("stream", std::string(bytes, '\0'));
      break;
    default: {
      rtc::TRtcArray& items = call.newArray("items");
      for (int i = 0; i < kSmallValues; ++i) items.Add().setString(std::string(20, 'b'));
      break;
    }
  }
  return call;
}
constexpr const char* kKinds[] = {"a long text", "a byte stream", "an array of small values"};

rtc::TRtcFunctionInfo ListCall(const std::string& path) {
  rtc::TRtcFunctionInfo call("list");
  call.setWideString("path", path);
  call.setInteger("ntfssectype", 0);
  return call;
}

// 8 logged-on sessions send, over and over, compressed calls of a few
// hundred KiB that inflate to 64 MiB and more (a long text, a byte stream,
// 900,000 small strings) with 256 MiB for requests in flight, eight times
// what each may have: from their start on, another client's logons all
// succeed and its listing of a small folder is answered within 1 s, the
// service's peak memory stays within the bound and 64 MiB for the rest of
// it, and once the calls end the memory goes back (a quarter of the bound
// may stay). Afterwards calls of 96 MiB go through on their own. Before, 39
// of 84 logons and as many listings failed ("Not enough memory for the
// values."), the slowest listing took 1.8 s, the service grew to 569 MiB
// (24 MiB idle) and still held 378 MiB 10 s after the calls had ended.
TEST(InflatedValuesE2ETest, CallsThatInflateFarPastTheirShareStayWithinTheBound) {
  TestFolder folder;
  const std::string small = folder.Path("small");
  std::filesystem::create_directories(small);
  for (int i = 0; i < 20; ++i) std::ofstream(small + "/f" + std::to_string(i)) << i;
  const std::string password = "Inflate-Pass";
  const std::uint16_t port = FreePort();
  {
    // A sanitizer build keeps freed memory aside for a while; a small
    // quarantine keeps its figures close to those of the plain build. The
    // program inherits the variable; this process read its own at its start.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=4";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  std::vector<rtc::TRtcFunctionInfo> calls;
  for (int kind = 0; kind < 3; ++kind) calls.push_back(LargeCall(kind, kValueBytes));

  // Declared before the program: their calls end when it does.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::unique_ptr<Client>> attackers;
  std::vector<std::future<void>> senders;
  auto program = StartForegroundService(folder.Path("state"), folder.Path("state.log"), port, password,
                                        {{"MaxInFlightMB", std::to_string(kInFlightMiB)}});
  // The calls stop however the test ends, before the program goes.
  struct TStopCalls {
    std::atomic<bool>& stop;
    ~TStopCalls() { stop = true; }
  } stop_calls{stop};
  ASSERT_TRUE(program->AwaitListening(port)) << program->Output();
  const pid_t pid = ChildProcess("TidewellPerch");
  ASSERT_GT(pid, 0);

  Client other(port);
  ASSERT_TRUE(other.Logon(password).asBoolean()) << program->Output();
  ASSERT_NE(other.Call(ListCall("/c" + small)).asArray(), nullptr);
  for (int i = 0; i < kSessions; ++i) {
    attackers.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(attackers.back()->Logon(password).asBoolean()) << program->Output();
  }
  const std::uint64_t idle = ResidentMemory(pid);

  for (int i = 0; i < kSessions; ++i) {
    senders.push_back(std::async(std::launch::async, [&, i] {
      for (int round = 0; !stop.load(); ++round) {
        try {
          attackers[i]->Call(calls[(i + round) % 3]);
        } catch (const std::exception&) {
          // Refused for memory (503): the next call goes on.
        }
        ++sent;
      }
    }));
  }

  std::chrono::milliseconds worst_list{0};
  int logons = 0;
  int failed_logons = 0;
  int failed_lists = 0;
  std::string failure;  // the last
  for (const auto measured = Clock::now(); Clock::now() - measured < kMeasured; ++logons) {
    Client fresh(port);
    rtc::TRtcValue answer;
    try {
      answer = fresh.Logon(password);
    } catch (const std::exception& e) {
      answer.setException(e.what());
    }
    if (answer.isType() != rtc::TRtcValueTypes::rtc_Boolean || !answer.asBoolean()) {
      ++failed_logons;
      failure = Text(answer);
    }
    const auto asked = Clock::now();
    rtc::TRtcValue listing;
    try {
      listing = other.Call(ListCall("/c" + small));
    } catch (const std::exception& e) {
      listing.setException(e.what());
    }
    worst_list = std::max(worst_list, Since(asked));
    if (listing.asArray() == nullptr || listing.asArray()->Count() != 22) {
      ++failed_lists;
      failure = Text(listing);
    }
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& sender : senders) sender.get();
  const std::uint64_t peak = PeakMemory(pid);

  // What the allocator keeps goes back once the service is idle.
  const std::uint64_t back_to = idle + (kInFlightMiB / 4 + 64) * kMiB;
  const std::uint64_t after = kGivesBack ? AwaitResidentAtMost(pid, back_to, 10s) : ResidentMemory(pid);
  RecordProperty("calls_sent", sent.load());
  RecordProperty("logons", logons);
  RecordProperty("failed_logons", failed_logons);
  RecordProperty("failed_lists", failed_lists);
  RecordProperty("worst_list_ms", static_cast<int>(worst_list.count()));
  RecordProperty("idle_MiB", static_cast<int>(idle / kMiB));
  RecordProperty("peak_MiB", static_cast<int>(peak / kMiB));
  RecordProperty("after_MiB", static_cast<int>(after / kMiB));
  EXPECT_EQ(failed_logons, 0) << failed_logons << " of " << logons << " logons failed; the last failure: " << failure;
  EXPECT_EQ(failed_lists, 0) << failed_lists << " of " << logons << " listings failed; the last failure: " << failure;
  EXPECT_LT(worst_list, 1s) << "the other client's listing waits behind the large calls";
  EXPECT_LT(peak, idle + (kInFlightMiB + 64) * kMiB)
      << "within the bound; idle: " << idle / kMiB << " MiB, peak: " << peak / kMiB << " MiB";
  if (kGivesBack) {
    EXPECT_LE(after, back_to) << "given back; idle: " << idle / kMiB << " MiB, after: " << after / kMiB << " MiB";
  }

  // With the memory free again, a large compressed call is read whole: its
  // function is looked for, and not found.
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kKinds[kind]);
    const rtc::TRtcValue answer = other.Call(LargeCall(kind, 96 * kMiB));
    ASSERT_EQ(answer.isType(), rtc::TRtcValueTypes::rtc_Exception);
    EXPECT_NE(answer.asException().find("Function 'nosuchfunction' not found."), std::string::npos)
        << answer.asException();
  }

  program->Signal(SIGTERM);
  EXPECT_EQ(program->AwaitExit(10s), std::optional<int>(0)) << program->Output();
  EXPECT_EQ(program->Output().find("Sanitizer"), std::string::npos) << program->Output();
}

}  // namespace
}  // namespace twp
