#include "foundation/WindowsFSNames.h"

#include "platform/win/Unicode.h"

namespace twp::fsnames {

namespace {
bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() &&
         platform::win::SameTextNoCase(s.substr(0, prefix.size()), prefix);
}
}  // namespace

std::string LongName(const std::string& name) {
  if (name.empty()) return name;
  if (name.rfind("\\\\?\\", 0) == 0) return name;
  if (StartsWithNoCase(name, "\\\\.\\pipe\\") || platform::win::SameTextNoCase(name, "\\\\.\\pipe")) {
    return name;
  }
  if (name.size() > 4 && name[0] == '\\' && name[1] == '\\' &&
      !StartsWithNoCase(name, "\\\\?\\") && !StartsWithNoCase(name, "\\\\.\\")) {
    const auto first = name.find_first_not_of('\\');
    return "\\\\?\\UNC\\" + name.substr(first);
  }
  return "\\\\?\\" + name;
}

std::string LongDir(const std::string& name) {
  std::string s = LongName(name);
  if (s.empty() || s.back() != '\\') s.push_back('\\');
  return s;
}

bool IsFolder(const std::string& name) { return !name.empty() && name.back() == '\\'; }

std::string NoTrailing(const std::string& name) {
  if (!name.empty() && (name.back() == '\\' || name.back() == '/')) {
    return name.substr(0, name.size() - 1);
  }
  return name;
}

std::string FolderPart(const std::string& name) {
  const auto pos = name.find_last_of("\\:");
  return pos == std::string::npos ? std::string() : name.substr(0, pos + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  return platform::win::SameTextNoCase(a, b);
}

}  // namespace twp::fsnames
