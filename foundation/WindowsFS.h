// TWindowsFS: the file-system layer. It wraps the Windows file calls that the
// rest of the service uses so that callers get long-path names, one error
// convention and a few retries and fall-backs without repeating them.
//
// Convention: no operation raises. Results are Windows error codes (0 is
// success), Booleans, sentinel values (1.0 for a date, -1, 0xFFFFFFFF) or
// empty texts; each failure can also be reported to an optional
// TWinFileErrCallback, which never changes the result. Names are Windows names
// (UTF-8 inside); each is turned into its long-path form before it reaches the
// platform. The class has no instances and no state: every operation is safe to
// call from any thread at once.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/WinFileErrCallback.h"

namespace twp {

class TWindowsFS {
 public:
  TWindowsFS() = delete;

  // Letters for an attribute word: `invalid` for a negative value or
  // 0xFFFFFFFF, `none` for 0, else R H S D A N T C O P J I E V X a p u for the
  // bits set ("-" for clear bits when `pad`), then " (Unknown: %X)" with the
  // bits left when `show_unknown`; the whole text in brackets when `brackets`.
  static std::string FileAttrToStr(std::int64_t attrs, const std::string& invalid,
                                   const std::string& none, bool brackets, bool pad,
                                   bool show_unknown);
};

}  // namespace twp
