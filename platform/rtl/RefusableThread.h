// Starting a thread that the system may refuse, and the one text that reports
// a refusal.
//
// The system refuses a new thread when a limit on threads or on memory is
// reached. The service then fails only the one connection, request or job
// that needed the thread and serves on; the place that started it reports
// the refusal, at most once every 10 s per kind of thread (TReportThrottle).
// Every such thread is started by TryStartThread, and every such report is
// worded by ThreadRefusal.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace twp::platform::rtl {

// Starts `body` on a new thread. When the system refuses the thread (or has
// no memory for it), answers a thread that is not joinable and sets `reason`
// to the system's reason ("Resource temporarily unavailable"); a refusal
// never raises, so callers catch nothing.
std::thread TryStartThread(std::function<void()> body, std::string& reason) noexcept;

// The report of a refused thread: "<what> could not be started (<reason>):
// <outcome>". `what` names the thread ("A worker thread"), `outcome` says
// what the refusal costs ("the connection was closed").
std::string ThreadRefusal(std::string_view what, std::string_view reason, std::string_view outcome);

}  // namespace twp::platform::rtl
