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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/rtc/RtcMemoryBudget.h"
#include "platform/win/Identity.h"

namespace twp {

// A handle into the identity table; 0 means none.
using TLogonToken = std::uint64_t;

// The password checks that may run at once. The system's password hashing
// takes memory of its own for each check (yescrypt about 16 MiB at its
// default cost), so a check takes a turn here and that memory from the
// budget of requests in flight before PAM runs, and gives both back as soon
// as PAM is done: a rush of logons, with passwords right or wrong, never
// holds more than the budget allows. The checks together hold at most half
// of the budget, leaving the rest to the requests themselves; a check takes
// its memory wherever the budget has room, also while large answers hold
// most of it (they leave room for small calls, a logon among them). A check
// that does not get both in time is not made. (The server's logons wait
// for their checks in lanes without a thread, and only as many go on at
// once as there are turns here, or, behind a management service, a share
// of the workers: a turn here is seldom waited for.)
//
// Thread-safety: thread-safe; the budget must outlive the object.
class TPasswordChecks {
 public:
  // What one check is charged: the hashing of the system's default
  // (yescrypt, 16 MiB) and what PAM itself takes beside it; never more than
  // half the budget, so that a budget too small for two checks still lets
  // one at a time run.
  static constexpr std::uint64_t kCheckMemory = std::uint64_t{20} << 20;

  // At most `at_once` checks at once (0: OnePerProcessor()), and no more
  // than half of `budget` holds; each charged to `budget` (null: no
  // budget), waiting at most `wait` for a turn and the memory together.
  TPasswordChecks(std::size_t at_once, platform::rtc::TRtcMemoryBudget* budget, std::chrono::milliseconds wait);
  // One check per processor the process may use: a check keeps a
  // processor busy, and more at once only hold more memory.
  static std::size_t OnePerProcessor();
  // The checks that run at once for `at_once` (0: OnePerProcessor()) within
  // a budget of `budget_limit` bytes (0: none): no more than half of it holds.
  static std::size_t AtOnceWithin(std::size_t at_once, std::uint64_t budget_limit);
  TPasswordChecks(const TPasswordChecks&) = delete;
  TPasswordChecks& operator=(const TPasswordChecks&) = delete;

  std::size_t AtOnce() const { return at_once_; }
  std::chrono::milliseconds Wait() const { return wait_; }
  // What one check is charged, in bytes.
  std::uint64_t Charge() const { return charge_; }
  // The budget's bound in bytes (0: none).
  std::uint64_t BudgetLimit() const { return budget_ != nullptr ? budget_->Limit() : 0; }
  // Checks running now.
  std::size_t Running() const;

  // Takes a turn and the memory of one check, waiting up to Wait() for
  // both; False (holding nothing) when they could not be had in time.
  bool Enter();
  // Gives back what Enter took. REQUIRES: Enter answered True.
  void Leave();
  // While stopping, Enter answers False at once and every wait in it ends:
  // a stop never waits for logons that wait for their turn.
  void SetStopping(bool stopping);
  bool Stopping() const;

 private:
  const std::size_t at_once_;
  platform::rtc::TRtcMemoryBudget* const budget_;  // may be null
  const std::chrono::milliseconds wait_;
  const std::uint64_t charge_;  // bytes of budget_ one check takes; at_once_ of them fit in half of it
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t running_ = 0;  // guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
};

// Checks the credentials through PAM and enters the user into the identity
// table. True with `token` set on success; False with the last error set
// (1326 wrong name or password, 1327 account restriction, 1330 password
// expired, 1793 account expired, 1909 locked; 8 when `checks` had no room
// for the check in time, and none was made) and `token` left unchanged.
// "DOMAIN\account[\...]" names the account (LogonAccount); the domain is
// not used here. With `checks`, the check runs only in one of its turns.
// PAM asks for a wait after a failed check, against guessing: LogonUser
// never waits it, but sets `fail_delay` (when given) to it, 0 when no
// check failed; the caller holds the failure's answer back that long
// without holding a thread.
bool LogonUser(const std::string& user_name, const std::string& password, TLogonToken& token,
               TPasswordChecks* checks = nullptr, std::chrono::milliseconds* fail_delay = nullptr);

// The account a user name names, as LogonUser checks it: the part after
// the domain of "DOMAIN\account[\...]", or the whole name.
std::string LogonAccount(const std::string& user_name);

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
// when the thread now runs as that user. The wait PAM asks after a failed
// check is not kept here.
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

// Makes LogonUser report `delay` after a failed check instead of the wait
// PAM asks for, so that tests need not wait seconds for each wrong
// password; nothing: PAM's own again.
void SetLogonFailDelayForTesting(std::optional<std::chrono::milliseconds> delay);

}  // namespace twp
