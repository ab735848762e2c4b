#include "platform/rtl/RefusableThread.h"

#include <new>
#include <system_error>
#include <utility>

namespace twp::platform::rtl {

std::thread TryStartThread(std::function<void()> body, std::string& reason) noexcept {
  std::error_code why;
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    why = e.code();
  } catch (const std::bad_alloc&) {
    // Worded as the system words the same shortage.
    why = std::make_error_code(std::errc::not_enough_memory);
  }
  try {
    reason = why.message();
  } catch (...) {
    // Not even the words of the reason found memory: the refusal stands
    // without them.
    reason.clear();
  }
  return std::thread();
}

std::string ThreadRefusal(std::string_view what, std::string_view reason, std::string_view outcome) {
  std::string text(what);
  text.append(" could not be started (").append(reason).append("): ").append(outcome);
  return text;
}

}  // namespace twp::platform::rtl
