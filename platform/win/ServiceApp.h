// The service framework on Linux: how the program was started, the systemd
// unit that INSTALL writes and UNINSTALL removes, the event log (syslog), the
// stop request (SIGTERM) and the readiness reports to systemd (sd_notify).
//
// The functions are thread-safe unless a comment says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// How the program was asked to run.
enum class TStartMode {
  smInstall,    // the switch INSTALL (with "/" or "-", any case)
  smUninstall,  // the switch UNINSTALL
  smService,    // started by systemd, or in the foreground on request
  smDesktop,    // started by hand without a switch: only the error message
};

// True when `arg` is the switch `name` written with "/" or "-" in front, in
// any letter case ("-install", "/INSTALL"); a bare "INSTALL" is not a switch.
bool IsSwitch(const std::string& arg, const std::string& name);

// The start decision: INSTALL or UNINSTALL switches first, then a systemd start
// or the option --foreground; anything else is a desktop start.
TStartMode DecideStartMode(const std::vector<std::string>& args, bool started_by_systemd);

// True when systemd started this process as a service: it handed over its
// notification socket (NOTIFY_SOCKET), or the parent process is the service
// manager itself (PID 1, or MANAGERPID for a user's manager) and the process
// runs as one of its units (INVOCATION_ID). An environment variable that any
// shell can set is not enough on its own.
bool StartedBySystemd();

// True when standard error is the journal's stream (systemd's JOURNAL_STREAM
// names its device and inode): lines written there are in the journal already.
bool StderrIsJournal();

// Tells systemd the service's state through sd_notify ("READY=1",
// "STOPPING=1", "STATUS=..."); does nothing when systemd did not start the
// process with a notification socket.
void NotifyServiceManager(const std::string& state);

// What a unit is made from. Texts are checked before they reach the file.
struct TServiceDefinition {
  std::string name;          // unit name without ".service"
  std::string display_name;  // Description= of the unit
  std::string executable;    // absolute path of the program
  std::string account;       // empty: root
  std::string state_folder;  // exported as TIDEWELLPERCH_HOME when not the default
};

// Exit status of a start that failed on its configuration (sysexits' EX_CONFIG,
// which the unit tells systemd not to retry); any other failure ends with 1.
inline constexpr int kExitConfigFault = 78;

// True when `name` can be a Linux account name in a unit (letters, digits,
// "_", "-", "." and a trailing "$"; not starting with "-"; at most 32 bytes)
// and the account exists.
bool IsValidServiceAccount(const std::string& name);

// The unit file's text.
std::string ServiceUnitText(const TServiceDefinition& def);

// The folder units are written to: TIDEWELLPERCH_UNIT_DIR when set, else
// /etc/systemd/system.
std::string ServiceUnitFolder();

// Writes the unit file (atomically, mode 0644) after checking every text that
// goes into it. Answers 0 or a Windows error code; `message` tells what
// happened. Touches nothing but the file.
DWORD WriteServiceUnit(const TServiceDefinition& def, std::string& message);

// Replaces the unit's Description= line. ERROR_SERVICE_DOES_NOT_EXIST when no
// unit file exists (nothing is written then); ERROR_INVALID_PARAMETER for a
// text a unit cannot carry.
DWORD SetServiceUnitDescription(const std::string& name, const std::string& description);

// True when systemd runs on this machine and the unit folder is one of the
// folders it loads units from: only then is systemctl asked to reload, enable,
// stop or disable. A unit written anywhere else (a test's folder) never
// reaches systemd.
bool SystemdManagesUnitFolder();

// systemd as installation and removal see it: whether it loads units from the
// unit folder (only then is it asked anything), and how systemctl is run
// (answers its exit code, -1 when it could not run).
struct TSystemd {
  bool manages_unit_folder = false;
  std::function<int(const std::vector<std::string>& args)> systemctl;

  // This machine's: SystemdManagesUnitFolder() and the systemctl program.
  static TSystemd Machine();
};

// The account a unit runs as (its User= line); empty for root.
std::string ServiceUnitAccount(const std::string& unit_text);

// When systemd manages the unit folder: reloads it and enables the unit.
// Otherwise only says in `message` that the unit was not enabled, and why.
// 0 or ERROR_GEN_FAILURE, with `message` extended.
DWORD EnableServiceUnit(const std::string& name, std::string& message, const TSystemd& systemd = TSystemd::Machine());

// WriteServiceUnit, then EnableServiceUnit.
DWORD InstallServiceUnit(const TServiceDefinition& def, std::string& message,
                         const TSystemd& systemd = TSystemd::Machine());
// When systemd manages the unit folder, stops the service and disables the
// unit (`systemctl disable --now`; a failure leaves the unit in place), then
// removes its file. `message` says what was done.
DWORD UninstallServiceUnit(const std::string& name, std::string& message,
                           const TSystemd& systemd = TSystemd::Machine());

// Event types of the event log.
enum : DWORD { EVENTLOG_ERROR_TYPE = 1, EVENTLOG_WARNING_TYPE = 2, EVENTLOG_INFORMATION_TYPE = 4 };

// The event log: syslog under the service's name, and standard error too when
// the program runs in the foreground.
class TEventLog {
 public:
  explicit TEventLog(const std::string& source, bool echo_to_stderr);
  ~TEventLog();
  TEventLog(const TEventLog&) = delete;
  TEventLog& operator=(const TEventLog&) = delete;

  void Write(const std::string& message, DWORD event_type);

 private:
  std::string source_;
  bool echo_;
};

// The stop request: SIGTERM (and SIGINT in the foreground) set a flag that the
// service's 50 ms loop polls. SIGHUP does not stop the service: it is counted,
// and the loop logs it (the settings are read again anyway whenever the store
// changes). The constructor blocks the signals for the threads started
// afterwards and watches them on a thread of its own; construct it first in
// main, before any other thread starts. When the system refuses that thread,
// the constructor raises rtl::Exception with the refusal and blocks nothing.
class TStopRequest {
 public:
  TStopRequest();
  ~TStopRequest();
  TStopRequest(const TStopRequest&) = delete;
  TStopRequest& operator=(const TStopRequest&) = delete;

  bool Requested() const { return requested_.load(); }
  void Request() { requested_.store(true); }
  // Answers whether a stop was requested and clears the request, so a stop
  // the service refuses can be asked for again.
  bool Take() { return requested_.exchange(false); }
  // Answers how many SIGHUPs came since the last call.
  int TakeHangups() { return hangups_.exchange(0); }

 private:
  std::atomic<bool> requested_{false};
  std::atomic<int> hangups_{0};
  struct Watcher;
  std::unique_ptr<Watcher> watcher_;  // its thread is joined in the destructor
};

// The platform's service class: the properties a service registers and the
// events the framework calls. A program derives its service from it and sets
// the events in its constructor.
//
// Thread-safety: the events run on the thread that called
// RunServiceApplication (the service thread); Terminated() and LogMessage()
// may be called from any thread.
class TService {
 public:
  // Writes a message with its event type (1 error, 2 warning, 4 information).
  using TLogWriter = std::function<void(const std::string& message, DWORD event_type)>;

  TService(std::string name, std::string display_name, TLogWriter log);
  virtual ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return display_name_; }

  // The account the service runs under (empty: root, the stand-in for
  // LocalSystem) and its password. systemd units carry no password: the
  // framework never writes it anywhere and wipes it after the installation.
  std::string ServiceStartName;
  std::string Password;

  // Events. OnStart answers in `started` whether the service runs; OnStop in
  // `stopped` whether it accepts the stop. Empty events are skipped (a
  // service without OnExecute simply waits for its stop request).
  std::function<void(bool& started)> OnStart;
  std::function<void()> OnExecute;
  std::function<void(bool& stopped)> OnStop;
  std::function<void()> BeforeInstall;
  std::function<void()> AfterInstall;

  // True once a stop request was accepted.
  bool Terminated() const { return terminated_.load(); }
  // Serves the queued control requests: a pending stop request tells systemd
  // STOPPING=1, runs OnStop and, when it accepts, marks the service
  // terminated; a SIGHUP is logged and changes nothing. With
  // `wait_for_message` it first waits (in 50 ms steps) until a request is
  // pending. REQUIRES: called on the service thread.
  void ProcessRequests(bool wait_for_message);
  // Ends a service that cannot serve: asks for the stop, and the service
  // application then ends with `exit_code` (the first one given wins). May be
  // called from any thread.
  void StopWithError(int exit_code);
  // The exit status the service application ends with: 0, or what
  // StopWithError set.
  int ExitCode() const { return exit_code_.load(); }
  // Writes to the event log.
  void LogMessage(const std::string& message, DWORD event_type) const;

 private:
  friend int RunServiceApplication(TService& service, TStartMode mode, TStopRequest& stop);

  std::string name_;
  std::string display_name_;
  TLogWriter log_;
  TStopRequest* stop_ = nullptr;  // set while the service runs
  std::atomic<bool> terminated_{false};
  std::atomic<int> exit_code_{0};
};

// Runs the service application in the mode decided at start:
// - smService: OnStart, then OnExecute, then serves requests until the service
//   is terminated; answers ExitCode() (1 when OnStart refused to start);
// - smInstall: InstallService on this machine's systemd;
// - smUninstall: UninstallService on this machine's systemd.
// smDesktop answers 1 without doing anything.
int RunServiceApplication(TService& service, TStartMode mode, TStopRequest& stop);

// Installs the service: BeforeInstall (which names the start account, or
// none: then the account of the unit being replaced is kept, else root); the
// unit written (ExecStart the running program, User= the account, the state
// folder when TIDEWELLPERCH_HOME is set); run as root, the state folder made
// (never a missing parent of it) and given to the account; the unit enabled
// when systemd manages its folder; AfterInstall. Run as root, the state
// folder may belong to the account the unit will run as (an earlier
// installation gave it), and to no other. Every check comes before the first
// change, and a step that fails after the unit was written puts the unit
// back as it was and gives every entry of the state folder whose owner the
// installation changed its old owner again, so AfterInstall runs only for an
// installation that stands. Once it stands, an account named by
// BeforeInstall is logged ("<display name> service account has been set to
// <account>"). Tells its outcome on standard output (failures on standard
// error); answers 0 or 1.
int InstallService(TService& service, const TSystemd& systemd);
// Stops the service and removes its unit (UninstallServiceUnit); tells its
// outcome like InstallService and answers 0 or 1.
int UninstallService(TService& service, const TSystemd& systemd);

// The full path of the running program.
std::string ProgramPath();

}  // namespace twp::platform::win
