// GetPrivateProfileStringW on Linux: reads one value of an INI text kept in
// a file or in an alternate data stream of a file.
//
// Alternate data streams ("C:\dir\f.txt:Zone.Identifier") have no place in
// the file systems here; a stream is kept in the extended attribute "user."
// followed by the stream's name ("user.Zone.Identifier"), where tools that
// mark downloaded files on Linux keep the same marker.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// The value of `key` in `[section]` (both compared without regard to case;
// blanks around names and values trimmed, one pair of enclosing quotes
// removed) of the INI text in `file_name`, cut to `size_chars` - 1
// characters; `default_value` (cut the same way) when the file, stream,
// section or key is missing. Answers the characters placed in `value`.
DWORD GetPrivateProfileStringW(std::string_view section, std::string_view key,
                               std::string_view default_value, std::string& value,
                               DWORD size_chars, std::string_view file_name);

}  // namespace twp::platform::win
