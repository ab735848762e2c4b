// The error-report callback of the file-system layer.
//
// Operations of the file-system layer, the directory enumeration and their
// helpers take an optional callback and call it with each failure they meet:
// the code address of the reporting place, the Windows error code (0 for a
// report that is not a Windows error), the name as the caller passed it, and
// one short text. The second text is always empty from this layer. A report
// never changes an operation's result, and a callback that throws is silenced:
// diagnostics must not disturb the operation they describe.
//
// Thread-safety: the helpers are stateless; a callback is called on the thread
// that runs the operation, so it must be safe to call from any thread that the
// caller hands it to.
#pragma once

#include <functional>
#include <string>

#include "platform/win/WinTypes.h"

namespace twp {

using platform::win::DWORD;

// aCaller, aWinErr, aFilename, aMsg1, aMsg2. An empty function counts as not given.
using TWinFileErrCallback =
    std::function<void(const void* aCaller, DWORD aWinErr, const std::string& aFilename,
                       const std::string& aMsg1, const std::string& aMsg2)>;

// The code address just after the call of this function in its caller: the
// place that reports. The debug log turns it into a routine and a line.
[[gnu::noinline]] const void* CodeAddressHere() noexcept;

// Calls `callback` when one is given and swallows whatever it throws. The
// thread's last error is what the callback leaves; operations that promise to
// keep it restore it themselves.
void ReportWinFileErr(const TWinFileErrCallback& callback, const void* caller, DWORD win_err,
                      const std::string& filename, const std::string& msg1 = std::string());

}  // namespace twp
