// TLogCallBack: how the service's threads write to its event log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace twp {

// Writes a message to the service's event log with its event type (1 error,
// 2 warning, 4 information). Callers call it only when it is set.
using TLogCallBack = std::function<void(const std::string& aMessage, std::uint32_t aEventType)>;

// The event types.
constexpr std::uint32_t kLogError = 1;
constexpr std::uint32_t kLogWarning = 2;
constexpr std::uint32_t kLogInformation = 4;

}  // namespace twp
