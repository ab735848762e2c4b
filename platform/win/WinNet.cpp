#include "platform/win/WinNet.h"

#include <sys/stat.h>

#include <string>

#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

DWORD WNetGetResourceInformationW(std::string_view remote_name) {
  if (remote_name.size() < 3 || remote_name.substr(0, 2) != "\\\\") return ERROR_INVALID_NAME;
  // Only the share itself counts, as Windows answers for the resource that
  // holds the path.
  const std::size_t server_end = remote_name.find('\\', 2);
  if (server_end == std::string_view::npos) return ERROR_BAD_NETPATH;
  const std::size_t share_end = remote_name.find('\\', server_end + 1);
  const std::string share(remote_name.substr(0, share_end));
  MappedName mapped;
  if (!MapWindowsName(share, mapped)) return GetLastError();
  struct stat st {};
  if (::stat(mapped.native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_BAD_NET_NAME;
  return 0;
}

}  // namespace twp::platform::win
