// The Windows networking call that tells whether a network resource can be
// reached, on this machine: a share is reachable when the setting ShareMap
// names it and its folder is there. No host is ever contacted, so a client
// cannot make the service probe other machines.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string_view>

#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// WNetGetResourceInformationW for a disk resource ("\\server\share" or a
// path below it): 0 when the share is mapped and its folder exists; 53
// (ERROR_BAD_NETPATH) for a server no share is mapped on, 67
// (ERROR_BAD_NET_NAME) for another share of a known server or a share whose
// folder is gone, 123 for a name that is no network name.
DWORD WNetGetResourceInformationW(std::string_view remote_name);

}  // namespace twp::platform::win
