/*
 * Finds an exception's name by dynamic type: the library's own classes first, then bad_alloc, then
 * a fallback.
 */
#include "platform/rtl/SysUtils.h"

#include <new>

namespace twp::platform::rtl {

const char* ExceptionClassName(const std::exception& e) noexcept {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  return "Exception";
}

}  // namespace twp::platform::rtl
