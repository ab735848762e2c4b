#include "foundation/ThreadStart.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "foundation/ThreadTimer.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/WinError.h"

namespace twp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReportInterval = std::chrono::seconds(10);

// The last report per kind of thread, so that a flood of refused requests
// writes a line every few seconds rather than one each.
struct TReportState {
  Clock::time_point last{};
  std::size_t left_out = 0;
};

std::mutex g_reports_mutex;
std::map<std::string, TReportState> g_reports;  // guarded by g_reports_mutex

}  // namespace

void ReportThreadStartFailure(const std::string& aKind, const std::string& aReason) noexcept {
  try {
    std::size_t left_out = 0;
    {
      std::lock_guard<std::mutex> hold(g_reports_mutex);
      const auto now = Clock::now();
      const auto [it, first] = g_reports.try_emplace(aKind);
      if (!first && now - it->second.last < kReportInterval) {
        ++it->second.left_out;
        return;
      }
      it->second.last = now;
      left_out = std::exchange(it->second.left_out, 0);
    }
    std::string text = aKind + " could not be started: " + aReason;
    if (left_out != 0) text += " (and " + std::to_string(left_out) + " more since the last report)";
    ReportThreadError("Threads", text);
  } catch (...) {
    // A report never disturbs the thread that makes it.
  }
}

std::thread StartThread(const std::string& aKind, std::function<void()> aBody) {
  std::string reason;
  try {
    return std::thread(std::move(aBody));
  } catch (const std::system_error& e) {
    reason = e.code().message();
  } catch (const std::bad_alloc&) {
    reason = platform::win::SysErrorMessage(platform::win::ERROR_NOT_ENOUGH_MEMORY);
  }
  ReportThreadStartFailure(aKind, reason);
  // What the system answers when it cannot create a thread.
  throw platform::rtl::EOSError(aKind + " could not be started: " + reason,
                                platform::win::ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace twp
