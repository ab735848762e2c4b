#include "server/TWFSUpdater.h"

#include <pthread.h>

#include <chrono>
#include <cmath>

#include "platform/rtl/SysUtils.h"
#include "platform/win/Identity.h"
#include "platform/win/ServiceApp.h"
#include "server/ServiceSettings.h"

namespace twp {

namespace {

// Days between two update checks.
constexpr double kCheckEveryDays = 7.0;

// The current time in UTC as a date-time.
platform::rtl::TDateTime NowUTC() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return platform::rtl::kUnixDateDelta + static_cast<double>(ms) / 86400000.0;
}

}  // namespace

TTWFSUpdThread::TTWFSUpdThread(TLogCallBack aLogCallBack) : FLogCallBack(std::move(aLogCallBack)) {
  FThread = std::thread([this] { Execute(); });
}

TTWFSUpdThread::~TTWFSUpdThread() {
  FTerminated.store(true);
  {
    std::lock_guard<std::mutex> hold(FEventLock);
    FEventSignal = true;
  }
  FEventCond.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TTWFSUpdThread::ListenStart(platform::rtc::TRtcHttpServer&) {}
void TTWFSUpdThread::ListenStop(platform::rtc::TRtcHttpServer&) {}
void TTWFSUpdThread::ListenError(platform::rtc::TRtcHttpServer&, const std::exception&) {}

void TTWFSUpdThread::ClientConnect(const platform::rtc::TRtcConnection&) {
  std::lock_guard<std::mutex> hold(FConnLock);
  ++FNumOfConnections;
  FLastDisconnection = -1;
}

void TTWFSUpdThread::ClientDisconnect(const platform::rtc::TRtcConnection&) {
  std::lock_guard<std::mutex> hold(FConnLock);
  if (FNumOfConnections > 0) --FNumOfConnections;
  if (FNumOfConnections == 0) FLastDisconnection = platform::rtl::Now();
}

std::int32_t TTWFSUpdThread::NumOfConnections() const {
  std::lock_guard<std::mutex> hold(FConnLock);
  return FNumOfConnections;
}

platform::rtl::TDateTime TTWFSUpdThread::LastDisconnection() const {
  std::lock_guard<std::mutex> hold(FConnLock);
  return FLastDisconnection;
}

void TTWFSUpdThread::Log(const std::string& aMessage, std::uint32_t aEventType) const {
  if (FLogCallBack) FLogCallBack(aMessage, aEventType);
}

void TTWFSUpdThread::Execute() {
  platform::win::BeginServiceThread();
  pthread_setname_np(pthread_self(), "TTWFSUpdThread");
  while (!FTerminated.load()) {
    Pass();
    pass_count_.fetch_add(1);
    std::unique_lock<std::mutex> hold(FEventLock);
    FEventCond.wait_for(hold, std::chrono::milliseconds(kPassInterval_ms),
                        [this] { return FEventSignal; });
    FEventSignal = false;  // auto-reset
  }
}

void TTWFSUpdThread::Pass() {
  try {
    TTWFSConfigRecord config;
    config.Load();
    if (config.TWMS_Address.empty()) return;
    bool noUpdate = false;
    const TDateTime lastCheck = GetLastUpdateCheck(noUpdate);
    const bool due = !noUpdate && (lastCheck < 0 || std::fabs(NowUTC() - lastCheck) >= kCheckEveryDays);
    if (due) CheckForUpdate();
  } catch (const std::exception& e) {
    // A settings value of the wrong type, an unreadable store: this pass ends,
    // the next one tries again.
    Log(e.what(), platform::win::EVENTLOG_WARNING_TYPE);
  }
}

bool TTWFSUpdThread::CheckForUpdate() { return false; }

}  // namespace twp
