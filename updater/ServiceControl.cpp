/*
 * Turns stop, wait and start requests for a systemd unit into systemctl runs and maps their
 * results to a TOutcome. Stop and start share one path: Request first has Locate check that
 * systemd runs and knows the unit, and only then runs the verb. Stopping comes in two parts: the
 * request returns without waiting for the stop job, and WaitUntilStopped then polls the unit's
 * state for up to FStopLimit.
 */
#include "updater/ServiceControl.h"

#include <thread>
#include <vector>

#include "platform/win/Process.h"
#include "platform/win/WinError.h"

namespace twp::updater {

namespace win = platform::win;

namespace {

// systemctl ends its answer with a newline; left in place, it would make comparisons such as ==
// "not-found" fail.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// systemctl's answer to one property of the unit, or the failure to run it.
win::TProcessResult ShowProperty(const std::string& aService, const std::string& aProperty) {
  return win::RunProcess({"systemctl", "show", "--property=" + aProperty, "--value", aService + ".service"}, true);
}

}  // namespace

IServiceControl::TOutcome TSystemdServiceControl::Locate(const std::string& aService) {
  if (!win::SystemdRunning()) return {TResult::NoManager, "systemd does not manage this machine"};
  const win::TProcessResult load = ShowProperty(aService, "LoadState");
  if (load.SpawnError != 0)
    return {TResult::NoManager, win::SysErrorMessage(win::WinErrorFromErrno(load.SpawnError))};
  if (load.ExitCode != 0) return {TResult::NoManager, Trimmed(load.Output)};
  // systemctl show exits with 0 for an unknown unit too, so a missing unit is told by the text and
  // not by the exit code.
  if (Trimmed(load.Output) == "not-found")
    return {TResult::NoService, win::SysErrorMessage(win::ERROR_SERVICE_DOES_NOT_EXIST)};
  return {};
}

IServiceControl::TOutcome TSystemdServiceControl::Request(const std::string& aVerb, const std::string& aService,
                                                          bool aNoBlock) {
  TOutcome located = Locate(aService);
  if (located.Result != TResult::Done) return located;
  std::vector<std::string> argv{"systemctl", aVerb};
  // With --no-block systemctl returns once the job is queued. A start goes without it, so
  // systemctl waits for the job and a failed start shows in the exit code.
  if (aNoBlock) argv.push_back("--no-block");
  argv.push_back(aService + ".service");
  const win::TProcessResult run = win::RunProcess(argv, true);
  if (run.SpawnError != 0) return {TResult::NoManager, win::SysErrorMessage(win::WinErrorFromErrno(run.SpawnError))};
  if (run.ExitCode != 0) {
    std::string why = Trimmed(run.Output);
    // A silent failure still needs a message: stop with exit code 5 gives "systemctl stop ended
    // with exit code 5".
    if (why.empty()) why = "systemctl " + aVerb + " ended with exit code " + std::to_string(run.ExitCode);
    return {TResult::Failed, why};
  }
  return {};
}

IServiceControl::TOutcome TSystemdServiceControl::RequestStop(const std::string& aService) {
  return Request("stop", aService, true);
}

bool TSystemdServiceControl::WaitUntilStopped(const std::string& aService) {
  // A steady clock keeps the limit right when the system time is changed during the wait.
  const auto limit = std::chrono::steady_clock::now() + FStopLimit;
  for (;;) {
    const win::TProcessResult state = ShowProperty(aService, "ActiveState");
    const std::string active = Trimmed(state.Output);
    // A "failed" unit no longer runs either, so it counts as stopped. A query that fails proves
    // nothing and is repeated until the limit. The limit is checked after the query, so even a
    // limit of zero asks once.
    if (state.SpawnError == 0 && state.ExitCode == 0 && (active == "inactive" || active == "failed")) return true;
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

IServiceControl::TOutcome TSystemdServiceControl::Start(const std::string& aService) {
  return Request("start", aService, false);
}

}  // namespace twp::updater
