/*
 * Hands each logon check straight to the management-service client, passing `answerProblem` by
 * address and keeping nothing between calls.
 */
#include "server/TWMSLogon.h"

#include "server/TWMSClientModule.h"

namespace twp {

bool TTWMSLogonClient::LoginOnTWMS(const std::string& host, std::int32_t port, const std::string& username,
                                   const std::string& password, bool& isAdmin, std::string& answerProblem) {
  return TTWMSClientDM::LoginOnTWMS(host, port, username, password, isAdmin, &answerProblem);
}

}  // namespace twp
