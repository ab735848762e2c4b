// The seam through which the logon asks the management service (TWMS)
// whether a user name and password are valid.
//
// The server holds one ITWMSLogon: TTWMSLogonClient, one exchange with the
// management-service client per verification, unless a test gives another.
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
  // reached or answers wrongly. `answerProblem` is emptied, or names what
  // makes TWMS's answer differ from the one it sends, so that a malformed
  // answer is not mistaken for a refused password.
  virtual bool LoginOnTWMS(const std::string& host, std::int32_t port, const std::string& username,
                           const std::string& password, bool& isAdmin, std::string& answerProblem) = 0;
};

// Verifies through TTWMSClientDM::LoginOnTWMS (a client of its own per call).
class TTWMSLogonClient : public ITWMSLogon {
 public:
  bool LoginOnTWMS(const std::string& host, std::int32_t port, const std::string& username,
                   const std::string& password, bool& isAdmin, std::string& answerProblem) override;
};

}  // namespace twp
