// The update thread: when a management service (TWMS) is configured it wakes
// every five minutes; once a week it asks TWMS for the newest service version,
// and when that is newer than its own it downloads the installer in parts into
// the private temporary folder, checks its MD5, its version and its detached
// signature, and at a moment when no client is connected (and the last one
// left more than five minutes ago) starts the updater program TWPerchUpdate,
// which stops the service, runs the installer and starts the service again.
// It is also the server's callbacks object, through which it counts the
// connected clients.
//
// Downloaded code is never run unchecked: the installer is handed over only
// when its signature verifies against the public key of the settings
// (`UpdatePublicKey`); without a key, or with a wrong signature, the download
// is logged and kept, but not run. The installer file is created afresh
// (never through an existing file or link) and becomes executable only once
// it has passed every test.
//
// The worker thread creates it at every server start and frees it after the
// server. Freeing it wakes it at once; a pass in progress ends first (a
// download stops at the next part).
//
// Tests build it with a TUpdEnvironment of their own (clock, launcher, own
// version) and without its thread, and drive it pass by pass with RunPass().
//
// Thread-safety: the connection notifications may arrive on many threads at
// once (the count and the last disconnection time change together under a
// lock); the accessors may be called from any thread. Passes run on the
// thread (or, without it, on the one test thread). Construct and destroy on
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
#include "platform/win/FileVersion.h"
#include "server/AppServer_Module.h"
#include "server/LogCallBack.h"

namespace twp {

// What the update thread takes from its surroundings.
struct TUpdEnvironment {
  using TDateTime = platform::rtl::TDateTime;
  // The current local time and UTC time.
  std::function<TDateTime()> Now;
  std::function<TDateTime()> NowUTC;
  // Starts the updater program with the installer as its argument and does
  // not wait for it; answers empty text, or the system's message why it could
  // not be started.
  std::function<std::string(const std::string& aUpdater, const std::string& aInstaller)> Launch;
  // This program's own version.
  platform::win::TFileVersion OwnVersion;
  // The updater program and the installer file (native paths).
  std::string UpdaterPath;
  std::string InstallerPath;

  // The running service's: the system clock, a launch outside the service's
  // control group (systemd-run, or a session of its own without systemd),
  // the compiled-in version, TWPerchUpdate beside the running program and
  // "TidewellPerch_Setup.exe" in the private temporary folder.
  static TUpdEnvironment Default();
};

class TTWFSUpdThread : public IAppSrvCallbacks {
 public:
  using TDateTime = platform::rtl::TDateTime;

  // How long the thread sleeps between passes.
  static constexpr std::uint32_t kPassInterval_ms = 300000;
  // The size of the installer parts asked for.
  static constexpr std::int64_t kPartSize = 131072;

  // Starts the thread at once with the running service's environment; its
  // first pass runs right away. When the thread cannot be started, that is
  // logged and the object only counts connections.
  explicit TTWFSUpdThread(TLogCallBack aLogCallBack);
  // With `aStartThread` false no thread runs: the caller drives RunPass().
  TTWFSUpdThread(TLogCallBack aLogCallBack, TUpdEnvironment aEnvironment, bool aStartThread);
  // Terminate(), then waits until the thread has ended.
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

  // Marks the thread terminated and wakes it: a waiting thread ends at once,
  // a download stops before its next part. Does not wait.
  void Terminate();

  // Client connections open now.
  std::int32_t NumOfConnections() const;
  // When the last client left (local time); -1 while a client is connected or
  // none has left since the thread started.
  TDateTime LastDisconnection() const;
  // Passes completed (with or without a warning) since the thread started.
  std::uint64_t PassCount() const { return pass_count_.load(); }
  // True while a tested installer waits to be handed to the updater.
  bool InstallerReady() const { return FTWFSInstReady; }

  // One pass: the weekly check when due, the hand-over when an installer is
  // ready. An exception is written to the log as a warning.
  // REQUIRES: built without its thread, or called by the thread itself.
  void RunPass();

 private:
  void Execute();
  // Whether the version query succeeded; errors are reported at once at the
  // start of an error period, then counted and summed up every three hours.
  bool CheckForTWFSUpdateVersion(std::int32_t& aMajor, std::int32_t& aMinor, std::int32_t& aRelease,
                                 std::int32_t& aBuild);
  // Downloads the installer into `aFileName` and checks its MD5; returns the
  // signature TWMS sent with it (empty when none). Raises on failure.
  std::string DownloadTWFSInstaller(const std::string& aFileName);
  // Whether a newer installer is now ready: downloaded, of the reported
  // version and signed with the configured key.
  bool CheckForUpdate();
  // Starts the updater when no client is connected and the last one left
  // more than five minutes ago.
  void RunUpdaterWhenIdle();
  // Starts the updater; raises when it cannot be started.
  void RunTWFSUpdater(const std::string& aInstaller);
  void Log(const std::string& aMessage, std::uint32_t aEventType) const;

  TLogCallBack FLogCallBack;
  TUpdEnvironment FEnv;
  std::string FTWFSInstFName;

  mutable std::mutex FConnLock;
  std::int32_t FNumOfConnections = 0;   // guarded by FConnLock
  TDateTime FLastDisconnection = -1;    // guarded by FConnLock

  // Used by the passes only.
  std::atomic<bool> FTWFSInstReady{false};
  std::string FLastConnErr;
  TDateTime FLastConnErrTime = -1;
  std::int32_t FLastConnErrInst = 0;

  // FEventSignal: auto-reset, unsignalled at start; guarded by FEventLock.
  std::mutex FEventLock;
  std::condition_variable FEventCond;
  bool FEventSignal = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<std::uint64_t> pass_count_{0};

  std::thread FThread;  // started last in the constructor
};

}  // namespace twp
