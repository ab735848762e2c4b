// The service framework on Linux: how the program was started, the systemd
// unit that INSTALL writes and UNINSTALL removes, the event log (syslog) and
// the stop request (SIGTERM).
//
// The functions are thread-safe unless a comment says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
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
// (the manager sets INVOCATION_ID for the services it starts) or the option
// --foreground; anything else is a desktop start.
TStartMode DecideStartMode(const std::vector<std::string>& args, bool started_by_systemd);
bool StartedBySystemd();

// What a unit is made from. Texts are checked before they reach the file.
struct TServiceDefinition {
  std::string name;          // unit name without ".service"
  std::string display_name;  // Description= of the unit
  std::string executable;    // absolute path of the program
  std::string account;       // empty: root
  std::string state_folder;  // exported as TIDEWELLPERCH_HOME when not the default
};

// True when `name` can be a Linux account name in a unit (letters, digits,
// "_", "-", "." and a trailing "$"; not starting with "-"; at most 32 bytes)
// and the account exists.
bool IsValidServiceAccount(const std::string& name);

// The unit file's text.
std::string ServiceUnitText(const TServiceDefinition& def);

// The folder units are written to: TIDEWELLPERCH_UNIT_DIR when set, else
// /etc/systemd/system.
std::string ServiceUnitFolder();

// Writes the unit (atomically, mode 0644) and, when systemd runs on this
// machine, reloads it and enables the unit. Answers 0 or a Windows error code;
// `message` tells what happened.
DWORD InstallServiceUnit(const TServiceDefinition& def, std::string& message);
// Disables the unit when systemd runs, then removes its file.
DWORD UninstallServiceUnit(const std::string& name, std::string& message);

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
// service's 50 ms loop polls. Install() blocks the signals for the threads
// started afterwards and watches them on a thread of its own; construct it
// first in main, before any other thread starts.
class TStopRequest {
 public:
  TStopRequest();
  ~TStopRequest();
  TStopRequest(const TStopRequest&) = delete;
  TStopRequest& operator=(const TStopRequest&) = delete;

  bool Requested() const { return requested_.load(); }
  void Request() { requested_.store(true); }

 private:
  std::atomic<bool> requested_{false};
  struct Watcher;
  std::unique_ptr<Watcher> watcher_;  // its thread is joined in the destructor
};

}  // namespace twp::platform::win
