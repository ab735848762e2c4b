// The program TidewellPerch: decides how it was started and runs the service,
// installs or removes its unit, or tells the user that it is a service.
//
//   TidewellPerch /install | -INSTALL     write and enable the systemd unit
//   TidewellPerch /uninstall              disable and remove it
//   TidewellPerch --foreground            run the service in this terminal
//   (started by systemd)                  run the service
//
// The state folder is /var/lib/tidewellperch, or TIDEWELLPERCH_HOME when set.
// A service start that cannot serve ends with 78 (a configuration fault) or 1
// and one log line saying why.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FSSecurity.h"
#include "foundation/ThreadTimer.h"
#include "foundation/WinVSS.h"
#include "platform/rtc/RtcMemoryBudget.h"
#include "platform/win/RegistryStore.h"
#include "platform/win/ServiceApp.h"
#include "service/DesktopErrForm.h"
#include "service/WinService.h"

int main(int argc, char** argv) {
  namespace win = twp::platform::win;
  // First, before any thread starts: SIGTERM and SIGINT are blocked in every
  // thread and watched by the stop request's own thread.
  std::optional<win::TStopRequest> stop;
  try {
    stop.emplace();
  } catch (const std::exception& e) {
    // The system refused that thread: nothing runs yet, and the one line
    // that says why goes where every failed start says it.
    win::TEventLog(twp::TTidewellPerch::kServiceName, !win::StderrIsJournal())
        .Write(e.what(), win::EVENTLOG_ERROR_TYPE);
    return 1;
  }
  // The privileges a backup-style file service needs, once, so that every
  // thread started from here on inherits them.
  twp::TFSSecurity::SetupSecurity();
  // File parts reuse freed buffers instead of faulting in fresh pages.
  twp::platform::rtc::RtcReuseLargeBuffers();

  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool by_systemd = win::StartedBySystemd();
  const win::TStartMode mode = win::DecideStartMode(args, by_systemd);
  if (mode == win::TStartMode::smDesktop) return twp::TfrmDesktopErr::Show(stderr);

  // Lines on standard error are echoed unless it is the journal, which
  // already has them from syslog.
  win::TEventLog event_log(twp::TTidewellPerch::kServiceName, !win::StderrIsJournal());
  const auto write_log = [&event_log](const std::string& message, win::DWORD event_type) {
    event_log.Write(message, event_type);
  };
  win::SetRegistryLogCallback([&event_log](const std::string& message, bool warning) {
    event_log.Write(message, warning ? win::EVENTLOG_WARNING_TYPE : win::EVENTLOG_ERROR_TYPE);
  });
  twp::SetThreadErrorHook([&event_log](const std::string& thread_name, const std::string& message) {
    event_log.Write(thread_name + ": " + message, win::EVENTLOG_ERROR_TYPE);
  });

  int code = mode == win::TStartMode::smService ? twp::CheckServiceStart(write_log) : 0;
  if (code == 0) {
    twp::TTidewellPerch service(write_log);
    if (mode == win::TStartMode::smService) {
      twp::ReadStartupSettings(write_log);
      // The shadow-copy manager and its debug log start with the service (a
      // new log at each start), after the drive map that names the log.
      try {
        twp::VSSManager().SetEventLog(write_log);
        // Snapshots an earlier run left (a crash, a kill) go before any copy
        // is made.
        twp::VSSManager().DeleteLeftoverShadows();
      } catch (const std::exception& e) {
        // Its purge timer's thread was refused: nothing serves yet.
        write_log(std::string("The service cannot start: ") + e.what(), win::EVENTLOG_ERROR_TYPE);
        code = 1;
      }
    }
    if (code == 0) code = win::RunServiceApplication(service, mode, *stop);
    if (mode == win::TStartMode::smService) {
      // The copies end with the service, while the event log can still name
      // a snapshot that cannot be deleted.
      try {
        twp::VSSManager().DeleteAll("");
        twp::VSSManager().SetEventLog(nullptr);
      } catch (const std::exception& e) {
        write_log(e.what(), win::EVENTLOG_ERROR_TYPE);
      }
      // Information only: a failure has already said why in its own line.
      write_log("Tidewell Perch stopped, exit status " + std::to_string(code), win::EVENTLOG_INFORMATION_TYPE);
    }
  }

  twp::SetThreadErrorHook(nullptr);
  win::SetRegistryLogCallback(nullptr);
  return code;
}
