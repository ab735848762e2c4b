// Starting other programs: the stand-in for CreateProcess. Programs run with
// fixed arguments, never through a shell, with an empty signal mask (the
// service blocks SIGTERM and SIGINT in every thread; a child must not inherit
// that) and the caller's environment and current folder.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace twp::platform::win {

struct TProcessResult {
  int SpawnError = 0;   // errno when the program could not be started; 0 when it ran
  int ExitCode = -1;    // its exit code; -1 when it ended by a signal or never ran
  std::string Output;   // standard output and error, when captured (the first 64 KiB)
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the other
// arguments and waits for it to end. With `capture_output`, standard output
// and error are collected and standard input is /dev/null; otherwise the
// child shares the caller's.
TProcessResult RunProcess(const std::vector<std::string>& argv, bool capture_output = false);

// Starts argv[0] in a session of its own and does not wait for it; a detached
// thread collects its exit. Answers 0, or the errno why it could not start.
int StartDetachedProcess(const std::vector<std::string>& argv);

// True when systemd manages this machine (/run/systemd/system exists).
bool SystemdRunning();

}  // namespace twp::platform::win
