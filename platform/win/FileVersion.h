// The stand-in for a file's fixed version record (the Windows version
// resource): four 16-bit numbers, major, minor, release and build.
//
// Files on this system carry no resources, so a file names its version with
// the text kFileVersionMarker followed by "major.minor.release.build" (each
// 0 to 65535) anywhere in its bytes: a line of an installer script, a string
// compiled into a program. The first well-formed occurrence is the record.
//
// Pure functions, thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace twp::platform::win {

inline constexpr char kFileVersionMarker[] = "TWPFileVersion=";

struct TFileVersion {
  std::uint16_t Major = 0;
  std::uint16_t Minor = 0;
  std::uint16_t Release = 0;
  std::uint16_t Build = 0;
  // Major, minor, release and build compared in that order.
  auto operator<=>(const TFileVersion&) const = default;
};

// "%d.%d.%d.%d".
std::string FileVersionText(const TFileVersion& v);

// Reads the version record of the file at the native `path` (a symbolic link
// is followed, as the Windows call does). False when the file cannot be read
// or carries no record; `out` is then 0.0.0.0.
bool GetFileVersionRecord(const std::string& path, TFileVersion& out);

}  // namespace twp::platform::win
