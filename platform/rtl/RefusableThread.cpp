#include "platform/rtl/RefusableThread.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace twp::platform::rtl {

std::thread TryStartThread(std::function<void()> body, std::string& reason) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    reason = e.code().message();
  } catch (const std::bad_alloc&) {
    // Worded as the system words the same shortage.
    reason = std::generic_category().message(ENOMEM);
  }
  return std::thread();
}

std::string ThreadRefusal(std::string_view what, std::string_view reason, std::string_view outcome) {
  std::string text(what);
  text.append(" could not be started (").append(reason).append("): ").append(outcome);
  return text;
}

}  // namespace twp::platform::rtl
