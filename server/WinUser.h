// Logon of system users and impersonation of them on the calling thread.
//
// A logon checks a user name and password through PAM (service
// "tidewellperch", or "login" when /etc/pam.d/tidewellperch is missing:
// authentication and account check only) and enters what it proved (uid,
// primary group, supplementary groups, name) into the process's identity
// table. The entry's handle is the logon token: a non-zero number that the
// session keeps as decimal text and that stays valid until CloseLogonToken.
// Impersonation switches the calling thread's file-system identity to a
// token's user until RevertImpersonation; other threads are not touched.
//
// Thread-safety: every function may be called from any thread. The identity
// table has its own lock; impersonation state belongs to the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/win/Identity.h"

namespace twp {

// A handle into the identity table; 0 means none.
using TLogonToken = std::uint64_t;

// Checks the credentials through PAM and enters the user into the identity
// table. True with `token` set on success; False with the last error set
// (1326 wrong name or password, 1327 account restriction, 1330 password
// expired, 1793 account expired, 1909 locked) and `token` left unchanged.
// "DOMAIN\account[\...]" names the account; the domain is not used here.
bool LogonUser(const std::string& user_name, const std::string& password, TLogonToken& token);

// The identity a token stands for; nothing when the token is not (or no
// longer) in the table.
std::optional<platform::win::TIdentity> FindLogonToken(TLogonToken token);

// Reads a token kept as decimal text; 0 when empty or unreadable.
TLogonToken ParseLogonToken(const std::string& text);

// Removes the token from the table. Empty, zero or unreadable text does nothing.
void CloseLogonToken(const std::string& token_text);
void CloseLogonToken(TLogonToken token);

// Number of tokens in the table (open and not closed yet).
std::size_t LogonTokenCount();

// Logs on (unless `token` is already non-zero) and impersonates the token's
// user on the calling thread. The token is handed back in every case. True
// when the thread now runs as that user.
bool LogonAndImpersonate(const std::string& user_name, const std::string& password,
                         TLogonToken& token);

// Ends the calling thread's impersonation when impersonation is switched on.
// True when the thread runs as the service identity afterwards.
bool RevertImpersonation();

// True when the calling thread (impersonated or not) runs as uid 0 or as a
// member of the administrators' group (setting `AdminGroup`, default "sudo").
bool IsAdmin();

// The two impersonation switches, read from the settings at their first use
// and kept for the life of the process.
bool ImpersonateEnabled();
bool ImpersonateAdminsEnabled();

// Forgets the kept switches so that the next use reads the settings again.
// For tests that run several configurations in one process.
void ForgetImpersonateSettings();

// PAM asks the application to wait after a failed logon (brute-force
// throttling). The wait is done by this sleeper (microseconds); tests
// replace it. An empty function restores the real sleep.
void SetLogonFailDelaySleeper(std::function<void(unsigned int)> sleeper);

}  // namespace twp
