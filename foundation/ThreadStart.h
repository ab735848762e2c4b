// Starting the threads the service makes for a request or a job (a delta
// job, a shadow copy, the background hasher, a timer): when the system
// refuses a new thread (its thread or memory limits are reached), the one
// request or job is refused with a clear error and the service goes on.
//
// Threads are started as every refusable thread is (platform/rtl/
// RefusableThread.h). Each refusal is reported through the thread error hook
// (ThreadTimer.h) in the words every refusal is reported in, at most once
// every 10 seconds per kind of thread; the refusals left out in between are
// counted into the next report.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace twp {

// Starts `aBody` on a new thread. When the thread cannot be started, reports
// it for `aKind` (say what the thread is for: "a delta job") and raises
// rtl::EOSError "<aKind> could not be started: <the system's reason>".
std::thread StartThread(const std::string& aKind, std::function<void()> aBody);

// Reports that a thread of `aKind` could not be started because of `aReason`
// and that what needed it fails, under the same rule (at most once every 10
// seconds per kind). Never throws.
void ReportThreadStartFailure(const std::string& aKind, const std::string& aReason) noexcept;

}  // namespace twp
