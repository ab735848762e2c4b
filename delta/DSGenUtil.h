// General support of the delta engine's stream and checksum library: its
// exception classes, turning failed operating-system calls into exceptions,
// re-raising an exception with a new message, the destructor-error hook and
// the process-wide object-ID record.
//
// Thread-safety: every routine may be called from any thread. The destructor-
// error callback is called under the unit's lock; the object-ID record carries
// its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "platform/rtl/SysUtils.h"

namespace twp {

// A broken precondition or internal check of the stream and checksum library,
// or bad hexadecimal text. The message begins with the unit and routine name.
class EDSValidation : public platform::rtl::Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EDSValidation"; }
};

// A rebuilt file whose size or checksum differs from what the delta stream
// recorded: the original changed since the hash was taken, or the patch is damaged.
class EDSValidationPatchMismatch : public platform::rtl::Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EDSValidationPatchMismatch"; }
};

// Kept for callers that want to stop without a message; nothing raises it.
class EDSSilentException : public platform::rtl::Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EDSSilentException"; }
};

enum class TCaseSensitivity { csUnknown, csCaseSensitive, csIgnoreCase };

// The value kinds the library's comparison knows: null, Boolean, signed and
// unsigned integers, floating-point numbers, currency (an integer of
// ten-thousandths), dates (days since 30 December 1899), single-byte text and
// wide text.
struct TDSNull {
  bool operator==(const TDSNull&) const = default;
};
struct TDSCurrency {
  std::int64_t ten_thousandths = 0;
};
struct TDSDate {
  double days = 0;
};
using TDSVariant = std::variant<TDSNull, bool, std::int64_t, std::uint64_t, double, TDSCurrency, TDSDate,
                                std::string, std::u16string>;

// Compares two values: -1, 0 or 1. Text against a number, date or Boolean
// compares as text; two texts compare as text (without regard to case for
// csIgnoreCase); numbers and dates numerically. Two nulls are equal, a null
// is smaller than anything else; other pairs raise EDSValidation.
int VariantCompare(const TDSVariant& a, const TDSVariant& b, TCaseSensitivity case_sensitivity);

// Raises the calling thread's last Windows error as EOSError when `ok` is false.
void CheckOSResult(bool ok);
// The same, the message prefixed by `msg` and ": ".
void CheckOSResultMsg(bool ok, std::string_view msg);
// The same with a prefix that the caller has already formatted.
void CheckOSResultFmt(bool ok, std::string_view formatted_prefix);

// True when the descriptor is a terminal (the console test of the handle streams).
bool IsConsoleHandle(int handle);

// Must run inside a catch block. Replaces every "[e.message]" in `text_template`
// (any letter case) by the current exception's message, stores the result as
// its new message and rethrows the same exception object. Outside a handler it
// raises EDSValidation. Exceptions not of the runtime's family are rethrown unchanged.
[[noreturn]] void ReRaiseWithMessage(std::string_view text_template);

// Must run inside a catch block. Marks the message of an error raised in a
// destructor (once, however many destructors it passes), calls the registered
// callback under the unit's lock and rethrows. C++ destructors of this library
// never throw, so nothing of ours calls it from a destructor.
[[noreturn]] void HandleDestructorError();

// Registers the process-wide destructor-error callback (empty: none). Nothing in
// this system registers one.
void SetDestructorErrorCallback(std::function<void(const std::exception&)> callback);

// The record from which library objects could draw process-unique IDs.
struct TObjectIDRecord {
  std::int64_t NextID = 0;
  std::mutex Lock;
};

// The record in use by this process (a stand-alone program keeps its own).
TObjectIDRecord& ObjectIDRecord();

}  // namespace twp
