#include "foundation/ThreadStart.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/ThreadTimer.h"
#include "platform/rtl/RefusableThread.h"
#include "platform/rtl/ReportThrottle.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/WinError.h"

namespace twp {

namespace {

// One throttle per kind of thread, so that a flood of refused requests
// writes a line every few seconds rather than one each.
std::mutex g_reports_mutex;
std::map<std::string, platform::rtl::TReportThrottle> g_reports;  // guarded by g_reports_mutex; nodes stay put

}  // namespace

void ReportThreadStartFailure(const std::string& aKind, const std::string& aReason,
                              std::string_view aOutcome) noexcept {
  try {
    platform::rtl::TReportThrottle* throttle = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_reports_mutex);
      throttle = &g_reports.try_emplace(aKind).first->second;
    }
    const std::optional<std::string> text = throttle->Admit(platform::rtl::ThreadRefusal(aKind, aReason, aOutcome));
    if (text) ReportThreadError("Threads", *text);
  } catch (...) {
    // A report never disturbs the thread that makes it.
  }
}

std::thread StartThread(const std::string& aKind, std::string_view aOutcome, std::function<void()> aBody) {
  std::string reason;
  std::thread thread = platform::rtl::TryStartThread(std::move(aBody), reason);
  if (thread.joinable()) return thread;
  ReportThreadStartFailure(aKind, reason, aOutcome);
  // What the system answers when it cannot create a thread.
  throw platform::rtl::EOSError(platform::rtl::ThreadRefusal(aKind, reason, aOutcome),
                                platform::win::ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace twp
