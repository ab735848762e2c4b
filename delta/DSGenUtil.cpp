#include "delta/DSGenUtil.h"

#include <unistd.h>

#include <cctype>
#include <exception>

#include "platform/win/WinError.h"

namespace twp {

namespace {

namespace rtl = platform::rtl;
namespace win = platform::win;

constexpr std::string_view kDestructorMark = "*WARNING* An error occurred in a destructor: ";

std::mutex& DestructorLock() {
  static std::mutex lock;
  return lock;
}

std::function<void(const std::exception&)>& DestructorCallback() {
  static std::function<void(const std::exception&)> callback;
  return callback;
}

// The text of the last OS error as the runtime library shows it.
[[noreturn]] void RaiseLastOSError(std::string_view prefix) {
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
    bool hit = i + what.size() <= text.size();
    for (std::size_t j = 0; hit && j < what.size(); ++j) {
      hit = std::tolower(static_cast<unsigned char>(text[i + j])) ==
            std::tolower(static_cast<unsigned char>(what[j]));
    }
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
  std::exception_ptr current = std::current_exception();
  if (!current) {
    throw EDSValidation(
        "DSGenUtil.ReRaiseWithMessage: this routine must be called from within an exception handler");
  }
  try {
    std::rethrow_exception(current);
  } catch (rtl::Exception& e) {
    e.SetMessage(ReplaceNoCase(text_template, "[e.message]", e.Message()));
    throw;
  }
}

void HandleDestructorError() {
  std::exception_ptr current = std::current_exception();
  if (!current) {
    throw EDSValidation(
        "DSGenUtil.ReRaiseWithMessage: this routine must be called from within an exception handler");
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).find(kDestructorMark) != std::string_view::npos) throw;
    {
      std::lock_guard<std::mutex> guard(DestructorLock());
      if (DestructorCallback()) DestructorCallback()(e);
    }
    ReRaiseWithMessage(std::string(kDestructorMark) + "[E.Message]");
  }
}

void SetDestructorErrorCallback(std::function<void(const std::exception&)> callback) {
  std::lock_guard<std::mutex> guard(DestructorLock());
  DestructorCallback() = std::move(callback);
}

TObjectIDRecord& ObjectIDRecord() {
  static TObjectIDRecord record;
  return record;
}

}  // namespace twp
