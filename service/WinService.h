// The TidewellPerch service: the service class TTidewellPerch with its events,
// its firewall rule and its event-log writer, and its worker thread
// TServiceThread, which does the actual work.
//
// The service framework (platform/win/ServiceApp.h) runs ServiceStart,
// ServiceExecute and, from the 50 ms loop of ServiceExecute, ServiceStop on one
// thread, the service thread. ServiceStart creates the worker suspended,
// ServiceExecute starts it, ServiceStop terminates it, waits for it and frees
// it. On its own thread the worker prepares the data folder and the stored
// password, loads the settings, makes sure the firewall rule exists, creates the
// update thread, the remote-file implementation, the server and the discovery
// responder, starts the server, idles until told to stop, and takes down what
// it created: the server (stopped first, its calls drained), then the update
// thread, then the responder, whether or not the server ever listened. Once
// everything listens it logs one start-up line and tells systemd READY=1. A
// setup that fails ends the service through StopWithError: exit status 78 for
// a configuration fault, 1 otherwise; discovery that cannot bind is only a
// warning.
//
// Thread-safety: the service's events run on the service thread; its firewall
// methods run on the worker; LogInfo and LogCallBack may be called from any
// thread. A TServiceThread is driven by one owner thread (Start, Terminate,
// WaitFor, destruction); Terminated() may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/win/ServiceApp.h"
#include "server/BroadcastRcv.h"
#include "server/TWFSUpdater.h"

namespace twp {

class TAppSrv_Module;
class TTidewellPerch;

class TServiceThread {
 public:
  // Keeps the callback and the service whose firewall methods the setup calls
  // and which a failed setup ends (may be null: no firewall step, and a
  // failed setup only idles until stopped). The thread starts at once unless
  // `aSuspended`. `aDiscoveryPort` is where the responder listens (24671;
  // tests pass 0 for a free port).
  TServiceThread(bool aSuspended, TLogCallBack aLogCallBack, TTidewellPerch* aService,
                 std::uint16_t aDiscoveryPort = TBroadcastRcv::kDiscoveryPort);
  // Terminates and waits for the thread when it still runs, then frees the
  // server, the update thread and the responder if still held, in that order.
  ~TServiceThread();
  TServiceThread(const TServiceThread&) = delete;
  TServiceThread& operator=(const TServiceThread&) = delete;

  // Starts a thread created suspended; does nothing when it already started.
  // Raises rtl::EOSError when the thread cannot be started.
  void Start();
  // Asks the thread to end; it notices within 50 ms.
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  // Waits until the thread body has returned; returns at once for a thread
  // that never started.
  void WaitFor();

  // True while the server exists and listens (for the service's tests).
  bool ServerListening() const { return FListening.load(); }

 private:
  void Execute();
  void Setup();
  void Teardown();
  // Frees the server, the update thread and the responder, in that order.
  void FreeAll();
  void Log(const std::string& aMessage, std::uint32_t aEventType) const;

  std::unique_ptr<TAppSrv_Module> FAppServer;    // null until created
  std::unique_ptr<TBroadcastRcv> FBroadcast;     // null until created
  TLogCallBack FLogCallBack;                     // may be empty
  std::unique_ptr<TTWFSUpdThread> FTWFSUpdater;  // the server's callbacks object
  TTidewellPerch* FService;                      // not owned; may be null
  std::uint16_t FDiscoveryPort;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FListening{false};
  std::thread FThread;  // not joinable until started
};

class TTidewellPerch : public platform::win::TService {
 public:
  static constexpr const char* kServiceName = "TidewellPerch";
  static constexpr const char* kDisplayName = "Tidewell Perch";

  // The service object; `aLog` writes to the event log. Runs ServiceCreate.
  explicit TTidewellPerch(TLogWriter aLog);
  ~TTidewellPerch() override;

  // Events.
  void ServiceCreate();
  void ServiceStart(bool& Started);
  void ServiceExecute();
  void ServiceStop(bool& Stopped);
  // Logs the shutdown notice. systemd stops every service with SIGTERM when
  // the machine shuts down, so on Linux the stop path runs instead and nothing
  // calls this.
  void ServiceShutdown();
  // Takes the account the unit is to run as from ServAccName (and its
  // password from ServAccPass) and checks that the machine has it; raises
  // when it does not. The values stay in the settings. The installation logs
  // "Tidewell Perch service account has been set to <account>" once it
  // stands.
  void ServiceBeforeInstall();
  // Runs once the service is installed: sets the unit's description and
  // deletes ServAccName and ServAccPass.
  void ServiceAfterInstall();

  // Adds the inbound rule for this program; logs the outcome.
  void AddServiceFirewallRule();
  // True when the rule exists and applies to a current profile; failures are
  // logged and answer False.
  bool ServiceFirewallRuleExists();

  // Writes `aMessage` to the event log as information.
  void LogInfo(const std::string& aMessage) const;
  // The log callback handed to the worker and the update thread.
  void LogCallBack(const std::string& aMessage, std::uint32_t aEventType) const;

  // Where the worker's discovery responder listens (24671; tests pass 0).
  std::uint16_t DiscoveryPort = TBroadcastRcv::kDiscoveryPort;

 private:
  void LogError(const std::string& aMessage) const;

  std::unique_ptr<TServiceThread> FServiceThread;  // null when no worker exists
};

// Checks, before the service starts, what it cannot run without: a usable
// state folder (see CheckStateFolderForService) and a settings store that can
// be read. Tightening and refusals are logged (a refused store by the store
// itself); answers 0, or the exit status for the failed start.
int CheckServiceStart(const TLogCallBack& aLog);

// Reads the settings taken once at program start: the sandbox folder (handed
// to the server's path rules) and the drive and share maps (handed to the path
// mapper), and the cap on shadow copies at once (handed to the shadow-copy
// manager). Problems are logged as errors; a store that cannot be read leaves
// the sandbox to be read at the server's first use, so the service never runs
// without the sandbox it was given. Answers whether everything was read.
bool ReadStartupSettings(const TLogCallBack& aLog);

}  // namespace twp
