// Windows scalar types and constants that the system's own code is written in.
#pragma once

#include <cstdint>

namespace twp::platform::win {

using DWORD = std::uint32_t;
using BOOL = int;
using HRESULT = std::int32_t;

}  // namespace twp::platform::win
