#include "server/TWMSLogon.h"

#include "platform/rtl/SysUtils.h"

namespace twp {

bool TTWMSLogonUnavailable::LoginOnTWMS(const std::string& /*host*/, std::int32_t /*port*/,
                                        const std::string& /*username*/,
                                        const std::string& /*password*/, bool& /*isAdmin*/) {
  throw platform::rtl::Exception("Error connecting to TWMS!");
}

}  // namespace twp
