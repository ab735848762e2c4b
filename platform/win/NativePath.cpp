#include "platform/win/NativePath.h"

namespace twp::platform::win {

std::optional<std::string_view> NativePathBelow(std::string_view path, std::string_view folder) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // The root's own slash is the separator of every path below it.
  if (folder == "/") return path.substr(1);
  if (path.substr(0, folder.size()) != folder) return std::nullopt;
  if (path.size() == folder.size()) return path.substr(path.size());
  if (path[folder.size()] != '/') return std::nullopt;
  return path.substr(folder.size() + 1);
}

}  // namespace twp::platform::win
