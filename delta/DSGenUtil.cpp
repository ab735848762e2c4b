/*
 * Turns failed OS calls into EOSError, re-words exceptions in flight and compares variant values.
 * The CheckOSResult forms share one raising helper and differ in the prefix they hand it. The
 * re-raising routines capture the current exception, rethrow it inside a try block of their own to
 * reach it through a typed reference, and send it on from there. The destructor callback with its
 * lock and the object-ID record are function-local statics, so they are built on first use,
 * whatever the order of static initialisation.
 */
#include "delta/DSGenUtil.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>

#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"

namespace twp {

namespace {

namespace rtl = platform::rtl;
namespace win = platform::win;

// Serves both as the text put before a message and as the sign that a message already has it, so
// both uses must share this constant.
constexpr std::string_view kDestructorMark = "*WARNING* An error occurred in a destructor: ";

std::mutex& DestructorLock() {
  static std::mutex lock;
  return lock;
}

std::function<void(const std::exception&)>& DestructorCallback() {
  static std::function<void(const std::exception&)> callback;
  return callback;
}

// The exception being handled; outside a handler raises EDSValidation in the
// name of ReRaiseWithMessage, which both re-raising routines end in. Called
// before their try blocks, so that this error is not itself re-worded.
std::exception_ptr HandledException() {
  std::exception_ptr current = std::current_exception();
  if (!current) {
    throw EDSValidation(
        "DSGenUtil.ReRaiseWithMessage: this routine must be called from within an exception handler");
  }
  return current;
}

// The text of the last OS error as the runtime library shows it.
[[noreturn]] void RaiseLastOSError(std::string_view prefix) {
  // Read first in this routine, because later system calls may overwrite the thread's last error.
  const win::DWORD code = win::GetLastError();
  std::string text = win::SystemMessageText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string message;
  if (code != 0) {
    message = "System Error.  Code: " + std::to_string(code) + ".\r\n" + text;
  } else {
    message = "A call to an OS function failed";
  }
  throw rtl::EOSError(std::string(prefix) + message, code);
}

std::string ReplaceNoCase(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The length test comes first, so text[i + j] stays in range. Replaced text is not scanned
    // again: a placeholder inside the inserted message stays as it is.
    bool hit = i + what.size() <= text.size();
    for (std::size_t j = 0; hit && j < what.size(); ++j) {
      hit = std::tolower(static_cast<unsigned char>(text[i + j])) ==
            std::tolower(static_cast<unsigned char>(what[j]));
    }
    // An empty `what` would match without advancing i and loop forever.
    if (hit && !what.empty()) {
      out.append(with);
      i += what.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

void CheckOSResult(bool ok) {
  if (!ok) RaiseLastOSError({});
}

void CheckOSResultMsg(bool ok, std::string_view msg) {
  if (!ok) RaiseLastOSError(std::string(msg) + ": ");
}

void CheckOSResultFmt(bool ok, std::string_view formatted_prefix) {
  if (!ok) RaiseLastOSError(std::string(formatted_prefix) + ": ");
}

bool IsConsoleHandle(int handle) { return handle >= 0 && ::isatty(handle) == 1; }

void ReRaiseWithMessage(std::string_view text_template) {
  const std::exception_ptr current = HandledException();
  try {
    std::rethrow_exception(current);
  } catch (rtl::Exception& e) {
    e.SetMessage(ReplaceNoCase(text_template, "[e.message]", e.Message()));
    // A bare throw keeps the dynamic class, so a handler for a derived class still matches; `throw
    // e` would slice the object to rtl::Exception.
    throw;
  }
}

void HandleDestructorError() {
  const std::exception_ptr current = HandledException();
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    // An inner destructor has already marked and reported this error. The mark is sought anywhere
    // in the text, since a later re-wording may have put words before it.
    if (std::string_view(e.what()).find(kDestructorMark) != std::string_view::npos) throw;
    {
      // The block releases the lock before the rethrow. The mutex is not recursive, so the
      // callback must not call SetDestructorErrorCallback or HandleDestructorError.
      std::lock_guard<std::mutex> guard(DestructorLock());
      if (DestructorCallback()) DestructorCallback()(e);
    }
    ReRaiseWithMessage(std::string(kDestructorMark) + "[E.Message]");
  }
}

void SetDestructorErrorCallback(std::function<void(const std::exception&)> callback) {
  // Sharing the lock with the call means that once this returns, the previous callback is neither
  // running nor called again.
  std::lock_guard<std::mutex> guard(DestructorLock());
  DestructorCallback() = std::move(callback);
}

namespace {

bool IsText(const TDSVariant& v) {
  return std::holds_alternative<std::string>(v) || std::holds_alternative<std::u16string>(v);
}

// Numbers, dates and Booleans as the numbers they compare by.
bool AsNumber(const TDSVariant& v, long double& out) {
  if (auto* b = std::get_if<bool>(&v)) return out = *b ? 1 : 0, true;
  if (auto* i = std::get_if<std::int64_t>(&v)) return out = static_cast<long double>(*i), true;
  if (auto* u = std::get_if<std::uint64_t>(&v)) return out = static_cast<long double>(*u), true;
  if (auto* d = std::get_if<double>(&v)) return out = *d, true;
  // 12345 ten-thousandths become 1.2345.
  if (auto* c = std::get_if<TDSCurrency>(&v)) return out = static_cast<long double>(c->ten_thousandths) / 10000, true;
  if (auto* t = std::get_if<TDSDate>(&v)) return out = t->days, true;
  return false;
}

std::string FloatText(long double value) {
  // Fifteen significant digits hide binary noise: the double 0.1 gives "0.1".
  char text[64];
  std::snprintf(text, sizeof text, "%.15Lg", value);
  return text;
}

// The text form of a number, date or Boolean, for comparing against text.
std::string TextOf(const TDSVariant& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  // Integers bypass FloatText, whose 15 digits would turn 1234567890123456789 into
  // 1.23456789012346e+18.
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* w = std::get_if<std::u16string>(&v)) return win::Utf16ToUtf8(*w);
  long double number = 0;
  AsNumber(v, number);
  return FloatText(number);
}

int Sign(long double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

}  // namespace

int VariantCompare(const TDSVariant& a, const TDSVariant& b, TCaseSensitivity case_sensitivity) {
  const bool a_null = std::holds_alternative<TDSNull>(a), b_null = std::holds_alternative<TDSNull>(b);
  // One text operand makes the comparison textual: the number 10 against the text "9" gives -1,
  // while two numbers would give 1. A null operand falls through to the null rules below.
  if (IsText(a) || IsText(b)) {
    if (!a_null && !b_null) {
      const bool both_single = std::holds_alternative<std::string>(a) && std::holds_alternative<std::string>(b);
      if (case_sensitivity == TCaseSensitivity::csIgnoreCase) {
        return Sign(win::CompareTextNoCase(TextOf(a), TextOf(b)));
      }
      // Two single-byte texts compare by bytes; any other pair with a text compares by UTF-16 code
      // units. csUnknown counts as case-sensitive.
      if (both_single) return Sign(TextOf(a).compare(TextOf(b)));
      const std::u16string wa = win::Utf8ToUtf16(TextOf(a)), wb = win::Utf8ToUtf16(TextOf(b));
      return Sign(wa.compare(wb));
    }
  } else {
    long double x = 0, y = 0;
    if (AsNumber(a, x) && AsNumber(b, y)) return Sign(x - y);
  }
  if (a_null && b_null) return 0;
  if (a_null) return -1;
  if (b_null) return 1;
  // Non-null values of the present kinds have all returned by now. A kind added to TDSVariant but
  // not to AsNumber would arrive here when compared with a non-text value.
  throw EDSValidation("DSGenUtil.VariantCompare: unable to compare variants");
}

// Returns the shared record without locking it; a caller that changes NextID must hold its Lock.
TObjectIDRecord& ObjectIDRecord() {
  static TObjectIDRecord record;
  return record;
}

}  // namespace twp
