// End-to-end tests of the memory that answers hold: large download parts
// through the remote function and the HTTP file channel, to clients that
// read nothing and to clients that read, and the listing of a huge folder.
// Each checks the service's peak memory (from /proc) against its bound on
// memory in flight, that other clients are served meanwhile, and that every
// answer given is right.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/rtl/NetEncoding.h"
#include "server/HttpFileChannelClient_test.h"
#include "tests/ProcessMemory_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

using namespace e2e;
using testing::FreePort;
using testing::THttpFileChannelClient;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::int64_t kPart = 32 * kMiB;
// The bound on memory in flight the tests run with: far below what the
// clients ask for at once, and light enough for a loaded machine.
constexpr std::uint64_t kBudgetMiB = 128;
constexpr const char* kNoRoom = "Not enough memory is free for this answer now; try again shortly";

// A proxy on 127.0.0.1 between clients and the service: it passes whole HTTP
// exchanges until told to hold; from then on it passes each client's next
// request on but never reads its answer, as a client that stops reading does.
// Going away drops every connection.
class StallingProxy {
 public:
  explicit StallingProxy(std::uint16_t server_port) : server_port_(server_port) {
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~StallingProxy() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    held_changed_.notify_all();
    listener_.Shut();
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }
  std::uint16_t Port() const { return listener_.Port(); }
  // From now on answers are left unread.
  void Hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Waits until `count` requests were passed on with their answers left
  // unread (at most 30 s).
  bool AwaitHeld(int count) {
    std::unique_lock lock(mutex_);
    return held_changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= count; });
  }

 private:
  void Accept() {
    for (;;) {
      const int client = listener_.Accept();
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(client);
        return;
      }
      connections_.emplace_back([this, client] { Serve(client); });
    }
  }
  void Serve(int client) {
    platform::rtc::nettest::RawSocket upstream(server_port_, nullptr, 600000);
    {
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(upstream.fd());
    }
    std::string from_client, from_server, message;
    while (rtc::nettest::ReadHttpMessage(client, from_client, message)) {
      if (!upstream.Send(message)) break;
      std::unique_lock lock(mutex_);
      if (holding_) {
        ++held_;
        held_changed_.notify_all();
        held_changed_.wait(lock, [this] { return stopping_; });
        break;
      }
      lock.unlock();
      if (!rtc::nettest::ReadHttpMessage(upstream.fd(), from_server, message) ||
          !rtc::nettest::RawSocket::SendAll(client, message))
        break;
    }
    std::lock_guard lock(mutex_);
    if (!stopping_) ::shutdown(client, SHUT_RDWR);
  }

  std::uint16_t server_port_;
  rtc::nettest::RawListener listener_{256};
  std::mutex mutex_;
  std::condition_variable held_changed_;
  bool holding_ = false;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  int held_ = 0;           // guarded by mutex_
  std::vector<int> fds_;   // guarded by mutex_; closed by their owners
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // guarded by mutex_ until the acceptor ends
};

class AnswerMemoryTest : public E2ETest {
 protected:
  // Starts the service with the state folder `name` and the given settings.
  void StartService(const std::string& name, const std::map<std::string, std::string>& settings) {
    // A sanitizer build keeps freed memory aside for a while; a small
    // quarantine keeps its figures close to those of the plain build. The
    // program inherits the variable; this process read its own at its start.
    static const std::string asan_options = [] {
      const char* asan = std::getenv("ASAN_OPTIONS");
      return (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=4";
    }();
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    files_ = folder_.Path("files");
    std::filesystem::create_directories(files_);
    port_ = FreePort();
    program_ = E2ETest::StartService(name, port_, settings);
    ASSERT_TRUE(program_->AwaitListening(port_)) << program_->Output();
    pid_ = ChildProcess("TidewellPerch");
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    if (program_) {
      EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
    }
  }

  // Writes `bytes` as the file `name` of the test's folder.
  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(files_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Waits until the service's output holds `text` (at most `limit`).
  bool AwaitLog(const std::string& text, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (program_->Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The client path of the file `name`.
  std::string Path(const std::string& name) const { return "/c" + files_ + "/" + name; }

  std::unique_ptr<Client> LoggedOnClient(std::uint16_t port) {
    auto client = std::make_unique<Client>(port);
    EXPECT_TRUE(client->Logon(kPassword).asBoolean());
    return client;
  }
  static rtc::TRtcFunctionInfo DownloadCall(const std::string& path, std::int64_t part, std::int64_t size) {
    rtc::TRtcFunctionInfo call("download");
    call.setWideString("filename", path);
    call.setLargeInt("part", part);
    call.setLargeInt("size", size);
    call.setInteger("hash", 0);
    call.setInteger("ntfssectype", 0);
    return call;
  }
  // A "/DOWNLOADEX" request of the session `sid`, as the channel's clients send it.
  std::string ChannelRequest(const std::string& sid, const std::string& path, std::int64_t part,
                             std::int64_t size) const {
    return "POST /DOWNLOADEX HTTP/1.1\r\nHost: localhost\r\nsid: " + sid +
           "\r\nfilename: " + platform::rtl::Base64Encode(path) + "\r\npart: " + std::to_string(part) +
           "\r\nsize: " + std::to_string(size) + "\r\nhash: 0\r\nntfssectype: 0\r\nContent-Length: 0\r\n\r\n";
  }

  // A new client is served whole while others hold the service's memory:
  // a logon, a listing and a small download.
  void ExpectANewClientIsServed() {
    auto fresh = LoggedOnClient(port_);
    rtc::TRtcFunctionInfo list("list");
    list.setWideString("path", "/c" + files_);
    list.setInteger("ntfssectype", 0);
    const rtc::TRtcValue listing = fresh->Call(list);
    EXPECT_NE(listing.asArray(), nullptr) << rtc::RtcToCode(listing).substr(0, 200);
    const rtc::TRtcValue small = fresh->Call(DownloadCall(Path("small"), 1, 1024));
    ASSERT_NE(small.asRecord(), nullptr) << rtc::RtcToCode(small).substr(0, 200);
    EXPECT_EQ(small.asRecord()->asByteView("data"), "a small file");
  }

  std::string files_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
  pid_t pid_ = -1;
};

// 100 logged-on clients ask for a 32 MiB part each and read nothing, through
// the remote function and through the HTTP file channel: the service holds
// no more than its bound on memory in flight (the others are told to try
// again), serves a new client meanwhile, cuts the clients that do not take
// their answers once the grace time has passed, and gives their memory back.
TEST_F(AnswerMemoryTest, ClientsThatReadNothingHoldNoMoreThanTheBound) {
  struct Row {
    const char* path;
    bool channel;
  };
  for (const Row row : {Row{"download", false}, Row{"/DOWNLOADEX", true}}) {
    SCOPED_TRACE(row.path);
    StartService(row.channel ? "channel" : "download",
                 {{"MaxInFlightMB", std::to_string(kBudgetMiB)}, {"BodyRateGrace", "15"}});
    WriteFile("part", IncompressibleBytes(kPart, 1));
    WriteFile("small", "a small file");
    auto first = LoggedOnClient(port_);
    const std::uint64_t idle = PeakMemory(pid_);

    constexpr int kClients = 100;
    auto proxy = std::make_unique<StallingProxy>(port_);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(LoggedOnClient(row.channel ? port_ : proxy->Port()));
    std::vector<std::unique_ptr<rtc::nettest::RawSocket>> raw;
    std::vector<std::thread> callers;
    if (row.channel) {
      for (const auto& client : clients) {
        raw.push_back(std::make_unique<rtc::nettest::RawSocket>(port_));
        ASSERT_TRUE(raw.back()->Send(ChannelRequest(client->SessionID(), Path("part"), 1, kPart)));
      }
    } else {
      proxy->Hold();
      for (auto& client : clients) {
        callers.emplace_back([&client, this] {
          try {
            client->Call(DownloadCall(Path("part"), 1, kPart));
          } catch (const std::exception&) {
            // The proxy drops the connection in the end.
          }
        });
      }
      ASSERT_TRUE(proxy->AwaitHeld(kClients));
    }
    // Every part is read or refused within the wait for room; the answers
    // read stay with the service until their clients take them.
    EXPECT_TRUE(AwaitLog("The memory for requests in progress is used up (" + std::to_string(kBudgetMiB * kMiB) +
                             " bytes): an answer to 127.0.0.1 was refused",
                         std::chrono::seconds(10)))
        << program_->Output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(program_->Output().find("taken too slowly"), std::string::npos) << "held still";
    // Three parts fit in the bound (less the room left to small answers).
    const std::uint64_t held = ResidentMemory(pid_);
    EXPECT_GE(held, idle + 2 * kPart) << "answers are held";
    ExpectANewClientIsServed();
    EXPECT_EQ(program_->Output().find("taken too slowly"), std::string::npos) << "served meanwhile";
    const std::uint64_t peak = PeakMemory(pid_);
    RecordProperty(std::string(row.channel ? "channel" : "download") + "_idle_MiB", static_cast<int>(idle / kMiB));
    RecordProperty(std::string(row.channel ? "channel" : "download") + "_peak_MiB", static_cast<int>(peak / kMiB));
    EXPECT_LT(peak, idle + (kBudgetMiB + 64) * kMiB)
        << "within the bound in flight; idle: " << idle / kMiB << " MiB, peak: " << peak / kMiB << " MiB";

    // Past the grace time the clients that took nothing are cut and the
    // memory of their answers is given back.
    EXPECT_TRUE(AwaitLog("An answer to 127.0.0.1 was taken too slowly (the minimum is 500 bytes a second); the "
                         "connection was closed",
                         std::chrono::seconds(30)))
        << program_->Output();
    std::uint64_t after = ResidentMemory(pid_);
    for (int i = 0; i < 100 && after + 2 * kPart > held; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      after = ResidentMemory(pid_);
    }
    RecordProperty(std::string(row.channel ? "channel" : "download") + "_held_MiB", static_cast<int>(held / kMiB));
    RecordProperty(std::string(row.channel ? "channel" : "download") + "_after_MiB", static_cast<int>(after / kMiB));
    EXPECT_LE(after + 2 * kPart, held) << "given back; held: " << held / kMiB << " MiB, after: " << after / kMiB
                                       << " MiB";
    const rtc::TRtcValue again = first->Call(DownloadCall(Path("part"), 1, kPart));
    ASSERT_NE(again.asRecord(), nullptr) << rtc::RtcToCode(again).substr(0, 200);
    EXPECT_EQ(again.asRecord()->asByteView("data").size(), static_cast<std::size_t>(kPart)) << "room again";

    raw.clear();
    proxy.reset();
    for (auto& t : callers) t.join();
    clients.clear();
    first.reset();
    EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
    program_.reset();
  }
}

// Clients that read their parts, through the remote function and the HTTP
// file channel at once, asking for four times what the bound holds: the
// service stays within it, a part there is no room for is refused with a
// text that says to try again (and is asked again), and every part is right.
TEST_F(AnswerMemoryTest, ClientsThatReadLargePartsStayWithinTheBound) {
  StartService("readers", {{"MaxInFlightMB", std::to_string(kBudgetMiB)}});
  constexpr int kParts = 2;
  const std::string content = IncompressibleBytes(kParts * kPart, 2);
  WriteFile("file", content);
  auto first = LoggedOnClient(port_);
  const std::uint64_t idle = PeakMemory(pid_);

  constexpr int kClients = 8;  // half through each way
  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::atomic<int> right{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      auto client = LoggedOnClient(port_);
      THttpFileChannelClient channel(port_, client->SessionID(), rtc::kRtcServerSecureKeyDefault);
      for (int part = 1; part <= kParts;) {
        const std::string_view expected = std::string_view(content).substr((part - 1) * kPart, kPart);
        std::string data;
        std::string error;
        if (i % 2 == 0) {
          const rtc::TRtcValue answer = client->Call(DownloadCall(Path("file"), part, kPart));
          if (answer.asRecord() != nullptr) {
            data = answer.asRecord()->asByteView("data");
          } else {
            error = answer.asException();
          }
        } else {
          const rtc::TRtcResponse answer = channel.Download(Path("file"), part, kPart);
          data = answer.Body;
          error = THttpFileChannelClient::ExceptionOf(answer);
        }
        if (error.find(kNoRoom) != std::string::npos) {
          ++refused;  // asked again
          continue;
        }
        if (error.empty() && data == expected) {
          ++right;
        } else {
          ++wrong;
          ADD_FAILURE() << "part " << part << ": " << error << " (" << data.size() << " bytes)";
        }
        ++part;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(right.load(), kClients * kParts);
  EXPECT_EQ(wrong.load(), 0);
  const std::uint64_t peak = PeakMemory(pid_);
  RecordProperty("idle_MiB", static_cast<int>(idle / kMiB));
  RecordProperty("peak_MiB", static_cast<int>(peak / kMiB));
  RecordProperty("refused_then_asked_again", refused.load());
  EXPECT_LT(peak, idle + (kBudgetMiB + 64) * kMiB)
      << "within the bound in flight; idle: " << idle / kMiB << " MiB, peak: " << peak / kMiB << " MiB";
}

// The remote function's part size 0 is the whole file, up to the largest
// part; a larger file is refused with a text that says to ask for parts.
TEST_F(AnswerMemoryTest, ASizeZeroDownloadIsTheWholeFileUpToTheLargestPart) {
  StartService("whole", {{"MaxDownloadPartSize", std::to_string(kMiB)}});
  const std::string content = IncompressibleBytes(kMiB, 3);
  WriteFile("whole", content);
  WriteFile("larger", content + "!");
  auto client = LoggedOnClient(port_);
  const rtc::TRtcValue whole = client->Call(DownloadCall(Path("whole"), 1, 0));
  ASSERT_NE(whole.asRecord(), nullptr) << rtc::RtcToCode(whole).substr(0, 200);
  EXPECT_EQ(whole.asRecord()->asByteView("data"), content);
  EXPECT_EQ(whole.asRecord()->asLargeInt("partsize"), static_cast<std::int64_t>(kMiB));
  EXPECT_EQ(whole.asRecord()->asLargeInt("remaining"), 0);
  EXPECT_FALSE(whole.asRecord()->isNull("mod")) << "the details of the last part";

  const rtc::TRtcValue larger = client->Call(DownloadCall(Path("larger"), 1, 0));
  ASSERT_EQ(larger.isType(), rtc::TRtcValueTypes::rtc_Exception);
  EXPECT_EQ(larger.asException(), "Invalid part size 0: the file has 1048577 bytes, more than the 1048576 bytes "
                                  "one answer may hold; ask for it in parts of 1 to 1048576 bytes (Exception)");
}

// A folder of 30,000 entries listed with a bound of 4 MiB on memory in
// flight: the listing's values and its code count against the bound, so the
// service answers that it has no room (and lists a small folder meanwhile)
// instead of building the answer regardless.
TEST_F(AnswerMemoryTest, AHugeFoldersListingCountsAgainstTheBound) {
  StartService("listing", {{"MaxInFlightMB", "4"}});
  const std::string huge = files_ + "/huge";
  std::filesystem::create_directories(huge);
  for (int i = 0; i < 30000; ++i) std::ofstream(huge + "/entry with a longish name " + std::to_string(i));
  WriteFile("small", "a small file");
  auto client = LoggedOnClient(port_);
  const std::uint64_t idle = PeakMemory(pid_);

  rtc::TRtcFunctionInfo list("list");
  list.setWideString("path", "/c" + huge);
  list.setInteger("ntfssectype", 0);
  const rtc::TRtcValue refused = client->Call(list);
  ASSERT_EQ(refused.isType(), rtc::TRtcValueTypes::rtc_Exception) << rtc::RtcToCode(refused).substr(0, 200);
  EXPECT_EQ(refused.asException(), std::string(kNoRoom) + " (Exception)");
  ExpectANewClientIsServed();
  EXPECT_LT(PeakMemory(pid_), idle + (4 + 64) * kMiB);
  EXPECT_TRUE(AwaitLog("an answer to 127.0.0.1 was refused", std::chrono::seconds(10))) << program_->Output();
}

}  // namespace
}  // namespace twp
