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
#include <string_view>
#include <thread>

namespace twp {

// Starts `aBody` on a new thread. When the thread cannot be started, reports
// the refusal of a thread of `aKind` (it names the thread: "A delta job's
// thread") whose refusal costs `aOutcome` ("the job fails"), and raises
// rtl::EOSError with the same text.
std::thread StartThread(const std::string& aKind, std::string_view aOutcome, std::function<void()> aBody);

// Reports that a thread of `aKind` could not be started because of `aReason`,
// which costs `aOutcome`, under the same rule (at most once every 10 seconds
// per kind). Never throws.
void ReportThreadStartFailure(const std::string& aKind, const std::string& aReason,
                              std::string_view aOutcome) noexcept;

}  // namespace twp
