// The seam through which the logon asks the management service (TWMS)
// whether a user name and password are valid.
//
// The server holds one ITWMSLogon; the management-service client provides the
// real one. TTWMSLogonUnavailable stands in until then: it reaches nobody and
// answers as an unreachable TWMS does.
//
// Thread-safety: LoginOnTWMS is called from many worker threads at once; an
// implementation keeps no state between calls or locks what it keeps.
#pragma once

#include <cstdint>
#include <string>

namespace twp {

class ITWMSLogon {
 public:
  virtual ~ITWMSLogon() = default;
  // One complete verification at the TWMS `host`:`port`. True when TWMS
  // accepts the user; `isAdmin` then tells whether the user administers.
  // Raises rtl::Exception ("Error connecting to TWMS!") when TWMS cannot be
  // reached or answers wrongly.
  virtual bool LoginOnTWMS(const std::string& host, std::int32_t port, const std::string& username,
                           const std::string& password, bool& isAdmin) = 0;
};

// Reaches no TWMS: every verification raises "Error connecting to TWMS!".
class TTWMSLogonUnavailable : public ITWMSLogon {
 public:
  bool LoginOnTWMS(const std::string& host, std::int32_t port, const std::string& username,
                   const std::string& password, bool& isAdmin) override;
};

}  // namespace twp
