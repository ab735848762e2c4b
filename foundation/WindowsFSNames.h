// Name helpers shared by the file-system layer's sources (not a public unit).
#pragma once

#include <string>

namespace twp::fsnames {

// The long-path form of a name ("\\?\C:\x", "\\?\UNC\srv\share\x").
std::string LongName(const std::string& name);
// The long-path folder form: LongName with a trailing backslash.
std::string LongDir(const std::string& name);
// True when the name's last character is a backslash.
bool IsFolder(const std::string& name);
// The name without one trailing '\' or '/'.
std::string NoTrailing(const std::string& name);
// Everything up to and including the last '\' or ':' ('' when none).
std::string FolderPart(const std::string& name);
// Equal ignoring case, as the file system compares names.
bool SameName(const std::string& a, const std::string& b);

}  // namespace twp::fsnames
