// The update thread: it wakes every five minutes to see whether the service
// should look for a newer version of itself at the management service (TWMS),
// and it is the server's callbacks object, through which it counts the
// connected clients (an update is only handed over when nobody is connected).
//
// The worker thread creates it at every server start and frees it after the
// server: the server holds it as its callbacks object until its own
// destruction. Freeing it wakes it at once; a pass in progress ends first.
//
// This build has no management-service client yet: a pass does nothing when no
// TWMS host is configured (the default); with one configured it reads the
// update-check settings and, when a check is due, asks CheckForUpdate, which
// answers "no newer version" until the query and the download are built.
//
// Thread-safety: the connection notifications may arrive on many threads at
// once (the count and the last disconnection time change together under a
// lock); the accessors may be called from any thread. Construct and destroy on
// one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/rtl/DateUtils.h"
#include "server/AppServer_Module.h"
#include "server/LogCallBack.h"

namespace twp {

class TTWFSUpdThread : public IAppSrvCallbacks {
 public:
  using TDateTime = platform::rtl::TDateTime;

  // How long the thread sleeps between passes.
  static constexpr std::uint32_t kPassInterval_ms = 300000;

  // Starts the thread at once; its first pass runs right away.
  explicit TTWFSUpdThread(TLogCallBack aLogCallBack);
  // Marks the thread terminated, wakes it and waits until it has ended.
  ~TTWFSUpdThread() override;
  TTWFSUpdThread(const TTWFSUpdThread&) = delete;
  TTWFSUpdThread& operator=(const TTWFSUpdThread&) = delete;

  // Listen events: nothing to do.
  void ListenStart(platform::rtc::TRtcHttpServer& sender) override;
  void ListenStop(platform::rtc::TRtcHttpServer& sender) override;
  void ListenError(platform::rtc::TRtcHttpServer& sender, const std::exception& e) override;
  // One connection more; no last disconnection while a client is connected.
  void ClientConnect(const platform::rtc::TRtcConnection& sender) override;
  // One connection less (never below 0); when none is left, the last
  // disconnection is now (local time).
  void ClientDisconnect(const platform::rtc::TRtcConnection& sender) override;

  // Client connections open now.
  std::int32_t NumOfConnections() const;
  // When the last client left (local time); -1 while a client is connected or
  // none has left since the thread started.
  TDateTime LastDisconnection() const;
  // Passes completed (with or without a warning) since the thread started.
  std::uint64_t PassCount() const { return pass_count_.load(); }

 private:
  void Execute();
  // One pass; an exception is written to the log as a warning.
  void Pass();
  // Whether a newer installer is ready. The version query, the download and
  // its checks against the management service come with the management-service
  // client; until then there is never a newer version.
  bool CheckForUpdate();
  void Log(const std::string& aMessage, std::uint32_t aEventType) const;

  TLogCallBack FLogCallBack;

  mutable std::mutex FConnLock;
  std::int32_t FNumOfConnections = 0;   // guarded by FConnLock
  TDateTime FLastDisconnection = -1;    // guarded by FConnLock

  // FEventSignal: auto-reset, unsignalled at start; guarded by FEventLock.
  std::mutex FEventLock;
  std::condition_variable FEventCond;
  bool FEventSignal = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<std::uint64_t> pass_count_{0};

  std::thread FThread;  // started last in the constructor
};

}  // namespace twp
