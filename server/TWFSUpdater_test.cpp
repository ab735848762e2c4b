#include "server/TWFSUpdater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/AppServer_fixture_test.h"

namespace twp {
namespace {

using platform::rtc::TRtcConnection;

// Collects what the thread writes to the log.
class LogRecorder {
 public:
  TLogCallBack Callback() {
    return [this](const std::string& message, std::uint32_t type) {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.push_back({message, type});
      changed_.notify_all();
    };
  }
  // Waits (at most `limit`) for a first line; answers it, or empty.
  std::pair<std::string, std::uint32_t> First(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, limit, [this] { return !lines_.empty(); });
    return lines_.empty() ? std::pair<std::string, std::uint32_t>{} : lines_.front();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::uint32_t>> lines_;
};

// Waits until the thread has finished its first pass.
void AwaitFirstPass(const TTWFSUpdThread& thread) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread.PassCount() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(thread.PassCount(), 0u);
}

TEST(TTWFSUpdThreadTest, CountsConnectionsFromManyThreads) {
  testing::TestHome();
  TTWFSUpdThread thread(nullptr);
  const TRtcConnection connection(1, "127.0.0.1", 40000, "127.0.0.1", 8080);
  EXPECT_EQ(thread.LastDisconnection(), -1) << "nobody left yet";

  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        thread.ClientConnect(connection);
        thread.ClientDisconnect(connection);
      }
      thread.ClientConnect(connection);
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(thread.NumOfConnections(), 8) << "no connection lost or counted twice";
  EXPECT_EQ(thread.LastDisconnection(), -1) << "clients are connected";

  for (int i = 0; i < 8; ++i) thread.ClientDisconnect(connection);
  EXPECT_EQ(thread.NumOfConnections(), 0);
  EXPECT_GT(thread.LastDisconnection(), 0) << "the last client left now";
  thread.ClientDisconnect(connection);
  EXPECT_EQ(thread.NumOfConnections(), 0) << "never below 0";
}

// Freeing the thread wakes it from its five-minute wait at once (the test
// would hang for five minutes otherwise).
TEST(TTWFSUpdThreadTest, FreeingWakesTheWaitingThread) {
  testing::TestHome();
  LogRecorder log;
  auto thread = std::make_unique<TTWFSUpdThread>(log.Callback());
  AwaitFirstPass(*thread);
  thread.reset();
  EXPECT_EQ(log.Count(), 0u) << "without a TWMS host a pass does nothing";
}

// With a TWMS host configured the pass reads the update-check settings: a
// NoUpdate of the wrong type ends the pass with a warning.
TEST(TTWFSUpdThreadTest, ASettingOfTheWrongTypeIsAWarning) {
  testing::TestHome();
  testing::WriteSetting("TWMS_Hostname", "twms.invalid");
  testing::WriteSetting("NoUpdate", "1");
  LogRecorder log;
  {
    TTWFSUpdThread thread(log.Callback());
    const auto line = log.First(std::chrono::seconds(10));
    EXPECT_NE(line.first.find("NoUpdate"), std::string::npos) << line.first;
    EXPECT_EQ(line.second, 2u);
  }
  testing::DeleteSetting("NoUpdate");
  testing::DeleteSetting("TWMS_Hostname");
}

}  // namespace
}  // namespace twp
