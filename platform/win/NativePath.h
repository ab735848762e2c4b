// The one test of whether a native path lies under a native folder. The
// sandbox root, the shadow-copy folders, the drive and share maps and the
// mount table all ask it, so that a fault in it is found and mended here.
//
// Thread safety: pure functions; may be called from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace twp::platform::win {

// The part of `path` below `folder`, without its leading slash ("" when
// `path` is `folder` itself); nullopt when `path` does not lie under
// `folder`. Whole components are compared, case-sensitively: "/srv/ab" does
// not lie under "/srv/a". Every path lies under the root "/". Trailing
// slashes on `folder` are ignored; one on `path` stays in the answer
// ("/srv/a/x/" gives "x/"). Both are absolute native paths: an empty or
// relative `path` lies under no folder, and an empty or relative `folder`
// holds nothing. The answer views `path`.
std::optional<std::string_view> NativePathBelow(std::string_view path, std::string_view folder);

// True when `path` is `folder` or lies below it (NativePathBelow has an answer).
inline bool IsNativePathUnder(std::string_view path, std::string_view folder) {
  return NativePathBelow(path, folder).has_value();
}

}  // namespace twp::platform::win
